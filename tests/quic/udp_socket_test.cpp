// The plain QUIC UDP socket on loopback: batched receive with sources,
// segmented sends (UDP_SEGMENT) read back with and without UDP_GRO
// coalescing, the datagram-by-datagram fallback when the kernel refuses
// segmentation, and the don't-fragment setting.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/asio_glue.h"
#include "common/fd.h"
#include "quic/plain_udp_socket.h"
#include "tests/support/run_task.h"

namespace quarn::quic {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// `name` ends up in the test's parameter suffix, so it has to be unique in kFamilies and hold only
// letters, digits or underscores.
struct Family {
  const char* name;
  bool v6;
};
const Family kFamilies[] = {{"ipv4", false}, {"ipv6", true}};

// Binding to port 0 on loopback lets the kernel pick a free port, so parallel runs do not collide.
// Tests learn the port from local_addr().
Task<udp::socket> bound(bool v6) {
  udp::socket s(co_await asio::this_coro::executor);
  s.open(v6 ? udp::v6() : udp::v4());
  s.bind(udp::endpoint(v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                          : asio::ip::address(asio::ip::address_v4::loopback()),
                       0));
  co_return s;
}

// Throws on failure because the ASSERT_ macros expand to a plain `return`, which a coroutine
// cannot contain.
Task<UdpSocketPtr> plain(bool v6, PlainUdpOptions options = {}) {
  auto s = make_plain_udp_socket(co_await bound(v6), options);
  if (!s) throw std::runtime_error(s.error().to_string());
  co_return *s;
}

// Byte i is seed + 7 * i modulo 256: pattern(3, 9) is 9, 16, 23. As 7 is odd, the sequence repeats
// only after 256 bytes, so shifted or swapped data shows up in a comparison.
std::vector<std::uint8_t> pattern(std::size_t len, std::uint8_t seed) {
  std::vector<std::uint8_t> v(len);
  for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

// Receives until `count` datagrams arrived (split by stride), with buffers of
// `buffer_size` bytes.
Task<std::vector<std::pair<std::vector<std::uint8_t>, SocketAddr>>> collect(UdpSocket& s, std::size_t count,
                                                                          std::size_t buffer_size) {
  // `buffers` holds views into `storage`, so the vectors in `storage` must not be resized while
  // the loop runs.
  std::vector<std::vector<std::uint8_t>> storage(8, std::vector<std::uint8_t>(buffer_size));
  std::vector<ByteSpan> buffers(storage.begin(), storage.end());
  std::vector<RecvMeta> meta(8);
  std::vector<std::pair<std::vector<std::uint8_t>, SocketAddr>> out;
  // The count is checked only between batches, so a last batch may push the result past `count`. A
  // lost datagram leaves the loop waiting in recv.
  while (out.size() < count) {
    auto n = co_await s.recv(buffers, meta);
    if (!n) throw std::runtime_error(n.error().to_string());
    for (std::size_t i = 0; i < *n; ++i) {
      // One filled buffer may hold several coalesced datagrams, and meta[i] tells where they
      // split. The bytes are copied out because the next recv writes over the same buffers.
      for_each_datagram(buffers[i], meta[i], [&](ConstByteSpan d) {
        out.emplace_back(std::vector<std::uint8_t>(d.begin(), d.end()), meta[i].source);
      });
    }
  }
  co_return out;
}

class PlainUdpSocketTest : public ::testing::TestWithParam<Family> {};

TEST_P(PlainUdpSocketTest, ReceivesQueuedDatagramsInOneBatchWithTheirSource) {
  const bool v6 = GetParam().v6;
  // The captured value lives in the lambda object, not in the coroutine frame. That temporary
  // lasts until the whole statement ends, so the task must finish inside run(); storing it to run
  // later would leave `v6` dangling.
  test_support::run([v6]() -> Task<void> {
    auto a = co_await plain(v6);
    auto b = co_await plain(v6);
    const SocketAddr to = *b->local_addr();
    // The zero is deliberate: an empty datagram is valid UDP, and it must take its own slot with
    // len 0 and not be taken for the end of the batch.
    const std::size_t sizes[] = {1, 1200, 1452, 0, 700};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      auto data = pattern(sizes[i], static_cast<std::uint8_t>(i));
      EXPECT_TRUE(a->try_send({to, data, 0}));
    }
    std::vector<std::vector<std::uint8_t>> storage(8, std::vector<std::uint8_t>(2048));
    std::vector<ByteSpan> buffers(storage.begin(), storage.end());
    std::vector<RecvMeta> meta(8);
    auto n = co_await b->recv(buffers, meta);
    EXPECT_TRUE(n);
    EXPECT_EQ(*n, std::size(sizes));  // all were queued before the first call
    for (std::size_t i = 0; i < *n; ++i) {
      EXPECT_EQ(meta[i].len, sizes[i]);
      EXPECT_EQ(meta[i].source, *a->local_addr());
      EXPECT_EQ(std::vector<std::uint8_t>(storage[i].begin(), storage[i].begin() + meta[i].len),
                pattern(sizes[i], static_cast<std::uint8_t>(i)));
    }
    EXPECT_TRUE(co_await a->writable());
  }());
}

TEST_P(PlainUdpSocketTest, SetsDontFragmentAndOffersSegmentation) {
  const bool v6 = GetParam().v6;
  test_support::run([v6]() -> Task<void> {
    auto raw = co_await bound(v6);
    // The socket is moved away on the next line, so a duplicate descriptor is kept. Both refer to
    // the same kernel socket, and options set through one can be read through the other.
    UniqueFd peek(::dup(raw.native_handle()));
    auto s = make_plain_udp_socket(std::move(raw));
    EXPECT_TRUE(s);
    // -1 is no valid discovery mode, so a getsockopt that wrote nothing could not pass the
    // comparison below.
    int mode = -1;
    socklen_t len = sizeof mode;
    EXPECT_EQ(::getsockopt(peek.get(), v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER,
                           &mode, &len),
              0);
    // PROBE sets the don't-fragment bit but ignores the kernel's cached path MTU, which leaves
    // QUIC free to send larger probes of its own.
    EXPECT_EQ(mode, v6 ? IPV6_PMTUDISC_PROBE : IP_PMTUDISC_PROBE);
    EXPECT_FALSE((*s)->may_fragment());
    EXPECT_EQ((*s)->max_transmit_segments(), 64u);
    EXPECT_EQ((*s)->max_receive_segments(), 64u);
    co_return;
  }());
}

// A transmit of 10 full segments and a short one, read back as 11 datagrams
// whether the receiver coalesces (GRO) or not.
struct SegmentCase {
  bool v6;
  bool receiver_gro;
};

class SegmentedSendTest : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(SegmentedSendTest, ArrivesAsTheSegments) {
  const SegmentCase c = GetParam();
  test_support::run([c]() -> Task<void> {
    auto a = co_await plain(c.v6);
    auto b = co_await plain(c.v6, PlainUdpOptions{.gro = c.receiver_gro});
    EXPECT_EQ(b->max_receive_segments(), c.receiver_gro ? 64u : 1u);
    std::vector<std::uint8_t> contents;
    std::vector<std::vector<std::uint8_t>> expected;
    // Ten segments of 1000 bytes and one of 500 make 10500 bytes; only the last may be short. The
    // seeds i * 31 differ modulo 256 (the last is 310, so 54), which exposes segments that arrive
    // in the wrong order.
    for (std::size_t i = 0; i < 11; ++i) {
      auto seg = pattern(i == 10 ? 500 : 1000, static_cast<std::uint8_t>(i * 31));
      contents.insert(contents.end(), seg.begin(), seg.end());
      expected.push_back(std::move(seg));
    }
    EXPECT_TRUE(a->try_send({*b->local_addr(), contents, 1000}));
    // A coalesced read can return many segments in one buffer, up to about 64 KiB, while without
    // GRO a buffer holds a single 1000-byte datagram.
    auto got = co_await collect(*b, expected.size(), c.receiver_gro ? 65536 : 2048);
    EXPECT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size() && i < expected.size(); ++i) EXPECT_EQ(got[i].first, expected[i]) << i;
    // Still 64 after the send: the kernel took the segmented transmit, and the
    // datagram-by-datagram fallback was not used.
    EXPECT_EQ(a->max_transmit_segments(), 64u);
  }());
}

