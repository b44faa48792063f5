// Netstack tasks on the threaded runner: two netstacks joined by packet
// pipes, reached only through requests and the socket objects; aborting a
// task, cancelled reads, drops that close, and the overflow thread.

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/wg-netstack/test_packets.h"
#include "common/sleep.h"
#include "common/strand.h"
#include "tests/support/co_require.h"
#include "tests/support/eventually.h"
#include "tests/support/run_task.h"
#include "tests/support/wait.h"
#include "wg-netstack/netstack.h"

namespace quarn::wgnet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::run_threaded;

// Each stack gets one of these through SetIps before a test opens sockets. The full-device case
// runs one stack at kA and uses kB only as a destination.
const IpAddr kA = IpAddr::v4(10, 0, 0, 1);
const IpAddr kB = IpAddr::v4(10, 0, 0, 2);

// Takes both pipe ends by value, so the detached coroutine owns them for as long as it runs. It
// ends when recv yields an empty optional.
Task<void> bridge(netstack::PipeReceiver from, netstack::PipeSender to) {
  while (auto p = co_await from.recv()) {
    // Moves the packet out of the optional before sending, so the payload is handed over rather
    // than copied.
    netstack::Packet packet = std::move(*p);
    co_await to.send(std::move(packet));
  }
}

using test_support::pattern;

// The handles are for making requests and the tasks for stopping the stacks. A test may abort one
// task alone to see how its handle answers afterwards.
struct Two {
  NetstackHandle a, b;
  NetstackTask ta, tb;
  void abort() const {
    ta.abort();
    tb.abort();
  }
};

// Two running netstacks, A and B, wired to each other.
Task<Two> two_netstacks() {
  auto ex = co_await asio::this_coro::executor;
  auto pa = netstack::pipe_pair();
  auto pb = netstack::pipe_pair();
  NetstackConfig cfg;
  cfg.mtu = 1420;
  Netstack a(cfg, std::make_unique<netstack::PipeDevice>(std::move(pa.device)));
  Netstack b(cfg, std::make_unique<netstack::PipeDevice>(std::move(pb.device)));
  // The handles have to be taken here, because spawn below consumes each stack. The tasks start
  // empty and are filled in by the two spawns.
  Two t{a.handle(), b.handle(), {}, {}};
  t.ta = std::move(a).spawn(ex);
  t.tb = std::move(b).spawn(ex);
  // The wiring is crossed: what A sends out goes into B's inbound pipe, and the next line does the
  // reverse. Without both directions no handshake could complete. Each bridge has its own strand,
  // so one waiting on a full pipe does not hold up the other.
  asio::co_spawn(fresh_strand(ex), bridge(std::move(pa.from_stack), pb.to_stack), asio::detached);
  asio::co_spawn(fresh_strand(ex), bridge(std::move(pb.from_stack), pa.to_stack), asio::detached);
  // The parentheses matter: they make a vector of one element with the value kA. No socket handle
  // goes with these requests, since they concern the whole stack.
  Command set_a = StackControlCommand(SetIps{std::vector<IpAddr>(1, kA)});
  Command set_b = StackControlCommand(SetIps{std::vector<IpAddr>(1, kB)});
  // Both answers are awaited before returning, so a caller can bind or connect at once without
  // racing the address setup.
  const Response ra = co_await request(t.a, std::nullopt, std::move(set_a));
  const Response rb = co_await request(t.b, std::nullopt, std::move(set_b));
  EXPECT_TRUE(std::holds_alternative<Ok>(ra));
  EXPECT_TRUE(std::holds_alternative<Ok>(rb));
  co_return t;
}

// B listens on port 80; the listener is open when this returns.
Task<ListenerHandle> listen_on_b(NetstackHandle b) {
  // Waiting for the answer means a connect started afterwards cannot reach B before port 80 is
  // open.
  Command listen = TcpListenCommand(TcpListenListen{SocketAddr(kB, 80)});
  Response l = co_await request(b, std::nullopt, std::move(listen));
  const auto* response = std::get_if<TcpListenResponse>(&l);
  CO_REQUIRE(response != nullptr);
  const auto* listening = std::get_if<TcpListening>(response);
  CO_REQUIRE(listening != nullptr);
  co_return listening->handle;
}

