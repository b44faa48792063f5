// The fuzzer's inputs (fuzz/seeds/lwip_input_fuzz) replayed through the
// shards as the fuzzer feeds them, each frame in a buffer of exactly its
// size, so that a read past a frame is caught by the sanitizers: every
// input is held, and the reproducers of faults found so far get the answer
// they should (nothing for malformed extension headers, a SYN+ACK for a SYN
// whose options end in a bare kind, a reset carrying the stack's window for
// a stray ACK, fragments kept findable while they wait for reassembly).

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUARN_TEST_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QUARN_TEST_LSAN 1
#endif
#ifdef QUARN_TEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

#include "tests/lwip/harness.h"

namespace quarn::lwip::test {
namespace {

// One fuzz input: the shard (low two bits of the first byte), whether the
// shard's timers run after the frames (bit 2), then frames behind 16-bit
// big-endian lengths (the last one cut to what is left).
struct FuzzInput {
  std::size_t shard = 0;
  bool timers = false;
  std::vector<std::vector<std::uint8_t>> frames;
};

FuzzInput parse_input(const std::vector<std::uint8_t>& data) {
  FuzzInput in;
  if (data.empty()) return in;
  in.shard = data[0] & 3u;
  in.timers = (data[0] & 4u) != 0;
  std::size_t at = 1;
  while (at + 2 <= data.size()) {
    const std::size_t n = std::min<std::size_t>((std::size_t(data[at]) << 8) | data[at + 1], data.size() - at - 2);
    at += 2;
    in.frames.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                           data.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return in;
}

std::map<std::string, FuzzInput> read_seeds() {
  std::map<std::string, FuzzInput> out;
  for (const auto& entry : std::filesystem::directory_iterator(QUARN_LWIP_FUZZ_SEEDS)) {
    std::ifstream f(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    out.emplace(entry.path().filename().string(), parse_input(bytes));
  }
  return out;
}

// What came out of one replay.
struct Replay {
  std::vector<std::vector<std::uint8_t>> sent;
  std::size_t datagrams = 0;
};

// Through a fresh stack on the input's shard (its own listener and UDP
// socket, as the engine runs it); `after` sees the stack before it goes.
template <class After>
Replay replay(const FuzzInput& in, After&& after) {
  Replay r;
  ShardLab lab(in.shard);
  EXPECT_TRUE(lab.ok()) << lab.error();
  if (!lab.ok()) return r;
  std::vector<OwnedFrame> owned;
  for (const auto& f : in.frames) {
    netstack::PacketBuffer b(f.size());
    if (!f.empty()) std::memcpy(b.data(), f.data(), f.size());
    owned.push_back({std::move(b), f.size()});
  }
  input_frames(lab.shard(), owned);
  if (in.timers) tick(lab.shard());
  r.sent = lab.sent();
  for (;;) {
    std::optional<UdpDatagram> d;
    if (lab.stack().udp().receiver().try_recv(d) != TryRecv::Got) break;
    ++r.datagrams;
  }
  after(lab);
  return r;
}
Replay replay(const FuzzInput& in) {
  return replay(in, [](ShardLab&) {});
}

const std::map<std::string, FuzzInput>& seeds() {
  static const auto all = read_seeds();
  return all;
}

const FuzzInput& seed(const std::string& name) {
  const auto it = seeds().find(name);
  if (it == seeds().end()) throw std::runtime_error("no fuzz seed " + name);
  return it->second;
}

TEST(LwipFuzzSeeds, EveryInputIsHeld) {
  ASSERT_GE(seeds().size(), 20u);
  for (const auto& [name, input] : seeds()) {
    SCOPED_TRACE(name);
    (void)replay(input);
  }
}

// A 40-byte IPv6 frame whose next header is an extension header it does not
// carry, and a hop-by-hop header whose last byte is an option's type (its
// length byte would follow the frame): dropped, nothing read past them.
TEST(LwipFuzzSeeds, ExtensionHeadersPastTheFrameAreDropped) {
  for (const char* name : {"ipv6-empty-hop-by-hop", "ipv6-empty-destination-options", "ipv6-empty-routing",
                           "ipv6-hop-by-hop-option-past-header"}) {
    SCOPED_TRACE(name);
    const FuzzInput& in = seed(name);
    ASSERT_EQ(in.frames.size(), 1u);
    const Replay r = replay(in);
    EXPECT_TRUE(r.sent.empty());
    EXPECT_EQ(r.datagrams, 0u);
  }
}

// A SYN whose options end in a kind that needs a length byte: the options
// stop there, the SYN is answered as one without them.
TEST(LwipFuzzSeeds, ASynWhoseOptionsEndInABareKindIsAnswered) {
  for (int kind : {2, 3, 4, 5, 8}) {
    const std::string name = "syn-bare-option-kind-" + std::to_string(kind);
    SCOPED_TRACE(name);
    const FuzzInput& in = seed(name);
    ASSERT_EQ(in.frames.size(), 2u);  // over IPv4 and IPv6
    const Replay r = replay(in);
    const auto segs = tcp_segments(r.sent);
    ASSERT_EQ(segs.size(), 2u);
    for (const auto& s : segs) {
      EXPECT_EQ(s.header.flags, wire::kTcpSyn | wire::kTcpAck);
      EXPECT_EQ(s.header.acknowledgement, 6u);
    }
  }
}

// An ACK for no connection reaches the listener, whose reset advertises the
// window new connections would get (the listener has none of its own), also
// after the window was changed.
TEST(LwipFuzzSeeds, AStrayAckIsResetWithTheStacksWindow) {
  const FuzzInput& in = seed("ack-to-unknown-flow");
  ASSERT_EQ(in.frames.size(), 2u);
  for (const u32_t window : {747520u, 70000u}) {
    SCOPED_TRACE(window);
    ShardLab lab(in.shard);
    ASSERT_TRUE(lab.ok());
    {
      auto g = lab.shard().lock(LockSite::Other);
      ASSERT_EQ(lab.vt().tcp_set_wnd_runtime(window), ERR_OK);
    }
    lab.feed_all(in.frames);
    const auto sent = lab.sent();
    const auto segs = tcp_segments(sent);
    {
      auto g = lab.shard().lock(LockSite::Other);
      ASSERT_EQ(lab.vt().tcp_set_wnd_runtime(747520), ERR_OK);
    }
    ASSERT_EQ(segs.size(), 2u);
    for (const auto& s : segs) {
      EXPECT_TRUE(s.header.flags & wire::kTcpRst);
      EXPECT_EQ(s.header.sequence, 7000u);
      EXPECT_EQ(s.header.window, window >> 6);
    }
  }
}

// Fragments waiting for the rest of their datagram are linked from inside
// the frames before them; the links stay where a leak checker finds them.
TEST(LwipFuzzSeeds, FragmentsWaitingForReassemblyAreNoLeak) {
#ifndef QUARN_TEST_LSAN
  GTEST_SKIP() << "needs LeakSanitizer";
#else
  FuzzInput in = seed("ipv6-fragments-out-of-order");
  ASSERT_EQ(in.frames.size(), 2u);
  // A datagram of its own (an identification no earlier replay used), so
  // that neither fragment is taken for one already waiting.
  static std::uint8_t datagram = 0;
  ++datagram;
  for (auto& f : in.frames) {
    ASSERT_GE(f.size(), 48u);
    ASSERT_EQ(f[6], 44) << "a fragment header right after the IPv6 header";
    f[44] = 0x5a;
    f[47] = datagram;
  }
  std::size_t lent_before = 0;
  {
    auto g = SHARDS[in.shard].lock(LockSite::Other);
    lent_before = SHARDS[in.shard].lent_buffers;
  }
  int leaks = -1;
  const Replay r = replay(in, [&](ShardLab& lab) {
    {
      auto g = lab.shard().lock(LockSite::Other);
      EXPECT_EQ(lab.shard().lent_buffers, lent_before + 2) << "both fragments wait";
    }
    leaks = __lsan_do_recoverable_leak_check();
  });
  EXPECT_TRUE(r.sent.empty());
  EXPECT_EQ(r.datagrams, 0u);
  EXPECT_EQ(leaks, 0);
#endif
}

}  // namespace
}  // namespace quarn::lwip::test
