// The netstack core on its own, driven by hand against a peer stack: the
// replies of every command family, parking and the pump, listeners, the
// closing bookkeeping, and each mend (connect results in any synchronized
// state, resets, abandoned connects, tuples in use, shutdown then close).

#include <gtest/gtest.h>

#include <deque>

#include "tests/wg-netstack/test_packets.h"
#include "wg-netstack/core.h"

namespace quarn::netcore {
namespace {

using namespace wgnet;
using ipstack::TcpSocket;
using ipstack::TcpState;
using netstack::Packet;

using test_support::QueueDevice;

// kOurs is the address the core under test holds, kPeer that of the stack it talks to. Command
// endpoints thus name kOurs as the local side, and sockets of the peer stack name kPeer.
const IpAddr kOurs = IpAddr::v4(10, 0, 0, 2);
const IpAddr kPeer = IpAddr::v4(10, 0, 0, 1);

// The time-wait is counted on the same clock as Harness::now. One step moves that clock by 1000,
// so a socket leaves time-wait after about 100 steps, which a test can afford to run.
NetstackConfig test_config() {
  NetstackConfig c;
  c.mtu = 1420;
  c.tcp.time_wait = 100'000;
  return c;
}

// A core and a peer stack joined by queues, stepped by hand.
struct Harness {
  // The address goes in through a SetIps command rather than directly, so a harness whose setup
  // fails is reported at once. The body can use call() because members, including the reply queue
  // declared last, are built before it runs.
  Harness() : core(test_config()), peer(ipstack::StackConfig{}) {
    IpAddr p[] = {kPeer};
    peer.set_addresses(p);
    EXPECT_TRUE(std::holds_alternative<Ok>(call(StackControlCommand(SetIps{{kOurs}}))));
  }

  // Sends a request and returns its reply when it came at once.
  std::optional<Response> send(Command c, std::optional<SocketHandle> h = std::nullopt) {
    // The receiver is kept even when the reply is already there. For a parked request this keeps
    // the requester present, and a test can look at replies.back() after more steps; dropping the
    // receiver plays a requester that has left.
    auto [tx, rx] = make_oneshot<Response>();
    core.process_one_cmd(Request{h, std::move(c), std::move(tx)});
    replies.push_back(std::move(rx));
    return replies.back().try_recv();
  }
  // For requests that must be answered within process_one_cmd. A parked one fails the test but
  // still yields a placeholder error, so the caller has a Response to look at.
  Response call(Command c, std::optional<SocketHandle> h = std::nullopt) {
    auto r = send(std::move(c), h);
    EXPECT_TRUE(r) << "request was parked";
    return r ? std::move(*r) : Response(Error::internal(InternalErrorKind::InternalChannelClosed));
  }

  // Moves packets both ways; `pump` runs the core's waiters after each
  // inbound packet as the task does.
  void step(bool pump = true) {
    // One step is one hop of latency. Step 1 sends our SYN, step 2 lets the peer answer it, step 3
    // brings the SYN-ACK in and sends the ACK, and step 4 establishes the peer. Tests that count
    // steps rely on this, so moving the queue exchange changes what they see.
    core.set_now(now);
    if (pump) core.pump_waiters();
    for (;;) {
      // Packets are taken one at a time so that waiters can run between two of them. With pump
      // off, a whole burst changes the sockets before a waiter looks.
      const auto r = core.stack().ingress_one(dev, now);
      if (r == ipstack::Stack::Ingress::Nothing) break;
      if (pump && r == ipstack::Stack::Ingress::SocketChanged) {
        // Accepts are pumped before the general waiters, right after the packet that may have
        // completed a handshake.
        core.pump_tcp_accept();
        core.pump_waiters();
      }
    }
    // egress stands first in the condition because it must run even when pump is false. It can
    // free send buffer space, which is what a parked send waits for, so the waiters get another
    // turn after it.
    if (core.stack().egress(dev, now) && pump) core.pump_waiters();
    if (pump) core.drain_tcp_closes();
    while (peer.ingress_one(peer_dev, now) != ipstack::Stack::Ingress::Nothing) {
    }
    peer.egress(peer_dev, now);
    // std::exchange leaves both out queues empty, so a packet is delivered once, and the other
    // side sees it in the next step.
    for (auto& p : std::exchange(dev.out, {})) peer_dev.in.push_back(p);
    for (auto& p : std::exchange(peer_dev.out, {})) dev.in.push_back(p);
    now += 1000;
  }
  void steps(int n) {
    for (int i = 0; i < n; ++i) step();
  }

