// The engine on a real TUN device (tunlab in the lab's eng namespace, the
// TUN device in apps), each figure as a ratio to the kernel doing the same
// from apps to srv over veth, routed by eng, in the same run:
//   TCP handshakes per second (a 2-thread connect/close loop) and Echo
//   round trips;
//   one iperf3 stream for 10 s, download and upload, relayed by tunlab over
//   the stream API, with tunlab's CPU seconds per GB and the TUN device's
//   drop counters;
//   goodput under 0.1 %, 1 % and 3 % seeded drop on the download path
//   (tunlab's output impairment; nftables numgen drops on the router for
//   the kernel), with retransmitted segments per lost frame on both sides;
//   1 GiB curl downloads from a raw lwIP shard (tunlab --lwip-raw) at MTU
//   1500 and 15680, zero-copy egress off and on, each as a ratio to the same
//   download from nginx-light in srv over veth at that MTU;
//   the suite's matrix through the runner (tunlab --runner): one engine in
//   queue mode, one on an engine thread and four flow-hash engines x MTU
//   1500 and 15680 x engine splice on and off x gathered writes on and off,
//   and lwIP on 1, 2 and 4 shards x MTU x zero-copy egress off and on, each
//   cell with iperf3 with 1 and 8 streams both ways and wrk's new flows
//   per second as ratios to the kernel over veth at that MTU, with tunlab's
//   CPU seconds per GB and the TUN device's drops, as one markdown table;
//   memory per flow with 1,000 and 10,000 idle flows and the resident size
//   after they closed, for the own engine on an engine thread, and with
//   1,000 for lwIP on one and four shards;
//   sockperf's TCP ping-pong latency through the runner in queue mode and on
//   an engine thread with QUARN_NETSTACK_SPIN_POLLS 0 and 64 and
//   QUARN_NETSTACK_MODERATE_US off and 100, and the engine thread's CPU
//   seconds over 10 idle seconds.
//
// Needs root, /dev/net/tun, iproute2, ping, iperf3, nft, nstat, curl,
// nginx-light, wrk, sockperf and dnsperf; a missing
// one ends the bench with a message naming it (exit status 1).
//
//   tun_bench [--seconds N] [--rows udp,dns,matrix,memory,program,loss,stacks,udpsegment] [--stacks PREFIX]
//             [--repeat N] [--mtus 1500,15680]
//
// --rows runs only the named groups of rows: udp (the UDP rows), dns (the
// DNS and ping rows), matrix (the suite's matrix), memory (memory per
// flow), program (the program rows), loss (the download without drop and at
// each seeded drop rate), stacks (the stack rows), udpsegment (alone: the
// UDP_SEGMENT rows of the stack rows, without the rest). --stacks keeps, in the
// matrix, memory and stack rows, the arrangements whose name starts with
// PREFIX only ("lwip", "quarn 4", "gvisor", ...). --repeat (default 3) and
// --mtus (default both) apply to the stack rows.
//
// The runner rows: tunlab --runner (the TUN packet-stack runner, the
// dispatcher and DIRECT) with one engine and with four flow-hash engines:
// iperf3 with 1 and 8 streams each way, and the new flows per second and
// p99 latency of `wrk -c 64 -H 'Connection: close'` against nginx in srv,
// each as a ratio to the same client over veth through the router, with
// the TUN device's drop counters; at MTU 1500 and at the desktop TUN host's
// 15680, with direct egress. Needs wrk and nginx besides.
//
// The UDP rows: iperf3 -u -b 1G with 1200- and 3000-byte datagrams each way
// through tunlab --runner on the own engine and on four lwIP shards (3000
// bytes are fragmented both ways: by the kernel in apps, and by the runner
// or lwIP for the answers), delivered Mbit/s and
// loss as ratios to the same runs over veth, and sockperf's UDP ping-pong
// latency, with the runner's reply-queue warnings and the TUN drop
// counters. Needs sockperf besides.
//
// The DNS and ping rows: dnsperf (64 queries outstanding, names answered
// from the resolver's hosts entries) against 192.0.2.1 through tunlab
// --runner, queries per second and p99 latency as ratios to dnsperf from
// srv against a DNS listener tunlab opens on its veth over the same
// resolver; and `ping -c 200 -i 0.01` forwarded through the runner's ping
// sockets against ping over veth. Needs dnsperf besides.
//
// The program rows (tun_bench_program.cpp): the built program with its own
// TUN device, routes and bound sockets, iperf3 through it as ratios to veth,
// and its apply and shutdown times; `--rows program` runs them alone.
//
// The stack rows: the built program on each TUN stack (quarn, lwip, system,
// mixed) and the gVisor peer (bench/gvisor_relay.go) in the TUN host lab,
// iperf3, wrk with `Connection: close` and sockperf from the applications'
// namespace through the TUN to servers behind a veth, as medians of
// --repeat rounds and ratios to the bare veth in the same run, with the
// retransmissions of the applications' kernel per cell and the TUN drops,
// at MTU 1500 and 15680, printed as one markdown table; then, at MTU 1500,
// the UDP_SEGMENT rows: one application sending 46-datagram sends cut by its
// kernel through `system` and `mixed` with `tun.gso` on and off, and over
// the veth, the delivered Mbit/s of every round.
//
// The device row: the desktop TUN device (platform/tun) with its batch
// reader, a reflector and its writer, UDP echo round trips per second at 64
// and 1400 bytes from a client in the same namespace, as a ratio to socat's
// UDP echo over veth in the same run; and the reader's cost per packet when
// a read finds 1, 8 or 32 packets waiting.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/channel.h"
#include "netstack/packet.h"
#include "netstack/wire.h"
#include "platform/tun/tun_batch.h"
#include "platform/tun/tun_device.h"
#include "platform/tun/tun_tasks.h"

#include "bench/shell.h"
#include "bench/tun_bench_program.h"

namespace {

using quarn::bench::fresh_log;
using quarn::bench::ok;
using quarn::bench::output_to;
using quarn::bench::run;

std::string missing() {
  if (::geteuid() != 0) return "needs root for the lab's namespaces and TUN device";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is missing (the kernel's tun module)";
  if (::access("/bin/ip", X_OK) != 0) return "/bin/ip is missing (Debian package iproute2)";
  if (::access("/usr/bin/ping", X_OK) != 0) return "/usr/bin/ping is missing (Debian package iputils-ping)";
  if (::access("/usr/bin/iperf3", X_OK) != 0) return "/usr/bin/iperf3 is missing (Debian package iperf3)";
  if (::access("/usr/sbin/nft", X_OK) != 0) return "/usr/sbin/nft is missing (Debian package nftables)";
  if (::access("/usr/bin/nstat", X_OK) != 0) return "/usr/bin/nstat is missing (Debian package iproute2)";
  if (::access("/usr/bin/curl", X_OK) != 0) return "/usr/bin/curl is missing (Debian package curl)";
  if (::access("/usr/sbin/nginx", X_OK) != 0) return "/usr/sbin/nginx is missing (Debian package nginx-light)";
  return {};
}

// Joins the calling thread to a named network namespace.
bool enter_netns(const std::string& name) {
  const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool joined = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return joined;
}

sockaddr_in v4(const char* ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

// Two threads in apps connect and close (with a reset, so no TIME-WAIT
// piles up) as fast as they can for `seconds`; returns handshakes per second.
double handshake_rate(const std::string& apps, const char* ip, double seconds) {
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      if (!enter_netns(apps)) {
        failed.fetch_add(1);
        return;
      }
      const sockaddr_in sa = v4(ip, 80);
      while (!stop.load(std::memory_order_relaxed)) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{2, 0};
        ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
          done.fetch_add(1, std::memory_order_relaxed);
        } else {
          failed.fetch_add(1, std::memory_order_relaxed);
        }
        const linger lg{1, 0};
        ::setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        ::close(s);
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed.load() > 0) std::printf("  (%llu connects failed)\n", static_cast<unsigned long long>(failed.load()));
  return static_cast<double>(done.load()) / elapsed;
}

// Average Echo round trip in milliseconds (ping -c 200 -i 0.01), or -1.
double echo_rtt(const std::string& apps, const char* ip) {
  const std::string out = run("ip netns exec " + apps + " timeout 60 ping -n -q -c 200 -i 0.01 " + ip);
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("= [0-9.]+/([0-9.]+)/"))) {
    std::printf("  ping: %s\n", out.c_str());
    return -1;
  }
  return std::stod(m[1]);
}

