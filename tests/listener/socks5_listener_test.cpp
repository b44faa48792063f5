// The SOCKS5 and mixed listener end to end over loopback: curl --socks5 and
// --socks5-hostname (with and without a user) and curl -x through the
// mixed port to nginx, exact reply bytes for the refusals, the connection
// limit, and UDP ASSOCIATE with PySocks (python3-socks) to a socat echo.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/asio_glue.h"
#include "common/event_loops.h"

#include "listener/accept_loop.h"
#include "listener/mixed.h"
#include "listener/socks5_inbound.h"
#include "listener/socks5_udp.h"
#include "listener/sniffer.h"
#include "tests/listener/mixed_under_test.h"
#include "tests/proxy/proxy_peers.h"
#include "tests/support/log_capture.h"
#include "tests/support/peer_process.h"
#include "tests/support/relay_stress.h"
#include "tests/support/run_command.h"
#include "tests/support/run_task.h"
#include "tests/support/wait.h"
#include "tests/transport/test_pki.h"
#include "tests/tunnel/tunnel_test_support.h"
#include "tunnel/tunnel.h"

namespace quarn::listener {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proxy_test::NginxPeer;
using proxy_test::SocatUdpEcho;

using test::ListenerUnderTest;
using test_support::CommandResult;

// The command's standard output and standard error together.
CommandResult run_command(const std::string& command) { return test_support::run_command(command, true); }

std::shared_ptr<const AuthConfig> users(std::vector<std::string> skip = {}) {
  auto creds = std::make_shared<Credentials>();
  creds->insert("alice", "s3cret");
  auto auth = std::make_shared<AuthConfig>();
  auth->credentials = creds;
  for (const auto& s : skip) auth->skip_auth_prefixes.push_back(*IpNet::parse(s));
  return auth;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int connect_to(std::uint16_t port);
std::string read_reply(int s, std::chrono::milliseconds quiet, bool* closed = nullptr);
std::string bytes(std::initializer_list<int> b);

class Socks5Curl : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_PROGRAM("/usr/bin/curl");
    QUARN_REQUIRE_PROGRAM(NginxPeer::kPath);
    nginx_ = std::make_unique<NginxPeer>();
    dns_ = std::make_unique<tunnel::test::LoggingDnsmasq>(std::vector<std::string>{"--address=/nginx.test/127.0.0.1"});
    out_ = "/tmp/quarn-socks-test-" + std::to_string(::getpid()) + ".out";
  }
  void TearDown() override { std::remove(out_.c_str()); }
  std::string blob() const { return std::string(nginx_->blob().begin(), nginx_->blob().end()); }
  CommandResult curl(const std::string& args, const std::string& host = "127.0.0.1") {
    std::remove(out_.c_str());
    return run_command("/usr/bin/curl -sS --max-time 20 --noproxy '' -o " + out_ + " " + args + " http://" + host +
                       ":" + std::to_string(nginx_->port()) + "/blob");
  }
  std::optional<SocketAddr> dns() const { return dns_->addr(); }
  std::unique_ptr<NginxPeer> nginx_;
  std::unique_ptr<tunnel::test::LoggingDnsmasq> dns_;
  std::string out_;
};

TEST_F(Socks5Curl, ConnectByAddressAndByName) {
  ListenerUnderTest proxy(nullptr, 0, "127.0.0.1", dns());
  struct Case {
    const char* flag;
    const char* host;
  } cases[] = {{"--socks5 ", "127.0.0.1"}, {"--socks5-hostname ", "NGINX.test"}, {"--socks5 ", "localhost"}};
  for (const auto& c : cases) {
    const auto r = curl(std::string(c.flag) + proxy.addr(), c.host);
    ASSERT_EQ(r.exit_code, 0) << c.flag << c.host << ": " << r.out;
    EXPECT_EQ(file_text(out_), blob()) << c.flag << c.host;
  }
}

TEST_F(Socks5Curl, UserAndPassword) {
  ListenerUnderTest proxy(users(), 0, "127.0.0.1", dns());
  auto r = curl("--socks5-hostname " + proxy.addr() + " --proxy-user alice:s3cret", "nginx.test");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(file_text(out_), blob());
  r = curl("--socks5 " + proxy.addr() + " --proxy-user alice:s3cret");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(curl("--socks5 " + proxy.addr() + " --proxy-user alice:wrong").exit_code, 0);
  EXPECT_NE(curl("--socks5 " + proxy.addr()).exit_code, 0);
}

