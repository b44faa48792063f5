// Presentation (zone-file) text of questions, records and messages.

#include <algorithm>
#include <array>
#include <cstdio>

#include "common/base64.h"
#include "dns/message.h"

namespace quarn::dns {

namespace {

// Renders decoded questions, records and messages as text. Message::to_text builds its sections
// from the to_text of its questions and records, and both Record methods leave the data part to
// append_rdata, which picks a format by the variant alternative the record holds. The helpers
// append to a string owned by the caller, so one buffer grows through the nested calls. Names of
// types, classes, response codes and parameter keys come from the lookup functions in
// dns/types.cpp.
void append_uint(std::string& out, std::uint64_t v) { out += std::to_string(v); }

// A character-string body: " and \ escaped, other bytes outside printable
// ASCII as \DDD.
void append_escaped(std::string& out, std::span<const std::uint8_t> bytes,
                    std::string_view also_escape = {}) {
  for (std::uint8_t c : bytes) {
    if (c == '"' || c == '\\' || also_escape.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      // Five bytes hold the backslash, three digits and the terminator, as a byte is at most 255.
      // The zero padding keeps the width fixed: byte 7 followed by the character 1 gives \0071,
      // which can't be misread.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03u", static_cast<unsigned>(c));
      out += buf;
    }
  }
}

void append_escaped(std::string& out, std::string_view s, std::string_view also_escape = {}) {
  append_escaped(out, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}, also_escape);
}

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
}

// The key decides how the binary value is read. For the fixed-width lists (keys 0, 4 and 6) the
// loops stop before an incomplete last item, so ten bytes under key 4 print two addresses.
void append_svc_value(std::string& out, const SvcParam& p) {
  out.push_back('"');
  switch (p.key) {
    case 0: {
      for (std::size_t i = 0; i + 1 < p.value.size(); i += 2) {
        if (i > 0) out.push_back(',');
        // Keys are big-endian pairs: 00 01 00 04 prints as alpn,ipv4hint.
        out += svc_key_text(static_cast<std::uint16_t>(p.value[i] << 8 | p.value[i + 1]));
      }
      break;
    }
    case 1: {
      // Each identifier escapes commas (the list separator) as well; the
      // joined list is then escaped once more as a character string.
      std::string list;
      std::size_t i = 0;
      while (i < p.value.size()) {
        const std::size_t n = p.value[i];
        if (i > 0) list.push_back(',');
        // The length byte is clamped to what is left, so a length of 5 with 2 bytes remaining
        // takes those 2, and the step below then ends the loop. An identifier a,b becomes a\,b in
        // the list and a\\,b in the output.
        append_escaped(list, p.value.subspan(i + 1, std::min(n, p.value.size() - i - 1)), ",");
        i += 1 + n;
      }
      append_escaped(out, list);
      break;
    }
    case 3:
      // Bytes 01 BB print as 443; a value of another length leaves the quotes empty.
      if (p.value.size() == 2) append_uint(out, static_cast<std::uint16_t>(p.value[0] << 8 | p.value[1]));
      break;
    case 4:
      for (std::size_t i = 0; i + 4 <= p.value.size(); i += 4) {
        if (i > 0) out.push_back(',');
        out += IpAddr::v4(p.value[i], p.value[i + 1], p.value[i + 2], p.value[i + 3]).to_string();
      }
      break;
    case 5:
      out += base64_encode(p.value);
      break;
    case 6:
      for (std::size_t i = 0; i + 16 <= p.value.size(); i += 16) {
        if (i > 0) out.push_back(',');
        std::array<std::uint8_t, 16> b;
        std::copy_n(p.value.data() + i, 16, b.begin());
        out += IpAddr::v6(b).to_string();
      }
      break;
    default:
      append_escaped(out, p.value);
      break;
  }
  out.push_back('"');
}

