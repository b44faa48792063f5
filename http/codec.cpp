#include "http/codec.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.h"

namespace quarn::http {

namespace {

bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

// One line of a head: [pos, end) is its content, `next` the index past its
// line end.
struct Line {
  std::size_t end = 0;
  std::size_t next = 0;
};

enum class LineFound : std::uint8_t { Yes, NotYet, Invalid };

// Finds the line starting at `pos` by `ends`, and checks it against
// `max_line` (its end included; a line still arriving counts what is there).
LineFound find_line(std::string_view in, std::size_t pos, LineEnd ends, std::size_t max_line, Line& line,
                    ParseError& error) {
  std::size_t lf = pos;
  for (;;) {
    lf = in.find('\n', lf);
    if (lf == std::string_view::npos) break;
    const bool cr = lf > pos && in[lf - 1] == '\r';
    if (!cr && ends == LineEnd::Crlf) {
      ++lf;
      continue;
    }
    if (!cr && ends == LineEnd::CrlfStrict) {
      error = ParseError::BareLf;
      return LineFound::Invalid;
    }
    line.next = lf + 1;
    line.end = cr ? lf - 1 : lf;
    if (line.next - pos > max_line) {
      error = ParseError::LineTooLong;
      return LineFound::Invalid;
    }
    return LineFound::Yes;
  }
  if (in.size() - pos > max_line) {
    error = ParseError::LineTooLong;
    return LineFound::Invalid;
  }
  return LineFound::NotYet;
}

bool valid_value_byte(unsigned char c) noexcept { return c == '\t' || (c >= 0x20 && c != 0x7F); }

bool parse_version(std::string_view v, Version& out) noexcept {
  if (v == "HTTP/1.1") {
    out = Version::Http11;
    return true;
  }
  if (v == "HTTP/1.0") {
    out = Version::Http10;
    return true;
  }
  return false;
}

std::string_view trim_blanks(std::string_view v) noexcept {
  while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
  return v;
}

struct FieldRules {
  std::size_t max_headers;
  std::size_t max_line;
  LineEnd line_end;
  FieldSyntax syntax;
};

// Reads one header line into `headers`.
ParseError parse_field(std::string_view line, FieldSyntax syntax, HeaderMap& headers) {
  const std::size_t colon = line.find(':');
  if (syntax != FieldSyntax::Checked) {
    if (colon == std::string_view::npos) {
      return syntax == FieldSyntax::Tolerant ? ParseError::None : ParseError::MissingColon;
    }
    headers.append(trim_blanks(line.substr(0, colon)), trim_blanks(line.substr(colon + 1)));
    return ParseError::None;
  }
  if (line.find('\r') != std::string_view::npos) return ParseError::BareCr;
  // A continuation line (obsolete folding) is refused.
  if (is_blank(line.front())) return ParseError::Folding;
  if (colon == std::string_view::npos) return ParseError::MissingColon;
  const std::string_view name = line.substr(0, colon);
  if (!is_http_token(name)) return ParseError::BadFieldName;
  const std::string_view value = trim_blanks(line.substr(colon + 1));
  for (unsigned char c : value) {
    if (!valid_value_byte(c)) return ParseError::BadFieldValue;
  }
  headers.append(name, value);
  return ParseError::None;
}

// Reads the header lines starting at `pos` up to and including the blank
// line; sets `out.consumed` on completion.
void parse_fields(std::string_view in, std::size_t pos, HeaderMap& headers, const FieldRules& rules,
                  ParseOutcome& out) {
  std::size_t lines = 0;
  for (;;) {
    Line line;
    switch (find_line(in, pos, rules.line_end, rules.max_line, line, out.error)) {
      case LineFound::Yes:
        break;
      case LineFound::NotYet:
        out.status = ParseStatus::Partial;
        return;
      case LineFound::Invalid:
        out.status = ParseStatus::Invalid;
        return;
    }
    const std::string_view text = in.substr(pos, line.end - pos);
    if (text.empty()) {
      out.status = ParseStatus::Complete;
      out.consumed = line.next;
      return;
    }
    if (lines++ >= rules.max_headers) {
      out.status = ParseStatus::TooManyHeaders;
      return;
    }
    out.error = parse_field(text, rules.syntax, headers);
    if (out.error != ParseError::None) {
      out.status = ParseStatus::Invalid;
      return;
    }
    pos = line.next;
  }
}

ParseOutcome invalid(ParseError e, std::size_t start_line = kNoStartLine) {
  return ParseOutcome{ParseStatus::Invalid, 0, e, start_line};
}

// Reads a checked status line into `out`.
ParseError parse_status_line(std::string_view line, const ResponseRules& rules, ResponseHead& out) {
  if (line.empty()) return ParseError::BadStartLine;
  if (rules.any_minor_version) {
    if (line.size() < 8 || !line.starts_with("HTTP/1.") || line[7] < '0' || line[7] > '9') {
      return ParseError::BadVersion;
    }
    out.version = line[7] == '0' ? Version::Http10 : Version::Http11;
  } else if (line.size() < 8 || !parse_version(line.substr(0, 8), out.version)) {
    return ParseError::BadVersion;
  }
  std::string_view rest = line.substr(8);
  if (rest.empty()) return ParseError::MissingStatus;
  if (rest.front() != ' ') return ParseError::BadToken;
  rest.remove_prefix(1);
  if (rest.size() < 3 || (rest.size() > 3 && rest[3] != ' ')) return ParseError::BadStatus;
  std::uint16_t status = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const char c = rest[i];
    if (c < '0' || c > '9') return ParseError::BadStatus;
    status = static_cast<std::uint16_t>(status * 10 + (c - '0'));
  }
  if (status < rules.min_status) return ParseError::BadStatus;
  out.status = status;
  const std::string_view reason = rest.size() > 4 ? rest.substr(4) : std::string_view();
  for (unsigned char c : reason) {
    if (!valid_value_byte(c)) return ParseError::BadReason;
  }
  out.reason = std::string(reason);
  return ParseError::None;
}

// Whether `in` (a start still without its line end) can begin "HTTP/1.".
bool may_begin_version(std::string_view in) noexcept {
  constexpr std::string_view kPrefix = "HTTP/1.";
  const std::size_t n = std::min(in.size(), kPrefix.size());
  return in.substr(0, n) == kPrefix.substr(0, n);
}

bool is_scheme(std::string_view s) noexcept {
  if (s.empty()) return false;
  const unsigned char f = static_cast<unsigned char>(s.front());
  if (!((f >= 'a' && f <= 'z') || (f >= 'A' && f <= 'Z'))) return false;
  for (unsigned char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool is_authority_char(unsigned char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
      return true;
    default:
      return false;
  }
}

bool is_authority(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!is_authority_char(c)) return false;
  }
  return true;
}

