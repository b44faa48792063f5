// The HTTP proxy inbound's pure parts: head parsing with its limits, the
// chunked coding, authorities and targets, authentication, framing and the
// hop-by-hop and upgrade rules, and the exact bytes of local responses.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "http/codec.h"
#include "listener/http_rules.h"

namespace quarn::http {
namespace {

RequestHead parse_ok(const std::string& text) {
  RequestHead head;
  const auto outcome = parse_request_head(text, head);
  EXPECT_EQ(outcome.status, ParseStatus::Complete) << text;
  return head;
}

HeaderMap headers_of(std::vector<std::pair<std::string, std::string>> fields) {
  HeaderMap h;
  for (auto& [n, v] : fields) h.append(n, v);
  return h;
}

std::string serialize(const LocalResponse& r) {
  return serialize_response_head(Version::Http11, r.status, reason_phrase(r.status), r.headers) + r.body;
}

// ---- Head parser ----------------------------------------------------------------------

TEST(HttpHeadParser, SplitsTargetsByForm) {
  struct Case {
    std::string target;
    bool scheme;
    std::string authority;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"http://Example.com/a?b=1", true, "Example.com", "/a?b=1"},
      {"http://example.com", true, "example.com", ""},
      {"http://example.com?x", true, "example.com", "?x"},
      {"/index.html", false, "", "/index.html"},
      {"example.com:443", false, "example.com:443", ""},
      {"[2001:db8::1]:8443", false, "[2001:db8::1]:8443", ""},
      {"*", false, "", "*"},
  };
  for (const auto& c : cases) {
    const RequestHead head = parse_ok("GET " + c.target + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(head.target.has_scheme, c.scheme) << c.target;
    EXPECT_EQ(head.target.authority, c.authority) << c.target;
    EXPECT_EQ(head.target.path_and_query, c.path) << c.target;
  }
}

TEST(HttpHeadParser, RejectsMalformedHeads) {
  const std::vector<std::string> bad = {
      "GET / HTTP/2.0\r\n\r\n",     "GET  / HTTP/1.1\r\n\r\n",          "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n",
      "GET / HTTP/1.1\r\n folded\r\n\r\n", "GET / HTTP/1.1\r\nx: a\x01" "b\r\n\r\n", "G(T / HTTP/1.1\r\n\r\n",
      "GET /\x7f HTTP/1.1\r\n\r\n",  "GET / HTTP/1.1\r\nnocolon\r\n\r\n",
  };
  for (const auto& text : bad) {
    RequestHead head;
    EXPECT_EQ(parse_request_head(text, head).status, ParseStatus::Invalid) << text;
  }
}

TEST(HttpHeadParser, SixtyFourFieldsPassAndSixtyFiveDoNot) {
  std::string head = "GET http://a/ HTTP/1.1\r\n";
  for (int i = 0; i < 64; ++i) head += "x-" + std::to_string(i) + ": v\r\n";
  RequestHead out;
  EXPECT_EQ(parse_request_head(head + "\r\n", out).status, ParseStatus::Complete);
  EXPECT_EQ(out.headers.size(), 64u);
  EXPECT_EQ(parse_request_head(head + "x-64: v\r\n\r\n", out).status, ParseStatus::TooManyHeaders);
}

TEST(HttpHeadParser, PartialUntilTheBlankLine) {
  RequestHead out;
  const std::string full = "\r\nPOST http://a/ HTTP/1.0\nHost: a\nContent-Length: 3\n\nabc";
  for (std::size_t cut = 0; cut < full.size() - 4; ++cut) {
    EXPECT_EQ(parse_request_head(full.substr(0, cut), out).status, ParseStatus::Partial) << cut;
  }
  const auto outcome = parse_request_head(full, out);
  ASSERT_EQ(outcome.status, ParseStatus::Complete);
  EXPECT_EQ(full.substr(outcome.consumed), "abc");
  EXPECT_EQ(out.version, Version::Http10);
  EXPECT_EQ(out.headers.first("content-length"), "3");
}

TEST(HttpHeadParser, ResponseHeads) {
  ResponseHead out;
  ASSERT_EQ(parse_response_head("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", out).status,
            ParseStatus::Complete);
  EXPECT_EQ(out.status, 101);
  EXPECT_EQ(out.reason, "Switching Protocols");
  ASSERT_EQ(parse_response_head("HTTP/1.0 204\r\n\r\n", out).status, ParseStatus::Complete);
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(parse_response_head("HTTP/1.1 2x0 OK\r\n\r\n", out).status, ParseStatus::Invalid);
  EXPECT_EQ(parse_response_head("HTTP/1.1 200 OK\r\n", out).status, ParseStatus::Partial);
}

// ---- Chunked coding -----------------------------------------------------------------------

std::optional<std::string> decode_all(const std::string& wire, std::size_t slice) {
  ChunkedDecoder d;
  std::string out;
  std::size_t pos = 0;
  while (pos < wire.size()) {
    const std::size_t n = std::min(slice, wire.size() - pos);
    ConstByteSpan in(reinterpret_cast<const std::uint8_t*>(wire.data()) + pos, n);
    while (!in.empty()) {
      const auto step = d.next(in);
      if (step.kind == ChunkedDecoder::Step::Kind::Invalid) return std::nullopt;
      out.append(reinterpret_cast<const char*>(step.data.data()), step.data.size());
      in = in.subspan(step.consumed);
      if (step.kind == ChunkedDecoder::Step::Kind::Done) return out;
      if (step.consumed == 0) break;
    }
    pos += n;
  }
  return d.done() ? std::optional<std::string>(out) : std::nullopt;
}

TEST(ChunkedCoding, DecodesWhateverTheSplit) {
  const std::string wire = "5;ext=1\r\nhello\r\n0006\r\n world\r\nA\r\n0123456789\r\n0\r\nx-trailer: t\r\n\r\n";
  for (std::size_t slice : {1u, 2u, 3u, 7u, 100u}) {
    EXPECT_EQ(decode_all(wire, slice), std::optional<std::string>("hello world0123456789")) << slice;
  }
}

TEST(ChunkedCoding, RejectsBrokenFraming) {
  for (const std::string wire : {"x\r\n", "5\r\nhelloX\r\n", "11111111111111111\r\n", ";\r\n", "5\rhello"}) {
    EXPECT_EQ(decode_all(wire, 100), std::nullopt) << wire;
  }
}

TEST(ChunkedCoding, EncoderRoundTrips) {
  std::string wire;
  append_chunk_header(wire, 300);
  wire += std::string(300, 'z');
  wire += kChunkTrailer;
  wire += kLastChunk;
  EXPECT_EQ(wire.substr(0, 5), "12c\r\n");
  EXPECT_EQ(decode_all(wire, 13), std::optional<std::string>(std::string(300, 'z')));
}

// ---- Local responses ------------------------------------------------------------------------

TEST(LocalResponses, ExactBytes) {
  EXPECT_EQ(serialize(local_error(400, "Host header is required")),
            "HTTP/1.1 400 Bad Request\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 23\r\n"
            "connection: close\r\n\r\nHost header is required");
  EXPECT_EQ(serialize(proxy_auth_required()),
            "HTTP/1.1 407 Proxy Authentication Required\r\nproxy-authenticate: Basic realm=\"quarn-core\"\r\n"
            "content-length: 0\r\nconnection: close\r\n\r\n");
  EXPECT_EQ(serialize(failure_response(ProxyFailure::upstream("connect refused"))),
            "HTTP/1.1 502 Bad Gateway\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 11\r\n"
            "connection: close\r\n\r\nBad Gateway");
}

// ---- Authorities and targets -------------------------------------------------------------------

TEST(Authorities, HostAndPort) {
  struct Case {
    std::string authority;
    std::uint16_t def;
    std::string host;
    int port;  // -1: failure
    std::string error;
  };
  const std::vector<Case> cases = {
      {"example.com", 443, "example.com", 443, ""},
      {"example.com:8080", 80, "example.com", 8080, ""},
      {"[2001:db8::1]:8443", 443, "2001:db8::1", 8443, ""},
      {"[2001:db8::1]", 443, "2001:db8::1", 443, ""},
      {"example.com:+80", 0, "example.com", 80, ""},
      {"example.com:0", 80, "example.com", 0, ""},
      {"user@example.com", 443, "", -1, "authority must not contain userinfo"},
      {":80", 80, "", -1, "empty authority host"},
      {"[]:80", 80, "", -1, "empty authority host"},
      {"[::1", 80, "", -1, "authority IPv6 literal is malformed"},
      {"[::1]x", 80, "", -1, "authority has invalid text after IPv6 literal"},
      {"example.com:", 80, "", -1, "authority port is invalid"},
      {"example.com:65536", 80, "", -1, "authority port is invalid"},
      {"example.com:+", 80, "", -1, "authority port is invalid"},
      // Control characters never reach the DNS cache or a log line.
      {"a\xc2\x9b" "b.com:80", 80, "", -1, "authority host is malformed"},
      {"a\xff" "b.com", 80, "", -1, "authority host is malformed"},
      {std::string("a\0b.com", 7), 80, "", -1, "authority host is malformed"},
      {"[a\x1b[31m]:80", 80, "", -1, "authority host is malformed"},
  };
  for (const auto& c : cases) {
    auto r = authority_host_port(c.authority, c.def);
    if (c.port < 0) {
      ASSERT_FALSE(r) << c.authority;
      EXPECT_EQ(r.error(), c.error) << c.authority;
    } else {
      ASSERT_TRUE(r) << c.authority << ": " << r.error();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
  EXPECT_TRUE(authority_matches("Example.COM", "example.com:80", 80));
  EXPECT_FALSE(authority_matches("example.com", "example.com:8080", 80));
  EXPECT_FALSE(authority_matches("[::1]", "[0::1]", 80));
}

struct TargetCase {
  std::string request;
  std::string error;  // empty: accepted
  std::string authority;
  std::string path;
  int port;
};

TEST(OrdinaryTargets, RuleTable) {
  const std::vector<TargetCase> cases = {
      {"GET HTTP://example.com/p?q=1 HTTP/1.1\r\nHost: example.com\r\n\r\n", "", "example.com", "/p?q=1", 80},
      {"GET http://example.com/ HTTP/1.1\r\nHost: EXAMPLE.com:80\r\n\r\n", "", "example.com", "/", 80},
      {"GET http://example.com/ HTTP/1.0\r\n\r\n", "", "example.com", "/", 80},
      {"GET /x HTTP/1.1\r\nHost: example.com:8080\r\n\r\n", "", "example.com:8080", "/x", 8080},
      {"GET https://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n",
       "unsupported ordinary proxy scheme \"https\"", "", "", 0},
      {"GET http://example.com/ HTTP/1.1\r\n\r\n", "Host header is required", "", "", 0},
      {"GET /x HTTP/1.0\r\n\r\n", "Host header is required", "", "", 0},
      {"GET http://example.com/ HTTP/1.1\r\nHost: other.com\r\n\r\n", "Host does not match absolute-form authority",
       "", "", 0},
      {"GET example.com:80 HTTP/1.1\r\nHost: example.com\r\n\r\n",
       "ordinary proxy request must use absolute-form http URI or origin-form with Host", "", "", 0},
      {"OPTIONS * HTTP/1.1\r\nHost: example.com\r\n\r\n",
       "ordinary proxy request must use absolute-form http URI or origin-form with Host", "", "", 0},
      // No path to send on: answered, not forwarded with an empty target.
      {"GET http://example.com HTTP/1.1\r\nHost: example.com\r\n\r\n",
       "ordinary proxy request must use absolute-form http URI or origin-form with Host", "", "", 0},
      {"GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "multiple Host headers", "", "", 0},
      {"GET /x HTTP/1.1\r\nHost: a:\r\n\r\n", "authority port is invalid", "", "", 0},
      {"GET /x HTTP/1.1\r\nHost: a:70000\r\n\r\n", "authority port is invalid", "", "", 0},
      {"GET /x HTTP/1.1\r\nHost: a b\r\n\r\n", "Host header is not a valid authority", "", "", 0},
      {"GET /x HTTP/1.1\r\nHost: \xc3\xa9\r\n\r\n", "Host header is not valid ASCII", "", "", 0},
      {"GET http://u@example.com/ HTTP/1.1\r\nHost: u@example.com\r\n\r\n", "authority must not contain userinfo",
       "", "", 0},
  };
  for (const auto& c : cases) {
    const RequestHead head = parse_ok(c.request);
    auto r = ordinary_target(head);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.request;
      EXPECT_EQ(r.error().kind, ProxyFailure::Kind::BadRequest);
      EXPECT_EQ(r.error().text, c.error) << c.request;
    } else {
      ASSERT_TRUE(r) << c.request << ": " << r.error().text;
      EXPECT_EQ(r->authority, c.authority);
      EXPECT_EQ(r->path_and_query, c.path);
      EXPECT_EQ(r->port, c.port);
    }
  }
}

TEST(ConnectTargets, RuleTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CONNECT example.com HTTP/1.1\r\nHost: example.com\r\n\r\n", ""},
      {"CONNECT [2001:db8::1]:8443 HTTP/1.1\r\nHost: [2001:db8::1]:8443\r\n\r\n", ""},
      {"CONNECT example.com:443 HTTP/1.0\r\n\r\n", ""},
      {"CONNECT example.com:443 HTTP/1.1\r\n\r\n", "Host header is required"},
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:444\r\n\r\n", "Host does not match CONNECT authority"},
      {"CONNECT http://example.com:443 HTTP/1.1\r\nHost: example.com\r\n\r\n", "CONNECT target must not include a scheme"},
      {"CONNECT /path HTTP/1.1\r\nHost: example.com\r\n\r\n", "CONNECT target must be an authority"},
      {"CONNECT user@example.com:443 HTTP/1.1\r\nHost: user@example.com:443\r\n\r\n",
       "authority must not contain userinfo"},
  };
  for (const auto& [request, error] : cases) {
    auto r = connect_target(parse_ok(request));
    if (error.empty()) {
      EXPECT_TRUE(r) << request << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << request;
      EXPECT_EQ(r.error(), error);
    }
  }
}

// ---- Framing ---------------------------------------------------------------------------------

TEST(Framing, ConnectAndOrdinary) {
  using H = std::vector<std::pair<std::string, std::string>>;
  const std::vector<std::pair<H, std::string>> connect = {
      {{{"content-length", "0"}, {"content-length", "0"}}, ""},
      {{{"content-length", "5"}}, "CONNECT must not include a request body"},
      {{{"content-length", "0"}, {"content-length", "1"}}, "CONNECT has conflicting Content-Length headers"},
      {{{"content-length", "x"}}, "CONNECT Content-Length is invalid"},
      {{{"transfer-encoding", "identity"}}, "CONNECT must not include Transfer-Encoding"},
  };
  for (const auto& [h, error] : connect) {
    auto r = validate_connect_framing(headers_of(h));
    EXPECT_EQ(r ? std::string() : r.error(), error);
  }
  const std::vector<std::pair<H, std::string>> ordinary = {
      {{{"transfer-encoding", " Chunked "}}, "chunked"},
      {{{"content-length", "5"}, {"content-length", "5"}}, "length"},
      {{{"content-length", "5"}, {"content-length", "05"}}, "conflicting Content-Length headers"},
      {{{"transfer-encoding", "gzip, chunked"}}, "Transfer-Encoding must contain exactly one chunked coding"},
      {{{"transfer-encoding", "chunked"}, {"transfer-encoding", "chunked"}},
       "Transfer-Encoding must contain exactly one chunked coding"},
      {{{"transfer-encoding", "chunked"}, {"content-length", "5"}},
       "request must not contain both Content-Length and Transfer-Encoding"},
  };
  for (const auto& [h, expected] : ordinary) {
    auto r = validate_request_framing(headers_of(h));
    EXPECT_EQ(r ? std::string(*r ? "chunked" : "length") : r.error(), expected);
  }
}

// ---- Authentication -----------------------------------------------------------------------------

struct CapturedEvent {
  log::Level level;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

class CaptureSink : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Event& e) override {
    std::lock_guard lock(mu);
    CapturedEvent c{e.level, std::string(e.message), {}};
    for (const auto& f : e.fields) c.fields.emplace_back(std::string(f.key), f.value);
    events.push_back(std::move(c));
  }
  std::mutex mu;
  std::vector<CapturedEvent> events;
};

TEST(Authentication, BasicCredentialsTable) {
  auto creds = std::make_shared<Credentials>();
  creds->insert("alice", "s3cret:x");
  auto auth = std::make_shared<AuthConfig>();
  auth->credentials = creds;
  auth->skip_auth_prefixes.push_back(*IpNet::parse("10.0.0.0/8"));
  const SocketAddr client(*IpAddr::parse("192.0.2.1"), 5000);
  struct Case {
    std::string header;  // empty: none
    bool accepted;
    int warnings;
  };
  const std::vector<Case> cases = {
      {"", false, 0},
      {"Basic YWxpY2U6czNjcmV0Ong=", true, 0},       // alice:s3cret:x
      {"bAsIc   YWxpY2U6czNjcmV0Ong=  ", true, 0},   // scheme case, blanks
      {"Basic YWxpY2U6czNjcmV0Ong", false, 0},       // padding left off
      {"Basic YWxpY2U6d3Jvbmc=", false, 1},          // alice:wrong
      {"Bearer YWxpY2U6czNjcmV0Ong=", false, 0},
      {"Basic", false, 0},
      {"Basic bm9jb2xvbg==", false, 0},              // "nocolon"
  };
  CaptureSink sink;
  log::set_sink(&sink);
  for (const auto& c : cases) {
    sink.events.clear();
    HeaderMap h;
    if (!c.header.empty()) h.append("Proxy-Authorization", c.header);
    const AuthOutcome out = authenticate(auth, client, h);
    EXPECT_EQ(out.accepted, c.accepted) << c.header;
    if (c.accepted) {
      EXPECT_EQ(out.user, std::optional<std::string>("alice"));
    }
    int warnings = 0;
    for (const auto& e : sink.events) {
      if (e.level == log::Level::Warn && e.message == "HTTP proxy authentication failed") {
        ++warnings;
        ASSERT_EQ(e.fields.size(), 2u);
        EXPECT_EQ(e.fields[0], (std::pair<std::string, std::string>{"src_addr", "192.0.2.1:5000"}));
        EXPECT_EQ(e.fields[1], (std::pair<std::string, std::string>{"username", "alice"}));
      }
    }
    EXPECT_EQ(warnings, c.warnings) << c.header;
  }
  log::set_sink(nullptr);
  // Exempt source: accepted, no user even with valid credentials.
  HeaderMap valid;
  valid.append("proxy-authorization", "Basic YWxpY2U6czNjcmV0Ong=");
  const AuthOutcome exempt = authenticate(auth, SocketAddr(*IpAddr::parse("10.1.2.3"), 1), valid);
  EXPECT_TRUE(exempt.accepted);
  EXPECT_FALSE(exempt.user);
  // An empty table asks nobody.
  auto open = std::make_shared<AuthConfig>();
  EXPECT_TRUE(authenticate(open, client, HeaderMap{}).accepted);
}

// ---- Hop-by-hop and upgrades -----------------------------------------------------------------------

TEST(HopByHop, ConnectionTokensAndUpgradeProtocols) {
  auto t = connection_tokens(headers_of({{"connection", "Keep-Alive, X-Foo"}, {"connection", " upgrade "}}));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (std::vector<std::string>{"keep-alive", "x-foo", "upgrade"}));
  EXPECT_EQ(connection_tokens(headers_of({{"connection", "a,,b"}})).error(), "Connection header contains an empty token");
  EXPECT_EQ(connection_tokens(headers_of({{"connection", "a b"}})).error(), "Connection header contains an invalid token");
  auto p = upgrade_protocols(headers_of({{"upgrade", "websocket, h2c/1.0"}}));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (std::vector<std::string>{"websocket", "h2c/1.0"}));
  for (const char* bad : {"a/b/c", "/1", "a/", ""}) {
    EXPECT_EQ(upgrade_protocols(headers_of({{"upgrade", bad}})).error(), "Upgrade header contains an invalid protocol")
        << bad;
  }
}

