// Splicing a flow to a kernel socket: the engine moves the bytes between the
// flow and one end of a socket pair itself (the other end stands for the
// server), in both directions, with the token table, the requests it
// refuses, a socket that takes only part of an upload, the backlog flag of
// the service task's poll, the close of either side and the abort.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "netstack/lib.h"
#include "netstack/splice.h"
#include "netstack/stream.h"
#include "tests/netstack/engine_harness.h"
#include "tests/support/heap_count.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

namespace quarn::netstack::test {
namespace {

using namespace wire;

struct SocketPair {
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    engine = UniqueFd(fds[0]);
    server = UniqueFd(fds[1]);
  }
  // Everything the server side can read now.
  std::vector<std::uint8_t> read_all() const {
    std::vector<std::uint8_t> out;
    std::uint8_t buf[65536];
    for (;;) {
      const ssize_t n = ::read(server.get(), buf, sizeof buf);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  void write(const std::vector<std::uint8_t>& bytes) const {
    ASSERT_EQ(::write(server.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  UniqueFd engine;
  UniqueFd server;
};

// A flow spliced to the engine end of a socket pair.
struct Spliced {
  Flow flow;
  std::unique_ptr<SocketPair> pair = std::make_unique<SocketPair>();
  std::shared_ptr<SpliceCounters> counters = std::make_shared<SpliceCounters>();
  std::optional<TcpStream> stream;
  std::optional<SpliceHandle> handle;
  int engine_fd = -1;
};

Spliced splice_flow(EngineRig& rig, std::uint32_t isn = 1000, const SocketAddr& peer = kPeer4) {
  Spliced s;
  s.flow = establish(rig, false, isn, peer);
  s.stream.emplace(s.flow.conn);
  s.engine_fd = s.pair->engine.get();
  auto r = s.stream->splice(std::move(s.pair->engine), s.counters);
  if (!std::holds_alternative<SpliceHandle>(r)) throw std::runtime_error("splice declined");
  s.handle.emplace(std::get<SpliceHandle>(std::move(r)));
  rig.at(rig.clock / kMsNs);  // the engine takes the request
  if (!s.flow.conn->spliced.load()) throw std::runtime_error("splice not attached");
  return s;
}

// Payload bytes of the TCP segments that left, in order.
std::vector<std::uint8_t> payload_of(const std::vector<OutSegment>& segs) {
  std::vector<std::uint8_t> out;
  for (const auto& s : segs) out.insert(out.end(), s.tcp.payload.begin(), s.tcp.payload.end());
  return out;
}

TEST(EngineSplice, TokensCarryAGenerationSoAStaleEventFindsNothing) {
  EngineRig rig;
  Flow a = establish(rig);
  Flow b = establish(rig, false, 5000, SocketAddr(kPeer4.ip(), 40001));
  Engine& e = rig.engine();
  const std::uint32_t first = e.allocate_splice_token(a.conn);
  EXPECT_EQ(e.splice_token_conn(first), a.conn);
  e.free_splice_token(first);
  EXPECT_EQ(e.splice_token_conn(first), nullptr);
  const std::uint32_t reused = e.allocate_splice_token(b.conn);
  EXPECT_EQ(reused >> 8, first >> 8);  // the freed slot again
  EXPECT_NE(reused, first);             // with the next generation
  EXPECT_EQ(e.splice_token_conn(first), nullptr);
  EXPECT_EQ(e.splice_token_conn(reused), b.conn);
  EXPECT_EQ(e.splice_token_conn(0xffffff00u), nullptr);  // no such slot
}

TEST(EngineSplice, BytesMoveBothWaysAndBothClosesEndTheSpliceWithoutError) {
  EngineRig rig;
  Spliced s = splice_flow(rig);
  const Flow& f = s.flow;
  // Download: the server's bytes leave as segments towards the peer.
  const auto down = pattern(0, 5000);
  s.pair->write(down);
  rig.at(1);
  const auto out = rig.drain_tcp();
  EXPECT_EQ(payload_of(out), down);
  EXPECT_EQ(s.counters->downloaded.load(), down.size());
  // Upload: the peer's bytes reach the server.
  const auto up = pattern(9, 1200);
  rig.feed(tcp_frame(f.seg(1, 1 + 5000, kTcpAck | kTcpPsh, up)));
  rig.at(2);
  EXPECT_EQ(s.pair->read_all(), up);
  EXPECT_EQ(s.counters->uploaded.load(), up.size());
  // The server closes: the peer gets a FIN after the data.
  ::shutdown(s.pair->server.get(), SHUT_WR);
  rig.at(3);
  const auto fin = rig.drain_tcp();
  ASSERT_FALSE(fin.empty());
  EXPECT_TRUE(fin.back().tcp.header.flags & kTcpFin);
  EXPECT_EQ(s.handle->state(), kSpliceRunning);
  // The peer acknowledges and closes too: the server sees the end, and the
  // splice is over without error.
  rig.feed(tcp_frame(f.seg(1 + 1200, 1 + 5000 + 1, kTcpAck | kTcpFin)));
  rig.at(4);
  char c;
  EXPECT_EQ(::read(s.pair->server.get(), &c, 1), 0);
  EXPECT_EQ(s.handle->state(), kSpliceFinished);
  EXPECT_FALSE(f.conn->spliced.load());
  const auto done = test_support::run(s.handle->closed());
  EXPECT_TRUE(done);
}

TEST(EngineSplice, ASocketThatTakesPartOfTheUploadResumesWhenItIsWritable) {
  EngineRig rig;
  Spliced s = splice_flow(rig);
  const int small = 4096;
  ::setsockopt(s.engine_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(s.pair->server.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::vector<std::uint8_t> sent;
  std::uint32_t at = 1;
  for (int i = 0; i < 40; ++i) {
    const auto chunk = pattern(sent.size(), 1400);
    rig.feed(tcp_frame(s.flow.seg(at, 1, kTcpAck, chunk)));
    sent.insert(sent.end(), chunk.begin(), chunk.end());
    at += 1400;
  }
  rig.at(1);
  EXPECT_LT(s.counters->uploaded.load(), sent.size()) << "the socket took everything at once";
  // The server reads; the writable socket resumes the upload.
  std::vector<std::uint8_t> got;
  for (int t = 2; got.size() < sent.size() && t < 400; ++t) {
    const auto part = s.pair->read_all();
    got.insert(got.end(), part.begin(), part.end());
    rig.at(t);
  }
  const auto rest = s.pair->read_all();
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, sent);
  EXPECT_EQ(s.counters->uploaded.load(), sent.size());
}

TEST(EngineSplice, ASecondRequestEndsWithConnectionClosedAndClosesItsSocket) {
  EngineRig rig;
  Spliced s = splice_flow(rig);
  SocketPair second;
  auto end = std::make_shared<SpliceEnd>();
  {
    std::lock_guard g(s.flow.conn->splice_request_lock);
    s.flow.conn->splice_request.emplace(SplicePending{std::make_shared<SpliceCounters>(), end, std::move(second.engine)});
  }
  s.flow.conn->post(ControlKind::SpliceRequest);
  rig.at(1);
  EXPECT_EQ(end->reason(), static_cast<std::uint8_t>(ConnError::Closed));
  EXPECT_EQ(to_io(end->reason()).to_string(), "connection closed");
  char c;
  EXPECT_EQ(::read(second.server.get(), &c, 1), 0);  // its socket was closed
  EXPECT_TRUE(s.flow.conn->spliced.load());           // the first splice runs on
}

TEST(EngineSplice, FlowsThatCannotBeSplicedHandTheSocketBack) {
  EngineRig rig;
  // A flow still in its handshake.
  TcpSpec syn;
  syn.src = SocketAddr(kPeer4.ip(), 40100);
  syn.options = syn_options();
  rig.feed(tcp_frame(syn));
  rig.at(0);
  rig.drain_tcp();
  auto half = rig.engine().find_flow(FlowKey{kProtoTcp, syn.src, syn.dst});
  ASSERT_TRUE(half);
  // An already spliced one.
  Spliced s = splice_flow(rig);
  TcpStream early(half);
  struct Case {
    const char* name;
    TcpStream* stream;
  };
  for (const Case& c : {Case{"not established", &early}, Case{"spliced already", &*s.stream}}) {
    SocketPair pair;
    const int fd = pair.engine.get();
    auto r = c.stream->splice(std::move(pair.engine), std::make_shared<SpliceCounters>());
    ASSERT_TRUE(std::holds_alternative<UniqueFd>(r)) << c.name;
    UniqueFd back = std::get<UniqueFd>(std::move(r));
    EXPECT_EQ(back.get(), fd) << c.name;
    // Still the relay's to use.
    EXPECT_EQ(::write(back.get(), "x", 1), 1) << c.name;
  }
  EXPECT_TRUE(s.flow.conn->spliced.load());
}

TEST(EngineSplice, AbortingResetsThePeerAndEndsTheSplice) {
  EngineRig rig;
  Spliced s = splice_flow(rig);
  s.handle->abort();
  rig.at(1);
  const auto out = rig.drain_tcp();
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out.back().tcp.header.flags & kTcpRst);
  EXPECT_EQ(to_io(s.handle->state()).to_string(), "connection closed");
  EXPECT_FALSE(s.flow.conn->spliced.load());
  char c;
  EXPECT_EQ(::read(s.pair->server.get(), &c, 1), 0);
  const auto done = test_support::run(s.handle->closed());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(), "connection closed");
}

// The engine's socket is a duplicate of the dispatcher's descriptor, which
// stays open after the splice: a registration belongs to the open file
// description, so a detach that only closed the engine's descriptor would
// leave the socket's events in the poller.
TEST(EngineSplice, ADetachedSocketLeavesThePollerWhileADuplicateStaysOpen) {
  EngineRig rig;
  Flow flow = establish(rig);
  SocketPair pair;
  TcpStream stream(flow.conn);
  auto r = stream.splice(UniqueFd(::dup(pair.engine.get())), std::make_shared<SpliceCounters>());
  ASSERT_TRUE(std::holds_alternative<SpliceHandle>(r));
  SpliceHandle handle = std::get<SpliceHandle>(std::move(r));
  rig.at(rig.clock / kMsNs);
  ASSERT_TRUE(flow.conn->spliced.load());
  handle.abort();
  rig.at(1);
  ASSERT_FALSE(flow.conn->spliced.load());
  pair.write(pattern(0, 10));  // the socket, still open, becomes readable
  const SplicePoller* poller = rig.stack->shared->splice_poller();
  ASSERT_NE(poller, nullptr);
  EXPECT_FALSE(poller->ready());
}

TEST(EngineSplice, AServerResetAbortsTheFlowAsAReset) {
  test_support::LogCapture logs;
  EngineRig rig;
  Spliced s = splice_flow(rig);
  // The server's socket goes with data unread: the engine's socket sees a
  // reset on its next write.
  s.pair->server.reset();
  rig.feed(tcp_frame(s.flow.seg(1, 1, kTcpAck | kTcpPsh, pattern(0, 100))));
  rig.at(1);
  const auto out = rig.drain_tcp();
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out.back().tcp.header.flags & kTcpRst);
  EXPECT_FALSE(s.flow.conn->spliced.load());
  EXPECT_FALSE(logs.with_message("quarn-netstack: spliced connection's socket failed").empty());
  EXPECT_FALSE(logs.with_message("quarn-netstack: spliced connection aborted").empty());
}

// A download segment that finds the egress full stays held, and the flow
// waits for the egress consumer to release it. The consumer may drain the
// channel before the flow is registered (here: while the engine wakes its
// driver for the flow's retransmission timer): the registration looks at
// the room once more, and the next pass sends the held segment, with no
// further egress activity.
TEST(EngineSplice, AHeldSegmentIsSentWhenTheEgressDrainedBeforeItsRegistration) {
  // The engine wakes its driver once more when the rig goes: what the
  // waker touches is declared first.
  bool drain_on_wake = false;
  std::size_t drained = 0;
  EngineRig rig;
  Spliced s = splice_flow(rig);
  ASSERT_TRUE(rig.fill_egress());
  rig.stack->shared->set_park_waker([&] {
    if (!std::exchange(drain_on_wake, false)) return;
    while (rig.stack->egress.try_recv()) ++drained;  // without telling the engine
  });
  const auto down = pattern(0, 1000);
  s.pair->write(down);
  drain_on_wake = true;
  rig.engine().handle_stream_event(s.flow.conn, true, false);
  ASSERT_EQ(drained, EgressSink::kChannelCapacity);
  ASSERT_TRUE(s.flow.conn->frame_held.load());
  rig.at(1);
  EXPECT_FALSE(s.flow.conn->frame_held.load());
  EXPECT_EQ(payload_of(rig.drain_tcp()), down);
}

TEST(EngineSplice, AFullPollSetsTheBacklogFlagAndAShorterOneClearsIt) {
  for (const std::size_t flows : {64u, 63u}) {
    EngineRig rig;
    std::vector<Spliced> spliced;
    for (std::size_t i = 0; i < flows; ++i) {
      spliced.push_back(splice_flow(rig, 1000 + static_cast<std::uint32_t>(i) * 10,
                                    SocketAddr(kPeer4.ip(), static_cast<std::uint16_t>(41000 + i))));
    }
    for (auto& s : spliced) s.pair->write(pattern(0, 10));
    rig.at(1);
    EXPECT_EQ(rig.stack->shared->splice_backlog.load(), flows == 64) << flows << " readable sockets";
  }
}

// Once a spliced flow runs steadily, moving its bytes takes no heap blocks:
// neither the upload's sendmsg runs nor the list of flows with uploads due
// nor the download's reads and segments.
TEST(EngineSplice, ASteadyFlowMovesBytesWithoutHeapBlocks) {
  EngineRig rig;
  Spliced s = splice_flow(rig);
  constexpr std::size_t kChunk = 1400, kFrames = 16;
  std::uint32_t at = 1;
  std::uint32_t acked = 1;
  std::uint64_t uploaded = 0;
  std::vector<std::vector<std::uint8_t>> frames(kFrames);
  const auto down = pattern(0, 4000);
  std::uint64_t during_last = 0;
  std::int64_t t = 1;
  for (int round = 0; round < 12; ++round) {
    for (auto& f : frames) {
      f = tcp_frame(s.flow.seg(at, acked, kTcpAck, pattern(uploaded, kChunk)));
      at += kChunk;
      uploaded += kChunk;
    }
    s.pair->write(down);
    const std::uint64_t before = test_support::heap_allocation_count();
    for (const auto& f : frames) rig.feed(f);
    rig.at(t++);
    during_last = test_support::heap_allocation_count() - before;
    // The peer acknowledges what it got, outside the measured span.
    std::uint64_t got = 0;
    for (const auto& seg : rig.drain_tcp()) got += seg.tcp.payload.size();
    acked += static_cast<std::uint32_t>(got);
    ASSERT_EQ(got, down.size()) << "round " << round;
    ASSERT_EQ(s.pair->read_all().size(), kFrames * kChunk) << "round " << round;
  }
  EXPECT_EQ(s.counters->uploaded.load(), uploaded);
  EXPECT_EQ(during_last, 0u) << "heap blocks taken by the last round's passes";
}

TEST(EngineSpliceDeathTest, TheSwitchOffDeclines) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("QUARN_NETSTACK_SPLICE", "off", 1);
        EngineRig rig;
        Flow f = establish(rig);
        SocketPair pair;
        TcpStream stream(f.conn);
        auto r = stream.splice(std::move(pair.engine), std::make_shared<SpliceCounters>());
        std::exit(std::holds_alternative<UniqueFd>(r) && std::get<UniqueFd>(r) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quarn::netstack::test
