// tunlab --runner: the TUN packet-stack runner on a real TUN device, over a
// real dispatcher (rules to DIRECT, a resolver, the sniffer) on a runtime
// of several event loops, as the desktop TUN host would run it.
//
//   tunlab --tun NAME --runner [--mtu 1500] [--shards N] [--lanes] [--direct]
//          [--connlimit-tcp N] [--connlimit-udp N] [--connlimit-idle SECONDS]
//          [--no-sniff] [--mixed PORT] [--udp-reply-max BYTES] [--loops N]
//          [--echo-time MS] [--echo-local] [--icmp-sessions N]
//          [--hosts-entry "IP NAME"]... [--dns-upstream URL] [--dns-burst N]
//          [--dns-timeout-ms MS] [--dns-query-timeout-ms MS]
//          [--ping-group-range "LOW HIGH"] [--drop-net-raw] [--dns-listen ADDR:PORT]
//          [--verbose] [--engine-thread] [--splice] [--log-relays]
//          [--stack quarn|lwip] [--zerocopy]
//          [--impair SEED,DROP,DUP,REORDER[,AFTER]] [--impair-out ...]
//
// --echo-time turns ICMP Echo forwarding on (sessions end after MS without
// a reply), --echo-local answers every Echo request in the stack. The
// resolver answers from its hosts entries and asks --dns-upstream for the
// rest; --dns-burst is the DNS gate's capacity, --dns-timeout-ms the time
// a query may take in all, --dns-query-timeout-ms the upstream's.
// --ping-group-range sets the groups allowed ping sockets in tunlab's
// namespace and --drop-net-raw gives up the capability to open raw
// sockets, both before the runner starts. --dns-listen also serves the
// engine's DNS server over UDP on ADDR:PORT with the same resolver.
//
// --stack picks the packet stack (the own engine by default; lwIP runs on
// up to four shards); --zerocopy lets lwIP's large TCP payloads leave by
// reference. --impair and --impair-out put the seeded impairment
// layer on the device's frames on their way into the runner and on the
// stacks' output on its way to the device.
// Flows to 203.0.113.x and 2001:db8::x are dialled at the lab's server
// (10.201.0.2, fd00:201::2) through the host's destination override, but
// 203.0.113.66 stands for the server's IPv6 address. --mixed also serves a
// mixed (HTTP and SOCKS5) listener on PORT of every address in eng over the
// same dispatcher. With
// --lanes, each extra shard gets a queue lane on a loop of its own and the
// device reader steers TCP frames to it with tcp_flow_shard; without, the
// runner steers them itself ("flow-hash"). --direct writes the stacks'
// output straight to the device. --engine-thread puts the primary stack on
// an engine thread ("quarn-engine-0") that reads and writes the device
// through the lab's lane reader and writer, handing what is no TCP to the
// runner; with --lanes every extra shard gets an engine thread of its own
// too, fed by its injector, to which the primary's reader steers its flows.
// The threads start with the program's engine_thread_start hook and carry
// its engine_load_hook. --splice lets the dispatcher hand DIRECT flows to the
// engine (QUARN_ENGINE_SPLICE's default; the variable still decides when
// set). SIGUSR2 closes every live connection through the statistics, as the
// controller does ("tunlab: connections closed"). --log-relays writes the
// dispatcher's relay lines (debug level) too. Log lines go to standard output. SIGUSR1
// prints the live connections of the dispatcher's statistics as
// "tunlab: connection {json}", then (with lwIP) the buffers the shards'
// streams hold and the shards' packet buffers in use as "tunlab: lwip
// held=N bytes=N pool_used=N", and "tunlab: connections listed"; SIGTERM or
// SIGINT cancels the runner and ends with "tunlab: runner stopped
// result=...", the lwIP line and "tunlab: done".

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/event_loops.h"
#include "common/log.h"
#include "common/sigpipe.h"
#include "app/runtime.h"
#include "common/tuning.h"
#include "common/wake_signal.h"
#include "dns/hosts.h"
#include "dns/nameserver_url.h"
#include "dns/resolver.h"
#include "dns/server.h"
#include "listener/mixed.h"
#include "listener/sniffer.h"
#include "netstack/tun_device.h"
#include "rules/rule_parser.h"
#include "lwip/binding/shard.h"
#include "lwip/binding/stack.h"
#include "tests/support/impair.h"
#include "tests/support/fd_lane.h"
#include "tun/flow.h"
#include "tun/runner.h"
#include "tun/udp_flow.h"
#include "tunnel/statistics.h"
#include "tunnel/tunnel.h"