// Each row's fields go out with the end-to-end fields around them; only
// the end-to-end ones are left, in order. A field the Connection header
// names is hop-by-hop as well.
TEST(HopByHop, RequestAndResponseStripping) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    bool response;
    Fields hop_by_hop;
  };
  const std::vector<Case> cases = {
      {false, {{"Connection", "X-Secret"}, {"x-secret", "1"}}},
      {false, {{"connection", "keep-alive"}}},
      {false, {{"proxy-connection", "keep-alive"}}},
      {false, {{"keep-alive", "300"}}},
      {false, {{"proxy-authenticate", "Basic"}}},
      {false, {{"proxy-authorization", "Basic x"}}},
      {false, {{"expect", "100-continue"}}},
      {false, {{"te", "trailers"}}},
      {false, {{"transfer-encoding", "chunked"}}},
      {false, {{"upgrade", "websocket"}}},
      {true, {{"Connection", "X-Secret"}, {"x-secret", "1"}}},
      {true, {{"connection", "close"}}},
      {true, {{"proxy-connection", "close"}}},
      {true, {{"keep-alive", "timeout=5"}}},
      {true, {{"proxy-authenticate", "Basic"}}},
      {true, {{"proxy-authorization", "Basic x"}}},
      {true, {{"te", "trailers"}}},
      {true, {{"upgrade", "websocket"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.response ? "response " : "request ") + c.hop_by_hop.front().first);
    // A response keeps its framing; a request's body framing is set anew.
    const Fields before = c.response ? Fields{{"transfer-encoding", "chunked"}, {"trailer", "x"}}
                                     : Fields{{"accept", "*/*"}, {"trailer", "x"}};
    Fields all = {before.front()};
    all.insert(all.end(), c.hop_by_hop.begin(), c.hop_by_hop.end());
    all.push_back(before.back());
    HeaderMap h = headers_of(all);
    ASSERT_TRUE(c.response ? sanitize_response(h) : strip_request_hop_by_hop(h));
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h.fields()[0].name, before.front().first);
    EXPECT_EQ(h.fields()[1].name, before.back().first);
  }

  HeaderMap broken = headers_of({{"connection", "a,,b"}, {"a", "1"}});
  auto r = sanitize_response(broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ProxyFailure::Kind::Upstream);
  EXPECT_EQ(broken.size(), 2u);
}

