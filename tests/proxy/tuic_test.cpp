// TUIC without a server: the wire codec, fragmenting, the received-packet
// parser, reassembly with its limits and drops (on a clock of the test's),
// the pin and duration texts, the adapter's checks and the `type: tuic`
// builder, as tables.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/wrapped_proxy.h"
#include "config/proxy_parser.h"
#include "proxy/tuic.h"
#include "proxy/tuic_receive.h"
#include "quic/connection.h"
#include "tests/support/fixed_resolver.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

namespace quarn::proxy::tuic {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

std::string hex(ConstByteSpan v) {
  std::string out;
  for (auto b : v) out += fmt::format("{:02x}", b);
  return out;
}

SocketAddr v4(int port) { return SocketAddr(IpAddr::v4(1, 2, 3, 4), static_cast<std::uint16_t>(port)); }
SocketAddr v6(int port) { return SocketAddr(*IpAddr::parse("2001:db8::1"), static_cast<std::uint16_t>(port)); }

// ---- addresses and commands -----------------------------------------------------------------

TEST(TuicWire, AddressEncodingAndText) {
  struct Case {
    TuicAddress address;
    std::string encoded;
    std::string text;
  };
  const Case cases[] = {
      {TuicAddress::none(), "ff", "none"},
      {TuicAddress::domain("a.b", 443), "0003612e6201bb", "a.b:443"},
      {TuicAddress::socket(v4(80)), "01010203040050", "1.2.3.4:80"},
      {TuicAddress::socket(v6(53)), "0220010db80000000000000000000000010035", "[2001:db8::1]:53"},
      {TuicAddress::domain(std::string(255, 'x'), 1), "00ff" + hex(std::vector<std::uint8_t>(255, 'x')) + "0001",
       std::string(255, 'x') + ":1"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(c.address.encode(out)) << c.text;
    EXPECT_EQ(hex(out), c.encoded) << c.text;
    EXPECT_EQ(out.size(), c.address.encoded_size()) << c.text;
    EXPECT_EQ(c.address.to_string(), c.text);
    auto back = decode_address(out, 0);
    ASSERT_TRUE(back) << c.text << ": " << back.error();
    EXPECT_EQ(back->address, c.address) << c.text;
    EXPECT_EQ(back->next, out.size()) << c.text;
  }
  std::vector<std::uint8_t> out{9};
  auto refused = TuicAddress::domain(std::string(256, 'x'), 1).encode(out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "tuic: destination hostname exceeds 255 bytes");
  EXPECT_EQ(out.size(), 1u);
}

TEST(TuicWire, AddressDecodeRefusals) {
  struct Case {
    std::vector<std::uint8_t> data;
    std::string reason;
  };
  const Case cases[] = {
      {{}, "missing address type"},
      {bytes({0x00}), "missing domain length"},
      {bytes({0x00, 3, 'a', 'b'}), "truncated domain"},
      {bytes({0x00, 2, 0xc3, 0x28, 0, 1}), "invalid domain: invalid utf-8 sequence of 1 bytes from index 0"},
      {bytes({0x00, 1, 'a', 0}), "missing domain port"},
      {bytes({0x01, 1, 2, 3, 4, 0}), "truncated IPv4 address"},
      {bytes({0x02, 1, 2, 3}), "truncated IPv6 address"},
      {bytes({0x07}), "invalid address type 0x07"},
  };
  for (const auto& c : cases) {
    auto r = decode_address(c.data, 0);
    ASSERT_FALSE(r) << c.reason;
    EXPECT_EQ(r.error(), c.reason);
  }
}

TEST(TuicWire, Commands) {
  std::array<std::uint8_t, 16> uuid{};
  uuid.fill(0x11);
  std::array<std::uint8_t, 32> token{};
  token.fill(0x22);
  const auto a5 = authenticate_v5(uuid, token);
  EXPECT_EQ(a5.size(), 50u);
  EXPECT_EQ(hex(a5), "0500" + std::string(32, '1') + std::string(64, '2'));
  const auto a4 = authenticate_v4(token);
  EXPECT_EQ(hex(a4), "0400" + std::string(64, '2'));
  EXPECT_EQ(hex(kHeartbeatV5), "0504");
  EXPECT_EQ(hex(dissociate_command(true, 0x5678)), "05035678");
  EXPECT_EQ(hex(dissociate_command(false, 0x12345678)), "040312345678");
  EXPECT_EQ(hex(*connect_command(true, TuicAddress::socket(v4(443)))), "0501010102030401bb");
  EXPECT_EQ(hex(*connect_command(false, TuicAddress::domain("h", 80))), "0401000168" "0050");
  EXPECT_EQ(format_v4_response({4, 0xff, 1}), "[04, ff, 01]");
}

// ---- received packets -------------------------------------------------------------------

TEST(TuicWire, ReceivedPacketParsing) {
  // 05 02 assoc pkt total frag size addr payload
  auto v5 = [](int total, int frag, int size, std::vector<std::uint8_t> tail) {
    auto f = bytes({5, 2, 0x12, 0x34, 0, 7, total, frag, size >> 8, size & 0xff});
    f.insert(f.end(), tail.begin(), tail.end());
    return f;
  };
  struct Case {
    bool v5;
    std::vector<std::uint8_t> frame;
    std::string error;  // empty: parses
  };
  const Case cases[] = {
      {true, std::vector<std::uint8_t>(10, 5), "frame is too short"},
      {true, v5(1, 0, 1, bytes({0xff, 0xaa})), ""},
      {true, bytes({4, 2, 0, 0, 0, 1, 0, 0, 0xff, 0, 0}), "unexpected command"},
      {true, bytes({5, 4, 0, 0, 0, 1, 0, 0, 0xff, 0, 0}), "unexpected command"},
      {true, v5(2, 2, 1, bytes({0xff, 0xaa})), "invalid fragment counters"},
      {true, v5(65, 0, 1, bytes({0xff, 0xaa})), "invalid fragment counters"},
      {true, v5(64, 63, 1, bytes({0xff, 0xaa})), ""},
      {true, v5(1, 0, 2, bytes({0xff, 0xaa})), "payload length mismatch: declared 2, frame has 1"},
      {true, v5(1, 0, 1, bytes({0xff, 0xaa, 0xbb})), "payload length mismatch: declared 1, frame has 2"},
      {true, v5(1, 0, 0, bytes({0x09})), "invalid address type 0x09"},
      {false, std::vector<std::uint8_t>(8, 4), "frame is too short"},
      {false, bytes({4, 2, 0, 0, 0, 9, 0, 1, 0xff, 0xcc}), ""},
      {false, bytes({5, 2, 0, 0, 0, 9, 0, 1, 0xff, 0xcc}), "unexpected command"},
  };
  for (const auto& c : cases) {
    auto r = parse_packet(c.v5, c.frame);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << hex(c.frame) << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << hex(c.frame);
      EXPECT_EQ(r.error(), c.error) << hex(c.frame);
    }
  }
  const auto frame = v5(3, 1, 2, bytes({0x01, 9, 8, 7, 6, 0, 53, 0xaa, 0xbb}));
  auto ok = parse_packet(true, frame);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->assoc_id, 0x1234u);
  EXPECT_EQ(ok->packet_id, 7);
  EXPECT_EQ(ok->frag_total, 3);
  EXPECT_EQ(ok->frag_id, 1);
  EXPECT_EQ(ok->address.to_string(), "9.8.7.6:53");
  EXPECT_EQ(hex(ok->payload), "aabb");
  const auto frame4 = bytes({4, 2, 0x12, 0x34, 0x56, 0x78, 0, 1, 0xff, 0xcc});
  auto four = parse_packet(false, frame4);
  ASSERT_TRUE(four);
  EXPECT_EQ(four->assoc_id, 0x12345678u);
  EXPECT_EQ(four->packet_id, 0);
  EXPECT_EQ(four->frag_total, 1);
}

