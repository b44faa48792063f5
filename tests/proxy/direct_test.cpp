#include "proxy/direct.h"

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdlib>
#include <map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/text.h"
#include "common/tuning.h"
#include "tests/proxy/proxy_peers.h"
#include "tests/support/fixed_resolver.h"
#include "tests/support/wait.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using proxy_test::run;
using ::testing::HasSubstr;

// ---- Helpers -----------------------------------------------------------------------

Metadata to_ip(IpAddr ip, std::uint16_t port, std::string_view host = {}) {
  Metadata m;
  m.destination_ip = ip;
  m.destination_port = port;
  m.host = ShortStr(host);
  return m;
}

Metadata to_host(std::string_view host, std::uint16_t port) {
  Metadata m;
  m.host = ShortStr(host);
  m.destination_port = port;
  return m;
}

IpAddr ip(std::string_view text) { return *IpAddr::parse(text); }

// Restores the runtime tuning when the test ends.
class TuningGuard {
 public:
  TuningGuard() : saved_(runtime_tuning()) {}
  ~TuningGuard() { configure_runtime_tuning(saved_); }
  void set(const std::function<void(RuntimeTuning&)>& change) {
    RuntimeTuning t = runtime_tuning();
    change(t);
    configure_runtime_tuning(t);
  }

 private:
  RuntimeTuning saved_;
};

// A resolver with fixed answers that counts what is asked of it.
class FakeDirectResolver final : public DirectResolver {
 public:
  std::optional<std::vector<IpAddr>> hosts;
  std::optional<std::vector<IpAddr>> cached;
  Result<std::vector<IpAddr>, std::string> upstream = std::vector<IpAddr>{};
  bool v6 = true;
  mutable int hosts_calls = 0;
  int cache_calls = 0;
  int upstream_calls = 0;

  std::optional<std::vector<IpAddr>> lookup_hosts_all(std::string_view) const override {
    ++hosts_calls;
    return hosts;
  }
  std::optional<std::vector<IpAddr>> cache_get(std::string_view) override {
    ++cache_calls;
    return cached;
  }
  Task<Result<std::vector<IpAddr>, std::string>> lookup_actual_all(std::string) override {
    ++upstream_calls;
    co_return upstream;
  }
  bool ipv6() const override { return v6; }
};

using test_support::FixedHostResolver;

