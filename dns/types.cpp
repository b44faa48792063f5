/*
 * Maps the numeric codes of DNS messages to their names, and record type names back to numbers.
 * Record types go through one constant table, searched by value in type_mnemonic and by name in
 * parse_record_type, with two high-numbered types handled beside it in both. Classes, response
 * codes and parameter keys use plain switches. Lookups by number give a fallback text holding the
 * number when there is no name, except type_mnemonic, which returns an empty view that to_string
 * and type_text turn into their own fallbacks.
 */
#include "dns/types.h"

#include <array>
#include <utility>

#include "common/text.h"

namespace quarn::dns {

namespace {

// One table row. Rows must stay in ascending order of value, and the array's declared size must
// match their count: a larger size would add zero-valued rows at the end and break the order.
struct TypeName {
  std::uint16_t value;
  std::string_view name;
};

// Sorted by value for the binary search below.
constexpr std::array<TypeName, 67> kTypeNames = {{
    {1, "A"},          {2, "NS"},          {3, "MD"},         {4, "MF"},
    {5, "CNAME"},      {6, "SOA"},         {7, "MB"},         {8, "MG"},
    {9, "MR"},         {10, "NULL"},       {11, "WKS"},       {12, "PTR"},
    {13, "HINFO"},     {14, "MINFO"},      {15, "MX"},        {16, "TXT"},
    {17, "RP"},        {18, "AFSDB"},      {19, "X25"},       {20, "ISDN"},
    {21, "RT"},        {22, "NSAP"},       {23, "NSAP-PTR"},  {24, "SIG"},
    {25, "KEY"},       {26, "PX"},         {27, "GPOS"},      {28, "AAAA"},
    {29, "LOC"},       {30, "NXT"},        {33, "SRV"},       {35, "NAPTR"},
    {36, "KX"},        {37, "CERT"},       {38, "A6"},        {39, "DNAME"},
    {41, "OPT"},       {42, "APL"},        {43, "DS"},        {44, "SSHFP"},
    {45, "IPSECKEY"},  {46, "RRSIG"},      {47, "NSEC"},      {48, "DNSKEY"},
    {49, "DHCID"},     {50, "NSEC3"},      {51, "NSEC3PARAM"}, {52, "TLSA"},
    {53, "SMIMEA"},    {55, "HIP"},        {59, "CDS"},       {60, "CDNSKEY"},
    {61, "OPENPGPKEY"}, {62, "CSYNC"},     {63, "ZONEMD"},    {64, "SVCB"},
    {65, "HTTPS"},     {99, "SPF"},        {108, "EUI48"},    {109, "EUI64"},
    {249, "TKEY"},     {250, "TSIG"},      {251, "IXFR"},     {252, "AXFR"},
    {255, "ANY"},      {256, "URI"},       {257, "CAA"},
}};

std::string unknown(std::uint16_t v) { return "Unknown(" + std::to_string(v) + ")"; }

}  // namespace

std::string_view type_mnemonic(RecordType t) noexcept {
  const auto v = static_cast<std::uint16_t>(t);
  std::size_t lo = 0, hi = kTypeNames.size();
  // Narrows to the first row whose value is not below v. For 28 the range shrinks from 0..67 to
  // index 27, which is AAAA. For 31, which has no row, it stops at the row for 33, so equality is
  // tested afterwards.
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (kTypeNames[mid].value < v) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // The bound check must come first: for a value above 257 lo ends one past the last row.
  if (lo < kTypeNames.size() && kTypeNames[lo].value == v) return kTypeNames[lo].name;
  // Types from the private and experimental ranges with names in use.
  if (v == 32768) return "TA";
  if (v == 32769) return "DLV";
  return {};
}

std::string to_string(RecordType t) {
  const std::string_view m = type_mnemonic(t);
  return m.empty() ? unknown(static_cast<std::uint16_t>(t)) : std::string(m);
}

// This form can be read back by parse_record_type, unlike the Unknown(n) text of to_string.
std::string type_text(RecordType t) {
  const std::string_view m = type_mnemonic(t);
  return m.empty() ? "TYPE" + std::to_string(static_cast<std::uint16_t>(t)) : std::string(m);
}

std::optional<RecordType> parse_record_type(std::string_view text) noexcept {
  // Requiring more than four characters guarantees that digits[0] exists. A bare TYPE goes on to
  // the name lookup and finds nothing.
  if (text.size() > 4 && ascii_iequals(text.substr(0, 4), "TYPE")) {
    const std::string_view digits = text.substr(4);
    if (digits[0] >= '0' && digits[0] <= '9') {
      auto n = parse_int<std::uint16_t>(digits);
      if (n) return static_cast<RecordType>(*n);
      // Once a digit follows the prefix, the text counts as numeric, and a failed parse ends here
      // without trying the names.
      return std::nullopt;
    }
  }
  // The table is ordered by value, not by name, so this lookup has to be a linear scan.
  for (const TypeName& t : kTypeNames) {
    if (ascii_iequals(t.name, text)) return static_cast<RecordType>(t.value);
  }
  // These two names must match the special cases in type_mnemonic, or their text would not read
  // back.
  if (ascii_iequals(text, "TA")) return static_cast<RecordType>(32768);
  if (ascii_iequals(text, "DLV")) return static_cast<RecordType>(32769);
  return std::nullopt;
}

std::string class_text(DnsClass c) {
  switch (c) {
    case DnsClass::IN: return "IN";
    case DnsClass::CH: return "CH";
    case DnsClass::HS: return "HS";
    case DnsClass::NONE: return "NONE";
    case DnsClass::ANY: return "ANY";
  }
  // The enum can hold any 16-bit number, so values without a case, such as 42, end up here as
  // CLASS42.
  return "CLASS" + std::to_string(static_cast<std::uint16_t>(c));
}

std::string to_string(Rcode r) {
  switch (r) {
    case Rcode::NoError: return "NoError";
    case Rcode::FormErr: return "FormErr";
    case Rcode::ServFail: return "ServFail";
    case Rcode::NXDomain: return "NXDomain";
    case Rcode::NotImp: return "NotImp";
    case Rcode::Refused: return "Refused";
    case Rcode::YXDomain: return "YXDomain";
    case Rcode::YXRRSet: return "YXRRSet";
    case Rcode::NXRRSet: return "NXRRSet";
    case Rcode::NotAuth: return "NotAuth";
    case Rcode::NotZone: return "NotZone";
    case Rcode::BadVers: return "BADVERS";
    case Rcode::BadKey: return "BADKEY";
    case Rcode::BadTime: return "BADTIME";
    case Rcode::BadMode: return "BADMODE";
    case Rcode::BadName: return "BADNAME";
    case Rcode::BadAlg: return "BADALG";
    case Rcode::BadTrunc: return "BADTRUNC";
    case Rcode::BadCookie: return "BADCOOKIE";
  }
  // Reached for codes without an enumerator, for example 11, which gives Unknown(11).
  return unknown(static_cast<std::uint16_t>(r));
}

// The numbers must agree with SvcKey and with the cases in append_svc_value, which formats the
// value printed after this name. Key 7 gives key7.
std::string svc_key_text(std::uint16_t key) {
  switch (key) {
    case 0: return "mandatory";
    case 1: return "alpn";
    case 2: return "no-default-alpn";
    case 3: return "port";
    case 4: return "ipv4hint";
    case 5: return "ech";
    case 6: return "ipv6hint";
    default: return "key" + std::to_string(key);
  }
}

}  // namespace quarn::dns
