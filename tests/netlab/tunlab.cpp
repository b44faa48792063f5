// tunlab: the engine on a real TUN device, for the lab's tests and bench.
//
//   tunlab --tun NAME [--mtu 1500] [--abort-port PORT] [--abort-after-ms MS]
//          [--drop-port PORT] [--impair SEED,DROP,DUP,REORDER]
//          [--relay] [--gather on|off] [--direct on|off]
//          [--impair-out SEED,DROP,DUP,REORDER[,AFTER]] [--engine-thread]
//   tunlab --lwip-raw ...   lwIP shards instead of the engine (tunlab_lwip.cpp)
//
// Opens /dev/net/tun (IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL) as NAME, prints
// "tunlab: ready NAME" once the device exists (the caller may then move it
// into another namespace and configure it), and serves one engine on one
// event loop: device frames go in (through the seeded impairment layer when
// asked), the engine's output goes back to the device, and the loop sleeps
// until the device, the engine or the engine's next timer wakes it.
// Accepted flows are logged and held; a flow to --abort-port is aborted
// (the peer gets a reset), --abort-after-ms after it was accepted (0 by
// default). SIGTERM or SIGINT ends it with a summary line, which also
// counts the multicast frames read and any frame written from a multicast
// source (an answer the engine must never give).
//
// --drop-port: a flow to PORT is dropped by its stream once it has unread
// data (the engine resets it, as a kernel socket closed unread).
// --relay: every other flow is relayed over the stream API to the lab's
// server in srv (10.201.0.2 or fd00:201::2, the flow's port), both ways,
// with the receive side lent by gather transfers unless --gather off.
// --direct on (the default) writes the engine's frames straight to the
// device, zero-copy, instead of through the egress channel.
// AFTER frames pass untouched before an impairment starts.
// --impair-out impairs the engine's output on its way to the device (the
// frames then take the egress channel). The summary line counts what each
// layer dropped and the engine's retransmitted segments.
// --engine-thread: the engine runs on an engine thread ("quarn-engine-0")
// that reads and writes the device itself through the lab's lane reader and
// writer (not with the impairment layers); the event loop only serves the
// accepted flows. Its summary line gives the thread's counters.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <sys/uio.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/wake_signal.h"
#include "netstack/engine.h"
#include "netstack/stream.h"
#include "netstack/tun_device.h"
#include "app/runtime.h"
#include "netstack/thread_driver.h"
#include "tests/netlab/tun_open.h"
#include "tests/support/fd_lane.h"
#include "tests/support/impair.h"

namespace {

namespace asio = boost::asio;
using quarn::netstack::Packet;

struct Options {
  std::string tun;
  std::uint16_t mtu = 1500;
  int abort_port = -1;
  int abort_after_ms = 0;
  int drop_port = -1;
  bool relay = false;
  bool gather = true;
  bool direct = true;
  bool engine_thread = false;
  std::optional<quarn::test_support::Impairment> impair;
  std::optional<quarn::test_support::Impairment> impair_out;
};

std::optional<quarn::test_support::Impairment> parse_impairment(const char* v) {
  quarn::test_support::Impairment im;
  unsigned seed = 1;
  unsigned long long after = 0;
  if (std::sscanf(v, "%u,%lf,%lf,%lf,%llu", &seed, &im.drop, &im.duplicate, &im.reorder, &after) < 4) {
    return std::nullopt;
  }
  im.seed = seed;
  im.after = after;
  return im;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--tun" && v) {
      o.tun = v;
    } else if (a == "--mtu" && v) {
      o.mtu = static_cast<std::uint16_t>(std::atoi(v));
    } else if (a == "--abort-port" && v) {
      o.abort_port = std::atoi(v);
    } else if (a == "--abort-after-ms" && v) {
      o.abort_after_ms = std::atoi(v);
    } else if (a == "--drop-port" && v) {
      o.drop_port = std::atoi(v);
    } else if (a == "--relay") {
      o.relay = true;
      continue;
    } else if (a == "--engine-thread") {
      o.engine_thread = true;
      continue;
    } else if (a == "--gather" && v) {
      o.gather = std::string(v) != "off";
    } else if (a == "--direct" && v) {
      o.direct = std::string(v) != "off";
    } else if (a == "--impair" && v) {
      o.impair = parse_impairment(v);
      if (!o.impair) return std::nullopt;
    } else if (a == "--impair-out" && v) {
      o.impair_out = parse_impairment(v);
      if (!o.impair_out) return std::nullopt;
      o.direct = false;
    } else {
      return std::nullopt;
    }
    ++i;
  }
  if (o.tun.empty() || o.tun.size() >= IFNAMSIZ) return std::nullopt;
  if (o.engine_thread && (o.impair || o.impair_out)) return std::nullopt;
  return o;
}