// A listening socket whose accept queue is full, so that further connects
// to it hang until their caller gives up.
class HangingListener {
 public:
  explicit HangingListener(IpAddr bind_ip, std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(bind_ip.v4_u32());
    sa.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("bind");
    ::listen(fd_, 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    for (int i = 0; i < 3; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers_.push_back(c);
    }
    // For a listening socket TCP_INFO gives the accept queue's length and
    // its limit: once it is over the limit, new connects are not answered.
    const bool full = test_support::wait_until([this] {
      tcp_info info{};
      socklen_t len = sizeof info;
      return ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_unacked > info.tcpi_sacked;
    });
    if (!full) throw std::runtime_error("the accept queue did not fill");
  }
  ~HangingListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// A listener that accepts in the kernel (never calls accept).
class PlainListener {
 public:
  explicit PlainListener(IpAddr bind_ip, std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(bind_ip.v4_u32());
    sa.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("bind");
    ::listen(fd_, 64);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~PlainListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A stream that carries nothing, to see it handed back.
class NullConn final : public ProxyConn {
 public:
  Task<IoResult<std::size_t>> poll_read(ByteSpan) override { co_return std::size_t{0}; }
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan d) override { co_return d.size(); }
  Task<IoResult<void>> poll_shutdown() override { co_return IoResult<void>{}; }
};

int nodelay_of(const ProxyConn& conn) {
  int value = -1;
  socklen_t len = sizeof value;
  ::getsockopt(conn.engine_socket_fd(), IPPROTO_TCP, TCP_NODELAY, &value, &len);
  return value;
}

// ---- Adapter surface ---------------------------------------------------------------

TEST(DirectAdapter, ReportsItselfAsDirectAndHandsStreamsOnUnchanged) {
  DirectAdapter direct(7, 500ms);
  EXPECT_EQ(direct.name(), "DIRECT");
  EXPECT_EQ(direct.adapter_type(), AdapterType::Direct);
  EXPECT_EQ(direct.addr(), "");
  EXPECT_TRUE(direct.support_udp());
  EXPECT_FALSE(direct.support_udp_over_stream());
  EXPECT_EQ(direct.unwrap_proxy(Metadata{}), nullptr);
  EXPECT_TRUE(direct.health().alive());

  auto conn = ConnPtr(std::make_unique<NullConn>());
  ProxyConn* raw = conn.get();
  auto out = run(direct.connect_over(std::move(conn), Metadata{}, DialContext{}));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->get(), raw);

  auto over_packet = run(direct.connect_over_packet(nullptr, Metadata{}, DialContext{}));
  ASSERT_FALSE(over_packet);
  EXPECT_EQ(over_packet.error().kind(), QuarnError::Kind::NotSupported);
}

// ---- Candidate addresses -----------------------------------------------------------

TEST(DirectAdapter, CandidatesFollowTheLookupOrder) {
  struct Case {
    const char* label;
    Metadata metadata;
    std::function<void(FakeDirectResolver&)> setup;  // null: no resolver
    std::vector<std::string> want;                   // candidates, or
    std::string want_error;                          // the error's display text
    std::vector<int> calls;                          // hosts, cache, upstream
  };
  const std::vector<IpAddr> v4_and_v6 = {ip("2001:db8::5"), ip("192.0.2.5")};
  const std::vector<Case> cases = {
      {"destination IP wins over a host name", to_ip(ip("192.0.2.1"), 80, "example.test"),
       [](FakeDirectResolver&) {}, {"192.0.2.1:80"}, "", {0, 0, 0}},
      {"IPv4 literal host", to_host("192.0.2.1", 80), [](FakeDirectResolver&) {}, {"192.0.2.1:80"}, "", {0, 0, 0}},
      {"IPv6 literal host", to_host("2001:db8::1", 443), [](FakeDirectResolver&) {}, {"[2001:db8::1]:443"}, "",
       {0, 0, 0}},
      {"bracketed IPv6 is a name", to_host("[2001:db8::1]", 443),
       [](FakeDirectResolver& r) { r.upstream = std::vector<IpAddr>{ip("192.0.2.9")}; }, {"192.0.2.9:443"}, "",
       {1, 1, 1}},
      {"no destination", to_host("", 80), [](FakeDirectResolver&) {}, {},
       "Proxy error: direct: metadata has no destination", {0, 0, 0}},
      {"hosts entry wins", to_host("a.test", 80),
       [](FakeDirectResolver& r) {
         r.hosts = std::vector<IpAddr>{ip("192.0.2.2"), ip("192.0.2.3")};
         r.cached = std::vector<IpAddr>{ip("192.0.2.4")};
       },
       {"192.0.2.2:80", "192.0.2.3:80"}, "", {1, 0, 0}},
      {"empty hosts entry falls through to the cache", to_host("a.test", 80),
       [](FakeDirectResolver& r) {
         r.hosts = std::vector<IpAddr>{};
         r.cached = std::vector<IpAddr>{ip("192.0.2.4")};
       },
       {"192.0.2.4:80"}, "", {1, 1, 0}},
      {"cached failure", to_host("a.test", 80), [](FakeDirectResolver& r) { r.cached = std::vector<IpAddr>{}; }, {},
       "DNS error: direct: failed to resolve a.test", {1, 1, 0}},
      {"upstream failure", to_host("a.test", 80),
       [](FakeDirectResolver& r) { r.upstream = unexpected(std::string("SERVFAIL")); }, {},
       "DNS error: direct: failed to resolve a.test", {1, 1, 1}},
      {"order kept with IPv6 on", to_host("a.test", 80), [&](FakeDirectResolver& r) { r.upstream = v4_and_v6; },
       {"[2001:db8::5]:80", "192.0.2.5:80"}, "", {1, 1, 1}},
      {"IPv6 filtered off", to_host("a.test", 80),
       [&](FakeDirectResolver& r) {
         r.upstream = v4_and_v6;
         r.v6 = false;
       },
       {"192.0.2.5:80"}, "", {1, 1, 1}},
      {"only AAAA with IPv6 off", to_host("a.test", 80),
       [](FakeDirectResolver& r) {
         r.hosts = std::vector<IpAddr>{ip("2001:db8::7")};
         r.v6 = false;
       },
       {}, "DNS error: direct: no address for a.test", {1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto resolver = std::make_shared<FakeDirectResolver>();
    c.setup(*resolver);
    DirectAdapter direct(std::nullopt, std::nullopt, resolver);
    auto got = run(direct.tcp_candidates(c.metadata, DialContext{}));
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().to_string();
      std::vector<std::string> texts;
      for (const auto& a : *got) texts.push_back(a.to_string());
      EXPECT_EQ(texts, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), c.want_error);
    }
    EXPECT_EQ((std::vector<int>{resolver->hosts_calls, resolver->cache_calls, resolver->upstream_calls}), c.calls);
  }
}

TEST(DirectAdapter, WithoutOwnResolverNamesGoToTheDialsHostResolver) {
  DirectAdapter direct;
  struct Case {
    const char* label;
    IoResult<std::vector<IpAddr>> answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"answer", std::vector<IpAddr>{ip("192.0.2.8"), ip("::1")}, "192.0.2.8:53 [::1]:53"},
      {"empty answer", std::vector<IpAddr>{}, "DNS error: direct: no address for a.test:53"},
      {"resolver error kept", Unexpected<IoError>{IoError(IoErrorKind::TimedOut, "lookup timed out")},
       "IO error: lookup timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DialContext ctx;
    ctx.scoped_resolver = std::make_shared<FixedHostResolver>(c.answer);
    auto got = run(direct.tcp_candidates(to_host("a.test", 53), ctx));
    std::string text;
    if (got) {
      for (const auto& a : *got) text += (text.empty() ? "" : " ") + a.to_string();
    } else {
      text = got.error().to_string();
    }
    EXPECT_EQ(text, c.want);
  }
  // And the system resolver when nothing else is there.
  auto local = run(direct.tcp_candidates(to_host("localhost", 8080), DialContext{}));
  ASSERT_TRUE(local) << local.error().to_string();
  ASSERT_FALSE(local->empty());
  for (const auto& a : *local) {
    EXPECT_TRUE(a.ip().is_loopback()) << a.to_string();
    EXPECT_EQ(a.port(), 8080);
  }
}

// ---- TCP end to end ----------------------------------------------------------------

TEST(DirectAdapter, CarriesTcpByteExactToNginx) {
  proxy_test::NginxPeer nginx;
  DirectAdapter direct;
  const std::vector<Metadata> destinations = {
      to_ip(ip("127.0.0.1"), nginx.port(), "ignored.invalid"),
      to_host("127.0.0.1", nginx.port()),
      to_host("::1", nginx.port()),
      to_host("localhost", nginx.port()),
      to_ip(ip("::1"), nginx.port()),
  };
  for (const Metadata& m : destinations) {
    SCOPED_TRACE(m.destination_display().to_string());
    auto conn = run(direct.dial_tcp(m, DialContext{}));
    ASSERT_TRUE(conn) << conn.error().to_string();
    EXPECT_TRUE((*conn)->supports_engine_splice());
    EXPECT_TRUE((*conn)->is_write_vectored());
    EXPECT_GE((*conn)->engine_socket_fd(), 0);
    EXPECT_EQ((*conn)->remote_destination(), "");
    EXPECT_EQ(nodelay_of(**conn), 1);
    auto body = run(proxy_test::http_get(**conn, "/blob"));
    EXPECT_TRUE(body == nginx.blob()) << "got " << body.size() << " bytes";
  }
}

TEST(DirectAdapter, NodelayFollowsTheRuntimeTuningWithoutOverride) {
  if (std::getenv("QUARN_DIRECT_TCP_NODELAY") != nullptr) GTEST_SKIP() << "override set";
  PlainListener listener(ip("127.0.0.1"));
  TuningGuard guard;
  for (bool configured : {false, true}) {
    guard.set([&](RuntimeTuning& t) { t.direct_nodelay = configured; });
    auto conn = run(DirectAdapter().dial_tcp(to_ip(ip("127.0.0.1"), listener.port()), DialContext{}));
    ASSERT_TRUE(conn) << conn.error().to_string();
    EXPECT_EQ(nodelay_of(**conn), configured ? 1 : 0);
  }
}

// Runs only in a child process with QUARN_DIRECT_TCP_NODELAY set (see below),
// hence disabled in the parent.
TEST(DirectAdapterOverrideChild, DISABLED_DialHonoursTheEnvironment) {
  const char* value = std::getenv("QUARN_DIRECT_TCP_NODELAY");
  ASSERT_NE(value, nullptr) << "runs only as a child with the override set";
  PlainListener listener(ip("127.0.0.1"));
  TuningGuard guard;
  // The tuning says the opposite of the override.
  guard.set([&](RuntimeTuning& t) { t.direct_nodelay = std::string_view(value) != "1"; });
  auto conn = run(DirectAdapter().dial_tcp(to_ip(ip("127.0.0.1"), listener.port()), DialContext{}));
  if (std::string_view(value) == "0" || std::string_view(value) == "1") {
    ASSERT_TRUE(conn) << conn.error().to_string();
    EXPECT_EQ(nodelay_of(**conn), std::string_view(value) == "1" ? 1 : 0);
  } else {
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind(), QuarnError::Kind::Io);
    EXPECT_EQ(conn.error().io_error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(conn.error().io_error().to_string(),
              "QUARN_DIRECT_TCP_NODELAY must be 0 or 1, got " + quote_debug(value));
  }
}

TEST(DirectAdapter, EnvironmentOverrideWinsOverTuningOrStopsTheDial) {
  for (const char* value : {"0", "1", "yes", " 1", ""}) {
    SCOPED_TRACE(value);
    pid_t pid = 0;
    std::string filter = "--gtest_filter=DirectAdapterOverrideChild.*";
    std::string self = "/proc/self/exe";
    std::string also_disabled = "--gtest_also_run_disabled_tests";
    std::vector<char*> argv = {self.data(), filter.data(), also_disabled.data(), nullptr};
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("QUARN_DIRECT_TCP_NODELAY=")) env_text.emplace_back(*e);
    }
    env_text.push_back(std::string("QUARN_DIRECT_TCP_NODELAY=") + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
}

TEST(DirectAdapter, RefusedConnectIsAnIoError) {
  const std::uint16_t port = proxy_test::free_port();  // nobody listens
  auto conn = run(DirectAdapter().dial_tcp(to_ip(ip("127.0.0.1"), port), DialContext{}));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind(), QuarnError::Kind::Io);
  EXPECT_EQ(conn.error().io_error().kind(), IoErrorKind::ConnectionRefused);
}

// ---- Timeouts ----------------------------------------------------------------------

TEST(DirectAdapter, ConnectTimeoutsNameTheCandidateAndDuration) {
  HangingListener hang(ip("127.0.0.1"));
  const std::string hang_addr = "127.0.0.1:" + std::to_string(hang.port());
  TuningGuard guard;

  struct Case {
    const char* label;
    std::optional<Duration> own;
    std::optional<Duration> tuned;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"own timeout", 150ms, std::nullopt, "direct: connect to " + hang_addr + " timed out after 150ms"},
      {"own timeout wins over tuning", 120ms, 5s, "direct: connect to " + hang_addr + " timed out after 120ms"},
      {"tuning's dial timeout", std::nullopt, 100ms, "direct: connect to " + hang_addr + " timed out after 100ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    guard.set([&](RuntimeTuning& t) { t.dial_timeout = c.tuned; });
    DirectAdapter direct(std::nullopt, c.own);
    const auto start = std::chrono::steady_clock::now();
    auto conn = run(direct.dial_tcp(to_ip(ip("127.0.0.1"), hang.port()), DialContext{}));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind(), QuarnError::Kind::Io);
    EXPECT_EQ(conn.error().io_error().kind(), IoErrorKind::TimedOut);
    EXPECT_EQ(conn.error().io_error().to_string(), c.want);
    EXPECT_LT(took, 2s);
  }
}