// ---- fragmenting ------------------------------------------------------------------------

TEST(TuicWire, FragmentSizes) {
  struct Case {
    bool v5;
    SocketAddr to;
    std::size_t payload;
    std::uint64_t max;
    std::vector<std::size_t> pieces;  // empty: refused with `error`
    std::string error;
  };
  const Case cases[] = {
      {true, v4(1), 1235, 1252, {1235}, ""},
      {true, v4(1), 1236, 1252, {1235, 1}, ""},
      {true, v4(1), 0, 1252, {0}, ""},
      {true, v4(1), 1235 + 63 * 1241, 1252, {}, ""},
      {true, v4(1), 1235 + 63 * 1241 + 1, 1252, {}, "tuic: UDP payload requires 65 fragments, limit is 64"},
      {true, v4(1), 10, 17, {}, "tuic: UDP packet size leaves no payload capacity"},
      {true, v6(1), 10, 28, {}, "tuic: UDP packet size is smaller than header"},
      {false, v4(1), 1237, 1252, {1237}, ""},
      {false, v4(1), 1238, 1252, {}, "tuic v4 UDP packet is 1253 bytes, max-udp-relay-packet-size is 1252"},
      {false, v6(1), 70000, 1400, {}, "tuic v4 UDP packet exceeds 65535 bytes"},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> payload(c.payload, 0x5a);
    auto frames = build_packet_frames(c.v5, 3, 9, c.to, payload, c.max);
    const std::string what = fmt::format("v{} payload {} max {}", c.v5 ? 5 : 4, c.payload, c.max);
    if (!c.error.empty()) {
      ASSERT_FALSE(frames) << what;
      EXPECT_EQ(frames.error().text(), c.error) << what;
      continue;
    }
    ASSERT_TRUE(frames) << what << ": " << frames.error().to_string();
    if (c.pieces.empty()) {
      EXPECT_EQ(frames->size(), 64u) << what;
    } else {
      ASSERT_EQ(frames->size(), c.pieces.size()) << what;
    }
    // Every frame parses back; joined in order they give the payload.
    std::size_t total = 0;
    for (std::size_t k = 0; k < frames->size(); ++k) {
      const auto& f = (*frames)[k];
      EXPECT_LE(f.size(), c.max) << what << " fragment " << k;
      auto back = parse_packet(c.v5, f);
      ASSERT_TRUE(back) << what << ": " << back.error();
      EXPECT_EQ(back->frag_id, k);
      EXPECT_EQ(back->frag_total, frames->size());
      EXPECT_EQ(back->packet_id, c.v5 ? 9 : 0);
      EXPECT_EQ(back->address.is_none(), k > 0) << what;
      if (!c.pieces.empty()) EXPECT_EQ(back->payload.size(), c.pieces[k]) << what;
      total += back->payload.size();
    }
    EXPECT_EQ(total, c.payload) << what;
  }
}