// A listener on "*" (dual stack) sees 127.0.0.1 as ::ffff:127.0.0.1; the
// IPv4 skip-auth network still applies to it.
TEST_F(Socks5Curl, SkipAuthMatchesIpv4ClientsOfDualStackListener) {
  ListenerUnderTest proxy(users({"127.0.0.0/8"}), 0, "::");
  auto r = curl("--socks5 " + proxy.addr());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(file_text(out_), blob());
  // ::1 is not in the skip list: a user is required.
  r = run_command("/usr/bin/curl -sS --max-time 10 --noproxy '' -o /dev/null --socks5 [::1]:" +
                  std::to_string(proxy.port()) + " http://127.0.0.1:" + std::to_string(nginx_->port()) + "/blob");
  EXPECT_NE(r.exit_code, 0);
}

// The sniffer reads the Host header of the first request on a SOCKS5
// CONNECT without consuming it; nginx still gets the whole request.
TEST_F(Socks5Curl, SniffedHostIsRecordedAndTheRequestPassesUnchanged) {
  SnifferConfig cfg;
  cfg.enable = true;
  cfg.http_ports = {nginx_->port()};
  auto sniffer = std::make_shared<const SnifferRuntime>(cfg);
  ListenerUnderTest proxy(nullptr, 0, "127.0.0.1", std::nullopt, sniffer);
  const auto r = curl("-H 'Host: Sniffed.Example' --socks5 " + proxy.addr());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(file_text(out_), blob());
  // A closing connection leaves the live table a moment before its record
  // joins the history, so the snapshot that is looked at is the one waited for.
  tunnel::RequestRecordSnapshot snap;
  ASSERT_TRUE(test_support::wait_until([&] {
    snap = proxy.statistics().request_record_snapshot();
    return !snap.records.empty();
  }));
  EXPECT_EQ(snap.records.front().sniff_host, "sniffed.example");
  EXPECT_EQ(snap.records.front().host, "");
}

// The sniffer reads the server name of a TLS ClientHello on a SOCKS5
// CONNECT without consuming it: the handshake with the real server still
// completes and the response arrives.
TEST_F(Socks5Curl, SniffedServerNameIsRecordedAndTheHandshakePassesUnchanged) {
  transport::testing::TlsTestServer server([](SSL* ssl, int) {
    char buf[4096];
    (void)SSL_read(ssl, buf, sizeof buf);
    static const char kResponse[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    SSL_write(ssl, kResponse, sizeof kResponse - 1);
    SSL_shutdown(ssl);
  });
  SnifferConfig cfg;
  cfg.enable = true;
  cfg.tls_ports = {server.port()};
  auto sniffer = std::make_shared<const SnifferRuntime>(cfg);
  ListenerUnderTest proxy(nullptr, 0, "127.0.0.1", std::nullopt, sniffer);
  const std::string target = "Sni.Example:" + std::to_string(server.port());
  const auto r = run_command("/usr/bin/curl -sS -k --max-time 20 --noproxy '' -o " + out_ + " --resolve " + target +
                             ":127.0.0.1 --socks5 " + proxy.addr() + " https://" + target + "/");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(file_text(out_), "ok");
  // A closing connection leaves the live table a moment before its record
  // joins the history, so the snapshot that is looked at is the one waited for.
  tunnel::RequestRecordSnapshot snap;
  ASSERT_TRUE(test_support::wait_until([&] {
    snap = proxy.statistics().request_record_snapshot();
    return !snap.records.empty();
  }));
  EXPECT_EQ(snap.records.front().sniff_host, "sni.example");
  EXPECT_EQ(snap.records.front().host, "");
}

TEST(MixedListener, FirstByteOtherThanFiveGoesToTheHttpInbound) {
  ListenerUnderTest proxy;
  const int s = connect_to(proxy.port());
  const std::string socks4 = bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}) + "\r\n\r\n";
  ::send(s, socks4.data(), socks4.size(), MSG_NOSIGNAL);
  const std::string got = read_reply(s, 2000ms);
  ::close(s);
  EXPECT_EQ(got.rfind("HTTP/1.1 4", 0), 0u) << got;
}