TEST(DirectAdapter, RoutingMarkTriesCandidatesOneByOneWithAFreshTimeout) {
  // 127.0.0.1 hangs on the port; 127.0.0.2 either hangs too or accepts.
  HangingListener first(ip("127.0.0.1"));
  const std::uint16_t port = first.port();
  const std::string second_addr = "127.0.0.2:" + std::to_string(port);

  auto resolver = std::make_shared<FakeDirectResolver>();
  resolver->hosts = std::vector<IpAddr>{ip("127.0.0.1"), ip("127.0.0.2")};
  DirectAdapter marked(42, 200ms, resolver);
  {
    HangingListener second(ip("127.0.0.2"), port);
    const auto start = std::chrono::steady_clock::now();
    auto conn = run(marked.dial_tcp(to_host("two.test", port), DialContext{}));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().io_error().to_string(), "direct: connect to " + second_addr + " timed out after 200ms");
    EXPECT_GE(took, 390ms);  // two full timeouts
  }
  {
    PlainListener second(ip("127.0.0.2"), port);
    auto conn = run(marked.dial_tcp(to_host("two.test", port), DialContext{}));
    ASSERT_TRUE(conn) << conn.error().to_string();
  }
  // Without a mark the whole list shares one deadline, named by the first.
  {
    // A longer timeout, so that one shared deadline stays far from two
    // timeouts on a loaded machine.
    HangingListener second(ip("127.0.0.2"), port);
    DirectAdapter unmarked(std::nullopt, 600ms, resolver);
    const auto start = std::chrono::steady_clock::now();
    auto conn = run(unmarked.dial_tcp(to_host("two.test", port), DialContext{}));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().io_error().to_string(),
              "direct: connect to 127.0.0.1:" + std::to_string(port) + " timed out after 600ms");
    EXPECT_GE(took, 590ms);
    EXPECT_LT(took, 1190ms);
  }
}

