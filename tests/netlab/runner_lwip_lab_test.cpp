// The runner on lwIP shards in the lab (tunlab --runner --stack lwip):
// iperf3 both ways, one stream and eight, over IPv4 and IPv6 on four
// shards, also through the seeded impairment layer in both directions, with
// every byte sent counted as received; a connection to a closed port is
// reset for curl; and once every flow has ended the shards hold no received
// buffer and no packet buffer.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/netlab/lab_servers.h"
#include "tests/netlab/lwip_lab.h"
#include "tests/netlab/netlab.h"
#include "tests/support/files.h"

namespace quarn::test_support {
namespace runner_lwip_lab {

#define QUARN_LWIP_RUNNER_LAB(lab, ...)         \
  QUARN_REQUIRE_NETLAB();                       \
  QUARN_REQUIRE_PROGRAM("/usr/bin/iperf3");     \
  QUARN_REQUIRE_PROGRAM("/usr/bin/curl");       \
  NetLab lab{__VA_ARGS__};                      \
  ASSERT_TRUE(lab.ok()) << lab.error()

std::vector<std::string> lwip_runner(std::vector<std::string> more) {
  std::vector<std::string> args{"--runner", "--stack", "lwip"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Where the end section of iperf3's JSON report starts: the one "end"
// whose value is an object (elsewhere "end" is a time).
std::size_t end_section(const std::string& json) {
  std::size_t end = std::string::npos;
  for (std::size_t at = json.find("\"end\":"); at != std::string::npos; at = json.find("\"end\":", at + 1)) {
    const std::size_t value = json.find_first_not_of(" \t\r\n", at + 6);
    if (value != std::string::npos && json[value] == '{') end = value;
  }
  return end;
}

// The byte count of the "sum_sent" or "sum_received" record in the end
// section of iperf3's JSON report.
std::optional<unsigned long long> end_bytes(const std::string& json, const std::string& record) {
  const std::size_t end = end_section(json);
  if (end == std::string::npos) return std::nullopt;
  const std::size_t at = json.find("\"" + record + "\":", end);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t bytes = json.find("\"bytes\":", at);
  if (bytes == std::string::npos) return std::nullopt;
  return std::strtoull(json.c_str() + bytes + 8, nullptr, 10);
}

// What each stream's receiver counted, from the end section's "streams"
// list (one entry per stream, in the order iperf3 opened them).
std::vector<unsigned long long> stream_received(const std::string& json) {
  std::vector<unsigned long long> out;
  const std::size_t end = end_section(json);
  if (end == std::string::npos) return out;
  const std::size_t streams = json.find("\"streams\":", end);
  const std::size_t sums = json.find("\"sum_sent\":", end);
  if (streams == std::string::npos || sums == std::string::npos) return out;
  for (std::size_t at = json.find("\"receiver\":", streams); at != std::string::npos && at < sums;
       at = json.find("\"receiver\":", at + 1)) {
    const std::size_t bytes = json.find("\"bytes\":", at);
    if (bytes == std::string::npos || bytes > sums) break;
    out.push_back(std::strtoull(json.c_str() + bytes + 8, nullptr, 10));
  }
  return out;
}

struct Transfer {
  unsigned long long sent = 0;
  unsigned long long received = 0;
  std::vector<unsigned long long> per_stream;  // what each stream's receiver counted
  std::string report;
};

// One iperf3 run from apps to `address` (the server in srv behind it).
Transfer iperf3(const NetLab& lab, const std::string& address, const std::string& options, std::uint16_t port) {
  const auto r =
      lab.run_in("apps", "timeout 60 iperf3 -J -c " + address + " -p " + std::to_string(port) + " " + options);
  Transfer t;
  t.report = r.out;
  t.sent = end_bytes(r.out, "sum_sent").value_or(0);
  t.received = end_bytes(r.out, "sum_received").value_or(0);
  t.per_stream = stream_received(r.out);
  return t;
}

struct IperfRun {
  const char* name;
  const char* address;
  const char* options;
  unsigned streams;
};

const IperfRun kRuns[] = {
    {"one stream up", "203.0.113.7", "-t 10", 1},
    {"one stream down", "203.0.113.7", "-t 10 -R", 1},
    {"eight streams up", "203.0.113.7", "-t 10 -P 8", 8},
    {"eight streams down over IPv6", "2001:db8::7", "-t 10 -P 8 -R", 8},
};

// iperf3 stops its receiver while the last bytes sent are still in the
// sockets' and the relay's buffers: the receiver counts no more than was
// sent, and no less than that minus what those buffers hold (a few MB per
// stream).
//
// Each run has a server of its own on a port of its own: on an impaired
// path a server can still be finishing the previous test (its last control
// messages lost) when the next client arrives, and refuse it as busy.
//
// On a clean path the ten seconds carry more than a megabyte on any
// machine. Through the impairment a held-back frame at the tail of a window
// waits for the sender's retransmission, so the rate is the retransmission
// timers' and the machine's: a busy one gets under a megabyte through one
// stream. There every stream carries bytes, whatever its pace.
enum class Pace { Clean, Impaired };

void expect_whole(const NetLab& lab, const IperfRun& run, std::uint16_t port, Pace pace = Pace::Clean) {
  Iperf3Server server(lab, port);
  ASSERT_TRUE(server.ready()) << run.name;
  const Transfer t = iperf3(lab, run.address, run.options, port);
  if (pace == Pace::Clean) {
    EXPECT_GT(t.sent, 1'000'000u) << run.name << ": " << t.report;
  } else {
    ASSERT_EQ(t.per_stream.size(), run.streams) << run.name << ": " << t.report;
    for (std::size_t i = 0; i < t.per_stream.size(); ++i) {
      EXPECT_GT(t.per_stream[i], 0u) << run.name << ", stream " << i << ": " << t.report;
    }
  }
  EXPECT_LE(t.received, t.sent) << run.name << ": " << t.report;
  EXPECT_GE(t.received + run.streams * 16ull * 1024 * 1024, t.sent) << run.name << ": " << t.report;
}

TEST(LwipRunnerLab, Iperf3BothWaysOnFourShards) {
  QUARN_LWIP_RUNNER_LAB(lab, lwip_runner({"--shards", "4"}));
  std::uint16_t port = 5201;
  for (const IperfRun& run : kRuns) expect_whole(lab, run, port++);
  EXPECT_EQ(wait_lwip_idle(lab), "held=0 bytes=0 pool_used=0") << lab.log();
  lab.stop_tunlab();
  EXPECT_TRUE(lab.wait_log("tunlab: runner stopped result=ok", std::chrono::seconds(20))) << lab.log();
  EXPECT_EQ(lab.log().find("AddressSanitizer"), std::string::npos) << lab.log();
}

// Frames dropped, duplicated and reordered (1 to 5 %) on their way into
// the runner and out of it: lwIP's retransmissions and the client's carry
// every byte all the same.
TEST(LwipRunnerLab, Iperf3ThroughImpairmentOnFourShards) {
  QUARN_LWIP_RUNNER_LAB(lab, lwip_runner({"--shards", "4", "--impair", "11,0.03,0.01,0.02", "--impair-out",
                                          "12,0.02,0.01,0.05"}));
  std::uint16_t port = 5201;
  for (const IperfRun& run : kRuns) expect_whole(lab, run, port++, Pace::Impaired);
  EXPECT_EQ(wait_lwip_idle(lab), "held=0 bytes=0 pool_used=0") << lab.log();
}

// Nothing listens on port 9 in srv: the dial fails and the flow's stream is
// dropped without a shutdown, which resets the connection the client had
// opened. The handshake with lwIP completes first, so the client sees a
// reset (ECONNRESET, from connect, send or receive depending on when it
// gets to run), never a refused connection (ECONNREFUSED) or a clean end.
TEST(LwipRunnerLab, AClosedPortResetsTheClient) {
  QUARN_REQUIRE_PROGRAM("/usr/bin/python3");
  QUARN_LWIP_RUNNER_LAB(lab, lwip_runner({}));
  const std::string client = ::testing::TempDir() + "closed-port-client-" + std::to_string(::getpid()) + ".py";
  put_file(client,
           "import errno, socket, sys\n"
           "address = sys.argv[1]\n"
           "s = socket.socket(socket.AF_INET6 if ':' in address else socket.AF_INET, socket.SOCK_STREAM)\n"
           "s.settimeout(20)\n"
           "try:\n"
           "    s.connect((address, 9))\n"
           "    s.sendall(b'GET / HTTP/1.0\\r\\n\\r\\n')\n"
           "    print('data' if s.recv(1) else 'closed')\n"
           "except OSError as e:\n"
           "    print(errno.errorcode.get(e.errno, str(e)))\n");
  for (const char* address : {"203.0.113.7", "2001:db8::7"}) {
    const auto r = lab.run_in("apps", "timeout 30 /usr/bin/python3 " + client + " " + address);
    EXPECT_EQ(r.out, "ECONNRESET\n") << address << ": " << r.out << lab.log();
  }
  ::unlink(client.c_str());
  EXPECT_EQ(wait_lwip_idle(lab), "held=0 bytes=0 pool_used=0") << lab.log();
}

}  // namespace runner_lwip_lab
}  // namespace quarn::test_support
