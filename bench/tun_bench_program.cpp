// The program rows of tun_bench: the built program with `tun.enable: true`
// in the TUN host lab (tests/app/tunhost.sh: the program and iperf3's client
// in one namespace, the server behind a veth), its own device, routes and
// bound DIRECT sockets: iperf3 with 1 and 8 streams each way through the
// running program, per stack (quarn; lwip and quarn with 3 engine lanes
// where this build runs them, else the reason; system and mixed, the host
// kernel terminating the TUN's TCP), each as a ratio to the same
// client to the server's veth address in the same run; and the time from
// start to "desktop TUN started", from a controller change of `tun.mtu` to
// its answer (a full stop and start), and from SIGTERM to the routes and
// device gone. `tun_bench --rows program` runs these rows alone.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/shell.h"
#include "bench/tun_bench_program.h"

namespace {

using quarn::bench::fresh_log;
using quarn::bench::ok;
using quarn::bench::output_to;
using quarn::bench::run;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

std::string tail(const std::string& path) {
  const std::string text = read_file(path);
  return text.size() > 400 ? text.substr(text.size() - 400) : text;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool wait_log(const std::string& path, const std::string& text, double limit) {
  const auto t0 = std::chrono::steady_clock::now();
  while (read_file(path).find(text) == std::string::npos) {
    if (seconds_since(t0) > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// iperf3 from eng to `ip` with `streams` streams; Mbit/s received.
double program_iperf(const std::string& eng, const char* ip, double seconds, bool reverse, int streams) {
  const std::string out = run("ip netns exec " + eng + " timeout " + std::to_string(int(seconds) + 30) +
                              " iperf3 -J -c " + ip + " -t " + std::to_string(int(seconds)) + " -P " +
                              std::to_string(streams) + (reverse ? " -R" : ""));
  std::smatch m;
  static const std::regex recv("\"sum_received\"\\s*:\\s*\\{[^}]*\"bits_per_second\"\\s*:\\s*([0-9.e+]+)");
  if (std::regex_search(out, m, recv)) return std::stod(m[1]) / 1e6;
  std::printf("  iperf3: %s\n", out.substr(0, 300).c_str());
  return 0;
}

}  // namespace

// Starts the built program in `eng` with `tun.enable: true`, the stack
// `stack` ("quarn-3-lanes" is quarn with its lanes from `env`), MTU `mtu` and
// `extra` appended to its `tun:` map; its log is under `dir`.
Program start_program(const std::string& eng, const std::string& dir, const std::string& stack,
                      const std::vector<std::string>& env, int mtu, const std::string& extra) {
  const std::string config = dir + "/config-" + stack + ".yaml";
  std::ofstream(config) << "log-level: info\nipv6: true\nexternal-controller: 127.0.0.1:19090\ntun:\n  enable: true\n"
                        << "  stack: " << (stack == "quarn-3-lanes" ? "quarn" : stack) << "\n  mtu: " << mtu << "\n"
                        << extra << "rules:\n  - MATCH,DIRECT\n";
  Program p;
  p.log = dir + "/program-" + stack + ".log";
  // Every MTU and the set-up rows start a program of the same stack under
  // the same log, whose last words are "desktop TUN started": emptied before
  // the fork, or the wait for the new program would end at once and the
  // first measurement would run before its routes (around the TUN).
  const int out = fresh_log(p.log);
  p.pid = ::fork();
  if (p.pid == 0) {
    output_to(out);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    ::setenv("NO_COLOR", "1", 1);
    ::setenv("HOME", dir.c_str(), 1);
    const std::string inner = "mount --bind " + dir + "/resolv.conf /etc/resolv.conf && exec " + QUARNCORE_PATH +
                              " -f " + config;
    ::execl("/bin/ip", "ip", "netns", "exec", eng.c_str(), "/bin/sh", "-c", inner.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out);
  return p;
}

// Whether the program reported its TUN started within `limit` seconds.
bool program_ready(const Program& p, double limit) { return wait_log(p.log, "desktop TUN started", limit); }

// SIGTERM, then waits until the program's routes and device are gone (at
// most 30 s); the seconds that took.
double stop_program(Program& p, const std::string& eng) {
  const auto s0 = std::chrono::steady_clock::now();
  ::kill(p.pid, SIGTERM);
  bool gone = false;
  while (!gone && seconds_since(s0) < 30) {
    gone = run("ip -n " + eng + " link show").find("utun") == std::string::npos &&
           run("ip -n " + eng + " route show proto 157").empty();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double to_gone = seconds_since(s0);
  ::waitpid(p.pid, nullptr, 0);
  p.pid = -1;
  return to_gone;
}

namespace {

// One stack's rows; 0 when they ran, 2 when this build does not run it.
int program_stack_rows(const std::string& eng, const std::string& dir, const std::string& stack,
                       const std::vector<std::string>& env, double stream_seconds) {
  const auto t0 = std::chrono::steady_clock::now();
  Program p = start_program(eng, dir, stack, env, 1500, "");
  int rc = 0;
  const bool started = program_ready(p, 60);
  const double to_ready = seconds_since(t0);
  if (!started) {
    std::string why = read_file(p.log);
    const auto at = why.find("tun-stage=");
    why = at == std::string::npos ? why.substr(0, 300) : why.substr(at - 1, why.find('\n', at) - at + 1);
    std::printf("program %s: not run by this build: %s\n", stack.c_str(), why.c_str());
    rc = 2;
  } else {
    const bool lanes = read_file(p.log).find("Linux engine lanes: injector-fed engine threads") != std::string::npos;
    if (stack == "quarn-3-lanes" && !lanes) {
      std::printf("program %s: the engine lanes did not start\n", stack.c_str());
      rc = 1;
    } else {
      std::printf("program %s: start to TUN ready %.3f s\n", stack.c_str(), to_ready);
      for (const int streams : {1, 8}) {
        if (!alive(p.pid)) break;
        for (const bool reverse : {true, false}) {
          const double tun = program_iperf(eng, "203.0.113.7", stream_seconds, reverse, streams);
          const double veth = program_iperf(eng, "10.201.0.2", stream_seconds, reverse, streams);
          std::printf("program %s iperf3 %d stream(s) %s Mbit/s: through the program %.0f, veth %.0f, ratio %.2f\n",
                      stack.c_str(), streams, reverse ? "download" : "upload", tun, veth, veth > 0 ? tun / veth : 0.0);
          if (tun <= 0 || veth <= 0) rc = 1;
        }
      }
      // A run whose program died measured the veth twice.
      if (!alive(p.pid)) {
        std::printf("program %s: the program ended during the rows: %s\n", stack.c_str(), tail(p.log).c_str());
        rc = 1;
      }
      // A controller change of the MTU: the TUN stops and starts again.
      const auto c0 = std::chrono::steady_clock::now();
      const std::string answer =
          run("ip netns exec " + eng + " curl -s --max-time 60 -X PATCH -H 'Content-Type: application/json' "
                                       "-w '%{http_code}' http://127.0.0.1:19090/configs -d '{\"tun\":{\"mtu\":1400}}'");
      std::printf("program %s: apply of a tun.mtu change to its answer %.3f s (%s)\n", stack.c_str(),
                  seconds_since(c0), answer.c_str());
    }
  }
  const double to_gone = stop_program(p, eng);
  if (rc != 2) std::printf("program %s: SIGTERM to routes and device gone %.3f s\n", stack.c_str(), to_gone);
  return rc;
}

}  // namespace

int program_rows(double stream_seconds) {
  const std::string script = std::string("/bin/sh ") + QUARN_TUNHOST_SCRIPT;
  const std::string suffix = "p" + std::to_string(::getpid());
  const std::string eng = "qte-" + suffix, srv = "qts-" + suffix;
  const std::string dir = "/tmp/tun_bench-program-" + suffix;
  // Geodata files exist, so the start-up fetch stays quiet.
  run("mkdir -p " + dir + "/.config/quarn && touch " + dir + "/.config/quarn/Country.mmdb " + dir +
      "/.config/quarn/GeoLite2-ASN.mmdb " + dir + "/.config/quarn/geosite.dat");
  std::ofstream(dir + "/resolv.conf") << "nameserver 10.201.0.2\n";
  if (!ok(script + " up " + suffix)) {
    std::fprintf(stderr, "tun_bench: cannot build the TUN host lab\n");
    run(script + " down " + suffix);
    return 1;
  }
  const pid_t server = ::fork();
  if (server == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl("/bin/ip", "ip", "netns", "exec", srv.c_str(), "/usr/bin/iperf3", "-s", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 500 && !ok("ip netns exec " + srv + " ss -ltnH 'sport = :5201' | grep -q LISTEN"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int rc = 0;
  struct Row {
    std::string stack;
    std::vector<std::string> env;
  };
  for (const Row& row : {Row{"quarn", {}}, Row{"quarn-3-lanes", {"QUARN_TUN_LWIP_SHARDS=3"}}, Row{"lwip", {}},
                         Row{"system", {}}, Row{"mixed", {}}}) {
    const int r = program_stack_rows(eng, dir, row.stack, row.env, stream_seconds);
    if (r == 1) rc = 1;
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  run(script + " down " + suffix);
  run("rm -rf " + dir);
  return rc;
}