// B echoes the connection accepted on its listener until its peer's FIN.
Task<void> echo_server(NetstackHandle b, ListenerHandle lh) {
  // This may be sent before any client connects; the request then waits for the first connection.
  Command accept = TcpListenCommand(TcpListenAccept{lh});
  Response acc = co_await request(b, std::nullopt, std::move(accept));
  const auto* response = std::get_if<TcpListenResponse>(&acc);
  const auto* a = response ? std::get_if<TcpAccepted>(response) : nullptr;
  if (a == nullptr) {
    // The coroutine runs detached, so nobody receives a result from it. A missing connection has
    // to be recorded here as a test failure.
    ADD_FAILURE() << "B accepted no connection";
    co_return;
  }
  // The accept answer carries only the remote address and the socket handle, so the stream object
  // is put together here with the listener's own address.
  TcpStream s(SocketAddr(kB, 80), a->remote, b, a->handle);
  std::vector<std::uint8_t> buf(20000);
  for (;;) {
    auto n = co_await s.read(buf);
    if (!n || *n == 0) break;
    // A write may take less than it was offered. If 20,000 bytes were read and 12,000 taken, off
    // becomes 12,000 and the next write offers the remaining 8,000.
    std::size_t off = 0;
    while (off < *n) {
      auto w = co_await s.write(std::span(buf).subspan(off, *n - off));
      if (!w) co_return;
      off += *w;
    }
  }
  // Sends B's FIN once the peer's has been read. The client's final read depends on it to see the
  // end of the stream.
  co_await s.shutdown();
}