// ---- receiving: reassembly, its limits and the drops ----------------------------------------

// A version-5 Packet frame of association 1: `size` payload bytes of `fill`.
std::vector<std::uint8_t> packet(int pkt, int total, int frag, const TuicAddress& addr, std::size_t size,
                                 std::uint8_t fill) {
  auto f = bytes({5, 2, 0, 1, pkt >> 8, pkt & 0xff, total, frag, static_cast<int>(size >> 8),
                  static_cast<int>(size & 0xff)});
  EXPECT_TRUE(addr.encode(f));
  f.insert(f.end(), size, fill);
  return f;
}

// The payload as runs: "61x2 62x3".
std::string runs(ConstByteSpan p) {
  std::string out;
  for (std::size_t i = 0; i < p.size();) {
    std::size_t j = i;
    while (j < p.size() && p[j] == p[i]) ++j;
    out += fmt::format("{}{:02x}x{}", out.empty() ? "" : " ", p[i], j - i);
    i = j;
  }
  return out;
}

TEST(TuicReceive, ReassemblyLimitsAndDrops) {
  using std::chrono::milliseconds;
  const TuicAddress a = TuicAddress::socket(v4(53));
  const TuicAddress b = TuicAddress::socket(v6(5353));
  const TuicAddress none = TuicAddress::none();
  const TuicAddress named = TuicAddress::domain("dns.example", 853);
  struct Step {
    milliseconds at;  // on the receiver's clock
    std::vector<std::uint8_t> frame;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> delivered;  // "source payload-runs", in order
    std::size_t pending = 0;             // fragment sets left
    std::vector<std::string> warnings;
    std::uint64_t drops = 0;
    bool resolver_fails = false;
  };
  std::vector<Case> cases = {
      {"a whole packet", {{0ms, packet(9, 1, 0, a, 3, 'a')}}, {"1.2.3.4:53 61x3"}},
      {"fragments 1 then 0: once, in fragment order, with fragment 0's address",
       {{0ms, packet(1, 2, 1, none, 2, 'b')}, {1ms, packet(1, 2, 0, a, 2, 'a')}},
       {"1.2.3.4:53 61x2 62x2"}},
      {"a duplicate before completion: the later copy is used",
       {{0ms, packet(1, 2, 0, a, 1, 'a')}, {0ms, packet(1, 2, 0, a, 1, 'c')}, {0ms, packet(1, 2, 1, none, 1, 'b')}},
       {"1.2.3.4:53 63x1 62x1"}},
      {"a later address replaces an earlier one",
       {{0ms, packet(1, 2, 0, a, 1, 'a')}, {0ms, packet(1, 2, 1, b, 1, 'b')}},
       {"[2001:db8::1]:5353 61x1 62x1"}},
      {"no fragment with an address: never delivered, swept after more than 10 s",
       {{0ms, packet(1, 2, 0, none, 1, 'a')},
        {0ms, packet(1, 2, 1, none, 1, 'b')},
        {10000ms, packet(2, 2, 0, none, 1, 'c')},
        {10001ms, packet(3, 2, 0, none, 1, 'd')}},
       {},
       2},
      {"a set exactly 10 s old still completes",
       {{0ms, packet(1, 2, 0, a, 1, 'a')}, {10000ms, packet(1, 2, 1, none, 1, 'b')}},
       {"1.2.3.4:53 61x1 62x1"}},
      {"a set older than 10 s is gone: its last fragment starts a new one",
       {{0ms, packet(1, 2, 0, a, 1, 'a')}, {10001ms, packet(1, 2, 1, none, 1, 'b')}},
       {},
       1},
      {"a different total drops the set and the fragment; the next one starts anew",
       {{0ms, packet(1, 2, 0, a, 1, 'a')},
        {0ms, packet(1, 3, 1, none, 1, 'x')},
        {0ms, packet(1, 3, 2, none, 1, 'c')},
        {0ms, packet(1, 3, 1, none, 1, 'b')},
        {0ms, packet(1, 3, 0, a, 1, 'a')}},
       {"1.2.3.4:53 61x1 62x1 63x1"}},
      {"65,535 bytes reassembled are delivered, 65,536 dropped without a line",
       {{0ms, packet(1, 2, 0, a, 32768, 1)},
        {0ms, packet(1, 2, 1, none, 32768, 2)},
        {0ms, packet(2, 2, 0, a, 32768, 1)},
        {0ms, packet(2, 2, 1, none, 32767, 2)}},
       {"1.2.3.4:53 01x32768 02x32767"}},
      {"a domain source is resolved",
       {{0ms, packet(1, 2, 1, none, 1, 'b')}, {0ms, packet(1, 2, 0, named, 1, 'a')}},
       {"9.9.9.9:853 61x1 62x1"}},
      {"a source that does not resolve, or none, is warned about",
       {{0ms, packet(1, 1, 0, named, 1, 'a')}, {5000ms, packet(2, 1, 0, none, 1, 'a')}},
       {},
       0,
       {"dropping TUIC UDP packet with unresolved source", "dropping TUIC UDP packet with unresolved source"},
       2,
       true},
      {"a packet for an association not open is counted, not logged",
       {{0ms, [&] {
          auto f = packet(1, 1, 0, a, 1, 'a');
          f[3] = 2;
          return f;
        }()}},
       {},
       0,
       {},
       1},
      {"malformed frames: one warning each interval, then the count of the rest",
       {{0ms, std::vector<std::uint8_t>(10, 5)},
        {5000ms, bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0, 0})},
        {10000ms, packet(1, 2, 2, a, 1, 'a')},
        {15000ms, packet(1, 65, 0, a, 1, 'a')},
        {20000ms, [&] {
           auto f = packet(1, 1, 0, a, 1, 'a');
           f.push_back('z');
           return f;
         }()},
        {25000ms, bytes({5, 2, 0, 1, 0, 0, 1, 0, 0, 0, 9})},
        {26000ms, std::vector<std::uint8_t>(3, 5)},
        {27000ms, std::vector<std::uint8_t>(4, 5)},
        {30000ms, std::vector<std::uint8_t>(5, 5)}},
       {},
       0,
       {"dropping malformed TUIC UDP packet: frame is too short",
        "dropping malformed TUIC UDP packet: unexpected command",
        "dropping malformed TUIC UDP packet: invalid fragment counters",
        "dropping malformed TUIC UDP packet: invalid fragment counters",
        "dropping malformed TUIC UDP packet: payload length mismatch: declared 1, frame has 2",
        "dropping malformed TUIC UDP packet: invalid address type 0x09",
        "dropping malformed TUIC UDP packet: frame is too short (2 more in the last interval)"},
       9},
  };
  {
    // 257 packets waiting: the oldest made room. Packet 0's next fragment
    // then starts a new set, evicting packet 1; packet 2 completes; packet
    // 1's next fragment finds nothing and starts a set of its own.
    Case eviction{"the 257th pending packet evicts the oldest", {}, {"1.2.3.4:53 61x1 62x1"}, 256};
    for (int p = 0; p <= 256; ++p) eviction.steps.push_back({milliseconds(p), packet(p, 2, 0, a, 1, 'a')});
    eviction.steps.push_back({300ms, packet(0, 2, 1, none, 1, 'b')});
    eviction.steps.push_back({301ms, packet(2, 2, 1, none, 1, 'b')});
    eviction.steps.push_back({302ms, packet(1, 2, 1, none, 1, 'b')});
    cases.push_back(std::move(eviction));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto now = std::make_shared<std::atomic<std::int64_t>>(0);
    const MonotonicClock clock = [now] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(1000000 + now->load()));
    };
    DialContext ctx;
    ctx.scoped_resolver = std::make_shared<test_support::FixedHostResolver>(
        c.resolver_fails ? IoResult<std::vector<IpAddr>>(Unexpected<IoError>{IoError(IoErrorKind::NotFound, "no")})
                         : IoResult<std::vector<IpAddr>>(std::vector<IpAddr>{IpAddr::v4(9, 9, 9, 9)}));
    auto drops = std::make_shared<UdpDrops>(clock);
    TuicUdpReceiver receiver(true, ctx, drops, clock);
    auto queue = receiver.open(1);
    ASSERT_TRUE(queue);
    EXPECT_FALSE(receiver.open(1)) << "an id is opened once";
    test_support::LogCapture logs;
    const std::size_t pending = test_support::run([&]() -> Task<std::size_t> {
      for (const auto& step : c.steps) {
        now->store(step.at.count());
        co_await receiver.process_received_frame(std::make_shared<const std::vector<std::uint8_t>>(step.frame));
      }
      co_return co_await receiver.pending_fragment_sets();
    }());
    std::vector<std::string> delivered;
    std::optional<ReceivedPacket> p;
    while (queue->try_recv(p) == TryRecv::Got) {
      delivered.push_back(p->source.to_string() + " " +
                          runs(ConstByteSpan(p->buffer->data() + p->offset, p->length)));
    }
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_EQ(pending, c.pending);
    std::vector<std::string> warnings;
    for (const auto& e : logs.starting_with("dropping ")) {
      EXPECT_EQ(e.level, log::Level::Warn);
      warnings.push_back(e.message);
    }
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_EQ(drops->count(), c.drops);
  }
}

