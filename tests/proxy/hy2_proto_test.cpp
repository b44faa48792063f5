// The Hysteria2 wire formats and their rules, case by case: variable-length
// integers, the TCP request and response, UDP messages (decoding checks in
// their order, fragmenting, reassembly with its bounds), the authentication
// values, the server address and the certificate pin.
#include <gtest/gtest.h>

#include <set>

#include "proxy/hy2_proto.h"

namespace quarn::proxy::hy2 {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Hy2Varint, ShortestEncodingsAndOverflow) {
  const std::pair<std::uint64_t, Bytes> cases[] = {
      {0, bytes({0x00})},
      {63, bytes({0x3f})},
      {64, bytes({0x40, 0x40})},
      {16383, bytes({0x7f, 0xff})},
      {16384, bytes({0x80, 0x00, 0x40, 0x00})},
      {1073741823, bytes({0xbf, 0xff, 0xff, 0xff})},
      {1073741824, bytes({0xc0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00})},
      {kMaxVarint, bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
  };
  for (const auto& [value, encoded] : cases) {
    Bytes out;
    ASSERT_TRUE(put_varint(out, value));
    EXPECT_EQ(out, encoded) << value;
    auto back = read_varint(encoded);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value, value);
    EXPECT_EQ(back->size, encoded.size());
    EXPECT_FALSE(read_varint(ConstByteSpan(encoded).first(encoded.size() - 1)));
  }
  Bytes out;
  auto r = put_varint(out, kMaxVarint + 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "protocol: QUIC varint overflow");
  // Longer forms than needed are read.
  EXPECT_EQ(read_varint(bytes({0x40, 0x05}))->value, 5u);
}

TEST(Hy2TcpRequest, Layout) {
  auto r = encode_tcp_request("example.test:443");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, cat(cat(bytes({0x44, 0x01, 0x10}), text("example.test:443")), bytes({0x00})));

  const std::string long_target(64, 'a');
  auto l = encode_tcp_request(long_target, text("hi"));
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, cat(cat(cat(bytes({0x44, 0x01, 0x40, 0x40}), text(long_target)), bytes({0x00})), text("hi")));

  for (std::size_t bad : {std::size_t{0}, std::size_t{2049}}) {
    auto e = encode_tcp_request(std::string(bad, 'x'));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().to_string(), "protocol: invalid TCP request address length");
  }
  EXPECT_TRUE(encode_tcp_request(std::string(2048, 'x')));
}

struct ResponseCase {
  const char* name;
  Bytes wire;
  TcpResponseReader::State state;
  std::string error;
  std::size_t consumed;
};

class Hy2TcpResponseTest : public ::testing::TestWithParam<ResponseCase> {};

Bytes with_lengths(std::uint8_t status, std::size_t message, std::size_t padding) {
  Bytes out{status};
  (void)put_varint(out, message);
  out.insert(out.end(), message, 'm');
  (void)put_varint(out, padding);
  out.insert(out.end(), padding, 'p');
  return out;
}

