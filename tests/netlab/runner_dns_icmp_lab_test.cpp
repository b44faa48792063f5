// DNS and ping through the TUN packet-stack runner in the lab: queries to
// port 53 of any address are answered by the engine's DNS server (from the
// resolver's hosts entries, or its upstream in srv), and Echo requests to
// srv are forwarded through ping sockets in eng, so that the replies carry
// srv's TTL.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/netlab/lab_servers.h"
#include "tests/netlab/netlab.h"
#include "tun/icmp.h"

namespace quarn::test_support {
namespace runner_dns_icmp_lab {

#define QUARN_DNS_LAB(lab, ...)          \
  QUARN_REQUIRE_NETLAB();                \
  QUARN_REQUIRE_PROGRAM("/usr/bin/dig"); \
  QUARN_START_LAB(lab, __VA_ARGS__)

#define QUARN_PING_LAB(lab, ...)          \
  QUARN_REQUIRE_NETLAB();                 \
  QUARN_REQUIRE_PROGRAM("/usr/bin/ping"); \
  QUARN_START_LAB(lab, __VA_ARGS__)

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

bool wait_udp_port(const NetLab& lab, const std::string& role, int port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const std::string p = std::to_string(port);
  while (std::chrono::steady_clock::now() < deadline) {
    if (lab.run_in(role, "ss -lunH 'sport = :" + p + "'").out.find(p) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Replies seen by ping in apps, with their TTL (or hop limit).
std::size_t replies_with_ttl(const std::string& out, int ttl) {
  return occurrences(out, "ttl=" + std::to_string(ttl) + " ");
}

// Both families, from the hosts entries: the answer comes from the address
// the query went to (dig drops answers from elsewhere).
TEST(RunnerDnsLab, DigIsAnsweredFromHostsForAnyServerAddress) {
  QUARN_DNS_LAB(lab, runner_args({"--hosts-entry", "10.9.8.7 name.lab.test", "--hosts-entry",
                                  "fd00:99::7 name.lab.test"}));
  const auto v4 = lab.run_in("apps", "timeout 30 dig +tries=2 +timeout=5 @192.0.2.1 name.lab.test A");
  EXPECT_EQ(v4.exit_code, 0) << v4.out << lab.log();
  EXPECT_NE(v4.out.find("status: NOERROR"), std::string::npos) << v4.out;
  EXPECT_TRUE(std::regex_search(v4.out, std::regex("name\\.lab\\.test\\.\\s+\\d+\\s+IN\\s+A\\s+10\\.9\\.8\\.7")))
      << v4.out;
  EXPECT_NE(v4.out.find("SERVER: 192.0.2.1#53"), std::string::npos) << v4.out;
  EXPECT_EQ(v4.out.find("unexpected source"), std::string::npos) << v4.out;
  const auto v6 = lab.run_in("apps", "timeout 30 dig -6 +tries=2 +timeout=5 @2001:db8::1 name.lab.test AAAA");
  EXPECT_EQ(v6.exit_code, 0) << v6.out << lab.log();
  EXPECT_TRUE(std::regex_search(v6.out, std::regex("name\\.lab\\.test\\.\\s+\\d+\\s+IN\\s+AAAA\\s+fd00:99::7")))
      << v6.out;
  EXPECT_NE(v6.out.find("SERVER: 2001:db8::1#53"), std::string::npos) << v6.out;
  EXPECT_EQ(v6.out.find("unexpected source"), std::string::npos) << v6.out;
}

// Two queries on one TCP connection are answered in their order.
TEST(RunnerDnsLab, TwoQueriesOnOneKeptOpenTcpConnectionAreAnsweredInOrder) {
  QUARN_DNS_LAB(lab, runner_args({"--hosts-entry", "10.9.8.1 first.lab.test", "--hosts-entry",
                                  "10.9.8.2 second.lab.test"}));
  const auto r = lab.run_in(
      "apps", "timeout 30 dig +tcp +keepopen +tries=1 +timeout=10 @192.0.2.53 first.lab.test A second.lab.test A");
  EXPECT_EQ(r.exit_code, 0) << r.out << lab.log();
  const auto first = r.out.find("10.9.8.1");
  const auto second = r.out.find("10.9.8.2");
  ASSERT_NE(first, std::string::npos) << r.out;
  ASSERT_NE(second, std::string::npos) << r.out;
  EXPECT_LT(first, second) << r.out;
  EXPECT_EQ(occurrences(r.out, "status: NOERROR"), 2u) << r.out;
}

// Names the hosts entries do not hold are asked of the upstream (dnsmasq in
// srv); its answers reach dig over UDP and over TCP, and a name it does not
// know comes back as NXDOMAIN.
TEST(RunnerDnsLab, NamesOutsideTheHostsEntriesAreAnsweredByTheUpstream) {
  QUARN_REQUIRE_PROGRAM("/usr/sbin/dnsmasq");
  QUARN_DNS_LAB(lab, runner_args({"--dns-upstream", "udp://10.201.0.2:5300", "--hosts-entry",
                                  "10.9.8.7 local.lab.test"}));
  PeerProcess dnsmasq("/bin/ip",
                      {"ip", "netns", "exec", lab.ns("srv"), "/usr/sbin/dnsmasq", "--no-daemon", "--port=5300",
                       "--listen-address=10.201.0.2", "--bind-interfaces", "--no-resolv", "--no-hosts",
                       "--conf-file=/dev/null", "--pid-file", "--local=/test/",
                       "--host-record=up.lab.test,10.9.9.9,fd00:99::9"},
                      "/dev/null");
  ASSERT_TRUE(wait_udp_port(lab, "srv", 5300));
  struct Case {
    const char* dig;
    const char* want;
  };
  const Case cases[] = {
      {"@192.0.2.1 up.lab.test A", "IN\\s+A\\s+10\\.9\\.9\\.9"},
      {"+tcp @192.0.2.1 up.lab.test A", "IN\\s+A\\s+10\\.9\\.9\\.9"},
      {"-6 @2001:db8::1 up.lab.test AAAA", "IN\\s+AAAA\\s+fd00:99::9"},
      {"@192.0.2.1 local.lab.test A", "IN\\s+A\\s+10\\.9\\.8\\.7"},
  };
  for (const Case& c : cases) {
    const auto r = lab.run_in("apps", std::string("timeout 30 dig +tries=2 +timeout=5 ") + c.dig);
    EXPECT_EQ(r.exit_code, 0) << c.dig << ": " << r.out << lab.log();
    EXPECT_NE(r.out.find("status: NOERROR"), std::string::npos) << c.dig << ": " << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(c.want))) << c.dig << ": " << r.out;
  }
  const auto missing = lab.run_in("apps", "timeout 30 dig +tries=2 +timeout=5 @192.0.2.1 nowhere.lab.test A");
  EXPECT_NE(missing.out.find("status: NXDOMAIN"), std::string::npos) << missing.out << lab.log();
}

// A burst of 1,000 queries whose upstream never answers: 16 run, the rest
// are dropped at the gate with one warning a second. A TCP query sent once
// the burst is over waits behind the 16 for a permit and runs out of the
// task time; all DNS limit warnings share one slot, so it comes at least
// two seconds (dnsperf's own timeout) after the UDP timeout warning and is
// logged.
TEST(RunnerDnsLab, ABurstOverABlackHoledUpstreamDropsAtTheGate) {
  QUARN_REQUIRE_PROGRAM("/usr/bin/dnsperf");
  QUARN_REQUIRE_PROGRAM("/usr/bin/socat");
  QUARN_DNS_LAB(lab, runner_args({"--dns-upstream", "udp://10.201.0.2:5300", "--dns-burst", "16",
                                  "--dns-timeout-ms", "5000", "--dns-query-timeout-ms", "60000"}));
  PeerProcess hole("/bin/ip",
                   {"ip", "netns", "exec", lab.ns("srv"), "/usr/bin/socat", "-u", "UDP4-RECV:5300",
                    "OPEN:/dev/null"},
                   "/dev/null");
  ASSERT_TRUE(wait_udp_port(lab, "srv", 5300));
  const std::string queries = lab_path("dns-burst-" + std::to_string(::getpid()) + ".txt");
  {
    std::ofstream q(queries);
    for (int i = 0; i < 1000; ++i) q << "q" << i << ".slow.test A\n";
  }
  const auto start = std::chrono::steady_clock::now();
  const auto burst = lab.run_in("apps", "timeout 60 dnsperf -s 192.0.2.1 -d " + queries + " -n 1 -q 1000 -t 2");
  ::unlink(queries.c_str());
  EXPECT_TRUE(std::regex_search(burst.out, std::regex("Queries sent:\\s+1000"))) << burst.out;
  EXPECT_TRUE(std::regex_search(burst.out, std::regex("Queries completed:\\s+0 "))) << burst.out;
  EXPECT_NE(lab.log().find("UDP DNS query dropped at the configured burst capacity"), std::string::npos)
      << lab.log();
  const auto tcp = lab.run_in("apps", "timeout 40 dig +tcp +tries=1 +timeout=20 @192.0.2.1 tcp.slow.test A");
  EXPECT_EQ(tcp.out.find("status: NOERROR"), std::string::npos) << tcp.out;
  EXPECT_TRUE(lab.wait_log("queued TCP DNS query exceeded the task timeout", std::chrono::seconds(20))) << lab.log();
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const std::string log = lab.log();
  const std::size_t limits = occurrences(log, "UDP DNS query dropped at the configured burst capacity") +
                             occurrences(log, "queued DNS query exceeded the task timeout") +
                             occurrences(log, "queued TCP DNS query exceeded the task timeout");
  EXPECT_LE(limits, static_cast<std::size_t>(elapsed.count()) + 1) << log;
}

// Echo requests to srv are forwarded: the replies carry srv's TTL and hop
// limit (77), not the 64 a reply built in eng would.
TEST(RunnerPingLab, RepliesAreForwardedWithTheRemoteTtl) {
  QUARN_PING_LAB(lab, runner_args({"--echo-time", "5000"}));
  ASSERT_EQ(lab.run_in("srv", "sysctl -q -w net.ipv4.ip_default_ttl=77 net.ipv6.conf.vq-srv.hop_limit=77").exit_code,
            0);
  const auto v4 = lab.run_in("apps", "timeout 30 ping -n -c 3 -i 0.2 -W 5 10.201.0.2");
  EXPECT_NE(v4.out.find("3 received"), std::string::npos) << v4.out << lab.log();
  EXPECT_EQ(replies_with_ttl(v4.out, 77), 3u) << v4.out;
  const auto v6 = lab.run_in("apps", "timeout 30 ping -6 -n -c 3 -i 0.2 -W 5 fd00:201::2");
  EXPECT_NE(v6.out.find("3 received"), std::string::npos) << v6.out << lab.log();
  EXPECT_EQ(replies_with_ttl(v6.out, 77), 3u) << v6.out;
}

// Two pings to one host at once (two identifiers, one session) and Echo
// requests larger than the TUN MTU, which reach the runner in fragments.
TEST(RunnerPingLab, TwoIdentifiersAndLargeRequestsSucceed) {
  QUARN_PING_LAB(lab, runner_args({"--echo-time", "5000"}));
  ASSERT_EQ(lab.run_in("srv", "sysctl -q -w net.ipv4.ip_default_ttl=77").exit_code, 0);
  const auto both = lab.run_in("apps",
                               "/bin/sh -c 'timeout 30 ping -n -c 5 -i 0.2 -W 5 10.201.0.2 > /dev/stderr & "
                               "timeout 30 ping -n -c 5 -i 0.2 -W 5 10.201.0.2; wait'");
  EXPECT_EQ(occurrences(both.out, "5 received"), 2u) << both.out << lab.log();
  EXPECT_EQ(replies_with_ttl(both.out, 77), 10u) << both.out;
  const auto big = lab.run_in("apps", "timeout 30 ping -n -c 3 -i 0.2 -W 5 -s 3000 10.201.0.2");
  EXPECT_NE(big.out.find("3 received"), std::string::npos) << big.out << lab.log();
  EXPECT_EQ(occurrences(big.out, "3008 bytes from 10.201.0.2"), 3u) << big.out;
  const auto big6 = lab.run_in("apps", "timeout 30 ping -6 -n -c 3 -i 0.2 -W 5 -s 3000 fd00:201::2");
  EXPECT_NE(big6.out.find("3 received"), std::string::npos) << big6.out << lab.log();
}

// Local mode: every reply is built in the stack.
TEST(RunnerPingLab, LocalModeAnswersInTheStack) {
  QUARN_PING_LAB(lab, runner_args({"--echo-time", "5000", "--echo-local"}));
  ASSERT_EQ(lab.run_in("srv", "sysctl -q -w net.ipv4.ip_default_ttl=77").exit_code, 0);
  const auto r = lab.run_in("apps", "timeout 30 ping -n -c 3 -i 0.2 -W 5 10.201.0.2");
  EXPECT_NE(r.out.find("3 received"), std::string::npos) << r.out << lab.log();
  EXPECT_EQ(replies_with_ttl(r.out, 64), 3u) << r.out;
}

// Ping sockets closed to every group and no CAP_NET_RAW: the one line with
// the remedy at start, then local replies.
TEST(RunnerPingLab, WithoutAnyIcmpSocketRepliesAreLocalAfterOneWarning) {
  QUARN_PING_LAB(lab, runner_args({"--echo-time", "5000", "--ping-group-range", "1 0", "--drop-net-raw"}));
  ASSERT_EQ(lab.run_in("srv", "sysctl -q -w net.ipv4.ip_default_ttl=77").exit_code, 0);
  const auto r = lab.run_in("apps", "timeout 30 ping -n -c 3 -i 0.2 -W 5 10.201.0.2");
  EXPECT_NE(r.out.find("3 received"), std::string::npos) << r.out << lab.log();
  EXPECT_EQ(replies_with_ttl(r.out, 64), 3u) << r.out;
  const std::string log = lab.log();
  EXPECT_EQ(occurrences(log, "ping sockets are refused to this process"), 1u) << log;
  EXPECT_NE(log.find("net.ipv4.ping_group_range=\"0 2147483647\""), std::string::npos) << log;
  EXPECT_EQ(occurrences(log, "TUN ICMP Echo socket unavailable; using local fake reply"), 1u) << log;
}

// With room for 16 sessions, a 17th destination evicts the one idle
// longest; both are named in the warning, and the new one is answered.
TEST(RunnerPingLab, TheSeventeenthDestinationEvictsTheIdlestSession) {
  QUARN_PING_LAB(lab, runner_args({"--echo-time", "60000", "--icmp-sessions", "16"}));
  for (int i = 10; i < 27; ++i) {
    ASSERT_EQ(lab.run_in("srv", "ip addr add 10.201.0." + std::to_string(i) + "/24 dev vq-srv").exit_code, 0);
  }
  for (int i = 10; i < 27; ++i) {
    const std::string host = "10.201.0." + std::to_string(i);
    const auto r = lab.run_in("apps", "timeout 30 ping -n -c 1 -W 5 " + host);
    EXPECT_NE(r.out.find("1 received"), std::string::npos) << host << ": " << r.out << lab.log();
  }
  EXPECT_TRUE(lab.wait_log("evicted_destination=10.201.0.10", std::chrono::seconds(5))) << lab.log();
  const std::string log = lab.log();
  EXPECT_EQ(occurrences(log, "TUN ICMP Echo session cap reached; evicting least-recently-active session"), 1u) << log;
  EXPECT_NE(log.find("destination=10.201.0.26 evicted_destination=10.201.0.10"), std::string::npos) << log;
}

// An Echo flood from apps (raw ICMP requests to srv at 6,000 a second,
// six times what one source may send, QUARN_FLOOD_RATE to change it, until
// the test stops it) while a 1 MiB download runs through the same runner:
// the download finishes whole, ping from another address of apps still gets
// its answers, srv hears no more Echo requests than the runner's per-source
// rate lets through in the flood's time (whatever the flood's own rate and
// the machine's load), and the drops write a line a second at most of each
// kind. Every request used to be forwarded, queued or warned about: the
// same download took 14-15 s and the log had 195,000 Echo lines.
struct FloodStack {
  const char* name;
  std::vector<std::string> args;
};

// The Echo requests srv's kernel has taken in so far (Icmp InEchos of its
// /proc/net/snmp).
std::uint64_t srv_echo_requests(const NetLab& lab) {
  const auto r = lab.run_in("srv", "cat /proc/net/snmp");
  std::istringstream lines(r.out);
  std::string names, values;
  while (std::getline(lines, names)) {
    if (!names.starts_with("Icmp: ") || !std::getline(lines, values)) continue;
    std::istringstream n(names), v(values);
    for (std::string name, value; n >> name && v >> value;) {
      if (name == "InEchos") return std::strtoull(value.c_str(), nullptr, 10);
    }
  }
  ADD_FAILURE() << "no Icmp InEchos in srv's /proc/net/snmp: " << r.out;
  return 0;
}

class RunnerPingFlood : public ::testing::TestWithParam<FloodStack> {};

TEST_P(RunnerPingFlood, AnEchoFloodLeavesTcpItsTime) {
  QUARN_REQUIRE_PROGRAM("/usr/bin/curl");
  QUARN_REQUIRE_PROGRAM("/usr/sbin/nginx");
  QUARN_REQUIRE_PROGRAM("/usr/bin/python3");
  std::vector<std::string> args{"--echo-time", "5000"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  QUARN_PING_LAB(lab, runner_args(args));
  const LabFile file = make_file("flood-file", 1 << 20);
  const std::string root = lab_path("flood-site");
  run_command("mkdir -p " + root + " && ln -sf " + file.path + " " + root + "/f", true);
  LabNginx nginx(lab, root);
  ASSERT_TRUE(nginx.ready());
  const std::string script = lab_path("echo-flood.py");
  std::ofstream(script) << R"(import socket, struct, sys, time
dst, seconds, most, rate = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
def checksum(b):
    s = sum(struct.unpack('!%dH' % (len(b) // 2), b))
    s = (s >> 16) + (s & 0xffff)
    s += s >> 16
    return ~s & 0xffff
packets = []
for seq in range(512):
    head = struct.pack('!BBHHH', 8, 0, 0, 0x4242, seq)
    body = b'f' * 56
    packets.append(struct.pack('!BBHHH', 8, 0, checksum(head + body), 0x4242, seq) + body)
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
s.setblocking(False)
start = time.monotonic()
sent, end = 0, start + seconds
while sent < most and time.monotonic() < end:
    for p in packets:
        try:
            s.sendto(p, (dst, 0))
            sent += 1
        except OSError:
            pass
    ahead = sent / rate - (time.monotonic() - start)
    if ahead > 0:
        time.sleep(ahead)
print('sent', sent)
)";
  const auto baseline = lab.run_in("apps", "sh -c 'timeout 60 curl -sS -o /dev/null -w %{time_total} --max-time 50 "
                                           "http://203.0.113.7/f'");
  ASSERT_EQ(baseline.exit_code, 0) << baseline.out << lab.log();
  PeerProcess flood("/bin/ip",
                    {"ip", "netns", "exec", lab.ns("apps"), "/usr/bin/python3", script, "10.201.0.2", "600", "1000000000", std::getenv("QUARN_FLOOD_RATE") ? std::getenv("QUARN_FLOOD_RATE") : "6000"},
                    lab_path("echo-flood.out"));
  // A second source in apps for ping: the flood's bucket is not its own.
  ASSERT_EQ(lab.run_in("apps", "ip addr add 198.18.0.5/32 dev " + lab.tun()).exit_code, 0);
  // The flood under way: a second's worth of it through the TUN.
  const auto sent_to_tun = [&lab] {
    const auto r = lab.run_in("apps", "cat /sys/class/net/" + lab.tun() + "/statistics/tx_packets");
    return std::strtoull(r.out.c_str(), nullptr, 10);
  };
  const std::uint64_t before_flood = sent_to_tun();
  const auto flood_started = std::chrono::steady_clock::now();
  const auto flood_deadline = flood_started + std::chrono::seconds(60);
  while (sent_to_tun() < before_flood + 4'000 && std::chrono::steady_clock::now() < flood_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(sent_to_tun(), before_flood + 4'000) << read_text_file(lab_path("echo-flood.out"));
  const std::uint64_t echoes_before = srv_echo_requests(lab);
  const auto start = std::chrono::steady_clock::now();
  // The download is waited for, not timed: on a starved machine the device
  // queue in front of a slow reader drops what the flood and the download
  // write into it alike, and the download's retransmissions take their time
  // (the limit only catches a hang; the device's drops are printed).
  const auto during = lab.run_in("apps", "sh -c 'timeout 250 curl -sS --max-time 240 http://203.0.113.7/f | sha256sum'");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const auto ping = lab.run_in("apps", "timeout 30 ping -n -c 3 -i 0.3 -W 5 -I 198.18.0.5 10.201.0.2");
  const bool flooding = !flood.exited();
  const std::uint64_t flooded = sent_to_tun() - before_flood;
  flood.stop();
  const auto flood_time = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::uint64_t echoes = srv_echo_requests(lab) - echoes_before;
  const auto dropped = lab.run_in("apps", "cat /sys/class/net/" + lab.tun() + "/statistics/tx_dropped");
  std::printf("1 MiB download: %s s alone, %lld ms during the Echo flood; srv heard %llu Echo requests in %.1f s; "
              "the device dropped %s",
              baseline.out.c_str(), static_cast<long long>(took.count()), static_cast<unsigned long long>(echoes),
              flood_time, dropped.out.c_str());
  EXPECT_EQ(first_word(during.out), file.sha256) << during.out << lab.log();
  EXPECT_TRUE(flooding) << "the flood ended before the download did: " << read_text_file(lab_path("echo-flood.out"));
  // What reached srv while the download ran: one bucket and its refill over
  // the time measured (a second more for the clocks' skew), and ping's three;
  // far fewer than the flood sent.
  const double allowed = static_cast<double>(tun::EchoRateGate::kBurst) +
                         static_cast<double>(tun::EchoRateGate::kPerSecond) * (flood_time + 1.0) + 3;
  EXPECT_LE(static_cast<double>(echoes), allowed) << "flood sent " << flooded << " in " << flood_time << " s";
  EXPECT_GT(static_cast<double>(flooded), 2 * allowed) << "the flood was too slow to show the bound";
  EXPECT_NE(ping.out.find(" received"), std::string::npos) << ping.out;
  EXPECT_EQ(ping.out.find(" 0 received"), std::string::npos) << ping.out;
  const std::string log = lab.log();
  EXPECT_NE(log.find("TUN ICMP Echo requests over the rate limit dropped"), std::string::npos) << log;
  // A line a second at most of each of the three the flood can bring about
  // (over the rate, session queue full, session cap), beside the start's.
  const std::size_t echo_lines = occurrences(log, "TUN ICMP Echo");
  const double flooded_for = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_started).count();
  EXPECT_LE(static_cast<double>(echo_lines), 3 * (flooded_for + 2)) << log;
  ::unlink(script.c_str());
  ::unlink(file.path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Stacks, RunnerPingFlood,
                         ::testing::Values(FloodStack{"quarn", {}}, FloodStack{"lwip", {"--stack", "lwip"}}),
                         [](const ::testing::TestParamInfo<FloodStack>& info) { return std::string(info.param.name); });

}  // namespace runner_dns_icmp_lab
}  // namespace quarn::test_support