// Closing an association ends its queue after what it holds; packets that
// come later are dropped without a line.
TEST(TuicReceive, ClosedAssociationKeepsItsQueuedPackets) {
  TuicUdpReceiver receiver(true, DialContext{}, std::make_shared<UdpDrops>());
  auto queue = receiver.open(1);
  ASSERT_TRUE(queue);
  test_support::LogCapture logs;
  test_support::run([&]() -> Task<void> {
    co_await receiver.process_received_frame(
        std::make_shared<const std::vector<std::uint8_t>>(packet(1, 1, 0, TuicAddress::socket(v4(1)), 2, 'a')));
    EXPECT_TRUE(receiver.close(1));
    EXPECT_FALSE(receiver.close(1));
    co_await receiver.process_received_frame(
        std::make_shared<const std::vector<std::uint8_t>>(packet(2, 1, 0, TuicAddress::socket(v4(1)), 2, 'b')));
  }());
  std::optional<ReceivedPacket> p;
  ASSERT_EQ(queue->try_recv(p), TryRecv::Got);
  EXPECT_EQ(p->length, 2u);
  EXPECT_EQ(queue->try_recv(p), TryRecv::Disconnected);
  EXPECT_EQ(receiver.drops().count(), 1u);
  EXPECT_TRUE(logs.starting_with("dropping ").empty());
}