// ---- UDP ---------------------------------------------------------------------------

Task<std::vector<std::uint8_t>> echo_once(ProxyPacketConn& conn, std::vector<std::uint8_t> payload, SocketAddr to,
                                          SocketAddr* from) {
  auto sent = co_await conn.write_packet(ConstByteSpan(payload), to);
  if (!sent) throw std::runtime_error(sent.error().to_string());
  if (*sent != payload.size()) throw std::runtime_error("short send");
  std::vector<std::uint8_t> buf(65536);
  auto got = co_await conn.read_packet(ByteSpan(buf));
  if (!got) throw std::runtime_error(got.error().to_string());
  *from = got->from;
  buf.resize(got->len);
  co_return buf;
}

TEST(DirectAdapter, CarriesUdpByteExactThroughAnEcho) {
  proxy_test::SocatUdpEcho echo4(false);
  proxy_test::SocatUdpEcho echo6(true);
  const SocketAddr to4(ip("127.0.0.1"), echo4.port());
  const SocketAddr to6(ip("::1"), echo6.port());
  struct Case {
    const char* label;
    Metadata metadata;
    bool v6_socket;
    SocketAddr target;
  };
  const std::vector<Case> cases = {
      {"IPv4 destination", to_ip(ip("127.0.0.1"), echo4.port()), false, to4},
      {"IPv6 literal host", to_host("::1", echo6.port()), true, to6},
      {"IPv6 socket reaching IPv4", to_ip(ip("::1"), 9), true, to4},
      {"host name binds IPv4", to_host("localhost", echo4.port()), false, to4},
  };
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto conn = run(DirectAdapter().dial_udp(c.metadata, DialContext{}));
    ASSERT_TRUE(conn) << conn.error().to_string();
    auto local = (*conn)->local_addr();
    ASSERT_TRUE(local);
    EXPECT_EQ(local->is_v6(), c.v6_socket);
    EXPECT_NE(local->port(), 0);
    for (std::size_t size : {1u, 512u, 1400u, 8000u}) {
      std::vector<std::uint8_t> payload(size);
      for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
      SocketAddr from;
      auto back = run(echo_once(**conn, payload, c.target, &from));
      EXPECT_TRUE(back == payload) << "size " << size;
      EXPECT_EQ(from, c.target);
    }
    // A run sent without waiting leaves as datagrams of the segment size,
    // the last one shorter (here to a receiver of the target's family).
    boost::asio::io_context io;
    const bool v6_target = c.target.is_v6();
    boost::asio::ip::udp::socket receiver(
        io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(v6_target ? "::1" : "127.0.0.1"), 0));
    const SocketAddr run_to(c.target.ip(), receiver.local_endpoint().port());
    std::vector<std::uint8_t> run_bytes(3 * 1000 + 500);
    for (auto& b : run_bytes) b = static_cast<std::uint8_t>(rng());
    const auto sent = (*conn)->try_write_packets(ConstByteSpan(run_bytes), 1000, run_to);
    ASSERT_TRUE(sent.has_value());
    EXPECT_TRUE(*sent) << sent->error().to_string();
    // A hang fails the case after the limit.
    const timeval limit{10, 0};
    ::setsockopt(receiver.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    for (std::size_t off = 0; off < run_bytes.size(); off += 1000) {
      const std::size_t n = std::min<std::size_t>(1000, run_bytes.size() - off);
      std::vector<std::uint8_t> back(65536);
      const ssize_t got = ::recv(receiver.native_handle(), back.data(), back.size(), 0);
      ASSERT_GE(got, 0) << "segment at " << off;
      back.resize(static_cast<std::size_t>(got));
      EXPECT_TRUE(back == std::vector<std::uint8_t>(run_bytes.begin() + static_cast<std::ptrdiff_t>(off),
                                                    run_bytes.begin() + static_cast<std::ptrdiff_t>(off + n)))
          << "segment at " << off;
    }
    // close succeeds and leaves the socket usable until dropped.
    EXPECT_TRUE((*conn)->close());
    SocketAddr from;
    auto again = run(echo_once(**conn, {1, 2, 3}, c.target, &from));
    EXPECT_EQ(again, (std::vector<std::uint8_t>{1, 2, 3}));
  }
}