  Netstack core;
  QueueDevice dev;
  ipstack::Stack peer;
  QueueDevice peer_dev;
  Instant now = 1'000'000;
  // Replies in request order, the one to SetIps first. A deque keeps references to its elements
  // valid when more are appended at the back.
  std::deque<OneshotReceiver<Response>> replies;
};

// Unpacks the two nested variants: first the command family, then the reply within it. Returns
// null when either differs, as for an Error. The pointer points into r, so r must outlive it; a
// temporary is good only within its own expression.
template <class Fam, class V>
const V* as(const Response& r) {
  const auto* f = std::get_if<Fam>(&r);
  return f ? std::get_if<V>(f) : nullptr;
}

// Compares the whole error, reason included, so a refusal for another reason does not pass.
bool is_error(const Response& r, Error e) {
  const auto* got = std::get_if<Error>(&r);
  return got && *got == e;
}

TEST(NetcoreSetIps, CapacityAndLoopback) {
  struct Case {
    bool loopback;
    std::vector<IpAddr> ips;
    bool ok;
    std::size_t installed;
  };
  const IpAddr v6 = IpAddr::parse("fd00::2").value();
  // Each case starts with a new core. Two addresses fit: the third in row three is refused while
  // the first two stay. With loopback on, two are present even after an empty list, so a single
  // further address already finds no room.
  const Case cases[] = {
      {false, {kOurs, v6}, true, 2},
      {false, {}, true, 0},
      {false, {kOurs, v6, kPeer}, false, 2},
      {true, {kOurs}, false, 2},
      {true, {}, true, 2},
  };
  for (const auto& c : cases) {
    auto cfg = test_config();
    cfg.loopback = c.loopback;
    Netstack core(cfg);
    auto [tx, rx] = make_oneshot<Response>();
    core.process_one_cmd(Request{std::nullopt, StackControlCommand(SetIps{c.ips}), std::move(tx)});
    auto r = rx.try_recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(std::holds_alternative<Ok>(*r), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(is_error(*r, Error::internal(InternalErrorKind::BufferFull)));
    }
    EXPECT_EQ(core.stack().addresses().size(), c.installed);
  }
}

// A refused listen uses up no handle: the good ones get 0 and 1 although a refusal lies between
// them. Handle 7 was never given out, so an accept on it fails at once instead of parking.
TEST(NetcoreListen, HandlesCountUpAndPortZeroIsRefused) {
  Harness h;
  auto l0 = h.call(TcpListenCommand(TcpListenListen{SocketAddr(kOurs, 80)}));
  auto bad = h.call(TcpListenCommand(TcpListenListen{SocketAddr(kOurs, 0)}));
  auto l1 = h.call(TcpListenCommand(TcpListenListen{SocketAddr(kOurs, 81)}));
  ASSERT_TRUE((as<TcpListenResponse, TcpListening>(l0)));
  EXPECT_EQ((as<TcpListenResponse, TcpListening>(l0))->handle.value, 0u);
  EXPECT_TRUE(is_error(bad, Error::bad_request(BadRequestReason::Unaddressable)));
  EXPECT_EQ((as<TcpListenResponse, TcpListening>(l1))->handle.value, 1u);
  EXPECT_TRUE(is_error(h.call(TcpListenCommand(TcpListenAccept{ListenerHandle{7}})),
                       Error::internal(InternalErrorKind::BadListenerHandle)));
}

TEST(NetcoreListen, AcceptParksUntilAPeerConnectsThenCloseEndsEverything) {
  Harness h;
  auto l = h.call(TcpListenCommand(TcpListenListen{SocketAddr(kOurs, 80)}));
  const ListenerHandle lh = as<TcpListenResponse, TcpListening>(l)->handle;
  // Sent before any peer connects, so no reply yet means that the accept is parked.
  EXPECT_FALSE(h.send(TcpListenCommand(TcpListenAccept{lh})));
  TcpSocket c(65536, 65536);
  ASSERT_FALSE(c.connect(SocketAddr(kPeer, 40000), SocketAddr(kOurs, 80), 7, 1420));
  auto ph = h.peer.add(std::move(c));
  h.steps(5);
  auto accepted = h.replies.back().try_recv();
  ASSERT_TRUE(accepted);
  const auto* a = as<TcpListenResponse, TcpAccepted>(*accepted);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->remote, SocketAddr(kPeer, 40000));
  EXPECT_EQ(h.peer.tcp(ph)->state(), TcpState::Established);
  // A second connection waits, established, in the accept queue.
  TcpSocket c2(65536, 65536);
  ASSERT_FALSE(c2.connect(SocketAddr(kPeer, 40001), SocketAddr(kOurs, 80), 9, 1420));
  h.peer.add(std::move(c2));
  h.steps(5);
  const auto& st = h.core.listeners().at(lh);
  // The sum is checked because a connection may sit in either place on its way to an accept. The
  // first connection was handed out and counts in neither.
  EXPECT_EQ(st.half_open.size() + st.accept_queue.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Ok>(h.call(TcpListenCommand(TcpListenClose{lh}))));
  EXPECT_EQ(h.core.pending_closes().size(), 2u);  // listening socket and the queued one
  EXPECT_TRUE(is_error(h.call(TcpListenCommand(TcpListenClose{lh})),
                       Error::internal(InternalErrorKind::BadListenerHandle)));
}

// Both refusals come in the reply to the command itself and before a socket is made, so the stack
// stays empty.
TEST(NetcoreConnect, ImmediateRefusals) {
  Harness h;
  EXPECT_TRUE(is_error(h.call(TcpStreamCommand(TcpConnect{SocketAddr(kOurs, 49152),
                                                           SocketAddr(IpAddr::parse("fd00::1").value(), 80)})),
                       Error::bad_request(BadRequestReason::WrongIpVersion)));
  EXPECT_TRUE(is_error(h.call(TcpStreamCommand(TcpConnect{SocketAddr(kOurs, 0), SocketAddr(kPeer, 80)})),
                       Error::bad_request(BadRequestReason::Unaddressable)));
  EXPECT_EQ(h.core.stack().socket_count(), 0u);
}

// Connects to a peer listener on port 80; returns the reply once it came.
std::optional<Response> connect(Harness& h, std::uint16_t local_port, int steps = 10) {
  // The request must park first, since no packet moves until a step runs. With a listener or a
  // refusing peer the answer arrives in the third step, well within the default ten.
  EXPECT_FALSE(h.send(TcpStreamCommand(TcpConnect{SocketAddr(kOurs, local_port), SocketAddr(kPeer, 80)})));
  auto& rx = h.replies.back();
  for (int i = 0; i < steps; ++i) {
    if (auto r = rx.try_recv()) {
      h.steps(3);  // the peer sees the handshake's last ACK
      return r;
    }
    h.step();
  }
  return rx.try_recv();
}

// The listening socket itself turns into the connection, so the returned handle is later used to
// send, close or abort as the peer's end. One call serves one connection.
SocketHandle peer_listen(Harness& h, std::uint16_t port = 80) {
  TcpSocket l(65536, 65536);
  EXPECT_TRUE(l.listen(SocketAddr(kPeer, port)));
  return h.peer.add(std::move(l));
}

TEST(NetcoreConnect, ConnectedEvenWhenDataAndFinCameInOneBurst) {
  Harness h;
  const SocketHandle pl = peer_listen(h);
  EXPECT_FALSE(h.send(TcpStreamCommand(TcpConnect{SocketAddr(kOurs, 49152), SocketAddr(kPeer, 80)})));
  // SYN out; the peer answers, then sends data and FIN before our side
  // looked at the connect again.
  for (int i = 0; i < 5; ++i) h.step(false);
  ASSERT_EQ(h.peer.tcp(pl)->state(), TcpState::Established);
  h.peer.tcp(pl)->send(std::vector<std::uint8_t>(100, 7));
  h.peer.tcp(pl)->close();
  for (int i = 0; i < 4; ++i) h.step(false);
  EXPECT_FALSE(h.replies.back().try_recv());
  // The first look at the connect finds the socket already in CloseWait. A check for Established
  // alone would miss it and leave the requester waiting.
  h.core.pump_waiters();
  auto r = h.replies.back().try_recv();
  ASSERT_TRUE(r);
  const auto* c = as<TcpStreamResponse, TcpConnected>(*r);
  ASSERT_TRUE(c) << debug_string(*r);
  EXPECT_EQ(h.core.stack().tcp(c->handle)->state(), TcpState::CloseWait);
  auto data = h.call(TcpStreamCommand(TcpRecv{1000}), c->handle);
  ASSERT_TRUE((as<TcpStreamResponse, TcpReceived>(data)));
  EXPECT_EQ((as<TcpStreamResponse, TcpReceived>(data))->buf.size(), 100u);
  // The end of the stream is asked for twice because it must be repeatable: a second read after
  // the FIN reports the end again and does not park.
  EXPECT_TRUE((as<TcpStreamResponse, TcpFinished>(h.call(TcpStreamCommand(TcpRecv{1000}), c->handle))));
  EXPECT_TRUE((as<TcpStreamResponse, TcpFinished>(h.call(TcpStreamCommand(TcpRecv{1000}), c->handle))));
}

// Nothing listens at the peer, so it answers the SYN with a reset. The requester never got a
// handle to close, so the core has to remove the socket itself.
TEST(NetcoreConnect, RefusedConnectIsResetAndCleanedUp) {
  Harness h;
  auto r = connect(h, 49153);
  ASSERT_TRUE(r);
  EXPECT_TRUE(is_error(*r, Error::connection_reset()));
  h.steps(2);
  EXPECT_TRUE(h.core.pending_closes().empty());
  EXPECT_EQ(h.core.stack().socket_count(), 0u);
}

TEST(NetcoreStream, RecvAndSendAfterAPeerResetSayConnectionReset) {
  Harness h;
  const SocketHandle pl = peer_listen(h);
  auto r = connect(h, 49154);
  ASSERT_TRUE(r);
  const SocketHandle s = as<TcpStreamResponse, TcpConnected>(*r)->handle;
  // An abort sends a reset instead of a FIN. Later calls must report that as an error, since
  // TcpFinished would make a cut stream look complete.
  h.peer.tcp(pl)->abort();
  h.steps(3);
  EXPECT_TRUE(is_error(h.call(TcpStreamCommand(TcpRecv{10}), s), Error::connection_reset()));
  EXPECT_TRUE(is_error(h.call(TcpStreamCommand(TcpSend{SharedBytes::copy_of(std::vector<std::uint8_t>(5, 1))}), s),
                       Error::connection_reset()));
}

TEST(NetcoreStream, RecvTakesContiguousRunsAndSendFillsTheRing) {
  Harness h;
  const SocketHandle pl = peer_listen(h);
  auto r = connect(h, 49155);
  const SocketHandle s = as<TcpStreamResponse, TcpConnected>(*r)->handle;
  h.peer.tcp(pl)->send(std::vector<std::uint8_t>(100, 3));
  h.steps(3);
  auto ten = h.call(TcpStreamCommand(TcpRecv{10}), s);
  EXPECT_EQ((as<TcpStreamResponse, TcpReceived>(ten))->buf.size(), 10u);
  auto sent = h.call(TcpStreamCommand(TcpSend{SharedBytes::copy_of(std::vector<std::uint8_t>(100'000, 1))}), s);
  ASSERT_TRUE((as<TcpStreamResponse, TcpSent>(sent)));
  // A send may be partial: of 100,000 bytes the empty ring takes 65,536 and the reply says so. The
  // remaining 34,464 are the caller's to send again.
  EXPECT_EQ((as<TcpStreamResponse, TcpSent>(sent))->n, 65536u);
  // Full ring: the next send parks and completes once the peer acknowledged.
  EXPECT_FALSE(h.send(TcpStreamCommand(TcpSend{SharedBytes::copy_of(std::vector<std::uint8_t>(10, 1))}), s));
  // The try_recv in the condition takes the reply out, so the check after the loop looks at the
  // parked count instead.
  for (int i = 0; i < 50 && !h.replies.back().try_recv(); ++i) {
    h.step();
    // The peer reads what has arrived on each turn, which keeps its receive window open.
    auto run = h.peer.tcp(pl)->recv_contiguous();
    h.peer.tcp(pl)->recv_consume(run.size(), h.now);
  }
  EXPECT_EQ(h.core.parked(), 0u);
}

TEST(NetcoreStream, ShutdownThenCloseQueuesOnce) {
  Harness h;
  const SocketHandle pl = peer_listen(h);
  auto r = connect(h, 49156);
  const SocketHandle s = as<TcpStreamResponse, TcpConnected>(*r)->handle;
  EXPECT_TRUE(std::holds_alternative<Ok>(h.call(TcpStreamCommand(TcpShutdown{}), s)));
  h.steps(3);
  EXPECT_EQ(h.peer.tcp(pl)->state(), TcpState::CloseWait);
  // Reading goes on after our FIN.
  h.peer.tcp(pl)->send(std::vector<std::uint8_t>(5, 9));
  h.steps(3);
  EXPECT_TRUE((as<TcpStreamResponse, TcpReceived>(h.call(TcpStreamCommand(TcpRecv{10}), s))));
  // A shutdown sends the FIN but does not queue the socket for closing, since it can still be
  // read.
  EXPECT_TRUE(h.core.pending_closes().empty());
  EXPECT_TRUE(std::holds_alternative<Ok>(h.call(TcpStreamCommand(TcpClose{}), s)));
  // A repeated close is answered Ok but must not queue the socket again, or it would be handled
  // twice.
  EXPECT_TRUE(std::holds_alternative<Ok>(h.call(TcpStreamCommand(TcpClose{}), s)));
  EXPECT_EQ(h.core.pending_closes().size(), 1u);
  h.peer.tcp(pl)->close();
  // Our side sent its FIN first, so it is the one to pass through time-wait. 200 steps move the
  // clock by 200,000, beyond the configured 100,000.
  h.steps(200);
  EXPECT_EQ(h.core.stack().socket_count(), 0u);
}

TEST(NetcoreConnect, AbandonedConnectLeaksNothing) {
  Harness h;  // the peer drops everything: no listener, and we never deliver
  EXPECT_FALSE(h.send(TcpStreamCommand(TcpConnect{SocketAddr(kOurs, 49157), SocketAddr(kPeer, 80)})));
  h.replies.pop_back();  // the requester timed out and left
  // Written out instead of using step() because nothing may reach the peer: clearing the out queue
  // loses each SYN, so no answer can end the connect. Time moves 100,000 a turn, a hundred times
  // faster than in step(), to get past the retransmission timers.
  for (int i = 0; i < 3000 && h.core.stack().socket_count() > 0; ++i) {
    h.core.set_now(h.now);
    h.core.pump_waiters();
    h.core.stack().egress(h.dev, h.now);
    h.dev.out.clear();
    h.core.pump_waiters();
    h.core.drain_tcp_closes();
    h.now += 100'000;
  }
  EXPECT_EQ(h.core.stack().socket_count(), 0u);
  EXPECT_EQ(h.core.parked(), 0u);
}

TEST(NetcoreTuples, InUseIsRefused) {
  Harness h;
  const SocketAddr ep(kOurs, 49200);
  EXPECT_TRUE((as<UdpResponse, UdpBound>(h.call(UdpCommand(UdpBind{ep})))));
  EXPECT_TRUE(is_error(h.call(UdpCommand(UdpBind{ep})), Error::bad_request(BadRequestReason::Unaddressable)));
  // This connect is still parked, yet it already holds its address pair, so the same pair is
  // refused before any handshake.
  EXPECT_FALSE(h.send(TcpStreamCommand(TcpConnect{SocketAddr(kOurs, 49201), SocketAddr(kPeer, 80)})));
  EXPECT_TRUE(is_error(h.call(TcpStreamCommand(TcpConnect{SocketAddr(kOurs, 49201), SocketAddr(kPeer, 80)})),
                       Error::bad_request(BadRequestReason::Unaddressable)));
}

TEST(NetcoreUdp, BindSendRecvAndClose) {
  Harness h;
  EXPECT_TRUE(is_error(h.call(UdpCommand(UdpBind{SocketAddr(kOurs, 0)})),
                       Error::bad_request(BadRequestReason::Unaddressable)));
  auto b = h.call(UdpCommand(UdpBind{SocketAddr(kOurs, 49152)}));
  const auto* bound = as<UdpResponse, UdpBound>(b);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->local, SocketAddr(kOurs, 49152));
  const SocketHandle u = bound->handle;
  auto big = [](std::size_t n) { return SharedBytes::copy_of(std::vector<std::uint8_t>(n, 1)); };
  // The limit is tested at its edge: 262,145 bytes are refused outright, and 262,144 are accepted
  // and fill the send buffer.
  EXPECT_TRUE(is_error(h.call(UdpCommand(UdpSend{SocketAddr(kPeer, 53), big(262145)}), u),
                       Error::bad_request(BadRequestReason::BigPacket)));
  EXPECT_TRUE(std::holds_alternative<Ok>(h.call(UdpCommand(UdpSend{SocketAddr(kPeer, 53), big(262144)}), u)));
  // The buffer is full here, yet this and the next send are answered at once. Address checks thus
  // come before the wait for space, and a bad target never parks.
  EXPECT_TRUE(is_error(h.call(UdpCommand(UdpSend{SocketAddr(IpAddr::parse("fd00::1").value(), 53), big(1)}), u),
                       Error::bad_request(BadRequestReason::WrongIpVersion)));
  EXPECT_TRUE(is_error(h.call(UdpCommand(UdpSend{SocketAddr(kPeer, 0), big(1)}), u),
                       Error::bad_request(BadRequestReason::Unaddressable)));
  // A full send buffer parks the send until an egress pass drained it.
  EXPECT_FALSE(h.send(UdpCommand(UdpSend{SocketAddr(kPeer, 53), big(10)}), u));
  h.step();
  auto done = h.replies.back().try_recv();
  ASSERT_TRUE(done);
  EXPECT_TRUE(std::holds_alternative<Ok>(*done));

  // Truncation, then two parked receives failed in order by Close.
  auto pu = h.peer.add(ipstack::UdpSocket(262144, 256, SocketAddr(kPeer, 53)));
  ASSERT_FALSE(h.peer.udp(pu)->send(SocketAddr(kOurs, 49152), std::vector<std::uint8_t>(1400, 2)));
  h.steps(2);
  auto cut = h.call(UdpCommand(UdpRecv{512}), u);
  const auto* rf = as<UdpResponse, UdpRecvFrom>(cut);
  ASSERT_TRUE(rf);
  EXPECT_EQ(rf->buf.size(), 512u);
  // The reply holds the first 512 bytes and reports the datagram's full length of 1400.
  EXPECT_EQ(rf->truncated, std::optional<std::size_t>(1400));
  // This parks, so the 888 bytes cut off above were dropped and do not come back as a further
  // datagram.
  EXPECT_FALSE(h.send(UdpCommand(UdpRecv{100}), u));
  EXPECT_FALSE(h.send(UdpCommand(UdpRecv{100}), u));
  EXPECT_TRUE(std::holds_alternative<Ok>(h.call(UdpCommand(UdpClose{}), u)));
  // The last three requests are the two receives and the Close. With 12 replies the loop reads 9
  // and 10 and leaves out 11, which call() has already taken.
  for (std::size_t i = h.replies.size() - 3; i < h.replies.size() - 1; ++i) {
    auto r = h.replies[i].try_recv();
    ASSERT_TRUE(r);
    EXPECT_TRUE(is_error(*r, Error::internal(InternalErrorKind::BadSocketHandle)));
  }
  EXPECT_EQ(h.core.parked(), 0u);
}

TEST(NetcorePump, RetriesOnlyRequestsOfChangedSockets) {
  Harness h;
  std::vector<SocketHandle> idle;
  for (std::uint16_t i = 0; i < 1000; ++i) {
    auto b = h.call(UdpCommand(UdpBind{SocketAddr(kOurs, static_cast<std::uint16_t>(50000 + i))}));
    idle.push_back(as<UdpResponse, UdpBound>(b)->handle);
    EXPECT_FALSE(h.send(UdpCommand(UdpRecv{100}), idle.back()));
  }
  // Binding may have marked sockets as changed. Emptying that set first keeps those marks from
  // adding retries to the count below.
  h.core.stack().take_changed();
  const std::size_t before = h.core.retried();
  auto pu = h.peer.add(ipstack::UdpSocket(4096, 4, SocketAddr(kPeer, 53)));
  ASSERT_FALSE(h.peer.udp(pu)->send(SocketAddr(kOurs, 50007), std::vector<std::uint8_t>(10, 2)));
  h.steps(3);
  // Port 50007 belongs to one of the 1000 sockets, and its receive is the only one answered. A
  // pump that retried every parked request would add about 1000 here.
  EXPECT_LE(h.core.retried() - before, 2u);
  EXPECT_EQ(h.core.parked(), 999u);
}

TEST(NetcoreRaw, OpenSendRecv) {
  Harness h;
  auto o = h.call(RawCommand(RawOpen{4, 1}));
  const SocketHandle r = as<RawResponse, RawOpened>(o)->handle;
  EXPECT_TRUE(is_error(h.call(RawCommand(RawSend{SharedBytes::copy_of(std::vector<std::uint8_t>(4097, 0))}), r),
                       Error::bad_request(BadRequestReason::BigPacket)));
  EXPECT_FALSE(h.send(RawCommand(RawRecv{std::nullopt}), r));
  // Closing is answered at once even with a receive still parked on the socket.
  EXPECT_TRUE(std::holds_alternative<Ok>(h.call(RawCommand(RawClose{}), r)));
}

TEST(NetcoreMessages, DisplayAndDebugForms) {
  EXPECT_EQ(Error::bad_request(BadRequestReason::ZeroSizeBuffer).to_string(),
            "invalid request (the size of a user-supplied buffer is zero)");
  EXPECT_EQ(Error::internal(InternalErrorKind::InternalChannelClosed).to_string(),
            "an internal error occurred: channel closed");
  EXPECT_EQ(Error::connection_reset().to_string(), "connection reset");
  EXPECT_EQ(Error::internal(InternalErrorKind::BufferFull).debug_string(), "Internal(BufferFull)");
  EXPECT_EQ(debug_string(ListenerHandle{3}), "ListenerHandle(3)");
  // The debug form gives the length of a payload and not its bytes, so printing a command stays
  // short even with 64 KiB in it.
  const auto send = debug_string(Command(TcpStreamCommand(TcpSend{SharedBytes::copy_of(std::vector<std::uint8_t>(65536, 'x'))})));
  EXPECT_NE(send.find("buf_len: 65536"), std::string::npos);
  EXPECT_EQ(send.find("xxxx"), std::string::npos);
  const auto io = Error::bad_request(BadRequestReason::WrongIpVersion).to_io_error();
  EXPECT_EQ(io.kind(), IoErrorKind::InvalidInput);
  // As an I/O error a bad request keeps its kind but not its reason text, while the internal error
  // below keeps its whole message.
  EXPECT_EQ(io.to_string().find("wrong ip version"), std::string::npos);
  const auto inner = Error::internal(InternalErrorKind::BadSocketHandle).to_io_error();
  EXPECT_EQ(inner.to_string(), "an internal error occurred: handle to invalid socket");
  EXPECT_EQ(Error::connection_reset().to_io_error().kind(), IoErrorKind::ConnectionReset);
}

}  // namespace
}  // namespace quarn::netcore