TEST_F(Socks5Curl, MixedPortServesHttpProxyClients) {
  ListenerUnderTest proxy;
  const auto r = curl("-x http://" + proxy.addr());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(file_text(out_), blob());
}

// ---- Exact bytes -------------------------------------------------------------

int connect_to(std::uint16_t port) { return test_support::connect_loopback(port); }

// Everything the server sends until it closes or goes quiet for `quiet`.
std::string read_reply(int s, std::chrono::milliseconds quiet, bool* closed) {
  std::string out;
  char buf[512];
  for (;;) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) != 1) break;
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    out.append(buf, std::size_t(n));
  }
  return out;
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

struct ExchangeCase {
  const char* name;
  bool with_users;
  std::string send;
  std::string expect;
};

class Socks5Bytes : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(Socks5Bytes, RepliesExactlyAndCloses) {
  const auto& c = GetParam();
  ListenerUnderTest proxy(c.with_users ? users() : nullptr);
  const int s = connect_to(proxy.port());
  ASSERT_GE(s, 0);
  ASSERT_EQ(::send(s, c.send.data(), c.send.size(), MSG_NOSIGNAL), ssize_t(c.send.size()));
  bool closed = false;
  const std::string got = read_reply(s, 2000ms, &closed);
  ::close(s);
  EXPECT_EQ(got, c.expect) << c.name;
  EXPECT_TRUE(closed) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, Socks5Bytes,
    ::testing::Values(
        ExchangeCase{"OnlyNoAuthOfferedWhenUsersExist", true, bytes({5, 1, 0}), bytes({5, 0xFF})},
        ExchangeCase{"OnlyUserPassOfferedWithoutUsers", false, bytes({5, 1, 2}), bytes({5, 0xFF})},
        ExchangeCase{"WrongPassword", true, bytes({5, 1, 2, 1, 5, 'a', 'l', 'i', 'c', 'e', 2, 'n', 'o'}),
                     bytes({5, 2, 1, 1})},
        ExchangeCase{"Bind", false, bytes({5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1, 0, 80}),
                     bytes({5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
        ExchangeCase{"UnknownAddressType", false, bytes({5, 1, 0, 5, 1, 0, 5, 1, 2, 3, 4, 0, 80}), bytes({5, 0})},
        ExchangeCase{"WrongVersion", false, bytes({5, 1, 0, 4, 1, 0, 1, 127, 0, 0, 1, 0, 80}), bytes({5, 0})},
        // A name with NUL, a line break or an escape is a malformed request:
        // general failure, and it is never looked up.
        ExchangeCase{"NulInName", false, bytes({5, 1, 0, 5, 1, 0, 3, 5, 'a', 0, 'b', '.', 'c', 0, 80}),
                     bytes({5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0})},
        ExchangeCase{"EscapeAndLineBreakInName", false,
                     bytes({5, 1, 0, 5, 1, 0, 3, 8, 'a', 0x1b, '[', '2', 'J', '\n', 'E', 'x', 0, 80}),
                     bytes({5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0})}),
    [](const auto& info) { return std::string(info.param.name); });

// An origin on loopback that accepts one connection and echoes it until
// end of file.
class EchoOrigin {
 public:
  EchoOrigin() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in oa{};
    oa.sin_family = AF_INET;
    oa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&oa), sizeof oa) == 0 && ::listen(fd_, 4) == 0;
    socklen_t oa_len = sizeof oa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&oa), &oa_len);
    port_ = ntohs(oa.sin_port);
    thread_ = std::thread([fd = fd_] {
      const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      char buf[256];
      for (;;) {
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        ::send(conn, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      }
      ::close(conn);
    });
  }
  ~EchoOrigin() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  // A CONNECT request to it by address.
  std::string request() const { return bytes({5, 1, 0, 1, 127, 0, 0, 1, (port_ >> 8) & 0xFF, port_ & 0xFF}); }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A listener sniffing HTTP on `port`, whose negotiation never reads past