INSTANTIATE_TEST_SUITE_P(Families, PlainUdpSocketTest, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Cases, SegmentedSendTest,
                         ::testing::Values(SegmentCase{false, false}, SegmentCase{false, true},
                                           SegmentCase{true, false}, SegmentCase{true, true}),
                         [](const auto& info) {
                           return std::string(info.param.v6 ? "ipv6" : "ipv4") +
                                  (info.param.receiver_gro ? "_gro" : "_plain");
                         });

// The kernel refusing UDP_SEGMENT (as with a device without segmentation
// offload): that transmit and every later one go datagram by datagram.
std::atomic<int> g_segmented_calls{0};
// Stands in for sendmsg. A segment size travels as a control message, so a non-empty control area
// marks the calls to refuse; the rest go to the real sendmsg. Returning -1 with errno set follows
// the system call's own convention.
ssize_t refuse_segments(int fd, const msghdr* msg, int flags) {
  if (msg->msg_controllen != 0) {
    ++g_segmented_calls;
    errno = EIO;
    return -1;
  }
  return ::sendmsg(fd, msg, flags);
}

TEST(PlainUdpSocketFallback, RefusedSegmentationSendsEachDatagram) {
  // The counter is global, so it is cleared for runs that repeat the test in one process.
  g_segmented_calls = 0;
  test_support::run([]() -> Task<void> {
    auto a = co_await plain(false, PlainUdpOptions{.sendmsg = refuse_segments});
    auto b = co_await plain(false);
    EXPECT_EQ(a->max_transmit_segments(), 64u);
    auto contents = pattern(3000, 9);
    // Round one meets the refusal and must still deliver everything; round two must not try
    // segmentation again. Each time 3000 bytes at 1200 split into 1200, 1200 and 600.
    for (int round = 0; round < 2; ++round) {
      EXPECT_TRUE(a->try_send({*b->local_addr(), contents, 1200}));
      auto got = co_await collect(*b, 3, 65536);
      EXPECT_EQ(got.size(), 3u);
      std::vector<std::uint8_t> joined;
      for (auto& [d, from] : got) joined.insert(joined.end(), d.begin(), d.end());
      EXPECT_EQ(joined, contents);
      EXPECT_EQ(got.back().first.size(), 600u);
    }
    EXPECT_EQ(a->max_transmit_segments(), 1u);
  }());
  // Two transmits but one segmented call: the refusal was remembered.
  EXPECT_EQ(g_segmented_calls.load(), 1);
}

}  // namespace
}  // namespace quarn::quic