// A datagram longer than the reader's buffer is reported as truncated with
// the buffer's length; one that fits is whole, over both families.
TEST(DirectAdapter, ADatagramLongerThanTheBufferIsReportedTruncated) {
  proxy_test::SocatUdpEcho echo4(false);
  proxy_test::SocatUdpEcho echo6(true);
  for (const SocketAddr& to : {SocketAddr(ip("127.0.0.1"), echo4.port()), SocketAddr(ip("::1"), echo6.port())}) {
    SCOPED_TRACE(to.to_string());
    auto conn = run(DirectAdapter().dial_udp(to_ip(to.ip(), to.port()), DialContext{}));
    ASSERT_TRUE(conn) << conn.error().to_string();
    const auto got = run([](ProxyPacketConn& c, SocketAddr target) -> Task<std::vector<std::size_t>> {
      std::vector<std::size_t> out;
      for (const std::size_t size : {std::size_t{4096}, std::size_t{5000}, std::size_t{100}}) {
        const std::vector<std::uint8_t> payload(size, 7);
        auto sent = co_await c.write_packet(ConstByteSpan(payload), target);
        if (!sent) co_return out;
        std::vector<std::uint8_t> buf(4096);
        auto r = co_await c.read_packet(ByteSpan(buf));
        if (!r) co_return out;
        out.push_back(r->len);
        out.push_back(r->truncated ? 1 : 0);
      }
      co_return out;
    }(**conn, to));
    EXPECT_EQ(got, (std::vector<std::size_t>{4096, 0, 4096, 1, 100, 0}));
  }
}

}  // namespace
}  // namespace quarn
