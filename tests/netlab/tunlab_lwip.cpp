// tunlab's raw-lwIP mode: two lwIP shards (0 and 3) side by side on a TUN
// device, driven through their entry tables with lwIP's raw API, on one
// event loop run by two threads.
//
//   tunlab --lwip-raw --tun NAME [--mtu 1500] [--zerocopy]
//
// A frame goes to shard 0 when the last byte of its destination address is
// even, to shard 3 when it is odd (so a test picks the shard by address).
// Each shard has a catch-all TCP responder that reads one HTTP request and
// answers "GET /" with "shard=N local=ADDR:PORT" (where the client sent it)
// and "GET /bytes/N" with N bytes of a fixed pattern (byte k is
// (k mod 65536) * 31 mod 251), and a UDP echo that answers from the
// datagram's destination. SIGTERM ends it with a summary line.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lwip/binding/lwip_api.h"
#include "lwip/binding/stack.h"
#include "lwip/binding/stack_impl.h"
#include "tests/lwip/lwip_addr.h"
#include "tests/netlab/tun_open.h"

namespace {

namespace asio = boost::asio;
using namespace quarn::lwip;
using quarn::lwip::test::any_type_addr;
using quarn::lwip::test::from_lwip;

// Maps slot to shard: slot 0 is shard 0, slot 1 is shard 3. The frame batches, the flow counters
// and shard_of_frame work in slots, and slot_of goes the other way, so a change here must be
// matched there and in the summary line.
constexpr std::size_t kShardsUsed[2] = {0, 3};

struct Options {
  std::string tun;
  std::uint16_t mtu = 1500;
  bool zerocopy = false;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Null when the option is the last argument, so a trailing "--tun" or "--mtu" falls through to
    // the usage error.
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--lwip-raw") continue;
    if (a == "--zerocopy") {
      o.zerocopy = true;
    } else if (a == "--tun" && v) {
      o.tun = v;
      ++i;
    } else if (a == "--mtu" && v) {
      o.mtu = static_cast<std::uint16_t>(std::atoi(v));
      ++i;
    } else {
      return std::nullopt;
    }
  }
  // The name must leave room for its terminating NUL within IFNAMSIZ. 1280 is the smallest MTU
  // that IPv6 allows.
  if (o.tun.empty() || o.tun.size() >= IFNAMSIZ || o.mtu < 1280) return std::nullopt;
  return o;
}

using quarn::tunlab::open_tun;

// ---- the pattern -----------------------------------------------------------------

const std::uint8_t* pattern() {
  // Built once, on first use, and then shared read-only by both shards. Byte 10, for example, is
  // 310 mod 251 = 59.
  static const std::vector<std::uint8_t> p = [] {
    std::vector<std::uint8_t> v(65536);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 31 % 251);
    return v;
  }();
  return p.data();
}

// ---- the responder (runs inside lwIP's callbacks, under the shard lock) -------------

struct Counters {
  std::atomic<std::uint64_t> frames_in{0};
  std::atomic<std::uint64_t> frames_out{0};
  // Indexed by slot, not by shard number: flows[1] belongs to shard 3.
  std::atomic<std::uint64_t> flows[2] = {0, 0};
  std::atomic<std::uint64_t> datagrams{0};
};
Counters g_counters;

std::size_t slot_of(const ShardState& shard) { return shard.index == 0 ? 0 : 1; }

// State of one TCP connection. on_accept allocates it and hangs it on the pcb as the callback
// argument; it is deleted either by finish, when the answer is queued, or by on_err, when lwIP has
// dropped the connection.
struct Conn {
  ShardState* shard;
  struct tcp_pcb* pcb;
  std::string request;
  bool answered = false;
  std::string head;          // response head (and small bodies), sent first
  std::size_t head_sent = 0;
  // Counts bytes not yet handed to tcp_write; bytes already queued but unacknowledged are no
  // longer included.
  std::uint64_t body_left = 0;
  std::uint64_t body_offset = 0;
  bool closed = false;
};

// Detaches the callbacks first, because the pcb can outlive this call while lwIP delivers queued
// data and the FIN, and c is freed here. Clearing tcp_err also keeps tcp_abort from reaching
// on_err and deleting c a second time. Neither c nor its pcb may be used afterwards.
void finish(Conn* c) {
  const auto& vt = *c->shard->vt;
  vt.tcp_arg(c->pcb, nullptr);
  vt.tcp_recv(c->pcb, nullptr);
  vt.tcp_sent(c->pcb, nullptr);
  vt.tcp_err(c->pcb, nullptr);
  vt.tcp_poll(c->pcb, nullptr, 0);
  if (vt.tcp_close(c->pcb) != ERR_OK) vt.tcp_abort(c->pcb);
  delete c;
}