TEST_P(Hy2TcpResponseTest, WholeAndByteByByte) {
  const ResponseCase& c = GetParam();
  Bytes wire = c.wire;
  wire.push_back(0xaa);  // stream data after the response is not taken
  for (bool byte_by_byte : {false, true}) {
    TcpResponseReader reader;
    std::size_t taken = 0;
    if (byte_by_byte) {
      while (taken < wire.size() && reader.state() == TcpResponseReader::State::NeedMore) {
        taken += reader.feed(ConstByteSpan(wire).subspan(taken, 1));
      }
    } else {
      taken = reader.feed(wire);
    }
    EXPECT_EQ(reader.state(), c.state) << byte_by_byte;
    EXPECT_EQ(taken, c.consumed) << byte_by_byte;
    EXPECT_EQ(reader.error() ? reader.error()->to_string() : "", c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Hy2TcpResponseTest,
    ::testing::Values(
        ResponseCase{"ok", bytes({0, 0, 0}), TcpResponseReader::State::Done, "", 3},
        ResponseCase{"remote_error", cat(bytes({1, 5}), cat(text("hello"), bytes({0}))),
                     TcpResponseReader::State::Failed, "protocol: remote TCP error: hello", 8},
        ResponseCase{"bad_status_after_the_frame", cat(bytes({2, 2}), cat(text("no"), bytes({1, 'x'}))),
                     TcpResponseReader::State::Failed, "protocol: invalid TCP response status", 6},
        ResponseCase{"invalid_utf8_replaced", bytes({1, 2, 'a', 0xff, 0}), TcpResponseReader::State::Failed,
                     "protocol: remote TCP error: a\xEF\xBF\xBD", 5},
        ResponseCase{"message_2048", with_lengths(0, 2048, 0), TcpResponseReader::State::Done, "", 2052},
        ResponseCase{"message_2049", bytes({0, 0x48, 0x01}), TcpResponseReader::State::Failed,
                     "protocol: invalid TCP response message length", 3},
        ResponseCase{"padding_4096", with_lengths(0, 0, 4096), TcpResponseReader::State::Done, "", 4100},
        ResponseCase{"padding_4097", bytes({0, 0, 0x50, 0x01}), TcpResponseReader::State::Failed,
                     "protocol: invalid TCP response padding length", 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Hy2TcpResponse, WaitsForMoreBytes) {
  TcpResponseReader reader;
  EXPECT_EQ(reader.feed(bytes({0, 0x40})), 2u);
  EXPECT_EQ(reader.state(), TcpResponseReader::State::NeedMore);
  EXPECT_EQ(reader.feed(bytes({0x02, 'h', 'i', 0})), 4u);
  EXPECT_EQ(reader.state(), TcpResponseReader::State::Done);
}

struct DecodeCase {
  const char* name;
  Bytes datagram;
  std::string error;  // "" when it decodes
};

class Hy2DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Hy2DecodeTest, CheckOrder) {
  const DecodeCase& c = GetParam();
  auto r = decode_udp_message(c.datagram);
  if (c.error.empty()) {
    EXPECT_TRUE(r) << r.error().to_string();
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "protocol: " + c.error);
  }
}

Bytes header(std::initializer_list<int> length) { return cat(bytes({0, 0, 0, 1, 0, 2, 0, 1}), bytes(length)); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Hy2DecodeTest,
    ::testing::Values(DecodeCase{"eight_bytes", bytes({0, 0, 0, 0, 0, 0, 0, 0}), "UDP message too short"},
                      DecodeCase{"truncated_varint", header({0x40}), "truncated QUIC varint"},
                      DecodeCase{"zero_length", header({0x00}), "invalid UDP address length"},
                      DecodeCase{"huge_length_short_datagram", header({0x48, 0x01}), "invalid UDP address length"},
                      DecodeCase{"length_2048", cat(header({0x48, 0x00}), Bytes(2048, 'a')), ""},
                      DecodeCase{"truncated_address", cat(header({0x05}), text("abc")), "truncated UDP address"},
                      DecodeCase{"not_utf8", cat(header({0x02}), bytes({0xc3, 0x28})), "UDP address is not UTF-8"},
                      DecodeCase{"two_byte_length", cat(header({0x40, 0x05}), text("a:123")), ""},
                      DecodeCase{"empty_payload", cat(header({0x05}), text("a:123")), ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Hy2UdpMessage, RoundTrip) {
  UdpMessage m{0x01020304, 0x0506, 1, 3, "192.0.2.1:53", text("payload")};
  auto wire = encode_udp_message(m);
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->size(), 9 + 12 + 7u);
  auto back = decode_udp_message(*wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->session_id, m.session_id);
  EXPECT_EQ(back->packet_id, m.packet_id);
  EXPECT_EQ(back->fragment_id, 1);
  EXPECT_EQ(back->fragment_count, 3);
  EXPECT_EQ(back->address, m.address);
  EXPECT_EQ(back->payload, m.payload);
  m.payload.assign(4097, 0);
  EXPECT_EQ(encode_udp_message(m).error().to_string(), "protocol: UDP payload is too large");
}

TEST(Hy2Fragment, SizesAndLimits) {
  // 1000 bytes to a 12-byte target (header 21) fit the default limit.
  auto one = fragment_udp_packet(7, 1, "192.0.2.1:53", Bytes(1000, 1), 0);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].size(), 1021u);
  EXPECT_EQ((*one)[0][7], 1);  // fragment count

  // 3000 bytes with room 1176: 1176, 1176, 648.
  Bytes payload(3000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  auto three = fragment_udp_packet(7, 9, "192.0.2.1:53", payload, 1197);
  ASSERT_TRUE(three);
  ASSERT_EQ(three->size(), 3u);
  const std::size_t sizes[] = {1176, 1176, 648};
  Bytes joined;
  for (std::size_t i = 0; i < 3; ++i) {
    auto m = decode_udp_message((*three)[i]);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload.size(), sizes[i]);
    EXPECT_EQ(m->packet_id, 9);
    EXPECT_EQ(m->fragment_id, i);
    EXPECT_EQ(m->fragment_count, 3);
    joined.insert(joined.end(), m->payload.begin(), m->payload.end());
  }
  EXPECT_EQ(joined, payload);

  EXPECT_EQ(fragment_udp_packet(7, 1, "a:1", Bytes(4097), 0).error().to_string(),
            "protocol: UDP payload is too large");
  EXPECT_EQ(fragment_udp_packet(7, 1, "", Bytes(1), 0).error().to_string(), "protocol: invalid UDP address length");
  EXPECT_EQ(fragment_udp_packet(7, 1, std::string(100, 'a'), Bytes(1), 109).error().to_string(),
            "protocol: UDP address is too long for QUIC datagram");
  EXPECT_EQ(fragment_udp_packet(7, 1, "a:1", Bytes(4096), 14).error().to_string(),
            "protocol: UDP payload needs too many fragments");
}

TEST(Hy2Fragment, SizeLimit) {
  struct Case {
    std::uint64_t udp_mtu;
    std::optional<std::size_t> connection_max;
    std::size_t limit;
  };
  const Case cases[] = {
      {0, std::nullopt, 1197}, {0, 1300, 1197}, {1400, 1300, 1300}, {1000, std::nullopt, 1000},
      // A connection maximum of 0 counts as 1: nothing fits any more.
      {0, 0, 1}, {1000, 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(udp_size_limit(c.udp_mtu, c.connection_max), c.limit)
        << c.udp_mtu << " / " << (c.connection_max ? std::to_string(*c.connection_max) : "none");
  }
  // With the limit at 1 a send fails for its address.
  EXPECT_EQ(fragment_udp_packet(7, 1, "a:1", Bytes(1), udp_size_limit(0, 0)).error().to_string(),
            "protocol: UDP address is too long for QUIC datagram");
}

UdpMessage fragment(std::uint16_t packet, std::uint8_t id, std::uint8_t count, std::string payload) {
  return UdpMessage{1, packet, id, count, "192.0.2.1:53", text(payload)};
}

TEST(Hy2Reassembly, OrderDuplicatesAndResets) {
  Reassembler r;
  EXPECT_FALSE(*r.add(fragment(5, 2, 3, "c")));
  EXPECT_FALSE(*r.add(fragment(5, 0, 3, "a")));
  EXPECT_FALSE(*r.add(fragment(5, 0, 3, "x")));  // duplicate ignored
  EXPECT_FALSE(*r.add(fragment(5, 3, 3, "z")));  // id not below count: dropped
  auto whole = r.add(fragment(5, 1, 3, "b"));
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->payload, text("abc"));
  EXPECT_EQ(r.incomplete(), 0u);

  // A different count for the same packet id starts over.
  EXPECT_FALSE(*r.add(fragment(6, 0, 2, "a")));
  EXPECT_FALSE(*r.add(fragment(6, 0, 3, "A")));
  EXPECT_FALSE(*r.add(fragment(6, 1, 3, "B")));
  auto reset = r.add(fragment(6, 2, 3, "C"));
  ASSERT_TRUE(reset && *reset);
  EXPECT_EQ((*reset)->payload, text("ABC"));

  // Unfragmented messages pass straight through.
  auto single = r.add(fragment(7, 0, 1, "s"));
  ASSERT_TRUE(single && *single);
  EXPECT_EQ((*single)->payload, text("s"));
}

TEST(Hy2Reassembly, StaleAndExcessPacketsGo) {
  Reassembler r;
  const auto t0 = Reassembler::Clock::now();
  EXPECT_FALSE(*r.add(fragment(1, 0, 2, "a"), t0));
  EXPECT_FALSE(*r.add(fragment(2, 0, 2, "a"), t0 + std::chrono::seconds(10)));
  EXPECT_EQ(r.incomplete(), 2u);  // exactly 10 s old: kept
  EXPECT_FALSE(*r.add(fragment(3, 0, 2, "a"), t0 + std::chrono::seconds(10) + std::chrono::nanoseconds(1)));
  EXPECT_EQ(r.incomplete(), 2u);  // packet 1 went

  Reassembler bounded;
  for (std::uint16_t id = 0; id < 300; ++id) EXPECT_FALSE(*bounded.add(fragment(id, 0, 2, "a"), t0));
  EXPECT_EQ(bounded.incomplete(), Reassembler::kMaxIncomplete);
  // The oldest were evicted: packet 0's second half completes nothing.
  EXPECT_FALSE(*bounded.add(fragment(0, 1, 2, "b"), t0));
  auto recent = bounded.add(fragment(299, 1, 2, "b"), t0);
  ASSERT_TRUE(recent && *recent);

  Reassembler big;
  EXPECT_FALSE(*big.add(UdpMessage{1, 1, 0, 2, "a:1", Bytes(4000)}, t0));
  auto too_big = big.add(UdpMessage{1, 1, 1, 2, "a:1", Bytes(97)}, t0);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().to_string(), "protocol: reassembled UDP payload is too large");
}

