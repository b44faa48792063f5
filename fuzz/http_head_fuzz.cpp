// The HTTP/1 codec: the request-head parser and everything the proxy
// inbound's admission derives from a parsed head; the response-head parser
// under the rules of each reader (inbound, download client, CONNECT
// outbound, health check, DNS over HTTPS); the chunked decoder over the same
// bytes, fed in uneven pieces, under its lenient and its strict rules.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/auth.h"
#include "http/chunked.h"
#include "http/codec.h"
#include "listener/http_rules.h"

using namespace quarn;
using namespace quarn::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RequestHead head;
  const auto outcome = parse_request_head(text, head);
  if (outcome.status == ParseStatus::Complete) {
    if (outcome.consumed > size) __builtin_trap();
    (void)ordinary_target(head);
    (void)connect_target(head);
    (void)validate_connect_framing(head.headers);
    (void)validate_request_framing(head.headers);
    (void)request_body_framing(head.headers);
    (void)upgrade_request(head.headers, head.version);
    static const auto auth = [] {
      auto creds = std::make_shared<Credentials>();
      creds->insert("user", "pass");
      auto a = std::make_shared<AuthConfig>();
      a->credentials = creds;
      return a;
    }();
    (void)authenticate(auth, SocketAddr(IpAddr::v4(127, 0, 0, 1), 1), head.headers);
    HeaderMap copy = head.headers;
    (void)strip_request_hop_by_hop(copy);
    copy = head.headers;
    if (sanitize_response(copy)) {
      const std::vector<std::string> offered = {"websocket"};
      if (auto selected = selected_upgrade_response(head.headers, offered)) {
        HeaderMap up = head.headers;
        (void)sanitize_upgrade_response(up, *selected);
      }
    }
    (void)serialize_request_head(head.method, head.target.path_and_query, head.version, head.headers);
  }
  static const ResponseRules kRules[] = {
      ResponseRules{},
      ResponseRules{64, SIZE_MAX, LineEnd::CrlfOrLf, FieldSyntax::Checked, StatusSyntax::Checked, true, 0},
      ResponseRules{100, 8192, LineEnd::Crlf, FieldSyntax::Tolerant, StatusSyntax::Raw, false, 100},
      ResponseRules{SIZE_MAX, SIZE_MAX, LineEnd::CrlfStrict, FieldSyntax::Lenient, StatusSyntax::Raw, false, 100},
      ResponseRules{SIZE_MAX, SIZE_MAX, LineEnd::CrlfOrLf, FieldSyntax::Tolerant, StatusSyntax::Raw, false, 100},
  };
  for (const auto& rules : kRules) {
    ResponseHead response;
    const auto o = parse_response_head(text, response, rules);
    if (o.status == ParseStatus::Complete && (o.consumed > size || o.start_line > o.consumed)) __builtin_trap();
    if (o.start_line != kNoStartLine && o.start_line > size) __builtin_trap();
    if (o.status == ParseStatus::Complete && o.start_line != kNoStartLine) {
      (void)split_status_line(text.substr(0, o.start_line));
    }
    (void)connection_has(response.headers, "close");
  }

  // The same bytes as a chunked body, in pieces of varying size, under the
  // lenient and the strict rules. Every refusal names its fault, and where
  // both rules take the body whole they agree on its data.
  const auto decode = [&](const ChunkedRules& rules, std::string& out) {
    using K = ChunkedDecoder::Step::Kind;
    ChunkedDecoder decoder(rules);
    std::size_t pos = 0;
    std::size_t slice = size > 0 ? (data[0] % 7) + 1 : 1;
    while (pos < size) {
      const std::size_t n = std::min(slice, size - pos);
      ConstByteSpan in(data + pos, n);
      while (!in.empty()) {
        const auto step = decoder.next(in);
        if (step.consumed > in.size()) __builtin_trap();
        if (step.kind == K::Invalid && decoder.fault() == ChunkedDecoder::Fault::None) __builtin_trap();
        if (step.kind == K::Invalid || step.kind == K::Done) return step.kind;
        out.append(reinterpret_cast<const char*>(step.data.data()), step.data.size());
        if (step.consumed == 0) break;
        in = in.subspan(step.consumed);
      }
      pos += n;
      slice = slice % 13 + 1;
    }
    const auto end = decoder.finish();
    if (end.kind == K::Invalid && decoder.fault() == ChunkedDecoder::Fault::None) __builtin_trap();
    if (end.kind != K::Invalid && end.kind != K::Done) __builtin_trap();
    return K::NeedMore;  // cut short (finish() judged the end)
  };
  std::string lenient_data;
  std::string strict_data;
  const auto lenient = decode(ChunkedRules{}, lenient_data);
  const auto strict = decode(ChunkedRules{.strict = true}, strict_data);
  if (lenient == ChunkedDecoder::Step::Kind::Done && strict == ChunkedDecoder::Step::Kind::Done &&
      lenient_data != strict_data) {
    __builtin_trap();
  }
  return 0;
}
