#include "tests/app/tun_flood_lab.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "tests/app/process.h"
#include "tests/support/nginx.h"
#include "tests/support/run_command.h"
#include "tests/support/files.h"

#ifndef QUARNCORE_PATH
#error "QUARNCORE_PATH must name the built program"
#endif
#ifndef QUARN_TUNHOST_SCRIPT
#error "QUARN_TUNHOST_SCRIPT must name tests/app/tunhost.sh"
#endif

namespace quarn::flood_lab {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::run_command;
using testing_support::ChildProcess;
using testing_support::ProcessOptions;

// The server address behind the uplink (srv's loopback), and one nothing
// answers at: srv does not forward, so datagrams to it vanish without an
// ICMP error that would end their flows early.
constexpr const char* kServer = "203.0.113.7";
constexpr const char* kBlackHole = "203.0.113.9";
// An address of the TUN's own network (198.18.0.1/30) that is not the
// device's: answers to it go nowhere.
constexpr const char* kSpoofedSource = "198.18.0.2";
constexpr int kHoldPort = 9000;
constexpr std::size_t kProbeBytes = 1024 * 1024;
// How long after the burst's end its memory may take to go back: far less
// than the quiet time after which the engine trims anyway.
constexpr auto kMemoryBack = std::chrono::seconds(10);
// The wait for the UDP tables' last sessions after the flows idled out.
constexpr auto kUdpTablesGone = std::chrono::seconds(60);

std::string sh(const std::string& command) { return run_command(command, true).out; }

std::string read_file(const fs::path& p) {
  return quarn::test_support::slurp_file(p);
}

bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!ready()) {
    if (Clock::now() >= deadline) return ready();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"), or -1.
long status_kib(pid_t pid, const std::string& field) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

long descriptors_of(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// Alive: the process exists and is no zombie.
bool alive(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::size_t count_lines(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// The warning and error lines of `text`; the first kKeptWarnings of them
// join `kept`.
constexpr std::size_t kKeptWarnings = 100;
std::size_t count_warnings(const std::string& text, std::string* kept) {
  static const std::regex level("\\b(WARN|ERROR)\\b");
  std::size_t n = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!std::regex_search(line, level)) continue;
    if (++n <= kKeptWarnings && kept != nullptr) *kept += line + "\n";
  }
  return n;
}

std::string last_lines(const std::string& text, std::size_t bytes = 3000) {
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

// Sends COUNT packets to HOST at RATE a second and says when half are out:
// with MODE "udp" one-datagram flows from one socket to consecutive ports
// from FIRST; with MODE "syn" pure TCP SYNs to port 80 from the spoofed
// SOURCE over a raw socket, the source port counting up from FIRST. Unlike
// a counted hping3, which also stops once it has seen COUNT packets come
// back (the answers to a spoofed source come back through the device it
// watches), it sends every one however busy the machine is.
constexpr const char* kPacedSender = R"(import socket, struct, sys, time
mode, host, first, count, rate = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
def fold(data):
    total = sum(struct.unpack('!%dH' % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xffff) + (total >> 16)
    return ~total & 0xffff
if mode == 'udp':
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    def send(i):
        s.sendto(b'flood', (host, first + i))
else:
    src, dst = socket.inet_aton(sys.argv[6]), socket.inet_aton(host)
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    def send(i):
        tcp = struct.pack('!HHIIBBHHH', first + i % (65536 - first), 80, i * 7919, 0, 5 << 4, 0x02, 64240, 0, 0)
        tcp = tcp[:16] + struct.pack('!H', fold(src + dst + struct.pack('!BBH', 0, 6, len(tcp)) + tcp)) + tcp[18:]
        ip = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(tcp), i & 0xffff, 0, 64, 6, 0, src, dst)
        s.sendto(ip[:10] + struct.pack('!H', fold(ip)) + ip[12:] + tcp, (host, 0))
t0 = time.monotonic()
for i in range(count):
    ahead = t0 + i / rate - time.monotonic()
    if ahead > 0:
        time.sleep(ahead)
    try:
        send(i)
    except OSError:
        pass
    if i + 1 == count // 2:
        print('half', flush=True)
print('sent %d in %.1f s' % (count, time.monotonic() - t0), flush=True)
)";

// Opens COUNT connections at once, reports how many were established and
// holds them until it is stopped.
constexpr const char* kIdleClient = R"(import resource, select, signal, socket, sys, time
host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
poller = select.poll()
pending = {}
for _ in range(count):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    s.connect_ex((host, port))
    pending[s.fileno()] = s
    poller.register(s, select.POLLOUT)
held = []
deadline = time.monotonic() + 90
while pending and time.monotonic() < deadline:
    for fd, _ in poller.poll(1000):
        s = pending.pop(fd, None)
        if s is None:
            continue
        poller.unregister(fd)
        if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
            held.append(s)
        else:
            s.close()
print('held %d of %d' % (len(held), count), flush=True)
signal.pause()
)";

// Accepts every connection and keeps it, reading nothing.
constexpr const char* kHoldServer = R"(import resource, socket, sys
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('0.0.0.0', int(sys.argv[1])))
s.listen(4096)
print('listening', flush=True)
held = []
while True:
    held.append(s.accept()[0])
)";