// Queues as much of the answer as the send buffer takes; closes when done.
// Returns false when the connection is gone.
bool pump(Conn* c) {
  const auto& vt = *c->shard->vt;
  while (c->head_sent < c->head.size()) {
    const std::uint32_t room = vt.lwip_rs_tcp_send_buffer(c->pcb);
    if (room == 0) break;
    // tcp_write takes a 16-bit length, hence the 65535 cap.
    const std::size_t n = std::min<std::size_t>({room, c->head.size() - c->head_sent, 65535});
    // Copied because c->head dies with c in finish, possibly before the client has acknowledged
    // it. A failed write leaves head_sent alone, so a later on_sent or on_poll resumes at the same
    // byte.
    if (vt.tcp_write(c->pcb, c->head.data() + c->head_sent, static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY) != ERR_OK) {
      break;
    }
    c->head_sent += n;
  }
  // The body starts only once the whole head is queued, which keeps the two in order when the send
  // buffer fills midway.
  while (c->head_sent == c->head.size() && c->body_left > 0) {
    const std::uint32_t room = vt.lwip_rs_tcp_send_buffer(c->pcb);
    if (room == 0) break;
    const std::size_t at = c->body_offset % 65536;
    // Also stops at the end of the pattern table. At body_offset 65530 at most 6 bytes go out, and
    // the next round starts again from table index 0.
    std::size_t n = std::min<std::uint64_t>({room, c->body_left, 65536 - at, 65535});
    // Copied: a write by reference takes one of lwIP's few reference
    // descriptors per segment, and a write that finds none holds output
    // back until an acknowledgement comes.
    if (vt.tcp_write(c->pcb, pattern() + at, static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY | TCP_WRITE_FLAG_MORE) !=
        ERR_OK) {
      break;
    }
    c->body_left -= n;
    c->body_offset += n;
  }
  vt.tcp_output(c->pcb);
  // Done means queued, not acknowledged: tcp_close still lets lwIP send what is in its buffers
  // before the FIN.
  if (c->head_sent == c->head.size() && c->body_left == 0) {
    finish(c);
    return false;
  }
  return true;
}

// Parses the request, prepares the response and starts sending. pump may finish at once and delete
// c, so callers must not touch c after this returns.
void answer(Conn* c) {
  c->answered = true;
  const auto& vt = *c->shard->vt;
  std::string path = "/";
  if (c->request.rfind("GET ", 0) == 0) {
    // For "GET /bytes/10 HTTP/1.1" the space is found at 13, giving the 9 characters "/bytes/10".
    // Without a second space the rest of the request is taken.
    const auto end = c->request.find(' ', 4);
    path = c->request.substr(4, end == std::string::npos ? std::string::npos : end - 4);
  }
  if (path.rfind("/bytes/", 0) == 0) {
    // Text that is not a number parses as 0, which yields an empty body and a close right after
    // the head.
    c->body_left = std::strtoull(path.c_str() + 7, nullptr, 10);
    c->head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
              std::to_string(c->body_left) + "\r\nConnection: close\r\n\r\n";
  } else {
    // Any other path, and any request that is not a GET, gets this answer too.
    ip_addr_t rip, lip;
    u16_t rport = 0, lport = 0;
    vt.lwip_rs_tcp_endpoints(c->pcb, &rip, &rport, &lip, &lport);
    const std::string body =
        "shard=" + std::to_string(c->shard->index) + " local=" + from_lwip(lip, lport).to_string() + "\n";
    c->head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\nConnection: close\r\n\r\n" + body;
  }
  pump(c);
}

err_t on_recv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err) {
  auto* c = static_cast<Conn*>(arg);
  const auto& vt = *c->shard->vt;
  if (p == nullptr) {  // the client closed its side
    // A client that closes its side early is answered from whatever has arrived so far. If an
    // answer is already under way, on_sent and on_poll carry it on.
    if (!c->answered) answer(c);
    return ERR_OK;
  }
  // The limit is tested before appending, so the request can pass 8192 by one chunk. Later bytes
  // are acknowledged and dropped.
  if (!c->answered && c->request.size() < 8192) {
    // tot_len covers the whole pbuf chain, and pbuf_copy_partial walks that chain.
    std::string chunk(p->tot_len, '\0');
    vt.pbuf_copy_partial(p, chunk.data(), p->tot_len, 0);
    c->request += chunk;
  }
  // Must come before answer: that may close the pcb, and lwIP sends a reset instead of a normal
  // close when received data has not been credited back to the window.
  vt.tcp_recved(pcb, p->tot_len);
  vt.pbuf_free(p);
  // Searches the collected request, not just this chunk, so a blank line split across segments is
  // still found.
  if (!c->answered && c->request.find("\r\n\r\n") != std::string::npos) answer(c);
  return ERR_OK;
}