// its next message, or one without a sniffer, which takes whatever the
// client sent.
std::unique_ptr<ListenerUnderTest> proxy_for(bool with_users, bool sniffing, std::uint16_t port) {
  std::shared_ptr<const SnifferRuntime> sniffer;
  if (sniffing) {
    SnifferConfig cfg;
    cfg.enable = true;
    cfg.http_ports = {port};
    sniffer = std::make_shared<const SnifferRuntime>(cfg);
  }
  return std::make_unique<ListenerUnderTest>(with_users ? users() : nullptr, 0, "127.0.0.1", std::nullopt,
                                             std::move(sniffer));
}

// The upload recorded for the one connection of `proxy`, once it closed.
std::int64_t recorded_upload(ListenerUnderTest& proxy) {
  tunnel::RequestRecordSnapshot snap;
  if (!test_support::wait_until([&] {
        snap = proxy.statistics().request_record_snapshot();
        return !snap.records.empty();
      })) {
    return -1;
  }
  return snap.records.front().upload;
}

// A client that sends its greeting, credentials, request and first data in
// one go: the data reaches the origin whole and in order (here an origin
// that echoes until end of file) and counts as the client's upload, whether
// the negotiation read it with the request or left it in the socket.
struct PipelinedCase {
  const char* name;
  bool with_users;
  bool sniffing;
  std::string head;      // everything before the request
  std::string replies;   // the answers to it
  std::string data;      // what follows the request
};

class Socks5Pipelined : public ::testing::TestWithParam<PipelinedCase> {};

TEST_P(Socks5Pipelined, DataAfterTheRequestReachesTheOrigin) {
  const auto& c = GetParam();
  EchoOrigin origin;
  ASSERT_TRUE(origin.ok());
  auto proxy = proxy_for(c.with_users, c.sniffing, origin.port());
  const int s = connect_to(proxy->port());
  ASSERT_GE(s, 0);
  const std::string all = c.head + origin.request() + c.data;
  ASSERT_EQ(::send(s, all.data(), all.size(), MSG_NOSIGNAL), ssize_t(all.size()));
  ::shutdown(s, SHUT_WR);
  bool closed = false;
  const std::string got = read_reply(s, 3000ms, &closed);
  ::close(s);
  EXPECT_EQ(got, c.replies + bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}) + c.data) << c.name;
  EXPECT_TRUE(closed) << c.name;
  EXPECT_EQ(recorded_upload(*proxy), std::int64_t(c.data.size())) << c.name;
}

const std::string kFirstData = "\x05 first bytes of the client, sent before any reply";
// More than the negotiation's buffer holds: the rest stays for the relay.
const std::string kLongData = [] {
  std::string d;
  for (int i = 0; d.size() < 3 * kSocks5HandshakeBytes; ++i) d += "chunk " + std::to_string(i) + ";";
  return d;
}();
const std::string kCredentials = bytes({5, 2, 0, 2, 1, 5, 'a', 'l', 'i', 'c', 'e', 6, 's', '3', 'c', 'r', 'e', 't'});

INSTANTIATE_TEST_SUITE_P(
    AllAtOnce, Socks5Pipelined,
    ::testing::Values(PipelinedCase{"OneMethod", false, false, bytes({5, 1, 0}), bytes({5, 0}), kFirstData},
                      PipelinedCase{"ThreeMethods", false, false, bytes({5, 3, 1, 2, 0}), bytes({5, 0}), kFirstData},
                      PipelinedCase{"Credentials", true, false, kCredentials, bytes({5, 2, 1, 0}), kFirstData},
                      PipelinedCase{"LongData", false, false, bytes({5, 1, 0}), bytes({5, 0}), kLongData},
                      PipelinedCase{"CredentialsLongData", true, false, kCredentials, bytes({5, 2, 1, 0}), kLongData},
                      PipelinedCase{"OneMethodSniffing", false, true, bytes({5, 1, 0}), bytes({5, 0}), kFirstData},
                      PipelinedCase{"CredentialsSniffing", true, true, kCredentials, bytes({5, 2, 1, 0}), kFirstData}),
    [](const auto& info) { return std::string(info.param.name); });

// A client that sends every byte of its negotiation in a segment of its
// own (the greeting, then after the method reply the request): each message
// is still read whole and answered, and the data after it is relayed.
class Socks5ByteByByte : public ::testing::TestWithParam<bool> {};