// One tunlab in eng serving the TUN device `tun`, moved into apps.
struct Tunlab {
  pid_t pid = -1;
  std::string log;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Tunlab start_tunlab(const std::string& script, const std::string& suffix, const std::string& eng,
                    const std::string& tun, const std::vector<std::string>& args) {
  Tunlab t;
  t.log = "/tmp/tun_bench-" + suffix + "-" + std::to_string(::time(nullptr)) + ".log";
  const int out = fresh_log(t.log);
  t.pid = ::fork();
  if (t.pid == 0) {
    output_to(out);
    std::vector<std::string> argv{"ip", "netns", "exec", eng, QUARN_TUNLAB_PATH, "--tun", tun};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execv("/bin/ip", cargv.data());
    ::_exit(127);
  }
  ::close(out);
  bool ready = false;
  for (int i = 0; i < 2000 && !ready; ++i) {
    ready = read_file(t.log).find("tunlab: ready") != std::string::npos;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ready || !ok(script + " attach " + suffix + " " + tun)) {
    std::fprintf(stderr, "tun_bench: tunlab did not start: %s\n", read_file(t.log).c_str());
    ::kill(t.pid, SIGTERM);
    ::waitpid(t.pid, nullptr, 0);
    t.pid = -1;
  }
  return t;
}

// Stops tunlab; its summary line.
std::string stop_tunlab(Tunlab& t) {
  if (t.pid <= 0) return {};
  ::kill(t.pid, SIGTERM);
  ::waitpid(t.pid, nullptr, 0);
  t.pid = -1;
  std::string out = read_file(t.log);
  ::unlink(t.log.c_str());
  return out;
}

// The CPU seconds (user and system) a /proc stat file gives.
double cpu_seconds_of(const std::string& path) {
  const std::string stat = read_file(path);
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A process's CPU seconds.
double cpu_seconds(pid_t pid) { return cpu_seconds_of("/proc/" + std::to_string(pid) + "/stat"); }

struct Iperf {
  double mbps = 0;
  double bytes = 0;
};

// One iperf3 stream for `seconds` from apps to `ip`; `reverse` downloads.
Iperf iperf(const std::string& apps, const char* ip, double seconds, bool reverse) {
  std::string out;
  for (int attempt = 0; attempt < 5; ++attempt) {
    out = run("ip netns exec " + apps + " timeout " + std::to_string(int(seconds) + 30) + " iperf3 -J -c " + ip +
              " -t " + std::to_string(int(seconds)) + (reverse ? " -R" : ""));
    // The server may still be finishing the previous test.
    if (out.find("the server is busy") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  Iperf r;
  std::smatch m;
  static const std::regex recv("\"sum_received\"\\s*:\\s*\\{[^}]*\"bytes\"\\s*:\\s*([0-9.e+]+)[^}]*\"bits_per_second\"\\s*:\\s*([0-9.e+]+)");
  if (std::regex_search(out, m, recv)) {
    r.bytes = std::stod(m[1]);
    r.mbps = std::stod(m[2]) / 1e6;
  } else {
    std::printf("  iperf3: %s\n", out.substr(0, 400).c_str());
  }
  return r;
}

// The TUN device's RX and TX drop counters in apps.
std::string tun_drops(const std::string& apps, const std::string& tun) {
  const std::string out = run("ip -n " + apps + " -s link show dev " + tun);
  std::smatch m;
  std::string rx = "?", tx = "?";
  if (std::regex_search(out, m, std::regex("RX:[^\\n]*\\n\\s*[0-9]+\\s+[0-9]+\\s+[0-9]+\\s+([0-9]+)"))) rx = m[1];
  if (std::regex_search(out, m, std::regex("TX:[^\\n]*\\n\\s*[0-9]+\\s+[0-9]+\\s+[0-9]+\\s+([0-9]+)"))) tx = m[1];
  return "rx_dropped " + rx + ", tx_dropped " + tx;
}

std::uint64_t summary_field(const std::string& summary, const std::string& key) {
  std::smatch m;
  if (std::regex_search(summary, m, std::regex(key + "=([0-9]+)"))) return std::stoull(m[1]);
  return 0;
}

std::uint64_t nstat_value(const std::string& ns, const char* counter) {
  const std::string out = run("ip netns exec " + ns + " nstat -az " + counter);
  std::smatch m;
  if (std::regex_search(out, m, std::regex(std::string(counter) + "\\s+([0-9]+)"))) return std::stoull(m[1]);
  return 0;
}

// ---- the device row ----------------------------------------------------------------

// Round trips per second of `size`-byte UDP datagrams from a connected
// socket in the calling thread's namespace to `ip`:7777 and back, one at a
// time, for `seconds`; -1 when an answer does not come within a second.
// The source port is always 40777: socat's echo answers the first peer only.
double udp_echo_rate(const char* ip, std::size_t size, double seconds) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in local = v4("0.0.0.0", 40777);
  const sockaddr_in sa = v4(ip, 7777);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(s);
    return -1;
  }
  timeval tv{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<char> out(size, 'q'), in(size + 64);
  std::uint64_t trips = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (::send(s, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
    if (::recv(s, in.data(), in.size(), 0) != static_cast<ssize_t>(size)) {
      ::close(s);
      return -1;
    }
    ++trips;
  }
  ::close(s);
  return static_cast<double>(trips) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Answers each UDP datagram of the reader's batches with its endpoints
// swapped (the checksum stays right: the same words, summed).
quarn::Task<void> udp_reflector(quarn::Receiver<quarn::tun::FrameBatch> in,
                                quarn::Sender<quarn::tun::IpPacket> out,
                                std::shared_ptr<quarn::netstack::PacketPool> pool) {
  for (;;) {
    auto batch = co_await in.recv();
    if (!batch) co_return;
    for (const auto& p : *batch) {
      const auto b = p.bytes();
      if (b.size() < 28 || (b[0] >> 4) != 4 || b[9] != 17) continue;
      const std::size_t ihl = std::size_t(b[0] & 0x0f) * 4;
      auto buf = pool->acquire(b.size());
      std::memcpy(buf.data(), b.data(), b.size());
      std::uint8_t* r = buf.data();
      std::uint8_t tmp[4];
      std::memcpy(tmp, r + 12, 4);
      std::memcpy(r + 12, r + 16, 4);
      std::memcpy(r + 16, tmp, 4);
      std::memcpy(tmp, r + ihl, 2);
      std::memcpy(r + ihl, r + ihl + 2, 2);
      std::memcpy(r + ihl + 2, tmp, 2);
      quarn::tun::IpPacket reply(std::move(buf).freeze(b.size()));
      if (!co_await out.send(std::move(reply))) co_return;
    }
  }
}

// Nanoseconds per packet of one receive (and taking its packets out) when
// `waiting` packets are queued in the device, over `rounds` reads.
double reader_ns_per_packet(const quarn::platform::DesktopTunDevice& device, std::size_t waiting, int rounds) {
  auto batch = quarn::platform::DarwinTunBatch::create(static_cast<std::uint16_t>(device.mtu()));
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in sa = v4("203.0.113.9", 9);
  char payload[64] = {};
  std::uint64_t ns = 0, packets = 0;
  std::vector<quarn::netstack::Packet> taken;
  taken.reserve(batch->size());
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < waiting; ++i) {
      ::sendto(s, payload, sizeof payload, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto n = batch->receive_into_buffers(device.fd());
    if (n) {
      for (std::size_t i = 0; i < *n; ++i) batch->take(i, taken);
      taken.clear();
      packets += *n;
    }
    ns += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
    // Whatever the read left waits for the next round's count: drain it.
    while (batch->receive_into_buffers(device.fd())) {
    }
  }
  ::close(s);
  return packets > 0 ? static_cast<double>(ns) / static_cast<double>(packets) : -1;
}

// The device row, in namespaces of its own: the device and the client in
// eng, socat's echo in srv over the lab's veth. 0 when it ran.
int device_row(const std::string& script, double seconds) {
  const std::string suffix = "d" + std::to_string(::getpid());
  if (::access("/usr/bin/socat", X_OK) != 0) {
    std::fprintf(stderr, "tun_bench: /usr/bin/socat is missing (Debian package socat)\n");
    return 1;
  }
  if (!ok(script + " up " + suffix)) {
    std::fprintf(stderr, "tun_bench: cannot build the device row's namespaces\n");
    run(script + " down " + suffix);
    return 1;
  }
  const std::string eng = "qeng-" + suffix, srv = "qsrv-" + suffix;
  const pid_t socat = ::fork();
  if (socat == 0) {
    ::execl("/bin/ip", "ip", "netns", "exec", srv.c_str(), "/usr/bin/socat", "UDP-LISTEN:7777,bind=10.201.0.2", "PIPE",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int rc = 0;
  std::thread row([&] {
    if (!enter_netns(eng)) {
      rc = 1;
      return;
    }
    // socat answers once it is up.
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) up = udp_echo_rate("10.201.0.2", 16, 0.01) > 0;
    if (!up) {
      std::fprintf(stderr, "tun_bench: socat's UDP echo did not answer\n");
      rc = 1;
      return;
    }
    using namespace quarn::platform;
    TunDeviceConfig config = tun_device_config(std::nullopt, 1500, false, true);
    auto device = create_tun_device(config);
    if (!device || !ok("ip netns exec " + eng + " ip route add 203.0.113.0/24 dev " + (*device)->name())) {
      std::fprintf(stderr, "tun_bench: cannot make the TUN device: %s\n",
                   device ? "route" : device.error().to_string().c_str());
      rc = 1;
      return;
    }
    std::printf("reader ns/packet, packets waiting per read:");
    for (std::size_t waiting : {1, 8, 32}) std::printf(" %zu: %.0f", waiting, reader_ns_per_packet(**device, waiting, 2000));
    std::printf("\n");

    boost::asio::io_context io;
    auto [in_tx, in_rx] = quarn::make_channel<quarn::tun::FrameBatch>(4);
    auto [out_tx, out_rx] = quarn::make_channel<quarn::tun::IpPacket>(256);
    quarn::CancelToken cancel;
    ReaderOptions options;
    options.mtu = 1500;
    auto reader = spawn_reader(io.get_executor(), *device, cancel, std::move(in_tx), std::move(options));
    auto writer = spawn_writer(io.get_executor(), WriterDevice::shared(*device), std::move(out_rx), cancel);
    if (!reader || !writer) {
      std::fprintf(stderr, "tun_bench: the device's tasks did not start\n");
      rc = 1;
      return;
    }
    boost::asio::co_spawn(io, udp_reflector(std::move(in_rx), std::move(out_tx), quarn::netstack::PacketPool::create(256, 2048)),
                          boost::asio::detached);
    std::thread loop([&io] {
      auto guard = boost::asio::make_work_guard(io);
      io.run();
    });
    for (std::size_t size : {64, 1400}) {
      const double tun = udp_echo_rate("203.0.113.9", size, seconds);
      const double veth = udp_echo_rate("10.201.0.2", size, seconds);
      std::printf("udp echo round trips/s, %zu bytes: device, reader and writer %.0f, socat over veth %.0f, ratio %.2f\n",
                  size, tun, veth, veth > 0 ? tun / veth : 0.0);
      if (tun <= 0 || veth <= 0) rc = 1;
    }
    cancel.cancel();
    io.stop();
    loop.join();
  });
  row.join();
  ::kill(socat, SIGTERM);
  ::waitpid(socat, nullptr, 0);
  run(script + " down " + suffix);
  return rc;
}

// curl's average download rate in MB/s for `url` from apps (1 GiB expected),
// or -1.
double download_rate(const std::string& apps, const std::string& url) {
  const std::string out = run("ip netns exec " + apps +
                              " timeout 300 curl -sS --max-time 280 -o /dev/null -w 'rate=%{speed_download} size=%{size_download}' " +
                              url);
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("rate=([0-9.]+) size=([0-9]+)")) || std::stoull(m[2]) != (1ull << 30)) {
    std::printf("  curl %s: %s\n", url.c_str(), out.c_str());
    return -1;
  }
  return std::stod(m[1]) / 1e6;
}

// The raw-lwIP rows, in the lab of `suffix` (its router up, no tunlab
// running): nginx-light serves a 1 GiB file in srv.
int lwip_rows(const std::string& script, const std::string& suffix, const std::string& apps, const std::string& eng,
              const std::string& srv) {
  const std::string dir = "/tmp/tun_bench-nginx-" + suffix;
  run("mkdir -p " + dir + "/www && truncate -s 1G " + dir + "/www/1g");
  std::ofstream(dir + "/nginx.conf") << "daemon off;\nmaster_process off;\npid " << dir << "/nginx.pid;\nerror_log "
                                     << dir << "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                                     << "  access_log off;\n  sendfile on;\n  client_body_temp_path " << dir
                                     << "/body;\n  proxy_temp_path " << dir << "/proxy;\n  fastcgi_temp_path " << dir
                                     << "/fastcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n  scgi_temp_path " << dir
                                     << "/scgi;\n  server { listen 10.201.0.2:8080; root " << dir << "/www; }\n}\n";
  const pid_t nginx = ::fork();
  if (nginx == 0) {
    const int out = ::open((dir + "/out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execl("/bin/ip", "ip", "netns", "exec", srv.c_str(), "/usr/sbin/nginx", "-p", dir.c_str(), "-e",
            (dir + "/error.log").c_str(), "-c", (dir + "/nginx.conf").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int rc = 0;
  int run_no = 0;
  for (const int mtu : {1500, 15680}) {
    const std::string m = std::to_string(mtu);
    run("ip -n " + apps + " link set vq-apps mtu " + m + "; ip -n " + eng + " link set vq-eng-a mtu " + m +
        "; ip -n " + eng + " link set vq-eng mtu " + m + "; ip -n " + srv + " link set vq-srv mtu " + m);
    double baseline = -1;
    for (int i = 0; i < 200; ++i) {
      if (ok("ip netns exec " + apps + " curl -s -o /dev/null --max-time 2 http://10.201.0.2:8080/")) {
        baseline = download_rate(apps, "http://10.201.0.2:8080/1g");
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (const bool zerocopy : {false, true}) {
      const std::string tun = "ql" + suffix + "x" + std::to_string(++run_no);
      std::vector<std::string> args{"--lwip-raw", "--mtu", m};
      if (zerocopy) args.push_back("--zerocopy");
      Tunlab t = start_tunlab(script, suffix, eng, tun, args);
      double rate = -1;
      if (t.pid > 0 && ok("ip -n " + apps + " link set " + tun + " mtu " + m)) {
        rate = download_rate(apps, "http://203.0.113.10/bytes/1073741824");
      }
      stop_tunlab(t);
      std::printf("lwip raw download MTU %d zero-copy %s MB/s: lwip %.1f, nginx over veth %.1f, ratio %.2f\n", mtu,
                  zerocopy ? "on" : "off", rate, baseline, baseline > 0 && rate > 0 ? rate / baseline : 0.0);
      if (rate <= 0 || baseline <= 0) rc = 1;
    }
  }
  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, nullptr, 0);
  run("rm -rf " + dir);
  return rc;
}

}  // namespace

// ---- the runner rows ---------------------------------------------------------------

struct Wrk {
  double rate = 0;    // requests (each a new connection) per second
  double p99_ms = -1;
};

double wrk_ms(const std::string& value, const std::string& unit) {
  const double v = std::stod(value);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

// wrk with 64 connections, each request on a connection of its own.
Wrk wrk_close(const std::string& apps, const std::string& url, double seconds) {
  const std::string out = run("ip netns exec " + apps + " timeout " + std::to_string(int(seconds) + 30) +
                              " wrk -t 2 -c 64 -d " + std::to_string(int(seconds)) +
                              "s --latency -H 'Connection: close' " + url);
  Wrk w;
  std::smatch m;
  if (std::regex_search(out, m, std::regex("Requests/sec:\\s+([0-9.]+)"))) w.rate = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex("99%\\s+([0-9.]+)(us|ms|s)"))) w.p99_ms = wrk_ms(m[1], m[2]);
  if (w.rate <= 0) std::printf("  wrk: %s\n", out.substr(0, 400).c_str());
  return w;
}

// The suite's matrix: the runner's stacks (one engine in queue mode, one on
// an engine thread, four flow-hash engines) x MTU (1500, 15680) x engine
// splice (on, off) x gathered writes (on, off); in each cell iperf3 with 1
// and 8 streams both ways and wrk's new flows per second, each as a ratio
// to the kernel over veth at that MTU, with tunlab's CPU seconds per GB and
// the TUN device's drops; printed as one markdown table. 0 when every
// figure was measured.
int matrix_rows(const std::string& script, const std::string& suffix, const std::string& apps,
                const std::string& eng, const std::string& srv, const std::string& tun, double seconds,
                const std::string& prefix) {
  if (::access("/usr/bin/wrk", X_OK) != 0 || ::access("/usr/sbin/nginx", X_OK) != 0) {
    std::fprintf(stderr, "tun_bench: the matrix needs wrk and nginx (Debian packages wrk, nginx-light)\n");
    return 1;
  }
  int rc = 0;
  // nginx in srv with a small page, closing every connection after its
  // answer.
  const std::string dir = "/tmp/tun_bench-nginx-" + suffix;
  run("mkdir -p " + dir + " && head -c 1024 /dev/zero > " + dir + "/index.html");
  std::ofstream(dir + "/nginx.conf")
      << "daemon off; master_process off; worker_processes 1; error_log " << dir << "/error.log; pid " << dir
      << "/nginx.pid;\nevents { worker_connections 4096; }\nhttp { access_log off; server { listen 10.201.0.2:80 "
      << "backlog=4096; root " << dir << "; } }\n";
  const pid_t nginx = ::fork();
  if (nginx == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl("/bin/ip", "ip", "netns", "exec", srv.c_str(), "/usr/sbin/nginx", "-c", (dir + "/nginx.conf").c_str(),
            "-p", dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 500 && !ok("ip netns exec " + srv + " ss -ltnH 'sport = :80' | grep -q LISTEN"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // wrk opens tens of thousands of flows per cell, and its closes leave
  // them in TIME-WAIT in apps: without reuse and the whole port range, the
  // later cells' connects would hunt for free ports and measure that.
  ok("ip netns exec " + apps + " sysctl -q -w net.ipv4.tcp_tw_reuse=1 'net.ipv4.ip_local_port_range=1024 65535'");
  // lwIP has no engine splice nor gathered writes: its cells vary the
  // zero-copy egress instead (in the gather column).
  struct Stack {
    const char* name;
    std::vector<std::string> args;
    bool lwip = false;
  };
  const Stack stacks[] = {
      {"quarn queue", {"--runner", "--direct"}},
      {"quarn engine thread", {"--runner", "--engine-thread"}},
      {"quarn 4 flow-hash", {"--runner", "--direct", "--shards", "4"}},
      {"lwip 1 shard", {"--runner", "--stack", "lwip", "--direct"}, true},
      {"lwip 2 shards", {"--runner", "--stack", "lwip", "--direct", "--shards", "2"}, true},
      {"lwip 4 shards", {"--runner", "--stack", "lwip", "--direct", "--shards", "4"}, true},
  };
  std::printf("\n| stack | MTU | splice | gather | 1 stream down | 1 stream up | 8 streams down | 8 streams up | "
              "wrk flows/s | CPU s/GB | TUN drops |\n|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const char* mtu : {"1500", "15680"}) {
    const std::string m = mtu;
    run("ip -n " + apps + " link set vq-apps mtu " + m + "; ip -n " + eng + " link set vq-eng-a mtu " + m +
        "; ip -n " + eng + " link set vq-eng mtu " + m + "; ip -n " + srv + " link set vq-srv mtu " + m);
    // The kernel's figures at this MTU.
    double kernel[4];
    int k = 0;
    for (const int streams : {1, 8}) {
      for (const bool reverse : {true, false}) {
        kernel[k++] = iperf(apps, ("10.201.0.2 -P " + std::to_string(streams)).c_str(), seconds, reverse).mbps;
      }
    }
    const double kernel_wrk = wrk_close(apps, "http://10.201.0.2/", seconds).rate;
    std::printf("| kernel over veth | %s | | | %.0f Mbit/s | %.0f | %.0f | %.0f | %.0f | | |\n", mtu, kernel[0], kernel[1],
                kernel[2], kernel[3], kernel_wrk);
    for (const Stack& st : stacks) {
      if (std::string_view(st.name).substr(0, prefix.size()) != prefix) continue;
      for (const bool splice : {false, true}) {
        if (st.lwip && splice) continue;
        for (const bool gather : {true, false}) {
          std::vector<std::string> args = st.args;
          args.push_back("--mtu");
          args.push_back(m);
          if (splice) args.push_back("--splice");
          if (st.lwip && !gather) args.push_back("--zerocopy");
          if (!st.lwip && !gather) ::setenv("QUARN_NETSTACK_GATHER", "off", 1);
          Tunlab lab = start_tunlab(script, suffix, eng, tun, args);
          ::unsetenv("QUARN_NETSTACK_GATHER");
          if (lab.pid <= 0) {
            rc = 1;
            continue;
          }
          ok("ip -n " + apps + " link set " + tun + " mtu " + m);
          const std::string drops0 = tun_drops(apps, tun);
          double ratio[4];
          double bytes = 0;
          const double cpu0 = cpu_seconds(lab.pid);
          int i = 0;
          for (const int streams : {1, 8}) {
            for (const bool reverse : {true, false}) {
              const Iperf e = iperf(apps, ("203.0.113.7 -P " + std::to_string(streams)).c_str(), seconds, reverse);
              bytes += e.bytes;
              ratio[i] = kernel[i] > 0 ? e.mbps / kernel[i] : 0.0;
              if (e.mbps <= 0) rc = 1;
              ++i;
            }
          }
          const double cpu = cpu_seconds(lab.pid) - cpu0;
          const Wrk w = wrk_close(apps, "http://203.0.113.7/", seconds);
          if (w.rate <= 0) rc = 1;
          std::printf("| %s | %s | %s | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %s |\n", st.name, mtu,
                      st.lwip ? "-" : splice ? "on" : "off",
                      st.lwip ? (gather ? "zero-copy off" : "zero-copy on") : gather ? "on" : "off", ratio[0],
                      ratio[1], ratio[2], ratio[3],
                      kernel_wrk > 0 ? w.rate / kernel_wrk : 0.0, bytes > 0 ? cpu / (bytes / 1e9) : 0.0,
                      tun_drops(apps, tun).c_str());
          stop_tunlab(lab);
        }
      }
    }
  }
  run("ip -n " + apps + " link set vq-apps mtu 1500; ip -n " + eng + " link set vq-eng-a mtu 1500; ip -n " + eng +
      " link set vq-eng mtu 1500; ip -n " + srv + " link set vq-srv mtu 1500");
  std::printf("(ratios to the kernel over veth at the same MTU; the kernel row gives its own figures)\n\n");
  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, nullptr, 0);
  run("rm -rf " + dir);
  return rc;
}


// ---- the UDP rows ------------------------------------------------------------------------

struct UdpIperf {
  double mbps = 0;
  double loss = -1;  // percent
};

UdpIperf iperf_udp(const std::string& apps, const char* ip, double seconds, std::size_t length, bool reverse) {
  const std::string out =
      run("ip netns exec " + apps + " timeout " + std::to_string(int(seconds) + 30) + " iperf3 -J -u -b 1G -l " +
          std::to_string(length) + " -c " + ip + " -t " + std::to_string(int(seconds)) + (reverse ? " -R" : ""));
  UdpIperf r;
  std::smatch m;
  static const std::regex sum("\"sum\"\\s*:\\s*\\{[^}]*\"bits_per_second\"\\s*:\\s*([0-9.e+]+)[^}]*"
                              "\"lost_percent\"\\s*:\\s*([0-9.e+-]+)");
  // The last "sum" is the whole run's. Its rate is the sender's; what
  // arrived is that rate less the datagrams the receiver counted lost.
  for (auto it = std::sregex_iterator(out.begin(), out.end(), sum); it != std::sregex_iterator(); ++it) {
    r.loss = std::stod((*it)[2]);
    r.mbps = std::stod((*it)[1]) / 1e6 * (1 - r.loss / 100);
  }
  if (r.loss < 0) std::printf("  iperf3 -u: %s\n", out.substr(0, 400).c_str());
  return r;
}

// sockperf's average UDP ping-pong latency in microseconds, or -1.
double sockperf_us(const std::string& apps, const char* ip, double seconds) {
  const std::string out = run("ip netns exec " + apps + " timeout " + std::to_string(int(seconds) + 30) +
                              " sockperf ping-pong -i " + ip + " -p 11111 -m 64 -t " + std::to_string(int(seconds)));
  std::smatch m;
  if (std::regex_search(out, m, std::regex("avg-lat=\\s*([0-9.]+)"))) return std::stod(m[1]);
  if (std::regex_search(out, m, std::regex("Latency is ([0-9.]+) usec"))) return std::stod(m[1]);
  std::printf("  sockperf: %s\n", out.substr(0, 400).c_str());
  return -1;
}

// The UDP rows; 0 when every figure was measured.
int udp_rows(const std::string& script, const std::string& suffix, const std::string& apps, const std::string& eng,
             const std::string& srv, const std::string& tun, double stream_seconds, double seconds) {
  if (::access("/usr/bin/sockperf", X_OK) != 0) {
    std::fprintf(stderr, "tun_bench: the UDP rows need sockperf (Debian package sockperf)\n");
    return 1;
  }
  int rc = 0;
  const pid_t sockperf = ::fork();
  if (sockperf == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl("/bin/ip", "ip", "netns", "exec", srv.c_str(), "/usr/bin/sockperf", "server", "-i", "10.201.0.2", "-p",
            "11111", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The own engine, and lwIP on four shards (its UDP socket takes every
  // datagram; lwIP builds and fragments the answers).
  struct Arrangement {
    const char* name;
    std::vector<std::string> args;
  };
  const Arrangement arrangements[] = {
      {"runner", {"--runner", "--direct"}},
      {"runner on lwip 4 shards", {"--runner", "--stack", "lwip", "--direct", "--shards", "4"}},
  };
  for (const Arrangement& arrangement : arrangements) {
    Tunlab lab = start_tunlab(script, suffix, eng, tun, arrangement.args);
    if (lab.pid <= 0) {
      rc = 1;
    } else {
      for (const std::size_t length : {std::size_t{1200}, std::size_t{3000}}) {
        for (const bool reverse : {false, true}) {
          const UdpIperf e = iperf_udp(apps, "203.0.113.7", stream_seconds, length, reverse);
          const UdpIperf k = iperf_udp(apps, "10.201.0.2", stream_seconds, length, reverse);
          std::printf(
              "%s UDP %zu-byte datagrams %s, 1 Gbit/s offered: delivered Mbit/s through TUN %.0f, kernel "
              "over veth %.0f, ratio %.2f; loss %% through TUN %.2f, kernel %.2f; TUN %s\n",
              arrangement.name, length, reverse ? "download" : "upload", e.mbps, k.mbps,
              k.mbps > 0 ? e.mbps / k.mbps : 0.0, e.loss, k.loss, tun_drops(apps, tun).c_str());
          if (e.mbps <= 0 || k.mbps <= 0) rc = 1;
        }
      }
      const double e = sockperf_us(apps, "203.0.113.7", seconds);
      const double k = sockperf_us(apps, "10.201.0.2", seconds);
      std::printf(
          "%s UDP ping-pong latency us (sockperf, 64 bytes): through TUN %.1f, kernel over veth %.1f, ratio "
          "%.2f\n",
          arrangement.name, e, k, k > 0 ? e / k : 0.0);
      if (e <= 0 || k <= 0) rc = 1;
      const std::string drops = tun_drops(apps, tun);
      const std::string log = stop_tunlab(lab);
      std::size_t warnings = 0;
      for (std::size_t at = log.find("UDP global reply queue full"); at != std::string::npos;
           at = log.find("UDP global reply queue full", at + 1)) {
        ++warnings;
      }
      std::printf("%s UDP reply-queue warnings: %zu; TUN %s\n", arrangement.name, warnings, drops.c_str());
    }
  }
  ::kill(sockperf, SIGTERM);
  ::waitpid(sockperf, nullptr, 0);
  return rc;
}

// ---- DNS and ping through the runner ---------------------------------------------------

struct DnsPerf {
  double qps = 0;
  double p99_ms = -1;
};

// dnsperf from namespace `ns` against `server` for `seconds` with the
// query file: queries per second and the 99th percentile of the latencies
// it reports per query.
DnsPerf dnsperf(const std::string& ns, const char* server, const std::string& queries, double seconds) {
  const std::string out =
      run("ip netns exec " + ns + " timeout " + std::to_string(int(seconds) + 30) + " dnsperf -v -s " + server +
          " -d " + queries + " -l " + std::to_string(int(seconds)) + " -q 64 -t 2");
  DnsPerf r;
  std::smatch m;
  if (std::regex_search(out, m, std::regex("Queries per second:\\s+([0-9.]+)"))) r.qps = std::stod(m[1]);
  std::vector<double> latencies;
  std::istringstream lines(out);
  static const std::regex answer("^> \\S+ .* ([0-9]+\\.[0-9]+)$");
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, m, answer)) latencies.push_back(std::stod(m[1]) * 1000);
  }
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    r.p99_ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  if (r.qps <= 0) std::printf("  dnsperf: %s\n", out.substr(0, 400).c_str());
  return r;
}

// dnsperf through TUN (to 192.0.2.1, answered by the runner's DNS path)
// against dnsperf from srv to the same resolver behind a DNS listener
// tunlab opens on its veth; ping forwarded through TUN against ping over
// veth. 0 when every figure was measured.
int dns_ping_rows(const std::string& script, const std::string& suffix, const std::string& apps,
                  const std::string& eng, const std::string& srv, const std::string& tun, double seconds) {
  if (::access("/usr/bin/dnsperf", X_OK) != 0) {
    std::fprintf(stderr, "tun_bench: the DNS rows need dnsperf (Debian package dnsperf)\n");
    return 1;
  }
  int rc = 0;
  const std::string queries = "/tmp/tun_bench-" + suffix + "-queries.txt";
  {
    std::ofstream q(queries);
    for (int i = 0; i < 100; ++i) q << "h" << i << ".bench.test A\n";
  }
  std::vector<std::string> args{"--runner", "--direct", "--echo-time", "5000", "--dns-listen", "10.201.0.1:53"};
  for (int i = 0; i < 100; ++i) {
    args.push_back("--hosts-entry");
    args.push_back("10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + " h" + std::to_string(i) +
                   ".bench.test");
  }
  // Echo requests to 203.0.113.7 leave eng for srv, which answers them.
  ok("ip -n " + srv + " addr add 203.0.113.7/32 dev vq-srv");
  ok("ip -n " + eng + " route add 203.0.113.7/32 via 10.201.0.2");
  Tunlab lab = start_tunlab(script, suffix, eng, tun, args);
  if (lab.pid <= 0) {
    rc = 1;
  } else {
    const DnsPerf t = dnsperf(apps, "192.0.2.1", queries, seconds);
    const DnsPerf v = dnsperf(srv, "10.201.0.1", queries, seconds);
    std::printf("runner DNS (dnsperf, hosts answers, 64 outstanding): queries/s through TUN %.0f, DNS listener over "
                "veth %.0f, ratio %.2f; p99 ms through TUN %.3f, over veth %.3f, ratio %.2f\n",
                t.qps, v.qps, v.qps > 0 ? t.qps / v.qps : 0.0, t.p99_ms, v.p99_ms,
                v.p99_ms > 0 ? t.p99_ms / v.p99_ms : 0.0);
    if (t.qps <= 0 || v.qps <= 0) rc = 1;
    const double forwarded = echo_rtt(apps, "203.0.113.7");
    const double kernel = echo_rtt(apps, "10.201.0.2");
    std::printf("runner ping rtt ms (forwarded through ping sockets): through TUN %.3f, kernel over veth %.3f, "
                "ratio %.2f\n",
                forwarded, kernel, kernel > 0 ? forwarded / kernel : 0.0);
    if (forwarded < 0 || kernel < 0) rc = 1;
    stop_tunlab(lab);
  }
  ok("ip -n " + eng + " route del 203.0.113.7/32");
  ok("ip -n " + srv + " addr del 203.0.113.7/32 dev vq-srv");
  ::unlink(queries.c_str());
  return rc;
}

// A process's resident size in KiB.
long resident_kib(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  const std::string status = read_file(path);
  std::smatch m;
  if (std::regex_search(status, m, std::regex("VmRSS:\\s+([0-9]+) kB"))) return std::stol(m[1]);
  std::printf("  (no resident size in %s: %zu bytes read, %s)\n", path.c_str(), status.size(), std::strerror(errno));
  return -1;
}

// Memory per flow: tunlab's runner on an engine thread, with splicing,
// holding 1,000 and then 10,000 idle flows, and on lwIP with one and four
// shards holding 1,000 (clients in apps, a server in srv that accepts and
// keeps them), and its resident size after they closed.
int memory_rows(const std::string& script, const std::string& suffix, const std::string& apps, const std::string& eng,
                const std::string& srv, const std::string& tun, const std::string& prefix) {
  int rc = 0;
  // An lwIP shard holds at most 1,024 TCP connections.
  struct Arrangement {
    const char* name;
    std::vector<std::string> args;
    std::vector<int> counts;
  };
  const Arrangement arrangements[] = {
      {"quarn engine thread, splice on", {"--runner", "--engine-thread", "--splice"}, {1000, 10000}},
      {"lwip 1 shard", {"--runner", "--stack", "lwip", "--direct", "--connlimit-idle", "600"}, {1000}},
      {"lwip 4 shards",
       {"--runner", "--stack", "lwip", "--direct", "--shards", "4", "--connlimit-idle", "600"},
       {1000}},
  };
  for (const Arrangement& arrangement : arrangements) {
    if (std::string_view(arrangement.name).substr(0, prefix.size()) != prefix) continue;
    for (const int flows : arrangement.counts) {
      // The server holds its side in a process of its own, so that each
      // side's descriptors count against a limit of their own (10,000 flows
      // on both sides would not fit a limit of 20,000 here). It counts its
      // flows in shared memory and ends with SIGKILL.
      void* shared =
          ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
      if (shared == MAP_FAILED) return 1;
      auto* counted = new (shared) std::atomic<int>(0);
      const pid_t server = ::fork();
      if (server == 0) {
        if (!enter_netns(srv)) ::_exit(1);
        const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const sockaddr_in sa = v4("10.201.0.2", 7100);
        ::bind(l, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        ::listen(l, 4096);
        for (;;) {
          if (::accept4(l, nullptr, nullptr, SOCK_CLOEXEC) >= 0) counted->fetch_add(1);
        }
      }
      const auto accepted = [counted] { return counted->load(); };
      const auto stop_server = [server, shared] {
        if (server > 0) {
          ::kill(server, SIGKILL);
          ::waitpid(server, nullptr, 0);
        }
        ::munmap(shared, sizeof(std::atomic<int>));
      };
      for (int i = 0; i < 500 && !ok("ip netns exec " + srv + " ss -ltnH 'sport = :7100' | grep -q LISTEN"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      Tunlab lab = start_tunlab(script, suffix, eng, tun, arrangement.args);
      if (lab.pid <= 0) {
        stop_server();
        rc = 1;
        continue;
      }
      const long idle = resident_kib(lab.pid);
      std::vector<int> clients;
      std::thread opener([&] {
        if (!enter_netns(apps)) return;
        const sockaddr_in sa = v4("203.0.113.7", 7100);
        for (int i = 0; i < flows; ++i) {
          const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (s < 0) break;
          if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(s);
            continue;
          }
          clients.push_back(s);
        }
      });
      opener.join();
      for (int i = 0; i < 3000 && accepted() < static_cast<int>(clients.size()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      const long loaded = resident_kib(lab.pid);
      const int reached = accepted();
      for (int c : clients) ::close(c);
      stop_server();
      for (int i = 0; i < 300 && run("ip netns exec " + srv + " ss -tnH 'sport = :7100' | head -1").size() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      std::this_thread::sleep_for(std::chrono::seconds(2));  // the lingering flows go
      const long after = resident_kib(lab.pid);
      std::printf(
          "memory, %d idle flows (%s): RSS idle %ld KiB, loaded %ld KiB, %.1f KiB per "
          "flow, after close %ld KiB; %zu connected, %d reached the server\n",
          flows, arrangement.name, idle, loaded,
          clients.empty() ? 0.0 : static_cast<double>(loaded - idle) / clients.size(), after, clients.size(), reached);
      if (clients.size() != static_cast<std::size_t>(flows) || reached < flows || loaded < 0) rc = 1;
      stop_tunlab(lab);
    }
  }
  return rc;
}

// ---- engine-thread latency and idle cost --------------------------------------------

struct PingPong {
  double avg_us = -1;
  double p99_us = -1;
};

// sockperf's TCP ping-pong from apps to `ip`:11111 for `seconds`.
PingPong sockperf_ping_pong(const std::string& apps, const char* ip, double seconds) {
  const std::string out = run("ip netns exec " + apps + " timeout " + std::to_string(int(seconds) + 20) +
                              " sockperf ping-pong --tcp -i " + ip + " -p 11111 -t " + std::to_string(int(seconds)));
  PingPong p;
  std::smatch m;
  if (std::regex_search(out, m, std::regex("Latency is ([0-9.]+) usec"))) p.avg_us = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex("percentile 99\\.000 =\\s+([0-9.]+)"))) p.p99_us = std::stod(m[1]);
  if (p.avg_us < 0) std::printf("  sockperf: %s\n", out.substr(0, 400).c_str());
  return p;
}

// The CPU seconds a thread of `pid` (or of a process it started) named
// `name` has used so far; -1 when there is none.
double thread_cpu_seconds(pid_t pid, const std::string& name) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::istringstream ids(run("ls " + dir));
  for (std::string tid; ids >> tid;) {
    std::string comm = read_file(dir + "/" + tid + "/comm");
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == ' ')) comm.pop_back();
    if (comm != name) continue;
    return cpu_seconds_of(dir + "/" + tid + "/stat");
  }
  return -1;
}

// TCP ping-pong latency through the runner in queue mode and on an engine
// thread with spinning and moderation off and on, each as a ratio to the
// kernel over veth, and the engine thread's CPU while idle for 10 s.
int engine_thread_rows(const std::string& script, const std::string& suffix, const std::string& apps,
                       const std::string& eng, const std::string& srv, const std::string& tun, double seconds) {
  if (::access("/usr/bin/sockperf", X_OK) != 0) {
    std::fprintf(stderr, "tun_bench: the latency rows need sockperf (Debian package sockperf)\n");
    return 1;
  }
  int rc = 0;
  const pid_t server = ::fork();
  if (server == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl("/bin/ip", "ip", "netns", "exec", srv.c_str(), "/usr/bin/sockperf", "server", "--tcp", "-i", "10.201.0.2",
            "-p", "11111", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 500 && !ok("ip netns exec " + srv + " ss -ltnH 'sport = :11111' | grep -q LISTEN"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const PingPong kernel = sockperf_ping_pong(apps, "10.201.0.2", seconds);
  struct Mode {
    const char* name;
    std::vector<std::string> args;
    const char* spin;
    const char* moderate;
  };
  const Mode modes[] = {
      {"queue mode", {"--runner", "--direct"}, nullptr, nullptr},
      {"engine thread, spin 0, moderation off", {"--runner", "--engine-thread"}, "0", nullptr},
      {"engine thread, spin 64, moderation off", {"--runner", "--engine-thread"}, "64", nullptr},
      {"engine thread, spin 0, moderation 100 us", {"--runner", "--engine-thread"}, "0", "100"},
      {"engine thread, spin 64, moderation 100 us", {"--runner", "--engine-thread"}, "64", "100"},
  };
  for (const Mode& m : modes) {
    if (m.spin) ::setenv("QUARN_NETSTACK_SPIN_POLLS", m.spin, 1);
    if (m.moderate) ::setenv("QUARN_NETSTACK_MODERATE_US", m.moderate, 1);
    Tunlab lab = start_tunlab(script, suffix, eng, tun, m.args);
    ::unsetenv("QUARN_NETSTACK_SPIN_POLLS");
    ::unsetenv("QUARN_NETSTACK_MODERATE_US");
    if (lab.pid <= 0) {
      rc = 1;
      continue;
    }
    const PingPong e = sockperf_ping_pong(apps, "203.0.113.7", seconds);
    std::printf("sockperf TCP ping-pong, %s: latency us %.1f (p99 %.1f), kernel over veth %.1f (p99 %.1f), "
                "ratio %.2f\n",
                m.name, e.avg_us, e.p99_us, kernel.avg_us, kernel.p99_us,
                kernel.avg_us > 0 ? e.avg_us / kernel.avg_us : 0.0);
    if (e.avg_us <= 0 || kernel.avg_us <= 0) rc = 1;
    stop_tunlab(lab);
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  // The idle cost: nothing flows for 10 s.
  Tunlab lab = start_tunlab(script, suffix, eng, tun, {"--runner", "--engine-thread"});
  if (lab.pid <= 0) return 1;
  // `ip netns exec` execs tunlab: the process is the same.
  const double before = thread_cpu_seconds(lab.pid, "quarn-engine-0");
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const double used = thread_cpu_seconds(lab.pid, "quarn-engine-0") - before;
  std::printf("idle engine thread: %.3f CPU s in 10 s (%.2f %% of a core)\n", used, used * 10);
  if (before < 0) rc = 1;
  stop_tunlab(lab);
  return rc;
}

// Goodput under seeded drop on the download path, each rate as a slowdown
// from the no-drop download (`no_drop_engine`; the kernel's is measured here,
// `no_drop_kernel` standing in when that fails). iperf3's server runs in srv.
int loss_rows(const std::string& script, const std::string& suffix, const std::string& apps, const std::string& eng,
              const std::string& srv, const std::string& tun, double no_drop_engine, double no_drop_kernel) {
  constexpr double kStreamSeconds = 10;
  // The kernel's sender sends one segment per packet here (no segmentation
  // offload), as the engine does, so that a dropped packet is one lost
  // segment on both paths; its no-drop figure is taken again that way.
  int rc = 0;
  ok("ip -n " + srv + " link set dev vq-srv gso_max_segs 1");
  const double no_drop_kernel_segments = iperf(apps, "10.201.0.2", kStreamSeconds, true).mbps;
  std::printf("download without drop, one segment per packet, Mbit/s: kernel %.0f\n", no_drop_kernel_segments);
  if (no_drop_kernel_segments > 0) no_drop_kernel = no_drop_kernel_segments;
  for (const double rate : {0.001, 0.01, 0.03}) {
    char arg[64];
    std::snprintf(arg, sizeof arg, "%u,%.4f,0,0", 42u, rate);
    Tunlab lab = start_tunlab(script, suffix, eng, tun, {"--relay", "--impair-out", arg});
    if (lab.pid <= 0) {
      rc = 1;
      break;
    }
    const Iperf e = iperf(apps, "203.0.113.7", kStreamSeconds, true);
    const std::string summary = stop_tunlab(lab);
    const double engine_per_loss =
        static_cast<double>(summary_field(summary, "retransmitted")) /
        static_cast<double>(std::max<std::uint64_t>(1, summary_field(summary, "dropped_out")));
    const int per_mille = static_cast<int>(rate * 10000 + 0.5);  // of 10,000
    ok("ip netns exec " + eng + " nft add table inet qbench");
    ok("ip netns exec " + eng + " nft 'add chain inet qbench lossy { type filter hook forward priority 0; }'");
    ok("ip netns exec " + eng + " nft add rule inet qbench lossy ip daddr 10.202.0.1 numgen random mod 10000 \\< " +
       std::to_string(per_mille) + " counter drop");
    const std::uint64_t retrans0 = nstat_value(srv, "TcpRetransSegs");
    const Iperf k = iperf(apps, "10.201.0.2", kStreamSeconds, true);
    const std::uint64_t retrans = nstat_value(srv, "TcpRetransSegs") - retrans0;
    std::smatch m;
    const std::string ruleset = run("ip netns exec " + eng + " nft list table inet qbench");
    std::uint64_t lost = 1;
    if (std::regex_search(ruleset, m, std::regex("packets ([0-9]+)"))) lost = std::max<std::uint64_t>(1, std::stoull(m[1]));
    ok("ip netns exec " + eng + " nft delete table inet qbench");
    std::printf("download at %.1f %% drop Mbit/s: engine %.0f, kernel %.0f, ratio %.2f; slowdown from no drop: "
                "engine x%.2f, kernel x%.2f; retransmitted per lost frame: engine %.2f, kernel %.2f; "
                "engine timeouts %llu, fast retransmits %llu, tail-loss probes %llu, undos %llu\n",
                rate * 100, e.mbps, k.mbps, k.mbps > 0 ? e.mbps / k.mbps : 0.0,
                e.mbps > 0 ? no_drop_engine / e.mbps : 0.0, k.mbps > 0 ? no_drop_kernel / k.mbps : 0.0,
                engine_per_loss, static_cast<double>(retrans) / static_cast<double>(lost),
                static_cast<unsigned long long>(summary_field(summary, "timeout_retransmits")),
                static_cast<unsigned long long>(summary_field(summary, "fast_retransmits")),
                static_cast<unsigned long long>(summary_field(summary, "tail_loss_probes")),
                static_cast<unsigned long long>(summary_field(summary, "undos")));
  }
  // The kernel's sender segments again for the rows that follow.
  ok("ip -n " + srv + " link set dev vq-srv gso_max_segs 65535");
  return rc;
}

// ---- the stack rows -------------------------------------------------------------------

// The program's TUN stacks side by side with the gVisor peer in the TUN host
// lab (tests/app/tunhost.sh): the applications (iperf3, wrk, sockperf) in
// eng, routed into the TUN device, their servers behind the veth in srv.
// Each cell is measured `repeat` times and its median printed; the veth row
// gives the kernel's own figures, every other row ratios to them (latency:
// the veth's over the stack's, so higher is better everywhere). Columns:
// iperf3 with 1 and 8 streams each way, wrk's new connections per second
// (`Connection: close`), sockperf's TCP ping-pong latency, the relay's CPU
// seconds per GB of the one-stream download, the applications' kernel's
// retransmitted segments (nstat TcpRetransSegs in eng) per iperf3 cell, and
// the frames the TUN device dropped on their way to the relay (its
// tx_dropped) per cell.

namespace {

struct Cells {
  std::vector<double> value[7];  // 1 down, 1 up, 8 down, 8 up, conn/s, latency us, CPU s/GB
  std::vector<double> retrans[4];
  std::vector<double> dropped[5];  // the TUN's tx_dropped in the iperf3 cells and wrk's
};

// A counter of the device's statistics in namespace `ns`; 0 without a
// device.
std::uint64_t device_counter(const std::string& ns, const std::string& device, const char* counter) {
  if (device.empty()) return 0;
  const std::string out =
      run("ip netns exec " + ns + " cat /sys/class/net/" + device + "/statistics/" + counter + " 2>/dev/null");
  return out.empty() ? 0 : std::strtoull(out.c_str(), nullptr, 10);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One round of the row's cells from eng against `ip`; `pid` is the relay
// whose CPU is counted (-1: none).
void measure_cells(Cells& cells, const std::string& eng, const char* ip, double seconds, pid_t pid,
                   const std::string& device) {
  int i = 0;
  for (const int streams : {1, 8}) {
    for (const bool reverse : {true, false}) {
      const std::uint64_t d0 = device_counter(eng, device, "tx_dropped");
      const std::uint64_t r0 = nstat_value(eng, "TcpRetransSegs");
      const double cpu0 = pid > 0 ? cpu_seconds(pid) : 0;
      const Iperf e = iperf(eng, (std::string(ip) + " -P " + std::to_string(streams)).c_str(), seconds, reverse);
      if (i == 0 && pid > 0 && e.bytes > 0) cells.value[6].push_back((cpu_seconds(pid) - cpu0) / (e.bytes / 1e9));
      cells.retrans[i].push_back(static_cast<double>(nstat_value(eng, "TcpRetransSegs") - r0));
      cells.value[i].push_back(e.mbps);
      cells.dropped[i].push_back(static_cast<double>(device_counter(eng, device, "tx_dropped") - d0));
      ++i;
    }
  }
  const std::uint64_t d0 = device_counter(eng, device, "tx_dropped");
  cells.value[4].push_back(wrk_close(eng, std::string("http://") + ip + "/", seconds).rate);
  cells.dropped[4].push_back(static_cast<double>(device_counter(eng, device, "tx_dropped") - d0));
  cells.value[5].push_back(sockperf_ping_pong(eng, ip, seconds).avg_us);
}

std::string retrans_text(const Cells& c) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.0f / %.0f / %.0f / %.0f", median(c.retrans[0]), median(c.retrans[1]),
                median(c.retrans[2]), median(c.retrans[3]));
  return buf;
}

std::string dropped_text(const Cells& c) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.0f / %.0f / %.0f / %.0f / %.0f", median(c.dropped[0]), median(c.dropped[1]),
                median(c.dropped[2]), median(c.dropped[3]), median(c.dropped[4]));
  return buf;
}

// The TUN device of the program in eng (its name starts with "utun").
std::string program_device(const std::string& eng) {
  std::smatch m;
  const std::string links = run("ip -n " + eng + " -o link show");
  if (std::regex_search(links, m, std::regex("\\d+: (utun[^:@ ]*)"))) return m[1];
  return {};
}


// The cost of one connection through each program stack at MTU 1500, from
// SYN to the last relayed byte and close (wrk with `Connection: close`):
// the program's heap allocations (bench/malloc_count_preload.c preloaded)
// and system calls of all its threads (strace -c -f attached for a second
// wrk run) per connection, beside the rates of both runs.
int setup_rows(const std::string& eng, const std::string& dir, double seconds, const std::string& prefix) {
  if (::access("/usr/bin/strace", X_OK) != 0) {
    std::fprintf(stderr, "tun_bench: the set-up rows need strace (Debian package strace)\n");
    return 1;
  }
  int rc = 0;
  std::printf("| stack | conn/s (allocations counted) | allocations per connection | conn/s (strace) | "
              "system calls per connection | most |\n|---|---|---|---|---|---|\n");
  for (const char* stack : {"quarn", "lwip", "system", "mixed"}) {
    if (!prefix.empty() && std::string(stack).rfind(prefix, 0) != 0) continue;
    const std::string counter = dir + "/allocs-" + stack;
    ::unlink(counter.c_str());
    Program p = start_program(eng, dir, stack,
                              {std::string("LD_PRELOAD=") + QUARN_MALLOC_COUNT_PRELOAD,
                               "QUARN_ALLOC_COUNT_FILE=" + counter},
                              1500, "");
    if (!program_ready(p, 60)) {
      std::printf("| %s | did not start |\n", stack);
      stop_program(p, eng);
      rc = 1;
      continue;
    }
    const auto allocations = [&counter] {
      std::uint64_t n = 0;
      std::ifstream in(counter, std::ios::binary);
      in.read(reinterpret_cast<char*>(&n), sizeof n);
      return n;
    };
    wrk_close(eng, "http://203.0.113.7/", 1);  // warm the pools
    const std::uint64_t a0 = allocations();
    const Wrk counted = wrk_close(eng, "http://203.0.113.7/", seconds);
    const double allocs = static_cast<double>(allocations() - a0) / std::max(1.0, counted.rate * seconds);
    const std::string trace = dir + "/strace-" + stack;
    const pid_t tracer = ::fork();
    if (tracer == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const std::string pid = std::to_string(p.pid);
      ::execl("/usr/bin/strace", "strace", "-f", "-c", "-q", "-o", trace.c_str(), "-p", pid.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // strace has attached once the program shows a tracer.
    for (int i = 0; i < 200; ++i) {
      std::smatch m;
      const std::string status = read_file("/proc/" + std::to_string(p.pid) + "/status");
      if (std::regex_search(status, m, std::regex("TracerPid:\\s*([0-9]+)")) && m[1] != "0") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const Wrk traced = wrk_close(eng, "http://203.0.113.7/", seconds);
    ::kill(tracer, SIGINT);
    ::waitpid(tracer, nullptr, 0);
    const double conns = std::max(1.0, traced.rate * seconds);
    std::vector<std::pair<std::uint64_t, std::string>> calls;
    std::uint64_t total = 0;
    std::istringstream lines(read_file(trace));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream f(line);
      std::vector<std::string> w;
      for (std::string x; f >> x;) w.push_back(x);
      if (w.size() < 5 || !std::isdigit(static_cast<unsigned char>(w[0][0])) || w.back() == "total") continue;
      const std::uint64_t n = std::strtoull(w[3].c_str(), nullptr, 10);
      total += n;
      calls.emplace_back(n, w.back());
    }
    std::sort(calls.rbegin(), calls.rend());
    std::string most;
    for (std::size_t i = 0; i < calls.size() && i < 6; ++i) {
      char b[64];
      std::snprintf(b, sizeof b, "%s%s %.1f", i ? ", " : "", calls[i].second.c_str(),
                    static_cast<double>(calls[i].first) / conns);
      most += b;
    }
    std::printf("| %s | %.0f | %.1f | %.0f | %.1f | %s |\n", stack, counted.rate, allocs, traced.rate,
                static_cast<double>(total) / conns, most.c_str());
    if (counted.rate <= 0 || traced.rate <= 0) rc = 1;
    stop_program(p, eng);
  }
  std::printf("(per connection of wrk -c 64 with Connection: close, from the application namespace through the TUN; "
              "strace slows the program, the counts per connection are what matter)\n\n");
  return rc;
}

// Mbit/s that one sender in eng delivers to a receiver in srv in `seconds`:
// sends of 46 datagrams of 1400 bytes each, cut by the sender's kernel
// (UDP_SEGMENT), to `ip` port 9500, as fast as it can or paced to `offered`
// Mbit/s; the receiver takes them coalesced (UDP_GRO) and counts what
// arrived while the sender sent.
double udp_segment_mbps(const std::string& eng, const std::string& srv, const char* ip, double seconds,
                        double offered = 0) {
  constexpr int kSegment = 1400;
  constexpr int kSolUdp = 17, kUdpSegment = 103, kUdpGro = 104;
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};  // 1 receiving, -1 failed
  std::thread receiver([&] {
    const int s = enter_netns(srv) ? ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
    const int one = 1, buffer = 16 << 20;
    const timeval poll{0, 100000};
    const sockaddr_in any = v4("0.0.0.0", 9500);
    if (s < 0 || ::setsockopt(s, kSolUdp, kUdpGro, &one, sizeof one) != 0 ||
        ::setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0 ||
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &poll, sizeof poll) != 0 ||
        ::bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
      if (s >= 0) ::close(s);
      ready = -1;
      return;
    }
    ready = 1;
    std::vector<char> b(65536);
    while (!stop.load(std::memory_order_relaxed)) {
      const ssize_t n = ::recv(s, b.data(), b.size(), 0);
      if (n > 0) bytes.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    }
    ::close(s);
  });
  while (ready.load() == 0) std::this_thread::yield();
  double mbps = -1;
  if (ready.load() == 1) {
    std::thread sender([&] {
      const int s = enter_netns(eng) ? ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
      const sockaddr_in to = v4(ip, 9500);
      const int segment = kSegment, buffer = 4 << 20;
      if (s < 0 || ::setsockopt(s, kSolUdp, kUdpSegment, &segment, sizeof segment) != 0 ||
          ::setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer) != 0 ||
          ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        if (s >= 0) ::close(s);
        return;
      }
      std::vector<char> payload(46 * kSegment, 'u');
      const std::uint64_t before = bytes.load();
      const auto t0 = std::chrono::steady_clock::now();
      const auto end = t0 + std::chrono::duration<double>(seconds);
      std::uint64_t failed = 0;
      const auto gap = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(offered > 0 ? payload.size() * 8 / (offered * 1e6) : 0));
      for (auto next = t0; std::chrono::steady_clock::now() < end; next += gap) {
        if (offered > 0) std::this_thread::sleep_until(next);
        if (::send(s, payload.data(), payload.size(), 0) < 0) ++failed;
      }
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      mbps = static_cast<double>(bytes.load() - before) * 8 / took / 1e6;
      if (failed > 0) std::printf("  (%llu UDP_SEGMENT sends to %s failed)\n", static_cast<unsigned long long>(failed), ip);
      ::close(s);
    });
    sender.join();
  }
  stop = true;
  receiver.join();
  return mbps;
}

// Datagrams an application has its kernel cut (UDP_SEGMENT) through each
// kernel stack with `tun.gso` on (the NAT writes each send back whole) and
// off (the frames of the MTU), and over the bare veth, unpaced and paced
// to 200 Mbit/s: every round's delivered Mbit/s, and the datagrams eng's
// kernel dropped for full receive buffers in it, at the lab's current MTU.
int udp_segment_rows(const std::string& eng, const std::string& srv, const std::string& dir, double seconds,
                     int repeat, const std::string& prefix) {
  int rc = 0;
  const auto rounds = [&](const char* ip) {
    std::string text;
    bool measured = true;
    for (int r = 0; r < 2 * repeat; ++r) {
      // Unpaced first, then offered 200 Mbit/s.
      const double offered = r < repeat ? 0 : 200;
      if (r == repeat) text += "; offered 200 Mbit/s: ";
      const std::uint64_t full0 = nstat_value(eng, "UdpRcvbufErrors");
      const double v = udp_segment_mbps(eng, srv, ip, seconds, offered);
      const std::uint64_t full = nstat_value(eng, "UdpRcvbufErrors") - full0;
      char b[64];
      std::snprintf(b, sizeof b, "%s%.0f (%llu dropped)", r % repeat ? ", " : "", v,
                    static_cast<unsigned long long>(full));
      text += b;
      if (v <= 0) measured = false;
    }
    if (!measured) rc = 1;
    return text;
  };
  std::printf("\nUDP_SEGMENT upload (sends of 46 x 1400 bytes), delivered Mbit/s per round (datagrams dropped for "
              "full receive buffers in eng), unpaced:\n");
  std::printf("veth: %s\n", rounds("10.201.0.2").c_str());
  for (const char* stack : {"system", "mixed"}) {
    if (!prefix.empty() && std::string_view(stack).rfind(prefix, 0) != 0) continue;
    for (const auto& [variant, yaml] : {std::pair{"gso on", "  gso: true\n"}, std::pair{"gso off", "  gso: false\n"}}) {
      Program program = start_program(eng, dir, stack, {}, 1500, yaml);
      if (!program_ready(program, 60)) {
        std::printf("%s %s: not run by this build: %s\n", stack, variant, read_file(program.log).substr(0, 200).c_str());
        stop_program(program, eng);
        rc = 1;
        continue;
      }
      std::printf("%s %s: %s\n", stack, variant, rounds("203.0.113.7").c_str());
      stop_program(program, eng);
    }
  }
  return rc;
}

}  // namespace

int stack_rows(double seconds, int repeat, const std::string& prefix, const std::string& mtus,
               bool udp_segments_only = false) {
  const std::string script = std::string("/bin/sh ") + QUARN_TUNHOST_SCRIPT;
  const std::string suffix = "s" + std::to_string(::getpid());
  const std::string eng = "qte-" + suffix, srv = "qts-" + suffix;
  const std::string dir = "/tmp/tun_bench-stacks-" + suffix;
  if (::access("/usr/bin/wrk", X_OK) != 0 || ::access("/usr/bin/sockperf", X_OK) != 0 ||
      ::access(QUARN_GVISOR_RELAY_PATH, X_OK) != 0) {
    std::fprintf(stderr, "tun_bench: the stack rows need wrk, sockperf and the gVisor relay (Debian packages wrk, "
                         "sockperf, golang-go and golang-gvisor-gvisor-dev)\n");
    return 1;
  }
  run("mkdir -p " + dir + "/.config/quarn && touch " + dir + "/.config/quarn/Country.mmdb " + dir +
      "/.config/quarn/GeoLite2-ASN.mmdb " + dir + "/.config/quarn/geosite.dat");
  std::ofstream(dir + "/resolv.conf") << "nameserver 10.201.0.2\n";
  run("head -c 1024 /dev/zero > " + dir + "/index.html");
  std::ofstream(dir + "/nginx.conf")
      << "daemon off; master_process off; worker_processes 1; error_log " << dir << "/error.log; pid " << dir
      << "/nginx.pid;\nevents { worker_connections 4096; }\nhttp { access_log off; server { listen 80 "
      << "backlog=4096; root " << dir << "; } }\n";
  if (!ok(script + " up " + suffix)) {
    std::fprintf(stderr, "tun_bench: cannot build the TUN host lab\n");
    run(script + " down " + suffix);
    return 1;
  }
  ok("ip netns exec " + eng + " sysctl -q -w net.ipv4.tcp_tw_reuse=1 'net.ipv4.ip_local_port_range=1024 65535'");
  std::vector<pid_t> servers;
  const auto serve = [&](std::vector<std::string> argv) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      argv.insert(argv.begin(), {"ip", "netns", "exec", srv});
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      ::execv("/bin/ip", cargv.data());
      ::_exit(127);
    }
    servers.push_back(pid);
  };
  serve({"/usr/bin/iperf3", "-s"});
  serve({"/usr/sbin/nginx", "-c", dir + "/nginx.conf", "-p", dir});
  serve({"/usr/bin/sockperf", "server", "--tcp", "-i", "0.0.0.0", "-p", "11111"});
  for (const char* port : {"5201", "80", "11111"}) {
    for (int i = 0; i < 500 && !ok("ip netns exec " + srv + " ss -ltnH 'sport = :" + port + "' | grep -q LISTEN"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The program's stacks; "gvisor" is the peer.
  struct Row {
    std::string name;
    std::string stack;
  };
  const Row rows[] = {{"quarn", "quarn"}, {"lwip", "lwip"}, {"system", "system"}, {"mixed", "mixed"},
                      {"gvisor", ""}};
  // Variants of the program's `tun:` map, each a row of its own per stack
  // (the gVisor peer and the veth have one): receive and transmit offload
  // (the own engine writes super-segments for the kernel to cut), receive
  // offload only (the virtio-net header, super-segments from the kernel),
  // and off.
  struct Variant {
    const char* name;
    const char* tun_yaml;
  };
  const Variant variants[] = {
      {"gso tx", "  gso:\n    tx: true\n"}, {"gso on", "  gso: true\n"}, {"gso off", "  gso: false\n"}};
  int rc = 0;
  if (!udp_segments_only) std::printf("\n| stack | MTU | variant | 1 stream down | 1 stream up | 8 streams down | 8 streams up | conn/s | "
              "TCP latency | CPU s/GB (1 down) | retransmitted segments (1d / 1u / 8d / 8u) | "
              "TUN tx_dropped (1d / 1u / 8d / 8u / conn) |\n"
              "|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const int mtu : {1500, 15680}) {
    if (udp_segments_only || mtus.find(std::to_string(mtu)) == std::string::npos) continue;
    const std::string m = std::to_string(mtu);
    ok("ip -n " + eng + " link set vte mtu " + m + " && ip -n " + srv + " link set vts mtu " + m);
    Cells veth;
    for (int r = 0; r < repeat; ++r) measure_cells(veth, eng, "10.201.0.2", seconds, -1, "");
    double base[6];
    for (int i = 0; i < 6; ++i) base[i] = median(veth.value[i]);
    std::printf("| veth | %d | | %.2f Gbit/s | %.2f | %.2f | %.2f | %.0f | %.1f us | | %s | |\n", mtu, base[0] / 1000,
                base[1] / 1000, base[2] / 1000, base[3] / 1000, base[4], base[5], retrans_text(veth).c_str());
    for (const Row& row : rows) {
      if (!prefix.empty() && row.name.rfind(prefix, 0) != 0) continue;
      for (const Variant& variant : variants) {
        if (row.stack.empty() && &variant != &variants[0]) continue;
        pid_t pid = -1;
        Program program;
        std::string device;
        std::string relay_log;
        if (row.stack.empty()) {
          device = "qgv" + suffix;
          relay_log = dir + "/gvisor.log";
          // The log of the last MTU's relay already says it is ready.
          const int out = fresh_log(relay_log);
          pid = ::fork();
          if (pid == 0) {
            output_to(out);
            ::execl("/bin/ip", "ip", "netns", "exec", eng.c_str(), QUARN_GVISOR_RELAY_PATH, "-tun", device.c_str(),
                    "-mtu", m.c_str(), "-bind", "vte", static_cast<char*>(nullptr));
            ::_exit(127);
          }
          ::close(out);
          bool ready = false;
          for (int i = 0; i < 2000 && !ready; ++i) {
            ready = read_file(relay_log).find("gvisor_relay: ready") != std::string::npos;
            if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          if (!ready || !ok("ip -n " + eng + " link set " + device + " mtu " + m + " up && ip -n " + eng +
                            " addr add 198.18.0.1/30 dev " + device + " && ip -n " + eng +
                            " route add 203.0.113.7/32 dev " + device)) {
            std::printf("| gvisor | %d | | the relay did not start: %s |\n", mtu, read_file(relay_log).substr(0, 200).c_str());
            rc = 1;
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            continue;
          }
        } else {
          program = start_program(eng, dir, row.stack, {}, mtu, variant.tun_yaml);
          if (!program_ready(program, 60)) {
            std::printf("| %s | %d | %s | not run by this build: %s |\n", row.name.c_str(), mtu, variant.name,
                        read_file(program.log).substr(0, 200).c_str());
            stop_program(program, eng);
            rc = 1;
            continue;
          }
          pid = program.pid;
          device = program_device(eng);
        }
        Cells cells;
        for (int r = 0; r < repeat; ++r) measure_cells(cells, eng, "203.0.113.7", seconds, pid, device);
        double v[7];
        for (int i = 0; i < 7; ++i) v[i] = median(cells.value[i]);
        for (int i = 0; i < 5; ++i) {
          if (v[i] <= 0) rc = 1;
        }
        std::printf("| %s | %d | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %s | %s |\n",
                    row.name.c_str(), mtu, row.stack.empty() ? "" : variant.name, v[0] / base[0], v[1] / base[1],
                    v[2] / base[2], v[3] / base[3], v[4] / base[4], v[5] > 0 ? base[5] / v[5] : 0.0, v[6],
                    retrans_text(cells).c_str(), dropped_text(cells).c_str());
        if (row.stack.empty()) {
          ::kill(pid, SIGTERM);
          ::waitpid(pid, nullptr, 0);
        } else {
          stop_program(program, eng);
        }
      }
    }
  }
  if (!udp_segments_only) {
    std::printf("(medians of %d rounds; ratios to the veth row of the same MTU, latency as the veth's over the "
                "stack's)\n\n",
                repeat);
  }
  if (mtus.find("1500") != std::string::npos) {
    ok("ip -n " + eng + " link set vte mtu 1500 && ip -n " + srv + " link set vts mtu 1500");
    if (!udp_segments_only && setup_rows(eng, dir, seconds, prefix) != 0) rc = 1;
    if (udp_segment_rows(eng, srv, dir, seconds, repeat, prefix) != 0) rc = 1;
  }
  for (const pid_t pid : servers) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  run(script + " down " + suffix);
  run("rm -rf " + dir);
  return rc;
}

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // 10,000 flows on each side of the memory rows.
  // (Without the right to raise the hard limit, the soft one goes up to it.)
  rlimit files{65536, 65536};
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0 && ::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  double seconds = 3;
  std::string only;
  std::string stacks;
  int repeat = 3;
  std::string mtus = "1500,15680";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--repeat") repeat = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--mtus") mtus = argv[i + 1];
    if (std::string(argv[i]) == "--seconds") seconds = std::atof(argv[i + 1]);
    if (std::string(argv[i]) == "--rows") only = std::string(",") + argv[i + 1] + ",";
    if (std::string(argv[i]) == "--stacks") stacks = argv[i + 1];
  }
  if (const auto why = missing(); !why.empty()) {
    std::fprintf(stderr, "tun_bench: %s\n", why.c_str());
    return 1;
  }
  // The program rows build a lab of their own.
  if (only == ",program,") return program_rows(10);
  if (only == ",stacks,") return stack_rows(seconds, repeat, stacks, mtus);
  if (only == ",udpsegment,") return stack_rows(seconds, repeat, stacks, "1500", true);
  const std::string suffix = "b" + std::to_string(::getpid());
  const std::string script = std::string("/bin/sh ") + QUARN_NETLAB_SCRIPT;
  const std::string apps = "qapps-" + suffix, eng = "qeng-" + suffix, srv = "qsrv-" + suffix;
  const std::string tun = "qt" + suffix;
  if (!ok(script + " up " + suffix) || !ok(script + " router " + suffix)) {
    std::fprintf(stderr, "tun_bench: cannot build the lab: %s\n", run(script + " up " + suffix).c_str());
    run(script + " down " + suffix);
    return 1;
  }
  int rc = 0;
  const unsigned cores = std::thread::hardware_concurrency();
  cpu_set_t set;
  CPU_ZERO(&set);
  ::sched_getaffinity(0, sizeof set, &set);
  std::printf("tun_bench: %u cores, %d usable\n", cores, CPU_COUNT(&set));
  // iperf3's server in srv, for the TCP and UDP rows.
  const auto start_iperf_server = [&srv] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl("/bin/ip", "ip", "netns", "exec", srv.c_str(), "/usr/bin/iperf3", "-s", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  };
  if (!only.empty()) {
    const pid_t iperf_server = start_iperf_server();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (only.find(",udp,") != std::string::npos && udp_rows(script, suffix, apps, eng, srv, tun, 10, seconds) != 0) {
      rc = 1;
    }
    if (only.find(",dns,") != std::string::npos && dns_ping_rows(script, suffix, apps, eng, srv, tun, seconds) != 0) {
      rc = 1;
    }
    if (only.find(",matrix,") != std::string::npos &&
        matrix_rows(script, suffix, apps, eng, srv, tun, seconds, stacks) != 0) {
      rc = 1;
    }
    if (only.find(",memory,") != std::string::npos && memory_rows(script, suffix, apps, eng, srv, tun, stacks) != 0) {
      rc = 1;
    }
    if (only.find(",loss,") != std::string::npos) {
      Tunlab relay = start_tunlab(script, suffix, eng, tun, {"--relay"});
      const double e = relay.pid > 0 ? iperf(apps, "203.0.113.7", 10, true).mbps : 0;
      stop_tunlab(relay);
      std::printf("iperf3 download Mbit/s: engine through TUN %.0f\n", e);
      if (e <= 0 || loss_rows(script, suffix, apps, eng, srv, tun, e, 0) != 0) rc = 1;
    }
    ::kill(iperf_server, SIGTERM);
    ::waitpid(iperf_server, nullptr, 0);
    run(script + " down " + suffix);
    if (only.find(",program,") != std::string::npos && program_rows(10) != 0) rc = 1;
    if (only.find(",stacks,") != std::string::npos && stack_rows(seconds, repeat, stacks, mtus) != 0) rc = 1;
    return rc;
  }
  Tunlab lab = start_tunlab(script, suffix, eng, tun, {"--abort-port", "80"});
  if (lab.pid <= 0) {
    rc = 1;
  } else {
    // The kernel's listener in srv: accepts and resets at once.
    std::atomic<bool> stop{false};
    std::thread listener([&] {
      if (!enter_netns(srv)) return;
      const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      const sockaddr_in sa = v4("10.201.0.2", 80);
      ::bind(l, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
      ::listen(l, 4096);
      timeval tv{0, 100'000};
      ::setsockopt(l, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      while (!stop.load()) {
        const int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        const linger lg{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        ::close(c);
      }
      ::close(l);
    });
    const double engine_rate = handshake_rate(apps, "203.0.113.7", seconds);
    const double kernel_rate = handshake_rate(apps, "10.201.0.2", seconds);
    std::printf("handshakes/s: engine through TUN %.0f, kernel over veth %.0f, ratio %.2f\n", engine_rate, kernel_rate,
                kernel_rate > 0 ? engine_rate / kernel_rate : 0.0);
    const double engine_rtt = echo_rtt(apps, "203.0.113.7");
    const double kernel_rtt = echo_rtt(apps, "10.201.0.2");
    std::printf("echo rtt ms: engine through TUN %.3f, kernel over veth %.3f, ratio %.2f\n", engine_rtt, kernel_rtt,
                kernel_rtt > 0 ? engine_rtt / kernel_rtt : 0.0);
    stop = true;
    listener.join();
    if (engine_rate <= 0 || kernel_rate <= 0 || engine_rtt < 0 || kernel_rtt < 0) rc = 1;
  }
  stop_tunlab(lab);

  // One iperf3 stream, relayed by tunlab over the stream API.
  const pid_t iperf_server = start_iperf_server();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double stream_seconds = 10;
  lab = start_tunlab(script, suffix, eng, tun, {"--relay"});
  double no_drop_engine = 0;
  double no_drop_kernel = 0;
  if (lab.pid <= 0) {
    rc = 1;
  } else {
    for (const bool reverse : {true, false}) {
      const double cpu0 = cpu_seconds(lab.pid);
      const Iperf e = iperf(apps, "203.0.113.7", stream_seconds, reverse);
      const double cpu = cpu_seconds(lab.pid) - cpu0;
      const Iperf k = iperf(apps, "10.201.0.2", stream_seconds, reverse);
      std::printf("iperf3 %s Mbit/s: engine through TUN %.0f, kernel over veth %.0f, ratio %.2f; "
                  "engine CPU s/GB %.2f; TUN %s\n",
                  reverse ? "download" : "upload", e.mbps, k.mbps, k.mbps > 0 ? e.mbps / k.mbps : 0.0,
                  e.bytes > 0 ? cpu / (e.bytes / 1e9) : 0.0, tun_drops(apps, tun).c_str());
      if (reverse) {
        no_drop_engine = e.mbps;
        no_drop_kernel = k.mbps;
      }
      if (e.mbps <= 0 || k.mbps <= 0) rc = 1;
    }
  }
  stop_tunlab(lab);

  if (loss_rows(script, suffix, apps, eng, srv, tun, no_drop_engine, no_drop_kernel) != 0) rc = 1;
  if (matrix_rows(script, suffix, apps, eng, srv, tun, seconds, stacks) != 0) rc = 1;
  if (memory_rows(script, suffix, apps, eng, srv, tun, stacks) != 0) rc = 1;
  if (udp_rows(script, suffix, apps, eng, srv, tun, stream_seconds, seconds) != 0) rc = 1;
  if (dns_ping_rows(script, suffix, apps, eng, srv, tun, seconds) != 0) rc = 1;
  if (engine_thread_rows(script, suffix, apps, eng, srv, tun, seconds) != 0) rc = 1;
  ::kill(iperf_server, SIGTERM);
  ::waitpid(iperf_server, nullptr, 0);
  if (lwip_rows(script, suffix, apps, eng, srv) != 0) rc = 1;
  run(script + " down " + suffix);
  if (device_row(script, seconds) != 0) rc = 1;
  if (program_rows(10) != 0) rc = 1;
  if (stack_rows(seconds, repeat, stacks, mtus) != 0) rc = 1;
  return rc;
}