class Lab {
 public:
  Lab(const std::string& stack, const Scale& scale, std::string extra_config = {})
      : stack_(stack), scale_(scale), extra_config_(std::move(extra_config)) {
    static std::atomic<int> runs{0};
    suffix_ = std::to_string(::getpid()) + "f" + std::to_string(++runs);
    dir_ = fs::temp_directory_path() / ("quarn-flood-" + suffix_);
  }
  ~Lab() {
    if (program_) {
      program_->send_signal(SIGTERM);
      program_->finish(20s);
    }
    program_.reset();
    holder_.reset();
    nginx_.reset();
    if (up_) run_command(script() + " down " + suffix_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // The namespaces, nginx with the probe file, the program on the stack.
  std::string set_up() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::create_directories(dir_ / "www");
    fs::create_directories(dir_ / ".config/quarn");
    // Geodata files exist, so the start-up fetch stays quiet.
    for (const char* f : {"Country.mmdb", "GeoLite2-ASN.mmdb", "geosite.dat"}) std::ofstream(dir_ / ".config/quarn" / f);
    const auto made = run_command("head -c " + std::to_string(kProbeBytes) + " /dev/urandom > " +
                                      (dir_ / "www/probe.bin").string() + " && sha256sum " +
                                      (dir_ / "www/probe.bin").string(),
                                  true);
    if (made.exit_code != 0 || made.out.size() < 64) return "cannot make the probe file: " + made.out;
    probe_sha_ = made.out.substr(0, 64);
    std::ofstream(dir_ / "resolv.conf") << "nameserver 10.201.0.2\n";
    const auto up = run_command(script() + " up " + suffix_, true);
    if (up.exit_code != 0) return "tunhost.sh up failed: " + up.out;
    up_ = true;

    const std::string d = dir_.string();
    std::ofstream(dir_ / "nginx.conf") << test_support::nginx_conf(
        d, "  server { listen 80; root " + d + "/www; }\n");
    nginx_ = start_in("srv", {"/usr/sbin/nginx", "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"});
    if (!wait_for([&] { return listening("srv", 80); }, 20s)) return "nginx did not listen: " + read_file(dir_ / "error.log");

    std::ofstream(dir_ / "config.yaml") << "log-level: info\nipv6: true\ntun:\n  enable: true\n  mtu: 1500\n  stack: " +
                                               stack_ + "\n" + extra_config_ + "rules:\n  - MATCH,DIRECT\n";
    ProcessOptions o;
    o.cwd = d;
    o.env["HOME"] = d;
    o.env["XDG_CONFIG_HOME"] = std::nullopt;
    const std::string inner = "ulimit -n " + std::to_string(scale_.descriptor_limit) + " && mount --bind " + d +
                              "/resolv.conf /etc/resolv.conf && exec " + QUARNCORE_PATH + " -f " + d +
                              "/config.yaml > " + log_path() + " 2>&1";
    o.args = {"netns", "exec", ns("eng"), "/bin/sh", "-c", inner};
    program_ = std::make_unique<ChildProcess>("/bin/ip", o);
    if (!wait_for([&] { return log().find("desktop TUN started") != std::string::npos || !alive(pid()); }, 90s) ||
        !alive(pid())) {
      return "the program did not start: " + last_lines(log());
    }
    device_ = [&] {
      std::smatch m;
      const std::string links = sh("ip -n " + ns("eng") + " -o link show");
      return std::regex_search(links, m, std::regex("(utun[0-9]+)")) ? m[1].str() : std::string();
    }();
    if (device_.empty()) return "no TUN device: " + sh("ip -n " + ns("eng") + " -o link show");
    // A device queue that holds about a second of the floods, so that the
    // engine, not the queue, meets them on a busy machine.
    run_command("ip -n " + ns("eng") + " link set dev " + device_ + " txqueuelen 10000");
    if (const std::string first = probe_until(Clock::now() + 60s, nullptr); !first.empty()) {
      return "the probe failed before the burst: " + first + "\n" + last_lines(log());
    }
    return {};
  }

  Figures run(Burst burst) {
    Figures f;
    f.descriptor_limit = scale_.descriptor_limit;
    f.rss_start_kib = status_kib(pid(), "VmRSS");
    const std::size_t log_start = log().size();

    std::atomic<bool> sampling{true};
    const long peak_start = descriptors_of(pid());
    std::atomic<long> peak{peak_start};
    std::thread sampler([&] {
      while (sampling.load()) {
        const long n = descriptors_of(pid());
        if (n > peak.load()) peak.store(n);
        std::this_thread::sleep_for(20ms);
      }
    });

    std::string error;
    std::unique_ptr<ChildProcess> load = start_burst(burst, error);
    if (load && !error.empty()) load.reset();
    if (load) {
      if (!under_way(burst, *load)) error = "the burst never got under way";
      f.probe_during = error.empty() ? probe_until(Clock::now() + 90s, &f.probe_during_attempts) : error;
      if (burst == Burst::IdleTcp) load->send_signal(SIGTERM);
      const auto done = load->finish(burst_time(burst) + 120s);
      f.burst_report = done.out + done.err;
      std::smatch m;
      const std::string hping = read_file(hping3_log());
      static const std::regex sent("([0-9]+) packets transmitted, ([0-9]+) packets received");
      if (std::regex_search(hping, m, sent)) f.burst_report = m[0].str();
      while (!f.burst_report.empty() && f.burst_report.back() == '\n') f.burst_report.pop_back();
      for (char& c : f.burst_report) c = c == '\n' ? ';' : c;
      f.probe_after = probe_until(Clock::now() + 90s, nullptr);
      // The held connections closed: their descriptors go back (and their
      // memory with them) before the size after is read.
      if (burst == Burst::IdleTcp) wait_for([&] { return descriptors_of(pid()) <= peak_start + 32; }, 30s);
    } else {
      f.failure = "cannot start the burst: " + error;
    }
    sampling = false;
    sampler.join();
    f.alive = alive(pid());
    f.peak_descriptors = peak.load();
    f.rss_peak_kib = status_kib(pid(), "VmHWM");
    // The memory the burst took goes back once its flows have gone (the
    // trim runs on the blocking pool): the size after is read once it is
    // within the bound (or the wait is up) and has stopped falling.
    const long bound = scale_.rss_after_bound(stack_, burst);
    wait_for([&] { return rss_now() - f.rss_start_kib <= bound; }, kMemoryBack);
    f.rss_after_kib = fallen_rss();
    const std::string text = log();
    const std::string burst_log = text.size() > log_start ? text.substr(log_start) : std::string();
    f.log_lines = count_lines(burst_log);
    f.warning_lines = count_warnings(burst_log, &f.warnings);
    if (!f.alive || !f.probe_during.empty() || !f.probe_after.empty()) f.log_tail = last_lines(text);
    return f;
  }

  // `flows` more one-datagram flows to the black hole (from port `first`
  // on), sent and held: the resident memory once it has stopped growing.
  // Empty when it worked.
  std::string hold_udp_flows(unsigned first, unsigned flows, long& loaded_kib) {
    const long fds_before = descriptors_of(pid());
    auto sender = start_in("eng", {"/usr/bin/python3", write_script("paced_sender.py", kPacedSender), "udp",
                                   kBlackHole, std::to_string(first), std::to_string(flows), "2000"});
    const auto sent = sender->finish(std::chrono::seconds(flows / 2000 + 60));
    if (!sent.exited || sent.exit_code != 0) return "the sender failed: " + sent.out + sent.err;
    // Every flow holds its outbound's socket while it lives.
    if (!wait_for([&] { return descriptors_of(pid()) >= fds_before + flows * 9 / 10; }, 30s)) {
      return "the flows never held their sockets: " + std::to_string(descriptors_of(pid())) + " descriptors";
    }
    loaded_kib = settled_rss();
    return {};
  }

  // Waits until the descriptors are back to `fds` (give or take a few the
  // engine opens on its own), the held flows having idled out.
  std::string wait_idled_out(long fds) {
    if (!wait_for([&] { return descriptors_of(pid()) <= fds + 32; }, 120s)) {
      return "the flows did not idle out: " + std::to_string(descriptors_of(pid())) + " descriptors, " +
             std::to_string(fds) + " before";
    }
    return {};
  }

  long descriptors() const { return descriptors_of(pid()); }
  void wait_rss_at_most(long kib, std::chrono::milliseconds limit) const {
    wait_for([&] { return rss_now() <= kib; }, limit);
  }
  // The resident size once it has grown by less than 64 KiB in a second
  // (30 s at most).
  long settled_rss() const {
    long last = rss_now();
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(1s);
      const long now = rss_now();
      if (now - last < 64) return now;
      last = now;
    }
    return last;
  }

