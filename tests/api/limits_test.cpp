// The controller's and the record server's limits under attack from
// loopback: clients without the token cannot keep one with it out, the
// connection cap and the head limits hold, other users get nothing over TCP
// without a secret, JSON bodies are bounded, tokens never reach the log.
// The clients are raw sockets of this process, so that hundreds of them
// cost no processes.

#include <gtest/gtest.h>

#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/http_server.h"
#include "api/server.h"
#include "tests/api/api_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/peer_process.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's entry (sanitizer/allocator_interface.h, which not
// every compiler ships).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace quarn::api::testing::limits {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLimitsSecret = "s3cret-token";
constexpr std::string_view kLimitsConfig = "mixed-port: 0\nrules:\n  - MATCH,DIRECT\n";

// One client socket connected to 127.0.0.1:port.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(test_support::connect_loopback(port)) {}
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes with a reset instead of an orderly end.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  bool send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until `done(received)` holds, the peer closes or `limit` passes;
  // true when `done` held.
  template <class Done>
  bool read_until(std::chrono::milliseconds limit, Done&& done) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (done(received_, eof_)) return true;
      if (eof_) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (ready <= 0) {
        if (left.count() <= 0) return false;
        continue;
      }
      char buf[16384];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        eof_ = true;
      } else {
        received_.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  // A whole response head within `limit`.
  bool head_within(std::chrono::milliseconds limit) {
    return read_until(limit, [](const std::string& got, bool) { return got.find("\r\n\r\n") != std::string::npos; });
  }
  // The peer's close (end of stream or reset) within `limit`.
  bool closed_within(std::chrono::milliseconds limit) {
    return read_until(limit, [](const std::string&, bool eof) { return eof; });
  }
  int status() const { return received_.size() >= 12 ? std::atoi(received_.substr(9, 3).c_str()) : 0; }
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  std::string received_;
  bool eof_ = false;
};

// The heap bytes in use by the whole process right now (the resident size
// says little under a sanitizer, which keeps freed blocks in quarantine).
std::uint64_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// The largest live_heap_bytes() seen while it runs.
class HeapPeak {
 public:
  HeapPeak() : base_(live_heap_bytes()), thread_([this] {
    while (!stop_.load()) {
      peak_.store(std::max(peak_.load(), live_heap_bytes()));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a sampling period, not a wait
    }
  }) {}
  ~HeapPeak() { finish(); }
  // The peak above the heap in use at the start.
  std::uint64_t growth() {
    finish();
    return peak_.load() > base_ ? peak_.load() - base_ : 0;
  }

 private:
  void finish() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t base_;
  std::atomic<std::uint64_t> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The descriptors this process has open.
std::size_t open_descriptors() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

std::string version_request(std::string_view extra_headers = "") {
  return "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra_headers) + "\r\n";
}

std::string token_header() { return "Authorization: Bearer " + std::string(kLimitsSecret) + "\r\n"; }

// Opens `n` clients; each sends `first` when it is not empty.
std::vector<std::unique_ptr<RawClient>> open_clients(std::uint16_t port, std::size_t n, std::string_view first) {
  std::vector<std::unique_ptr<RawClient>> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto c = std::make_unique<RawClient>(port);
    EXPECT_TRUE(c->connected()) << "client " << i;
    if (!first.empty()) EXPECT_TRUE(c->send(first)) << "client " << i;
    out.push_back(std::move(c));
  }
  return out;
}

class ControllerLimits : public ::testing::Test {
 protected:
  void TearDown() override {
    // A record server started by the case stops before the controller.
    if (records_started_) {
      (void)harness_.curl(Transport::Tcp, "/request-records/stream",
                          "-X DELETE -H " + shell_quote("Authorization: Bearer " + std::string(kLimitsSecret)));
    }
    harness_.stop();
  }
  ApiServerHarness harness_;
  bool records_started_ = false;
};

