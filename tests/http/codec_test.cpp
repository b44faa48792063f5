// The HTTP/1 head parser under each reader's rules, fed whole and in every
// prefix: a head is Partial until its blank line, and what a prefix calls
// Invalid the whole head calls Invalid too.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "http/codec.h"

namespace quarn::http {
namespace {

// Feeds complete and cut heads to the request and response parsers and compares status, consumed
// bytes and parsed parts with tables of expected values. headers_of() flattens a header map into
// one string, so a single comparison covers names, values and order. check_prefixes() then parses
// the same input again at every shorter length, to show that a parser gives no early verdict when
// bytes arrive slowly. The later tests cover what surrounds parsing: splitting a status line, the
// header map, body framing and writing heads, where the written text is parsed back. The tests
// share no state, and each parse starts from a new head object.
std::string headers_of(const HeaderMap& h) {
  std::string out;
  for (const auto& f : h.fields()) out += f.name + "=" + f.value + ";";
  return out;
}

// Every strict prefix of a complete head is Partial, or Invalid when the
// whole is Invalid.
template <class Head, class Parse>
void check_prefixes(std::string_view in, ParseStatus whole, Parse parse) {
  // Starts at length 0, so empty input is covered, and leaves out the full length. The input must
  // end with its head: with body bytes behind it, a shorter prefix would rightly be Complete and
  // be reported. The callers pass Complete or Partial as the whole's status, and then every prefix
  // has to be Partial.
  for (std::size_t n = 0; n < in.size(); ++n) {
    // A new head for each prefix keeps fields parsed from a shorter one out of the next result.
    Head head;
    const auto o = parse(in.substr(0, n), head);
    if (o.status == ParseStatus::Complete) {
      ADD_FAILURE() << "prefix of " << n << " bytes is complete";
    } else if (o.status != ParseStatus::Partial && o.status != whole) {
      // Does not stop the loop, so one run lists every length that goes wrong.
      ADD_FAILURE() << "prefix of " << n << " bytes gives " << static_cast<int>(o.status);
    }
  }
}

TEST(RequestHead, Table) {
  struct Case {
    const char* name;
    std::string in;
    ParseStatus status;
    std::string method;
    std::string target;  // path and query, or the authority
    std::string headers;
    // Rows that leave this out use the parser's own limit; the two field limit rows set it to 2.
    std::size_t max_headers = kMaxRequestHeaders;
  };
  // The row with bare LFs also begins with two empty lines, which are skipped but count as
  // consumed, and its value "  1 " loses the spaces on both sides. A hex escape runs on through
  // all following hex digits: in "GE\x01T" it ends because T is not one, so take care when
  // changing the letter after it. At a limit of 2, two fields are Complete, and a third gives
  // TooManyHeaders, not Invalid.
  const Case cases[] = {
      {"origin form", "GET /a?b HTTP/1.1\r\nHost: x\r\n\r\n", ParseStatus::Complete, "GET", "/a?b", "host=x;"},
      {"absolute form", "GET http://h:8/p HTTP/1.0\r\n\r\n", ParseStatus::Complete, "GET", "/p", ""},
      {"authority form", "CONNECT h:443 HTTP/1.1\r\n\r\n", ParseStatus::Complete, "CONNECT", "h:443", ""},
      {"bare LF and leading empty lines", "\r\n\nPUT / HTTP/1.1\nA:  1 \n\n", ParseStatus::Complete, "PUT", "/", "a=1;"},
      {"names lower-cased, order kept", "GET / HTTP/1.1\r\nX-B: 2\r\nx-a: 1\r\nX-B: 3\r\n\r\n", ParseStatus::Complete,
       "GET", "/", "x-b=2;x-a=1;x-b=3;"},
      {"no blank line yet", "GET / HTTP/1.1\r\nHost: x\r\n", ParseStatus::Partial, "", "", ""},
      {"HTTP/2 is refused", "GET / HTTP/2\r\n\r\n", ParseStatus::Invalid, "", "", ""},
      {"no target", "GET HTTP/1.1\r\n\r\n", ParseStatus::Invalid, "", "", ""},
      {"control byte in the request line", "GE\x01T / HTTP/1.1\r\n\r\n", ParseStatus::Invalid, "", "", ""},
      {"folded field", "GET / HTTP/1.1\r\nA: 1\r\n 2\r\n\r\n", ParseStatus::Invalid, "", "", ""},
      {"space before the colon", "GET / HTTP/1.1\r\nA : 1\r\n\r\n", ParseStatus::Invalid, "", "", ""},
      {"bare CR in a field", "GET / HTTP/1.1\r\nA: 1\r2\r\n\r\n", ParseStatus::Invalid, "", "", ""},
      {"DEL in a value", "GET / HTTP/1.1\r\nA: \x7f\r\n\r\n", ParseStatus::Invalid, "", "", ""},
      {"field limit reached", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n", ParseStatus::Complete, "GET", "/",
       "a=1;b=2;", 2},
      {"field limit passed", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", ParseStatus::TooManyHeaders, "", "",
       "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Carries the row's field limit, so the prefixes are parsed under the same rules as the whole.
    auto parse = [&](std::string_view in, RequestHead& h) { return parse_request_head(in, h, c.max_headers); };
    RequestHead head;
    const auto o = parse(c.in, head);
    ASSERT_EQ(o.status, c.status);
    if (c.status == ParseStatus::Complete) {
      EXPECT_EQ(o.consumed, c.in.size());
      EXPECT_EQ(head.method, c.method);
      EXPECT_EQ(head.target.has_authority && head.target.path_and_query.empty() ? head.target.authority
                                                                                 : head.target.path_and_query,
                c.target);
      EXPECT_EQ(headers_of(head.headers), c.headers);
      check_prefixes<RequestHead>(c.in, c.status, parse);
    }
  }
}

TEST(ResponseHead, TableByRules) {
  ResponseRules strict;
  ResponseRules download;  // any HTTP/1.x, any status
  // Lets "HTTP/1.2 200 OK" through, which the default rules refuse with BadVersion.
  download.any_minor_version = true;
  // Lets "099" through as the decimal number 99; the default rules answer BadStatus.
  download.min_status = 0;
  ResponseRules tunnel;  // CR LF lines of at most 32 bytes, raw status line
  // Under this rule a lone LF ends nothing and belongs to the line, so a head with only LFs stays
  // Partial.
  tunnel.line_end = LineEnd::Crlf;
  // The limit includes the line end: "X: " with 27 letters is 30 bytes, 32 with CR LF, and passes,
  // while 28 letters make 33 and fail. A line that has not ended yet is refused too once it is
  // over the limit, so waiting for a CR LF cannot go on without bound.
  tunnel.max_line = 32;
  // Counts lines and not stored fields: "A: 1", "x" and "B: 2" pass the limit although "x" has no
  // colon.
  tunnel.max_headers = 2;
  // "A : 1" is taken as a=1, and a line without a colon is dropped without failing the head.
  tunnel.fields = FieldSyntax::Tolerant;
  // The status line is not taken apart, so even "HTTP/ +200" is accepted and the head keeps status
  // 0 and an empty reason.
  tunnel.status_line = StatusSyntax::Raw;
  ResponseRules probe;  // CR LF required, any line with a colon
  // Unlike the tunnel rules, a lone LF here is an error, BareLf, and not part of the line.
  probe.line_end = LineEnd::CrlfStrict;
  // Trims white space around the name and the value but keeps it inside the name, so " Conn ection
  // :  close " gives "conn ection=close". A colon is still required.
  probe.fields = FieldSyntax::Lenient;
  probe.status_line = StatusSyntax::Raw;

  struct Case {
    const char* name;
    // Points at one of the rule sets above, which must therefore outlive the table.
    const ResponseRules* rules;
    std::string in;
    ParseStatus status;
    ParseError error = ParseError::None;
    std::uint16_t code = 0;
    std::string reason;
    std::string headers;
  };
  // Each refused row also names its error, so a head refused for the wrong reason fails the test.
  // "SSH-2" has no line end at all, yet it is Invalid and not Partial, because its first bytes
  // already cannot begin an HTTP version. A missing reason and an empty one both come out as an
  // empty string.
  const Case cases[] = {
      {"ok", &strict, "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n", ParseStatus::Complete, ParseError::None, 200, "OK", "a=1;"},
      {"no reason", &strict, "HTTP/1.0 204\r\n\r\n", ParseStatus::Complete, ParseError::None, 204, "", ""},
      {"empty reason", &strict, "HTTP/1.1 404 \n\n", ParseStatus::Complete, ParseError::None, 404, "", ""},
      {"HTTP/1.2 refused", &strict, "HTTP/1.2 200 OK\r\n\r\n", ParseStatus::Invalid, ParseError::BadVersion, 0, "", ""},
      {"HTTP/1.2 taken", &download, "HTTP/1.2 200 OK\r\n\r\n", ParseStatus::Complete, ParseError::None, 200, "OK", ""},
      {"not HTTP, early", &strict, "SSH-2", ParseStatus::Invalid, ParseError::BadVersion, 0, "", ""},
      {"version alone", &download, "HTTP/1.1\r\n\r\n", ParseStatus::Invalid, ParseError::MissingStatus, 0, "", ""},
      {"no space", &download, "HTTP/1.1_200\r\n\r\n", ParseStatus::Invalid, ParseError::BadToken, 0, "", ""},
      {"four digits", &download, "HTTP/1.1 2000 OK\r\n\r\n", ParseStatus::Invalid, ParseError::BadStatus, 0, "", ""},
      {"status below 100", &strict, "HTTP/1.1 099 X\r\n\r\n", ParseStatus::Invalid, ParseError::BadStatus, 0, "", ""},
      {"status below 100 taken", &download, "HTTP/1.1 099 X\r\n\r\n", ParseStatus::Complete, ParseError::None, 99,
       "X", ""},
      {"control byte in the reason", &strict, "HTTP/1.1 200 O\x01K\r\n\r\n", ParseStatus::Invalid,
       ParseError::BadReason, 0, "", ""},
      {"bad field name", &strict, "HTTP/1.1 200 OK\r\nA B: 1\r\n\r\n", ParseStatus::Invalid, ParseError::BadFieldName, 0, "", ""},
      {"no colon", &strict, "HTTP/1.1 200 OK\r\nnocolon\r\n\r\n", ParseStatus::Invalid, ParseError::MissingColon, 0, "", ""},
      {"raw status line kept as is", &tunnel, "HTTP/ +200\r\nA : 1\r\nx\n\r\n\r\n", ParseStatus::Complete,
       ParseError::None, 0, "", "a=1;"},
      {"lone LF is part of the line", &tunnel, "HTTP/1.1 200\nA: 1\n\n", ParseStatus::Partial, ParseError::None, 0, "", ""},
      {"line at the limit", &tunnel, "HTTP/1.1 200 OK\r\nX: " + std::string(27, 'a') + "\r\n\r\n",
       ParseStatus::Complete, ParseError::None, 0, "", "x=" + std::string(27, 'a') + ";"},
      {"line over the limit", &tunnel, "HTTP/1.1 200 OK\r\nX: " + std::string(28, 'a') + "\r\n\r\n",
       ParseStatus::Invalid, ParseError::LineTooLong, 0, "", ""},
      {"unended line over the limit", &tunnel, "HTTP/1.1 200 OK\n" + std::string(40, 'x'), ParseStatus::Invalid,
       ParseError::LineTooLong, 0, "", ""},
      {"every line counts to the limit", &tunnel, "HTTP/1.1 200\r\nA: 1\r\nx\r\nB: 2\r\n\r\n",
       ParseStatus::TooManyHeaders, ParseError::None, 0, "", ""},
      {"lone LF refused", &probe, "HTTP/1.1 200 OK\r\nA: 1\n\r\n", ParseStatus::Invalid, ParseError::BareLf, 0, "", ""},
      {"lenient field", &probe, "HTTP/1.1 200 OK\r\n Conn ection :  close \r\n\r\n", ParseStatus::Complete,
       ParseError::None, 0, "", "conn ection=close;"},
      {"lenient needs a colon", &probe, "HTTP/1.1 200 OK\r\nnocolon\r\n\r\n", ParseStatus::Invalid,
       ParseError::MissingColon, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parse = [&](std::string_view in, ResponseHead& h) { return parse_response_head(in, h, *c.rules); };
    ResponseHead head;
    const auto o = parse(c.in, head);
    ASSERT_EQ(o.status, c.status);
    // Compared for every status, so a Complete or Partial result must leave the error at None.
    EXPECT_EQ(o.error, c.error);
    if (c.status == ParseStatus::Complete) {
      EXPECT_EQ(o.consumed, c.in.size());
      EXPECT_EQ(head.status, c.code);
      EXPECT_EQ(head.reason, c.reason);
      EXPECT_EQ(headers_of(head.headers), c.headers);
      // The start line's end is the offset of its first line end byte: 15 for "HTTP/1.1 200 OK".
      // This comparison works because no complete row begins with an empty line.
      EXPECT_EQ(o.start_line, c.in.find_first_of("\r\n"));
    } else if (c.status == ParseStatus::Partial) {
      // The one Partial row holds no CR LF, so under its rules not even the status line has ended.
      EXPECT_EQ(o.start_line, kNoStartLine);
      check_prefixes<ResponseHead>(c.in, c.status, parse);
    }
  }
}

TEST(ResponseHead, BytesAfterTheHeadAreNotConsumed) {
  ResponseHead head;
  // The body "AB" and the start of a next response follow the head. Both must be left over, since
  // the parser does not act on the Content-Length it reads.
  const std::string in = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nABHTTP/1.1";
  const auto o = parse_response_head(in, head);
  ASSERT_EQ(o.status, ParseStatus::Complete);
  EXPECT_EQ(in.substr(o.consumed), "ABHTTP/1.1");
}

TEST(StatusLine, SplitAtTheFirstTwoSpaces) {
  struct Case {
    std::string_view line, version, code, reason;
  };
  // With two spaces after the version, the split falls at both of them: the code is the empty text
  // between, and "200 OK" becomes the reason. Absent parts come back empty.
  const Case cases[] = {
      {"HTTP/1.1 200 OK", "HTTP/1.1", "200", "OK"},
      {"HTTP/1.1 200 Connection established", "HTTP/1.1", "200", "Connection established"},
      {"HTTP/1.1  200 OK", "HTTP/1.1", "", "200 OK"},
      {"HTTP/1.1", "HTTP/1.1", "", ""},
      {"HTTP/1.1 200", "HTTP/1.1", "200", ""},
  };
  for (const auto& c : cases) {
    const auto p = split_status_line(c.line);
    EXPECT_EQ(p.version, c.version) << c.line;
    EXPECT_EQ(p.code, c.code) << c.line;
    EXPECT_EQ(p.reason, c.reason) << c.line;
  }
}

TEST(HeaderMap, CaseAndOrder) {
  HeaderMap h;
  h.append("Via", "a");
  h.append("VIA", "b");
  h.append("Host", "x");
  EXPECT_EQ(h.count("via"), 2u);
  EXPECT_EQ(h.first("vIa"), "a");
  // Replaces both earlier values with one and puts it at the end, so "via" now follows "host"
  // although it was added first.
  h.set("via", "c");
  EXPECT_EQ(headers_of(h), "host=x;via=c;");
  EXPECT_EQ(h.remove("HOST"), 1u);
  EXPECT_FALSE(h.contains("host"));
}

TEST(HeaderMap, ConnectionTokens) {
  HeaderMap h;
  // The tokens are spread over two fields, with mixed case and extra spaces, and a lookup has to
  // find them in either field.
  h.append("Connection", "Upgrade, keep-alive");
  h.append("Connection", " Close ");
  EXPECT_TRUE(connection_has(h, "close"));
  EXPECT_TRUE(connection_has(h, "KEEP-ALIVE"));
  EXPECT_FALSE(connection_has(h, "te"));
}

TEST(ReasonPhrase, KnownAndUnknown) {
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(407), "Proxy Authentication Required");
  EXPECT_EQ(reason_phrase(505), "HTTP Version Not Supported");
  EXPECT_EQ(reason_phrase(599), "");
}

TEST(Framing, RequestsAndResponses) {
  // Appends one by one, so a repeated name stays as separate fields, as the rows with two lengths
  // need.
  auto map = [](std::initializer_list<std::pair<const char*, const char*>> fields) {
    HeaderMap h;
    for (const auto& [n, v] : fields) h.append(n, v);
    return h;
  };
  using K = BodyFraming::Kind;
  struct Case {
    const char* name;
    HeaderMap headers;
    // An empty optional means that the framing is refused, which differs from K::None, a valid
    // message without a body.
    std::optional<K> request;
    std::optional<K> response;  // to GET with 200
  };
  // Without any length a request has no body, but a response runs until the connection closes. The
  // same difference decides "chunked, gzip": a request whose last coding is not chunked has no
  // findable end and is refused, while a response can still end by closing. Equal repeated lengths
  // count as one, and differing ones are refused.
  const Case cases[] = {
      {"nothing", map({}), K::None, K::UntilClose},
      {"length", map({{"Content-Length", "5"}}), K::Length, K::Length},
      {"repeated equal lengths", map({{"Content-Length", "5, 5"}, {"Content-Length", "5"}}), K::Length, K::Length},
      {"conflicting lengths", map({{"Content-Length", "5"}, {"Content-Length", "6"}}), std::nullopt, std::nullopt},
      {"signed length", map({{"Content-Length", "+5"}}), std::nullopt, std::nullopt},
      {"chunked wins", map({{"Content-Length", "5"}, {"Transfer-Encoding", "gzip, chunked"}}), K::Chunked,
       K::Chunked},
      {"chunked not last", map({{"Transfer-Encoding", "chunked, gzip"}}), std::nullopt, K::UntilClose},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto req = request_body_framing(c.headers);
    // Reduces the result to its kind. The explicit optional is needed because a bare kind and
    // nullopt have no common type.
    EXPECT_EQ(req ? std::optional<K>(req->kind) : std::nullopt, c.request);
    const auto resp = response_body_framing("GET", 200, c.headers);
    EXPECT_EQ(resp ? std::optional<K>(resp->kind) : std::nullopt, c.response);
  }
  const HeaderMap length = map({{"Content-Length", "5"}});
  // The same header gives a Length body for GET with 200. Here the method or the status rules a
  // body out, and the length must not make the reader wait for five bytes.
  EXPECT_EQ(response_body_framing("HEAD", 200, length)->kind, K::None);
  EXPECT_EQ(response_body_framing("GET", 304, length)->kind, K::None);
  EXPECT_EQ(response_body_framing("CONNECT", 200, length)->kind, K::None);
}

TEST(Serialise, HeadsRoundTrip) {
  HeaderMap h;
  h.append("Host", "x");
  h.append("Content-Length", "0");
  // Names are written in the lower case in which the map holds them, and in the order they were
  // appended.
  const std::string req = serialize_request_head("GET", "/p", Version::Http11, h);
  EXPECT_EQ(req, "GET /p HTTP/1.1\r\nhost: x\r\ncontent-length: 0\r\n\r\n");
  RequestHead parsed_req;
  EXPECT_EQ(parse_request_head(req, parsed_req).status, ParseStatus::Complete);
  // Comparing the flattened maps checks the order of the fields as well as their content.
  EXPECT_EQ(headers_of(parsed_req.headers), headers_of(h));

  // Uses HTTP/1.0, so the version check below shows that the version is really written and read
  // back.
  const std::string resp = serialize_response_head(Version::Http10, 404, reason_phrase(404), h);
  EXPECT_EQ(resp, "HTTP/1.0 404 Not Found\r\nhost: x\r\ncontent-length: 0\r\n\r\n");
  ResponseHead parsed_resp;
  EXPECT_EQ(parse_response_head(resp, parsed_resp).status, ParseStatus::Complete);
  EXPECT_EQ(parsed_resp.status, 404);
  EXPECT_EQ(parsed_resp.version, Version::Http10);
}

}  // namespace
}  // namespace quarn::http
