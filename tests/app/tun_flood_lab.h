#pragma once
// The flood lab: the built program with `tun.enable: true` on one TUN stack
// (quarn, lwip, system, mixed) in the TUN host lab (tunhost.sh), under a
// descriptor limit of the lab's choosing, while an application in the
// program's namespace bursts through the TUN: one-datagram UDP flows to
// distinct ports, SYNs from a spoofed source inside the TUN's own network,
// idle TCP connections held open, a SYN flood from random sources, an ICMP
// Echo flood. A 1 MiB download through the TUN probes the engine while the
// burst is under way (retried until it arrives whole or its time is up) and
// right after it; the lab notes the process's most descriptors, its resident
// memory at the start, at its peak and after the burst, and the warnings
// the burst made it write.
//
// The same lab runs short under `make test` (a low descriptor limit and
// counts that still reach every table's bound) and full size in the bench.
// It needs root, /dev/net/tun, iproute2, nginx, curl, python3 and hping3.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quarn::flood_lab {

enum class Burst { UdpFlows, SpoofedSyns, IdleTcp, SynFlood, EchoFlood };

// "udp_flows", "spoofed_syns", "idle_tcp", "syn_flood", "echo_flood".
const char* burst_name(Burst burst);

struct Scale {
  // RLIMIT_NOFILE (soft and hard) the program starts under.
  std::uint64_t descriptor_limit = 0;
  // One-datagram UDP flows, and how many start a second.
  unsigned udp_flows = 0;
  unsigned udp_flows_per_second = 0;
  // Pure SYNs from one spoofed source inside the TUN's network (each from
  // the next source port), and the gap between two in microseconds. All of
  // them are sent, however long a busy machine takes.
  unsigned spoofed_syns = 0;
  unsigned spoofed_gap_us = 0;
  // TCP connections opened at once and held idle.
  unsigned idle_tcp = 0;
  // SYNs from random sources, and their gap in microseconds (0: as fast as
  // hping3 can, for syn_flood_seconds).
  unsigned syn_flood = 0;
  unsigned syn_flood_gap_us = 0;
  unsigned syn_flood_seconds = 0;
  // Echo requests, and their gap in microseconds (0: as fast as hping3 can,
  // for echo_flood_seconds).
  unsigned echo_flood = 0;
  unsigned echo_flood_gap_us = 0;
  unsigned echo_flood_seconds = 0;
  // The bounds a run is held to: resident memory over its start at the peak
  // and after the burst (KiB), and the warning lines one burst may write.
  long rss_peak_growth_kib = 0;
  long rss_after_growth_kib = 0;
  std::size_t warning_lines = 0;
  // Tighter bounds after the burst (KiB) for the stacks and bursts named,
  // whose memory goes back once the burst's flows have gone; the others
  // are held to rss_after_growth_kib.
  struct AfterBound {
    std::string stack;
    Burst burst;
    long rss_after_growth_kib;
  };
  std::vector<AfterBound> rss_after_growth_of;

  // The bound after `burst` on `stack`.
  long rss_after_bound(const std::string& stack, Burst burst) const;

  // `make test`: seconds per burst under a limit of 1,024 descriptors.
  static Scale short_run();
  // The bench: 30,000 UDP flows, 100,000 spoofed SYNs, 12,000 idle
  // connections, a 25 s SYN flood and an Echo flood under 20,000.
  static Scale full_size();
};

struct Figures {
  std::string stack;
  Burst burst = Burst::UdpFlows;
  // Why the lab could not run the burst at all (set-up, start), or empty.
  std::string failure;
  bool alive = false;
  // Empty when the probe arrived whole, else what went wrong.
  std::string probe_during;
  std::string probe_after;
  unsigned probe_during_attempts = 0;
  std::uint64_t descriptor_limit = 0;
  long peak_descriptors = 0;
  long rss_start_kib = 0;
  long rss_peak_kib = 0;
  long rss_after_kib = 0;
  // Lines the program wrote from the burst's start to the end of the probe
  // after it, and of those the warnings and errors.
  std::size_t log_lines = 0;
  std::size_t warning_lines = 0;
  // The first few of those warnings, one a line.
  std::string warnings;
  // The burst's own report (e.g. "held 700 of 700"), and the program's
  // last lines when something failed.
  std::string burst_report;
  std::string log_tail;
};

// The programs the lab starts.
std::vector<std::string> required_programs();
// The first of them that is missing (or /dev/net/tun), or empty.
std::string missing_program();

// Runs one burst against a fresh program on `stack`.
Figures run_flood(const std::string& stack, Burst burst, const Scale& scale);

// The resident memory an idle UDP flow costs on a stack (release builds):
// `flows` one-datagram flows held, then `flows` more (what those add is the
// cost), then all of them idled out: the size with the first, with all and
// after they went, which is to be no more than with the first.
struct IdleUdpCost {
  std::string failure;
  // Set when the memory did not go back once all flows had gone.
  std::string shortfall;
  unsigned flows = 0;
  long rss_before_kib = 0;
  long rss_loaded_kib = 0;
  long rss_expired_kib = 0;
  double kib_per_flow = 0;
};
IdleUdpCost measure_idle_udp(const std::string& stack, unsigned flows);

// What a run falls short of (the engine gone, a probe failed, descriptors
// at the limit, memory or warnings over the scale's bounds), one line
// each; empty when it held.
std::vector<std::string> shortfalls(const Figures& f, const Scale& scale);

// One line of figures for a run, for the test's and the bench's output.
std::string describe(const std::string& stack, Burst burst, const Figures& f);

}  // namespace quarn::flood_lab