void append_rdata(std::string& out, const Record& r) {
  struct Visitor {
    std::string& out;
    // Generic form for data kept as bytes: a marker, the byte count, then hex. Bytes 0A 00 give \#
    // 2 0a00, and empty data gives \# 0 with no trailing space.
    void operator()(const RawData& raw) {
      out += "\\# ";
      append_uint(out, raw.bytes.size());
      if (!raw.bytes.empty()) {
        out.push_back(' ');
        append_hex(out, raw.bytes);
      }
    }
    void operator()(const IpAddr& ip) { out += ip.to_string(); }
    void operator()(const Name& n) { n.append_to(out); }
    void operator()(const Mx& mx) {
      append_uint(out, mx.preference);
      out.push_back(' ');
      mx.exchange.append_to(out);
    }
    void operator()(const Soa& s) {
      s.mname.append_to(out);
      out.push_back(' ');
      s.rname.append_to(out);
      // The braced list compiles only while all five fields share one type. Their order here is
      // the order in the text.
      for (std::uint32_t v : {s.serial, s.refresh, s.retry, s.expire, s.minimum}) {
        out.push_back(' ');
        append_uint(out, v);
      }
    }
    void operator()(const Srv& s) {
      append_uint(out, s.priority);
      out.push_back(' ');
      append_uint(out, s.weight);
      out.push_back(' ');
      append_uint(out, s.port);
      out.push_back(' ');
      s.target.append_to(out);
    }
    void operator()(const Txt& t) {
      // Each string gets its own quotes, so the boundaries between strings stay visible and an
      // empty string still shows as "".
      bool first = true;
      for (const std::string& s : t.strings) {
        if (!first) out.push_back(' ');
        first = false;
        out.push_back('"');
        append_escaped(out, s);
        out.push_back('"');
      }
    }
    void operator()(const Svcb& s) {
      append_uint(out, s.priority);
      out.push_back(' ');
      s.target.append_to(out);
      for (SvcParam p : s.params) {
        out.push_back(' ');
        out += svc_key_text(p.key);
        // Key 2 prints as a bare name, and so does a key above 6 with no value. The other known
        // keys keep the equals sign and quotes even when empty.
        if (p.key == 2 || (p.value.empty() && p.key > 6)) continue;
        out.push_back('=');
        append_svc_value(out, p);
      }
    }
  };
  // Dispatch follows the alternative stored in data, not the type field, so a record of a named
  // type that holds RawData prints in the generic form.
  std::visit(Visitor{out}, r.data);
}

}  // namespace

std::string Question::to_text() const {
  std::string s = name.to_string();
  s.push_back(' ');
  s += class_text(qclass);
  s.push_back(' ');
  s += type_text(type);
  return s;
}

std::string Record::rdata_text() const {
  std::string s;
  append_rdata(s, *this);
  return s;
}

std::string Record::to_text() const {
  std::string s = name.to_string();
  s.push_back(' ');
  append_uint(s, ttl);
  s.push_back(' ');
  s += class_text(rclass);
  s.push_back(' ');
  // type_text, not to_string, so a type without a mnemonic reads TYPE65280 here.
  s += type_text(type);
  s.push_back(' ');
  append_rdata(s, *this);
  return s;
}

// fuzz/dns_message_fuzz.cpp compares this text before and after a re-encode, with and without
// compression, so it must depend only on content that survives the round trip.
std::string Message::to_text() const {
  std::string s = "id " + std::to_string(header.id) + " opcode " +
                  std::to_string(static_cast<unsigned>(header.opcode)) + " rcode " +
                  dns::to_string(header.rcode) + " flags";
  const std::pair<bool, const char*> flags[] = {{header.qr, " qr"}, {header.aa, " aa"},
                                                {header.tc, " tc"}, {header.rd, " rd"},
                                                {header.ra, " ra"}, {header.z, " z"},
                                                {header.ad, " ad"}, {header.cd, " cd"}};
  for (const auto& [on, text] : flags) {
    if (on) s += text;
  }
  s.push_back('\n');
  if (edns) {
    s += ";EDNS version " + std::to_string(edns->version) + " udp " +
         std::to_string(edns->udp_payload_size) + (edns->dnssec_ok ? " do" : "");
    for (const EdnsOption& o : edns->options) {
      s += " option " + std::to_string(o.code) + ":";
      append_hex(s, o.data);
    }
    s.push_back('\n');
  }
  s += ";QUESTION\n";
  for (const Question& q : questions) s += q.to_text() + "\n";
  // Pointers avoid copying the record vectors. A title is printed even when its section is empty.
  const std::pair<const char*, const std::vector<Record>*> sections[] = {
      {";ANSWER\n", &answers}, {";AUTHORITY\n", &authorities}, {";ADDITIONAL\n", &additionals}};
  for (const auto& [title, records] : sections) {
    s += title;
    for (const Record& r : *records) s += r.to_text() + "\n";
  }
  return s;
}

}  // namespace quarn::dns
