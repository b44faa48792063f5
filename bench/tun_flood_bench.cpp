// The flood lab full size (tests/app/tun_flood_lab.h): the built program
// under 20,000 descriptors on each TUN stack (quarn, lwip, system, mixed),
// against 30,000 one-datagram UDP flows at 1,300 a second, 100,000 SYNs
// from a spoofed source inside the TUN's network, 12,000 idle TCP
// connections held at once, a 25 s SYN flood from random sources and a 20 s
// ICMP Echo flood. Per stack and burst: the peak descriptors, the resident
// memory at the start, at its peak and after, the log lines and warnings,
// and the 1 MiB probe download during and after the burst; a run that falls
// short (the shortfalls are printed) makes the exit status 1, as does a
// missing peer. Then, per stack, the resident memory one idle UDP flow
// costs: what 2,500 one-datagram flows add to 2,500 held already (they idle
// out after 5 s), and the size once all have gone, which falls short when it
// is over the size with the first 2,500 held.
//
//   tun_flood_bench [--stacks quarn,lwip,system,mixed]
//                   [--bursts udp_flows,spoofed_syns,idle_tcp,syn_flood,echo_flood,idle_udp]
//
// Needs root, /dev/net/tun, iproute2, nginx, curl, python3 and hping3.

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/tun_flood_lab.h"

namespace {

using namespace quarn::flood_lab;

constexpr unsigned kIdleUdpFlows = 2500;

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

bool chosen(const std::vector<std::string>& list, const std::string& name) {
  if (list.empty()) return true;
  for (const auto& l : list) {
    if (l == name) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> stacks;
  std::vector<std::string> bursts;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--stacks" || a == "--bursts") && i + 1 < argc) {
      (a == "--stacks" ? stacks : bursts) = split(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: tun_flood_bench [--stacks LIST] [--bursts LIST]\n");
      return 2;
    }
  }
  if (::geteuid() != 0) {
    std::printf("tun_flood_bench: needs root (namespaces and a TUN device)\n");
    return 1;
  }
  if (const std::string missing = missing_program(); !missing.empty()) {
    std::printf("tun_flood_bench: %s is missing\n", missing.c_str());
    return 1;
  }
  const Scale scale = Scale::full_size();
  std::string tighter;
  for (const Scale::AfterBound& b : scale.rss_after_growth_of) {
    tighter += ", " + b.stack + " " + burst_name(b.burst) + " +" + std::to_string(b.rss_after_growth_kib / 1024) + " MiB";
  }
  std::printf("flood lab, full size: descriptor limit %llu; bounds: RSS peak +%ld MiB, after +%ld MiB%s, %zu warnings\n",
              static_cast<unsigned long long>(scale.descriptor_limit), scale.rss_peak_growth_kib / 1024,
              scale.rss_after_growth_kib / 1024, tighter.c_str(), scale.warning_lines);
  std::fflush(stdout);
  int failed = 0;
  for (const char* stack : {"quarn", "lwip", "system", "mixed"}) {
    if (!chosen(stacks, stack)) continue;
    for (Burst burst : {Burst::UdpFlows, Burst::SpoofedSyns, Burst::IdleTcp, Burst::SynFlood, Burst::EchoFlood}) {
      if (!chosen(bursts, burst_name(burst))) continue;
      const Figures f = run_flood(stack, burst, scale);
      std::printf("%s\n", describe(stack, burst, f).c_str());
      const auto shortfalls_of_run = shortfalls(f, scale);
      for (const auto& s : shortfalls_of_run) std::printf("  SHORT: %s\n", s.c_str());
      if (!shortfalls_of_run.empty() && !f.log_tail.empty()) std::printf("  log:\n%s\n", f.log_tail.c_str());
      if (f.warning_lines > scale.warning_lines) std::printf("  first warnings:\n%s", f.warnings.c_str());
      std::fflush(stdout);
      failed += !shortfalls_of_run.empty();
    }
  }
  // The cost of an idle UDP flow, by stack (the target is 8 KiB at most).
  for (const char* stack : {"quarn", "lwip", "system", "mixed"}) {
    if (!chosen(stacks, stack) || !chosen(bursts, "idle_udp")) continue;
    const IdleUdpCost c = measure_idle_udp(stack, kIdleUdpFlows);
    if (!c.failure.empty()) {
      std::printf("idle UDP flow %s: FAILED: %s\n", stack, c.failure.c_str());
      ++failed;
      continue;
    }
    std::printf("idle UDP flow %s: %u flows more, RSS %ld KiB before, %ld KiB with them, %ld KiB once all idled out: "
                "%.1f KiB per flow (%.2f of the 8 KiB target)\n",
                stack, c.flows, c.rss_before_kib, c.rss_loaded_kib, c.rss_expired_kib, c.kib_per_flow,
                c.kib_per_flow / 8.0);
    if (!c.shortfall.empty()) {
      std::printf("  SHORT: %s\n", c.shortfall.c_str());
      ++failed;
    }
    std::fflush(stdout);
  }
  std::printf("flood lab: %d run(s) fell short\n", failed);
  return failed == 0 ? 0 : 1;
}