TEST_P(Socks5ByteByByte, EveryMessageIsAnswered) {
  EchoOrigin origin;
  ASSERT_TRUE(origin.ok());
  auto proxy = proxy_for(false, GetParam(), origin.port());
  const int s = connect_to(proxy->port());
  ASSERT_GE(s, 0);
  const int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const auto send_bytewise = [s](const std::string& message) {
    for (const char b : message) {
      if (::send(s, &b, 1, MSG_NOSIGNAL) != 1) return false;
    }
    return true;
  };
  const auto read_n = [s](std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) break;
      const ssize_t r = ::recv(s, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  };
  ASSERT_TRUE(send_bytewise(bytes({5, 2, 2, 0})));
  EXPECT_EQ(read_n(2), bytes({5, 0}));
  ASSERT_TRUE(send_bytewise(origin.request()));
  EXPECT_EQ(read_n(10), bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(send_bytewise("ping"));
  EXPECT_EQ(read_n(4), "ping");
  ::shutdown(s, SHUT_WR);
  bool closed = false;
  EXPECT_EQ(read_reply(s, 3000ms, &closed), "");
  EXPECT_TRUE(closed);
  ::close(s);
}

INSTANTIATE_TEST_SUITE_P(Reads, Socks5ByteByByte, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Sniffing" : "Plain"); });

TEST(Socks5Connect, SuccessReplyBeforeTheDial) {
  // A port where nothing listens: the success reply still comes first,
  // then the connection closes.
  ListenerUnderTest proxy;
  const std::uint16_t dead = test_support::free_port();
  const int s = connect_to(proxy.port());
  const std::string req =
      bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, (dead >> 8) & 0xFF, dead & 0xFF});
  ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
  bool closed = false;
  EXPECT_EQ(read_reply(s, 3000ms, &closed), bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(closed);
  ::close(s);
}

TEST(MixedListener, ConnectionLimitQueuesTheThirdClient) {
  ListenerUnderTest proxy(nullptr, 2);
  const std::string greet = bytes({5, 1, 0});
  int c[3];
  for (int& s : c) {
    s = connect_to(proxy.port());
    ASSERT_GE(s, 0);
    ::send(s, greet.data(), greet.size(), MSG_NOSIGNAL);
  }
  EXPECT_EQ(read_reply(c[0], 500ms), bytes({5, 0}));
  EXPECT_EQ(read_reply(c[1], 500ms), bytes({5, 0}));
  EXPECT_EQ(read_reply(c[2], 300ms), "");
  ::close(c[0]);
  EXPECT_EQ(read_reply(c[2], 2000ms), bytes({5, 0}));
  ::close(c[1]);
  ::close(c[2]);
}

// Listening sockets of this process bound to `port`.
std::size_t listening_sockets_on(std::uint16_t port) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0) continue;
    sockaddr_in sa{};
    socklen_t sa_len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sa_len) == 0 && sa.sin_family == AF_INET &&
        ntohs(sa.sin_port) == port) {
      ++n;
    }
  }
  return n;
}

// A mixed listener routing everything DIRECT, run on `loops` joined event
// loops of one thread each, as the engine's runtime runs its listeners.
class ListenerOnLoops {
 public:
  ListenerOnLoops(std::shared_ptr<tunnel::Statistics> stats, std::size_t loops) : loops_(loops) {
    auto inner = std::make_shared<tunnel::TunnelInner>(tunnel::test::resolver_for(std::nullopt), std::move(stats));
    inner->update_rules({});
    port_ = test_support::free_port();
    listener_ = std::make_unique<MixedListener>("per-loop", SocketAddr(*IpAddr::parse("127.0.0.1"), port_),
                                                tunnel::Tunnel(inner), nullptr, nullptr, 0);
    std::vector<asio::io_context*> loop_ptrs;
    for (auto& l : loops_) loop_ptrs.push_back(&l);
    join_event_loops(loop_ptrs);
    for (auto& l : loops_) work_.push_back(asio::make_work_guard(l));
    asio::co_spawn(loops_.front(), [this]() -> Task<void> { (void)co_await listener_->run(); }, asio::detached);
    for (auto& l : loops_) threads_.emplace_back([&l] { l.run(); });
  }
  ~ListenerOnLoops() {
    for (auto& l : loops_) l.stop();
    for (auto& t : threads_) t.join();
    for (auto& l : loops_) l.shutdown();
  }
  std::uint16_t port() const { return port_; }