// ---- options texts ------------------------------------------------------------------------

TEST(TuicOptionsText, Pins) {
  const std::string lower(64, 'a');
  std::string pairs;
  for (int i = 0; i < 32; ++i) pairs += (i ? ":AA" : "AA");
  struct Case {
    std::string text;
    bool set;
    bool ok;
  };
  const Case cases[] = {
      {lower, true, true},
      {"sha256=" + pairs, true, true},
      {" SHA-256 = " + pairs + " ", true, true},
      {"  ", false, true},
      {"", false, true},
      {std::string(63, 'a'), false, false},
      {std::string(65, 'a'), false, false},
      {std::string(63, 'a') + "g", false, false},
  };
  for (const auto& c : cases) {
    auto pin = parse_tuic_pin(c.text);
    if (!c.ok) {
      ASSERT_FALSE(pin) << c.text;
      EXPECT_EQ(pin.error().text(), "tuic fingerprint must be a SHA-256 hex digest");
      continue;
    }
    ASSERT_TRUE(pin) << c.text;
    EXPECT_EQ(pin->has_value(), c.set) << c.text;
    if (c.set) EXPECT_EQ(**pin, *parse_tuic_pin(lower).value()) << c.text;
  }
}

TEST(TuicOptionsText, ShortDurations) {
  using namespace std::chrono;
  EXPECT_EQ(format_short_duration(seconds(8)), "8s");
  EXPECT_EQ(format_short_duration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(format_short_duration(milliseconds(500)), "500ms");
  EXPECT_EQ(format_short_duration(microseconds(1250)), "1.25ms");
  EXPECT_EQ(format_short_duration(nanoseconds(7)), "7ns");
}

TEST(TuicOptionsText, ClientConfig) {
  auto o = TuicOptions::new_v5("t", "example.com", 443, {}, "p");
  auto c = build_client_config(o);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->alpn, std::vector<std::string>{"h3"});
  EXPECT_EQ(c->transport.max_bidi_streams, 110u);
  EXPECT_EQ(c->transport.max_uni_streams, 110u);
  EXPECT_EQ(c->transport.initial_window, 240000u);
  EXPECT_TRUE(c->verification.verify_chain);
  o.max_open_streams = 4294967295u;
  o.alpn = {"a", "b"};
  o.congestion_controller = CongestionController::NewReno;
  o.skip_cert_verify = true;
  o.fingerprint = std::string(64, 'b');
  o.disable_mtu_discovery = true;
  c = build_client_config(o);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->transport.max_bidi_streams, 4294967295u);
  EXPECT_EQ(c->alpn, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->transport.initial_window, 12000u);
  EXPECT_FALSE(c->transport.path_mtu_discovery);
  // skip-cert-verify skips the chain only: a set pin is still checked.
  EXPECT_FALSE(c->verification.verify_chain);
  ASSERT_TRUE(c->verification.pin);
  o.fingerprint = "xyz";
  c = build_client_config(o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "tuic fingerprint must be a SHA-256 hex digest");
}

