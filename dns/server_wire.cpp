// The question parser and the hand-built replies of the DNS listener.

#include <optional>

#include "common/unicode.h"
#include "dns/server.h"

namespace quarn::dns {

namespace {

constexpr std::uint16_t kFlagsNoError = 0x8180;
constexpr std::uint16_t kFlagsNxDomain = 0x8183;
constexpr std::uint16_t kFlagsServFail = 0x8182;

struct Walk {
  std::optional<QueryError> error;
  std::size_t zero = 0;  // position of the zero byte ending the name
};

// Walks the labels of a question: every byte 1..255 is a label length.
Walk walk_labels(std::span<const std::uint8_t> bytes) noexcept {
  std::size_t pos = 0;
  const std::size_t n = bytes.size();
  while (pos < n) {
    const std::uint8_t len = bytes[pos];
    if (len == 0) return Walk{std::nullopt, pos};
    pos += static_cast<std::size_t>(len) + 1;
    if (pos > n) return Walk{QueryError::LabelTruncated, 0};
  }
  return Walk{QueryError::QuestionTruncated, 0};
}

// Appends the label as UTF-8, invalid sequences replaced by U+FFFD.
void append_label(std::string& out, std::string_view label) {
  bool ascii = true;
  for (const char c : label) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    out.append(label);
    return;
  }
  std::size_t i = 0;
  while (i < label.size()) {
    if (static_cast<unsigned char>(label[i]) < 0x80) {
      out.push_back(label[i++]);
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decode_utf8(label, i, cp);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(label.substr(i, len));
      i += len;
    }
  }
}

void append_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

// Header, then the first question of the query copied unchanged when it is
// complete.
void write_head(std::uint16_t id, std::span<const std::uint8_t> query, std::uint16_t flags, std::uint16_t answers,
                Bytes& out) {
  out.clear();
  if (out.capacity() < 512) out.reserve(512);
  append_u16(out, id);
  append_u16(out, flags);
  append_u16(out, 1);
  append_u16(out, answers);
  append_u16(out, 0);
  append_u16(out, 0);
  if (query.size() <= DnsServer::kHeaderSize) return;
  const std::span<const std::uint8_t> question = query.subspan(DnsServer::kHeaderSize);
  const Walk w = walk_labels(question);
  if (w.error || question.size() - w.zero - 1 < 4) return;
  out.insert(out.end(), question.begin(), question.begin() + static_cast<std::ptrdiff_t>(w.zero + 5));
}

}  // namespace

std::string_view query_error_text(QueryError e) noexcept {
  switch (e) {
    case QueryError::PacketTooShort: return "DNS packet too short";
    case QueryError::NoQuestions: return "No questions in DNS query";
    case QueryError::LabelTruncated: return "DNS label truncated";
    case QueryError::QuestionTruncated: return "DNS question truncated";
    case QueryError::TypeClassTruncated: return "DNS question type/class truncated";
    case QueryError::NotAQuery: return "DNS message is a response";
  }
  return "DNS query error";
}

Result<std::pair<std::uint16_t, std::size_t>, QueryError> DnsServer::parse_question_into(
    std::span<const std::uint8_t> bytes, std::string& name) {
  name.clear();
  const Walk w = walk_labels(bytes);
  if (w.error) return unexpected(*w.error);
  if (bytes.size() - w.zero - 1 < 4) return unexpected(QueryError::TypeClassTruncated);
  std::size_t pos = 0;
  while (pos < w.zero) {
    const std::size_t len = bytes[pos];
    if (pos != 0) name.push_back('.');
    append_label(name, std::string_view(reinterpret_cast<const char*>(bytes.data() + pos + 1), len));
    pos += len + 1;
  }
  const std::uint16_t qtype = static_cast<std::uint16_t>(bytes[w.zero + 1] << 8 | bytes[w.zero + 2]);
  return std::pair<std::uint16_t, std::size_t>(qtype, w.zero + 5);
}

Result<ParsedQuestion, QueryError> DnsServer::parse_question(std::span<const std::uint8_t> bytes) {
  ParsedQuestion q;
  auto parsed = parse_question_into(bytes, q.name);
  if (!parsed) return unexpected(parsed.error());
  q.qtype = parsed->first;
  q.end = parsed->second;
  return q;
}

void DnsServer::write_response(std::uint16_t id, std::span<const std::uint8_t> query, std::uint16_t qtype,
                               const IpAddr& address, std::uint32_t ttl, Bytes& out) {
  write_head(id, query, kFlagsNoError, 1, out);
  out.push_back(0xC0);
  out.push_back(0x0C);
  append_u16(out, qtype);
  append_u16(out, 1);
  append_u16(out, static_cast<std::uint16_t>(ttl >> 16));
  append_u16(out, static_cast<std::uint16_t>(ttl & 0xffff));
  const std::size_t len = address.is_v4() ? 4 : 16;
  append_u16(out, static_cast<std::uint16_t>(len));
  out.insert(out.end(), address.bytes().begin(), address.bytes().begin() + static_cast<std::ptrdiff_t>(len));
}

void DnsServer::write_nxdomain(std::uint16_t id, std::span<const std::uint8_t> query, Bytes& out) {
  write_head(id, query, kFlagsNxDomain, 0, out);
}

void DnsServer::write_noerror_empty(std::uint16_t id, std::span<const std::uint8_t> query, Bytes& out) {
  write_head(id, query, kFlagsNoError, 0, out);
}

void DnsServer::write_servfail(std::uint16_t id, std::span<const std::uint8_t> query, Bytes& out) {
  write_head(id, query, kFlagsServFail, 0, out);
}

Bytes DnsServer::build_response(std::uint16_t id, std::span<const std::uint8_t> query, std::uint16_t qtype,
                                const IpAddr& address, std::uint32_t ttl) {
  Bytes out;
  write_response(id, query, qtype, address, ttl, out);
  return out;
}

Bytes DnsServer::build_nxdomain(std::uint16_t id, std::span<const std::uint8_t> query) {
  Bytes out;
  write_nxdomain(id, query, out);
  return out;
}

Bytes DnsServer::build_noerror_empty(std::uint16_t id, std::span<const std::uint8_t> query) {
  Bytes out;
  write_noerror_empty(id, query, out);
  return out;
}

}  // namespace quarn::dns