TEST(Upgrades, OfferAndSwitchingProtocols) {
  using H = std::vector<std::pair<std::string, std::string>>;
  const std::vector<std::tuple<H, Version, std::string>> requests = {
      {{{"connection", "Upgrade"}, {"upgrade", "websocket"}}, Version::Http11, "websocket"},
      {{{"connection", "upgrade"}, {"upgrade", "a"}, {"upgrade", "b/2"}}, Version::Http11, "a, b/2"},
      {{{"connection", "upgrade"}, {"upgrade", "websocket"}}, Version::Http10,
       "Upgrade requires HTTP/1.1 and Connection: upgrade"},
      {{{"upgrade", "websocket"}}, Version::Http11, "Upgrade requires HTTP/1.1 and Connection: upgrade"},
      {{{"connection", "upgrade"}}, Version::Http11, "Upgrade header must not be empty"},
      {{{"connection", "upgrade"}, {"upgrade", "a//b"}}, Version::Http11,
       "Upgrade header must contain valid protocol tokens"},
      {{{"connection", "a,,b"}}, Version::Http11, "Connection header contains an empty token"},
      {{}, Version::Http11, "<none>"},
  };
  for (const auto& [h, v, expected] : requests) {
    auto r = upgrade_request(headers_of(h), v);
    const std::string got = r ? (*r ? (*r)->header_value : std::string("<none>")) : r.error();
    EXPECT_EQ(got, expected);
  }

  const std::vector<std::string> offered = {"websocket"};
  const std::vector<std::pair<H, std::string>> responses = {
      {{{"connection", "Upgrade"}, {"upgrade", "WebSocket"}}, "WebSocket"},
      {{{"upgrade", "websocket"}}, "101 response is missing Connection: upgrade"},
      {{{"connection", "upgrade"}, {"upgrade", "websocket, h2c"}}, "101 response must select exactly one Upgrade protocol"},
      {{{"connection", "upgrade"}, {"upgrade", "h2c"}}, "101 response selected an unrequested Upgrade protocol"},
  };
  for (const auto& [h, expected] : responses) {
    auto r = selected_upgrade_response(headers_of(h), offered);
    EXPECT_EQ(r ? *r : r.error().text, expected);
  }
  HeaderMap h = headers_of({{"connection", "Upgrade, x-drop"}, {"x-drop", "1"}, {"upgrade", "WebSocket"},
                            {"sec-websocket-accept", "abc"}});
  ASSERT_TRUE(sanitize_upgrade_response(h, "WebSocket"));
  EXPECT_EQ(h.all("connection"), (std::vector<std::string_view>{"upgrade"}));
  EXPECT_EQ(h.all("upgrade"), (std::vector<std::string_view>{"WebSocket"}));
  EXPECT_FALSE(h.contains("x-drop"));
  EXPECT_TRUE(h.contains("sec-websocket-accept"));
}

TEST(Base64, StrictDecoding) {
  EXPECT_EQ(decode_base64_strict("YWJj"), std::optional<std::string>("abc"));
  EXPECT_EQ(decode_base64_strict("YWI="), std::optional<std::string>("ab"));
  EXPECT_EQ(decode_base64_strict("YQ=="), std::optional<std::string>("a"));
  EXPECT_EQ(decode_base64_strict(""), std::optional<std::string>(""));
  for (const char* bad : {"YQ", "YR==", "YWJ=", "Y===", "YQ==YQ==", "YW=j", "YW J"}) {
    EXPECT_EQ(decode_base64_strict(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace quarn::http
