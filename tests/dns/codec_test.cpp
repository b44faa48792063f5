/*
 * Exercises the DNS message codec from both ends: messages built in memory are encoded and
 * compared with hand-written bytes or decoded again, and hand-written bytes are decoded and
 * compared with expected text or errors. Most tests share one path, from a record factory into a
 * Message, through encode_ok to wire bytes, then through decode_ok back to a Message whose text
 * form is checked. Builders such as https_data, big_answer and chain_answer feed several tests, so
 * the sizes, TTLs and record orders they choose are part of what those tests expect. Later groups
 * cover size limits, EDNS, and the helpers that read addresses, CNAME chains, negative TTLs and
 * ECH data from answers.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dns/message.h"
#include "tests/dns/test_util.h"

namespace quarn::dns {
namespace {

using test::decode_ok;
using test::encode_ok;
using test::hex;
using test::ip;
using test::name;
using test::to_hex;

// Shared HTTPS fixture with keys 1 (alpn), 4 (ipv4hint), 5 (ech) and 6 (ipv6hint).
// SvcParamsTypedAccess counts these four parameters and StripSvcIpHints spells out their text, so
// adding or changing one means updating those tests too.
Svcb https_data() {
  Svcb s;
  // The target keeps its default, the root name, which prints as the "." after the priority and
  // stands for the owner name itself.
  s.priority = 1;
  const std::string_view alpn[] = {"h2", "h3"};
  EXPECT_TRUE(s.params.set_alpn(alpn));
  const IpAddr v4[] = {ip("192.0.2.1"), ip("192.0.2.2")};
  EXPECT_TRUE(s.params.set_ipv4_hint(v4));
  // Six bytes encode to eight base64 characters without padding, the "AEX+DQBB" expected in the
  // text forms; the hex form "0045fe0d0041" appears in the typed access and ECH lookup tests.
  const std::uint8_t ech[] = {0x00, 0x45, 0xfe, 0x0d, 0x00, 0x41};
  EXPECT_TRUE(s.params.set_ech(ech));
  const IpAddr v6[] = {ip("2001:db8::1")};
  EXPECT_TRUE(s.params.set_ipv6_hint(v6));
  return s;
}

// ---------------------------------------------------------------------------
// Every record kind survives encode and decode, with its text form.

struct RoundTripCase {
  Record record;
  // Expected presentation form of the record. It also labels the case in failure output, so it
  // should stay unique in the table.
  std::string text;
};

// Builds one row for each record shape under test. The Soa and Svcb values are prepared first
// because their parameters are added through setters that can fail; each setter result is checked
// here, so a refused parameter shows up at its source and not only as a text mismatch later.
std::vector<RoundTripCase> round_trip_cases() {
  Soa soa{name("ns1.example.com."), name("hostmaster.example.com."), 2024010101, 7200, 3600,
          1209600, 300};
  Svcb alias;
  // Priority 0 selects the alias form, which carries a target and, here, no parameters.
  alias.priority = 0;
  alias.target = name("svc.example.net.");
  Svcb service;
  service.priority = 16;
  service.target = name("svc.example.net.");
  // Keys 1 and 3 print by name, as mandatory="alpn,port". Both keys are also set below, so the
  // record does contain what it declares mandatory.
  const std::uint16_t mandatory[] = {1, 3};
  EXPECT_TRUE(service.params.set_mandatory(mandatory));
  const std::string_view alpn[] = {"h2"};
  EXPECT_TRUE(service.params.set_alpn(alpn));
  EXPECT_TRUE(service.params.set_no_default_alpn());
  EXPECT_TRUE(service.params.set_port(8443));
  // The last byte, 1, is not printable, so the text form has to switch from plain characters to a
  // decimal escape: "abc\001".
  const std::uint8_t opaque[] = {'a', 'b', 'c', 1};
  EXPECT_TRUE(service.params.set(65000, opaque));
  // An empty value prints as the bare key, key65001, with no equals sign, just as no-default-alpn
  // does.
  EXPECT_TRUE(service.params.set(65001, {}));
  return {
      {Record::address(name("a.example."), 300, ip("192.0.2.1")), "a.example. 300 IN A 192.0.2.1"},
      {Record::address(name("a.example."), 0, ip("2001:db8::53")), "a.example. 0 IN AAAA 2001:db8::53"},
      {Record::cname(name("www.example."), 60, name("cdn.example.net.")),
       "www.example. 60 IN CNAME cdn.example.net."},
      {Record::ns(name("example."), 86400, name("ns1.example.")), "example. 86400 IN NS ns1.example."},
      {Record::ptr(name("1.2.0.192.in-addr.arpa."), 1, name("host.example.")),
       "1.2.0.192.in-addr.arpa. 1 IN PTR host.example."},
      {Record::mx(name("example."), 3600, 10, name("mail.example.")),
       "example. 3600 IN MX 10 mail.example."},
      {Record::txt(name("example."), 5, Txt{{"v=spf1 -all", "", "q\"\\\x01\xff"}}),
       "example. 5 IN TXT \"v=spf1 -all\" \"\" \"q\\\"\\\\\\001\\255\""},
      {Record::soa(name("example.com."), 3600, soa),
       "example.com. 3600 IN SOA ns1.example.com. hostmaster.example.com. 2024010101 7200 3600 "
       "1209600 300"},
      {Record::srv(name("_sip._tcp.example."), 120, Srv{10, 5, 5060, name("sip.example.")}),
       "_sip._tcp.example. 120 IN SRV 10 5 5060 sip.example."},
      {Record::https(name("example.com."), 300, https_data()),
       "example.com. 300 IN HTTPS 1 . alpn=\"h2,h3\" ipv4hint=\"192.0.2.1,192.0.2.2\" "
       "ech=\"AEX+DQBB\" ipv6hint=\"2001:db8::1\""},
      {Record::svcb(name("_dns.example."), 300, alias), "_dns.example. 300 IN SVCB 0 svc.example.net."},
      {Record::svcb(name("_dns.example."), 300, service),
       "_dns.example. 300 IN SVCB 16 svc.example.net. mandatory=\"alpn,port\" alpn=\"h2\" "
       "no-default-alpn port=\"8443\" key65000=\"abc\\001\" key65001"},
      {Record::raw(name("example."), RecordType::CAA, 300,
                   {0, 5, 'i', 's', 's', 'u', 'e', 'c', 'a', '.', 'o', 'r', 'g'}),
       "example. 300 IN CAA \\# 13 0005697373756563612e6f7267"},
      {Record::raw(name("example."), static_cast<RecordType>(65280), 7, {0xde, 0xad}),
       "example. 7 IN TYPE65280 \\# 2 dead"},
      {Record::raw(name("example."), static_cast<RecordType>(999), 7, {}),
       "example. 7 IN TYPE999 \\# 0"},
  };
}

// Puts each record into each of the three record sections in turn and checks four things: the text
// before encoding, the text and data kind after decoding, that re-encoding reproduces the bytes,
// and that the uncompressed encoding decodes to the same message.
TEST(DnsCodec, RoundTripEveryRecordKind) {
  for (const auto& c : round_trip_cases()) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.record.to_text(), c.text);
    // Section 0 is answers, 1 is authorities and 2 is additionals; the two conditional chains
    // below must keep the same mapping, or records would be looked up in a section they were not
    // put in.
    for (int section = 0; section < 3; ++section) {
      Message m;
      m.header.id = 7;
      m.header.qr = true;
      // The question repeats the record's owner name, which gives the compressor an earlier copy
      // to point at even though the message holds a single record.
      m.questions.push_back(Question{c.record.name, c.record.type, DnsClass::IN});
      (section == 0 ? m.answers : section == 1 ? m.authorities : m.additionals).push_back(c.record);
      const auto wire = encode_ok(m);
      const Message back = decode_ok(wire);
      const auto& records = section == 0 ? back.answers : section == 1 ? back.authorities : back.additionals;
      // ASSERT, not EXPECT, because the next lines index records[0].
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].to_text(), c.text);
      // Equal text alone would not prove that a typed record came back typed, so the index of the
      // alternative held in data is compared as well.
      EXPECT_EQ(records[0].data.index(), c.record.data.index());
      // Encoding the decoded message gives the same bytes again.
      EXPECT_EQ(to_hex(encode_ok(back)), to_hex(wire));
      // And so does an encoding without compression, after decoding.
      const auto plain = encode_ok(m, EncodeOptions{.compress = false});
      // Compression may leave the size unchanged but must not increase it.
      EXPECT_LE(wire.size(), plain.size());
      // Texts are compared here, not bytes, because the two wire forms may differ in how names are
      // packed while describing the same message.
      EXPECT_EQ(decode_ok(plain).to_text(), back.to_text());
    }
  }
}

// ---------------------------------------------------------------------------
// Compression, byte for byte.

TEST(DnsCodec, CompressionCnameChainByteExact) {
  // The expected offsets add up as follows. The question name takes 17 bytes from offset 12 and
  // type plus class take 4, so the CNAME record starts at 33. Its 2-byte owner pointer and 10
  // fixed bytes put the target at 45, which is 0x2d, hence the pointer c02d in the address record.
  // The target shares no suffix with the question, so it is written in full: 17 bytes, length
  // 0x11.
  Message m;
  m.header.id = 0x1234;
  // The flags word becomes 8180: 0x8000 for qr, 0x0100 for rd and 0x0080 for ra.
  m.header.qr = m.header.rd = m.header.ra = true;
  m.questions.push_back(Question{name("www.example.com."), RecordType::A, DnsClass::IN});
  m.answers.push_back(Record::cname(name("www.example.com."), 300, name("cdn.example.net.")));
  m.answers.push_back(Record::address(name("cdn.example.net."), 60, ip("192.0.2.1")));
  const auto expected = hex(
      "1234 8180 0001 0002 0000 0000"
      "|03 777777 07 6578616d706c65 03 636f6d 00 | 0001 0001"               // question at 12
      "|c00c 0005 0001 0000012c 0011 03 63646e 07 6578616d706c65 03 6e6574 00"  // target at 45
      "|c02d 0001 0001 0000003c 0004 c0000201");
  EXPECT_EQ(to_hex(encode_ok(m)), to_hex(expected));
  // Decodes the hand-written bytes, not the encoder's output, so the decoder is checked
  // independently.
  const Message back = decode_ok(expected);
  ASSERT_EQ(back.answers.size(), 2u);
  EXPECT_EQ(back.answers[1].name.to_string(), "cdn.example.net.");
}

// Covers names inside MX and SOA data, which may be compressed, and names that share only a
// suffix. "mail" is written as a label followed by c00c, so the MX data is 2 + 5 + 2 = 9 bytes.
// The SOA data is 6 bytes for ns1, 13 for hostmaster and 20 for the five numbers: 39, or 0x27.
TEST(DnsCodec, CompressionSuffixesAndRdataNamesByteExact) {
  Message m;
  m.header.id = 0xabcd;
  m.header.qr = m.header.aa = true;
  m.questions.push_back(Question{name("example.com."), RecordType::MX, DnsClass::IN});
  m.answers.push_back(Record::mx(name("example.com."), 3600, 10, name("mail.example.com.")));
  m.authorities.push_back(Record::soa(
      name("example.com."), 3600,
      Soa{name("ns1.example.com."), name("hostmaster.example.com."), 2024010101, 7200, 3600, 1209600, 300}));
  // This owner equals the MX target, so it shrinks to one pointer to offset 43, c02b. The target
  // starts there because the MX record begins at 29 and has 12 bytes of owner pointer and fixed
  // fields plus the 2-byte preference before it.
  m.additionals.push_back(Record::address(name("mail.example.com."), 3600, ip("192.0.2.25")));
  const auto expected = hex(
      "abcd 8400 0001 0001 0001 0001"
      "|07 6578616d706c65 03 636f6d 00 | 000f 0001"                    // question at 12
      "|c00c 000f 0001 00000e10 0009 000a 04 6d61696c c00c"            // "mail" at 43
      "|c00c 0006 0001 00000e10 0027 03 6e7331 c00c 0a 686f73746d6173746572 c00c"
      " 78a3f175 00001c20 00000e10 00127500 0000012c"
      "|c02b 0001 0001 00000e10 0004 c0000219");
  EXPECT_EQ(to_hex(encode_ok(m)), to_hex(expected));
}

// Both answers reuse the question's name as owner and as target. The owners may become pointers,
// but the SRV and SVCB formats require targets in full, so the spelled-out name must occur exactly
// three times.
TEST(DnsCodec, SrvAndSvcbTargetsAreNeverCompressed) {
  Message m;
  m.questions.push_back(Question{name("t.example."), RecordType::SRV, DnsClass::IN});
  m.answers.push_back(Record::srv(name("t.example."), 1, Srv{0, 0, 1, name("t.example.")}));
  Svcb s;
  s.target = name("t.example.");
  m.answers.push_back(Record::https(name("t.example."), 1, s));
  const std::string wire = to_hex(encode_ok(m));
  const std::string full = "0174076578616d706c6500";  // t.example. uncompressed
  // Once in the question, once as the SRV target, once as the SVCB target.
  std::size_t count = 0;
  // Each search resumes one hex digit after the previous hit, so no later copy is skipped.
  for (std::size_t at = wire.find(full); at != std::string::npos; at = wire.find(full, at + 1)) ++count;
  EXPECT_EQ(count, 3u);
}

TEST(DnsCodec, CompressionIsByteExactNotCaseFolded) {
  // Names differing in case are written out, so decoding gives back the
  // exact bytes of every name.
  Message m;
  m.questions.push_back(Question{name("WWW.example.com."), RecordType::A, DnsClass::IN});
  m.answers.push_back(Record::address(name("www.example.com."), 1, ip("192.0.2.1")));
  const Message back = decode_ok(encode_ok(m));
  EXPECT_EQ(back.questions[0].name.to_string(), "WWW.example.com.");
  EXPECT_EQ(back.answers[0].name.to_string(), "www.example.com.");
}

// The answers bring 200 distinct owners and 200 distinct targets, far more names than an ordinary
// message. Whether or not the encoder remembers them all, the result must still decode to the same
// records and be smaller than the uncompressed form.
TEST(DnsCodec, CompressionTableFullStillCorrect) {
  Message m;
  m.header.qr = true;
  m.questions.push_back(Question{name("q.example."), RecordType::PTR, DnsClass::IN});
  for (int i = 0; i < 200; ++i) {
    m.answers.push_back(Record::ptr(name("n" + std::to_string(i) + ".example."), 1,
                                    name("t" + std::to_string(i) + ".target.example.")));
  }
  const auto wire = encode_ok(m);
  const Message back = decode_ok(wire);
  // The size check has to stop the test on failure, since the loop below indexes up to 199.
  ASSERT_EQ(back.answers.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(back.answers[static_cast<std::size_t>(i)].to_text(), m.answers[static_cast<std::size_t>(i)].to_text());
  }
  EXPECT_LT(wire.size(), encode_ok(m, EncodeOptions{.compress = false}).size());
}

// ---------------------------------------------------------------------------
// Decompression.

TEST(DnsCodec, DecompressesPointerChains) {
  // Question "example.com" at 12; answer owner "www" + pointer to 12 at 29;
  // its CNAME target is "a" + pointer to the owner (29): a chain of two.
  const auto wire = hex(
      "0001 8000 0001 0001 0000 0000"
      "|07 6578616d706c65 03 636f6d 00 0005 0001"
      "|03 777777 c00c 0005 0001 00000001 0004 01 61 c01d");
  const Message m = decode_ok(wire);
  ASSERT_EQ(m.answers.size(), 1u);
  EXPECT_EQ(m.answers[0].name.to_string(), "www.example.com.");
  // Reading starts with "a" at 45, jumps to 29 for "www", then to 12 for "example.com". Each jump
  // lands at a lower offset than the pointer it came from, which is what sets this chain apart
  // from the loops in the malformed input table.
  EXPECT_EQ(m.answers[0].target()->to_string(), "a.www.example.com.");
}

// ---------------------------------------------------------------------------
// Malformed input.

struct MalformedCase {
  std::string name;
  // Hex digits; the spaces and bars in the rows only separate fields for the reader and do not
  // become bytes.
  std::string wire;
  // Expected kind and number. The number is mostly a byte offset, but for TooManyRecords it is the
  // message length: the row with a count of ffff expects 27, from 12 header bytes, 11 bytes of
  // owner and fixed fields and 4 of data.
  Error error;
  // Expected error message, or empty when only kind and offset are compared. One row per message
  // wording is enough.
  std::string text;
};

// Each row breaks one rule and pins both the error kind and where it is reported. Name errors
// point at the offending length byte or pointer. Errors in a record's data are generally reported
// at the start of that data, while SVCB errors are reported at the start of the parameter
// concerned.
TEST(DnsCodec, MalformedInputTable) {
  // Each 3f is a length byte of 63, followed by 126 hex digits, or 63 bytes. Three such labels use
  // 192 bytes; the fourth, at 12 + 192 = 204, would bring the name to 256 plus the closing root
  // byte, over the limit of 255.
  const std::string name255 = "3f" + std::string(126, '6') + "3f" + std::string(126, '6') + "3f" +
                              std::string(126, '6') + "3f" + std::string(126, '6');
  // Many offsets recur. A record with a root owner at 12 has its data at 12 + 1 + 10 = 23, and
  // SVCB parameters follow the 2-byte priority and 1-byte root target at 26. The out-of-order row
  // has a 4-byte parameter first, so the second is reported at 30; the duplicate row has a 6-byte
  // one, giving 32. A pointer to a later offset inside the message, such as c010 found at 14,
  // counts as a loop, while c0ff, beyond the last byte, is out of range.
  const std::vector<MalformedCase> cases = {
      {"empty", "", {ErrorKind::Truncated, 0}, "dns message truncated at offset 0"},
      {"short header", "0001 0100 0000 0000 0000 00", {ErrorKind::Truncated, 0}, ""},
      {"question count without bytes", "0001 0100 0001 0000 0000 0000",
       {ErrorKind::TooManyRecords, 12}, "record counts exceed what a message of 12 bytes can hold"},
      {"label past the end", "0001 0100 0001 0000 0000 0000 | 07 61626364",
       {ErrorKind::Truncated, 12}, "dns message truncated at offset 12"},
      {"question type missing", "0001 0100 0001 0000 0000 0000 | 01 61 00 00 01",
       {ErrorKind::Truncated, 15}, ""},
      {"pointer past the end", "0001 0100 0001 0000 0000 0000 | c0ff 0001 00",
       {ErrorKind::PointerOutOfRange, 12},
       "compression pointer at offset 12 points past the end of the message"},
      {"pointer to itself", "0001 0100 0001 0000 0000 0000 | c00c 000100",
       {ErrorKind::PointerLoop, 12}, "compression pointer loop at offset 12"},
      {"pointer forward", "0001 0100 0001 0000 0000 0000 | 0161 c010 00 0001 0001",
       {ErrorKind::PointerLoop, 14}, ""},
      {"pointer chain back into a loop",
       // An unknown record at 12 whose data (at 23) holds "b" + a pointer
       // to 27; the record at 27 has its owner pointing at that data.
       "0001 0100 0000 0002 0000 0000"
       "|00 ff00 0001 00000000 0004 0162 c01b"
       "|c017 ff00 0001 00000000 0000",
       {ErrorKind::PointerLoop, 25}, ""},
      {"label type 01", "0001 0100 0001 0000 0000 0000 | 40 61 00 0001 0001",
       {ErrorKind::BadLabelType, 12}, "unsupported label type at offset 12"},
      {"label type 10", "0001 0100 0001 0000 0000 0000 | 80 61 00 0001 0001",
       {ErrorKind::BadLabelType, 12}, ""},
      {"name over 255 bytes", "0001 0100 0001 0000 0000 0000 |" + name255 + "00 0001 0001",
       {ErrorKind::NameTooLong, 204}, "name longer than 255 bytes at offset 204"},
      {"rdlength past the end",
       "0001 8100 0000 0001 0000 0000 | 00 0001 0001 00000001 0010 c0000201",
       {ErrorKind::Truncated, 23}, ""},
      {"A data of 3 bytes", "0001 8100 0000 0001 0000 0000 | 00 0001 0001 00000001 0003 c00002",
       {ErrorKind::RdataLength, 23}, "record data length mismatch at offset 23"},
      {"AAAA data of 4 bytes", "0001 8100 0000 0001 0000 0000 | 00 001c 0001 00000001 0004 c0000201",
       {ErrorKind::RdataLength, 23}, ""},
      {"CNAME with bytes after the name",
       "0001 8100 0000 0001 0000 0000 | 00 0005 0001 00000001 0004 01 61 00 ff",
       {ErrorKind::RdataLength, 23}, ""},
      {"CNAME name running past its data",
       "0001 8100 0000 0001 0000 0000 | 00 0005 0001 00000001 0002 03 61 6263 00",
       {ErrorKind::Truncated, 23}, ""},
      {"TXT string past its data", "0001 8100 0000 0001 0000 0000 | 00 0010 0001 00000001 0002 05 61",
       {ErrorKind::RdataLength, 23}, ""},
      {"SOA too short", "0001 8100 0000 0001 0000 0000 | 00 0006 0001 00000001 0004 00 00 0000",
       {ErrorKind::RdataLength, 23}, ""},
      {"too many records", "0001 8100 0000 ffff 0000 0000 | 00 0001 0001 00000001 0004 c0000201",
       {ErrorKind::TooManyRecords, 27}, ""},
      {"OPT in the answer section", "0001 8100 0000 0001 0000 0000 | 00 0029 1000 00000000 0000",
       {ErrorKind::BadOpt, 12}, "malformed OPT record at offset 12"},
      {"OPT with an owner name", "0001 8100 0000 0000 0000 0001 | 0161 00 0029 1000 00000000 0000",
       {ErrorKind::BadOpt, 12}, ""},
      {"two OPT records",
       "0001 8100 0000 0000 0000 0002 | 00 0029 1000 00000000 0000 | 00 0029 1000 00000000 0000",
       {ErrorKind::BadOpt, 23}, ""},
      {"OPT option past its data",
       "0001 8100 0000 0000 0000 0001 | 00 0029 1000 00000000 0006 000c 0004 0000",
       {ErrorKind::BadOpt, 23}, ""},
      {"OPT option header cut", "0001 8100 0000 0000 0000 0001 | 00 0029 1000 00000000 0002 000c",
       {ErrorKind::BadOpt, 23}, ""},
      {"SVCB keys out of order",
       "0001 8100 0000 0001 0000 0000 | 00 0040 0001 00000001 000b 0001 00 0005 0000 0002 0000",
       {ErrorKind::BadSvcParam, 30}, "malformed SVCB parameter at offset 30"},
      {"SVCB duplicate key",
       "0001 8100 0000 0001 0000 0000 | 00 0040 0001 00000001 000f 0001 00 0003 0002 0035 0003 0002 0035",
       {ErrorKind::BadSvcParam, 32}, ""},
      {"SVCB empty alpn id",
       "0001 8100 0000 0001 0000 0000 | 00 0041 0001 00000001 0008 0001 00 0001 0001 00",
       {ErrorKind::BadSvcParam, 26}, ""},
      {"SVCB port of 3 bytes",
       "0001 8100 0000 0001 0000 0000 | 00 0041 0001 00000001 000a 0001 00 0003 0003 000035",
       {ErrorKind::BadSvcParam, 26}, ""},
      {"SVCB ipv4hint of 5 bytes",
       "0001 8100 0000 0001 0000 0000 | 00 0041 0001 00000001 000c 0001 00 0004 0005 c000020100",
       {ErrorKind::BadSvcParam, 26}, ""},
      {"SVCB mandatory naming itself",
       "0001 8100 0000 0001 0000 0000 | 00 0041 0001 00000001 0009 0001 00 0000 0002 0000",
       {ErrorKind::BadSvcParam, 26}, ""},
      {"SVCB no-default-alpn with a value",
       "0001 8100 0000 0001 0000 0000 | 00 0041 0001 00000001 0009 0001 00 0002 0002 0000",
       {ErrorKind::BadSvcParam, 26}, ""},
      {"SVCB parameter cut", "0001 8100 0000 0001 0000 0000 | 00 0041 0001 00000001 0006 0001 00 0001 00",
       {ErrorKind::BadSvcParam, 26}, ""},
      {"SVCB value past its data",
       "0001 8100 0000 0001 0000 0000 | 00 0041 0001 00000001 0008 0001 00 0005 0009 00",
       {ErrorKind::BadSvcParam, 26}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto wire = hex(c.wire);
    auto r = decode(wire);
    // The streamed operand is evaluated only if the assertion fails, that is, when decode produced
    // a message, so reading r as a value is valid there.
    ASSERT_FALSE(r.has_value()) << r->to_text();
    EXPECT_EQ(r.error().kind, c.error.kind) << r.error().to_string();
    EXPECT_EQ(r.error().offset, c.error.offset) << r.error().to_string();
    // Rows without a text skip this comparison, so rewording a message affects only the rows that
    // quote it.
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().to_string(), c.text);
    }
    // Every prefix of a malformed message fails cleanly too.
    for (std::size_t n = 0; n < wire.size(); ++n) {
      // Lengths run from 0 to one byte short of the full message. The result is not inspected; the
      // loop requires only that decode returns for each cut.
      auto p = decode(std::span(wire).first(n));
      (void)p;
    }
  }
}

// Two inputs that look irregular but must decode. The first has four zero counts followed by two
// extra bytes. The second is an A record without its 4 address bytes, allowed because its class is
// ANY (00ff).
TEST(DnsCodec, TrailingBytesAndUpdateDeletionsAreAccepted) {
  // Bytes after the last record are ignored.
  auto m = decode_ok(hex("0001 0100 0000 0000 0000 0000 ffff"));
  EXPECT_EQ(m.header.id, 1);
  // Empty data with class ANY (an update deletion) is kept raw.
  m = decode_ok(hex("0001 2800 0000 0001 0000 0000 | 00 0001 00ff 00000000 0000"));
  ASSERT_EQ(m.answers.size(), 1u);
  // The flags word 2800 holds the opcode in bits 11 to 14: 0x2800 >> 11 is 5, Update.
  EXPECT_EQ(m.header.opcode, Opcode::Update);
  // The type still prints as A, but the data uses the generic form with a length of 0, since there
  // is no address to show.
  EXPECT_EQ(m.answers[0].to_text(), ". 0 ANY A \\# 0");
  // The encoder has to accept this pairing of type A with empty raw data as well, and give back
  // the input bytes unchanged.
  EXPECT_EQ(to_hex(encode_ok(m)), "00012800000000010000000000000100ff000000000000");
}

// The second member of Error is read according to the kind: an offset for LabelTooLong, a size
// limit for MessageTooLarge, a record type number for TypeMismatch (28 is AAAA), a response code
// for RcodeNeedsEdns and an InvalidWhat value for InvalidValue. A new kind needs a matching choice
// in to_string.
TEST(DnsCodec, ErrorTexts) {
  EXPECT_EQ((Error{ErrorKind::LabelTooLong, 3}).to_string(), "label longer than 63 bytes at offset 3");
  EXPECT_EQ((Error{ErrorKind::MessageTooLarge, 512}).to_string(), "dns message larger than 512 bytes");
  EXPECT_EQ((Error{ErrorKind::TypeMismatch, 28}).to_string(), "record data does not fit record type AAAA");
  EXPECT_EQ((Error{ErrorKind::RcodeNeedsEdns, 16}).to_string(), "response code 16 needs an EDNS record");
  EXPECT_EQ((Error{ErrorKind::InvalidValue, static_cast<std::uint32_t>(InvalidWhat::TxtString)}).to_string(),
            "invalid value: TXT string longer than 255 bytes");
  // This kind has no number to report, so the text ends without an offset.
  EXPECT_EQ(make_error(ErrorKind::EmptyLabel).to_string(), "empty label in name");
}

// ---------------------------------------------------------------------------
// Header bits and the encoder's own checks.

TEST(DnsCodec, HeaderBitsRoundTrip) {
  // Rounds 0 to 7 set a single flag each; round 8 sets no flag and uses a non-default opcode and
  // rcode instead. Testing one field at a time exposes a bit written to or read from a neighbour's
  // position.
  for (int bit = 0; bit < 9; ++bit) {
    Message m;
    m.header.id = static_cast<std::uint16_t>(0x100 + bit);
    // The order here must match the array got below, because both are indexed by the same bit
    // number.
    bool* flags[] = {&m.header.qr, &m.header.aa, &m.header.tc, &m.header.rd, &m.header.ra,
                     &m.header.z,  &m.header.ad, &m.header.cd};
    if (bit < 8) *flags[bit] = true;
    if (bit == 8) {
      m.header.opcode = Opcode::Notify;
      m.header.rcode = Rcode::Refused;
    }
    const auto wire = encode_ok(m);
    const Message back = decode_ok(wire);
    EXPECT_EQ(back.header.id, m.header.id);
    const bool* got[] = {&back.header.qr, &back.header.aa, &back.header.tc, &back.header.rd,
                         &back.header.ra, &back.header.z,  &back.header.ad, &back.header.cd};
    // Besides the flag that was set, the seven others must be clear. In round 8 no index equals
    // bit, so this expects eight clear flags next to the opcode and rcode.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(*got[i], i == bit) << bit << " " << i;
    EXPECT_EQ(back.header.opcode, m.header.opcode);
    EXPECT_EQ(back.header.rcode, m.header.rcode);
  }
  Message m;
  m.header.qr = m.header.rd = m.header.ra = true;
  m.header.rcode = Rcode::NXDomain;
  // Characters 4 to 7 of the hex are the flags bytes. NXDomain is 3 in the low four bits, so 8180
  // becomes 8183.
  EXPECT_EQ(to_hex(encode_ok(m)).substr(4, 4), "8183");
}

// One message is reused and its only answer replaced for each check, so that a single problem is
// present at a time and the error kind identifies it.
TEST(DnsCodec, EncoderRejectsInconsistentRecords) {
  Message m;
  Record r = Record::address(name("a."), 1, ip("192.0.2.1"));
  // The factory had set type A to match the IPv4 data. Changing the type afterwards creates the
  // mismatch, since the fields can be modified separately.
  r.type = RecordType::AAAA;
  m.answers.push_back(r);
  auto e = encode(m);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind, ErrorKind::TypeMismatch);
  // A TXT string has a one-byte length, so 256 characters is the first size that cannot be
  // written.
  m.answers[0] = Record::txt(name("a."), 1, Txt{{std::string(256, 'x')}});
  EXPECT_EQ(encode(m).error().kind, ErrorKind::InvalidValue);
  // OPT is carried by the edns member of Message; as an ordinary record it is refused, even with
  // raw data.
  m.answers[0] = Record::raw(name("a."), RecordType::OPT, 1, {});
  EXPECT_EQ(encode(m).error().kind, ErrorKind::TypeMismatch);
  // The record data length is a 16-bit field with a maximum of 65535, so 70000 bytes cannot be
  // described.
  m.answers[0] = Record::raw(name("a."), RecordType::TXT, 1, std::vector<std::uint8_t>(70000));
  EXPECT_EQ(encode(m).error().kind, ErrorKind::RdataTooLarge);
  // The oversized record has to go first, otherwise it could be reported in place of the response
  // code error.
  m.answers.clear();
  // BadCookie is 23, more than the four header bits can hold (0 to 15). The upper bits need an OPT
  // record and this message has none.
  m.header.rcode = Rcode::BadCookie;
  EXPECT_EQ(encode(m).error().kind, ErrorKind::RcodeNeedsEdns);
}

// Text is cut into strings of at most 255 bytes: 600 becomes 255 + 255 + 90, and joined() puts the
// pieces back without separators. Empty text still yields one empty string, because TXT data must
// contain at least one.
TEST(DnsCodec, TxtFromLongText) {
  const Txt t = Txt::from_text(std::string(600, 'x'));
  ASSERT_EQ(t.strings.size(), 3u);
  EXPECT_EQ(t.strings[0].size(), 255u);
  EXPECT_EQ(t.strings[2].size(), 90u);
  EXPECT_EQ(t.joined(), std::string(600, 'x'));
  EXPECT_EQ(Txt::from_text("").strings.size(), 1u);
}

// ---------------------------------------------------------------------------
// SVCB parameters in the wire format of RFC 9460 (its Appendix D vectors).

struct SvcbVector {
  std::string what;
  Svcb data;
  // Expected record data only, as spaced hex: priority, target and parameters, without owner or
  // fixed record fields.
  std::string rdata;
};

// Each block fills a fresh Svcb and lists its expected data; the loop at the end encodes it and
// then checks that decoding restores priority, target and parameters. A parameter on the wire is a
// 2-byte key, a 2-byte length and the value, so port 53 is 0003 0002 0035.
TEST(DnsCodec, SvcbWireFormatVectors) {
  std::vector<SvcbVector> cases;
  {
    Svcb s;
    s.priority = 0;
    s.target = name("foo.example.com.");
    cases.push_back({"alias form", s, "0000 03666f6f 076578616d706c65 03636f6d 00"});
  }
  {
    Svcb s;
    // Nothing is set, so this row also pins the defaults: priority 1 and the root target, three
    // bytes in total.
    cases.push_back({"service form, target is owner", s, "0001 00"});
  }
  {
    Svcb s;
    s.priority = 16;
    s.target = name("foo.example.com.");
    EXPECT_TRUE(s.params.set_port(53));
    cases.push_back({"port", s, "0010 03666f6f076578616d706c6503636f6d00 0003 0002 0035"});
  }
  {
    Svcb s;
    s.target = name("foo.example.com.");
    const std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    // 667 is 0x029b, a key with no named setter, so its value is stored as given.
    EXPECT_TRUE(s.params.set(667, hello));
    cases.push_back({"generic key", s, "0001 03666f6f076578616d706c6503636f6d00 029b 0005 68656c6c6f"});
  }
  {
    Svcb s;
    s.target = name("foo.example.com.");
    // The hints keep the order given, 16 bytes per address, which makes the value 0x20 long.
    const IpAddr v6[] = {ip("2001:db8::1"), ip("2001:db8::53:1")};
    EXPECT_TRUE(s.params.set_ipv6_hint(v6));
    cases.push_back({"two IPv6 hints", s,
                     "0001 03666f6f076578616d706c6503636f6d00 0006 0020"
                     " 20010db8000000000000000000000001 20010db8000000000000000000530001"});
  }
  {
    Svcb s;
    s.target = name("example.com.");
    const IpAddr v6[] = {ip("::ffff:198.51.100.100")};
    EXPECT_TRUE(s.params.set_ipv6_hint(v6));
    cases.push_back({"v4-mapped IPv6 hint", s,
                     "0001 076578616d706c6503636f6d00 0006 0010 00000000000000000000ffffc6336464"});
  }
  {
    // Parameters set out of order are kept sorted by key.
    Svcb s;
    s.priority = 16;
    s.target = name("foo.example.org.");
    const IpAddr v4[] = {ip("192.0.2.1")};
    EXPECT_TRUE(s.params.set_ipv4_hint(v4));
    // The alpn value is 9 bytes: a length byte and 2 characters for h2, then a length byte and 5
    // characters for h3-19.
    const std::string_view alpn[] = {"h2", "h3-19"};
    EXPECT_TRUE(s.params.set_alpn(alpn));
    // Given as 4, 1 but expected on the wire as 0001 0004: the list inside mandatory is sorted
    // too, in addition to the parameters themselves, which were set in the order 4, 1, 0.
    const std::uint16_t mandatory[] = {4, 1};
    EXPECT_TRUE(s.params.set_mandatory(mandatory));
    cases.push_back({"mandatory, alpn, ipv4hint", s,
                     "0010 03666f6f076578616d706c65036f726700"
                     " 0000 0004 0001 0004"
                     " 0001 0009 02 6832 05 68332d3139"
                     " 0004 0004 c0000201"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Record rec = Record::svcb(name("example.com."), 300, c.data);
    // The expected string goes through hex and back through to_hex only to drop its spaces.
    EXPECT_EQ(to_hex(test::rdata_bytes(rec)), to_hex(hex(c.rdata)));
    // And it reads back to the same parameters.
    Message m;
    m.answers.push_back(rec);
    const Message back = decode_ok(encode_ok(m));
    ASSERT_EQ(back.answers.size(), 1u);
    const Svcb* s = back.answers[0].svcb_data();
    // Stops here if the record did not decode as SVCB data, since s is dereferenced below.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->priority, c.data.priority);
    EXPECT_TRUE(s->target.same_bytes(c.data.target));
    EXPECT_EQ(s->params, c.data.params);
  }
}

// Reads the fixture through the typed getters, then changes a copy and compares it with the
// original. The original must stay untouched, as it is the reference for both whole-set
// comparisons.
TEST(DnsCodec, SvcParamsTypedAccess) {
  const Svcb s = https_data();
  EXPECT_EQ(s.params.size(), 4u);
  EXPECT_EQ(*s.params.alpn(), (std::vector<std::string>{"h2", "h3"}));
  EXPECT_EQ(s.params.ipv4_hint()->size(), 2u);
  EXPECT_EQ((*s.params.ipv4_hint())[1].to_string(), "192.0.2.2");
  EXPECT_EQ((*s.params.ipv6_hint())[0].to_string(), "2001:db8::1");
  EXPECT_EQ(to_hex(*s.params.ech()), "0045fe0d0041");
  // For port and mandatory, a missing key gives an empty optional. no-default-alpn has no value,
  // so its getter is a plain yes or no.
  EXPECT_FALSE(s.params.port().has_value());
  EXPECT_FALSE(s.params.no_default_alpn());
  EXPECT_FALSE(s.params.mandatory().has_value());
  Svcb t = s;
  EXPECT_TRUE(t.params.set_port(443));
  EXPECT_EQ(*t.params.port(), 443);
  EXPECT_TRUE(t.params.set_port(444));  // replaces
  EXPECT_EQ(*t.params.port(), 444);
  // Four fixture parameters plus one port: setting 444 over 443 must not add a second entry for
  // key 3.
  EXPECT_EQ(t.params.size(), 5u);
  // The result tells whether the key was present, so a second removal returns false.
  EXPECT_TRUE(t.params.remove(3));
  EXPECT_FALSE(t.params.remove(3));
  EXPECT_EQ(t.params, s.params);
  // Values that break a key's format are refused.
  const std::uint8_t three[] = {1, 2, 3};
  // Three bytes fit none of these keys: port (3) takes exactly 2, ipv4hint (4) a multiple of 4,
  // and no-default-alpn (2) takes no value.
  EXPECT_FALSE(t.params.set(3, three).has_value());
  EXPECT_FALSE(t.params.set(4, three).has_value());
  EXPECT_FALSE(t.params.set(2, three).has_value());
  // An empty protocol id would be a lone zero length byte, which the decoder rejects as well.
  const std::string_view empty_id[] = {""};
  EXPECT_FALSE(t.params.set_alpn(empty_id).has_value());
  const IpAddr wrong_family[] = {ip("2001:db8::1")};
  EXPECT_FALSE(t.params.set_ipv4_hint(wrong_family).has_value());
  // A refused value must leave the set as it was, without a partly written or removed entry.
  EXPECT_EQ(t.params, s.params);
}

// ---------------------------------------------------------------------------
// EDNS.

TEST(DnsCodec, EdnsOptionsClientSubnetAndExtendedRcode) {
  // Builds a query with two options, checks the OPT bytes and then the decoded form, and finally
  // sends a response code too large for the header through a reply.
  Edns e;
  e.udp_payload_size = 4096;
  e.dnssec_ok = true;
  // Only the first 24 bits are sent, so the host byte 77 is lost: three address bytes go out and
  // the decoded address is 198.51.100.0.
  ASSERT_TRUE(e.set_client_subnet(ClientSubnet{ip("198.51.100.77"), 24, 0}));
  e.set_option(EdnsOption{10, {1, 2, 3, 4, 5, 6, 7, 8}});
  Message m = make_query(name("example.com."), RecordType::A, {.id = 0x0102, .edns = e});
  // The OPT record starts at byte 29, after 12 header bytes, 13 for the name and 4 for type and
  // class; substr counts two hex digits per byte. Its data length, 0x17, is 23: 4 + 7 for the
  // client subnet and 4 + 8 for the cookie.
  const auto wire = encode_ok(m);
  // OPT: root, type 41, payload 4096, ttl with DO, then ECS (family 1,
  // /24, scope 0, three address bytes) and the cookie.
  EXPECT_EQ(to_hex(wire).substr(2 * 29),
            "0000291000000080000017" "000800070001180" "0c63364" "000a00080102030405060708");
  const Message back = decode_ok(wire);
  ASSERT_TRUE(back.edns.has_value());
  EXPECT_EQ(back.edns->udp_payload_size, 4096);
  EXPECT_TRUE(back.edns->dnssec_ok);
  EXPECT_EQ(back.edns->client_subnet(), (ClientSubnet{ip("198.51.100.0"), 24, 0}));
  EXPECT_EQ(back.edns->find(10)->data.size(), 8u);
  // Decoding moves the OPT record into the edns member, so it must not show up among the
  // additional records too.
  EXPECT_TRUE(back.additionals.empty());

  // An extended response code travels in the OPT record.
  Message r = make_reply(back, Rcode::BadVers);
  // The reply needs its own EDNS data here; without it, encoding BadVers fails with
  // RcodeNeedsEdns.
  r.edns = Edns{};
  const auto rwire = encode_ok(r);
  // BadVers is 16, binary 1 0000. The header keeps the low four bits, which are 0, and the OPT
  // record carries the remaining 1; the decoder joins them again.
  EXPECT_EQ(rwire[3] & 0xF, 0);
  const Message rback = decode_ok(rwire);
  EXPECT_EQ(rback.header.rcode, Rcode::BadVers);
  EXPECT_EQ(to_string(rback.header.rcode), "BADVERS");
}

// Prefix length decides how many address bytes are present. A /33 needs five bytes, and in the
// fifth only the top bit counts, so the ff of 2001:db8:ffff::1 is cut to 80.
TEST(DnsCodec, ClientSubnetForms) {
  const auto v6 = ClientSubnet{ip("2001:db8:ffff::1"), 33, 0}.to_option();
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(to_hex(v6->data), "0002" "21" "00" "20010db880");
  EXPECT_EQ(ClientSubnet::from_option(v6->data)->address.to_string(), "2001:db8:8000::");
  // An IPv4 prefix cannot exceed 32. The hex row further down with prefix byte 21, which is 33,
  // checks the same limit when reading.
  EXPECT_FALSE((ClientSubnet{ip("192.0.2.1"), 33, 0}).to_option().has_value());
  // Prefix 0x18 is 24 bits and needs three address bytes, but only c000 is given.
  EXPECT_FALSE(ClientSubnet::from_option(hex("0001 18 00 c000")).has_value());    // too few bytes
  EXPECT_FALSE(ClientSubnet::from_option(hex("0003 08 00 c0")).has_value());      // family
  EXPECT_FALSE(ClientSubnet::from_option(hex("0001 21 00 c0000201ff")).has_value());
  // Prefix 0 needs no address bytes at all, so four bytes form a complete option.
  EXPECT_EQ(ClientSubnet::from_option(hex("0001 00 00"))->source_prefix, 0);
}

// With pad_block set, the encoded message has to end on a multiple of that block, whatever the
// length of the name. Three names of different lengths are tried with each block size, and the
// padding option (12) must hold only zero bytes.
TEST(DnsCodec, EdnsPaddingToBlock) {
  for (std::uint16_t block : {128, 468}) {
    for (const char* host : {"a.", "example.com.", "a-rather-long-name.under.some.zone.example."}) {
      Edns e;
      e.pad_block = block;
      const Message m = make_query(name(host), RecordType::AAAA, {.edns = e});
      const auto wire = encode_ok(m);
      EXPECT_EQ(wire.size() % block, 0u) << host;
      const Message back = decode_ok(wire);
      const EdnsOption* pad = back.edns->find(12);
      // The option has to be found before its data is read.
      ASSERT_NE(pad, nullptr);
      EXPECT_EQ(pad->data, std::vector<std::uint8_t>(pad->data.size(), 0));
    }
  }
  // A size limit below the block keeps the message within the limit.
  Edns e;
  // The block would call for 468 bytes but the limit is 100, so the padding fills up to the limit
  // and the message comes out at exactly 100 bytes.
  e.pad_block = 468;
  const auto wire = encode_ok(make_query(name("a."), RecordType::A, {.edns = e}),
                              EncodeOptions{.max_size = 100});
  EXPECT_EQ(wire.size(), 100u);
}

// ---------------------------------------------------------------------------
// Queries, replies and truncation.

TEST(DnsCodec, QueryShape) {
  // The name is given without a trailing dot and still encodes as an absolute name ending in the
  // root byte. Flags 0100 hold only rd, and type 0041 is 65, HTTPS.
  const Message q = make_query(name("example.com"), RecordType::HTTPS, {.id = 0xbeef});
  EXPECT_EQ(to_hex(encode_ok(q)),
            "beef01000001000000000000" "076578616d706c6503636f6d00" "0041" "0001");
  // Random IDs are not all the same.
  std::uint16_t first = random_id();
  bool differs = false;
  // Stops at the first ID that differs; only 64 further draws all equal to the first would fail
  // the test.
  for (int i = 0; i < 64 && !differs; ++i) differs = random_id() != first;
  EXPECT_TRUE(differs);
  const Message q2 = make_query(name("example.com"), RecordType::A);
  EXPECT_TRUE(q2.header.rd);
  // A query has no OPT record unless the options ask for one.
  EXPECT_FALSE(q2.edns.has_value());
  EXPECT_FALSE(make_query(name("x."), RecordType::A, {.recursion_desired = false}).header.rd);
}

// Checks which parts of a query a reply copies. The ID, the questions with their letter case and
// class, and rd carry over. Opcode, AD, CD and the OPT record do not, although the query sets all
// of them.
TEST(DnsCodec, ReplyShapes) {
  // A query with opcode STATUS, CD, AD and an OPT record.
  Message q = make_query(name("Example.COM."), RecordType::TXT, {.id = 77, .edns = Edns{}});
  q.header.opcode = Opcode::Status;
  q.header.cd = q.header.ad = true;
  q.questions.push_back(Question{name("second."), RecordType::MX, DnsClass::CH});
  // The query takes a trip over the wire first, so replies are made from a decoded message, as for
  // one that was received.
  const Message query = decode_ok(encode_ok(q));

  struct Case {
    Rcode rcode;
    // Flags word in hex: 8180 is qr, rd and ra with opcode 0, and the last digit is the response
    // code, such as 3 for NXDomain.
    std::string flags;
  };
  for (const Case& c : {Case{Rcode::NoError, "8180"}, Case{Rcode::NXDomain, "8183"},
                        Case{Rcode::ServFail, "8182"}, Case{Rcode::Refused, "8185"}}) {
    const Message r = make_reply(query, c.rcode);
    const auto wire = encode_ok(r);
    // The first 24 digits are the whole header: ID 77 (004d), the flags, two questions and three
    // empty sections.
    EXPECT_EQ(to_hex(wire).substr(0, 24), "004d" + c.flags + "000200000000" "0000");
    const Message back = decode_ok(wire);
    ASSERT_EQ(back.questions.size(), 2u);
    EXPECT_EQ(back.questions[0].to_text(), "Example.COM. IN TXT");
    EXPECT_EQ(back.questions[1].to_text(), "second. CH MX");
    EXPECT_FALSE(back.edns.has_value());
  }
  // Shows that rd in the replies above was copied from the query and not simply switched on.
  Message no_rd = query;
  no_rd.header.rd = false;
  EXPECT_FALSE(make_reply(no_rd).header.rd);
}

TEST(DnsCodec, AddressReply) {
  // Both families are mixed on purpose. The A query must pick the two IPv4 addresses in their
  // given order, and the AAAA query below only the IPv6 one.
  const IpAddr addrs[] = {ip("2001:db8::1"), ip("192.0.2.1"), ip("192.0.2.2")};
  const Message q = make_query(name("host.example."), RecordType::A, {.id = 9});
  const Message r = make_address_reply(q, addrs, 60);
  const auto wire = encode_ok(r);
  EXPECT_EQ(to_hex(wire),
            "0009818000010002000000000" "4686f7374076578616d706c6500" "00010001"
            "c00c000100010000003c0004c0000201"
            "c00c000100010000003c0004c0000202");
  const Message q6 = make_query(name("host.example."), RecordType::AAAA, {.id = 9});
  const Message r6 = make_address_reply(q6, addrs, 1);
  ASSERT_EQ(r6.answers.size(), 1u);
  EXPECT_EQ(r6.answers[0].to_text(), "host.example. 1 IN AAAA 2001:db8::1");
  // A PTR reply for an address, as the server gives for its own addresses.
  const Message ptr_q = make_query(Name::reverse_pointer(ip("198.18.0.4")), RecordType::PTR);
  Message ptr = make_reply(ptr_q);
  ptr.answers.push_back(Record::ptr(ptr_q.questions[0].name, 1, name("fake.example.")));
  const Message ptr_back = decode_ok(encode_ok(ptr));
  EXPECT_EQ(ptr_back.answers[0].to_text(), "4.0.18.198.in-addr.arpa. 1 IN PTR fake.example.");
  EXPECT_EQ(ptr_back.questions[0].name.parse_reverse_pointer()->to_string(), "198.18.0.4");
}

// Builds a reply of known size for the limit tests: 12 header bytes, 14 for the name and 4 for
// type and class make 30, and each answer adds 16 (2-byte owner pointer, 10 fixed bytes, 4 address
// bytes). A different name would break the arithmetic there.
Message big_answer(int count) {
  Message m = make_reply(make_query(name("many.example."), RecordType::A, {.id = 5}));
  // The index is spread over the last two address bytes, so the addresses differ and a test can
  // tell which records were kept.
  for (int i = 0; i < count; ++i) {
    m.answers.push_back(Record::address(name("many.example."), 30,
                                        IpAddr::v4(10, 0, static_cast<std::uint8_t>(i / 256),
                                                   static_cast<std::uint8_t>(i % 256))));
  }
  return m;
}

// Exercises the size limit with and without truncate. Without it, a message that is too large is
// an error. With it, whole records are dropped from the end until the rest fits, and what was
// dropped decides whether TC is set.
TEST(DnsCodec, TruncationToSizeLimit) {
  Message m = big_answer(100);  // 30 + 100 * 16 bytes
  auto strict = encode(m, EncodeOptions{.max_size = 512});
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().to_string(), "dns message larger than 512 bytes");

  const auto wire = encode_ok(m, EncodeOptions{.max_size = 512, .truncate = true});
  EXPECT_LE(wire.size(), 512u);
  const Message back = decode_ok(wire);
  EXPECT_TRUE(back.header.tc);
  // 482 bytes remain after the question, room for 30 records of 16 bytes; the message ends at 510,
  // since a record is not split to use the last two.
  EXPECT_EQ(back.answers.size(), (512u - 30u) / 16u);
  // The last record kept must be the one at the same position in the source, so the cut was made
  // at the end of the list.
  EXPECT_EQ(back.answers.back().to_text(), m.answers[back.answers.size() - 1].to_text());

  // The OPT record is kept, room is made for it.
  m.edns = Edns{};
  const auto with_opt = encode_ok(m, EncodeOptions{.max_size = 512, .truncate = true});
  EXPECT_LE(with_opt.size(), 512u);
  const Message back2 = decode_ok(with_opt);
  EXPECT_TRUE(back2.header.tc);
  EXPECT_TRUE(back2.edns.has_value());
  // An empty OPT record takes 11 bytes, leaving 471 for answers: 29 records, one fewer than
  // before.
  EXPECT_EQ(back2.answers.size(), (512u - 30u - 11u) / 16u);

  // Dropping additional records does not set TC.
  Message extra = big_answer(2);
  // Two answers plus 100 additional records. The answers fit, so only additional records have to
  // go.
  for (int i = 0; i < 100; ++i) extra.additionals.push_back(extra.answers[0]);
  const Message back3 = decode_ok(encode_ok(extra, EncodeOptions{.max_size = 512, .truncate = true}));
  EXPECT_FALSE(back3.header.tc);
  EXPECT_EQ(back3.answers.size(), 2u);
  // After 30 bytes of header and question and 32 of answers, 450 bytes hold 28 additional records.
  EXPECT_EQ(back3.additionals.size(), (512u - 30u - 32u) / 16u);

  // Everything fits: nothing changes.
  EXPECT_EQ(encode_ok(big_answer(3), EncodeOptions{.max_size = 512, .truncate = true}),
            encode_ok(big_answer(3)));
  // Not even the question fits: an error either way.
  EXPECT_EQ(encode(m, EncodeOptions{.max_size = 20, .truncate = true}).error().kind,
            ErrorKind::MessageTooLarge);
}

// ---------------------------------------------------------------------------
// Reading answers.

Message chain_answer() {
  // Two CNAMEs lead to e1.cdn.example., with two IPv4 addresses and one IPv6. The second CNAME's
  // owner differs in case from the first one's target, so following the chain needs a
  // case-insensitive match. The unrelated record has the lowest TTL, 5, which reveals whether a
  // reader filters by name.
  Message m = make_reply(make_query(name("www.example.com."), RecordType::A));
  m.answers.push_back(Record::cname(name("www.example.com."), 300, name("edge.cdn.example.")));
  m.answers.push_back(Record::cname(name("EDGE.cdn.example."), 120, name("e1.cdn.example.")));
  m.answers.push_back(Record::address(name("e1.cdn.example."), 60, ip("192.0.2.10")));
  m.answers.push_back(Record::address(name("e1.cdn.example."), 90, ip("192.0.2.11")));
  m.answers.push_back(Record::address(name("unrelated.example."), 5, ip("192.0.2.99")));
  m.answers.push_back(Record::address(name("e1.cdn.example."), 90, ip("2001:db8::10")));
  return m;
}

// This reader takes the addresses of both families whatever their owner, so the unrelated record
// counts: four addresses come back and the lowest TTL is 5.
TEST(DnsCodec, CollectAddressesAndTtl) {
  const Message m = decode_ok(encode_ok(chain_answer()));
  std::vector<IpAddr> all;
  EXPECT_EQ(collect_answer_addresses(m, all), 5u);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3].to_string(), "2001:db8::10");
  std::vector<IpAddr> none;
  // A reply without address records gives no value, not a TTL of 0.
  EXPECT_FALSE(collect_answer_addresses(make_reply(m), none).has_value());
}

// Unlike the collector above, these helpers start from a name and use only records reached through
// its CNAME chain.
TEST(DnsCodec, CnameChains) {
  const Message m = decode_ok(encode_ok(chain_answer()));
  // The name differs from the record in case and has no trailing dot, yet must match.
  const CnameChain c = follow_cnames(m, name("WWW.example.com"));
  EXPECT_EQ(c.canonical.to_string(), "e1.cdn.example.");
  EXPECT_EQ(c.length, 2u);
  // The lower of the two CNAME TTLs, 300 and 120; address records are not part of this value.
  EXPECT_EQ(c.min_ttl, 120u);
  EXPECT_FALSE(c.looped);
  std::vector<IpAddr> v4;
  // The result is the lowest TTL on the whole path: 120 from the chain, then 60 and 90 from the A
  // records, so 60. For AAAA below it is the lower of 120 and 90.
  EXPECT_EQ(answer_addresses_for(m, name("www.example.com."), RecordType::A, v4), 60u);
  ASSERT_EQ(v4.size(), 2u);
  EXPECT_EQ(v4[1].to_string(), "192.0.2.11");
  std::vector<IpAddr> v6;
  EXPECT_EQ(answer_addresses_for(m, name("www.example.com."), RecordType::AAAA, v6), 90u);
  // No CNAME: the name itself.
  const CnameChain direct = follow_cnames(m, name("unrelated.example."));
  EXPECT_EQ(direct.length, 0u);
  // With no CNAME crossed, the minimum stays at the largest 32-bit value, so taking the lower of
  // it and an address TTL yields the address TTL.
  EXPECT_EQ(direct.min_ttl, 0xFFFFFFFFu);

  // The chain runs a, b, c and back to b. It does not return to its starting name, so a check
  // against the start alone would not end it.
  Message loop = make_reply(make_query(name("a."), RecordType::A));
  loop.answers.push_back(Record::cname(name("a."), 1, name("b.")));
  loop.answers.push_back(Record::cname(name("b."), 1, name("c.")));
  loop.answers.push_back(Record::cname(name("c."), 1, name("b.")));
  const CnameChain l = follow_cnames(loop, name("a."));
  EXPECT_TRUE(l.looped);
  std::vector<IpAddr> out;
  EXPECT_FALSE(answer_addresses_for(loop, name("a."), RecordType::A, out).has_value());
}

// The negative TTL is the lower of the SOA record's own TTL and the last Soa field: first 300
// against 900, then 100 against 300. Without an SOA record there is no value.
TEST(DnsCodec, NegativeTtlFromSoa) {
  Message m = make_reply(make_query(name("nope.example."), RecordType::A), Rcode::NXDomain);
  EXPECT_FALSE(negative_ttl(m).has_value());
  m.authorities.push_back(Record::soa(name("example."), 900,
                                      Soa{name("ns."), name("h."), 1, 2, 3, 4, 300}));
  EXPECT_EQ(negative_ttl(decode_ok(encode_ok(m))), 300u);
  m.authorities[0].ttl = 100;
  EXPECT_EQ(negative_ttl(m), 100u);
}

// Adds records one at a time, so each check shows what is passed over: first an HTTPS record whose
// ech value is empty, then an SVCB record with a proper value. The HTTPS record added last is the
// one found, even though it comes after both.
TEST(DnsCodec, EchConfigFromHttpsAnswer) {
  Message m = make_reply(make_query(name("example.com."), RecordType::HTTPS));
  Svcb no_ech;
  // C++ has no arrays of length zero, so a one-byte array supplies the pointer for a span of
  // length 0.
  const std::uint8_t empty[] = {0};
  EXPECT_TRUE(no_ech.params.set_ech(std::span(empty, 0)));
  m.answers.push_back(Record::cname(name("example.com."), 1, name("svc.example.com.")));
  m.answers.push_back(Record::https(name("svc.example.com."), 1, no_ech));
  EXPECT_FALSE(find_ech_config(decode_ok(encode_ok(m))).has_value());
  m.answers.push_back(Record::svcb(name("svc.example.com."), 1, https_data()));  // SVCB: ignored
  EXPECT_FALSE(find_ech_config(m).has_value());
  m.answers.push_back(Record::https(name("svc.example.com."), 1, https_data()));
  const Message back = decode_ok(encode_ok(m));
  auto ech = find_ech_config(back);
  ASSERT_TRUE(ech.has_value());
  EXPECT_EQ(to_hex(*ech), "0045fe0d0041");
}

// Removing the hints also has to remove keys 4 and 6 from mandatory, since a record must not
// declare a key mandatory that it lacks. If the list becomes empty, the whole parameter goes,
// because mandatory may not have an empty value.
TEST(DnsCodec, StripSvcIpHints) {
  struct Case {
    std::string what;
    // Keys to declare mandatory before stripping; an empty list leaves the parameter out.
    std::vector<std::uint16_t> mandatory;
    bool hints;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"hints dropped, order kept", {}, true, "1 . alpn=\"h2,h3\" ech=\"AEX+DQBB\""},
      {"mandatory keeps other keys", {1, 4}, true, "1 . mandatory=\"alpn\" alpn=\"h2,h3\" ech=\"AEX+DQBB\""},
      {"mandatory of hints only goes", {4, 6}, true, "1 . alpn=\"h2,h3\" ech=\"AEX+DQBB\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Svcb s = https_data();
    if (!c.mandatory.empty()) {
      ASSERT_TRUE(s.params.set_mandatory(c.mandatory));
    }
    Record r = Record::https(name("example.com."), 300, s);
    // Set to a class other than IN so that the check below can show the result comes back as IN,
    // while TTL and type are kept.
    r.rclass = DnsClass::CH;
    const Record stripped = strip_svc_ip_hints(r);
    EXPECT_EQ(stripped.rdata_text(), c.expected);
    EXPECT_EQ(stripped.rclass, DnsClass::IN);
    EXPECT_EQ(stripped.ttl, 300u);
    EXPECT_EQ(stripped.type, RecordType::HTTPS);
  }
  // Alias form and other records pass unchanged.
  Svcb alias;
  alias.priority = 0;
  alias.target = name("t.example.");
  EXPECT_EQ(strip_svc_ip_hints(Record::svcb(name("x."), 1, alias)).to_text(), "x. 1 IN SVCB 0 t.example.");
  const Record a = Record::address(name("x."), 1, ip("192.0.2.1"));
  EXPECT_EQ(strip_svc_ip_hints(a).to_text(), a.to_text());
}

// ---------------------------------------------------------------------------
// Names of numbers.

TEST(DnsCodec, TypeClassAndRcodeNames) {
  // Pins the texts for known and unknown numbers. to_string gives "Unknown(65280)" for an unknown
  // type, while type_text gives "TYPE65280", the form that parse_record_type can read back.
  EXPECT_EQ(to_string(RecordType::HTTPS), "HTTPS");
  EXPECT_EQ(to_string(RecordType::CAA), "CAA");
  EXPECT_EQ(to_string(static_cast<RecordType>(65280)), "Unknown(65280)");
  EXPECT_EQ(type_text(static_cast<RecordType>(65280)), "TYPE65280");
  EXPECT_EQ(to_string(static_cast<RecordType>(32769)), "DLV");
  EXPECT_EQ(parse_record_type("https"), RecordType::HTTPS);
  EXPECT_EQ(parse_record_type("TYPE65280"), static_cast<RecordType>(65280));
  // The TYPE prefix is matched without regard to case, and a number that belongs to a known type
  // gives that type.
  EXPECT_EQ(parse_record_type("Type1"), RecordType::A);
  // Record types are 16 bits wide, so 70000 must be refused and not wrapped to 4464.
  EXPECT_FALSE(parse_record_type("TYPE70000").has_value());
  EXPECT_FALSE(parse_record_type("BOGUS").has_value());
  EXPECT_EQ(class_text(DnsClass::CH), "CH");
  EXPECT_EQ(class_text(static_cast<DnsClass>(42)), "CLASS42");
  // Covers the header codes 0 to 10 and the extended codes from 16, plus two numbers without a
  // name: 11, in the gap between them, and 4095, the largest value the 12 bits of header and OPT
  // record can form.
  const std::vector<std::pair<int, std::string>> rcodes = {
      {0, "NoError"},   {1, "FormErr"},  {2, "ServFail"}, {3, "NXDomain"},  {4, "NotImp"},
      {5, "Refused"},   {6, "YXDomain"}, {7, "YXRRSet"},  {8, "NXRRSet"},   {9, "NotAuth"},
      {10, "NotZone"},  {16, "BADVERS"}, {17, "BADKEY"},  {18, "BADTIME"},  {19, "BADMODE"},
      {20, "BADNAME"},  {21, "BADALG"},  {22, "BADTRUNC"}, {23, "BADCOOKIE"}, {11, "Unknown(11)"},
      {4095, "Unknown(4095)"}};
  for (const auto& [code, text] : rcodes) EXPECT_EQ(to_string(static_cast<Rcode>(code)), text);
  EXPECT_EQ(svc_key_text(5), "ech");
  EXPECT_EQ(svc_key_text(9), "key9");
}

// Decodes messages of different sizes into one Message object. The longer one has six answers and
// the shorter three, so records left over from an earlier call would change the count or the text.
TEST(DnsCodec, DecodeIntoReusesTheMessage) {
  const auto a = encode_ok(chain_answer());
  const auto b = encode_ok(big_answer(3));
  Message m;
  ASSERT_TRUE(decode_into(a, m));
  const std::string text_a = m.to_text();
  ASSERT_TRUE(decode_into(b, m));
  EXPECT_EQ(m.answers.size(), 3u);
  ASSERT_TRUE(decode_into(a, m));
  // Equal text after the shorter message in between shows that the contents depend only on the
  // last input.
  EXPECT_EQ(m.to_text(), text_a);
  // A failed decode leaves an empty message, never a half-filled one
  // that looks valid.
  EXPECT_FALSE(decode_into(hex("0001"), m));
  EXPECT_TRUE(m.answers.empty());
  // Also when the failure comes after some records were read.
  ASSERT_TRUE(decode_into(a, m));
  // The last record is AAAA, so losing three bytes cuts its address after the question and five
  // answers are complete. m was filled just before, so the empty lists below must result from this
  // failed call.
  EXPECT_FALSE(decode_into(std::span(a).first(a.size() - 3), m));
  EXPECT_TRUE(m.questions.empty());
  EXPECT_TRUE(m.answers.empty());
  auto h = decode_header(a);
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(h->qr);
  EXPECT_FALSE(decode_header(hex("00")).has_value());
}

TEST(DnsCodec, MessageText) {
  Message m = chain_answer();
  // chain_answer uses a random ID, which would make the expected text differ from run to run.
  m.header.id = 1;
  // Keeps just the first CNAME record, so the expected text stays short.
  m.answers.resize(1);
  m.edns = Edns{};
  // Only the flags that are set are listed, and empty sections still print their heading. The EDNS
  // data has its own line before the question, with the default payload size of 1232, and is not
  // repeated under ADDITIONAL.
  EXPECT_EQ(m.to_text(),
            "id 1 opcode 0 rcode NoError flags qr rd ra\n"
            ";EDNS version 0 udp 1232\n"
            ";QUESTION\nwww.example.com. IN A\n"
            ";ANSWER\nwww.example.com. 300 IN CNAME edge.cdn.example.\n"
            ";AUTHORITY\n;ADDITIONAL\n");
}

}  // namespace
}  // namespace quarn::dns