 private:
  // Loops whose left-over tasks can go before any loop's services do (a
  // task of one loop holds sockets and strands of another).
  struct Loop : asio::io_context {
    using asio::io_context::shutdown;
  };
  std::deque<Loop> loops_;
  std::uint16_t port_ = 0;
  std::unique_ptr<MixedListener> listener_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// By default a listener on a runtime of three loops binds one SO_REUSEPORT
// acceptor per loop on its port; with QUARN_ACCEPT_PER_LOOP=0 one acceptor
// hands its connections out round robin. Either way every client is served.
class MixedListenerAcceptors : public ::testing::TestWithParam<std::pair<const char*, std::size_t>> {};

INSTANTIATE_TEST_SUITE_P(Spread, MixedListenerAcceptors,
                         ::testing::Values(std::pair<const char*, std::size_t>{nullptr, 3},
                                           std::pair<const char*, std::size_t>{"1", 3},
                                           std::pair<const char*, std::size_t>{"0", 1}));

TEST_P(MixedListenerAcceptors, ServeEveryClientOnTheSharedPort) {
  const auto [setting, acceptors] = GetParam();
  if (setting != nullptr) {
    ::setenv("QUARN_ACCEPT_PER_LOOP", setting, 1);
  } else {
    ::unsetenv("QUARN_ACCEPT_PER_LOOP");
  }
  constexpr int kClients = 24;
  // An origin that greets every client and closes.
  const int origin = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in oa{};
  oa.sin_family = AF_INET;
  oa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(origin, reinterpret_cast<sockaddr*>(&oa), sizeof oa), 0);
  ASSERT_EQ(::listen(origin, 64), 0);
  socklen_t oa_len = sizeof oa;
  ::getsockname(origin, reinterpret_cast<sockaddr*>(&oa), &oa_len);
  const std::uint16_t origin_port = ntohs(oa.sin_port);
  std::thread origin_thread([origin] {
    for (int i = 0; i < kClients; ++i) {
      const int c = ::accept4(origin, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ::send(c, "hello", 5, MSG_NOSIGNAL);
      ::close(c);
    }
  });

  auto stats = std::make_shared<tunnel::Statistics>(16);
  {
    ListenerOnLoops listener(stats, 3);
    const std::uint16_t port = listener.port();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (listening_sockets_on(port) < acceptors && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(listening_sockets_on(port), acceptors);
    const std::string request =
        bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, (origin_port >> 8) & 0xFF, origin_port & 0xFF});
    int served = 0;
    for (int i = 0; i < kClients; ++i) {
      const int s = connect_to(port);
      ASSERT_GE(s, 0);
      ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
      bool closed = false;
      if (read_reply(s, 3000ms, &closed) == bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}) + "hello" && closed) ++served;
      ::close(s);
    }
    EXPECT_EQ(served, kClients);
    while (stats->active_connection_count() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
  }
  ::shutdown(origin, SHUT_RDWR);
  ::close(origin);
  origin_thread.join();
  ::unsetenv("QUARN_ACCEPT_PER_LOOP");
}

// A second listener on the port of a running one (another process's, or a
// second engine's) is refused with the bind's error, as a listener without
// SO_REUSEPORT is, instead of joining the first one's SO_REUSEPORT group and
// taking half of its connections.
TEST(MixedListenerAcceptorsPort, APortAnotherListenerHoldsIsRefused) {
  ::unsetenv("QUARN_ACCEPT_PER_LOOP");
  auto stats = std::make_shared<tunnel::Statistics>(16);
  ListenerOnLoops first(stats, 3);
  ASSERT_TRUE(test_support::wait_until([&] { return listening_sockets_on(first.port()) == 3; }));
  auto inner = std::make_shared<tunnel::TunnelInner>(tunnel::test::resolver_for(std::nullopt), stats);
  inner->update_rules({});
  MixedListener second("second", SocketAddr(*IpAddr::parse("127.0.0.1"), first.port()), tunnel::Tunnel(inner),
                       nullptr, nullptr, 0);
  asio::io_context a, b;
  std::vector<asio::io_context*> both{&a, &b};
  join_event_loops(both);
  auto done = asio::co_spawn(a, second.run(), asio::use_future);
  // (A listener that bound would serve for ever: the loop runs until the
  // run has ended, or a while if it never does.)
  a.run_for(10s);
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "the second listener was not refused";
  const IoResult<void> r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().raw_os_error(), EADDRINUSE) << r.error().to_string();
  EXPECT_EQ(listening_sockets_on(first.port()), 3u);
  // The probe takes nothing: a port of nobody's is bound as before.
  EXPECT_TRUE(listener::detail::port_is_free(SocketAddr(*IpAddr::parse("127.0.0.1"), test_support::free_port())));
}