TEST(NetstackTask, TcpEchoThroughTwoNetstacks) {
  const bool ok = run_threaded([]() -> Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    Two t = co_await two_netstacks();
    const ListenerHandle lh = co_await listen_on_b(t.b);
    asio::co_spawn(fresh_strand(ex), echo_server(t.b, lh), asio::detached);
    auto c = co_await TcpStream::connect(t.a, SocketAddr(kA, 49152), SocketAddr(kB, 80));
    EXPECT_TRUE(c);
    if (!c) co_return false;
    auto& s = **c;
    // 1,048,576 bytes, offered at most 40,000 at a time: if each write is taken whole, that makes
    // 26 full writes and a last one of 8,576.
    const auto data = pattern(1 << 20, 3);
    std::vector<std::uint8_t> back;
    std::size_t sent = 0;
    std::vector<std::uint8_t> buf(30000);
    while (back.size() < data.size()) {
      if (sent < data.size()) {
        auto w = co_await s.write(std::span(data).subspan(sent, std::min<std::size_t>(40000, data.size() - sent)));
        EXPECT_TRUE(w);
        if (!w) break;
        sent += *w;
      }
      // Reads back everything sent so far before writing more, so no more than one write's worth
      // is under way. The client therefore never waits to write while the echo waits for it to
      // read.
      while (back.size() < sent) {
        auto n = co_await s.read(buf);
        EXPECT_TRUE(n);
        if (!n || *n == 0) break;
        back.insert(back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
    }
    EXPECT_EQ(back, data);
    // An empty span gives 0 in both directions while the connection is still open. A zero from a
    // read means the end of the stream only when the buffer had room.
    const auto empty_write = co_await s.write({});  // nothing sent
    const auto empty_read = co_await s.read(std::span<std::uint8_t>());
    CO_REQUIRE(empty_write && empty_read);
    EXPECT_EQ(*empty_write, 0u);
    EXPECT_EQ(*empty_read, 0u);
    const auto shut = co_await s.shutdown();
    EXPECT_TRUE(shut);
    auto end = co_await s.read(buf);  // the server's FIN after ours
    EXPECT_TRUE(end && *end == 0);
    t.abort();
    co_return back == data;
  }(), 4, std::chrono::seconds(60));
  EXPECT_TRUE(ok);
}

TEST(NetstackTask, UdpSocketsAndTruncation) {
  run_threaded([]() -> Task<void> {
    Two t = co_await two_netstacks();
    auto ua = co_await UdpSocket::bind(t.a, SocketAddr(kA, 49152));
    auto ub = co_await UdpSocket::bind(t.b, SocketAddr(kB, 5353));
    CO_REQUIRE(ua && ub);
    std::vector<std::uint8_t> buf(1000);
    // Nothing has been sent yet, so this also shows that an empty buffer is refused at once
    // instead of waiting for a datagram. TCP differs: there an empty read succeeds with 0.
    auto zero = co_await (*ub)->recv_from(std::span<std::uint8_t>());
    CO_REQUIRE(!zero);
    EXPECT_EQ(zero.error(), Error::bad_request(BadRequestReason::ZeroSizeBuffer));
    // With 28 bytes of IPv4 and UDP headers this makes 1,528 bytes, over the MTU of 1,420, so it
    // crosses in fragments. B has to reassemble it before cutting it to the 1,000-byte buffer.
    const auto datagram = pattern(1500, 1);
    const auto sent = co_await (*ua)->send_to(datagram, SocketAddr(kB, 5353));
    EXPECT_TRUE(sent);
    auto got = co_await (*ub)->recv_from(buf);
    CO_REQUIRE(got);
    EXPECT_EQ(got->first, 1000u);
    EXPECT_EQ(got->second, SocketAddr(kA, 49152));
    // The first socket on this address and port is still held by ua, so the second bind must fail.
    auto dup = co_await UdpSocket::bind(t.a, SocketAddr(kA, 49152));
    EXPECT_FALSE(dup);
    t.abort();
  }(), 4, std::chrono::seconds(30));
}

TEST(NetstackTask, AbortEndsParkedRequestsAndLaterOnes) {
  run_threaded([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Two t = co_await two_netstacks();
    auto u = co_await UdpSocket::bind(t.a, SocketAddr(kA, 49152));
    CO_REQUIRE(u);
    // The reader coroutine is detached, so it shares ownership of the socket and of the result
    // slot instead of referring to this frame.
    std::shared_ptr<UdpSocket> sock = *u;
    auto result = std::make_shared<std::optional<Error>>();
    asio::co_spawn(fresh_strand(ex), [sock, result]() -> Task<void> {
      std::vector<std::uint8_t> buf(100);
      // A successful receive is stored as BufferFull, an error the check below does not expect, so
      // an unexpected datagram fails the test too.
      auto r = co_await sock->recv_from(buf);
      *result = r ? Error::internal(InternalErrorKind::BufferFull) : r.error();
    }, asio::detached);
    // Gives the receive time to reach the task and park there. A receive arriving after the abort
    // would get the same error, so without this pause the parked case might go untested.
    co_await sleep_for(20ms);
    t.ta.abort();
    co_await test_support::eventually([&] { return result->has_value(); });
    EXPECT_EQ(*result, std::optional<Error>(Error::internal(InternalErrorKind::InternalChannelClosed)));
    EXPECT_TRUE(t.ta.finished());
    // The handle outlives its task. A request through it must be answered with the closed-channel
    // error, not left waiting.
    Command bind = UdpCommand(UdpBind{SocketAddr(kA, 1)});
    const Response late = co_await request(t.a, std::nullopt, std::move(bind));
    EXPECT_EQ(std::get<Error>(late), Error::internal(InternalErrorKind::InternalChannelClosed));
    t.tb.abort();
  }(), 4, std::chrono::seconds(30));
}

TEST(NetstackTask, CancelledReadKeepsItsBytesForTheNextRead) {
  run_threaded([]() -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    Two t = co_await two_netstacks();
    const ListenerHandle lh = co_await listen_on_b(t.b);
    asio::co_spawn(fresh_strand(ex), echo_server(t.b, lh), asio::detached);
    auto c = co_await TcpStream::connect(t.a, SocketAddr(kA, 49153), SocketAddr(kB, 80));
    CO_REQUIRE(c);
    auto& s = **c;
    std::vector<std::uint8_t> buf(100);
    // The operator cancels whichever side loses. Index 0 would be the read and 1 the sleep; the
    // server only echoes, and nothing has been written yet, so the sleep must win.
    auto raced = co_await (s.read(buf) || sleep_for(30ms));
    EXPECT_EQ(raced.index(), 1u);  // nothing came: the read lost
    const auto msg = pattern(50, 9);
    const auto wrote = co_await s.write(msg);
    CO_REQUIRE(wrote && *wrote == msg.size());
    // The read may return only part of the 50 bytes, so the comparison covers the first *n of
    // them. Bytes lost with the cancelled read would show up as a mismatch or a read that never
    // completes.
    auto n = co_await s.read(buf);  // the earlier request's bytes
    CO_REQUIRE(n && *n > 0);
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)),
              std::vector<std::uint8_t>(msg.begin(), msg.begin() + static_cast<std::ptrdiff_t>(*n)));
    t.abort();
  }(), 4, std::chrono::seconds(30));
}

