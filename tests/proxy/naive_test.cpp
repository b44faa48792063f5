// The Naive outbound's pieces that need no server: the padding header and
// count, the padded framing (through NaiveConn over in-memory streams), the
// CONNECT targets and the construction texts of the adapter.

#include <gtest/gtest.h>

#include <set>

#include "proxy/naive.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/scripted_conn.h"

namespace quarn {
namespace {

using test_support::ScriptedConn;
using Bytes = std::vector<std::uint8_t>;
using namespace std::string_view_literals;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---- Padding header and count -----------------------------------------------------------------

TEST(NaivePaddingHeader, LengthAndAlphabetFollowTheRandomWords) {
  struct Case {
    std::uint32_t r1, r2, r3;
    std::string expected;
  };
  const Case cases[] = {
      {0, 0, 0, "!!!!!!!!!!!!!!!!" + std::string(14, '~')},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, "}}}}}}}}}}}}}}}}" + std::string(45, '~')},
      // Groups lowest first: 0x76543210 gives the first eight characters in order.
      {1u << 27, 0x76543210u, 0xFEDCBA98u, "!#$()+<>?@[]^`{}" + std::string(15, '~')},
  };
  for (const auto& c : cases) EXPECT_EQ(naive::padding_header_from(c.r1, c.r2, c.r3), c.expected);
}

TEST(NaivePaddingHeader, GeneratedValuesKeepTheShape) {
  const std::string alphabet = "!#$()+<>?@[]^`{}";
  for (int i = 0; i < 200; ++i) {
    const std::string h = naive::generate_padding_header();
    ASSERT_GE(h.size(), 30u);
    ASSERT_LE(h.size(), 61u);
    for (std::size_t k = 0; k < 16; ++k) ASSERT_NE(alphabet.find(h[k]), std::string::npos) << h;
    for (std::size_t k = 16; k < h.size(); ++k) ASSERT_EQ(h[k], '~') << h;
  }
}

TEST(NaivePaddingCount, ResponseValues) {
  struct Case {
    const char* value;  // nullptr: header absent
    std::uint16_t count;
  };
  const Case cases[] = {{nullptr, 8}, {"12", 12},    {"+12", 12},   {"1", 1},   {"65535", 65535}, {"0", 8},
                        {"65536", 8}, {"70000", 8}, {"-3", 8},     {"-1", 8},  {"+", 8},         {"-", 8},
                        {"12a", 8},   {"", 8},      {" 12", 8},    {"1\x01", 8}, {"99999999999999999999", 8}};
  for (const auto& c : cases) {
    std::optional<std::string> v;
    if (c.value) v = c.value;
    EXPECT_EQ(naive::padding_count_from(v ? &*v : nullptr), c.count) << (c.value ? c.value : "(absent)");
  }
}

TEST(NaivePaddingCount, AdvertisedCounts) {
  EXPECT_EQ((naive::NaivePadding{0, 0, false}.advertised_count()), std::nullopt);
  EXPECT_EQ((naive::NaivePadding{0, 0, true}.advertised_count()), std::optional<std::uint16_t>(1));
  EXPECT_EQ((naive::NaivePadding{3, 3, true}.advertised_count()), std::optional<std::uint16_t>(3));
  std::set<std::uint16_t> seen;
  for (int i = 0; i < 400; ++i) {
    auto c = naive::NaivePadding{4, 7, true}.advertised_count();
    ASSERT_TRUE(c.has_value());
    ASSERT_GE(*c, 4);
    ASSERT_LE(*c, 7);
    seen.insert(*c);
  }
  EXPECT_EQ(seen.size(), 4u);
}

// ---- Framing ----------------------------------------------------------------------------------

Bytes frame(std::string_view payload, std::uint8_t padding, std::uint8_t fill = 0xEE) {
  Bytes out(3);
  naive::encode_frame_head(out.data(), static_cast<std::uint16_t>(payload.size()), padding);
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), padding, fill);
  return out;
}