  long rss_now() const { return status_kib(pid(), "VmRSS"); }
  // The resident size once it has fallen by less than 256 KiB in half a
  // second (kMemoryBack at most): what a trim under way still gives back
  // counts.
  long fallen_rss() const {
    const auto deadline = Clock::now() + kMemoryBack;
    long last = rss_now();
    while (Clock::now() < deadline) {
      std::this_thread::sleep_for(500ms);
      const long now = rss_now();
      if (last - now < 256) return now;
      last = now;
    }
    return last;
  }

 private:
  static std::string script() { return std::string("/bin/sh ") + QUARN_TUNHOST_SCRIPT; }
  std::string ns(const std::string& role) const { return (role == "eng" ? "qte-" : "qts-") + suffix_; }
  std::string log_path() const { return (dir_ / "program.log").string(); }
  std::string log() const { return read_file(log_path()); }
  pid_t pid() const { return program_ ? program_->pid() : -1; }

  std::string write_script(const char* name, const char* text) const {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }

  std::unique_ptr<ChildProcess> start_in(const std::string& role, std::vector<std::string> argv) const {
    ProcessOptions o;
    o.args = {"netns", "exec", ns(role)};
    o.args.insert(o.args.end(), argv.begin(), argv.end());
    return std::make_unique<ChildProcess>("/bin/ip", o);
  }