// A device whose outbound side is full until the case makes room. It counts
// how often the task asks whether it may send; after far too many asks (a
// task asking again and again instead of waiting for the device's wake) it
// gives way, so that the case ends either way.
struct FullDeviceState {
  // The waker from the latest poll_tx; the test fires it by hand after making room. The plain
  // fields need no locking because the test and the task run on one thread.
  Waker space;
  bool room = false;
  int asks = 0;
  bool gave_way = false;
  std::size_t sent = 0;
};

class FullDevice final : public netstack::PacketDevice {
 public:
  static constexpr int kGiveWay = 10000;
  explicit FullDevice(std::shared_ptr<FullDeviceState> s) : s_(std::move(s)) {}
  bool poll_rx(const Waker&) override { return false; }
  bool poll_tx(const Waker& w) override {
    // Stored before room is looked at, so a refused task has always left a waker behind.
    s_->space = w;
    if (s_->room) return true;
    // Only refused asks are counted. The first 10,000 return false and the next one returns true
    // with gave_way set.
    if (++s_->asks > kGiveWay) {
      s_->gave_way = true;
      return true;
    }
    return false;
  }
  std::optional<netstack::Packet> receive() override { return std::nullopt; }
  bool transmit(netstack::Packet) override {
    ++s_->sent;
    return true;
  }

 private:
  std::shared_ptr<FullDeviceState> s_;
};

// A datagram queued while the device is full waits for the device's wake:
// the task neither asks again and again nor keeps its thread (everything
// runnable on the loop finishes), and the datagram leaves once there is room.
TEST(NetstackTask, AFullDeviceIsWaitedForNotPolled) {
  // No thread runs this loop. Handlers run only inside io.poll(), which returns once nothing is
  // ready, so each step below sees a settled state.
  asio::io_context io;
  auto dev = std::make_shared<FullDeviceState>();
  NetstackConfig cfg;
  cfg.mtu = 1420;
  Netstack ns(cfg, std::make_unique<FullDevice>(dev));
  const NetstackHandle h = ns.handle();
  NetstackTask task = std::move(ns).spawn(io.get_executor());
  bool queued = false;
  std::shared_ptr<UdpSocket> sock;
  asio::co_spawn(io, [&]() -> Task<void> {
    Command set = StackControlCommand(SetIps{std::vector<IpAddr>(1, kA)});
    const Response r = co_await request(h, std::nullopt, std::move(set));
    EXPECT_TRUE(std::holds_alternative<Ok>(r));
    auto u = co_await UdpSocket::bind(h, SocketAddr(kA, 49152));
    CO_REQUIRE(u);
    // Keeps the socket alive after the coroutine ends. Dropping the last reference would close it
    // while its datagram is still queued.
    sock = *u;
    const auto datagram = pattern(100, 4);
    // The send succeeds once the stack has queued the datagram, although the device has taken
    // nothing yet.
    queued = static_cast<bool>(co_await sock->send_to(datagram, SocketAddr(kB, 53)));
  }, asio::detached);
  io.poll();
  EXPECT_TRUE(queued);
  EXPECT_FALSE(dev->gave_way) << "the task asked " << dev->asks << " times";
  // A loose bound: a task may ask a few times as each request wakes it, but one that spins would
  // go far past 100.
  EXPECT_LT(dev->asks, 100);
  EXPECT_EQ(dev->sent, 0u);
  // Room has to be set before the wake, so that the ask it causes finds the device ready.
  dev->room = true;
  dev->space.wake();
  io.poll();
  EXPECT_EQ(dev->sent, 1u);
  // The socket goes first, while its task is still there to take the close; the poll after the
  // abort lets the task finish.
  sock.reset();
  task.abort();
  io.poll();
  EXPECT_TRUE(task.finished());
}