TEST(TuicAdapterChecks, ValidationOrderAndAddress) {
  auto base = [] { return TuicOptions::new_v5("n", "s", 443, {}, "p"); };
  struct Case {
    std::function<void(TuicOptions&)> edit;
    std::string error;
  };
  const Case cases[] = {
      {[](TuicOptions& o) { o.server.clear(); o.port = 0; }, "tuic[n]: server must not be empty"},
      {[](TuicOptions& o) { o.port = 0; }, "tuic[n]: port must be non-zero"},
      {[](TuicOptions& o) { o.password.clear(); }, "tuic[n]: password must not be empty"},
      {[](TuicOptions& o) { o = TuicOptions::new_v4("n", "s", 1, "tok"); o.token_hash.reset(); },
       "tuic[n]: token must not be empty"},
      {[](TuicOptions& o) { o.max_udp_relay_packet_size = 16; },
       "tuic[n]: max-udp-relay-packet-size must be between 17 and 1400"},
      {[](TuicOptions& o) { o.max_udp_relay_packet_size = 1401; },
       "tuic[n]: max-udp-relay-packet-size must be between 17 and 1400"},
      {[](TuicOptions& o) { o.max_udp_relay_packet_size = 17; }, ""},
      {[](TuicOptions& o) { o.max_udp_relay_packet_size = 1400; }, ""},
      {[](TuicOptions& o) { o.max_open_streams = 0; }, "tuic[n]: max-open-streams must be non-zero"},
      {[](TuicOptions& o) { o.heartbeat_interval = {}; }, "tuic[n]: heartbeat-interval must be non-zero"},
      {[](TuicOptions& o) { o.request_timeout = {}; }, "tuic[n]: request-timeout must be non-zero"},
  };
  for (const auto& c : cases) {
    TuicOptions o = base();
    c.edit(o);
    auto a = TuicAdapter::create(std::move(o));
    if (c.error.empty()) {
      EXPECT_TRUE(a) << a.error();
    } else {
      ASSERT_FALSE(a) << c.error;
      EXPECT_EQ(a.error(), c.error);
    }
  }
  TuicOptions o = base();
  o.ip = "2001:db8::1";
  EXPECT_EQ((*TuicAdapter::create(o))->addr(), "[2001:db8::1]:443");
  o.ip.reset();
  EXPECT_EQ((*TuicAdapter::create(o))->addr(), "s:443");
  o.ip = "10.0.0.1";
  EXPECT_EQ((*TuicAdapter::create(o))->addr(), "10.0.0.1:443");

  auto a = TuicOptions::new_v4("n", "s", 1, "secret");
  auto b = TuicOptions::new_v4("n", "s", 1, "secret");
  EXPECT_FALSE(a.is_v5);
  EXPECT_TRUE(a.password.empty());
  EXPECT_EQ(a.uuid, UuidBytes{});
  ASSERT_TRUE(a.token_hash && b.token_hash);
  EXPECT_EQ(*a.token_hash, *b.token_hash);
  // BLAKE3("secret"), as b3sum prints it.
  EXPECT_EQ(hex(*a.token_hash), "5fbf08af2b116ab8f7f3c14b8ec01a46ce23d290e2ebc7a752d0982d54c054f2");
}