  bool listening(const std::string& role, int port) const {
    return sh("ip netns exec " + ns(role) + " ss -ltnH 'sport = :" + std::to_string(port) + "'").find("LISTEN") !=
           std::string::npos;
  }

  // A counter of the device ("tx_packets": what the kernel handed the
  // engine).
  unsigned long long device_counter(const char* name) const {
    const std::string n =
        sh("ip netns exec " + ns("eng") + " cat /sys/class/net/" + device_ + "/statistics/" + name);
    return n.empty() || !std::isdigit(static_cast<unsigned char>(n[0])) ? 0ULL : std::stoull(n);
  }
  unsigned long long to_engine() const { return device_counter("tx_packets"); }

  // The probe once: empty when it arrived whole.
  std::string probe() const {
    const fs::path got = dir_ / "got.bin";
    std::error_code ec;
    fs::remove(got, ec);
    const auto r = run_command("ip netns exec " + ns("eng") + " curl -s --max-time 30 -o " + got.string() +
                                   " -w '%{http_code}' http://" + kServer + "/probe.bin");
    if (r.exit_code != 0) return "curl exit status " + std::to_string(r.exit_code) + " (HTTP status " + r.out + ")";
    if (r.out != "200") return "HTTP status " + r.out;
    const std::string sum = sh("sha256sum " + got.string()).substr(0, 64);
    return sum == probe_sha_ ? std::string() : "sha256 " + sum + " is not the file's";
  }

  // The probe, retried until it arrives whole or `deadline` passes: empty,
  // or the last failure with the number of attempts.
  std::string probe_until(Clock::time_point deadline, unsigned* attempts) const {
    std::string last;
    unsigned n = 0;
    do {
      ++n;
      last = probe();
      if (last.empty()) break;
      // A refused or reset connection fails at once: the next attempt a
      // moment later, as a client's own retry would.
      std::this_thread::sleep_for(250ms);
    } while (Clock::now() < deadline);
    if (attempts != nullptr) *attempts = n;
    return last.empty() ? last : last + " (after " + std::to_string(n) + " attempts)";
  }

