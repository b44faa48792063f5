// The flood lab, short: each burst against each TUN stack of the built
// program under 1,024 descriptors, counts chosen so that every table
// reaches its bound within seconds. The engine stays up, the 1 MiB probe
// arrives whole while the burst goes on and right after it, the process
// never holds as many descriptors as its limit, its memory stays within
// the stated bounds and the burst costs a bounded number of warnings.
// The full-size runs are bench/tun_flood_bench.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <tuple>

#include "tests/app/tun_flood_lab.h"
#include "tests/support/required_peer.h"

namespace quarn::flood_lab {
namespace {

// What the program warns of once the burst has brought a table to its bound
// (or a source to its rate), by stack: the short counts are meant to get
// there, and a run that did not tested no bound. Empty: nothing to expect
// (lwIP answers a SYN flood within its pools without a word; the system
// stack's NAT keeps a half-open session 5 s in one of 40,001 ports, which
// a flood fills only at some 8,000 SYNs a second, beyond a short run).
std::string bound_reached(const std::string& stack, Burst burst) {
  const bool kernel_tcp = stack == "system" || stack == "mixed";
  switch (burst) {
    case Burst::UdpFlows: return "table at its bound.*table=\"UDP (NAT sessions|reply readers)\"";
    case Burst::IdleTcp:
      return kernel_tcp ? "table at its bound.*table=\"system-stack TCP connections\""
                        : "table at its bound.*table=\"TUN TCP flows\"";
    case Burst::SpoofedSyns:
    case Burst::SynFlood: return stack == "quarn" ? "half-open flows at their bound" : "";
    // Echo: the source's rate, or, where the engine reads the flood slower
    // than that rate (a busy machine), the session's queue towards its
    // ping socket.
    case Burst::EchoFlood: return "Echo (requests over the rate limit|session queue is full)";
  }
  return "";
}

class TunFloodLab : public ::testing::TestWithParam<std::tuple<const char*, Burst>> {};

TEST_P(TunFloodLab, TheEngineAndItsProbeOutlastTheBurst) {
  QUARN_REQUIRE_ROOT("the flood lab's namespaces and TUN device");
  for (const std::string& program : required_programs()) QUARN_REQUIRE_PROGRAM(program);
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) QUARN_MISSING("/dev/net/tun is missing (the kernel's tun module)");
  const auto [stack, burst] = GetParam();
  const Scale scale = Scale::short_run();
  const Figures f = run_flood(stack, burst, scale);
  ASSERT_TRUE(f.failure.empty()) << f.failure;
  const std::string line = describe(stack, burst, f);
  std::printf("%s\n%s", line.c_str(), f.warnings.c_str());

  std::string report;
  for (const std::string& s : shortfalls(f, scale)) report += "\n  " + s;
  EXPECT_TRUE(report.empty()) << line << report << "\n" << f.log_tail;
  if (const std::string expected = bound_reached(stack, burst); !expected.empty()) {
    EXPECT_TRUE(std::regex_search(f.warnings, std::regex(expected))) << "no warning matches " << expected;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stacks, TunFloodLab,
    ::testing::Combine(::testing::Values("quarn", "lwip", "system", "mixed"),
                       ::testing::Values(Burst::UdpFlows, Burst::SpoofedSyns, Burst::IdleTcp, Burst::SynFlood,
                                         Burst::EchoFlood)),
    [](const ::testing::TestParamInfo<std::tuple<const char*, Burst>>& info) {
      return std::string(std::get<0>(info.param)) + "_" + burst_name(std::get<1>(info.param));
    });

}  // namespace
}  // namespace quarn::flood_lab
