// UDP through the TUN packet-stack runner in the lab: tunlab --runner
// carries the datagrams of apps to servers in srv through the dispatcher's
// NAT sessions and writes the answers back into the TUN device, fragmented
// when they exceed its MTU; on the own engine and on one and four lwIP
// shards (whose UDP socket takes every datagram, and whose answers lwIP
// builds and fragments itself).

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/listener/listener_peers.h"
#include "tests/listener/quic_test_packets.h"
#include "tests/netlab/lab_servers.h"
#include "tests/netlab/netlab.h"

namespace quarn::test_support {
namespace runner_udp_lab {

#define QUARN_UDP_LAB(lab, ...)                      \
  QUARN_REQUIRE_NETLAB();                            \
  QUARN_REQUIRE_PROGRAM("/usr/bin/python3");         \
  QUARN_REQUIRE_PROGRAM("/usr/bin/socat");           \
  QUARN_START_LAB(lab, __VA_ARGS__)

// A UDP client: COUNT datagrams of SIZE random bytes, one at a time, each
// waiting for its echo; prints "echoed N" (and what went wrong).
constexpr const char* kClient = R"(import os, socket, sys
host, port, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
sport = int(sys.argv[5]) if len(sys.argv) > 5 else 0
family = socket.AF_INET6 if ':' in host else socket.AF_INET
s = socket.socket(family, socket.SOCK_DGRAM)
s.bind(('::' if family == socket.AF_INET6 else '0.0.0.0', sport))
s.settimeout(5)
ok = 0
for i in range(count):
    d = os.urandom(size)
    s.sendto(d, (host, port))
    try:
        r, _ = s.recvfrom(70000)
    except socket.timeout:
        print('timeout at', i)
        break
    if r != d:
        print('mismatch at', i, len(r))
        break
    ok += 1
print('echoed', ok)
)";

// A client that sends one datagram and prints every answer's length (and
// the first bytes of short ones) that arrives within a second of the last.
constexpr const char* kListen = R"(import socket, sys
host, port = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
s.sendto(b'ask', (host, port))
while True:
    try:
        r, _ = s.recvfrom(70000)
    except socket.timeout:
        break
    print('answer', len(r), r[:8].decode('latin1') if len(r) < 64 else '')
print('done')
)";

// Servers in srv: each request is answered as the mode says.
constexpr const char* kServer = R"(import socket, sys
mode, port = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(('::', port))
other = None
if mode == 'spoof':
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(('10.201.0.3', 0))
while True:
    d, a = s.recvfrom(70000)
    if mode == 'huge':
        s.sendto(b'\x00' * 65508, a)
        s.sendto(b'small', a)
    elif mode == 'big5000':
        s.sendto(b'\x00' * 5000, a)
        s.sendto(b'small', a)
    elif mode == 'spoof':
        host = a[0][7:] if a[0].startswith('::ffff:') else a[0]
        other.sendto(b'spoofed', (host, a[1]))
        s.sendto(b'real', a)
)";