// Many transfers through the SOCKS5 port of a listener on three loops (one
// SO_REUSEPORT acceptor each, as the engine runs by default) whose clients
// are killed, stall, close with data unread, half-close or quit after the
// greeting at random moments, against servers that sink, source or stop
// reading and reset: within the half-close timeout of the last client's end
// no connection is live, every relay buffer is back in its pool and the
// descriptor count is back where it started.
TEST(Socks5Stress, RandomClientEndsLeaveNothingBehind) {
  constexpr auto kHalfClose = 1s;
  RuntimeTuning t = runtime_tuning();
  t.half_close_timeout = kHalfClose;
  test_support::TuningScope scope(t);
  ::unsetenv("QUARN_ACCEPT_PER_LOOP");
  auto stats = std::make_shared<tunnel::Statistics>(16);
  ListenerOnLoops listener(stats, 3);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (listening_sockets_on(listener.port()) < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(listening_sockets_on(listener.port()), 3u);
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    const auto o = test_support::run(
        [&]() -> Task<test_support::stress::Outcome> {
          asio::ip::tcp::acceptor server(co_await asio::this_coro::executor,
                                         asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
          co_return co_await test_support::stress::run(
              server, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), listener.port()), true, *stats,
              seed, 64, kHalfClose + 15s);
        }(),
        std::chrono::seconds(60));
    EXPECT_EQ(o.clients_finished, 64u);
    EXPECT_TRUE(o.settled);
    EXPECT_EQ(o.live_connections, 0u);
    EXPECT_EQ(o.fast_pairs_in_use, 0u);
    EXPECT_EQ(o.buffers_lent, 0u);
    EXPECT_LE(o.descriptors_after, o.descriptors_before);
  }
}

// ---- UDP ASSOCIATE -------------------------------------------------------------

TEST(Socks5Udp, PySocksDatagramsReachSocatEchoAndComeBack) {
  QUARN_REQUIRE_PROGRAM(SocatUdpEcho::kPath);
  QUARN_REQUIRE_PYTHON_MODULE("socks");
  SocatUdpEcho echo;
  // On a dual-stack listener the IPv4 client is seen as ::ffff:127.0.0.1;
  // the relay still answers it from and to IPv4 addresses.
  for (const char* listen : {"127.0.0.1", "::"}) {
  ListenerUnderTest proxy(nullptr, 0, listen);
  const std::string script =
      "import socket, socks\n"
      "s = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "s.set_proxy(socks.SOCKS5, '127.0.0.1', " + std::to_string(proxy.port()) + ")\n"
      "s.settimeout(5)\n"
      "for i in range(3):\n"
      "    msg = ('datagram-%d-' % i).encode() + bytes(range(256)) * 4\n"
      "    s.sendto(msg, ('127.0.0.1', " + std::to_string(echo.port()) + "))\n"
      "    data, addr = s.recvfrom(65535)\n"
      "    assert data == msg, 'echo mismatch'\n"
      "    assert addr == ('127.0.0.1', " + std::to_string(echo.port()) + "), addr\n"
      "print('ok')\n";
  const std::string path = "/tmp/quarn-socks-udp-" + std::to_string(::getpid()) + ".py";
  std::ofstream(path) << script;
  const auto r = run_command("timeout 20 /usr/bin/python3 " + path);
  std::remove(path.c_str());
  EXPECT_EQ(r.exit_code, 0) << listen << ": " << r.out;
  EXPECT_NE(r.out.find("ok"), std::string::npos) << listen << ": " << r.out;
  }
}