// 300 clients asking without the token and 300 sending their heads slowly
// once held every slot for 30 s a round; now a 401 ends its connection,
// clients without the token hold a small share of the slots, and a client
// with the token is answered at once.
TEST_F(ControllerLimits, TokenHolderGetsThroughTokenlessFlood) {
  // The head deadline of clients without the token, set well above the
  // engine's: what follows tells a client with the token that was let in
  // at once from one that waited for a head deadline, and a slow machine
  // must not make the first look like the second.
  constexpr std::chrono::milliseconds kHeadTimeout = 20s;
  harness_.unauthenticated_head_timeout = kHeadTimeout;
  harness_.start(std::string(kLimitsConfig), std::string(kLimitsSecret));
  ASSERT_FALSE(HasFatalFailure());
  const std::uint16_t port = harness_.port();
  auto asking = open_clients(port, 300, version_request());
  auto slow = open_clients(port, 300, "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  ASSERT_FALSE(HasFailure());

  // Every client without the token loses its connection: after its 401,
  // or unanswered when newer ones pushed it out first. (Before, each held
  // its slot for 30 s after its answer.)
  for (auto& c : asking) {
    ASSERT_TRUE(c->closed_within(20s)) << c->received();
    if (c->received().empty()) continue;
    EXPECT_EQ(c->status(), 401) << c->received();
    EXPECT_NE(c->received().find("connection: close\r\n"), std::string::npos) << c->received();
  }

  // A fresh share of slow heads, all taken in once the 401 of the client
  // behind them has come; then a client with the token is answered at once.
  const auto fresh_from = Clock::now();
  const std::size_t fresh_begin = slow.size();
  auto fresh = open_clients(port, kMaxUnauthenticatedConnections, "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (auto& c : fresh) slow.push_back(std::move(c));
  RawClient lone(port);
  ASSERT_TRUE(lone.send(version_request()));
  ASSERT_TRUE(lone.closed_within(20s)) << lone.received();
  EXPECT_EQ(lone.status(), 401) << lone.received();
  EXPECT_NE(lone.received().find("connection: close\r\n"), std::string::npos) << lone.received();
  // "At once": the slots now held without the token are the fresh heads',
  // none of which leaves before its head deadline; a client with the token
  // that had to wait for one of them would be answered only after one had
  // left, no sooner than that deadline after they connected.
  RawClient valid(port);
  ASSERT_TRUE(valid.connected());
  ASSERT_TRUE(valid.send(version_request(token_header())));
  ASSERT_TRUE(valid.head_within(kHeadTimeout + 20s)) << "no answer; got: " << valid.received();
  const auto answered_after = Clock::now() - fresh_from;
  EXPECT_EQ(valid.status(), 200) << valid.received();
  // Every fresh head is still held at the answer but the oldest, which
  // `lone` pushed out when it came, and perhaps the next: `lone` sees its
  // end when the server shuts its socket down, a moment before its place
  // is given up, and `valid` may come in that moment.
  std::size_t fresh_held = 0;
  for (std::size_t i = fresh_begin; i < slow.size(); ++i) {
    if (!slow[i]->closed_within(0ms)) ++fresh_held;
  }
  EXPECT_GE(fresh_held, kMaxUnauthenticatedConnections - 2);
  EXPECT_LE(fresh_held, kMaxUnauthenticatedConnections - 1);
  EXPECT_LT(answered_after, kHeadTimeout)
      << std::chrono::duration_cast<std::chrono::milliseconds>(answered_after).count() << " ms";

  // Of the slow heads, at most the share remains, and that only for the
  // short head deadline.
  std::size_t open_after_flood = 0;
  for (auto& c : slow) {
    if (!c->closed_within(0ms)) ++open_after_flood;
  }
  EXPECT_LE(open_after_flood, kMaxUnauthenticatedConnections);
  const auto waited_from = Clock::now();
  for (auto& c : slow) ASSERT_TRUE(c->closed_within(kHeadTimeout + 10s));
  EXPECT_LT(Clock::now() - waited_from, kHeadTimeout + 10s);
  // The fresh heads still held went at their deadline, not before.
  EXPECT_GE(Clock::now() - fresh_from, kHeadTimeout);

  // The connection with the token stays for its next request.
  ASSERT_TRUE(valid.send(version_request(token_header())));
  EXPECT_TRUE(valid.read_until(5s, [](const std::string& got, bool) {
    return got.find("HTTP/1.1 200", got.find("\r\n\r\n")) != std::string::npos;
  })) << valid.received();
}

// A head of 16 KiB is read, one byte more is refused with 431; 512
// connections are served at once and the 513th waits until one leaves; a
// head that does not arrive ends its connection after 30 s.
TEST_F(ControllerLimits, HeadLimitCapAndDeadline) {
  harness_.start(std::string(kLimitsConfig), "");
  ASSERT_FALSE(HasFatalFailure());
  const std::uint16_t port = harness_.port();

  RawClient partial(port);
  ASSERT_TRUE(partial.connected());
  const auto partial_from = Clock::now();
  ASSERT_TRUE(partial.send("GET /version HTTP/1.1\r\n"));

  struct HeadCase {
    std::size_t size;
    int status;
  };
  const HeadCase heads[] = {{kMaxApiHeadBytes - 1, 200}, {kMaxApiHeadBytes, 200}, {kMaxApiHeadBytes + 1, 431}};
  for (const auto& h : heads) {
    const std::string start = "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    const std::string head = start + std::string(h.size - start.size() - end.size(), 'p') + end;
    ASSERT_EQ(head.size(), h.size);
    RawClient c(port);
    ASSERT_TRUE(c.send(head));
    ASSERT_TRUE(c.head_within(10s)) << h.size;
    EXPECT_EQ(c.status(), h.status) << h.size << ": " << c.received();
  }

  // `partial` holds one slot, these the rest.
  auto held = open_clients(port, kMaxApiConnections - 1, "");
  ASSERT_FALSE(HasFailure());
  RawClient last(port);
  ASSERT_TRUE(last.send(version_request()));
  EXPECT_FALSE(last.head_within(1s)) << last.received();
  held.back()->close();
  ASSERT_TRUE(last.head_within(10s));
  EXPECT_EQ(last.status(), 200) << last.received();

  ASSERT_TRUE(partial.closed_within(kApiReadTimeout + 10s));
  EXPECT_GE(Clock::now() - partial_from, kApiReadTimeout - 1s);
  EXPECT_EQ(partial.received(), "");
}

// Without a secret, a TCP client of another user (not root) is refused,
// and the start says so.
TEST_F(ControllerLimits, WithoutSecretOnlyThisUserOverTcp) {
  QUARN_REQUIRE_PROGRAM("/usr/bin/curl");
  QUARN_REQUIRE_PROGRAM("/usr/bin/setpriv");
  test_support::LogCapture logs;
  harness_.start(std::string(kLimitsConfig), "");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(logs.starting_with("external-controller 127.0.0.1:").size(), 1u);
  ASSERT_EQ(::geteuid(), 0u) << "the case runs as root to act as another user";

  const std::string url = shell_quote("http://127.0.0.1:" + std::to_string(harness_.port()) + "/version");
  Reply ours = parse_curl_output(test_support::run_command("curl -s -i --max-time 10 " + url).out);
  EXPECT_EQ(ours.status, 200);
  const auto other = test_support::run_command(
      "setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -i --max-time 10 " + url);
  EXPECT_EQ(parse_curl_output(other.out).status, 0) << other.out;
  EXPECT_NE(other.exit_code, 0) << other.out;
}

// A secret that no Authorization header can carry is named at start.
TEST_F(ControllerLimits, SecretThatNoHeaderCarriesIsWarnedAbout) {
  struct Case {
    std::string secret;
    bool warned;
  };
  const Case cases[] = {
      {"plain-token", false}, {"inner blank", false}, {" leading", true},
      {"trailing\t", true},   {"p\xC3\xA4ss", true},  {"bell\x07", true},
  };
  for (const auto& c : cases) {
    test_support::LogCapture logs;
    harness_.start(std::string(kLimitsConfig), c.secret);
    ASSERT_FALSE(HasFatalFailure());
    const auto warnings = logs.starting_with("secret cannot be sent in an Authorization header");
    EXPECT_EQ(warnings.size(), c.warned ? 1u : 0u) << c.secret;
    for (const auto& w : warnings) {
      EXPECT_EQ(w.level, log::Level::Warn);
      EXPECT_NE(w.message.find("`secret`"), std::string::npos) << w.message;
      EXPECT_EQ(w.message.find(c.secret), std::string::npos) << w.message;
    }
    harness_.stop();
  }
}

// Every spelling of the token parameter is hidden in the request log.
TEST_F(ControllerLimits, TokensNeverReachTheLog) {
  harness_.start(std::string(kLimitsConfig), std::string(kLimitsSecret));
  ASSERT_FALSE(HasFatalFailure());
  test_support::LogCapture logs;
  const std::string targets[] = {
      "/version?token=leak1",       "/version?TOKEN=leak2",          "/version?a=1;token=leak3",
      "/version?%74oken=leak4",     "/version?ToKeN=leak5&b=2",      "/version?x=1&Token=leak6;y=2",
      "/memory?token=leak7",
  };
  for (const auto& t : targets) {
    RawClient c(harness_.port());
    ASSERT_TRUE(c.send("GET " + t + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token_header() + "Connection: close\r\n\r\n"));
    ASSERT_TRUE(c.head_within(10s)) << t;
  }
  const auto lines = logs.starting_with("GET /");
  EXPECT_GE(lines.size(), std::size(targets));
  for (const auto& l : lines) {
    EXPECT_EQ(l.message.find("leak"), std::string::npos) << l.message;
    EXPECT_NE(l.message.find("=<redacted>"), std::string::npos) << l.message;
  }
}

// A body of many small values is refused after the value limit instead of
// becoming a tree of a million nodes; bodies in flight are bounded and the
// event loops keep answering meanwhile.
TEST_F(ControllerLimits, JsonBodiesAreBounded) {
  // The senders' heads come from threads started after all of them have
  // connected; how soon is not what this case is about.
  harness_.unauthenticated_head_timeout = kApiReadTimeout;
  harness_.start(std::string(kLimitsConfig), std::string(kLimitsSecret));
  ASSERT_FALSE(HasFatalFailure());
  const std::uint16_t port = harness_.port();
  std::string many = "[";
  while (many.size() < kMaxApiBodyBytes - 4) many += "0,";
  many += "0]";
  ASSERT_LE(many.size(), kMaxApiBodyBytes);
  const std::string patch = "PATCH /configs HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token_header() +
                            "Content-Type: application/json\r\nContent-Length: " + std::to_string(many.size()) +
                            "\r\n\r\n";

  HeapPeak heap;
  constexpr std::size_t kSenders = 24;
  std::vector<std::unique_ptr<RawClient>> senders;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kSenders; ++i) {
    senders.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(senders.back()->connected());
  }
  // Every body but its last byte: the bodies taken in stay unfinished, the
  // others wait for their turn, until the senders are let go.
  std::atomic<bool> let_go{false};
  const std::string_view all_but_last(many.data(), many.size() - 1);
  const std::string_view last_byte(many.data() + many.size() - 1, 1);
  for (auto& s : senders) {
    threads.emplace_back([&s, &patch, all_but_last, last_byte, &let_go] {
      if (!s->send(patch) || !s->send(all_but_last)) return;
      while (!let_go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      (void)s->send(last_byte);
    });
  }
  // The loops answer while the bodies are read: none of these waits for one.
  for (int i = 0; i < 5; ++i) {
    RawClient probe(port);
    ASSERT_TRUE(probe.send(version_request(token_header())));
    ASSERT_TRUE(probe.head_within(20s)) << "round " << i;
    EXPECT_EQ(probe.status(), 200) << probe.received();
  }
  for (auto& s : senders) EXPECT_FALSE(s->head_within(0ms)) << "a body was answered before its end";
  let_go.store(true);
  for (auto& t : threads) t.join();
  for (auto& s : senders) {
    ASSERT_TRUE(s->head_within(60s));
    EXPECT_EQ(s->status(), 400) << s->received().substr(0, 300);
    EXPECT_NE(s->received().find("the text holds more than 65536 values"), std::string::npos)
        << s->received().substr(0, 300);
  }
  // Eight bodies at most, each with at most 65536 values: far below what
  // 24 trees of a million values each would hold.
  EXPECT_LT(heap.growth(), 256u * 1024 * 1024);

  // Nesting is bounded too.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  RawClient nested(port);
  ASSERT_TRUE(nested.send("PATCH /configs HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token_header() +
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(deep.size()) +
                          "\r\n\r\n" + deep));
  ASSERT_TRUE(nested.head_within(10s));
  EXPECT_EQ(nested.status(), 400) << nested.received();
}

// What a server may drop at accept without serving: only a connection whose
// client has ended its side with nothing that could be answered. A client
// that sent its whole request and shut down its sending side waits for the
// answer; a head too long or malformed gets its refusal.
TEST(ClientLeftBeforeARequest, OnlyWhatCouldNeverBeAnswered) {
  enum class End { Open, Close, ShutdownWrite, Reset };
  struct Case {
    const char* what;
    std::string sent;
    End end;
    bool dropped;
  };
  const std::string partial = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const Case cases[] = {
      {"nothing, closed", "", End::Close, true},
      {"a partial head, closed", partial, End::Close, true},
      {"a partial head, reset", partial, End::Reset, true},
      {"a partial head, still open", partial, End::Open, false},
      {"nothing, still open", "", End::Open, false},
      {"a whole head, then no more sending", partial + "\r\n", End::ShutdownWrite, false},
      {"a whole head, closed", partial + "\r\n", End::Close, false},
      {"a malformed head, closed", "NOT HTTP\r\n\r\n", End::Close, false},
      {"a head past the limit, closed", partial + "X-Pad: " + std::string(kMaxApiHeadBytes, 'p'), End::Close, false},
  };
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(ntohs(addr.sin_port));
    ASSERT_TRUE(client.connected());
    const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server, 0);
    if (!c.sent.empty()) ASSERT_TRUE(client.send(c.sent));
    switch (c.end) {
      case End::Open: break;
      case End::Close: client.close(); break;
      case End::ShutdownWrite: client.shutdown_write(); break;
      case End::Reset: client.reset(); break;
    }
    // What the client sent, and its end, have reached the server's side.
    pollfd p{server, static_cast<short>(c.end == End::Open ? POLLIN : POLLRDHUP), 0};
    if (c.end != End::Open || !c.sent.empty()) ASSERT_EQ(::poll(&p, 1, 10000), 1);
    EXPECT_EQ(client_left_before_a_request(server), c.dropped);
    ::close(server);
  }
  ::close(listener);
}

