/*
 * Checks an HTTP CONNECT proxy adapter from its construction, through the request it writes and
 * the replies it parses, to byte transfers through real proxies. The table tests build adapters
 * directly or through a throwing helper; the response tests dial a scripted server that captures
 * the request head and returns fixed bytes. The last tests start real proxy processes in front of
 * a web server and compare the fetched body with the server's own copy. A log sink is installed
 * while those dials run, so that their log lines and error texts can be searched for the password
 * in plain and encoded form.
 */
#include "proxy/http.h"

#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "proxy/direct.h"
#include "tests/proxy/proxy_peers.h"
#include "transport/tls_roots.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using proxy_test::run;
using proxy_test::ScriptedTcpServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The encoded pair and the hash below were computed from these values. A new user name needs a new
// encoded pair; a new password needs both recomputed, or the header tests and the authenticated
// proxies stop agreeing with the adapter.
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "s3cret-Pw";
// base64("alice:s3cret-Pw")
constexpr const char* kEncoded = "YWxpY2U6czNjcmV0LVB3";
// openssl passwd -1 -salt qUaRnT3s 's3cret-Pw'
constexpr const char* kPasswordHash = "$1$qUaRnT3s$2FjtqfKeHp0b8FzdnuC8s1";

// Leaves the host empty, so the CONNECT target has to come from the address.
Metadata to_ip(IpAddr ip, std::uint16_t port) {
  Metadata m;
  m.destination_ip = ip;
  m.destination_port = port;
  return m;
}

// Leaves the destination address unset and does not parse the text, so an address literal such as
// "::1" reaches the adapter as a host name.
Metadata to_host(std::string_view host, std::uint16_t port) {
  Metadata m;
  m.host = ShortStr(host);
  m.destination_port = port;
  return m;
}

// For literals known to be valid: the parse result is dereferenced directly.
IpAddr ip(std::string_view text) { return *IpAddr::parse(text); }

// For tests in which construction must succeed: a refusal becomes an exception carrying the error
// text, so callers get a usable adapter without checking. Tests that expect a refusal call try_new
// themselves.
std::shared_ptr<HttpAdapter> make(std::uint16_t port, std::optional<HttpProxyCredentials> creds = std::nullopt,
                                  std::optional<transport::TlsConfig> tls = std::nullopt, HttpHeaderList extra = {},
                                  std::string server = "127.0.0.1") {
  auto a =
      HttpAdapter::try_new("upstream", std::move(server), port, std::move(creds), std::move(tls), std::move(extra));
  if (!a) throw std::runtime_error(a.error().to_string());
  return *a;
}