TEST(Socks5Udp, AssociateReplyNamesTheRelayAndClosingEndsIt) {
  ListenerUnderTest proxy;
  const int s = connect_to(proxy.port());
  const std::string req = bytes({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
  ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
  const std::string got = read_reply(s, 1000ms);
  ASSERT_EQ(got.size(), 2u + 10u);
  EXPECT_EQ(got.substr(0, 7), bytes({5, 0, 5, 0, 0, 1, 127}));
  EXPECT_EQ(got.substr(7, 3), bytes({0, 0, 1}));
  const std::uint16_t relay_port = std::uint16_t((std::uint8_t(got[10]) << 8) | std::uint8_t(got[11]));
  EXPECT_NE(relay_port, 0);
  // Bytes on the control connection are ignored; closing it ends the relay.
  ::send(s, "xx", 2, MSG_NOSIGNAL);
  ::close(s);
  // The relay port is free again.
  EXPECT_TRUE(test_support::wait_until([&] {
    const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(relay_port);
    const bool bound = ::bind(u, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(u);
    return bound;
  })) << "the relay port " << relay_port << " stayed taken";
}

// A UDP echo that remembers the source port of every datagram.
class PortRecordingEcho {
 public:
  PortRecordingEcho() {
    fd_ = test_support::bound_socket(SOCK_DGRAM, port_);
    thread_ = std::thread([this] {
      char buf[2048];
      for (;;) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) return;
        {
          std::lock_guard lock(mutex_);
          ports_.push_back(ntohs(from.sin_port));
        }
        ::sendto(fd_, buf, std::size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~PortRecordingEcho() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::uint16_t> ports() {
    std::lock_guard lock(mutex_);
    return ports_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::uint16_t> ports_;
};

// The idle time of the association below: the two exchanges back to back
// come well within it on any machine.
constexpr auto kUdpIdle = 1s;

Task<void> accept_and_associate(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, tunnel::Tunnel tunnel) {
  auto control = co_await acceptor->async_accept(asio::use_awaitable);
  const SocketAddr client = from_endpoint(control.remote_endpoint());
  (void)co_await handle_udp_associate(control, client, tunnel, "udp-test", nullptr, 0, kUdpIdle);
}

TEST(Socks5Udp, IdleSessionsAreRetired) {
  test_support::LogCapture logs;
  PortRecordingEcho echo;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto inner = std::make_shared<tunnel::TunnelInner>(tunnel::test::resolver_for(std::nullopt),
                                                     std::make_shared<tunnel::Statistics>(16));
  inner->update_rules({});
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
      io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t control_port = acceptor->local_endpoint().port();
  auto task = accept_and_associate(acceptor, tunnel::Tunnel(inner));
  asio::co_spawn(io, std::move(task), asio::detached);
  std::thread t([&] { io.run(); });

  const int s = connect_to(control_port);
  const std::string reply = read_reply(s, 1000ms);
  ASSERT_EQ(reply.size(), 10u);
  const std::uint16_t relay_port = std::uint16_t((std::uint8_t(reply[8]) << 8) | std::uint8_t(reply[9]));
  const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  relay.sin_port = htons(relay_port);
  auto exchange = [&] {
    std::string d = bytes({0, 0, 0, 1, 127, 0, 0, 1, echo.port() >> 8, echo.port() & 0xFF}) + "ping";
    ::sendto(u, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
    pollfd p{u, POLLIN, 0};
    char buf[256];
    if (::poll(&p, 1, 2000) != 1) return std::string();
    const ssize_t n = ::recv(u, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, std::size_t(n)) : std::string();
  };
  const std::string want = bytes({0, 0, 0, 1, 127, 0, 0, 1, echo.port() >> 8, echo.port() & 0xFF}) + "ping";
  EXPECT_EQ(exchange(), want);
  EXPECT_EQ(exchange(), want);
  EXPECT_TRUE(test_support::wait_until(
      [&] {
        for (const auto& e : logs.starting_with("SOCKS5 UDP session to ")) {
          if (e.message.ends_with(" idle; retiring it")) return true;
        }
        return false;
      },
      10s));
  EXPECT_EQ(exchange(), want);
  const auto ports = echo.ports();
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], ports[1]);  // one session while active
  EXPECT_NE(ports[1], ports[2]);  // a new session after the idle timeout
  ::close(u);
  ::close(s);
  io.stop();
  t.join();
}

}  // namespace
}  // namespace quarn::listener
