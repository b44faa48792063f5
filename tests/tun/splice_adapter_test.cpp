// Splicing a TUN flow's connection to an outbound socket: the sniffed
// prefix goes into the socket first (a socket that does not take it whole
// declines, and the relay's reads deliver the rest), an lwIP flow declines
// after the replay, the counter adapter keeps the totals and the activity
// stamp, and a handle dropped while its splice runs resets the flow.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "netstack/stream.h"
#include "tests/netstack/engine_harness.h"
#include "tests/support/run_task.h"
#include "tests/tun/fake_stream.h"
#include "tun/netstack_conn.h"
#include "tun/splice_adapters.h"

namespace quarn::tun {
namespace splice_adapter_tests {

using test::FakeStream;
using test::FakeStreamState;

struct Pair {
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    ours = UniqueFd(fds[0]);
    theirs = UniqueFd(fds[1]);
  }
  std::string drain() const {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(theirs.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  UniqueFd ours;
  UniqueFd theirs;
};

std::vector<std::uint8_t> bytes_of(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return v;
}

// Everything the connection's reads give until `n` bytes came.
std::string read_n(NetstackConn& conn, std::size_t n) {
  return test_support::run([](NetstackConn& c, std::size_t n) -> Task<std::string> {
    std::string out;
    std::array<std::uint8_t, 65536> buf;
    while (out.size() < n) {
      auto r = co_await c.poll_read(buf);
      if (!r || *r == 0) break;
      out.append(reinterpret_cast<const char*>(buf.data()), *r);
    }
    co_return out;
  }(conn, n));
}

TEST(SpliceToEngine, ThePrefixGoesFirstAndASocketThatDoesNotTakeItAllDeclines) {
  struct Case {
    const char* name;
    std::size_t prefix;
    bool fill_socket_first;  // the socket takes nothing
  };
  const Case cases[] = {
      {"a socket with no room", 300, true},
      {"a prefix larger than the socket's buffer", 8 * 1024 * 1024, false},
  };
  for (const Case& c : cases) {
    Pair pair;
    if (c.fill_socket_first) {
      const std::vector<char> junk(65536, 'j');
      while (::send(pair.ours.get(), junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
      }
    }
    auto st = std::make_shared<FakeStreamState>();
    st->push(std::string("stream"));
    const auto prefix = bytes_of(c.prefix);
    constexpr std::uint64_t kUntouched = ~std::uint64_t{0};
    auto activity = std::make_shared<std::atomic<std::uint64_t>>(kUntouched);
    NetstackConn conn(std::make_unique<FakeStream>(st, StackKind::Quarn), prefix, activity);
    const int fd = pair.ours.get();
    SpliceOffer offer = conn.splice_to_engine(std::move(pair.ours), std::make_shared<SpliceTotals>());
    ASSERT_FALSE(offer.accepted()) << c.name;
    EXPECT_EQ(offer.declined.get(), fd) << c.name;
    EXPECT_NE(activity->load(), kUntouched) << c.name;  // refreshed
    // What the socket took, then the rest through the relay's reads: the
    // prefix exactly once.
    std::string taken = c.fill_socket_first ? "" : pair.drain();
    const std::size_t rest = prefix.size() - taken.size();
    EXPECT_EQ(conn.prefix_pending(), rest) << c.name;
    const std::string read = read_n(conn, rest);
    EXPECT_EQ(taken + read, std::string(prefix.begin(), prefix.end())) << c.name;
    EXPECT_EQ(read_n(conn, 6), "stream") << c.name;
  }
}

TEST(SpliceToEngine, AnLwipFlowTakesThePrefixThenDeclines) {
  Pair pair;
  auto st = std::make_shared<FakeStreamState>();
  st->push(std::string("stream"));
  const auto prefix = bytes_of(300);
  NetstackConn conn(std::make_unique<FakeStream>(st), prefix, std::make_shared<std::atomic<std::uint64_t>>(0));
  const int fd = pair.ours.get();
  auto totals = std::make_shared<SpliceTotals>();
  SpliceOffer offer = conn.splice_to_engine(std::move(pair.ours), totals);
  EXPECT_FALSE(offer.accepted());
  EXPECT_EQ(offer.declined.get(), fd);
  EXPECT_EQ(pair.drain(), std::string(prefix.begin(), prefix.end()));
  EXPECT_EQ(totals->uploaded.load(), prefix.size());  // the replayed bytes count
  EXPECT_EQ(read_n(conn, 6), "stream");  // not the prefix again
}

TEST(SpliceCounterAdapter, TotalsAndTheActivityStampFollowTheEngineClock) {
  auto totals = std::make_shared<SpliceTotals>();
  auto stamp = std::make_shared<std::atomic<std::uint64_t>>(0);
  SpliceCounterAdapter counter(totals, stamp, 1000);
  counter.add_upload(10, 5'500'000'000);
  EXPECT_EQ(totals->uploaded.load(), 10u);
  EXPECT_EQ(stamp->load(), 6500u);
  counter.add_download(7, 6'999'999'999);
  EXPECT_EQ(totals->downloaded.load(), 7u);
  EXPECT_EQ(stamp->load(), 7999u);
  struct Case {
    std::int64_t now;
    std::int64_t offset;
    std::uint64_t want;
  };
  for (const Case& c : {Case{1'000'000, -5, 0}, Case{0, 0, 0}, Case{INT64_MAX, INT64_MAX, UINT64_C(9223372036854775807)}}) {
    EXPECT_EQ(SpliceCounterAdapter::stamp_at(c.now, c.offset), c.want) << c.now << " " << c.offset;
  }
}

TEST(SpliceHandleAdapter, DroppingARunningSpliceResetsTheFlow) {
  using namespace netstack;
  using namespace netstack::test;
  EngineRig rig;
  Flow f = establish(rig);
  netstack::TcpStream stream(f.conn);
  Pair pair;
  auto r = stream.splice(std::move(pair.ours), std::make_shared<SpliceCounters>());
  ASSERT_TRUE(std::holds_alternative<SpliceHandle>(r));
  rig.at(0);
  ASSERT_TRUE(f.conn->spliced.load());
  { SpliceHandleAdapter adapter(std::get<SpliceHandle>(std::move(r))); }
  rig.at(1);
  const auto out = rig.drain_tcp();
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out.back().tcp.header.flags & wire::kTcpRst);
  EXPECT_FALSE(f.conn->spliced.load());
}

}  // namespace splice_adapter_tests
}  // namespace quarn::tun