  std::chrono::seconds burst_time(Burst burst) const {
    const auto gap_time = [](unsigned count, unsigned gap_us, unsigned seconds) {
      return std::chrono::seconds(gap_us == 0 ? seconds : static_cast<unsigned>(std::uint64_t(count) * gap_us / 1000000));
    };
    switch (burst) {
      case Burst::UdpFlows: return std::chrono::seconds(scale_.udp_flows / std::max(1u, scale_.udp_flows_per_second));
      case Burst::SpoofedSyns: return gap_time(scale_.spoofed_syns, scale_.spoofed_gap_us, 0);
      case Burst::IdleTcp: return 90s;
      case Burst::SynFlood: return gap_time(scale_.syn_flood, scale_.syn_flood_gap_us, scale_.syn_flood_seconds);
      case Burst::EchoFlood: return gap_time(scale_.echo_flood, scale_.echo_flood_gap_us, scale_.echo_flood_seconds);
    }
    return 0s;
  }

  // hping3 in eng towards the server: COUNT packets GAP µs apart, or a
  // flood for SECONDS when GAP is 0.
  std::unique_ptr<ChildProcess> hping3(std::vector<std::string> args, unsigned count, unsigned gap_us,
                                       unsigned seconds) const {
    // hping3 writes a line per answer even when quiet: into a file, so that
    // a full pipe never slows it down (its statistics end the file).
    // hping3 stops at `count` packets sent or answers seen, whichever
    // comes first (answers to a spoofed source pass the device it watches).
    std::string command = gap_us == 0 ? "exec timeout " + std::to_string(seconds) + " /usr/sbin/hping3 -q --flood"
                                      : "exec /usr/sbin/hping3 -q -i u" + std::to_string(gap_us) + " -c " +
                                            std::to_string(count);
    for (const std::string& a : args) command += " " + a;
    command += std::string(" ") + kServer + " > " + hping3_log() + " 2>&1";
    return start_in("eng", {"/bin/sh", "-c", command});
  }
  std::string hping3_log() const { return (dir_ / "hping3.log").string(); }

  std::unique_ptr<ChildProcess> start_burst(Burst burst, std::string& error) {
    const auto python = [&](const char* name, const char* text, std::vector<std::string> args) {
      std::vector<std::string> argv{"/usr/bin/python3", write_script(name, text)};
      argv.insert(argv.end(), args.begin(), args.end());
      return argv;
    };
    before_ = to_engine();
    switch (burst) {
      case Burst::UdpFlows:
        return start_in("eng", python("paced_sender.py", kPacedSender,
                                      {"udp", kBlackHole, "20000", std::to_string(scale_.udp_flows),
                                       std::to_string(scale_.udp_flows_per_second)}));
      case Burst::SpoofedSyns:
        return start_in("eng", python("paced_sender.py", kPacedSender,
                                      {"syn", kServer, "1024", std::to_string(scale_.spoofed_syns),
                                       std::to_string(1000000 / std::max(1u, scale_.spoofed_gap_us)), kSpoofedSource}));
      case Burst::IdleTcp: {
        holder_ = start_in("srv", python("hold_server.py", kHoldServer, {std::to_string(kHoldPort)}));
        if (!holder_->wait_for_stdout("listening", 20s)) {
          error = "the holding server did not listen: " + holder_->err();
          return nullptr;
        }
        return start_in("eng", python("idle_tcp.py", kIdleClient,
                                      {kServer, std::to_string(kHoldPort), std::to_string(scale_.idle_tcp)}));
      }
      case Burst::SynFlood:
        return hping3({"-S", "--rand-source", "-p", "80"}, scale_.syn_flood, scale_.syn_flood_gap_us,
                      scale_.syn_flood_seconds);
      case Burst::EchoFlood:
        return hping3({"-1"}, scale_.echo_flood, scale_.echo_flood_gap_us, scale_.echo_flood_seconds);
    }
    return nullptr;
  }

  // The packets a counted hping3 burst sends (0: a timed flood, or no
  // hping3 burst).
  unsigned counted_packets(Burst burst) const {
    switch (burst) {
      case Burst::SynFlood: return scale_.syn_flood_gap_us == 0 ? 0 : scale_.syn_flood;
      case Burst::EchoFlood: return scale_.echo_flood_gap_us == 0 ? 0 : scale_.echo_flood;
      default: return 0;
    }
  }