// An acknowledgement has freed send buffer space, so more of the answer can be queued.
err_t on_sent(void* arg, struct tcp_pcb*, u16_t) {
  auto* c = static_cast<Conn*>(arg);
  if (c != nullptr && c->answered) pump(c);
  return ERR_OK;
}

// Backs up on_sent: if a write failed with nothing in flight, no acknowledgement will arrive to
// restart pump.
err_t on_poll(void* arg, struct tcp_pcb*) {
  auto* c = static_cast<Conn*>(arg);
  if (c != nullptr && c->answered) pump(c);
  return ERR_OK;
}

void on_err(void* arg, err_t) { delete static_cast<Conn*>(arg); }  // lwIP freed the pcb

err_t on_accept(void* arg, struct tcp_pcb* pcb, err_t err) {
  auto* shard = static_cast<ShardState*>(arg);
  // lwIP calls with a null pcb when it could not allocate one for the connection.
  if (pcb == nullptr || err != ERR_OK) return ERR_VAL;
  const auto& vt = *shard->vt;
  g_counters.flows[slot_of(*shard)].fetch_add(1);
  ip_addr_t rip, lip;
  u16_t rport = 0, lport = 0;
  vt.lwip_rs_tcp_endpoints(pcb, &rip, &rport, &lip, &lport);
  std::printf("tunlab: lwip flow shard=%zu local=%s remote=%s\n", shard->index, from_lwip(lip, lport).to_string().c_str(),
              from_lwip(rip, rport).to_string().c_str());
  std::fflush(stdout);
  vt.lwip_rs_tcp_apply_options(pcb, 0);
  auto* c = new Conn{.shard = shard, .pcb = pcb};
  // Replaces the argument inherited from the listener, which is the shard, with the connection's
  // own state.
  vt.tcp_arg(pcb, c);
  vt.tcp_recv(pcb, on_recv);
  vt.tcp_sent(pcb, on_sent);
  vt.tcp_err(pcb, on_err);
  // The interval counts lwIP's half-second coarse ticks, so 2 polls about once a second.
  vt.tcp_poll(pcb, on_poll, 2);
  return ERR_OK;
}

void on_udp(void* arg, struct udp_pcb* pcb, struct pbuf* p, const ip_addr_t* src, u16_t sport, const ip_addr_t* dst,
            u16_t dport) {
  auto* shard = static_cast<ShardState*>(arg);
  g_counters.datagrams.fetch_add(1);
  // Echoed from where the client sent it.
  const ip_addr_t from = *dst;
  const ip_addr_t to = *src;
  shard->vt->lwip_rs_udp_sendto(pcb, p, &to, sport, &from, dport);
  shard->vt->pbuf_free(p);
}

bool serve_shard(ShardState& shard) {
  // Held for the whole setup, since lwIP's raw API does no locking of its own.
  auto g = shard.lock(LockSite::Other);
  const auto& vt = *shard.vt;
  const ip_addr_t any = any_type_addr();
  struct tcp_pcb* pcb = vt.tcp_new();
  if (pcb == nullptr || vt.tcp_bind(pcb, &any, 0) != ERR_OK) return false;
  err_t err = ERR_OK;
  // On success lwIP frees pcb and returns a smaller listening one, so only listener may be used
  // from here on.
  struct tcp_pcb* listener = vt.tcp_listen_with_backlog_and_err(pcb, 255, &err);
  if (listener == nullptr) return false;
  vt.tcp_arg(listener, &shard);
  vt.tcp_accept(listener, on_accept);
  struct udp_pcb* udp = vt.udp_new();
  if (udp == nullptr || vt.udp_bind(udp, &any, 0) != ERR_OK) return false;
  vt.udp_recv(udp, on_udp, &shard);
  return true;
}

// ---- device I/O -----------------------------------------------------------------------

std::size_t shard_of_frame(const std::uint8_t* b, std::size_t n) {
  if (n >= 20 && (b[0] >> 4) == 4) return (b[19] & 1) ? 1 : 0;
  if (n >= 40 && (b[0] >> 4) == 6) return (b[39] & 1) ? 1 : 0;
  return 0;
}

