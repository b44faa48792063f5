#pragma once
// Numeric vocabulary of DNS messages: record types, classes, opcodes and
// response codes, with the names the engine prints for them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::dns {

// A record type. Any 16-bit value is valid; the named ones are those the
// engine knows a mnemonic for.
enum class RecordType : std::uint16_t {
  A = 1,
  NS = 2,
  CNAME = 5,
  SOA = 6,
  NULL_ = 10,
  PTR = 12,
  HINFO = 13,
  MX = 15,
  TXT = 16,
  AAAA = 28,
  SRV = 33,
  NAPTR = 35,
  DNAME = 39,
  OPT = 41,
  DS = 43,
  RRSIG = 46,
  NSEC = 47,
  DNSKEY = 48,
  TLSA = 52,
  SVCB = 64,
  HTTPS = 65,
  ANY = 255,
  CAA = 257,
};

// The mnemonic of a type ("A", "HTTPS", "CAA", ...), empty when the type has
// none. The table covers the assigned types in common use.
std::string_view type_mnemonic(RecordType t) noexcept;
// The mnemonic, or "Unknown(65280)" for a type without one.
std::string to_string(RecordType t);
// The presentation form used in zone-file text: the mnemonic, or "TYPE65280".
std::string type_text(RecordType t);
// Reads a mnemonic (ASCII case ignored) or the "TYPEnnn" form.
std::optional<RecordType> parse_record_type(std::string_view text) noexcept;

enum class DnsClass : std::uint16_t {
  IN = 1,
  CH = 3,
  HS = 4,
  NONE = 254,
  ANY = 255,
};

// "IN", "CH", "HS", "NONE", "ANY", else "CLASS42".
std::string class_text(DnsClass c);

enum class Opcode : std::uint8_t {
  Query = 0,
  IQuery = 1,
  Status = 2,
  Notify = 4,
  Update = 5,
  Dso = 6,
};

// A response code. Values above 15 need an EDNS record to be carried (the
// upper eight bits travel in the OPT record).
enum class Rcode : std::uint16_t {
  NoError = 0,
  FormErr = 1,
  ServFail = 2,
  NXDomain = 3,
  NotImp = 4,
  Refused = 5,
  YXDomain = 6,
  YXRRSet = 7,
  NXRRSet = 8,
  NotAuth = 9,
  NotZone = 10,
  BadVers = 16,
  BadKey = 17,
  BadTime = 18,
  BadMode = 19,
  BadName = 20,
  BadAlg = 21,
  BadTrunc = 22,
  BadCookie = 23,
};

// "NoError", "FormErr", "ServFail", "NXDomain", "NotImp", "Refused",
// "YXDomain", "YXRRSet", "NXRRSet", "NotAuth", "NotZone", "BADVERS",
// "BADKEY", "BADTIME", "BADMODE", "BADNAME", "BADALG", "BADTRUNC",
// "BADCOOKIE", else "Unknown(n)". Code 16 reads as BADVERS (it doubles as
// BADSIG in TSIG records, which this codec does not interpret).
std::string to_string(Rcode r);

// Well-known SVCB/HTTPS parameter keys.
enum class SvcKey : std::uint16_t {
  Mandatory = 0,
  Alpn = 1,
  NoDefaultAlpn = 2,
  Port = 3,
  Ipv4Hint = 4,
  Ech = 5,
  Ipv6Hint = 6,
};

// "mandatory", "alpn", "no-default-alpn", "port", "ipv4hint", "ech",
// "ipv6hint", else "key65000".
std::string svc_key_text(std::uint16_t key);

// Well-known EDNS option codes.
enum class EdnsCode : std::uint16_t {
  ClientSubnet = 8,
  Cookie = 10,
  TcpKeepalive = 11,
  Padding = 12,
  ExtendedError = 15,
};

}  // namespace quarn::dns
