#include "listener/http_codec.h"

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

// Finds the end of the line starting at `pos`: returns the index of the
// line end and sets `next` past it. npos when no line end is there yet.
std::size_t line_end(std::string_view in, std::size_t pos, std::size_t& next) {
  const std::size_t lf = in.find('\n', pos);
  if (lf == std::string_view::npos) return lf;
  next = lf + 1;
  if (lf > pos && in[lf - 1] == '\r') return lf - 1;
  return lf;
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

// Reads the header lines starting at `pos` up to and including the blank
// line. Sets `consumed` on completion.
ParseStatus parse_fields(std::string_view in, std::size_t pos, HeaderMap& headers, std::size_t max_headers,
                         std::size_t& consumed) {
  for (;;) {
    std::size_t next = 0;
    const std::size_t end = line_end(in, pos, next);
    if (end == std::string_view::npos) return ParseStatus::Partial;
    std::string_view line = in.substr(pos, end - pos);
    if (line.find('\r') != std::string_view::npos) return ParseStatus::Invalid;
    if (line.empty()) {
      consumed = next;
      return ParseStatus::Complete;
    }
    // A continuation line (obsolete folding) is refused.
    if (is_blank(line.front())) return ParseStatus::Invalid;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return ParseStatus::Invalid;
    const std::string_view name = line.substr(0, colon);
    if (!is_http_token(name)) return ParseStatus::Invalid;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
    for (unsigned char c : value) {
      if (!valid_value_byte(c)) return ParseStatus::Invalid;
    }
    if (headers.size() >= max_headers) return ParseStatus::TooManyHeaders;
    headers.append(name, value);
    pos = next;
  }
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
    if (in[pos] == '\r' && pos + 1 < in.size() && in[pos + 1] != '\n') return {ParseStatus::Invalid, 0};
    ++pos;
  }
  std::size_t next = 0;
  const std::size_t end = line_end(in, pos, next);
  if (end == std::string_view::npos) {
    // Reject an obviously broken request line early.
    for (std::size_t i = pos; i < in.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(in[i]);
      if (c != '\r' && (c < 0x20 || c == 0x7F)) return {ParseStatus::Invalid, 0};
    }
    return {ParseStatus::Partial, 0};
  }
  const std::string_view line = in.substr(pos, end - pos);
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return {ParseStatus::Invalid, 0};
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return {ParseStatus::Invalid, 0};
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!is_http_token(method)) return {ParseStatus::Invalid, 0};
  if (!parse_version(version, out.version)) return {ParseStatus::Invalid, 0};
  if (!parse_target(target, out.target)) return {ParseStatus::Invalid, 0};
  out.method = std::string(method);
  std::size_t consumed = 0;
  const ParseStatus st = parse_fields(in, next, out.headers, max_headers, consumed);
  return {st, st == ParseStatus::Complete ? consumed : 0};
}

ParseOutcome parse_response_head(std::string_view in, ResponseHead& out, std::size_t max_headers) {
  out = ResponseHead{};
  std::size_t next = 0;
  const std::size_t end = line_end(in, 0, next);
  if (end == std::string_view::npos) return {ParseStatus::Partial, 0};
  const std::string_view line = in.substr(0, end);
  if (line.size() < 12 || line[8] != ' ') return {ParseStatus::Invalid, 0};
  if (!parse_version(line.substr(0, 8), out.version)) return {ParseStatus::Invalid, 0};
  std::uint16_t status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    const char c = line[i];
    if (c < '0' || c > '9') return {ParseStatus::Invalid, 0};
    status = static_cast<std::uint16_t>(status * 10 + (c - '0'));
  }
  if (status < 100) return {ParseStatus::Invalid, 0};
  if (line.size() > 12 && line[12] != ' ') return {ParseStatus::Invalid, 0};
  out.status = status;
  out.reason = line.size() > 13 ? std::string(line.substr(13)) : std::string();
  for (unsigned char c : out.reason) {
    if (!valid_value_byte(c)) return {ParseStatus::Invalid, 0};
  }
  std::size_t consumed = 0;
  const ParseStatus st = parse_fields(in, next, out.headers, max_headers, consumed);
  return {st, st == ParseStatus::Complete ? consumed : 0};
}

// ---- Framing ----------------------------------------------------------------------

namespace {

// Content-Length values: all must be the same decimal number.
std::optional<std::optional<std::uint64_t>> content_length(const HeaderMap& headers) {
  std::optional<std::uint64_t> len;
  for (std::string_view v : headers.all("content-length")) {
    // A list value ("5, 5") counts as its elements.
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = v.find(',', start);
      const std::string_view part = trim(v.substr(start, comma == std::string_view::npos ? v.npos : comma - start));
      if (part.empty() || part.front() == '+') return std::nullopt;
      auto n = parse_int<std::uint64_t>(part);
      if (!n) return std::nullopt;
      if (len && *len != *n) return std::nullopt;
      len = *n;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return len;
}

// Whether the last transfer coding named is chunked; nothing without the
// header.
std::optional<bool> chunked_last(const HeaderMap& headers) {
  auto values = headers.all("transfer-encoding");
  if (values.empty()) return std::nullopt;
  std::string_view last;
  for (std::string_view v : values) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = v.find(',', start);
      const std::string_view part = trim(v.substr(start, comma == std::string_view::npos ? v.npos : comma - start));
      if (!part.empty()) last = part;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return ascii_iequals(last, "chunked");
}

}  // namespace

std::optional<BodyFraming> request_body_framing(const HeaderMap& headers) {
  if (auto chunked = chunked_last(headers)) {
    if (!*chunked) return std::nullopt;
    return BodyFraming{BodyFraming::Kind::Chunked, 0};
  }
  auto len = content_length(headers);
  if (!len) return std::nullopt;
  if (!*len || **len == 0) return BodyFraming{BodyFraming::Kind::None, 0};
  return BodyFraming{BodyFraming::Kind::Length, **len};
}

std::optional<BodyFraming> response_body_framing(std::string_view method, std::uint16_t status,
                                                 const HeaderMap& headers) {
  if (method == "HEAD" || (status >= 100 && status < 200) || status == 204 || status == 304) {
    return BodyFraming{BodyFraming::Kind::None, 0};
  }
  if (method == "CONNECT" && status >= 200 && status < 300) return BodyFraming{BodyFraming::Kind::None, 0};
  if (auto chunked = chunked_last(headers)) {
    if (*chunked) return BodyFraming{BodyFraming::Kind::Chunked, 0};
    return BodyFraming{BodyFraming::Kind::UntilClose, 0};
  }
  auto len = content_length(headers);
  if (!len) return std::nullopt;
  if (!*len) return BodyFraming{BodyFraming::Kind::UntilClose, 0};
  if (**len == 0) return BodyFraming{BodyFraming::Kind::None, 0};
  return BodyFraming{BodyFraming::Kind::Length, **len};
}

// ---- Chunked coding -------------------------------------------------------------

void append_chunk_header(std::string& out, std::size_t size) { fmt::format_to(std::back_inserter(out), "{:x}\r\n", size); }

// ---- Serialisation -----------------------------------------------------------------

std::string_view reason_phrase(std::uint16_t status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string serialize_response_head(Version version, std::uint16_t status, std::string_view reason,
                                    const HeaderMap& headers) {
  std::string out;
  out.reserve(64 + headers.size() * 32);
  out += version_text(version);
  fmt::format_to(std::back_inserter(out), " {:03} ", status);
  out += reason;
  out += "\r\n";
  for (const auto& f : headers.fields()) {
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
  }
  out += "\r\n";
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
  for (const auto& f : headers.fields()) {
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace quarn::http