// ---- the builder ------------------------------------------------------------------------

config::ParseResult<ProxyPtr> parse(const std::string& body) {
  auto node = yaml::load("{name: t, type: tuic, " + body + "}");
  if (!node) return config::err("yaml: " + node.error().to_string());
  return config::parse_proxy_node(*node);
}

const TuicAdapter& tuic_of(const ProxyPtr& p) {
  auto wrapped = std::dynamic_pointer_cast<WrappedProxy>(p);
  return *wrapped->inner().as_any<TuicAdapter>();
}

TEST(TuicBuilder, RefusalsInStepOrder) {
  const std::string v5 = "server: s, port: 1, uuid: 123e4567e89b12d3a456426614174000, password: p";
  const std::pair<std::string, std::string> cases[] = {
      {"port: 0", "tuic[t]: missing server"},
      {"server: '', port: 0", "tuic[t]: missing server"},
      {"server: s, port: 0", "tuic[t]: port must be non-zero"},
      {"server: s, port: 1, token: ''", "tuic[t]: token must be a non-empty string"},
      {"server: s, port: 1, token: 5", "tuic[t]: token must be a non-empty string"},
      {"server: s, port: 1, token: null", "tuic[t]: token must be a non-empty string"},
      {"server: s, port: 1", "tuic[t]: missing uuid"},
      {"server: s, port: 1, uuid: 123e4567-e89b-12d3-a456-42661417400, password: p",
       "tuic[t]: invalid uuid: invalid length: expected 32, 36, 38 or 45 characters, found 35"},
      {"server: s, port: 1, uuid: 123e4567e89b12d3a456426614174000", "tuic[t]: missing password"},
      {v5 + ", alpn: ''", "tuic[t]: alpn must not contain an empty value"},
      {v5 + ", alpn: [h3, '']", "tuic[t]: alpn entries must be non-empty strings"},
      {v5 + ", alpn: {a: b}", "tuic[t]: alpn must be a string or string list"},
      {v5 + ", udp-relay-mode: QUIC", "tuic[t]: invalid udp-relay-mode 'QUIC'"},
      {v5 + ", congestion-controller: Reno", "tuic[t]: invalid congestion-controller 'reno'"},
      {v5 + ", heartbeat-interval: -1", "tuic[t]: heartbeat-interval must be a non-negative integer"},
      {v5 + ", request-timeout: null", "tuic[t]: request-timeout must be a non-negative integer"},
      {v5 + ", max-open-streams: 0", "tuic[t]: max-open-streams must be non-zero"},
      {v5 + ", max-open-streams: 4294967296", "tuic[t]: max-open-streams is too large"},
      {v5 + ", recv-window: 4294967296", "tuic[t]: recv-window is too large"},
      {v5 + ", recv-window-conn: 4294967296", "tuic[t]: recv-window-conn is too large"},
      {v5 + ", max-udp-relay-packet-size: 16", "tuic[t]: max-udp-relay-packet-size must be between 17 and 1400"},
      {v5 + ", max-udp-relay-packet-size: 1401", "tuic[t]: max-udp-relay-packet-size must be between 17 and 1400"},
      {v5 + ", ech-opts: {enable: false}", "tuic[t]: 'ech-opts' is not supported by the native adapter"},
      {v5 + ", certificate: x, private-key: y", "tuic[t]: 'certificate' is not supported by the native adapter"},
      {v5 + ", udp-over-stream-version: 3", "tuic[t]: unknown udp-over-stream-version 3; expected 1 or 2"},
  };
  for (const auto& [body, error] : cases) {
    auto r = parse(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error(), error) << body;
  }
}