// The record server serves 512 connections at once like the controller;
// the others wait in the backlog, holding neither descriptors nor memory of
// the engine.
TEST_F(ControllerLimits, RecordServerHoldsItsCap) {
  QUARN_REQUIRE_PROGRAM("/usr/bin/curl");
  harness_.start(std::string(kLimitsConfig), std::string(kLimitsSecret));
  ASSERT_FALSE(HasFatalFailure());
  Reply started = harness_.curl(Transport::Tcp, "/request-records/stream",
                                "-X POST -H " + shell_quote("Authorization: Bearer " + std::string(kLimitsSecret)) +
                                    " -H 'Content-Type: application/json' --data-binary "
                                    "'{\"address\":\"127.0.0.1:0\"}'");
  ASSERT_EQ(started.status, 200) << started.body;
  records_started_ = true;
  constexpr std::string_view kAddressKey = "\"address\":\"127.0.0.1:";
  const std::size_t at = started.body.find(kAddressKey);
  ASSERT_NE(at, std::string::npos) << started.body;
  const auto port = static_cast<std::uint16_t>(std::atoi(started.body.c_str() + at + kAddressKey.size()));
  ASSERT_NE(port, 0);

  // The process holds both ends: its descriptors are the clients' and
  // those of the connections the server took.
  const std::size_t before = open_descriptors();
  HeapPeak heap;
  constexpr std::size_t kClients = 3000;
  auto held = open_clients(port, kClients, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  ASSERT_FALSE(HasFailure());
  RawClient last(port);
  ASSERT_TRUE(last.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // The connections the server holds: what is open beyond the clients.
  auto taken = [&] {
    const std::size_t now = open_descriptors();
    return now > before + kClients + 1 ? now - before - kClients - 1 : 0;
  };
  ASSERT_TRUE(test_support::wait_until([&] { return taken() >= kMaxApiConnections - 16; }, 60s)) << taken();
  EXPECT_FALSE(last.head_within(2s)) << last.received();
  EXPECT_LE(taken(), kMaxApiConnections + 16);
  EXPECT_LT(heap.growth(), 64u * 1024 * 1024);
  // The clients leave: the server takes every connection of the backlog,
  // each closed before its request was whole, and drops it. Once the
  // backlog is empty the last client, which waited at its end, has been
  // taken, and it is answered; the slots of the others are free again
  // (what the server still holds beyond `last` is within the margin).
  held.clear();
  ASSERT_TRUE(test_support::wait_until([&] { return test_support::tcp_accept_queue(port) == 0u; }, 180s))
      << test_support::tcp_accept_queue(port).value_or(0);
  ASSERT_TRUE(last.head_within(20s));
  EXPECT_EQ(last.status(), 200) << last.received();
  auto held_by_server = [&] {
    const std::size_t now = open_descriptors();
    return now > before + 1 ? now - before - 1 : 0;
  };
  EXPECT_TRUE(test_support::wait_until([&] { return held_by_server() <= 16; }, 20s)) << held_by_server();
}

}  // namespace quarn::api::testing::limits