namespace quarn::tunlab {

namespace asio = boost::asio;
using tun::Frame;
using tun::FrameBatch;
using tun::IpPacket;

namespace {

struct Options {
  std::string tun;
  std::uint16_t mtu = 1500;
  std::size_t shards = 1;
  bool lanes = false;
  bool direct = false;
  bool sniff = true;
  bool verbose = false;
  bool engine_thread = false;
  bool splice = false;
  bool log_relays = false;
  std::uint64_t connlimit_tcp = 0;
  std::uint64_t connlimit_udp = 0;
  std::uint16_t mixed = 0;
  std::size_t udp_reply_max = 0;
  std::optional<std::uint64_t> echo_time;
  bool echo_local = false;
  std::size_t icmp_sessions = 0;
  std::vector<std::string> hosts;
  std::string dns_upstream;
  std::size_t dns_burst = 0;
  std::uint64_t dns_timeout_ms = 0;
  std::uint64_t dns_query_timeout_ms = 0;
  std::string ping_group_range;
  std::optional<SocketAddr> dns_listen;
  bool drop_net_raw = false;
  std::uint64_t connlimit_idle = 180;
  unsigned loops = 2;
  tun::StackKind stack = tun::StackKind::Quarn;
  bool zerocopy = false;
  std::optional<test_support::Impairment> impair;
  std::optional<test_support::Impairment> impair_out;
};

std::optional<test_support::Impairment> impairment(const char* v) {
  test_support::Impairment im;
  unsigned seed = 1;
  unsigned long long after = 0;
  if (v == nullptr || std::sscanf(v, "%u,%lf,%lf,%lf,%llu", &seed, &im.drop, &im.duplicate, &im.reorder, &after) < 4) {
    return std::nullopt;
  }
  im.seed = seed;
  im.after = after;
  return im;
}

// The lwIP shards' stream buffers and packet buffers in use, one line.
void print_lwip_line() {
  std::uint64_t held = 0;
  std::uint64_t bytes = 0;
  unsigned used = 0;
  for (auto& shard : lwip::SHARDS) {
    held += shard.rx_buffers.load();
    bytes += shard.rx_bytes.load();
    used += lwip::pbuf_pool_stats(shard).used;
  }
  std::printf("tunlab: lwip held=%llu bytes=%llu pool_used=%u\n", static_cast<unsigned long long>(held),
              static_cast<unsigned long long>(bytes), used);
  std::fflush(stdout);
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    auto number = [&](auto& out) {
      if (!v) return false;
      out = static_cast<std::remove_reference_t<decltype(out)>>(std::strtoull(v, nullptr, 10));
      ++i;
      return true;
    };
    if (a == "--runner") continue;
    if (a == "--lanes") {
      o.lanes = true;
    } else if (a == "--direct") {
      o.direct = true;
    } else if (a == "--no-sniff") {
      o.sniff = false;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--zerocopy") {
      o.zerocopy = true;
    } else if (a == "--engine-thread") {
      o.engine_thread = true;
    } else if (a == "--splice") {
      o.splice = true;
    } else if (a == "--log-relays") {
      o.log_relays = true;
    } else if (a == "--tun" && v) {
      o.tun = v;
      ++i;
    } else if (a == "--mtu") {
      if (!number(o.mtu)) return std::nullopt;
    } else if (a == "--shards") {
      if (!number(o.shards)) return std::nullopt;
    } else if (a == "--connlimit-tcp") {
      if (!number(o.connlimit_tcp)) return std::nullopt;
    } else if (a == "--connlimit-udp") {
      if (!number(o.connlimit_udp)) return std::nullopt;
    } else if (a == "--echo-time") {
      std::uint64_t ms = 0;
      if (!number(ms)) return std::nullopt;
      o.echo_time = ms;
    } else if (a == "--echo-local") {
      o.echo_local = true;
    } else if (a == "--icmp-sessions") {
      if (!number(o.icmp_sessions)) return std::nullopt;
    } else if (a == "--hosts-entry" && v) {
      o.hosts.emplace_back(v);
      ++i;
    } else if (a == "--dns-upstream" && v) {
      o.dns_upstream = v;
      ++i;
    } else if (a == "--dns-burst") {
      if (!number(o.dns_burst)) return std::nullopt;
    } else if (a == "--dns-timeout-ms") {
      if (!number(o.dns_timeout_ms)) return std::nullopt;
    } else if (a == "--dns-query-timeout-ms") {
      if (!number(o.dns_query_timeout_ms)) return std::nullopt;
    } else if (a == "--ping-group-range" && v) {
      o.ping_group_range = v;
      ++i;
    } else if (a == "--dns-listen" && v) {
      o.dns_listen = SocketAddr::parse(v);
      if (!o.dns_listen) return std::nullopt;
      ++i;
    } else if (a == "--drop-net-raw") {
      o.drop_net_raw = true;
    } else if (a == "--udp-reply-max") {
      if (!number(o.udp_reply_max)) return std::nullopt;
    } else if (a == "--mixed") {
      if (!number(o.mixed)) return std::nullopt;
    } else if (a == "--connlimit-idle") {
      if (!number(o.connlimit_idle)) return std::nullopt;
    } else if (a == "--loops") {
      if (!number(o.loops)) return std::nullopt;
    } else if (a == "--stack" && v) {
      if (std::string(v) != "lwip" && std::string(v) != "quarn") return std::nullopt;
      o.stack = std::string(v) == "lwip" ? tun::StackKind::Lwip : tun::StackKind::Quarn;
      ++i;
    } else if (a == "--impair" || a == "--impair-out") {
      auto im = impairment(v);
      if (!im) return std::nullopt;
      (a == "--impair" ? o.impair : o.impair_out) = im;
      ++i;
    } else {
      return std::nullopt;
    }
  }
  if (o.tun.empty() || o.tun.size() >= IFNAMSIZ || o.loops == 0) return std::nullopt;
  return o;
}

// Every event on standard output, one line each.
class StdoutSink final : public log::Sink {
 public:
  StdoutSink(bool verbose, bool relays) : verbose_(verbose), relays_(relays) {}
  bool enabled(log::Level level, std::string_view target) const override {
    return verbose_ || level >= log::Level::Info ||
           (relays_ && level >= log::Level::Debug && target == tunnel::kTcpLogTarget);
  }
  void write(const log::Event& e) override {
    std::string line = std::string(log::level_name(e.level)) + " " + std::string(e.target) + ": " +
                       std::string(e.message);
    for (const auto& f : e.fields) line += " " + std::string(f.key) + "=" + f.value;
    std::lock_guard g(mutex_);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

 private:
  bool verbose_;
  bool relays_;
  std::mutex mutex_;
};

class LabEngine final : public tun::EngineAccess {
 public:
  LabEngine(std::shared_ptr<tunnel::TunnelInner> tunnel, std::shared_ptr<dns::Resolver> resolver,
            std::shared_ptr<listener::SnifferRuntime> sniffer)
      : tunnel_(std::move(tunnel)), resolver_(std::move(resolver)), sniffer_(std::move(sniffer)) {}