  // Waits until the burst is well under way: half the datagrams sent, every
  // connection opened, or a fifth of the packets (20,000 of a flood) through
  // the device.
  bool under_way(Burst burst, ChildProcess& load) {
    const auto limit = burst_time(burst) * 3 + 60s;
    switch (burst) {
      case Burst::UdpFlows:
      case Burst::SpoofedSyns: return load.wait_for_stdout("half", limit);
      case Burst::IdleTcp: return load.wait_for_stdout("held", limit);
      default: break;
    }
    const unsigned count = counted_packets(burst);
    const unsigned long long want = count == 0 ? 20000 : count / 5;
    return wait_for([&] { return to_engine() - before_ >= want; }, limit);
  }

  std::string stack_;
  Scale scale_;
  std::string extra_config_;
  std::string suffix_;
  fs::path dir_;
  bool up_ = false;
  std::string probe_sha_;
  std::string device_;
  unsigned long long before_ = 0;
  std::unique_ptr<ChildProcess> nginx_;
  std::unique_ptr<ChildProcess> holder_;
  std::unique_ptr<ChildProcess> program_;
};

}  // namespace

const char* burst_name(Burst burst) {
  switch (burst) {
    case Burst::UdpFlows: return "udp_flows";
    case Burst::SpoofedSyns: return "spoofed_syns";
    case Burst::IdleTcp: return "idle_tcp";
    case Burst::SynFlood: return "syn_flood";
    case Burst::EchoFlood: return "echo_flood";
  }
  return "burst";
}

// Of 1,024 descriptors 896 are the flows': 448 TUN TCP flows, 224
// system-stack connections, 294 UDP NAT sessions, 280 UDP reply readers,
// 112 Echo sockets. Each burst goes well past its table's bound; the Echo
// flood past the 1,000 requests a second one source may send. The
// sanitized build keeps what it frees in quarantine, hence its wide memory
// bounds.
Scale Scale::short_run() {
  return Scale{.descriptor_limit = 1024, .udp_flows = 1200, .udp_flows_per_second = 400,
               .spoofed_syns = 20000, .spoofed_gap_us = 300, .idle_tcp = 640,
               .syn_flood = 20000, .syn_flood_gap_us = 150, .echo_flood = 10000, .echo_flood_gap_us = 100,
               .rss_peak_growth_kib = 256 * 1024, .rss_after_growth_kib = 256 * 1024, .warning_lines = 100,
               .rss_after_growth_of = {}};
}

Scale Scale::full_size() {
  return Scale{.descriptor_limit = 20000, .udp_flows = 30000, .udp_flows_per_second = 1300,
               .spoofed_syns = 100000, .spoofed_gap_us = 80, .idle_tcp = 12000, .syn_flood_seconds = 25,
               .echo_flood_seconds = 20, .rss_peak_growth_kib = 512 * 1024, .rss_after_growth_kib = 256 * 1024,
               .warning_lines = 300,
               // Once the held connections have closed their memory goes back.
               .rss_after_growth_of = {{"quarn", Burst::IdleTcp, 32 * 1024},
                                       {"lwip", Burst::IdleTcp, 32 * 1024},
                                       {"system", Burst::IdleTcp, 32 * 1024},
                                       {"mixed", Burst::IdleTcp, 32 * 1024}}};
}

std::vector<std::string> required_programs() {
  return {"/bin/ip", "/usr/sbin/nginx", "/usr/bin/curl", "/usr/bin/python3", "/usr/sbin/hping3", "/usr/bin/timeout",
          "/usr/bin/sha256sum"};
}