TEST(Hy2Auth, PaddingUdpPermissionAndStatus) {
  std::size_t shortest = 100000, longest = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string p = auth_padding();
    shortest = std::min(shortest, p.size());
    longest = std::max(longest, p.size());
    for (char c : p) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << p;
  }
  EXPECT_GE(shortest, 256u);
  EXPECT_LE(longest, 2047u);
  EXPECT_LT(shortest, 400u);
  EXPECT_GT(longest, 1900u);

  for (const char* yes : {"1", "true", "TRUE", "True", "yes", "YES"}) EXPECT_TRUE(udp_permitted(yes)) << yes;
  for (const char* no : {"0", "false", "no", "", " yes", "yes ", "on", "2"}) EXPECT_FALSE(udp_permitted(no)) << no;

  EXPECT_EQ(auth_status_error(404).to_string(), "auth: authentication failed, status code: 404 Not Found");
  EXPECT_EQ(auth_status_error(200).to_string(), "auth: authentication failed, status code: 200 OK");
}

TEST(Hy2ServerTarget, Parse) {
  struct Case {
    const char* text;
    const char* host;
    std::uint16_t port;
    const char* error;
  };
  const Case cases[] = {
      {"[2001:db8::1]:443", "2001:db8::1", 443, nullptr},
      {"192.0.2.1:0", "192.0.2.1", 0, nullptr},
      {"example.test:+8443", "example.test", 8443, nullptr},
      {"example.test:0", nullptr, 0, "config: server port must be non-zero"},
      {"2001:db8::1:443", nullptr, 0, "config: invalid server address, bracket IPv6 literals: 2001:db8::1:443"},
      {":443", nullptr, 0, "config: invalid server address, bracket IPv6 literals: :443"},
      {"example.test", nullptr, 0, "config: server address has no port: example.test"},
      {"example.test:", nullptr, 0,
       "config: invalid server port in 'example.test:': cannot parse integer from empty string"},
      {"example.test:4x3", nullptr, 0, "config: invalid server port in 'example.test:4x3': invalid digit found in string"},
      {"example.test:65536", nullptr, 0,
       "config: invalid server port in 'example.test:65536': number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    auto r = ServerTarget::parse(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(Hy2Pin, Parse) {
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string colons;
  for (std::size_t i = 0; i < hex.size(); i += 2) colons += (i ? ":" : "") + hex.substr(i, 2);
  std::string upper = colons;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  for (const std::string& ok : {hex, " sha256=" + hex + "\n", "SHA256=" + upper, colons}) {
    auto r = parse_pin(ok);
    ASSERT_TRUE(r) << ok;
    ASSERT_TRUE(*r) << ok;
    EXPECT_EQ((**r)[0], 0x01);
    EXPECT_EQ((**r)[31], 0xef);
  }
  auto blank = parse_pin("  \t");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(*blank);
  for (const std::string& bad : {"Sha256=" + hex, hex.substr(2), hex + "00", "zz" + hex.substr(2)}) {
    auto r = parse_pin(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(), "config: pin-sha256/fingerprint must be a SHA-256 hex digest");
  }
}

TEST(Hy2Error, Forms) {
  EXPECT_EQ(Error::closed().to_string(), "closed");
  EXPECT_EQ(Error::closed().debug_string(), "Closed");
  EXPECT_EQ(Error::protocol("x").debug_string(), "Protocol(\"x\")");
  const IoError io(IoErrorKind::TimedOut, "slow");
  EXPECT_EQ(Error::io(io).to_string(), io.to_string());
  EXPECT_EQ(Error::io(io).to_io_error().kind(), IoErrorKind::TimedOut);
  const IoError other = Error::auth("no").to_io_error();
  EXPECT_EQ(other.kind(), IoErrorKind::Other);
  EXPECT_EQ(other.to_string(), "auth: no");
}

}  // namespace
}  // namespace quarn::proxy::hy2