  std::shared_ptr<tunnel::TunnelInner> tunnel() const override { return tunnel_; }
  std::shared_ptr<dns::Resolver> resolver() const override { return resolver_; }
  std::shared_ptr<listener::SnifferRuntime> sniffer() const override { return sniffer_; }
  bool ipv6_enabled() const override { return true; }
  // The virtual networks stand for the lab's server.
  std::optional<IpAddr> destination_override(const IpAddr& ip) const override {
    const auto& b = ip.bytes();
    if (ip == IpAddr::v4(203, 0, 113, 66)) return *IpAddr::parse("fd00:201::2");
    if (ip.is_v4() && b[0] == 203 && b[1] == 0 && b[2] == 113) return IpAddr::v4(10, 201, 0, 2);
    static const IpAddr doc = *IpAddr::parse("2001:db8::");
    if (ip.is_v6() && std::memcmp(b.data(), doc.bytes().data(), 8) == 0) return *IpAddr::parse("fd00:201::2");
    return std::nullopt;
  }

 private:
  std::shared_ptr<tunnel::TunnelInner> tunnel_;
  std::shared_ptr<dns::Resolver> resolver_;
  std::shared_ptr<listener::SnifferRuntime> sniffer_;
};

// Writes frames to the device without waiting (a TUN device never reports
// full on Linux; what the kernel drops shows in its counters).
class FdDirectEgress final : public tun::DirectEgress {
 public:
  explicit FdDirectEgress(int fd) : fd_(::dup(fd)), writer_(fd_) {}
  ~FdDirectEgress() override { ::close(fd_); }
  IoResult<std::size_t> try_send(ConstByteSpan frame) override {
    for (;;) {
      const ssize_t n = writer_.write(frame.data(), frame.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return io_fail(IoErrorKind::WouldBlock, "TUN device full");
      // A frame the device refuses is dropped, not retried.
      return frame.size();
    }
  }
  IoResult<std::size_t> try_send_batch(std::span<const ConstByteSpan> frames) override {
    std::size_t n = 0;
    for (const ConstByteSpan& f : frames) {
      auto r = try_send(f);
      if (!r) {
        if (n > 0) return n;
        return r;
      }
      ++n;
    }
    return n;
  }

 private:
  int fd_;
  DescriptorWriter writer_;
};

// The device's frames in batches: TCP frames of a lane's flow go to that
// lane, everything else to the runner.
Task<void> device_reader(std::shared_ptr<netstack::TunDevice> device, Sender<FrameBatch> runner,
                         std::vector<Sender<FrameBatch>> lanes, std::size_t shards, std::atomic<bool>& stop,
                         std::optional<test_support::Impairment> impair) {
  WakeSignal ready;
  std::vector<FrameBatch> lane_batches(lanes.size());
  std::optional<test_support::ImpairedLink> link;
  if (impair) link.emplace(*impair);
  std::vector<netstack::Packet> passed;
  while (!stop.load()) {
    FrameBatch batch;
    while (batch.size() < 32 && device->poll_rx(ready.waker())) {
      auto got = device->receive();
      if (!got) break;
      passed.clear();
      if (link) {
        passed = link->pass(std::move(*got));
      } else {
        passed.push_back(std::move(*got));
      }
      for (netstack::Packet& p : passed) {
        if (!lanes.empty()) {
          const std::size_t r = tun::tcp_flow_shard(p.bytes(), shards);
          if (r >= 1) {
            lane_batches[r - 1].push_back(std::move(p));
            continue;
          }
        }
        batch.push_back(std::move(p));
      }
    }
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      if (lane_batches[i].empty()) continue;
      FrameBatch b = std::move(lane_batches[i]);
      lane_batches[i] = FrameBatch();
      if (!co_await lanes[i].send(std::move(b))) co_return;
    }
    if (!batch.empty()) {
      if (!co_await runner.send(std::move(batch))) co_return;
      continue;
    }
    if (co_await ready.wait() == WakeSignal::Outcome::Cancelled) co_return;
  }
}

// A stack's output to the device (its own duplicate of the descriptor).
Task<void> device_writer(int fd, Receiver<IpPacket> packets, std::optional<test_support::Impairment> impair) {
  const DescriptorWriter writer(fd);
  std::optional<test_support::ImpairedLink> link;
  if (impair) link.emplace(*impair);
  const auto write = [&](ConstByteSpan b) {
    while (writer.write(b.data(), b.size()) < 0 && errno == EINTR) {
    }
  };
  for (;;) {
    std::optional<IpPacket> p = co_await packets.recv();
    if (!p) break;
    if (!link) {
      write(p->bytes());
      continue;
    }
    for (const netstack::Packet& q : link->pass(netstack::Packet::copy_of(p->bytes()))) write(q.bytes());
  }
  ::close(fd);
}

int open_tun(const std::string& name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The lab's resolver: its hosts entries, then the upstream, if any.
std::shared_ptr<dns::Resolver> build_resolver(const Options& o) {
  std::string hosts;
  for (const auto& h : o.hosts) hosts += h + "\n";
  std::vector<dns::NameServerUrl> upstreams;
  if (!o.dns_upstream.empty()) {
    auto e = dns::NameServerEntry::parse(o.dns_upstream);
    if (!e) {
      std::fprintf(stderr, "tunlab: bad --dns-upstream %s\n", o.dns_upstream.c_str());
      return nullptr;
    }
    upstreams.push_back(e->url);
  }
  dns::Resolver::Options options;
  options.hosts = dns::parse_hosts_content(hosts);
  // The coroutine keeps a reference to the tuning: it must outlive it.
  const RuntimeTuning tuning = runtime_tuning();
  asio::io_context io;
  auto made = asio::co_spawn(io,
                             dns::Resolver::new_with_bootstrap_and_tuning(std::move(upstreams), {}, {},
                                                                          std::move(options), tuning),
                             asio::use_future);
  io.run();
  auto r = made.get();
  if (!r) {
    std::fprintf(stderr, "tunlab: the resolver could not be built\n");
    return nullptr;
  }
  return std::move(*r);
}

// Gives up CAP_NET_RAW for good: out of the bounding set and the
// effective, permitted and inheritable sets.
bool drop_net_raw() {
  if (::prctl(PR_CAPBSET_DROP, CAP_NET_RAW, 0, 0, 0) != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  const std::uint32_t bit = 1u << CAP_NET_RAW;  // CAP_NET_RAW < 32
  data[0].effective &= ~bit;
  data[0].permitted &= ~bit;
  data[0].inheritable &= ~bit;
  return ::syscall(SYS_capset, &header, data) == 0;
}

struct Loop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
};

}  // namespace

int runner_main(int argc, char** argv) {
  const auto opts = parse(argc, argv);
  if (!opts) {
    std::fprintf(stderr,
                 "usage: tunlab --tun NAME --runner [--mtu N] [--shards N] [--lanes] [--direct] [--connlimit-tcp N] "
                 "[--connlimit-idle S] [--no-sniff] [--loops N] [--verbose] [--engine-thread] [--splice] "
                 "[--log-relays] [--stack quarn|lwip] [--zerocopy] [--impair SEED,DROP,DUP,REORDER[,AFTER]] "
                 "[--impair-out SEED,DROP,DUP,REORDER[,AFTER]]\n");
    return 2;
  }
  StdoutSink sink(opts->verbose, opts->log_relays);
  log::set_sink(&sink);
  if (opts->zerocopy) ::setenv("QUARN_LWIP_ZEROCOPY_EGRESS", "1", 1);
  {
    RuntimeTuning tuning = runtime_tuning();
    if (opts->udp_reply_max != 0) tuning.udp_reply_packet_max_bytes = opts->udp_reply_max;
    if (opts->icmp_sessions != 0) tuning.icmp_session_capacity = opts->icmp_sessions;
    if (opts->dns_burst != 0) tuning.dns_burst_capacity = opts->dns_burst;
    if (opts->dns_timeout_ms != 0) tuning.dns_task_timeout = std::chrono::milliseconds(opts->dns_timeout_ms);
    if (opts->dns_query_timeout_ms != 0) {
      tuning.dns_query_timeout = std::chrono::milliseconds(opts->dns_query_timeout_ms);
    }
    configure_runtime_tuning(tuning);
  }
  const int fd = open_tun(opts->tun);
  if (fd < 0) {
    std::fprintf(stderr, "tunlab: cannot open /dev/net/tun as %s: %s\n", opts->tun.c_str(), std::strerror(errno));
    return 1;
  }

  if (!opts->ping_group_range.empty()) {
    std::ofstream range("/proc/sys/net/ipv4/ping_group_range");
    range << opts->ping_group_range << "\n";
    range.flush();
    if (!range) {
      std::fprintf(stderr, "tunlab: cannot set net.ipv4.ping_group_range\n");
      return 1;
    }
  }
  if (opts->drop_net_raw && !drop_net_raw()) {
    std::fprintf(stderr, "tunlab: cannot drop CAP_NET_RAW: %s\n", std::strerror(errno));
    return 1;
  }

  // The runtime: a few event loops, each run by one thread.
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<asio::io_context*> contexts;
  for (unsigned i = 0; i < opts->loops; ++i) {
    loops.push_back(std::make_unique<Loop>());
    contexts.push_back(&loops.back()->io);
  }
  join_event_loops(contexts);
  const asio::any_io_executor main_ex = loops[0]->io.get_executor();

  if (opts->splice) tunnel::set_engine_splice_default(true);
  // The dispatcher: one rule, to DIRECT.
  auto statistics = std::make_shared<tunnel::Statistics>();
  std::shared_ptr<dns::Resolver> resolver = build_resolver(*opts);
  if (!resolver) return 1;
  auto tunnel = std::make_shared<tunnel::TunnelInner>(resolver, statistics);
  RuleList rules;
  rules.push_back(std::move(*parse_rule("MATCH,DIRECT", ParserContext{})));
  tunnel->update_rules(std::move(rules));
  SnifferConfig sniff;
  sniff.enable = opts->sniff;
  auto sniffer = std::make_shared<listener::SnifferRuntime>(sniff);
  auto engine = std::make_shared<LabEngine>(tunnel, resolver, sniffer);

  // The loop's own reader of the device, for the queue modes only: an engine
  // thread reads the device itself, and a registration on the loop's
  // reactor as well would wake that loop for every frame that arrives.
  std::shared_ptr<netstack::TunDevice> device;
  if (!opts->engine_thread) device = std::make_shared<netstack::TunDevice>(main_ex, fd, opts->mtu);
  auto [in_tx, in_rx] = make_channel<FrameBatch>(64);
  auto [out_tx, out_rx] = make_channel<IpPacket>(1024);
  auto [ready_tx, ready_rx] = make_oneshot<tun::ReadyReport>();
  CancelToken cancel;

  tun::PacketStackConfig config;
  config.shards = opts->shards;
  config.mtu = opts->mtu;
  config.flow_limits.tcp_flow_cap = opts->connlimit_tcp;
  config.flow_limits.udp_flow_permits = opts->connlimit_udp;
  if (opts->echo_time) config.icmp.echo_time = std::chrono::milliseconds(*opts->echo_time);
  config.icmp.local_only = opts->echo_local;
  config.flow_limits.tcp_idle = std::chrono::seconds(opts->connlimit_idle);
  config.flow_limits.udp_idle = std::chrono::seconds(opts->connlimit_idle);
  if (opts->direct) config.direct_egress = std::make_shared<FdDirectEgress>(fd);
  // Queue lanes: a loop of their own each, fed by the device reader.
  std::vector<std::unique_ptr<Loop>> lane_loops;
  std::vector<Sender<FrameBatch>> lane_inputs;
  config.stack = opts->stack;
  const std::size_t shards = tun::shard_count(opts->stack, opts->shards);
  if (opts->engine_thread) {
    // The engine threads: the primary's reads the device; each lane's is
    // fed by the injector its slot publishes.
    std::vector<std::shared_ptr<netstack::InjectorSlot>> slots;
    const auto hooks = [](tun::EngineThreadIo& io) {
      io.start_hook = [] { engine_thread_start(); };
      if (auto hook = engine_load_hook()) io.load_hook = std::move(*hook);
    };
    if (opts->lanes) {
      for (std::size_t i = 1; i < shards; ++i) {
        lane_loops.push_back(std::make_unique<Loop>());
        auto [tx, rx] = make_channel<FrameBatch>(1);
        auto [etx, erx] = make_channel<IpPacket>(1);
        tun::EngineThreadIo io;
        io.writer = std::make_shared<test_support::FdLaneWriter>(UniqueFd(::dup(fd)));
        io.injector_slot = std::make_shared<netstack::InjectorSlot>();
        slots.push_back(io.injector_slot);
        hooks(io);
        config.lanes.push_back(tun::ShardLane{lane_loops.back()->io.get_executor(), std::move(rx), std::move(etx),
                                              nullptr, std::move(io)});
      }
    }
    test_support::FdLaneReader::Options ro;
    ro.injectors = std::move(slots);
    ro.flow_shard = tun::tcp_flow_shard;
    ro.engine_frame = [](std::span<const std::uint8_t> f) { return tun::tcp_header_offset(f).has_value(); };
    // What is no TCP (UDP, ICMP, fragments) goes to the runner; a full
    // channel drops it.
    ro.primary = [tx = in_tx](std::vector<netstack::Packet> frames) { tx.try_send(frames); };
    tun::EngineThreadIo io;
    io.writer = std::make_shared<test_support::FdLaneWriter>(UniqueFd(::dup(fd)));
    io.reader = std::make_unique<test_support::FdLaneReader>(UniqueFd(::dup(fd)), std::move(ro));
    hooks(io);
    config.engine_thread_io = std::move(io);
  } else if (opts->lanes) {
    for (std::size_t i = 1; i < shards; ++i) {
      lane_loops.push_back(std::make_unique<Loop>());
      auto [tx, rx] = make_channel<FrameBatch>(64);
      auto [etx, erx] = make_channel<IpPacket>(1024);
      const asio::any_io_executor lane_ex = lane_loops.back()->io.get_executor();
      asio::co_spawn(lane_ex, device_writer(::dup(fd), std::move(erx), opts->impair_out), asio::detached);
      lane_inputs.push_back(std::move(tx));
      config.lanes.push_back(tun::ShardLane{lane_ex, std::move(rx), std::move(etx),
                                            opts->direct ? std::make_shared<FdDirectEgress>(fd) : nullptr});
    }
  }

  std::atomic<bool> stop{false};
  std::promise<std::string> finished;
  auto outcome = finished.get_future();
  asio::co_spawn(main_ex,
                 [](std::shared_ptr<tun::EngineAccess> engine, Receiver<FrameBatch> in, Sender<IpPacket> out,
                    CancelToken cancel, OneshotSender<tun::ReadyReport> ready, tun::PacketStackConfig config,
                    std::promise<std::string>& finished) -> Task<void> {
                   auto r = co_await tun::run_packet_stack_with_config(std::move(engine), std::move(in), std::move(out),
                                                                       std::move(cancel), std::move(ready),
                                                                       std::move(config));
                   finished.set_value(r ? "ok" : r.error().to_string());
                 }(engine, std::move(in_rx), std::move(out_tx), cancel, std::move(ready_tx), std::move(config),
                   finished),
                 asio::detached);
  asio::co_spawn(main_ex, device_writer(::dup(fd), std::move(out_rx), opts->impair_out), asio::detached);
  std::unique_ptr<listener::MixedListener> mixed;
  if (opts->mixed != 0) {
    mixed = std::make_unique<listener::MixedListener>("mixed", SocketAddr(*IpAddr::parse("::"), opts->mixed),
                                                      tunnel::Tunnel(tunnel), sniffer, nullptr, 0);
    asio::co_spawn(main_ex,
                   [](listener::MixedListener& l) -> Task<void> {
                     if (auto r = co_await l.run(); !r) {
                       std::printf("tunlab: mixed listener: %s\n", r.error().to_string().c_str());
                     }
                   }(*mixed),
                   asio::detached);
  }

  if (opts->dns_listen) {
    asio::co_spawn(main_ex,
                   [](dns::DnsServer server) -> Task<void> {
                     if (auto r = co_await dns::DnsServer::run(std::move(server)); !r) {
                       std::printf("tunlab: DNS server: %s\n", r.error().to_string().c_str());
                     }
                   }(dns::DnsServer(*opts->dns_listen, resolver)),
                   asio::detached);
  }

  asio::signal_set signals(loops[0]->io, SIGTERM, SIGINT, SIGUSR1);
  signals.add(SIGUSR2);
  std::function<void(const boost::system::error_code&, int)> on_signal;
  on_signal = [&](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    if (sig == SIGUSR1) {
      statistics->for_each_connection([](const tunnel::ConnectionInfo& c) {
        std::printf("tunlab: connection %s\n", c.state->metadata.to_json().c_str());
      });
      if (opts->stack == tun::StackKind::Lwip) print_lwip_line();
      std::printf("tunlab: connections listed\n");
      std::fflush(stdout);
      signals.async_wait(on_signal);
      return;
    }
    if (sig == SIGUSR2) {
      statistics->close_all_connections();
      std::printf("tunlab: connections closed\n");
      std::fflush(stdout);
      signals.async_wait(on_signal);
      return;
    }
    stop = true;
    cancel.cancel();
  };
  signals.async_wait(on_signal);

  for (auto& l : loops) l->thread = std::thread([&io = l->io] { io.run(); });
  for (auto& l : lane_loops) l->thread = std::thread([&io = l->io] { io.run(); });

  // Ready once the runner reports it.
  std::promise<std::optional<tun::ReadyReport>> ready_promise;
  auto ready_future = ready_promise.get_future();
  asio::co_spawn(main_ex,
                 [](OneshotReceiver<tun::ReadyReport> rx,
                    std::promise<std::optional<tun::ReadyReport>>& p) -> Task<void> {
                   p.set_value(co_await rx.recv());
                 }(std::move(ready_rx), ready_promise),
                 asio::detached);
  const auto report = ready_future.get();
  if (!report || !*report) {
    std::printf("tunlab: failed: %s\n", report ? report->error().c_str() : "no ready report");
    std::fflush(stdout);
  } else {
    std::printf("tunlab: ready %s\n", opts->tun.c_str());
    std::fflush(stdout);
    if (!opts->engine_thread) {
      asio::co_spawn(main_ex,
                     device_reader(device, std::move(in_tx), std::move(lane_inputs), shards, stop, opts->impair),
                     asio::detached);
    }
  }
  const std::string result = outcome.get();
  std::printf("tunlab: runner stopped result=%s\n", result.c_str());
  std::fflush(stdout);
  if (opts->stack == tun::StackKind::Lwip) print_lwip_line();
  for (auto& l : lane_loops) {
    l->work.reset();
    l->io.stop();
    l->thread.join();
  }
  for (auto& l : loops) {
    l->work.reset();
    l->io.stop();
    l->thread.join();
  }
  std::printf("tunlab: done connections=%zu upload=%llu download=%llu truncated=%llu foreign=%llu\n",
              statistics->active_connection_count(),
              static_cast<unsigned long long>(statistics->upload_total.load()),
              static_cast<unsigned long long>(statistics->download_total.load()),
              static_cast<unsigned long long>(tun::truncated_replies()),
              static_cast<unsigned long long>(tun::foreign_replies()));
  std::fflush(stdout);
  log::set_sink(nullptr);
  return 0;
}

}  // namespace quarn::tunlab
