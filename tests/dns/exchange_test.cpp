// The UDP, TCP and DNS-over-TLS exchanges, end to end on loopback: against
// dnsmasq (started per test suite, answering only from its own records),
// against small in-process UDP/TCP responders for answers a real server does
// not give (wrong ID, QR clear, another question, oversize, cut streams), and
// against an in-process OpenSSL server for DNS over TLS.

#include "tests/support/required_peer.h"
#include "tests/support/run_task.h"
#include "dns/exchange.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "dns/message.h"
#include "tests/dns/test_util.h"
#include "tests/support/peer_process.h"
#include "tests/transport/test_pki.h"
#include "transport/tls_config.h"
#include "common/asio_glue.h"

extern char** environ;

namespace quarn::dns {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using test::ip;
using test::name;

// Runs during static initialization, before any test. A write to a socket whose peer has gone
// raises SIGPIPE, and its default action would end the whole test binary; ignored, the write
// returns an error that the code can handle.
const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

using test_support::run;

// The exchange, or nothing when it has not ended after `limit`.
Task<std::optional<ClientResult<Bytes>>> within(Task<ClientResult<Bytes>> exchange, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // The `||` operator cancels the slower side and waits for both to finish, so the exchange has
  // fully unwound before this returns. Index 0 means that the exchange ended first, with a result
  // or an error; an empty optional means that the timer did.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto wait = timer.async_wait(kAwait);
  auto raced = co_await (std::move(exchange) || std::move(wait));
  if (raced.index() == 0) co_return std::get<0>(std::move(raced));
  co_return std::nullopt;
}

Bytes encode_msg(const Message& m) {
  auto b = encode(m);
  // EXPECT rather than ASSERT, because ASSERT returns from the function without a value and so
  // works only in void functions. A failed encode is recorded and yields empty bytes.
  EXPECT_TRUE(b.has_value());
  return b ? *b : Bytes{};
}

// The default ID serves tests that do not care about it. Tests that alter ID bytes or build a
// second message pass their own, so the bytes on the wire are known.
Bytes query_bytes(std::string_view qname, RecordType type, std::uint16_t id = 0x1234) {
  QueryOptions opts;
  opts.id = id;
  return encode_msg(make_query(name(qname), type, opts));
}

Bytes address_reply(const Bytes& query, std::string_view addr) {
  auto q = decode(query);
  EXPECT_TRUE(q.has_value());
  IpAddr a = ip(addr);
  // The reply is built from the decoded query, so it carries that query's ID and question. Tests
  // get a mismatching reply by passing another query here or by changing bytes afterwards.
  return encode_msg(make_address_reply(*q, std::span<const IpAddr>(&a, 1), 60));
}

// Wire data that does not decode records a failure and gives an empty list, so a comparison with
// an expected address fails as well.
std::vector<IpAddr> addresses(const Bytes& wire) {
  auto m = decode(wire);
  EXPECT_TRUE(m.has_value());
  std::vector<IpAddr> out;
  if (m) (void)collect_answer_addresses(*m, out);
  return out;
}

// ---- dnsmasq -----------------------------------------------------------------------------------

using test_support::free_port;

// Used both to create the records and to check the answer count. Each text has at least 49
// characters ("record-0-" plus 40), so 40 of them give about 2000 bytes: well over 512, yet within
// the 4096-byte buffer of the direct UDP probe.
constexpr int kBigTxtCount = 40;

// Owns one dnsmasq child process. The constructor returns once the server accepts connections, so
// tests need no wait of their own; the destructor stops the child and reaps it.
class Dnsmasq {
 public:
  Dnsmasq() {
    port_ = free_port();
    // --no-daemon keeps the server in the spawned process, so pid_ stays the right target for kill
    // and waitpid. The empty configuration, --no-hosts and --no-resolv keep the machine's own DNS
    // setup out of the answers.
    std::vector<std::string> args = {
        "dnsmasq", "--no-daemon", "--port=" + std::to_string(port_), "--listen-address=127.0.0.1",
        "--bind-interfaces", "--no-resolv", "--no-hosts", "--conf-file=/dev/null", "--pid-file",
        "--address=/example.test/192.0.2.7", "--host-record=host.test,192.0.2.8,2001:db8::8"};
    // Enough TXT records under one name that the answer exceeds 512 bytes:
    // over UDP (no EDNS in the query) it comes back truncated.
    for (int i = 0; i < kBigTxtCount; ++i) {
      args.push_back("--txt-record=big.test,record-" + std::to_string(i) + "-" + std::string(40, 'x'));
    }
    // Standard input and output go to /dev/null. Standard error stays inherited, so what dnsmasq
    // writes there appears in the test output.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    // The pointers refer into the strings of `args`, which must therefore not change until
    // posix_spawn has returned. The null entry after the loop ends the list, as exec requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string path = "/usr/sbin/dnsmasq";
    if (const auto m = test_support::missing_program(path); !m.empty()) throw std::runtime_error(m);
    // posix_spawn returns the error number itself instead of setting errno, hence the test against
    // 0.
    const int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + path);