// Every log event written while installed.
class LogCapture final : public log::Sink {
 public:
  // The earlier sink is saved in the initializer list, before the body replaces it. Captures must
  // therefore end in the reverse order of their creation, or a destructor would reinstall the
  // wrong sink.
  LogCapture() : previous_(log::installed_sink()) { log::set_sink(this); }
  ~LogCapture() override { log::set_sink(previous_); }
  // Accepts each level, so that low-level debug lines are searched for credentials too.
  bool enabled(log::Level, std::string_view) const override { return true; }
  // Flattens an event to "message key=value key=value". A secret placed in a field is then found
  // by the same substring search as one in the message.
  void write(const log::Event& event) override {
    std::string line(event.message);
    for (const auto& f : event.fields) line += " " + std::string(f.key) + "=" + f.value;
    // The line is built before the lock is taken; the lock covers just the append, since events
    // may come from several threads.
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  // Returns a copy made under the lock, so callers can loop over it while logging goes on.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  log::Sink* previous_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Both forms are needed: the request header carries the encoded pair, in which the plain password
// does not appear.
void expect_no_credentials(const std::string& text) {
  EXPECT_THAT(text, Not(HasSubstr(kPassword)));
  EXPECT_THAT(text, Not(HasSubstr(kEncoded)));
}

// ---- Construction ------------------------------------------------------------------

TEST(HttpAdapter, ConstructionChecksHeadersThenTls) {
  // The wanted text is the full display form, including the "Config error: " prefix.
  struct Case {
    const char* label;
    HttpHeaderList extra;
    std::optional<transport::TlsConfig> tls;
    std::string want;  // empty: builds
  };
  // Left without an SNI, which construction refuses. It serves twice: with a bad header to prove
  // the order of the checks, and alone after the loop.
  transport::TlsConfig no_sni;
  transport::TlsConfig good;
  good.sni = "localhost";
  // The accepted row shows that a tab is legal inside a value and that names may use punctuation
  // such as "!#$". In the CR row the first header is valid, so the error must name the offending
  // one, X-B. The NUL row passes an explicit length of 3, because building the string from a plain
  // literal would stop at the NUL and leave a valid "a".
  const std::vector<Case> cases = {
      {"plain", {{"X-Token", "a\tb c"}, {"!#$%&'*+-.^_`|~09az", "v"}}, std::nullopt, ""},
      {"empty name", {{"", "v"}}, std::nullopt, "Config error: http proxy: invalid extra header name \"\""},
      {"space in name", {{"X Y", "v"}}, std::nullopt, "Config error: http proxy: invalid extra header name \"X Y\""},
      {"colon in name", {{"X:", "v"}}, std::nullopt, "Config error: http proxy: invalid extra header name \"X:\""},
      {"CR in value", {{"X-A", "ok"}, {"X-B", "a\rb"}}, std::nullopt,
       "Config error: http proxy: invalid value for extra header \"X-B\""},
      {"LF in value", {{"X-B", "a\nb"}}, std::nullopt,
       "Config error: http proxy: invalid value for extra header \"X-B\""},
      {"NUL in value", {{"X-B", std::string("a\0b", 3)}}, std::nullopt,
       "Config error: http proxy: invalid value for extra header \"X-B\""},
      {"header checked before TLS", {{"X Y", "v"}}, no_sni,
       "Config error: http proxy: invalid extra header name \"X Y\""},
      {"TLS with SNI", {}, good, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto a = HttpAdapter::try_new("p", "127.0.0.1", 3128, std::nullopt, c.tls, c.extra);
    if (c.want.empty()) {
      EXPECT_TRUE(a) << a.error().to_string();
    } else {
      // Stops the test here, because error() may be read only when construction failed.
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().kind(), QuarnError::Kind::Config);
      EXPECT_EQ(a.error().to_string(), c.want);
    }
  }
  // The same TLS settings as in the header-before-TLS row, now with no bad header to hide their
  // error. Only the prefix is compared, which leaves the wording of the TLS layer free to change.
  auto bad_tls = HttpAdapter::try_new("p", "127.0.0.1", 3128, std::nullopt, no_sni, {});
  ASSERT_FALSE(bad_tls);
  EXPECT_EQ(bad_tls.error().kind(), QuarnError::Kind::Config);
  EXPECT_THAT(bad_tls.error().text(), StartsWith("http proxy TLS: "));
}

TEST(HttpAdapter, SurfaceAndUdpRefusal) {
  auto v4 = make(3128);
  EXPECT_EQ(v4->name(), "upstream");
  EXPECT_EQ(v4->adapter_type(), AdapterType::Http);
  EXPECT_EQ(v4->addr(), "127.0.0.1:3128");
  EXPECT_FALSE(v4->support_udp());
  EXPECT_FALSE(v4->support_udp_over_stream());
  // An IPv6 server address gains brackets so that its colons stay apart from the port's; a host
  // name is passed through unchanged.
  EXPECT_EQ(make(8080, std::nullopt, std::nullopt, {}, "::1")->addr(), "[::1]:8080");
  EXPECT_EQ(make(8080, std::nullopt, std::nullopt, {}, "proxy.test")->addr(), "proxy.test:8080");

  // The refusal comes back as an error result; no proxy has to listen on the port for this.
  auto udp = run(v4->dial_udp(to_host("a.test", 53), DialContext{}));
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().kind(), QuarnError::Kind::NotSupported);
  EXPECT_EQ(udp.error().text(), "http proxy: UDP not supported (HTTP CONNECT is TCP-only)");
}

// ---- The request -------------------------------------------------------------------

TEST(HttpAdapter, ConnectTargetBracketsIpv6Literals) {
  struct Case {
    Metadata metadata;
    std::string want;
  };
  // Host and address are both set, to show that the host wins and name resolution is left to the
  // proxy.
  Metadata both = to_host("example.test", 443);
  both.destination_ip = ip("192.0.2.1");
  // A host that holds an IPv6 literal is bracketed like an address, and one already in brackets is
  // not wrapped again. With neither host nor address the target is just ":8443".
  const std::vector<Case> cases = {
      {to_ip(ip("2001:db8::1"), 443), "[2001:db8::1]:443"},
      {to_host("2001:db8::1", 443), "[2001:db8::1]:443"},
      {to_host("[2001:db8::1]", 443), "[2001:db8::1]:443"},
      {to_ip(ip("192.0.2.7"), 80), "192.0.2.7:80"},
      {both, "example.test:443"},
      {to_host("", 8443), ":8443"},
  };
  for (const Case& c : cases) EXPECT_EQ(http_connect_target(c.metadata), c.want);
}

TEST(HttpAdapter, RequestHeadersMergeExtrasAndCredentials) {
  struct Case {
    const char* label;
    std::optional<HttpProxyCredentials> creds;
    HttpHeaderList extra;
    std::string want_headers;
  };
  // The default headers in the order they are sent; the rows below show how extras and credentials
  // change this block.
  const std::string base = "Host: t.test:443\r\nUser-Agent: Go-http-client/1.1\r\nProxy-Connection: Keep-Alive\r\n";
  // Names match without regard to case. A matching extra takes over the default's position and
  // keeps its own spelling, while others are appended. Credentials win over an extra
  // Proxy-Authorization at that extra's position, so X-B still follows it. Credentials made of two
  // empty strings still send the header; only absent credentials omit it.
  const std::vector<Case> cases = {
      {"defaults", std::nullopt, {}, base},
      {"credentials appended", HttpProxyCredentials{kUser, kPassword}, {},
       base + "Proxy-Authorization: Basic " + kEncoded + "\r\n"},
      {"empty credentials", HttpProxyCredentials{"", ""}, {}, base + "Proxy-Authorization: Basic Og==\r\n"},
      {"lower-case host replaces Host in place", std::nullopt, {{"host", "front.test"}, {"X-A", "1"}},
       "host: front.test\r\nUser-Agent: Go-http-client/1.1\r\nProxy-Connection: Keep-Alive\r\nX-A: 1\r\n"},
      {"extra Proxy-Authorization kept without credentials", std::nullopt,
       {{"proxy-authorization", "Bearer tok"}}, base + "proxy-authorization: Bearer tok\r\n"},
      {"credentials override an extra Proxy-Authorization", HttpProxyCredentials{kUser, kPassword},
       {{"proxy-authorization", "Bearer tok"}, {"X-B", "2"}},
       base + "Proxy-Authorization: Basic " + kEncoded + "\r\nX-B: 2\r\n"},
      {"user agent replaced", std::nullopt, {{"USER-AGENT", "me"}},
       "Host: t.test:443\r\nUSER-AGENT: me\r\nProxy-Connection: Keep-Alive\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto a = make(3128, c.creds, std::nullopt, c.extra);
    // The request line comes first, and the final CRLF is the empty line that ends the head.
    EXPECT_EQ(a->connect_request("t.test:443"), "CONNECT t.test:443 HTTP/1.1\r\n" + c.want_headers + "\r\n");
  }
}

// ---- Response handling against a scripted proxy ------------------------------------

struct Exchange {
  std::string error;          // the dial's error text; empty on success
  std::string request;        // what the proxy received
  std::string first_tunnel;   // bytes read from the tunnel after success
};

// Dials a scripted proxy that answers `response` to the request head and
// then closes.
Exchange exchange(const std::string& response, const Metadata& metadata = to_host("t.test", 443)) {
  // Written by the server's handler and read by the test, hence the mutex. Both are declared
  // before the server so that they outlive it.
  std::string request;
  std::mutex mu;
  ScriptedTcpServer server([&](int fd) {
    std::string head = ScriptedTcpServer::read_head(fd);
    {
      // The head is stored before the reply goes out, so a dial that has seen the reply finds the
      // request already recorded.
      std::lock_guard lock(mu);
      request = head;
    }
    // An empty head means the client sent no request, so there is nothing to answer.
    if (!head.empty()) ScriptedTcpServer::send_all(fd, response);
  });
  auto adapter = make(server.port());
  Exchange out;
  {
    // The inner block closes the connection before the request is read back.
    auto result = run(adapter->dial_tcp(metadata, DialContext{}));
    if (result) {
      // One read is enough for the few bytes the tests place after the head. They arrive with the
      // reply, so this also shows that the parser hands over what follows the empty line instead
      // of swallowing it.
      std::vector<std::uint8_t> buf(64);
      auto n = run((*result)->poll_read(ByteSpan(buf)));
      if (n) out.first_tunnel.assign(reinterpret_cast<const char*>(buf.data()), *n);
    } else {
      out.error = result.error().to_string();
    }
  }
  std::lock_guard lock(mu);
  out.request = request;
  return out;
}

// Builds distinct header lines, "X-H0: v", "X-H1: v" and so on, without the empty line that ends
// the block.
std::string headers(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "X-H" + std::to_string(i) + ": v\r\n";
  return out;
}

// Each row is one full exchange. On an error the tunnel text stays empty, since nothing is read
// after a failed dial.
TEST(HttpAdapter, ResponseParsing) {
  struct Case {
    const char* label;
    std::string response;
    std::string want_error;  // empty: accepted
    std::string want_tunnel;
  };
  const std::string long_line(8190 - 3, 'a');  // "X: " + this + CRLF = 8192 bytes
  // Rows sit on both sides of each limit: 199 and 300 around the accepted 2xx range, 100 and 101
  // headers, lines of 8192 and 8193 bytes. The status line is split at single spaces, so a doubled
  // space yields an empty code, and 70000 does not fit the 16-bit status. Only CRLF ends a line:
  // replies with bare LF keep growing as one line until the length limit or the end of the stream
  // stops them.
  const std::vector<Case> cases = {
      {"HTTP/1.0 200, empty header block, early tunnel bytes",
       "HTTP/1.0 200 Connection established\r\n\r\nHELLO", "", "HELLO"},
      {"204 with headers", "HTTP/1.1 204 No Content\r\nVia: x\r\nX: y\r\n\r\nA", "", "A"},
      {"no reason phrase", "HTTP/1.1 200\r\n\r\nB", "", "B"},
      {"plus-signed code", "HTTP/1.1 +200 OK\r\n\r\nC", "", "C"},
      {"100 headers", "HTTP/1.1 200 OK\r\n" + headers(100) + "\r\nD", "", "D"},
      {"line of exactly 8 KiB", "HTTP/1.1 200 OK\r\nX: " + long_line + "\r\n\r\nE", "", "E"},
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "proxy authentication failed", ""},
      {"403", "HTTP/1.1 403 Forbidden\r\n\r\n", "HTTP CONNECT failed with status 403", ""},
      {"199", "HTTP/1.1 199 Odd\r\n\r\n", "HTTP CONNECT failed with status 199", ""},
      {"300", "HTTP/1.1 300 Multiple\r\n\r\n", "HTTP CONNECT failed with status 300", ""},
      {"two spaces before the code", "HTTP/1.1  200 OK\r\n\r\n",
       "Proxy error: http proxy: invalid status code: \"\"", ""},
      {"code missing", "HTTP/1.1\r\n\r\n", "Proxy error: http proxy: invalid status code: \"\"", ""},
      {"code overflows", "HTTP/1.1 70000 Big\r\n\r\n", "Proxy error: http proxy: invalid status code: \"70000\"", ""},
      {"negative code", "HTTP/1.1 -200 X\r\n\r\n", "Proxy error: http proxy: invalid status code: \"-200\"", ""},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "Proxy error: http proxy: unexpected response line: \"SSH-2.0-OpenSSH\"",
       ""},
      {"short version", "HTTP/ 200\r\n\r\n", "", ""},
      {"not UTF-8", "HTTP/1.1 200 \xff\xfe\r\n\r\n", "Proxy error: http proxy: non-UTF-8 status line", ""},
      {"101 headers", "HTTP/1.1 200 OK\r\n" + headers(101) + "\r\n",
       "Proxy error: http proxy: response has more than 100 headers", ""},
      {"line over 8 KiB", "HTTP/1.1 200 OK\r\nX: " + long_line + "a\r\n\r\n",
       "Proxy error: http proxy: response header line too long (> 8 KiB)", ""},
      {"bare LF lines run past 8 KiB", "HTTP/1.1 200 OK\n" + std::string(9000, 'x'),
       "Proxy error: http proxy: response header line too long (> 8 KiB)", ""},
      {"bare LF lines then end of stream", "HTTP/1.1 200 OK\nVia: x\n\n", "IO error: early eof", ""},
      {"end of stream inside the headers", "HTTP/1.1 200 OK\r\nVia: x\r\n", "IO error: early eof", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Exchange e = exchange(c.response);
    // The request is the same whatever the reply, so a row that fails here points at the sending
    // side.
    EXPECT_EQ(e.request,
              "CONNECT t.test:443 HTTP/1.1\r\nHost: t.test:443\r\nUser-Agent: Go-http-client/1.1\r\n"
              "Proxy-Connection: Keep-Alive\r\n\r\n");
    EXPECT_EQ(e.error, c.want_error);
    EXPECT_EQ(e.first_tunnel, c.want_tunnel);
  }
}

// Callers can tell the failures apart without parsing text: 407 has a kind of its own and reports
// status 0, while other refusals share a kind and carry the code they received.
TEST(HttpAdapter, StatusKindsCarryTheirVariants) {
  struct Case {
    std::string response;
    QuarnError::Kind kind;
    std::uint16_t status;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", QuarnError::Kind::ProxyAuthFailed, 0},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", QuarnError::Kind::HttpConnectFailed, 403},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\n", QuarnError::Kind::HttpConnectFailed, 502},
  };
  for (const Case& c : cases) {
    ScriptedTcpServer server([&](int fd) {
      if (!ScriptedTcpServer::read_head(fd).empty()) ScriptedTcpServer::send_all(fd, c.response);
    });
    auto got = run(make(server.port())->dial_tcp(to_host("t.test", 443), DialContext{}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(got.error().status(), c.status);
  }
}

// The same literal, given once as an address and once as host text, must be bracketed both on the
// request line and in the Host header.
TEST(HttpAdapter, Ipv6DestinationIsBracketedOnTheRequestLine) {
  for (const Metadata& m : {to_ip(ip("2001:db8::1"), 443), to_host("2001:db8::1", 443)}) {
    Exchange e = exchange("HTTP/1.1 200 OK\r\n\r\n", m);
    EXPECT_THAT(e.request, StartsWith("CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n"));
  }
}

TEST(HttpAdapter, TargetWithWhitespaceOrControlBytesSendsNothing) {
  // A space, a tab, DEL and a CRLF. The last would end the request line early and turn "X: y" into
  // a header of its own. The dot after \x7f also ends the hex escape.
  for (const char* host : {"a b.test", "a\tb.test", "a\x7f.test", "a\r\nX: y"}) {
    SCOPED_TRACE(host);
    std::string received = "unset";
    ScriptedTcpServer server([&](int fd) { received = ScriptedTcpServer::read_head(fd); });
    auto got = run(make(server.port())->dial_tcp(to_host(host, 443), DialContext{}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), QuarnError::Kind::Config);
    EXPECT_EQ(got.error().text(), "http proxy: CONNECT target contains whitespace or control bytes");
    // The connection was dropped without a byte being sent.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (received == "unset" && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(received, "");
  }
}

// ---- Real proxies ------------------------------------------------------------------

struct Route {
  const char* label;
  std::shared_ptr<HttpAdapter> adapter;
};

// The assertion returns from this helper only, so the caller goes on to its next route after a
// failed dial. The bodies are compared inside EXPECT_TRUE, so a mismatch prints the size received
// and not the whole blob.
void expect_blob_through(HttpAdapter& adapter, const Metadata& m, const proxy_test::NginxPeer& nginx) {
  auto conn = run(adapter.dial_tcp(m, DialContext{}));
  ASSERT_TRUE(conn) << conn.error().to_string();
  auto body = run(proxy_test::http_get(**conn, "/blob"));
  EXPECT_TRUE(body == nginx.blob()) << "got " << body.size() << " bytes";
}

TEST(HttpAdapter, CarriesTcpByteExactThroughRealProxies) {
  // Started first because the proxies are configured with its port, and destroyed last because
  // locals go in reverse order.
  proxy_test::NginxPeer nginx;
  proxy_test::TinyproxyPeer tinyproxy({nginx.port()}, kUser, kPassword);
  proxy_test::SquidPeer squid(nginx.port());
  proxy_test::SquidPeer squid_auth(nginx.port(), kUser, kPasswordHash);
  // Adds a TLS front to the tinyproxy instance above, so the last route passes through both.
  proxy_test::StunnelPeer stunnel(tinyproxy.port());
  const auto& pki = transport::testing::TestPki::get();
  // The test root is registered before the TLS route is dialled.
  ASSERT_TRUE(transport::add_test_root(ConstByteSpan(pki.root.der)));
  transport::TlsConfig tls;
  tls.sni = "localhost";

  // Installed before the adapters are built, so lines logged during construction are searched as
  // well.
  LogCapture logs;
  const HttpProxyCredentials creds{kUser, kPassword};
  // The order matters: the code below picks entries 0 and 3 by index, for the plain and the TLS
  // case.
  const std::vector<Route> routes = {
      {"tinyproxy with Basic authentication", make(tinyproxy.port(), creds)},
      {"squid", make(squid.port())},
      {"squid with Basic authentication", make(squid_auth.port(), creds)},
      {"tinyproxy behind stunnel (TLS)", make(stunnel.port(), creds, tls, {}, "localhost")},
  };
  for (const Route& r : routes) {
    SCOPED_TRACE(r.label);
    // Each route is tried with an address and with a name; for the name, the proxy does the
    // resolving.
    expect_blob_through(*r.adapter, to_ip(ip("127.0.0.1"), nginx.port()), nginx);
    expect_blob_through(*r.adapter, to_host("localhost", nginx.port()), nginx);
  }
  // An IPv6 literal destination reaches nginx on ::1 through tinyproxy.
  expect_blob_through(*routes[0].adapter, to_ip(ip("::1"), nginx.port()), nginx);
  expect_blob_through(*routes[0].adapter, to_host("::1", nginx.port()), nginx);

  // Over an existing stream: DIRECT to the proxy, then CONNECT (plain and TLS).
  for (const auto& [adapter, proxy_port] : {std::pair{routes[0].adapter, tinyproxy.port()},
                                            std::pair{routes[3].adapter, stunnel.port()}}) {
    // This dial goes to the proxy's own port; the destination first appears in connect_over. Each
    // pass opens a new hop, because connect_over takes the stream over.
    auto hop = run(DirectAdapter().dial_tcp(to_ip(ip("127.0.0.1"), proxy_port), DialContext{}));
    ASSERT_TRUE(hop) << hop.error().to_string();
    auto conn = run(adapter->connect_over(std::move(*hop), to_ip(ip("127.0.0.1"), nginx.port()), DialContext{}));
    ASSERT_TRUE(conn) << conn.error().to_string();
    auto body = run(proxy_test::http_get(**conn, "/blob"));
    EXPECT_TRUE(body == nginx.blob());
  }

  // Guards against an empty result: if nothing were logged, the search for credentials would pass
  // without having looked at a line.
  bool saw_dial_line = false;
  for (const std::string& line : logs.lines()) {
    expect_no_credentials(line);
    // Comparing the whole line also requires the event to have no fields, since the sink would
    // have appended them.
    if (line == "http proxy: CONNECT 127.0.0.1:" + std::to_string(nginx.port()) + " via 127.0.0.1:" +
                    std::to_string(squid.port())) {
      saw_dial_line = true;
    }
  }
  EXPECT_TRUE(saw_dial_line);
}

TEST(HttpAdapter, RealProxyRefusalsKeepCredentialsOut) {
  proxy_test::NginxPeer nginx(1024);
  proxy_test::TinyproxyPeer tinyproxy({nginx.port()}, kUser, kPassword);
  proxy_test::SquidPeer squid(nginx.port(), kUser, kPasswordHash);
  const Metadata to_nginx = to_ip(ip("127.0.0.1"), nginx.port());
  const HttpProxyCredentials creds{kUser, kPassword};
  const HttpProxyCredentials wrong{kUser, "not-the-password"};
  transport::TlsConfig tls;
  tls.sni = "localhost";
  // Taken without starting a listener on it, so the dial is expected to be refused.
  const std::uint16_t closed = proxy_test::free_port();

  struct Case {
    const char* label;
    std::shared_ptr<HttpAdapter> adapter;
    Metadata metadata;
    QuarnError::Kind kind;
    std::string want;  // display text; empty: checked by prefix below
  };
  // The port 25 row uses the right password, so the 403 comes from the proxy's port rule and not
  // from authentication. The last two rows fail before any CONNECT reply: one while connecting,
  // one in the TLS handshake.
  const std::vector<Case> cases = {
      {"squid, wrong password", make(squid.port(), wrong), to_nginx, QuarnError::Kind::ProxyAuthFailed,
       "proxy authentication failed"},
      {"squid, no credentials", make(squid.port()), to_nginx, QuarnError::Kind::ProxyAuthFailed,
       "proxy authentication failed"},
      {"tinyproxy, no credentials", make(tinyproxy.port()), to_nginx, QuarnError::Kind::ProxyAuthFailed,
       "proxy authentication failed"},
      // tinyproxy answers a wrong password with 401, which is not 407.
      {"tinyproxy, wrong password", make(tinyproxy.port(), wrong), to_nginx, QuarnError::Kind::HttpConnectFailed,
       "HTTP CONNECT failed with status 401"},
      {"squid, port outside its CONNECT list", make(squid.port(), creds), to_ip(ip("127.0.0.1"), 25),
       QuarnError::Kind::HttpConnectFailed, "HTTP CONNECT failed with status 403"},
      {"unreachable proxy", make(closed, creds), to_nginx, QuarnError::Kind::Io, ""},
      {"TLS to a plain HTTP server", make(nginx.port(), creds, tls), to_nginx, QuarnError::Kind::Proxy, ""},
  };
  // Installed after the adapters are built, so it collects what the dials log.
  LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = run(c.adapter->dial_tcp(c.metadata, DialContext{}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), c.kind);
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().to_string(), c.want);
    }
    // The underlying I/O error is read only for the kind that carries one.
    if (c.kind == QuarnError::Kind::Io) {
      EXPECT_EQ(got.error().io_error().kind(), IoErrorKind::ConnectionRefused);
    }
    if (c.kind == QuarnError::Kind::Proxy) {
      EXPECT_THAT(got.error().text(), StartsWith("tls handshake"));
    }
    // The display and debug forms are separate renderings, so each is searched.
    expect_no_credentials(got.error().to_string());
    expect_no_credentials(got.error().debug_string());
  }
  for (const std::string& line : logs.lines()) expect_no_credentials(line);
}

}  // namespace
}  // namespace quarn