std::string missing_program() {
  for (const std::string& p : required_programs()) {
    if (::access(p.c_str(), X_OK) != 0) return p;
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun";
  return {};
}

Figures run_flood(const std::string& stack, Burst burst, const Scale& scale) {
  Lab lab(stack, scale);
  Figures f;
  if (std::string failure = lab.set_up(); !failure.empty()) {
    f.failure = std::move(failure);
  } else {
    f = lab.run(burst);
  }
  f.stack = stack;
  f.burst = burst;
  return f;
}

long Scale::rss_after_bound(const std::string& stack, Burst burst) const {
  for (const AfterBound& b : rss_after_growth_of) {
    if (b.stack == stack && b.burst == burst) return b.rss_after_growth_kib;
  }
  return rss_after_growth_kib;
}

std::vector<std::string> shortfalls(const Figures& f, const Scale& scale) {
  std::vector<std::string> out;
  if (!f.failure.empty()) out.push_back("not run: " + f.failure);
  if (!f.alive) out.push_back("the engine is gone");
  if (!f.probe_during.empty()) out.push_back("probe during the burst: " + f.probe_during);
  if (!f.probe_after.empty()) out.push_back("probe after the burst: " + f.probe_after);
  if (f.peak_descriptors <= 0 || f.peak_descriptors >= static_cast<long>(f.descriptor_limit)) {
    out.push_back("peak descriptors " + std::to_string(f.peak_descriptors) + " not below the limit " +
                  std::to_string(f.descriptor_limit));
  }
  if (f.rss_peak_kib - f.rss_start_kib > scale.rss_peak_growth_kib) {
    out.push_back("RSS peak grew " + std::to_string((f.rss_peak_kib - f.rss_start_kib) / 1024) + " MiB, over " +
                  std::to_string(scale.rss_peak_growth_kib / 1024));
  }
  if (const long bound = scale.rss_after_bound(f.stack, f.burst); f.rss_after_kib - f.rss_start_kib > bound) {
    out.push_back("RSS after grew " + std::to_string((f.rss_after_kib - f.rss_start_kib) / 1024) + " MiB, over " +
                  std::to_string(bound / 1024));
  }
  if (f.warning_lines > scale.warning_lines) {
    out.push_back(std::to_string(f.warning_lines) + " warning lines, over " + std::to_string(scale.warning_lines));
  }
  return out;
}

IdleUdpCost measure_idle_udp(const std::string& stack, unsigned flows) {
  IdleUdpCost cost;
  cost.flows = flows;
  // Flows idle out after 5 s; the budget of 20,000 descriptors holds twice
  // `flows` (5,930 reply readers).
  Lab lab(stack, Scale::full_size(), "connlimit:\n  idle: 5\n");
  if (std::string failure = lab.set_up(); !failure.empty()) {
    cost.failure = std::move(failure);
    return cost;
  }
  const long fds = lab.descriptors();
  // The first `flows` warm the pools and arenas that stay; what the next
  // `flows` add is what an idle flow costs.
  std::string failure = lab.hold_udp_flows(20000, flows, cost.rss_before_kib);
  if (failure.empty()) failure = lab.hold_udp_flows(20000 + flows, flows, cost.rss_loaded_kib);
  if (failure.empty()) failure = lab.wait_idled_out(fds);
  if (!failure.empty()) {
    cost.failure = std::move(failure);
    return cost;
  }
  // The tables' sessions without a reply go some seconds after the flows
  // (the system stack's NAT: kHalfOpenUdpSeconds); then the memory the
  // second half took goes back: the size is read once it is no more than
  // with the first half held (or the wait is up) and has stopped falling.
  lab.wait_rss_at_most(cost.rss_before_kib, kUdpTablesGone);
  cost.rss_expired_kib = lab.fallen_rss();
  // (A MiB of slack: the size wanders by some hundred KiB at rest.)
  if (cost.rss_expired_kib > cost.rss_before_kib + 1024) {
    cost.shortfall = "once all flows idled out the size is " + std::to_string(cost.rss_expired_kib) +
                     " KiB, over the " + std::to_string(cost.rss_before_kib) + " KiB with the first half held";
  }
  cost.kib_per_flow = static_cast<double>(cost.rss_loaded_kib - cost.rss_before_kib) / flows;
  return cost;
}

std::string describe(const std::string& stack, Burst burst, const Figures& f) {
  const auto probe = [](const std::string& p) { return p.empty() ? std::string("ok") : "FAILED: " + p; };
  std::ostringstream out;
  out << "flood " << stack << " " << burst_name(burst) << ": peak descriptors " << f.peak_descriptors << " of "
      << f.descriptor_limit << ", RSS " << f.rss_start_kib / 1024 << " MiB at start, " << f.rss_peak_kib / 1024
      << " MiB peak, " << f.rss_after_kib / 1024 << " MiB after, log lines " << f.log_lines << " (warnings "
      << f.warning_lines << "), probe during " << probe(f.probe_during) << " (attempts " << f.probe_during_attempts
      << "), after " << probe(f.probe_after) << (f.alive ? "" : ", ENGINE GONE");
  if (!f.burst_report.empty()) out << " [" << f.burst_report << "]";
  return out.str();
}

}  // namespace quarn::flood_lab