// Waits asynchronously for one frame, then drains more with plain reads, so a burst costs one
// input_frames call per shard rather than one per frame. dev is held by reference and must outlive
// the coroutine.
quarn::Task<void> read_device(asio::posix::stream_descriptor& dev, std::uint16_t mtu) {
  std::vector<OwnedFrame> batch[2];
  for (;;) {
    quarn::netstack::PacketBuffer buf(mtu);
    boost::system::error_code ec;
    const std::size_t n = co_await dev.async_read_some(asio::buffer(buf.data(), buf.capacity()),
                                                       asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    g_counters.frames_in.fetch_add(1);
    const std::size_t slot = shard_of_frame(buf.data(), n);
    batch[slot].push_back({std::move(buf), n});
    // Take what else is waiting without blocking, then feed each shard once.
    for (int more = 0; more < 63; ++more) {
      quarn::netstack::PacketBuffer next(mtu);
      const ssize_t m = ::read(dev.native_handle(), next.data(), next.capacity());
      // Nothing waiting and a read error both end the drain; the next asynchronous read deals with
      // either.
      if (m <= 0) break;
      g_counters.frames_in.fetch_add(1);
      const std::size_t s = shard_of_frame(next.data(), static_cast<std::size_t>(m));
      batch[s].push_back({std::move(next), static_cast<std::size_t>(m)});
    }
    for (std::size_t s = 0; s < 2; ++s) {
      if (batch[s].empty()) continue;
      input_frames(SHARDS[kShardsUsed[s]], batch[s]);
      batch[s].clear();
    }
  }
}

// Writes one shard's outgoing packets to the device until the channel closes. It empties the queue
// before calling retry_deferred_output, by which time the written packets have been released.
quarn::Task<void> pump_egress(quarn::Receiver<IpPacket> rx, ShardState& shard, int fd) {
  for (;;) {
    auto p = co_await rx.recv();
    if (!p) co_return;
    do {
      // One entry for the head plus one per segment. They must go in a single writev, because a
      // TUN device takes each write as one packet.
      iovec iov[1 + IpPacket::kMaxSegments];
      const auto head = p->head();
      iov[0] = {const_cast<std::uint8_t*>(head.data()), head.size()};
      int n = 1;
      for (const auto& s : p->segments()) iov[n++] = {const_cast<std::uint8_t*>(s.data), s.len};
      // A packet whose write fails is dropped and not counted.
      if (::writev(fd, iov, n) > 0) g_counters.frames_out.fetch_add(1);
      p.reset();
      std::optional<IpPacket> next;
      if (rx.try_recv(next) == quarn::TryRecv::Got) p = std::move(next);
    } while (p);
    retry_deferred_output(shard);
  }
}

}  // namespace

namespace quarn::tunlab {

int lwip_raw_main(int argc, char** argv) {
  const auto opts = parse(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "usage: tunlab --lwip-raw --tun NAME [--mtu N] [--zerocopy]\n");
    return 2;
  }
  // Set before any stack is built and before the second thread starts, as setenv is not safe
  // alongside other threads reading the environment.
  if (opts->zerocopy) ::setenv("QUARN_LWIP_ZEROCOPY_EGRESS", "1", 1);
  const int fd = open_tun(opts->tun);
  if (fd < 0) {
    std::fprintf(stderr, "tunlab: cannot open /dev/net/tun as %s: %s\n", opts->tun.c_str(), std::strerror(errno));
    return 1;
  }
  asio::io_context io(2);
  std::vector<NetStack> stacks;
  for (std::size_t index : kShardsUsed) {
    auto built = NetStack::build(io.get_executor(), SHARDS[index], 1, opts->mtu);
    if (!built) {
      std::fprintf(stderr, "tunlab: lwIP shard %zu: %s\n", index, built.error().to_string().c_str());
      return 1;
    }
    stacks.push_back(std::move(*built));
    if (!serve_shard(SHARDS[index])) {
      std::fprintf(stderr, "tunlab: lwIP shard %zu: cannot make the responder\n", index);
      return 1;
    }
  }
  for (auto& stack : stacks) {
    auto rx = stack.impl().take_egress_receiver();
    asio::co_spawn(io, pump_egress(std::move(*rx), stack.shard(), fd), asio::detached);
  }
  // Takes ownership of fd and closes it on destruction; the egress coroutines keep using the plain
  // number.
  asio::posix::stream_descriptor dev(io, fd);
  asio::co_spawn(io, read_device(dev, opts->mtu), asio::detached);
  asio::signal_set signals(io, SIGTERM, SIGINT);
  // Stopping the loop makes run return in both threads.
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  std::printf("tunlab: ready %s\n", opts->tun.c_str());
  // Flushed so that a test reading a pipe sees the ready line at once.
  std::fflush(stdout);
  std::thread second([&io] { io.run(); });
  io.run();
  // Both threads are finished past this point, so the totals printed below are final.
  second.join();
  std::printf("tunlab: done lwip frames_in=%llu frames_out=%llu flows_shard0=%llu flows_shard3=%llu datagrams=%llu\n",
              static_cast<unsigned long long>(g_counters.frames_in.load()),
              static_cast<unsigned long long>(g_counters.frames_out.load()),
              static_cast<unsigned long long>(g_counters.flows[0].load()),
              static_cast<unsigned long long>(g_counters.flows[1].load()),
              static_cast<unsigned long long>(g_counters.datagrams.load()));
  std::fflush(stdout);
  // The stacks go before the loop that runs their timers.
  stacks.clear();
  return 0;
}

}  // namespace quarn::tunlab