    // Ready once its TCP port accepts.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Tries about every 10 ms for up to 10 s. Each try takes a fresh socket, because the state of
    // a socket after a failed connect is unspecified.
    while (std::chrono::steady_clock::now() < deadline) {
      int t = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(port_);
      const bool up = ::connect(t, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      ::close(t);
      if (up) return;
      int status = 0;
      // Notices a child that ended early, for instance because it could not bind its port, without
      // sitting out the deadline. The call also reaps the child, so the number no longer names it
      // and pid_ goes back to -1.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("dnsmasq exited at start");
      }
      std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("dnsmasq did not start");
  }
  ~Dnsmasq() {
    // The guard matters: kill with -1 would signal every process that this user may signal. The
    // blocking waitpid after the signal leaves no zombie and ensures that the server is gone when
    // the destructor ends.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  SocketAddr addr() const { return SocketAddr(ip("127.0.0.1"), port_); }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// The tests of this suite share one server, so none of them may depend on changing its state.
class DnsmasqExchange : public ::testing::Test {
 protected:
  // If the constructor throws, the assignment does not happen and server_ stays null, which the
  // delete at teardown accepts.
  static void SetUpTestSuite() { server_ = new Dnsmasq(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static Dnsmasq* server_;
};
Dnsmasq* DnsmasqExchange::server_ = nullptr;

TEST_F(DnsmasqExchange, UdpAnswer) {
  const Bytes q = query_bytes("www.example.test", RecordType::A);
  auto r = run(udp_exchange(server_->addr(), q));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(addresses(*r), std::vector<IpAddr>{ip("192.0.2.7")});
}

TEST_F(DnsmasqExchange, TcpAnswer) {
  // The two bytes of 0xBEEF differ, so the byte checks at the end prove both that the caller's ID
  // comes back and that it is in network order.
  const Bytes q = query_bytes("host.test", RecordType::AAAA, 0xBEEF);
  auto r = run(tcp_exchange(server_->addr(), q));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(addresses(*r), std::vector<IpAddr>{ip("2001:db8::8")});
  EXPECT_EQ((*r)[0], 0xBE);
  EXPECT_EQ((*r)[1], 0xEF);
}

TEST_F(DnsmasqExchange, TruncatedUdpAnswerIsRetriedOverTcp) {
  const Bytes q = query_bytes("big.test", RecordType::TXT);
  // What plain UDP gets: a truncated answer.
  auto direct = run([](SocketAddr server, Bytes query) -> Task<Bytes> {
    // The coroutine lambda has no captures and takes its data as by-value parameters. Those are
    // copied into the coroutine frame, while captures would stay in the lambda object and be valid
    // only as long as it lives.
    udp::socket s(co_await asio::this_coro::executor, udp::v4());
    const udp::endpoint ep(asio::ip::make_address("127.0.0.1"), server.port());
    const asio::const_buffer out = asio::buffer(query);
    co_await s.async_send_to(out, ep, kAwait);
    Bytes buf(4096);
    const asio::mutable_buffer in = asio::buffer(buf);
    auto [ec, n] = co_await s.async_receive(in, kAwait);
    // A failed receive becomes an empty buffer, which the size assertion below then reports.
    buf.resize(ec ? 0 : n);
    co_return buf;
  }(server_->addr(), q));
  // 12 bytes is the DNS header size, so the flag byte at index 2 exists. Bit 0x02 in it is TC;
  // without it the rest of the test would not exercise the retry.
  ASSERT_GE(direct.size(), 12u);
  ASSERT_TRUE(direct[2] & 0x02) << "dnsmasq did not truncate";

  auto r = run(udp_exchange(server_->addr(), q));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  auto m = decode(*r);
  ASSERT_TRUE(m.has_value());
  // A clear TC bit together with all 40 records shows that the result is the full TCP answer and
  // not the truncated datagram seen above.
  EXPECT_FALSE(m->header.tc);
  EXPECT_EQ(m->answers.size(), static_cast<std::size_t>(kBigTxtCount));
  EXPECT_GT(r->size(), 512u);
}

// ---- In-process UDP and TCP responders ---------------------------------------------------------

using UdpScript = std::function<std::vector<Bytes>(const Bytes& query)>;
using TcpScript = std::function<Bytes(const Bytes& query)>;  // raw bytes written back, prefix included

// Answers one query: the script's datagrams go out in the order given, which lets a test place bad
// ones before the good one. The coroutine owns the socket, so the port stays open as long as the
// coroutine lives.
Task<void> serve_udp(udp::socket socket, UdpScript script) {
  // Larger than the biggest UDP payload, so no query is cut.
  Bytes buf(70000);
  udp::endpoint from;
  const asio::mutable_buffer in = asio::buffer(buf);
  auto [ec, n] = co_await socket.async_receive_from(in, from, kAwait);
  if (ec) co_return;
  buf.resize(n);
  for (const Bytes& d : script(buf)) {
    const asio::const_buffer out = asio::buffer(d);
    co_await socket.async_send_to(out, from, kAwait);
  }
  // Stay for late datagrams of the client until the loop is dropped.
  asio::steady_timer hold(socket.get_executor(), 30s);
  // Returning earlier would close the socket, and a later datagram to the closed port could reach
  // the client as "connection refused" and change the result under test.
  co_await hold.async_wait(kAwait);
}

// Serves a single connection and sends the script's bytes as they are, so a script can also send a
// wrong or incomplete length prefix. The counter is shared because tests read it after the loop
// and this coroutine are gone.
Task<void> serve_tcp(tcp::acceptor acceptor, TcpScript script, std::shared_ptr<int> accepted) {
  auto [ec, s] = co_await acceptor.async_accept(kAwait);
  if (ec) co_return;
  // Counted before anything is read, so a client that connects and then sends nothing counts too.
  ++*accepted;
  std::array<std::uint8_t, 2> len{};
  const asio::mutable_buffer len_buf = asio::buffer(len);
  auto [e1, n1] = co_await asio::async_read(s, len_buf, kAwait);
  if (e1) co_return;
  // The length prefix is big-endian: bytes 0x01 0x2C give 1 * 256 + 44 = 300.
  Bytes query(len[0] << 8 | len[1]);
  const asio::mutable_buffer query_buf = asio::buffer(query);
  auto [e2, n2] = co_await asio::async_read(s, query_buf, kAwait);
  if (e2) co_return;
  Bytes out = script(query);
  const asio::const_buffer out_buf = asio::buffer(out);
  co_await asio::async_write(s, out_buf, kAwait);
  // Closes the sending direction, so the client sees end of stream right after the scripted bytes.
  // The cut-stream tests need this; otherwise the client would keep waiting for the missing part.
  s.shutdown(tcp::socket::shutdown_send);
  std::array<std::uint8_t, 1> rest{};
  const asio::mutable_buffer rest_buf = asio::buffer(rest);
  // Keeps the socket open until the client closes or sends more, so that closing this side does
  // not disturb an answer still being read.
  co_await s.async_read_some(rest_buf, kAwait);
}

Bytes framed(const Bytes& message) {
  // High byte first: a 300-byte message gets the prefix 0x01 0x2C. Messages must not exceed 65535
  // bytes, the most that two bytes can express.
  Bytes out{static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size())};
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

struct Fake {
  SocketAddr addr;
  // Shared with the TCP responder, and stays 0 when there is none.
  std::shared_ptr<int> tcp_accepted = std::make_shared<int>(0);
};

// Starts a UDP responder (and, when `tcp` is set, a TCP responder on the
// same port) on the current loop.
Task<Fake> start_fake(UdpScript udp_script, TcpScript tcp_script = nullptr) {
  auto ex = co_await asio::this_coro::executor;
  // The system picks a free UDP port, but the same number may be taken for TCP. In that case both
  // sockets are dropped and the next round gets another port.
  for (int attempt = 0; attempt < 50; ++attempt) {
    udp::socket u(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = u.local_endpoint().port();
    Fake fake{SocketAddr(ip("127.0.0.1"), port)};
    if (tcp_script) {
      tcp::acceptor a(ex);
      boost::system::error_code ec;
      a.open(tcp::v4(), ec);
      a.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      if (ec) continue;
      a.listen(4, ec);
      if (ec) continue;
      // The script is moved only after bind and listen have succeeded, so a retry still has it. As
      // the socket already listens, a client can connect before the responder coroutine has run;
      // the bound UDP socket likewise queues early datagrams.
      asio::co_spawn(ex, serve_tcp(std::move(a), std::move(tcp_script), fake.tcp_accepted), asio::detached);
    }
    asio::co_spawn(ex, serve_udp(std::move(u), std::move(udp_script)), asio::detached);
    co_return fake;
  }
  throw std::runtime_error("no port for the fake server");
}

// Takes the message by value, so the caller's copy stays intact and several variants can be made
// from one reply. `at` must be below the size.
Bytes with_byte(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}

TEST(UdpExchange, DropsDatagramsThatAreNotTheAnswer) {
  const Bytes q = query_bytes("a.test", RecordType::A, 0x4242);
  auto r = run([](Bytes q) -> Task<ClientResult<Bytes>> {
    UdpScript script = [](const Bytes& query) {
      const Bytes good = address_reply(query, "192.0.2.1");
      const Bytes other_q = address_reply(query_bytes("b.test", RecordType::A, 0x4242), "192.0.2.66");
      return std::vector<Bytes>{
          with_byte(good, 1, 0x43),                           // another ID
          with_byte(good, 2, static_cast<std::uint8_t>(good[2] & 0x7F)),  // QR clear
          other_q,                                             // another question
          address_reply(query_bytes("a.test", RecordType::AAAA, 0x4242), "2001:db8::1"),  // another type
          good,
      };
    };
    Fake fake = co_await start_fake(std::move(script));
    co_return co_await udp_exchange(fake.addr, q);
  }(q));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(addresses(*r), std::vector<IpAddr>{ip("192.0.2.1")});
}

TEST(UdpExchange, QuestionNameCaseIsIgnored) {
  const Bytes q = query_bytes("MiXeD.test", RecordType::A, 7);
  auto r = run([](Bytes q) -> Task<ClientResult<Bytes>> {
    UdpScript script = [](const Bytes& query) {
      // The reply is built from a query with other letter case but the same ID 7, so an exact byte
      // comparison of the names would reject it.
      return std::vector<Bytes>{address_reply(query_bytes("mixed.TEST", RecordType::A, 7), "192.0.2.3")};
    };
    Fake fake = co_await start_fake(std::move(script));
    co_return co_await udp_exchange(fake.addr, q);
  }(q));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
}

TEST(UdpExchange, OnlyMismatchesWaitForTheCallersDeadline) {
  const Bytes q = query_bytes("a.test", RecordType::A, 0x1111);
  auto r = run([](Bytes q) -> Task<std::optional<ClientResult<Bytes>>> {
    // Turns ID 0x1111 into 0x2211. The reply is dropped without an error, so the exchange is still
    // waiting when the 200 ms end and `within` gives nothing.
    UdpScript script = [](const Bytes& query) { return std::vector<Bytes>{with_byte(address_reply(query, "192.0.2.1"), 0, 0x22)}; };
    Fake fake = co_await start_fake(std::move(script));
    co_return co_await within(udp_exchange(fake.addr, q), 200ms);
  }(q));
  EXPECT_FALSE(r.has_value());
}

TEST(UdpExchange, ShortDatagramFails) {
  const Bytes q = query_bytes("a.test", RecordType::A);
  auto r = run([](Bytes q) -> Task<ClientResult<Bytes>> {
    // 11 bytes, one less than a DNS header. Unlike a mismatching datagram, this ends the exchange
    // with an error instead of being skipped.
    UdpScript script = [](const Bytes& query) { return std::vector<Bytes>{Bytes(query.begin(), query.begin() + 11)}; };
    Fake fake = co_await start_fake(std::move(script));
    co_return co_await udp_exchange(fake.addr, q);
  }(q));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invalid response: udp response shorter than header");
}

TEST(UdpExchange, HeaderOnlyErrorReplyIsAccepted) {
  const Bytes q = query_bytes("a.test", RecordType::A, 0x0102);
  auto r = run([](Bytes q) -> Task<ClientResult<Bytes>> {
    UdpScript script = [](const Bytes&) {
      // ID 0x0102, QR, REFUSED, no sections.
      return std::vector<Bytes>{test::hex("0102 8005 0000 0000 0000 0000")};
    };
    Fake fake = co_await start_fake(std::move(script));
    co_return co_await udp_exchange(fake.addr, q);
  }(q));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->size(), 12u);
}

TEST(UdpExchange, OversizeAnswerIsRetriedOverTcp) {
  const Bytes q = query_bytes("a.test", RecordType::A, 0x5151);
  std::shared_ptr<int> accepted;
  auto r = run([](Bytes q, std::shared_ptr<int>* accepted) -> Task<ClientResult<Bytes>> {
    UdpScript udp_script = [](const Bytes& query) {
      Bytes big = address_reply(query, "192.0.2.99");
      big.resize(5000, 0);  // a matching answer that does not fit the receive buffer
      return std::vector<Bytes>{big};
    };
    TcpScript tcp_script = [](const Bytes& query) { return framed(address_reply(query, "192.0.2.100")); };
    Fake fake = co_await start_fake(std::move(udp_script), std::move(tcp_script));
    *accepted = fake.tcp_accepted;
    co_return co_await udp_exchange(fake.addr, q);
  }(q, &accepted));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(addresses(*r), std::vector<IpAddr>{ip("192.0.2.100")});
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(*accepted, 1);
}

TEST(UdpExchange, TruncatedAnswerWithoutTcpServerGivesTheTcpError) {
  const Bytes q = query_bytes("a.test", RecordType::A);
  auto r = run([](Bytes q) -> Task<ClientResult<Bytes>> {
    UdpScript script = [](const Bytes& query) {
      Bytes tc = address_reply(query, "192.0.2.1");
      // The reply is complete and merely marked as truncated. The expected refusal shows that the
      // exchange does not fall back to the UDP answer when the TCP retry fails.
      tc[2] |= 0x02;
      return std::vector<Bytes>{tc};
    };
    Fake fake = co_await start_fake(std::move(script));  // nothing listens on TCP
    co_return co_await udp_exchange(fake.addr, q);
  }(q));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Io);
  EXPECT_EQ(r.error().io_error().kind(), IoErrorKind::ConnectionRefused);
}

// ---- TCP framing -----------------------------------------------------------------------------

ClientResult<Bytes> tcp_against(const Bytes& q, TcpScript script) {
  return run([](Bytes q, TcpScript script) -> Task<ClientResult<Bytes>> {
    // start_fake takes its port from the UDP socket, so a UDP script is needed even here; this one
    // sends nothing.
    UdpScript none = [](const Bytes&) { return std::vector<Bytes>{}; };
    Fake fake = co_await start_fake(std::move(none), std::move(script));
    co_return co_await tcp_exchange(fake.addr, q);
  }(q, std::move(script)));
}

TEST(TcpExchange, Answers) {
  const Bytes q = query_bytes("a.test", RecordType::A, 0x7777);
  auto r = tcp_against(q, [](const Bytes& query) { return framed(address_reply(query, "192.0.2.5")); });
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(addresses(*r), std::vector<IpAddr>{ip("192.0.2.5")});
}

TEST(TcpExchange, ChecksTheAnswer) {
  const Bytes q = query_bytes("a.test", RecordType::A, 0x7777);
  // ID 0x7777 becomes 0x7700. On TCP a mismatch ends the exchange with an error, whereas on UDP
  // such a datagram is dropped and the wait goes on.
  auto id = tcp_against(q, [](const Bytes& query) { return framed(with_byte(address_reply(query, "192.0.2.5"), 1, 0)); });
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().to_string(), "invalid response: response id mismatch");

  auto qr = tcp_against(q, [](const Bytes& query) {
    Bytes b = address_reply(query, "192.0.2.5");
    b[2] &= 0x7F;
    return framed(b);
  });
  ASSERT_FALSE(qr.has_value());
  EXPECT_EQ(qr.error().to_string(), "invalid response: response is not an answer");

  auto question = tcp_against(q, [](const Bytes&) {
    return framed(address_reply(query_bytes("z.test", RecordType::A, 0x7777), "192.0.2.5"));
  });
  ASSERT_FALSE(question.has_value());
  EXPECT_EQ(question.error().to_string(), "invalid response: response question mismatch");

  // Not passed through `framed`: these two bytes are the whole stream, a prefix announcing a
  // message of length 0.
  auto empty = tcp_against(q, [](const Bytes&) { return Bytes{0, 0}; });
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), "invalid response: response shorter than header");
}

TEST(TcpExchange, EarlyEof) {
  const Bytes q = query_bytes("a.test", RecordType::A);
  // Half a length prefix, then end of stream. The second case cuts inside the message: of its 8
  // bytes, 2 are the prefix and 6 belong to a header of 12.
  auto one = tcp_against(q, [](const Bytes&) { return Bytes{0}; });
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().to_string(), "io: early eof");
  auto part = tcp_against(q, [](const Bytes& query) {
    const Bytes b = framed(address_reply(query, "192.0.2.5"));
    return Bytes(b.begin(), b.begin() + 8);  // the prefix announces more than follows
  });
  ASSERT_FALSE(part.has_value());
  EXPECT_EQ(part.error().to_string(), "io: early eof");
}