bool is_path_char(unsigned char c) noexcept { return c > 0x20 && c < 0x7F; }

}  // namespace

std::string_view version_text(Version v) noexcept { return v == Version::Http10 ? "HTTP/1.0" : "HTTP/1.1"; }

bool is_visible_ascii(std::string_view s) noexcept {
  for (unsigned char c : s) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  }
  return true;
}

// ---- HeaderMap ----------------------------------------------------------------

void HeaderMap::append(std::string_view name, std::string_view value) {
  fields_.push_back(Field{lower(name), std::string(value)});
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  remove(name);
  append(name, value);
}

std::size_t HeaderMap::remove(std::string_view name) {
  const std::size_t before = fields_.size();
  std::erase_if(fields_, [&](const Field& f) { return ascii_iequals(f.name, name); });
  return before - fields_.size();
}

bool HeaderMap::contains(std::string_view name) const { return count(name) != 0; }

std::size_t HeaderMap::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& f : fields_) n += ascii_iequals(f.name, name) ? 1 : 0;
  return n;
}

std::optional<std::string_view> HeaderMap::first(std::string_view name) const {
  for (const auto& f : fields_) {
    if (ascii_iequals(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> HeaderMap::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (ascii_iequals(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

// ---- Targets and heads -----------------------------------------------------------

bool parse_target(std::string_view raw, Target& out) {
  out = Target{};
  out.raw = std::string(raw);
  if (raw.empty()) return false;
  for (unsigned char c : raw) {
    if (!is_path_char(c)) return false;
  }
  if (raw == "*") {
    out.path_and_query = "*";
    return true;
  }
  if (raw.front() == '/') {
    out.path_and_query = std::string(raw);
    return true;
  }
  const std::size_t sep = raw.find("://");
  if (sep != std::string_view::npos && is_scheme(raw.substr(0, sep))) {
    out.has_scheme = true;
    out.scheme = std::string(raw.substr(0, sep));
    std::string_view rest = raw.substr(sep + 3);
    const std::size_t end = rest.find_first_of("/?#");
    const std::string_view auth = rest.substr(0, end);
    if (!auth.empty()) {
      if (!is_authority(auth)) return false;
      out.has_authority = true;
      out.authority = std::string(auth);
    }
    if (end != std::string_view::npos) {
      std::string_view pq = rest.substr(end);
      // A fragment is not part of what is sent on.
      pq = pq.substr(0, pq.find('#'));
      out.path_and_query = std::string(pq);
    }
    return true;
  }
  if (!is_authority(raw)) return false;
  out.has_authority = true;
  out.authority = std::string(raw);
  return true;
}

ParseOutcome parse_request_head(std::string_view in, RequestHead& out, std::size_t max_headers) {
  out = RequestHead{};
  std::size_t pos = 0;
  // Empty lines ahead of the request line are skipped.
  while (pos < in.size() && (in[pos] == '\r' || in[pos] == '\n')) {
    if (in[pos] == '\r' && pos + 1 < in.size() && in[pos + 1] != '\n') return invalid(ParseError::BareCr);
    ++pos;
  }
  Line found;
  ParseError error = ParseError::None;
  if (find_line(in, pos, LineEnd::CrlfOrLf, SIZE_MAX, found, error) != LineFound::Yes) {
    // Reject an obviously broken request line early.
    for (std::size_t i = pos; i < in.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(in[i]);
      if (c != '\r' && (c < 0x20 || c == 0x7F)) return invalid(ParseError::BadStartLine);
    }
    return ParseOutcome{};
  }
  const std::string_view line = in.substr(pos, found.end - pos);
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return invalid(ParseError::BadStartLine, line.size());
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return invalid(ParseError::BadStartLine, line.size());
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!is_http_token(method) || !parse_version(version, out.version) || !parse_target(target, out.target)) {
    return invalid(ParseError::BadStartLine, line.size());
  }
  out.method = std::string(method);
  ParseOutcome outcome;
  outcome.start_line = line.size();
  parse_fields(in, found.next, out.headers, FieldRules{max_headers, SIZE_MAX, LineEnd::CrlfOrLf, FieldSyntax::Checked},
               outcome);
  return outcome;
}

ParseOutcome parse_response_head(std::string_view in, ResponseHead& out, const ResponseRules& rules) {
  out = ResponseHead{};
  Line found;
  ParseError error = ParseError::None;
  switch (find_line(in, 0, rules.line_end, rules.max_line, found, error)) {
    case LineFound::Yes:
      break;
    case LineFound::NotYet:
      if (rules.status_line == StatusSyntax::Checked && !may_begin_version(in)) {
        return invalid(ParseError::BadVersion);
      }
      return ParseOutcome{};
    case LineFound::Invalid:
      return invalid(error);
  }
  const std::string_view line = in.substr(0, found.end);
  if (rules.status_line == StatusSyntax::Checked) {
    if (const ParseError e = parse_status_line(line, rules, out); e != ParseError::None) return invalid(e, line.size());
  }
  ParseOutcome outcome;
  outcome.start_line = line.size();
  parse_fields(in, found.next, out.headers, FieldRules{rules.max_headers, rules.max_line, rules.line_end, rules.fields},
               outcome);
  return outcome;
}

ParseOutcome parse_response_head(std::string_view in, ResponseHead& out, std::size_t max_headers) {
  ResponseRules rules;
  rules.max_headers = max_headers;
  return parse_response_head(in, out, rules);
}

StatusLineParts split_status_line(std::string_view line) noexcept {
  StatusLineParts parts;
  const std::size_t sp1 = line.find(' ');
  parts.version = line.substr(0, sp1);
  if (sp1 == std::string_view::npos) return parts;
  const std::string_view rest = line.substr(sp1 + 1);
  const std::size_t sp2 = rest.find(' ');
  parts.code = rest.substr(0, sp2);
  if (sp2 != std::string_view::npos) parts.reason = rest.substr(sp2 + 1);
  return parts;
}

StatusTokens status_line_tokens(std::string_view line) noexcept {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  StatusTokens out;
  std::string_view* slots[] = {&out.version, &out.code};
  std::size_t i = 0;
  for (std::string_view* slot : slots) {
    const std::size_t begin = line.find_first_not_of(kBlanks, i);
    if (begin == std::string_view::npos) break;
    const std::size_t end = std::min(line.find_first_of(kBlanks, begin), line.size());
    *slot = line.substr(begin, end - begin);
    i = end;
  }
  return out;
}

// ---- Framing ----------------------------------------------------------------------

namespace {

// Calls `f` with each trimmed element of every value of the comma-separated
// list field `name`, in order, until it returns false; false then.
template <class F>
bool each_list_item(const HeaderMap& headers, std::string_view name, F&& f) {
  for (const auto& field : headers.fields()) {
    if (!ascii_iequals(field.name, name)) continue;
    const std::string_view v = field.value;
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = v.find(',', start);
      if (!f(trim(v.substr(start, comma == std::string_view::npos ? v.npos : comma - start)))) return false;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return true;
}

// Content-Length values: all must be the same decimal number; a list value
// ("5, 5") counts as its elements.
std::optional<std::optional<std::uint64_t>> content_length(const HeaderMap& headers, FramingFault* fault) {
  std::optional<std::uint64_t> len;
  const bool ok = each_list_item(headers, "content-length", [&](std::string_view part) {
    // Digits only: parse_int would take a sign.
    const bool signed_text = !part.empty() && part.front() == '+';
    auto n = parse_int<std::uint64_t>(part);
    if (n && !signed_text && (!len || *len == *n)) {
      len = *n;
      return true;
    }
    if (fault) {
      const bool overflow = !n && !signed_text && n.error() == IntErrorKind::PosOverflow;
      *fault = {overflow ? FramingFault::Kind::LengthOverflow : FramingFault::Kind::BadLength, part};
    }
    return false;
  });
  if (!ok) return std::nullopt;
  return len;
}

// Whether the last transfer coding named is chunked; nothing without the
// header.
std::optional<bool> chunked_last(const HeaderMap& headers) {
  if (!headers.contains("transfer-encoding")) return std::nullopt;
  std::string_view last;
  each_list_item(headers, "transfer-encoding", [&](std::string_view part) {
    if (!part.empty()) last = part;
    return true;
  });
  return ascii_iequals(last, "chunked");
}

}  // namespace

bool connection_has(const HeaderMap& headers, std::string_view token) {
  return !each_list_item(headers, "connection", [&](std::string_view part) { return !ascii_iequals(part, token); });
}

std::vector<std::string_view> list_items(const HeaderMap& headers, std::string_view name) {
  std::vector<std::string_view> out;
  each_list_item(headers, name, [&](std::string_view part) {
    if (!part.empty()) out.push_back(part);
    return true;
  });
  return out;
}

std::optional<BodyFraming> request_body_framing(const HeaderMap& headers) {
  if (auto chunked = chunked_last(headers)) {
    if (!*chunked) return std::nullopt;
    return BodyFraming{BodyFraming::Kind::Chunked, 0};
  }
  auto len = content_length(headers, nullptr);
  if (!len) return std::nullopt;
  if (!*len || **len == 0) return BodyFraming{BodyFraming::Kind::None, 0};
  return BodyFraming{BodyFraming::Kind::Length, **len};
}

std::optional<BodyFraming> response_body_framing(std::string_view method, std::uint16_t status,
                                                 const HeaderMap& headers, FramingFault* fault) {
  if (method == "HEAD" || (status >= 100 && status < 200) || status == 204 || status == 304) {
    return BodyFraming{BodyFraming::Kind::None, 0};
  }
  if (method == "CONNECT" && status >= 200 && status < 300) return BodyFraming{BodyFraming::Kind::None, 0};
  if (auto chunked = chunked_last(headers)) {
    if (*chunked) return BodyFraming{BodyFraming::Kind::Chunked, 0};
    return BodyFraming{BodyFraming::Kind::UntilClose, 0};
  }
  auto len = content_length(headers, fault);
  if (!len) return std::nullopt;
  if (!*len) return BodyFraming{BodyFraming::Kind::UntilClose, 0};
  if (**len == 0) return BodyFraming{BodyFraming::Kind::None, 0};
  return BodyFraming{BodyFraming::Kind::Length, **len};
}

// ---- Serialisation -----------------------------------------------------------------

std::string_view reason_phrase(std::uint16_t status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

namespace {
// The fields, one per line, then the blank line that ends the head.
void append_fields(std::string& out, const HeaderMap& headers) {
  for (const auto& f : headers.fields()) {
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
  }
  out += "\r\n";
}
}  // namespace

std::string serialize_response_head(Version version, std::uint16_t status, std::string_view reason,
                                    const HeaderMap& headers) {
  std::string out;
  out.reserve(64 + headers.size() * 32);
  out += version_text(version);
  fmt::format_to(std::back_inserter(out), " {:03} ", status);
  out += reason;
  out += "\r\n";
  append_fields(out, headers);
  return out;
}

std::string serialize_request_head(std::string_view method, std::string_view target, Version version,
                                   const HeaderMap& headers) {
  std::string out;
  out.reserve(64 + target.size() + headers.size() * 32);
  out += method;
  out += ' ';
  out += target;
  out += ' ';
  out += version_text(version);
  out += "\r\n";
  append_fields(out, headers);
  return out;
}

}  // namespace quarn::http