// Each entry under /proc/self/task is a thread, and its comm file holds the name. A thread that
// exits during the scan only makes the read fail. Linux keeps at most 15 characters of a name, so
// a longer one passed here would never match.
bool thread_named(const std::string& name) {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string n;
    if (std::getline(comm, n) && n == name) found = true;
  }
  ::closedir(d);
  return found;
}

TEST(NetstackOverflow, FullChannelGoesThroughTheOverflowThread) {
  // A netstack that is gone: refused at once, and no thread is started.
  // (The thread lives for the process: a repeated run finds it running.)
  const bool started_before = overflow_dispatcher_started();
  {
    NetstackConfig cfg;
    std::optional<Sender<Request>> gone;
    {
      // The sender is upgraded while the core is alive and then outlives it, which leaves a
      // channel with no receiver.
      netcore::Netstack core(cfg);
      gone = core.weak_sender().upgrade();
    }
    EXPECT_FALSE(request_nonblocking(*gone, SocketHandle{}, UdpCommand(UdpClose{})));
    EXPECT_EQ(overflow_dispatcher_started(), started_before);
  }
  NetstackConfig cfg;
  netcore::Netstack core(cfg);
  auto tx = core.weak_sender().upgrade();
  ASSERT_TRUE(tx);
  // Fills the channel. This core is never spawned, so nothing takes requests out except the
  // try_recv calls below.
  for (std::size_t i = 0; i < 256; ++i) {
    auto [rtx, rrx] = make_oneshot<Response>();
    Request r{SocketHandle{}, UdpCommand(UdpRecv{}), std::move(rtx)};
    ASSERT_EQ(tx->try_send(r), TrySend::Sent);
  }
  const auto t0 = std::chrono::steady_clock::now();
  // The handle {7, 1} differs from the default one in the 256 fillers, so this request can be
  // recognised when it comes out.
  EXPECT_TRUE(request_nonblocking(*tx, SocketHandle{7, 1}, UdpCommand(UdpClose{})));
  // The drop path never waits: a wait for room would last until something
  // took from the full queue, and nothing does.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(overflow_dispatcher_started());
  EXPECT_TRUE(test_support::wait_until([] { return thread_named("qv-netstack-cmd"); }, 5s, 1ms));
  std::optional<Request> r;
  // Taking one filler leaves 255 queued. Nothing else sends, so a count back at 256 means the
  // close request has arrived.
  ASSERT_EQ(core.commands().try_recv(r), TryRecv::Got);
  // Room now: the overflow thread delivers within a few milliseconds.
  EXPECT_TRUE(test_support::wait_until([&] { return core.commands().queued() == 256; }, 5s, 1ms));
  std::optional<Request> last;
  // The queue is first in, first out: 255 fillers come out, then the close request, which is what
  // last holds after the 256th receive.
  for (int i = 0; i < 256; ++i) {
    last.reset();
    ASSERT_EQ(core.commands().try_recv(last), TryRecv::Got);
  }
  EXPECT_EQ(last->handle, (std::optional<SocketHandle>(SocketHandle{7, 1})));
}

}  // namespace
}  // namespace quarn::wgnet