class UdpScripts {
 public:
  UdpScripts() {
    dir_ = ::testing::TempDir() + "runner-udp-" + std::to_string(::getpid());
    run_command("mkdir -p " + dir_, true);
    std::ofstream(dir_ + "/client.py") << kClient;
    std::ofstream(dir_ + "/listen.py") << kListen;
    std::ofstream(dir_ + "/server.py") << kServer;
  }
  ~UdpScripts() { run_command("rm -rf " + dir_, true); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

bool wait_udp_listening(const NetLab& lab, int port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (lab.run_in("srv", "ss -lunH 'sport = :" + std::to_string(port) + "'").out.find(std::to_string(port)) !=
        std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::unique_ptr<PeerProcess> server(const NetLab& lab, const UdpScripts& scripts, const std::string& mode, int port) {
  auto p = std::make_unique<PeerProcess>(
      "/bin/ip",
      std::vector<std::string>{"ip", "netns", "exec", lab.ns("srv"), "/usr/bin/python3", scripts.path("server.py"),
                               mode, std::to_string(port)},
      "/dev/null");
  EXPECT_TRUE(wait_udp_listening(lab, port)) << mode;
  return p;
}

// socat's UDP echo in srv on `port` of both server addresses.
std::unique_ptr<PeerProcess> socat_echo(const NetLab& lab, int port) {
  auto p = std::make_unique<PeerProcess>(
      "/bin/ip",
      std::vector<std::string>{"ip", "netns", "exec", lab.ns("srv"), "/usr/bin/socat", "-T", "10",
                               "UDP6-LISTEN:" + std::to_string(port) + ",fork,reuseaddr,ipv6only=0", "PIPE"},
      "/dev/null");
  EXPECT_TRUE(wait_udp_listening(lab, port));
  return p;
}

// The live connections tunlab lists on SIGUSR1, as JSON lines.
std::vector<std::string> connections(NetLab& lab) {
  const std::size_t before = lab.log().size();
  EXPECT_EQ(::kill(lab.tunlab_pid(), SIGUSR1), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string tail;
  while (std::chrono::steady_clock::now() < deadline) {
    tail = lab.log().substr(before);
    if (tail.find("tunlab: connections listed") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::string> out;
  std::smatch m;
  static const std::regex line("tunlab: connection (\\{[^\\n]*\\})");
  for (auto it = std::sregex_iterator(tail.begin(), tail.end(), line); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

std::size_t udp_count(const std::vector<std::string>& list) {
  std::size_t n = 0;
  for (const auto& c : list) n += c.find("\"network\":\"udp\"") != std::string::npos ? 1 : 0;
  return n;
}

std::uint64_t done_field(const std::string& log, const std::string& key) {
  std::smatch m;
  if (std::regex_search(log, m, std::regex("tunlab: done .*" + key + "=([0-9]+)"))) return std::stoull(m[1]);
  return 0;
}

// The stack of a case: its tunlab arguments, after the case's own.
struct Stack {
  const char* name;
  std::vector<std::string> args;
};

class RunnerUdpLab : public ::testing::TestWithParam<Stack> {
 protected:
  std::vector<std::string> args(std::vector<std::string> more) const {
    more.insert(more.end(), GetParam().args.begin(), GetParam().args.end());
    return runner_args(std::move(more));
  }
};

INSTANTIATE_TEST_SUITE_P(Stacks, RunnerUdpLab,
                         ::testing::Values(Stack{"quarn", {}}, Stack{"lwip1", {"--stack", "lwip"}},
                                           Stack{"lwip4", {"--stack", "lwip", "--shards", "4"}}),
                         [](const ::testing::TestParamInfo<Stack>& info) { return std::string(info.param.name); });

// 3,000-byte datagrams echoed by socat: the answers exceed the TUN MTU,
// the runner fragments them and the kernel in apps reassembles them; over
// IPv4 and IPv6.
TEST_P(RunnerUdpLab, LargeEchoesArriveWholeThroughFragments) {
  QUARN_UDP_LAB(lab, args({}));
  UdpScripts scripts;
  auto echo = socat_echo(lab, 7000);
  for (const char* host : {"203.0.113.7", "2001:db8::7"}) {
    const auto r = lab.run_in("apps", "timeout 60 /usr/bin/python3 " + scripts.path("client.py") + " " + host + " 7000 20 3000");
    EXPECT_NE(r.out.find("echoed 20"), std::string::npos) << host << ": " << r.out << lab.log();
  }
}

TEST_P(RunnerUdpLab, Iperf3UdpBothWays) {
  QUARN_UDP_LAB(lab, args({}));
  QUARN_REQUIRE_PROGRAM("/usr/bin/iperf3");
  // A server port each: datagrams of an earlier run still on their way
  // must not reach a later server, which takes the first datagram it gets
  // for its client's.
  struct Run {
    const char* host;
    const char* dir;
    const char* port;
  };
  const Run runs[] = {{"203.0.113.7", "", "5201"},
                      {"203.0.113.7", " -R", "5202"},
                      {"2001:db8::7", "", "5203"},
                      {"2001:db8::7", " -R", "5204"}};
  for (const Run& run : runs) {
    PeerProcess srv("/bin/ip", {"ip", "netns", "exec", lab.ns("srv"), "/usr/bin/iperf3", "-s", "-1", "-p", run.port},
                    "/dev/null");
    ASSERT_TRUE(wait_listening(lab, "srv", std::stoi(run.port)));
    const auto r = lab.run_in("apps", std::string("timeout 40 iperf3 -u -b 50M -l 1200 -c ") + run.host + " -p " +
                                          run.port + " -t 3" + run.dir);
    EXPECT_EQ(r.exit_code, 0) << run.host << run.dir << ": " << r.out << lab.log();
    EXPECT_NE(r.out.find("receiver"), std::string::npos) << run.host << run.dir << ": " << r.out;
  }
}

// One request and its answer: the NAT session stays (listed as a live UDP
// connection) until the idle time, then leaves the dispatcher.
TEST_P(RunnerUdpLab, ASessionLivesUntilTheIdleTime) {
  QUARN_UDP_LAB(lab, args({"--connlimit-idle", "2"}));
  UdpScripts scripts;
  auto echo = socat_echo(lab, 7000);
  const auto r = lab.run_in("apps", "timeout 20 /usr/bin/python3 " + scripts.path("client.py") + " 203.0.113.7 7000 1 100");
  ASSERT_NE(r.out.find("echoed 1"), std::string::npos) << r.out;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(udp_count(connections(lab)), 1u) << lab.log();
  std::size_t left = 1;
  while (left != 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    left = udp_count(connections(lab));
  }
  EXPECT_EQ(left, 0u) << lab.log();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

// With the UDP cap at 8, a ninth TUN pair evicts the TUN session idle
// longest; a SOCKS5 association of the same dispatcher is never the
// victim and keeps working.
TEST_P(RunnerUdpLab, TheUdpCapEvictsTheIdlestTunSessionNotTheSocks5One) {
  QUARN_UDP_LAB(lab, args({"--connlimit-udp", "8", "--mixed", "7891"}));
  QUARN_REQUIRE_PYTHON_MODULE("socks");
  UdpScripts scripts;
  auto echo = socat_echo(lab, 7000);
  const std::string socks_client = scripts.path("socks_client.py");
  std::ofstream(socks_client) << "import socket, socks, sys, time\n"
                                 "s = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                 "s.set_proxy(socks.SOCKS5, '127.0.0.1', 7891)\n"
                                 "s.settimeout(5)\n"
                                 "n = 0\n"
                                 "for i in range(int(sys.argv[1])):\n"
                                 "    s.sendto(b'socks%d' % i, ('10.201.0.2', 7000))\n"
                                 "    r, _ = s.recvfrom(2000)\n"
                                 "    n += r == b'socks%d' % i\n"
                                 "    if i == 0:\n"
                                 "        open(sys.argv[2], 'w').close()\n"
                                 "        while open(sys.argv[3]).read() != 'go': time.sleep(0.02)\n"
                                 "print('socks echoed', n)\n";
  const std::string first = scripts.path("first"), go = scripts.path("go");
  std::ofstream(go) << "";
  // The SOCKS5 association starts first, so that it is the idlest session.
  PeerProcess socks("/bin/ip",
                    {"ip", "netns", "exec", lab.ns("eng"), "/bin/sh", "-c",
                     "timeout 60 /usr/bin/python3 " + socks_client + " 2 " + first + " " + go + " > " + scripts.path("socks.out") +
                         " 2>&1"},
                    "/dev/null");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::access(first.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(::access(first.c_str(), F_OK), 0) << read_text_file(scripts.path("socks.out")) << lab.log();
  for (int i = 1; i <= 9; ++i) {
    const auto r = lab.run_in("apps", "timeout 20 /usr/bin/python3 " + scripts.path("client.py") + " 203.0.113.7 7000 1 50 " +
                                          std::to_string(40000 + i));
    EXPECT_NE(r.out.find("echoed 1"), std::string::npos) << "pair " << i << ": " << r.out;
  }
  const auto list = connections(lab);
  std::string all;
  for (const auto& c : list) all += c + "\n";
  EXPECT_EQ(all.find("\"sourcePort\":40001"), std::string::npos) << "the idlest TUN session stayed:\n" << all;
  EXPECT_NE(all.find("\"sourcePort\":40009"), std::string::npos) << all;
  std::ofstream(go) << "go";
  while (!socks.exited() && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(read_text_file(scripts.path("socks.out")).find("socks echoed 2"), std::string::npos)
      << read_text_file(scripts.path("socks.out")) << lab.log();
}

// The server name of a QUIC Initial shows in the UDP flow's statistics.
TEST_P(RunnerUdpLab, TheQuicServerNameShowsInTheStatistics) {
  QUARN_UDP_LAB(lab, args({}));
  QUARN_REQUIRE_PROGRAM(listener::test::kOpenssl);
  const auto record = listener::test::capture_client_hello("quic.lab.test");
  ASSERT_GT(record.size(), 5u);
  const std::vector<std::uint8_t> hello(record.begin() + 5, record.end());
  const auto initial = listener::test::seal_initial(
      listener::kQuicV1, {1, 2, 3, 4, 5, 6, 7, 8}, listener::test::crypto_frame(0, hello.data(), hello.size()), 0, 1200);
  UdpScripts scripts;
  const std::string file = scripts.path("initial.bin");
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(initial.data()),
                                              static_cast<std::streamsize>(initial.size()));
  const auto r = lab.run_in("apps", "timeout 10 socat -u FILE:" + file + " UDP:203.0.113.7:443");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  std::string all;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (all.find("quic.lab.test") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    all.clear();
    for (const auto& c : connections(lab)) all += c + "\n";
  }
  EXPECT_NE(all.find("\"sniffHost\":\"quic.lab.test\""), std::string::npos) << all << lab.log();
  EXPECT_NE(all.find("\"type\":\"Inner\""), std::string::npos) << all;
}

// A 65,508-byte answer (the reader's buffer takes it) cannot become the
// IPv4 datagram the application expects: it is dropped and the next answer
// still arrives. A datagram from another address than the session's peer
// is dropped and counted.
TEST_P(RunnerUdpLab, AnAnswerTooLargeForTheApplicationIsDroppedAndLaterOnesArrive) {
  QUARN_UDP_LAB(lab, args({"--udp-reply-max", "65535"}));
  UdpScripts scripts;
  ASSERT_EQ(lab.run_in("srv", "ip addr add 10.201.0.3/24 dev vq-srv").exit_code, 0);
  auto huge = server(lab, scripts, "huge", 7100);
  auto spoof = server(lab, scripts, "spoof", 7102);
  // 203.0.113.66 stands for the server's IPv6 address.
  const auto h = lab.run_in("apps", "timeout 20 /usr/bin/python3 " + scripts.path("listen.py") + " 203.0.113.66 7100");
  EXPECT_NE(h.out.find("answer 5 small"), std::string::npos) << h.out << lab.log();
  EXPECT_EQ(h.out.find("answer 65508"), std::string::npos) << h.out;
  const auto s = lab.run_in("apps", "timeout 20 /usr/bin/python3 " + scripts.path("listen.py") + " 203.0.113.7 7102");
  EXPECT_NE(s.out.find("answer 4 real"), std::string::npos) << s.out;
  EXPECT_EQ(s.out.find("spoofed"), std::string::npos) << s.out;
  EXPECT_TRUE(lab.wait_log("TUN packet stack: UDP reply dropped: UDP datagram is too large", std::chrono::seconds(5)))
      << lab.log();
  lab.stop_tunlab();
  ASSERT_TRUE(lab.wait_log("tunlab: done", std::chrono::seconds(20))) << lab.log();
  EXPECT_GE(done_field(lab.log(), "foreign"), 1u) << lab.log();
  EXPECT_NE(lab.log().find("runner stopped result=ok"), std::string::npos) << lab.log();
}

// An answer longer than the reader's buffer (4,096 bytes by default) is
// dropped and counted, never delivered cut.
TEST_P(RunnerUdpLab, AnAnswerLongerThanTheBufferIsDroppedAndCounted) {
  QUARN_UDP_LAB(lab, args({}));
  UdpScripts scripts;
  auto big = server(lab, scripts, "big5000", 7101);
  const auto b = lab.run_in("apps", "timeout 20 /usr/bin/python3 " + scripts.path("listen.py") + " 203.0.113.7 7101");
  EXPECT_NE(b.out.find("answer 5 small"), std::string::npos) << b.out << lab.log();
  EXPECT_EQ(b.out.find("answer 5000"), std::string::npos) << b.out;
  EXPECT_EQ(b.out.find("answer 4096"), std::string::npos) << b.out;
  lab.stop_tunlab();
  ASSERT_TRUE(lab.wait_log("tunlab: done", std::chrono::seconds(20))) << lab.log();
  EXPECT_GE(done_field(lab.log(), "truncated"), 1u) << lab.log();
}

}  // namespace runner_udp_lab
}  // namespace quarn::test_support