TEST(TuicBuilder, AcceptedForms) {
  // A token makes a version-4 entry; uuid and password are then not read.
  auto v4 = parse("server: s, port: 1, token: tok, uuid: nonsense");
  ASSERT_TRUE(v4) << v4.error();
  EXPECT_FALSE(tuic_of(*v4).options().is_v5);
  for (const char* uuid : {"123e4567e89b12d3a456426614174000", "123e4567-e89b-12d3-a456-426614174000",
                           "'{123e4567-e89b-12d3-a456-426614174000}'", "urn:uuid:123e4567-e89b-12d3-a456-426614174000"}) {
    auto r = parse(fmt::format("server: s, port: 1, uuid: {}, password: p", uuid));
    ASSERT_TRUE(r) << uuid << ": " << r.error();
    EXPECT_EQ(tuic_of(*r).options().uuid[0], 0x12) << uuid;
  }
  const std::string v5 = "server: s, port: 1, uuid: 123e4567e89b12d3a456426614174000, password: p";
  auto empty_alpn = parse(v5 + ", alpn: []");
  ASSERT_TRUE(empty_alpn) << empty_alpn.error();
  EXPECT_TRUE(tuic_of(*empty_alpn).options().alpn.empty());
  auto r = parse(v5 + ", congestion-controller: New-Reno, heartbeat-interval: 1500, request-timeout: 0, "
                      "recv-window: 0, recv-window-conn: 123, udp-relay-mode: quic, udp: 1, "
                      "udp-over-stream-version: 2, ip: ' 10.0.0.1 ', sni: '  ', alpn: '  '");
  ASSERT_TRUE(r) << r.error();
  const TuicOptions& o = tuic_of(*r).options();
  EXPECT_EQ(o.alpn, std::vector<std::string>{"  "});
  EXPECT_EQ(o.congestion_controller, CongestionController::NewReno);
  EXPECT_EQ(o.heartbeat_interval, std::chrono::milliseconds(1500));
  EXPECT_EQ(o.request_timeout, std::chrono::milliseconds(8000));
  EXPECT_EQ(o.recv_window, 20971520u);
  EXPECT_EQ(o.recv_window_conn, 123u);
  EXPECT_TRUE(o.udp_relay_quic);
  EXPECT_TRUE(o.udp);  // not a boolean: the default
  EXPECT_TRUE(o.udp_over_stream_v2);
  EXPECT_FALSE(o.udp_over_stream);
  EXPECT_EQ(o.ip, "10.0.0.1");
  EXPECT_FALSE(o.sni);
  EXPECT_EQ((*r)->addr(), "10.0.0.1:1");
  auto no_udp = parse(v5 + ", udp: false, congestion-controller: BBR");
  ASSERT_TRUE(no_udp) << no_udp.error();
  EXPECT_FALSE((*no_udp)->support_udp());
}

}  // namespace
}  // namespace quarn::proxy::tuic