// Reads everything from `conn` in reads of `chunk` bytes.
Task<IoResult<std::string>> read_all(ProxyConn& conn, std::size_t chunk) {
  std::string out;
  std::vector<std::uint8_t> buf(chunk);
  while (true) {
    auto n = co_await conn.poll_read(ByteSpan(buf));
    if (!n) co_return unexpected(std::move(n).error());
    if (*n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

struct ReadCase {
  const char* name;
  std::vector<Bytes> wire;  // the pieces the inner stream hands out
  std::uint32_t frames;
  std::size_t chunk;
  std::string expected;        // what the reader gets
  const char* error = nullptr;  // or the failure text
};

class NaiveFrameReads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(NaiveFrameReads, DeliverPayloadsOrTheTruncation) {
  const ReadCase& c = GetParam();
  NaiveConn conn("t:1", std::make_unique<ScriptedConn>(c.wire), c.frames);
  auto got = test_support::run(read_all(conn, c.chunk));
  if (c.error) {
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind(), IoErrorKind::UnexpectedEof);
    EXPECT_EQ(got.error().message(), c.error);
  } else {
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Every byte in its own piece: the state survives between reads.
std::vector<Bytes> single_bytes(const Bytes& b) {
  std::vector<Bytes> out;
  for (auto x : b) out.push_back(Bytes{x});
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, NaiveFrameReads,
    ::testing::Values(
        ReadCase{"two frames then plain", {join({frame("ab", 3), frame("cd", 0), bytes("\x00\x01plain"sv)})}, 2, 64,
                 std::string("abcd\x00\x01plain", 11)},
        ReadCase{"byte by byte", single_bytes(join({frame("hello", 7), frame("", 0), frame("x", 255), bytes("tail")})),
                 3, 64, "hellox" "tail"},
        ReadCase{"small caller buffer", {join({frame("abcdefghij", 2), bytes("zz")})}, 1, 3, "abcdefghijzz"},
        ReadCase{"padding only frame counts", {join({frame("", 5), bytes("\x00\x00\x00rest"sv)})}, 1, 64,
                 std::string("\x00\x00\x00rest", 7)},
        ReadCase{"clean end at a boundary", {frame("a", 1)}, 8, 64, "a"},
        ReadCase{"clean end before anything", {}, 8, 64, ""},
        ReadCase{"end inside the header", {Bytes{0x00}}, 8, 64, "", "naive stream ended inside padded frame header"},
        ReadCase{"end inside two header bytes", {Bytes{0x00, 0x05}}, 8, 64, "",
                 "naive stream ended inside padded frame header"},
        ReadCase{"end inside the payload", {Bytes{0x00, 0x05, 0x00, 'a', 'b'}}, 8, 64, "",
                 "naive stream ended inside padded frame payload"},
        ReadCase{"end inside the padding", {Bytes{0x00, 0x01, 0x04, 'a', 0, 0}}, 8, 64, "",
                 "naive stream ended inside padded frame padding"},
        ReadCase{"no padded frames at all", {bytes("\x00\x05\x00"sv)}, 0, 64, std::string("\x00\x05\x00", 3)}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

Task<IoResult<std::size_t>> write_once(ProxyConn& conn, std::string_view s) {
  co_return co_await conn.poll_write(ConstByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

TEST(NaiveFrameWrites, FramesTheFirstNWritesThenPassesBytesThrough) {
  auto inner = std::make_unique<ScriptedConn>();
  auto writes = inner->writes;
  NaiveConn conn("t:1", std::move(inner), 2);
  EXPECT_EQ(*test_support::run(write_once(conn, "")), 0u);  // consumes no frame
  EXPECT_EQ(*test_support::run(write_once(conn, "abc")), 3u);
  EXPECT_EQ(*test_support::run(write_once(conn, "de")), 2u);
  EXPECT_EQ(*test_support::run(write_once(conn, "plain")), 5u);
  ASSERT_EQ(writes->size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    const Bytes& w = (*writes)[i];
    const std::size_t len = (std::size_t{w[0]} << 8) | w[1];
    const std::size_t pad = w[2];
    ASSERT_EQ(w.size(), 3 + len + pad);
    EXPECT_EQ(std::string(w.begin() + 3, w.begin() + 3 + static_cast<long>(len)), i == 0 ? "abc" : "de");
    for (std::size_t k = 3 + len; k < w.size(); ++k) EXPECT_EQ(w[k], 0);
  }
  EXPECT_EQ((*writes)[2], bytes("plain"));
}

TEST(NaiveFrameWrites, ALargeWriteSendsOneFullFrame) {
  auto inner = std::make_unique<ScriptedConn>();
  auto writes = inner->writes;
  NaiveConn conn("t:1", std::move(inner), 8);
  const std::string big(70000, 'q');
  EXPECT_EQ(*test_support::run(write_once(conn, big)), 65535u);
  const Bytes all = ScriptedConn::joined(*writes);
  EXPECT_EQ(all[0], 0xFF);
  EXPECT_EQ(all[1], 0xFF);
  EXPECT_EQ(all.size(), 3u + 65535u + all[2]);
}

// A padded writer and a padded reader agree, whatever the chunking.
TEST(NaiveFrameWrites, RoundTripThroughTheReader) {
  auto inner = std::make_unique<ScriptedConn>();
  auto writes = inner->writes;
  NaiveConn writer("t:1", std::move(inner), 4);
  std::string sent;
  for (int i = 0; i < 7; ++i) {
    const std::string piece(static_cast<std::size_t>(100 * i + 1), static_cast<char>('a' + i));
    ASSERT_EQ(*test_support::run(write_once(writer, piece)), piece.size());
    sent += piece;
  }
  NaiveConn reader("t:1", std::make_unique<ScriptedConn>(single_bytes(ScriptedConn::joined(*writes))), 4);
  auto got = test_support::run(read_all(reader, 17));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, sent);
  EXPECT_EQ(reader.remote_destination(), "t:1");
}

// ---- Targets ----------------------------------------------------------------------------------

TEST(NaiveTargets, FromMetadata) {
  struct Case {
    const char* host;
    const char* ip;
    std::uint16_t port;
    const char* expected;  // or the error text
    bool ok;
  };
  const Case cases[] = {
      {"Example.COM", nullptr, 443, "Example.COM:443", true},
      {"2001:db8:0:0::1", nullptr, 8443, "[2001:db8::1]:8443", true},
      {"", "192.0.2.1", 53, "192.0.2.1:53", true},
      {"10.0.0.1", "192.0.2.9", 80, "10.0.0.1:80", true},
      {"", "2001:db8::7", 80, "[2001:db8::7]:80", true},
      {"a.example", nullptr, 0, "naive: metadata has no destination port", false},
      {"", nullptr, 80, "naive: metadata has no destination", false},
  };
  for (const auto& c : cases) {
    Metadata md;
    md.host = ShortStr(c.host);
    if (c.ip) md.destination_ip = IpAddr::parse(c.ip);
    md.destination_port = c.port;
    auto t = naive::target_from_metadata(md);
    if (c.ok) {
      ASSERT_TRUE(t.has_value()) << c.expected;
      EXPECT_EQ(*t, c.expected);
    } else {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().to_string(), std::string("Proxy error: ") + c.expected);
    }
  }
}

// ---- Construction -----------------------------------------------------------------------------

NaiveOptions base_options() {
  NaiveOptions o;
  o.name = "n";
  o.server = "198.51.100.7";
  o.port = 443;
  o.username = "u";
  o.password = "p";
  return o;
}

TEST(NaiveConstruction, RefusalTexts) {
  struct Case {
    const char* name;
    void (*edit)(NaiveOptions&);
    const char* error;
  };
  const Case cases[] = {
      {"server", [](NaiveOptions& o) { o.server.clear(); }, "naive: server must not be empty"},
      {"port", [](NaiveOptions& o) { o.port = 0; }, "naive: port must be non-zero"},
      {"username", [](NaiveOptions& o) { o.username.clear(); }, "naive: username must not be empty"},
      {"password", [](NaiveOptions& o) { o.password.clear(); }, "naive: password must not be empty"},
      {"range order", [](NaiveOptions& o) { o.padding = {9, 3, true}; }, "naive: padding minimum exceeds maximum"},
      {"range zero", [](NaiveOptions& o) { o.padding = {0, 5, true}; },
       "naive: explicit padding range must not include zero"},
      {"header name", [](NaiveOptions& o) { o.headers = {{"bad name", "v"}}; },
       "naive: invalid header name 'bad name': invalid HTTP header name"},
      {"header value", [](NaiveOptions& o) { o.headers = {{"X-A", "a\nb"}}; },
       "naive: invalid value for header 'x-a': failed to parse header value"},
      {"xhttp cronet",
       [](NaiveOptions& o) {
         o.xhttp.emplace();
         o.engine = NaiveEngine::Cronet;
       },
       "naive: XHTTP requires engine=native"},
      {"xhttp h3",
       [](NaiveOptions& o) {
         o.xhttp.emplace();
         o.transport = NaiveTransport::H3;
       },
       "naive: XHTTP carries the native H2 transport; QUIC/H3 is not supported"},
      {"xhttp ech",
       [](NaiveOptions& o) {
         o.xhttp.emplace();
         o.ech_config = Bytes{1};
       },
       "naive: XHTTP with inline ECH is not implemented"},
      {"xhttp alpn",
       [](NaiveOptions& o) {
         o.xhttp.emplace();
         o.alpn = {"h2", "http/1.1"};
       },
       "naive: XHTTP supports ALPN h2 only"},
      {"native auto", [](NaiveOptions& o) { o.transport = NaiveTransport::Auto; },
       "naive: native engine supports transport=tcp only; engine=chrome is required for QUIC"},
      {"cronet ech",
       [](NaiveOptions& o) {
         o.engine = NaiveEngine::Cronet;
         o.ech_config = Bytes{1};
       },
       "naive: inline ech-opts are not supported by Cronet"},
      {"cronet reality h3",
       [](NaiveOptions& o) {
         o.engine = NaiveEngine::Cronet;
         o.reality.emplace();
         o.prefer_transport_udp = NaiveTransport::H3;
       },
       "naive: Cronet H3 is not reliable with REALITY; use H2 and UoT"},
  };
  for (const auto& c : cases) {
    NaiveOptions o = base_options();
    c.edit(o);
    auto a = NaiveAdapter::create(std::move(o));
    ASSERT_FALSE(a.has_value()) << c.name;
    EXPECT_EQ(a.error(), c.error) << c.name;
  }
}

TEST(NaiveConstruction, AcceptedValues) {
  for (auto padding : {naive::NaivePadding{0, 0, true}, naive::NaivePadding{5, 5, true},
                       naive::NaivePadding{1, 65535, true}}) {
    NaiveOptions o = base_options();
    o.padding = padding;
    EXPECT_TRUE(NaiveAdapter::create(std::move(o)).has_value());
  }
  NaiveOptions o = base_options();
  o.username = std::string("\x01\xff user", 7);
  o.headers = {{"X-Tab", "a\tb\x80"}};
  o.alpn = {"http/1.1", "h2"};
  auto a = NaiveAdapter::create(std::move(o));
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ((*a)->addr(), "198.51.100.7:443");
  EXPECT_EQ((*a)->tls_alpn(), (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ((*a)->headers().front().first, "x-tab");
  EXPECT_FALSE((*a)->support_udp());
  EXPECT_EQ((*a)->adapter_type(), AdapterType::Naive);

  NaiveOptions v6 = base_options();
  v6.server = "2001:db8::1";
  v6.udp_mode = NaiveUdpMode::Auto;
  auto b = NaiveAdapter::create(std::move(v6));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ((*b)->addr(), "2001:db8::1:443");
  EXPECT_TRUE((*b)->support_udp());

  NaiveOptions cronet = base_options();
  cronet.engine = NaiveEngine::Cronet;
  cronet.transport = NaiveTransport::Auto;
  EXPECT_TRUE(NaiveAdapter::create(std::move(cronet)).has_value());
}

TEST(NaiveConstruction, ReceiveWindows) {
  struct Case {
    NaiveEngine engine;
    std::uint32_t configured;
    std::uint32_t stream;
    std::uint32_t connection;
  };
  const Case cases[] = {
      {NaiveEngine::Native, 0, 4194304, 16777216},      {NaiveEngine::Cronet, 0, 16777216, 16777216},
      {NaiveEngine::Native, 1000, 65535, 262140},       {NaiveEngine::Native, 70000, 70000, 280000},
      {NaiveEngine::Native, 4294967295u, 2147483647, 16777216},
  };
  for (const auto& c : cases) {
    NaiveOptions o = base_options();
    o.engine = c.engine;
    o.h2_receive_window = c.configured;
    auto a = NaiveAdapter::create(std::move(o));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ((*a)->tuning().stream_window, c.stream) << c.configured;
    EXPECT_EQ((*a)->tuning().connection_window, c.connection) << c.configured;
  }
}

TEST(NaiveConstruction, CronetSettingsThatHaveNoEffectAreWarnedOnce) {
  test_support::LogCapture capture;
  NaiveOptions o = base_options();
  o.engine = NaiveEngine::Cronet;
  o.skip_cert_verify = true;
  ASSERT_TRUE(NaiveAdapter::create(std::move(o)).has_value());
  auto warned = capture.starting_with("naive engine=chrome ignores skip-cert-verify");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields["proxy"], "n");

  NaiveOptions big = base_options();
  big.h2_receive_window = 4294967295u;
  ASSERT_TRUE(NaiveAdapter::create(std::move(big)).has_value());
  EXPECT_EQ(capture.starting_with("naive h2-receive-window is larger than HTTP/2 allows").size(), 1u);
}

// Releasing idle connections concerns the Cronet engine's routes; the
// native client's pool is not touched, nothing is scheduled or logged.
TEST(NaiveConstruction, NativeAdapterReleasesNoIdleConnections) {
  auto a = NaiveAdapter::create(base_options());
  ASSERT_TRUE(a.has_value());
  test_support::LogCapture capture;
  EXPECT_EQ((*a)->release_idle_connections(), 0u);
  EXPECT_EQ((*a)->release_idle_health_check_connections(), 0u);
  EXPECT_TRUE(capture.starting_with("").empty());
}

TEST(NaiveConstruction, UdpDisabledFailsBeforeAnyNetworkActivity) {
  auto a = NaiveAdapter::create(base_options());
  ASSERT_TRUE(a.has_value());
  Metadata md;
  md.destination_ip = IpAddr::parse("192.0.2.53");
  md.destination_port = 53;
  auto r = test_support::run((*a)->dial_udp(md, {}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Not supported: Naive UDP is disabled for this proxy");
}

}  // namespace
}  // namespace quarn
