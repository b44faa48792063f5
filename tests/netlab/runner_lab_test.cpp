// The TUN packet-stack runner in the lab: tunlab --runner serves the TUN
// device through the runner, the own engine (one, four flow-hash or three
// with queue lanes) or lwIP (one shard, four, or three with queue lanes),
// the dispatcher and DIRECT, to nginx and socat in srv. The applications in
// apps reach virtual addresses that the dispatcher dials at the lab's
// server.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/netlab/lab_servers.h"
#include "tests/netlab/lwip_lab.h"
#include "tests/netlab/netlab.h"
#include "tests/support/scoped_env.h"
#include "tests/support/wait.h"
#include "tests/transport/test_pki.h"

namespace quarn::test_support {
namespace runner_lab {

#define QUARN_RUNNER_LAB(lab, ...)                   \
  QUARN_REQUIRE_NETLAB();                            \
  QUARN_REQUIRE_PROGRAM("/usr/bin/curl");            \
  QUARN_REQUIRE_PROGRAM("/usr/bin/socat");           \
  QUARN_REQUIRE_PROGRAM("/usr/sbin/nginx");          \
  QUARN_REQUIRE_PROGRAM("/usr/bin/sha256sum");       \
  QUARN_START_LAB(lab, __VA_ARGS__)

// How many flows the dispatcher routed so far (its route lines).
std::size_t routed(const NetLab& lab) {
  const std::string log = lab.log();
  std::size_t n = 0;
  for (std::size_t at = log.find("using DIRECT"); at != std::string::npos; at = log.find("using DIRECT", at + 1)) ++n;
  return n;
}

bool wait_routed(const NetLab& lab, std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (routed(lab) < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The test PKI's chain for "lab.test" in PEM files, and the root to trust.
struct LabTls {
  std::string chain;
  std::string key;
  std::string root;
};

LabTls lab_tls(const std::string& dir) {
  using transport::testing::CertOptions;
  using transport::testing::TestPki;
  const TestPki& pki = TestPki::get();
  CertOptions o;
  o.common_name = "lab.test";
  o.sans = {"DNS:lab.test"};
  const auto leaf = transport::testing::make_cert(o, &pki.intermediate);
  LabTls t{dir + "/lab.crt", dir + "/lab.key", dir + "/root.crt"};
  std::ofstream(t.chain) << leaf.cert_pem << pki.intermediate.cert_pem;
  std::ofstream(t.key) << leaf.key_pem;
  std::ofstream(t.root) << pki.root.cert_pem;
  return t;
}

// nginx in srv serving a file of `bytes` random bytes as /`name` over
// HTTPS for "lab.test" (the file is "runner-<tag>", the root
// "runner-www-<tag>").
struct TlsSite {
  TlsSite(const NetLab& lab, const std::string& tag, std::size_t bytes, const std::string& name = "big")
      : file(make_file("runner-" + tag, bytes)),
        root(linked_root("runner-www-" + tag, file.path, name)),
        tls(lab_tls(root)),
        nginx(lab, root, tls.chain, tls.key) {}
  std::string error_log() const { return read_text_file(root + "/error.log"); }

  const LabFile file;
  const std::string root;
  const LabTls tls;
  LabNginx nginx;

 private:
  static std::string linked_root(const std::string& dir, const std::string& file, const std::string& name) {
    const std::string root = lab_path(dir);
    run_command("mkdir -p " + root + " && ln -sf " + file + " " + root + "/" + name, true);
    return root;
  }
};

// The site's /big downloaded with curl in apps through both virtual
// addresses, IPv4 and IPv6, matches its hash.
void expect_https_downloads(const NetLab& lab, const TlsSite& site) {
  for (const char* address : {"203.0.113.7", "[2001:db8::7]"}) {
    const auto r = lab.run_in("apps", std::string("sh -c 'timeout 200 curl -sS --max-time 180 --cacert ") +
                                          site.tls.root + " --resolve lab.test:443:" + address +
                                          " https://lab.test/big | sha256sum'");
    EXPECT_EQ(first_word(r.out), site.file.sha256) << address << " download: " << r.out;
  }
}

struct Mode {
  const char* name;
  std::vector<std::string> args;
  const char* gather;
};

class RunnerLabTransfers : public ::testing::TestWithParam<Mode> {};

// HTTPS downloads through a virtual address and uploads into a socat sink
// arrive whole, over IPv4 and IPv6, in every stack arrangement; with
// gathered writes on and off.
TEST_P(RunnerLabTransfers, HttpsDownloadsAndUploadsMatchTheirHashes) {
  const Mode& mode = GetParam();
  ScopedEnv gather("QUARN_NETSTACK_GATHER", mode.gather);
  QUARN_RUNNER_LAB(lab, runner_args(mode.args));
  const TlsSite site(lab, std::string("big-") + mode.name + "-" + mode.gather, 30'000'000);
  ASSERT_TRUE(site.nginx.ready()) << site.error_log();
  expect_https_downloads(lab, site);
  const LabFile& big = site.file;
  EXPECT_EQ(upload(lab, big.path, "203.0.113.7", 9000), big.sha256) << "IPv4 upload";
  EXPECT_EQ(upload(lab, big.path, "[2001:db8::7]", 9001), big.sha256) << "IPv6 upload";
  ::unlink(big.path.c_str());
  if (std::find(mode.args.begin(), mode.args.end(), "lwip") != mode.args.end()) {
    EXPECT_EQ(wait_lwip_idle(lab), "held=0 bytes=0 pool_used=0") << "once every flow has ended";
  }
  lab.stop_tunlab();
  EXPECT_TRUE(lab.wait_log("tunlab: runner stopped result=ok", std::chrono::seconds(20))) << lab.log();
  EXPECT_EQ(lab.log().find("AddressSanitizer"), std::string::npos) << lab.log();
}

INSTANTIATE_TEST_SUITE_P(
    Stacks, RunnerLabTransfers,
    ::testing::Values(Mode{"one", {}, "on"}, Mode{"one", {}, "off"}, Mode{"flowhash4", {"--shards", "4"}, "on"},
                      Mode{"lanes2", {"--shards", "3", "--lanes"}, "on"},
                      Mode{"thread", {"--engine-thread"}, "on"}, Mode{"thread", {"--engine-thread"}, "off"},
                      Mode{"threads2", {"--engine-thread", "--shards", "2", "--lanes"}, "on"},
                      Mode{"lwip1", {"--stack", "lwip"}, "on"}, Mode{"lwip4", {"--stack", "lwip", "--shards", "4"}, "on"},
                      Mode{"lwiplanes2", {"--stack", "lwip", "--shards", "3", "--lanes"}, "on"}),
    [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name) + "_gather_" + info.param.gather; });

// The stack of the RunnerLab cases: its tunlab arguments, which come after
// a case's own (its shard count wins).
struct Stack {
  const char* name;
  std::vector<std::string> args;
};

class RunnerLab : public ::testing::TestWithParam<Stack> {
 protected:
  std::vector<std::string> args(std::vector<std::string> more) const {
    more.insert(more.end(), GetParam().args.begin(), GetParam().args.end());
    return runner_args(std::move(more));
  }
};

INSTANTIATE_TEST_SUITE_P(Stacks, RunnerLab,
                         ::testing::Values(Stack{"quarn", {}}, Stack{"lwip1", {"--stack", "lwip"}},
                                           Stack{"lwip4", {"--stack", "lwip", "--shards", "4"}}),
                         [](const ::testing::TestParamInfo<Stack>& info) { return std::string(info.param.name); });

// A live connection in the dispatcher's statistics carries the host the
// sniffer read from the TLS ClientHello, and the inbound type Inner.
TEST_P(RunnerLab, StatisticsShowTheSniffedHostAndInner) {
  QUARN_RUNNER_LAB(lab, args({}));
  const TlsSite site(lab, "stats", 4'000'000);
  ASSERT_TRUE(site.nginx.ready()) << site.error_log();
  // A slow download keeps the connection live while the list is taken.
  PeerProcess client("/bin/ip",
                     {"ip", "netns", "exec", lab.ns("apps"), "/usr/bin/curl", "-sS", "-o", "/dev/null", "--max-time",
                      "30", "--limit-rate", "200k", "--cacert", site.tls.root, "--resolve", "lab.test:443:203.0.113.7",
                      "https://lab.test/big"},
                     "/dev/null");
  ASSERT_TRUE(wait_routed(lab, 1)) << lab.log();
  // The route is logged before the dial completes and the connection joins
  // the statistics: list again until it shows (each listing ends with its
  // own "listed" line).
  std::smatch m;
  std::string log;
  bool listed = false;
  for (std::size_t listings = 1; listings <= 100 && !listed; ++listings) {
    ASSERT_EQ(::kill(lab.tunlab_pid(), SIGUSR1), 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count(log = lab.log(), "tunlab: connections listed") < listings) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << log;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    listed = std::regex_search(log, m, std::regex("tunlab: connection (\\{[^\\n]*\\})"));
    if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(listed) << log;
  const std::string json = m[1];
  EXPECT_NE(json.find("\"sniffHost\":\"lab.test\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"type\":\"Inner\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"destinationIP\":\"203.0.113.7\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"destinationPort\":443"), std::string::npos) << json;
}

// Long flows held open by a server in srv that sends nothing (each of its
// children reads until its flow ends, so none outlives the test); each
// client notes when it ended.
class HeldFlows {
 public:
  HeldFlows(const NetLab& lab, int port) : lab_(lab), port_(port) {
    marks_ = ::testing::TempDir() + "held-" + std::to_string(port) + "-" + std::to_string(::getpid());
    run_command("rm -rf " + marks_ + " && mkdir -p " + marks_, true);
    server_ = std::make_unique<PeerProcess>(
        "/bin/ip",
        std::vector<std::string>{"ip", "netns", "exec", lab.ns("srv"), "/usr/bin/socat",
                                 "TCP6-LISTEN:" + std::to_string(port) + ",reuseaddr,fork,ipv6only=0,backlog=128",
                                 "SYSTEM:cat >/dev/null"},
        "/dev/null");
    ready_ = wait_listening(lab, "srv", port);
  }
  ~HeldFlows() {
    // Each client is a session of its own: its shell, timeout and socat go
    // together (a flow the lab's end cut off would keep socat waiting).
    for (const auto& c : clients_) {
      if (c->pid() > 0) ::kill(-c->pid(), SIGTERM);
    }
    clients_.clear();
    server_.reset();
    run_command("rm -rf " + marks_, true);
  }
  bool ready() const { return ready_; }

  // Opens flow `i`; its mark file appears when the client ends.
  void open(int i) {
    clients_.push_back(std::make_unique<PeerProcess>(
        "/bin/ip",
        std::vector<std::string>{"ip", "netns", "exec", lab_.ns("apps"), "/usr/bin/setsid", "/bin/sh", "-c",
                                 "timeout 40 socat -u TCP:203.0.113.7:" + std::to_string(port_) + " - ; touch " +
                                     marks_ + "/" + std::to_string(i)},
        "/dev/null"));
  }
  bool ended(int i) const { return ::access((marks_ + "/" + std::to_string(i)).c_str(), F_OK) == 0; }
  // Whether flow `i` ended by `deadline`.
  bool ended_by(int i, std::chrono::steady_clock::time_point deadline) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return wait_until([&] { return ended(i); }, std::max(left, std::chrono::milliseconds(0)),
                      std::chrono::milliseconds(20));
  }

 private:
  const NetLab& lab_;
  int port_;
  std::string marks_;
  bool ready_ = false;
  std::unique_ptr<PeerProcess> server_;
  std::vector<std::unique_ptr<PeerProcess>> clients_;
};

// Opens flows 1 to 9 of `flows`, each routed before the next: with the cap
// at 8 the ninth evicts the first within 20 s, and the others stay open.
void evict_past_the_cap(const NetLab& lab, HeldFlows& flows) {
  for (int i = 1; i <= 9; ++i) {
    flows.open(i);
    ASSERT_TRUE(wait_routed(lab, static_cast<std::size_t>(i))) << "flow " << i << ": " << lab.log();
  }
  EXPECT_TRUE(flows.ended_by(1, std::chrono::steady_clock::now() + std::chrono::seconds(20))) << lab.log();
  for (int i = 2; i <= 9; ++i) EXPECT_FALSE(flows.ended(i)) << "flow " << i;
}

// Beside an idle held flow on `port`, a busy one to `port + 1` whose server
// writes a line every half second, 5 s in all, longer than an idle timeout
// of 2 s: the busy client gets every line, and the idle flow ends within
// 20 s of its start.
void idle_beside_busy(const NetLab& lab, int port) {
  HeldFlows idle(lab, port);
  ASSERT_TRUE(idle.ready());
  const std::string busy_port = std::to_string(port + 1);
  PeerProcess busy_server("/bin/ip",
                          {"ip", "netns", "exec", lab.ns("srv"), "/usr/bin/socat",
                           "TCP6-LISTEN:" + busy_port + ",reuseaddr,fork,ipv6only=0",
                           "SYSTEM:for i in 1 2 3 4 5 6 7 8 9 10; do echo line$i; sleep 0.5; done"},
                          "/dev/null");
  ASSERT_TRUE(wait_listening(lab, "srv", port + 1));
  const auto start = std::chrono::steady_clock::now();
  idle.open(1);
  const auto busy = lab.run_in("apps", "timeout 30 socat -u TCP:203.0.113.7:" + busy_port + " -");
  EXPECT_EQ(busy.exit_code, 0) << busy.out;
  EXPECT_EQ(count(busy.out, "line"), 10u) << busy.out;
  EXPECT_TRUE(idle.ended_by(1, start + std::chrono::seconds(20)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// With the cap at 8, a ninth flow evicts the least recently active one
// (the first), with one warning; the others stay open.
TEST_P(RunnerLab, TheTcpCapEvictsTheOldestFlowWithOneWarning) {
  QUARN_RUNNER_LAB(lab, args({"--connlimit-tcp", "8"}));
  HeldFlows flows(lab, 9300);
  ASSERT_TRUE(flows.ready());
  ASSERT_NO_FATAL_FAILURE(evict_past_the_cap(lab, flows));
  EXPECT_EQ(count(lab.log(), "TUN packet stack: TCP live-flow cap reached, evicting least-recently-active flow"), 1u)
      << lab.log();
}

// With an idle timeout of 2 s, a flow that carries nothing is closed; one
// that carries a line every half second stays until its server is done.
TEST_P(RunnerLab, TheIdleTimeoutClosesAnIdleFlowNotABusyOne) {
  QUARN_RUNNER_LAB(lab, args({"--connlimit-idle", "2"}));
  ASSERT_NO_FATAL_FAILURE(idle_beside_busy(lab, 9400));
}

// Stopping the runner with 50 live flows returns only once every flow task
// has ended: the dispatcher then tracks no connection. With engine threads
// (the primary's and a lane's) both are stopped and joined first.
class RunnerLabStop : public ::testing::TestWithParam<Mode> {};

TEST_P(RunnerLabStop, StoppingWithFiftyLiveFlowsEndsEveryFlow) {
  QUARN_RUNNER_LAB(lab, runner_args(GetParam().args));
  HeldFlows flows(lab, 9500);
  ASSERT_TRUE(flows.ready());
  for (int i = 1; i <= 50; ++i) flows.open(i);
  ASSERT_TRUE(wait_routed(lab, 50, std::chrono::seconds(60))) << lab.log();
  lab.stop_tunlab();
  ASSERT_TRUE(lab.wait_log("tunlab: done", std::chrono::seconds(20))) << lab.log();
  const std::string log = lab.log();
  EXPECT_NE(log.find("tunlab: runner stopped result=ok"), std::string::npos) << log;
  EXPECT_NE(log.find("tunlab: done connections=0"), std::string::npos) << log;
  EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
  if (GetParam().args.front() == "--engine-thread") {
    // The runner's report comes after the primary thread's stop.
    const std::size_t stopped = log.find("quarn-netstack engine thread stopped");
    EXPECT_NE(stopped, std::string::npos) << log;
    EXPECT_LT(stopped, log.find("tunlab: runner stopped result=ok")) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Stacks, RunnerLabStop,
                         ::testing::Values(Mode{"flowhash2", {"--shards", "2"}, "on"},
                                           Mode{"threads2", {"--engine-thread", "--shards", "2", "--lanes"}, "on"},
                                           Mode{"lwip2", {"--stack", "lwip", "--shards", "2"}, "on"}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

// ---- engine splice --------------------------------------------------------------------------

// DIRECT flows handed to the engine, which then copies the bytes between the
// TUN flow and the socket itself: in the runner's service task and on an
// engine thread.
class RunnerLabSplice : public ::testing::TestWithParam<Mode> {
 protected:
  std::vector<std::string> args(std::vector<std::string> more = {}) const {
    std::vector<std::string> a = GetParam().args;
    a.push_back("--splice");
    a.push_back("--log-relays");
    a.insert(a.end(), more.begin(), more.end());
    return runner_args(a);
  }
};

// How many flows ended as splices (the dispatcher's "engine relay" lines),
// and how many of those ended on an error.
std::size_t spliced(const std::string& log) { return count(log, "(engine relay)"); }
std::size_t splice_errors(const std::string& log) { return count(log, "engine relay error"); }

long long total(const std::string& log, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex("tunlab: done connections=[0-9]+ upload=([0-9]+) download=([0-9]+)"))) {
    return -1;
  }
  return std::stoll(m[key == "upload" ? 1 : 2]);
}

TEST_P(RunnerLabSplice, HttpsDownloadsAndUploadsMatchTheirHashes) {
  QUARN_RUNNER_LAB(lab, args());
  const TlsSite site(lab, std::string("splice-") + GetParam().name, 30'000'000);
  ASSERT_TRUE(site.nginx.ready()) << site.error_log();
  expect_https_downloads(lab, site);
  const LabFile& big = site.file;
  EXPECT_EQ(upload(lab, big.path, "203.0.113.7", 9000), big.sha256) << "IPv4 upload";
  ::unlink(big.path.c_str());
  lab.stop_tunlab();
  ASSERT_TRUE(lab.wait_log("tunlab: done", std::chrono::seconds(20))) << lab.log();
  EXPECT_GE(spliced(lab.log()), 3u) << lab.log();
  EXPECT_EQ(splice_errors(lab.log()), 0u) << lab.log();
  EXPECT_EQ(lab.log().find("AddressSanitizer"), std::string::npos) << lab.log();
}

// iperf3's byte counts of one run (-J): what its sender wrote and what its
// receiver read.
struct Iperf3Counts {
  long long sent = -1;
  long long received = -1;
};

Iperf3Counts iperf3_counts(const std::string& json) {
  Iperf3Counts c;
  std::smatch m;
  // Neither summary holds a nested object.
  if (std::regex_search(json, m, std::regex("\"sum_sent\"\\s*:\\s*\\{[^}]*\"bytes\"\\s*:\\s*([0-9]+)"))) {
    c.sent = std::stoll(m[1]);
  }
  if (std::regex_search(json, m, std::regex("\"sum_received\"\\s*:\\s*\\{[^}]*\"bytes\"\\s*:\\s*([0-9]+)"))) {
    c.received = std::stoll(m[1]);
  }
  return c;
}

// iperf3 moves the same bytes whether the engine splices or not, and the
// statistics count them in both modes: each direction's total lies between
// what iperf3's receiver read and what its sender wrote (plus the control
// connection's few kilobytes). The receiver stops reading once the sender
// says it is done, so what the engine had in flight then is written but never
// read: the bounds are what iperf3 itself reports, not a share of the total.
TEST_P(RunnerLabSplice, Iperf3TotalsAreTheSameSplicedAndNot) {
  QUARN_REQUIRE_PROGRAM("/usr/bin/iperf3");
  constexpr long long kControlBytes = 64 * 1024;
  for (const bool splice : {true, false}) {
    SCOPED_TRACE(splice ? "spliced" : "not spliced");
    std::vector<std::string> a = GetParam().args;
    if (splice) {
      a.push_back("--splice");
      a.push_back("--log-relays");
    }
    QUARN_RUNNER_LAB(lab, runner_args(a));
    Iperf3Counts up, down;
    for (const bool reverse : {false, true}) {
      Iperf3Server server(lab, 5201);
      ASSERT_TRUE(server.ready()) << reverse;
      const auto r = lab.run_in("apps", std::string("timeout 60 iperf3 -J -c 203.0.113.7 -p 5201 -n 50M") +
                                            (reverse ? " -R" : ""));
      ASSERT_EQ(r.exit_code, 0) << reverse << ": " << r.out;
      (reverse ? down : up) = iperf3_counts(r.out);
    }
    lab.stop_tunlab();
    ASSERT_TRUE(lab.wait_log("tunlab: done", std::chrono::seconds(20))) << lab.log();
    if (splice) {
      // iperf3 ends some of its flows with a reset: those splices end on an
      // error line instead.
      EXPECT_GE(spliced(lab.log()) + splice_errors(lab.log()), 2u) << lab.log();
      std::smatch m;
      const std::string log = lab.log();
      ASSERT_TRUE(std::regex_search(log, m, std::regex("closed: up=([0-9]+) down=([0-9]+) \\(engine relay\\)")))
          << log;
      EXPECT_GT(std::stoll(m[1]) + std::stoll(m[2]), 0) << log;
    }
    const long long ups = total(lab.log(), "upload");
    const long long downs = total(lab.log(), "download");
    // (iperf3 stops its sender near, not at, the byte count.)
    EXPECT_GT(up.received, 45'000'000) << up.sent;
    EXPECT_GT(down.received, 45'000'000) << down.sent;
    EXPECT_GE(ups, up.received) << lab.log();
    EXPECT_LE(ups, up.sent + kControlBytes) << lab.log();
    EXPECT_GE(downs, down.received) << lab.log();
    EXPECT_LE(downs, down.sent + kControlBytes) << lab.log();
  }
}

// A spliced flow that carries a line every half second outlives an idle
// timeout of 2 s; an idle spliced one closes.
TEST_P(RunnerLabSplice, TheIdleTimeoutClosesAnIdleSpliceNotABusyOne) {
  QUARN_RUNNER_LAB(lab, args({"--connlimit-idle", "2"}));
  ASSERT_NO_FATAL_FAILURE(idle_beside_busy(lab, 9410));
  // The busy flow's closing line follows its client's end.
  EXPECT_TRUE(lab.wait_log("(engine relay)", std::chrono::seconds(10))) << lab.log();
}

// Evicting a spliced flow at the cap resets its client.
TEST_P(RunnerLabSplice, EvictingASplicedFlowResetsItsClient) {
  QUARN_RUNNER_LAB(lab, args({"--connlimit-tcp", "8"}));
  HeldFlows flows(lab, 9310);
  ASSERT_TRUE(flows.ready());
  ASSERT_NO_FATAL_FAILURE(evict_past_the_cap(lab, flows));
}

// The server closes: the client gets its bytes and a FIN, and the splice
// ends without error. Closing a live spliced flow through the statistics
// ends it too.
TEST_P(RunnerLabSplice, AServerCloseEndsTheSpliceCleanlyAndTheControllersCloseAbortsIt) {
  QUARN_RUNNER_LAB(lab, args());
  PeerProcess once("/bin/ip",
                   {"ip", "netns", "exec", lab.ns("srv"), "/usr/bin/socat", "TCP6-LISTEN:9420,reuseaddr,ipv6only=0",
                    "SYSTEM:echo spliced-hello"},
                   "/dev/null");
  ASSERT_TRUE(wait_listening(lab, "srv", 9420));
  const auto r = lab.run_in("apps", "timeout 20 socat -u TCP:203.0.113.7:9420 -");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("spliced-hello"), std::string::npos) << r.out;
  ASSERT_TRUE(lab.wait_log("(engine relay)", std::chrono::seconds(10))) << lab.log();
  EXPECT_EQ(splice_errors(lab.log()), 0u) << lab.log();

  HeldFlows held(lab, 9421);
  ASSERT_TRUE(held.ready());
  held.open(1);
  ASSERT_TRUE(wait_routed(lab, 2)) << lab.log();
  // The flow is spliced once its dial is done; give the controller's close
  // a live splice to stop.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(::kill(lab.tunlab_pid(), SIGUSR2), 0);
    ended = lab.wait_log("closed by controller", std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(ended) << lab.log();
  EXPECT_TRUE(held.ended_by(1, std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

INSTANTIATE_TEST_SUITE_P(Drivers, RunnerLabSplice,
                         ::testing::Values(Mode{"service", {}, "on"}, Mode{"thread", {"--engine-thread"}, "on"}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

// ---- the benchmark matrix, as a smoke test --------------------------------------------------

// A subset of tun_bench's matrix, briefly: every cell completes a second of
// iperf3 each way and a download whose hash matches. Figures are the bench's.
class RunnerLabMatrixSmoke : public ::testing::TestWithParam<Mode> {};

TEST_P(RunnerLabMatrixSmoke, ACellCompletesWithIntactBytes) {
  QUARN_REQUIRE_PROGRAM("/usr/bin/iperf3");
  ScopedEnv gather("QUARN_NETSTACK_GATHER", GetParam().gather);
  QUARN_RUNNER_LAB(lab, runner_args(GetParam().args));
  const std::string tag = std::string("smoke-") + GetParam().name + "-" + GetParam().gather;
  const LabFile f = make_file("runner-" + tag, 3'000'000);
  const std::string root = lab_path("runner-www-" + tag);
  run_command("mkdir -p " + root + " && ln -sf " + f.path + " " + root + "/f", true);
  LabNginx nginx(lab, root);
  ASSERT_TRUE(nginx.ready()) << read_text_file(root + "/error.log");
  const auto r = lab.run_in("apps", "sh -c 'timeout 60 curl -sS --max-time 50 http://203.0.113.7/f | sha256sum'");
  EXPECT_EQ(first_word(r.out), f.sha256) << r.out;
  ASSERT_NO_FATAL_FAILURE(iperf3_each_way(lab, "timeout 30 iperf3 -c 203.0.113.7 -p 5201 -t 1", true));
  ::unlink(f.path.c_str());
  lab.stop_tunlab();
  EXPECT_TRUE(lab.wait_log("tunlab: runner stopped result=ok", std::chrono::seconds(20))) << lab.log();
}

INSTANTIATE_TEST_SUITE_P(
    Cells, RunnerLabMatrixSmoke,
    ::testing::Values(Mode{"queue", {"--direct"}, "on"}, Mode{"queue_splice", {"--direct", "--splice"}, "on"},
                      Mode{"thread", {"--engine-thread"}, "off"},
                      Mode{"thread_splice", {"--engine-thread", "--splice"}, "on"},
                      Mode{"flowhash4_splice", {"--direct", "--shards", "4", "--splice"}, "on"},
                      Mode{"thread_jumbo_splice", {"--engine-thread", "--splice", "--mtu", "15680"}, "on"},
                      Mode{"lwip2", {"--stack", "lwip", "--direct", "--shards", "2"}, "on"},
                      Mode{"lwip4_jumbo_zerocopy", {"--stack", "lwip", "--direct", "--shards", "4", "--mtu", "15680",
                                                     "--zerocopy"}, "on"}),
    [](const ::testing::TestParamInfo<Mode>& info) {
      return std::string(info.param.name) + "_gather_" + info.param.gather;
    });

// ---- engine threads -------------------------------------------------------------------------

// The CPU seconds a thread of `pid` named `name` has used so far (-1: no
// such thread).
double thread_cpu_seconds(pid_t pid, const std::string& name) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  const auto tasks = run_command("ls " + dir, true).out;
  std::istringstream ids(tasks);
  for (std::string tid; ids >> tid;) {
    if (first_word(read_text_file(dir + "/" + tid + "/comm")) != name) continue;
    const std::string stat = read_text_file(dir + "/" + tid + "/stat");
    // The fields after the command's closing parenthesis; utime and stime
    // are the 12th and 13th of them.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string w; rest >> w;) f.push_back(w);
    if (f.size() < 13) return -1;
    return static_cast<double>(std::stoll(f[11]) + std::stoll(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return -1;
}

// With two lanes on engine threads, the flows the primary's reader steers
// to the second engine pass its injector: counted in its thread's line.
TEST(RunnerLabEngineThread, StatisticsLinesEveryFiveSecondsAndTheSecondLanesInjector) {
  ScopedEnv stats("QUARN_NETSTACK_CYCLE_STATS", "1");
  QUARN_RUNNER_LAB(lab, runner_args({"--engine-thread", "--shards", "2", "--lanes"}));
  const TlsSite site(lab, "threads", 2'000'000, "f");
  ASSERT_TRUE(site.nginx.ready()) << site.error_log();
  const LabFile& f = site.file;
  // Flows from consecutive ports: both engines get some (the flow hash of
  // two engines follows the low bits, and the kernel's ephemeral ports often
  // step by two).
  for (int i = 0; i < 8; ++i) {
    const auto r = lab.run_in("apps", std::string("sh -c 'timeout 60 curl -sS --max-time 50 --local-port ") +
                                          std::to_string(41000 + i) + " --cacert " + site.tls.root +
                                          " --resolve lab.test:443:203.0.113.7 https://lab.test/f | sha256sum'");
    EXPECT_EQ(first_word(r.out), f.sha256) << r.out;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const auto have_all = [&] {
    const std::string log = lab.log();
    return log.find("quarn-netstack latency label=cycle") != std::string::npos &&
           log.find("quarn-netstack latency label=flush") != std::string::npos &&
           log.find("quarn-netstack egress packet pool label=packet_pool") != std::string::npos &&
           std::regex_search(log, std::regex("quarn-netstack engine thread waits=[0-9]+ .*injected_frames=[1-9]"));
  };
  while (!have_all() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(have_all()) << lab.log();
  EXPECT_NE(lab.log().find("quarn-netstack engine thread drives the primary stack"), std::string::npos);
  lab.stop_tunlab();
  EXPECT_TRUE(lab.wait_log("tunlab: runner stopped result=ok", std::chrono::seconds(20))) << lab.log();
  EXPECT_NE(lab.log().find("quarn-netstack engine thread stopped"), std::string::npos) << lab.log();
  EXPECT_EQ(lab.log().find("AddressSanitizer"), std::string::npos) << lab.log();
  ::unlink(f.path.c_str());
}

// An engine thread with nothing to do sleeps: under 1 % of a core over 10 s.
TEST(RunnerLabEngineThread, AnIdleEngineThreadUsesUnderOnePercentCpu) {
  QUARN_RUNNER_LAB(lab, runner_args({"--engine-thread"}));
  const double before = thread_cpu_seconds(lab.tunlab_pid(), "quarn-engine-0");
  ASSERT_GE(before, 0) << "no engine thread in tunlab";
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(10));  // the measured span, not a wait for a condition
  const double used = thread_cpu_seconds(lab.tunlab_pid(), "quarn-engine-0") - before;
  const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(used / span, 0.01) << used << " s of CPU in " << span << " s";
}

}  // namespace runner_lab
}  // namespace quarn::test_support
