// tunlab: the engine on a real TUN device, for the lab's tests and bench.
//
//   tunlab --tun NAME [--mtu 1500] [--abort-port PORT] [--abort-after-ms MS]
//          [--impair SEED,DROP,DUP,REORDER]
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

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/wake_signal.h"
#include "netstack/engine.h"
#include "netstack/tun_device.h"
#include "tests/netlab/tun_open.h"
#include "tests/support/impair.h"

namespace {

namespace asio = boost::asio;
using quarn::netstack::Packet;

struct Options {
  std::string tun;
  std::uint16_t mtu = 1500;
  int abort_port = -1;
  int abort_after_ms = 0;
  std::optional<quarn::test_support::Impairment> impair;
};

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
    } else if (a == "--impair" && v) {
      quarn::test_support::Impairment im;
      unsigned seed = 1;
      if (std::sscanf(v, "%u,%lf,%lf,%lf", &seed, &im.drop, &im.duplicate, &im.reorder) != 4) return std::nullopt;
      im.seed = seed;
      o.impair = im;
    } else {
      return std::nullopt;
    }
    ++i;
  }
  if (o.tun.empty() || o.tun.size() >= IFNAMSIZ) return std::nullopt;
  return o;
}

using quarn::tunlab::open_tun;

struct Counters {
  std::uint64_t frames_in = 0;
  std::uint64_t frames_out = 0;
  std::uint64_t flows = 0;
  std::uint64_t aborted = 0;
  std::uint64_t multicast_in = 0;
  std::uint64_t multicast_out = 0;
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

quarn::Task<void> serve(quarn::netstack::NetStack& stack, quarn::netstack::TunDevice& device, const Options& opts,
                        Counters& counters, bool& stop) {
  using namespace quarn::netstack;
  quarn::WakeSignal wake;
  const quarn::Waker waker = wake.waker();
  stack.shared->set_park_waker([waker] { waker.wake(); });
  std::optional<quarn::test_support::ImpairedLink> link;
  if (opts.impair) link.emplace(*opts.impair);
  std::vector<Packet> batch;
  std::vector<std::shared_ptr<Conn>> held;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::shared_ptr<Conn>>> to_abort;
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
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(to_abort, [&](auto& entry) {
      if (entry.first > now) return false;
      entry.second->close_mode.store(static_cast<std::uint32_t>(CloseMode::Abort));
      stack.shared->post_once(entry.second, ControlKind::CloseRequest);
      ++counters.aborted;
      return true;
    });
    stack.ingress.service();
    while (auto f = stack.egress.try_recv()) {
      if (multicast_address(*f, true)) ++counters.multicast_out;
      device.transmit(std::move(*f));
      ++counters.frames_out;
    }
    stack.egress.drained();
    while (auto c = stack.listener->try_pop(waker)) {
      ++counters.flows;
      std::printf("tunlab: flow accepted source=%s destination=%s\n", c->source.to_string().c_str(),
                  c->destination.to_string().c_str());
      std::fflush(stdout);
      if (static_cast<int>(c->destination.port()) == opts.abort_port) {
        to_abort.emplace_back(std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.abort_after_ms),
                              std::move(c));
        stack.shared->wake_driver();
      } else {
        held.push_back(std::move(c));
      }
    }
    if (batch.size() == 256) continue;  // more may be waiting
    const auto deadline = stack.shared->next_deadline();
    std::optional<std::chrono::steady_clock::time_point> until;
    if (deadline) until = stack.shared->epoch() + std::chrono::nanoseconds(*deadline);
    for (const auto& entry : to_abort) {
      if (!until || entry.first < *until) until = entry.first;
    }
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

}  // namespace

namespace quarn::tunlab {
int lwip_raw_main(int argc, char** argv);
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--lwip-raw") == 0) return quarn::tunlab::lwip_raw_main(argc, argv);
  }
  const auto opts = parse_options(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "usage: tunlab --tun NAME [--mtu N] [--abort-port P] [--abort-after-ms MS] [--impair SEED,DROP,DUP,REORDER]\n");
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
  std::printf(
      "tunlab: done frames_in=%llu frames_out=%llu flows=%llu aborted=%llu filtered=%llu multicast_in=%llu "
      "multicast_out=%llu\n",
      static_cast<unsigned long long>(counters.frames_in), static_cast<unsigned long long>(counters.frames_out),
      static_cast<unsigned long long>(counters.flows), static_cast<unsigned long long>(counters.aborted),
      static_cast<unsigned long long>(stack.ingress.engine().filtered_frames()),
      static_cast<unsigned long long>(counters.multicast_in), static_cast<unsigned long long>(counters.multicast_out));
  std::fflush(stdout);
  return status;
}