using quarn::tunlab::open_tun;

// Copies one direction of a relayed flow until its end, then shuts the
// other side's write half.
quarn::Task<void> relay_up(quarn::netstack::TcpStream& stream, asio::ip::tcp::socket& server, bool gather,
                           std::shared_ptr<bool> failed) {
  std::vector<std::uint8_t> buf(65'536);
  for (;;) {
    quarn::IoResult<std::size_t> r;
    if (gather) {
      r = co_await stream.gather(
          [&](std::span<const std::span<const std::uint8_t>> pieces) -> quarn::Task<quarn::IoResult<std::size_t>> {
            std::vector<asio::const_buffer> bufs;
            bufs.reserve(pieces.size());
            for (auto p : pieces) bufs.emplace_back(p.data(), p.size());
            auto [ec, n] = co_await asio::async_write(server, bufs, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return quarn::Unexpected<quarn::IoError>{quarn::IoError::from_errno(ec.value())};
            co_return n;
          });
    } else {
      r = co_await stream.read(buf);
      if (r && *r > 0) {
        auto [ec, n] = co_await asio::async_write(server, asio::buffer(buf.data(), *r), asio::as_tuple(asio::use_awaitable));
        if (ec) r = quarn::Unexpected<quarn::IoError>{quarn::IoError::from_errno(ec.value())};
      }
    }
    if (!r) {
      *failed = true;
      boost::system::error_code ignored;
      server.close(ignored);
      co_return;
    }
    if (*r == 0) {
      boost::system::error_code ignored;
      server.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

quarn::Task<void> relay_down(quarn::netstack::TcpStream& stream, asio::ip::tcp::socket& server,
                             std::shared_ptr<bool> failed) {
  std::vector<std::uint8_t> buf(65'536);
  for (;;) {
    auto [ec, n] = co_await server.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
      co_await stream.shutdown();
      co_return;
    }
    if (ec) {
      *failed = true;
      co_return;
    }
    auto w = co_await stream.write_all(std::span(buf.data(), n));
    if (!w) {
      *failed = true;
      boost::system::error_code ignored;
      server.close(ignored);
      co_return;
    }
  }
}

quarn::Task<void> relay(quarn::netstack::TcpStream stream, bool gather) {
  const auto& dst = stream.local_addr();
  const asio::ip::address target = dst.is_v6() ? asio::ip::make_address("fd00:201::2")
                                               : asio::ip::make_address("10.201.0.2");
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket server(ex);
  auto [ec] = co_await server.async_connect(asio::ip::tcp::endpoint(target, dst.port()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) {
    std::printf("tunlab: relay connect failed destination=%s error=%s\n", dst.to_string().c_str(),
                ec.message().c_str());
    std::fflush(stdout);
    co_return;  // dropping the stream closes or resets the flow
  }
  auto failed = std::make_shared<bool>(false);
  auto done = std::make_shared<int>(0);
  quarn::WakeSignal finished;
  auto side = [&, done](quarn::Task<void> t) {
    asio::co_spawn(ex, std::move(t), [done, w = finished.waker()](std::exception_ptr) {
      ++*done;
      w.wake();
    });
  };
  side(relay_up(stream, server, gather, failed));
  side(relay_down(stream, server, failed));
  while (*done < 2) co_await finished.wait();
  if (*failed) {
    // The server's side failed: the client's flow is reset, not closed.
    stream.conn()->close_mode.store(static_cast<std::uint32_t>(quarn::netstack::CloseMode::Abort));
    stream.conn()->post(quarn::netstack::ControlKind::CloseRequest);
  }
  std::printf("tunlab: relay done destination=%s failed=%d\n", dst.to_string().c_str(), *failed ? 1 : 0);
  std::fflush(stdout);
}

// Drops the stream once the peer's bytes wait unread in it.
quarn::Task<void> drop_when_unread(quarn::netstack::TcpStream stream) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 500; ++i) {
    if (stream.conn()->available.load() > stream.conn()->consumed.load()) break;
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
  std::printf("tunlab: dropping with unread data destination=%s\n", stream.local_addr().to_string().c_str());
  std::fflush(stdout);
  stream.drop();
}

struct Counters {
  std::uint64_t frames_in = 0;
  std::uint64_t frames_out = 0;
  std::uint64_t flows = 0;
  std::uint64_t aborted = 0;
  std::uint64_t multicast_in = 0;
  std::uint64_t multicast_out = 0;
  std::uint64_t dropped_in = 0;
  std::uint64_t dropped_out = 0;
};

// Whether an IP frame's address at `offset` (4: source, 0: destination in
// the family's layout) is multicast.
bool multicast_address(const Packet& p, bool source) {
  const auto b = p.bytes();
  if (b.empty()) return false;
  if ((b[0] >> 4) == 4 && b.size() >= 20) return (b[source ? 12 : 16] & 0xf0) == 0xe0;
  if ((b[0] >> 4) == 6 && b.size() >= 40) return b[source ? 8 : 24] == 0xff;
  return false;
}

// What tunlab does with the flows it accepts: logs them, then relays, drops
// or holds them, and resets those of --abort-port once their delay is over.
class Flows {
 public:
  using Clock = std::chrono::steady_clock;
  Flows(const Options& opts, Counters& counters, quarn::netstack::EngineShared& shared,
        asio::any_io_executor executor)
      : opts_(opts), counters_(counters), shared_(shared), executor_(std::move(executor)) {}

  void take(quarn::netstack::TcpStream stream) {
    ++counters_.flows;
    std::shared_ptr<quarn::netstack::Conn> c = stream.conn();
    std::printf("tunlab: flow accepted source=%s destination=%s\n", c->source.to_string().c_str(),
                c->destination.to_string().c_str());
    std::fflush(stdout);
    const int port = static_cast<int>(c->destination.port());
    if (port == opts_.drop_port) {
      asio::co_spawn(executor_, drop_when_unread(std::move(stream)), asio::detached);
    } else if (opts_.relay && port != opts_.abort_port) {
      asio::co_spawn(executor_, relay(std::move(stream), opts_.gather), asio::detached);
    } else if (port == opts_.abort_port) {
      to_abort_.emplace_back(Clock::now() + std::chrono::milliseconds(opts_.abort_after_ms), std::move(c));
      shared_.wake_driver();
      held_.push_back(std::move(stream));
    } else {
      held_.push_back(std::move(stream));
    }
  }
  // Resets the flows whose delay is over.
  void abort_due() {
    const auto now = Clock::now();
    std::erase_if(to_abort_, [&](auto& entry) {
      if (entry.first > now) return false;
      entry.second->close_mode.store(static_cast<std::uint32_t>(quarn::netstack::CloseMode::Abort));
      shared_.post_once(entry.second, quarn::netstack::ControlKind::CloseRequest);
      ++counters_.aborted;
      return true;
    });
  }
  // The earliest pending reset.
  std::optional<Clock::time_point> next_abort() const {
    std::optional<Clock::time_point> at;
    for (const auto& entry : to_abort_) {
      if (!at || entry.first < *at) at = entry.first;
    }
    return at;
  }

 private:
  const Options& opts_;
  Counters& counters_;
  quarn::netstack::EngineShared& shared_;
  asio::any_io_executor executor_;
  std::vector<quarn::netstack::TcpStream> held_;
  std::vector<std::pair<Clock::time_point, std::shared_ptr<quarn::netstack::Conn>>> to_abort_;
};

quarn::Task<void> serve(quarn::netstack::NetStack& stack, quarn::netstack::TunDevice& device, const Options& opts,
                        Counters& counters, bool& stop) {
  using namespace quarn::netstack;
  quarn::WakeSignal wake;
  const quarn::Waker waker = wake.waker();
  stack.shared->set_park_waker([waker] { waker.wake(); });
  std::optional<quarn::test_support::ImpairedLink> link;
  if (opts.impair) link.emplace(*opts.impair);
  std::optional<quarn::test_support::ImpairedLink> link_out;
  if (opts.impair_out) link_out.emplace(*opts.impair_out);
  auto to_device = [&](Packet f) {
    if (multicast_address(f, true)) ++counters.multicast_out;
    ++counters.frames_out;
    if (!link_out) {
      device.transmit(std::move(f));
      return;
    }
    for (auto& q : link_out->pass(std::move(f))) device.transmit(std::move(q));
  };
  std::vector<Packet> batch;
  Flows flows(opts, counters, *stack.shared, co_await asio::this_coro::executor);
  while (!stop && !stack.shared->exit_requested()) {
    batch.clear();
    while (batch.size() < 256 && device.poll_rx(waker)) {
      auto p = device.receive();
      if (!p) break;
      ++counters.frames_in;
      if (multicast_address(*p, false)) ++counters.multicast_in;
      if (link) {
        for (auto& q : link->pass(std::move(*p))) batch.push_back(std::move(q));
      } else {
        batch.push_back(std::move(*p));
      }
    }
    if (!batch.empty()) stack.ingress.input_batch(batch);
    flows.abort_due();
    stack.ingress.service();
    stack.shared->egress().flush();
    while (auto f = stack.egress.try_recv()) to_device(std::move(*f));
    stack.egress.drained();
    if (link) counters.dropped_in = link->dropped();
    if (link_out) counters.dropped_out = link_out->dropped();
    while (auto stream = try_accept(*stack.listener, waker)) flows.take(std::move(*stream));
    if (batch.size() == 256) continue;  // more may be waiting
    const auto deadline = stack.shared->next_deadline();
    std::optional<std::chrono::steady_clock::time_point> until;
    if (deadline) until = stack.shared->epoch() + std::chrono::nanoseconds(*deadline);
    if (const auto a = flows.next_abort(); a && (!until || *a < *until)) until = a;
    if (until) {
      stack.shared->set_sleep_until(deadline ? *deadline : std::numeric_limits<std::int64_t>::max());
      co_await wake.wait_until(*until);
    } else {
      stack.shared->set_sleep_until(std::numeric_limits<std::int64_t>::max());
      co_await wake.wait();
    }
    stack.shared->set_sleep_until(std::numeric_limits<std::int64_t>::min());
  }
}

// The accepted flows of an engine run by an engine thread: this loop only
// takes them and serves them until `stop`.
quarn::Task<void> serve_flows(quarn::netstack::AcceptQueue& listener, quarn::netstack::EngineShared& shared,
                              const Options& opts, Counters& counters, bool& stop, quarn::WakeSignal& wake) {
  Flows flows(opts, counters, shared, co_await asio::this_coro::executor);
  const quarn::Waker waker = wake.waker();
  while (!stop) {
    while (auto stream = try_accept(listener, waker)) flows.take(std::move(*stream));
    flows.abort_due();
    if (listener.closed()) break;
    if (const auto a = flows.next_abort()) {
      co_await wake.wait_until(*a);
    } else {
      co_await wake.wait();
    }
  }
}

int serve_on_engine_thread(quarn::netstack::NetStack stack, int fd, const Options& opts, asio::io_context& io) {
  using namespace quarn::netstack;
  std::shared_ptr<AcceptQueue> listener = stack.listener;
  std::shared_ptr<EngineShared> shared = stack.shared;
  quarn::test_support::FdLaneReader::Options reader_options;
  reader_options.max_frame = 65'535;
  auto reader = std::make_unique<quarn::test_support::FdLaneReader>(quarn::UniqueFd(::dup(fd)), std::move(reader_options));
  auto writer = std::make_shared<quarn::test_support::FdLaneWriter>(quarn::UniqueFd(::dup(fd)));
  auto thread = EngineThread::spawn("quarn-engine-0", std::move(stack.ingress), std::move(stack.egress),
                                    std::move(reader), std::move(writer), [] { quarn::engine_thread_start(); });
  if (!thread) {
    std::printf("tunlab: failed: %s\n", thread.error().to_string().c_str());
    std::fflush(stdout);
    return 1;
  }
  Counters counters;
  bool stop = false;
  quarn::WakeSignal wake;
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) {
    stop = true;
    wake.waker().wake();
  });
  asio::co_spawn(io, serve_flows(*listener, *shared, opts, counters, stop, wake), [&](std::exception_ptr) {
    signals.cancel();
    io.stop();
  });
  std::printf("tunlab: ready %s\n", opts.tun.c_str());
  std::fflush(stdout);
  io.run();
  // The engine's exit (on its thread) resets the flows still open.
  thread->request_stop();
  thread->join();
  const EngineThreadCounters& c = thread->counters();
  std::printf(
      "tunlab: done engine_thread=1 frames_in=%llu flows=%llu aborted=%llu bursts=%llu waits=%llu "
      "injected_frames=%llu spilled_frames=%llu dropped_frames=%llu\n",
      static_cast<unsigned long long>(c.frames_in.load()), static_cast<unsigned long long>(counters.flows),
      static_cast<unsigned long long>(counters.aborted), static_cast<unsigned long long>(c.bursts.load()),
      static_cast<unsigned long long>(c.waits.load()), static_cast<unsigned long long>(c.injected_frames.load()),
      static_cast<unsigned long long>(c.spilled_frames.load()), static_cast<unsigned long long>(c.dropped_frames.load()));
  std::fflush(stdout);
  return 0;
}

}  // namespace

namespace quarn::tunlab {
// The runner mode (tunlab_runner.cpp) and the raw lwIP mode (tunlab_lwip.cpp).
int runner_main(int argc, char** argv);
int lwip_raw_main(int argc, char** argv);
}  // namespace quarn::tunlab

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--runner") return quarn::tunlab::runner_main(argc, argv);
    if (std::string(argv[i]) == "--lwip-raw") return quarn::tunlab::lwip_raw_main(argc, argv);
  }
  const auto opts = parse_options(argc, argv);
  if (!opts) {
    std::fprintf(stderr,
                 "usage: tunlab --tun NAME [--mtu N] [--abort-port P] [--abort-after-ms MS] [--drop-port P]\n"
                 "              [--impair SEED,DROP,DUP,REORDER] [--relay] [--gather on|off] [--direct on|off]\n");
    return 2;
  }
  const int fd = open_tun(opts->tun);
  if (fd < 0) {
    std::fprintf(stderr, "tunlab: cannot open /dev/net/tun as %s: %s\n", opts->tun.c_str(), std::strerror(errno));
    return 1;
  }
  asio::io_context io;
  auto made = quarn::netstack::NetStack::with_buffer_size_and_mtu(io.get_executor(), 256, opts->mtu);
  if (!made) {
    std::fprintf(stderr, "tunlab: %s\n", made.error().c_str());
    return 1;
  }
  quarn::netstack::NetStack stack = std::move(*made);
  quarn::netstack::TunDevice device(io.get_executor(), fd, opts->mtu);
  if (opts->engine_thread) return serve_on_engine_thread(std::move(stack), fd, *opts, io);
  if (opts->direct) {
    auto lane = std::make_shared<quarn::test_support::FdLaneWriter>(quarn::UniqueFd(::dup(fd)));
    stack.shared->egress().set_direct_writer(std::make_shared<quarn::netstack::LaneDirectWriter>(lane));
  }
  Counters counters;
  bool stop = false;
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) {
    stop = true;
    stack.shared->request_exit();
  });
  int status = 0;
  asio::co_spawn(io, serve(stack, device, *opts, counters, stop), [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::printf("tunlab: failed: %s\n", ex.what());
      }
      status = 1;
    }
    signals.cancel();
    io.stop();
  });
  std::printf("tunlab: ready %s\n", opts->tun.c_str());
  std::fflush(stdout);
  io.run();
  // The engine's exit resets the flows still open.
  stack.ingress.engine().exit();
  while (auto f = stack.egress.try_recv()) device.transmit(std::move(*f));
  const auto& rc = stack.ingress.engine().recovery_counters();
  std::printf(
      "tunlab: done frames_in=%llu frames_out=%llu flows=%llu aborted=%llu filtered=%llu multicast_in=%llu "
      "multicast_out=%llu dropped_in=%llu dropped_out=%llu retransmitted=%llu fast_retransmits=%llu "
      "timeout_retransmits=%llu tail_loss_probes=%llu undos=%llu frto_spurious=%llu frto_abandoned=%llu "
      "persist_probes=%llu\n",
      static_cast<unsigned long long>(counters.frames_in), static_cast<unsigned long long>(counters.frames_out),
      static_cast<unsigned long long>(counters.flows), static_cast<unsigned long long>(counters.aborted),
      static_cast<unsigned long long>(stack.ingress.engine().filtered_frames()),
      static_cast<unsigned long long>(counters.multicast_in), static_cast<unsigned long long>(counters.multicast_out),
      static_cast<unsigned long long>(counters.dropped_in), static_cast<unsigned long long>(counters.dropped_out),
      static_cast<unsigned long long>(rc.retransmitted_segments), static_cast<unsigned long long>(rc.fast_retransmits),
      static_cast<unsigned long long>(rc.timeout_retransmits), static_cast<unsigned long long>(rc.tail_loss_probes),
      static_cast<unsigned long long>(rc.undos), static_cast<unsigned long long>(rc.frto_spurious),
      static_cast<unsigned long long>(rc.frto_abandoned), static_cast<unsigned long long>(rc.persist_probes));
  std::fflush(stdout);
  return status;
}