TEST(TcpExchange, QueryTooLarge) {
  // One byte more than the 16-bit length prefix can express (65535).
  const Bytes q(65536, 0);
  auto r = tcp_against(q, [](const Bytes&) { return Bytes{}; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "io: dns message too large");
}

TEST(TcpExchange, ConnectRefused) {
  const SocketAddr closed(ip("127.0.0.1"), free_port());
  auto r = run(tcp_exchange(closed, query_bytes("a.test", RecordType::A)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().io_error().kind(), IoErrorKind::ConnectionRefused);
}

// ---- DNS over TLS ------------------------------------------------------------------------------

// Answers one length-prefixed DNS query over one TLS connection.
class DotServer {
 public:
  explicit DotServer(std::function<Bytes(const Bytes& query)> answer)
      : server_([this, answer = std::move(answer)](SSL* ssl, int) {
          // Counts connections that reach this callback. The untrusted-certificate test expects 0,
          // so a handshake that the client rejects must not get here.
          handshakes_++;
          // SSL_read may return fewer bytes than asked for, so this loops until all n have
          // arrived. A result of 0 or less, end of stream or error, gives up on the connection.
          auto read_exact = [&](std::uint8_t* p, int n) {
            while (n > 0) {
              int r = SSL_read(ssl, p, n);
              if (r <= 0) return false;
              p += r;
              n -= r;
            }
            return true;
          };
          std::uint8_t len_buf[2];
          if (!read_exact(len_buf, 2)) return;
          Bytes query(len_buf[0] << 8 | len_buf[1]);
          if (!read_exact(query.data(), static_cast<int>(query.size()))) return;
          Bytes out = framed(answer(query));
          SSL_write(ssl, out.data(), static_cast<int>(out.size()));
          SSL_shutdown(ssl);
        }) {}
  SocketAddr addr() const { return SocketAddr(ip("127.0.0.1"), server_.port()); }
  int handshakes() const { return handshakes_; }

 private:
  // Atomic because the server's thread increments it while the test thread reads it.
  std::atomic<int> handshakes_{0};
  transport::testing::TlsTestServer server_;  // last: its thread uses the members above
};

// Trusts the root certificate of the test PKI in addition, so the local server's certificate
// verifies. The shared tls_client_config("dot") lacks that root, which the untrusted-certificate
// test relies on.
std::shared_ptr<const transport::GeneralTlsConfig> test_dot_config() {
  transport::TlsConfig c;
  c.alpn = {"dot"};
  c.additional_roots.push_back(transport::testing::TestPki::get().root.der);
  auto built = transport::build_general_tls_config(c);
  EXPECT_TRUE(built.has_value());
  return built ? *built : nullptr;
}

TEST(DotExchange, AnswersByHostNameAndByAddress) {
  // One name is a DNS name and the other an address literal; the certificate has to match in both
  // forms. Each round starts its own server, and the trace says which form failed.
  for (std::string server_name : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(server_name);
    DotServer server([](const Bytes& query) { return address_reply(query, "192.0.2.53"); });
    const Bytes q = query_bytes("dot.test", RecordType::A, 0x0D07);
    auto r = run(dot_exchange(server.addr(), server_name, test_dot_config(), q));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(addresses(*r), std::vector<IpAddr>{ip("192.0.2.53")});
  }
}

TEST(DotExchange, ChecksTheAnswer) {
  // Changes ID 0x0D07 to 0x0007.
  DotServer server([](const Bytes& query) { return with_byte(address_reply(query, "192.0.2.53"), 0, 0); });
  const Bytes q = query_bytes("dot.test", RecordType::A, 0x0D07);
  auto r = run(dot_exchange(server.addr(), "localhost", test_dot_config(), q));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invalid response: response id mismatch");
}

TEST(DotExchange, UntrustedCertificateIsATlsError) {
  DotServer server([](const Bytes& query) { return address_reply(query, "192.0.2.53"); });
  auto r = run(dot_exchange(server.addr(), "localhost", tls_client_config("dot"), query_bytes("a.test", RecordType::A)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Tls);
  // The failure comes before any query is answered: the server callback has not run.
  EXPECT_EQ(server.handshakes(), 0);
}

TEST(DotExchange, InvalidServerName) {
  DotServer server([](const Bytes& query) { return query; });
  // The space makes this an invalid host name, so the error concerns the name and not the
  // connection or the certificate.
  auto r = run(dot_exchange(server.addr(), "bad name", test_dot_config(), query_bytes("a.test", RecordType::A)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "tls: invalid SNI: invalid dns name");
}

TEST(DotExchange, SharedConfigurations) {
  auto dot = tls_client_config("dot");
  // Checked first, since two null pointers would also compare equal in the next line. Equal
  // pointers then show that repeated calls hand out the same object for one key.
  ASSERT_NE(dot, nullptr);
  EXPECT_EQ(dot, tls_client_config("dot"));
  auto doh = tls_client_config("doh");
  ASSERT_NE(doh, nullptr);
  EXPECT_EQ(doh, tls_client_config("doh"));
  EXPECT_NE(doh, dot);
  EXPECT_NE(tls_client_config("doh_http_1_1"), nullptr);
}

TEST(DotExchange, PeerHangsUpDuringHandshake) {
  auto r = run([]() -> Task<ClientResult<Bytes>> {
    auto ex = co_await asio::this_coro::executor;
    // Listening starts in this constructor, so the client can connect even if the accepting
    // coroutine has not run yet.
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const SocketAddr addr(ip("127.0.0.1"), acceptor.local_endpoint().port());
    auto hang_up = [](tcp::acceptor a) -> Task<void> {
      // The accepted socket is a local of the coroutine, so it is destroyed and closed when the
      // coroutine returns, before any handshake data is sent.
      auto [ec, s] = co_await a.async_accept(kAwait);
      (void)ec;  // the accepted socket closes at once
    };
    asio::co_spawn(ex, hang_up(std::move(acceptor)), asio::detached);
    co_return co_await dot_exchange(addr, "localhost", test_dot_config(), query_bytes("a.test", RecordType::A));
  }());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Tls);
  EXPECT_EQ(r.error().to_string(), "tls: tls handshake eof");
}

// ---- Answer check and labels -------------------------------------------------------------------

TEST(ResponseMismatch, NeverReadsOutOfBounds) {
  const Bytes q = query_bytes("check.example.test", RecordType::AAAA, 0xABCD);
  const Bytes good = address_reply(q, "2001:db8::5");
  EXPECT_FALSE(response_mismatch(q, good).has_value());
  // Every prefix of the answer, and of the query against itself.
  for (std::size_t n = 0; n < good.size(); ++n) {
    auto why = response_mismatch(q, ConstByteSpan(good.data(), n));
    // The query is 36 bytes: header 12, name 20, type and class 4. The reply starts with a header
    // and the same question, so prefixes of 0 to 35 bytes must be refused, while from 36 on the
    // check passes, as it does not look at the answer records.
    const bool whole_question = n >= q.size();
    EXPECT_EQ(why.has_value(), !whole_question) << n;
    (void)response_mismatch(ConstByteSpan(q.data(), n), good);
  }
  // Pseudo-random bytes after a matching header.
  std::uint32_t seed = 12345;
  // The fixed seed makes every run produce the same bytes, so a failure can be repeated. Each
  // round appends 0 to 63 bytes, 57 in the first (12345 % 64). The results are ignored; what
  // counts is that no read leaves the buffer, best seen under a memory checker.
  for (int round = 0; round < 2000; ++round) {
    Bytes r(good.begin(), good.begin() + 12);
    const std::size_t extra = seed % 64;
    for (std::size_t i = 0; i < extra; ++i) {
      seed = seed * 1103515245u + 12345u;
      r.push_back(static_cast<std::uint8_t>(seed >> 16));
    }
    seed = seed * 1103515245u + 12345u;
    (void)response_mismatch(q, r);
  }
  // A compressed first name is never the question.
  Bytes pointer(good.begin(), good.begin() + 12);
  // The pointer 0xC00C refers to offset 12, its own position, so code that followed it without a
  // limit would loop forever. Type 0x001C and class 1 match the query, leaving the name as the
  // reason for the mismatch.
  pointer.insert(pointer.end(), {0xC0, 0x0C, 0x00, 0x1C, 0x00, 0x01});
  EXPECT_EQ(response_mismatch(q, pointer), std::optional<std::string_view>("response question mismatch"));
}

TEST(SocketLabel, Forms) {
  // The second argument is the default port: an equal port is left out. IPv6 gets brackets only
  // when a port follows, to separate it from the colons of the address, and a nonzero scope
  // appears as %3.
  EXPECT_EQ(socket_label(SocketAddr(ip("192.0.2.1"), 53), 53), "192.0.2.1");
  EXPECT_EQ(socket_label(SocketAddr(ip("192.0.2.1"), 5353), 53), "192.0.2.1:5353");
  EXPECT_EQ(socket_label(SocketAddr(ip("2001:db8::1"), 853), 853), "2001:db8::1");
  EXPECT_EQ(socket_label(SocketAddr(ip("2001:db8::1"), 5353), 53), "[2001:db8::1]:5353");
  EXPECT_EQ(socket_label(SocketAddr(ip("fe80::1"), 5353, 0, 3), 53), "[fe80::1%3]:5353");
}

// ---- Errors ------------------------------------------------------------------------------------

TEST(ClientError, DisplayTexts) {
  // Pins the duration format: whole seconds, a fraction without trailing zeros above one second,
  // and milliseconds below it.
  EXPECT_EQ(ClientError::timeout(5s).to_string(), "query timed out after 5s");
  EXPECT_EQ(ClientError::timeout(2500ms).to_string(), "query timed out after 2.5s");
  EXPECT_EQ(ClientError::timeout(500ms).to_string(), "query timed out after 500ms");
  EXPECT_EQ(ClientError::upstream_rcode(Rcode::Refused).to_string(), "upstream returned rcode Refused");
  // The number's meaning depends on the error kind: a size limit for MessageTooLarge, a byte
  // offset for Truncated.
  EXPECT_EQ(ClientError::proto(make_error(ErrorKind::MessageTooLarge, 512)).to_string(),
            "dns proto: dns message larger than 512 bytes");
  EXPECT_EQ(ClientError::decode(make_error(ErrorKind::Truncated, 12)).to_string(),
            "dns decode: dns message truncated at offset 12");
  EXPECT_EQ(ClientError::http2_not_negotiated().to_string(), "doh upstream did not negotiate HTTP/2");
  EXPECT_EQ(ClientError::io(IoError(IoErrorKind::UnexpectedEof, "early eof")).to_string(), "io: early eof");
}

}  // namespace
}  // namespace quarn::dns
