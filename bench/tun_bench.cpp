// TCP handshakes per second and Echo round trips through the engine on a
// real TUN device (tunlab in the lab's eng namespace, the TUN device in
// apps), each as a ratio to the kernel: the same loops from apps to a kernel
// listener in srv over veth, routed by eng. Then 1 GiB downloads with curl
// from a raw lwIP shard (tunlab --lwip-raw) at MTU 1500 and 15680, with
// zero-copy egress off and on, each as a ratio to the same download from
// nginx-light in srv over veth at that MTU.
//
// Needs root, /dev/net/tun, iproute2, ping, curl and nginx-light; a missing
// one ends the bench with a message naming it (exit status 1).
//
//   tun_bench [--seconds N]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool ok(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string missing() {
  if (::geteuid() != 0) return "needs root for the lab's namespaces and TUN device";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is missing (the kernel's tun module)";
  if (::access("/bin/ip", X_OK) != 0) return "/bin/ip is missing (Debian package iproute2)";
  if (::access("/usr/bin/ping", X_OK) != 0) return "/usr/bin/ping is missing (Debian package iputils-ping)";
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

// Starts `argv` in the background with its output in `log`; the child's pid.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

bool wait_for_text(const std::string& file, const std::string& text) {
  for (int i = 0; i < 3000; ++i) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// curl's average download rate in MB/s for `url` from apps, or -1.
double download_rate(const std::string& apps, const std::string& url) {
  const std::string out = run("ip netns exec " + apps +
                              " timeout 300 curl -sS --max-time 280 -o /dev/null -w 'rate=%{speed_download} size=%{size_download}' " + url);
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("rate=([0-9.]+) size=([0-9]+)")) || std::stoull(m[2]) != (1ull << 30)) {
    std::printf("  curl %s: %s\n", url.c_str(), out.c_str());
    return -1;
  }
  return std::stod(m[1]) / 1e6;
}

// The raw-lwIP rows, in the lab of `suffix` (its router up, no TUN attached).
bool lwip_rows(const std::string& script, const std::string& suffix, const std::string& apps,
               const std::string& eng, const std::string& srv) {
  const std::string dir = "/tmp/tun_bench-nginx-" + suffix;
  run("mkdir -p " + dir + "/www && truncate -s 1G " + dir + "/www/1g");
  std::ofstream(dir + "/nginx.conf") << "daemon off;\nmaster_process off;\npid " << dir << "/nginx.pid;\nerror_log "
                                     << dir << "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                                     << "  access_log off;\n  sendfile on;\n  client_body_temp_path " << dir
                                     << "/body;\n  proxy_temp_path " << dir << "/proxy;\n  fastcgi_temp_path " << dir
                                     << "/fastcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n  scgi_temp_path " << dir
                                     << "/scgi;\n  server { listen 10.201.0.2:8080; root " << dir << "/www; }\n}\n";
  const pid_t nginx = spawn({"/bin/ip", "netns", "exec", srv, "/usr/sbin/nginx", "-p", dir, "-e", dir + "/error.log",
                             "-c", dir + "/nginx.conf"},
                            dir + "/out.log");
  bool good = true;
  int run_no = 0;
  for (const int mtu : {1500, 15680}) {
    const std::string m = std::to_string(mtu);
    run("ip -n " + apps + " link set vq-apps mtu " + m + "; ip -n " + eng + " link set vq-eng-a mtu " + m +
        "; ip -n " + eng + " link set vq-eng mtu " + m + "; ip -n " + srv + " link set vq-srv mtu " + m);
    double baseline = -1;
    for (int i = 0; i < 100 && baseline < 0; ++i) {
      if (ok("ip netns exec " + apps + " curl -s -o /dev/null --max-time 2 http://10.201.0.2:8080/")) {
        baseline = download_rate(apps, "http://10.201.0.2:8080/1g");
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (const bool zerocopy : {false, true}) {
      const std::string tun = "ql" + suffix + "x" + std::to_string(++run_no);
      const std::string log = dir + "/tunlab-" + tun + ".log";
      std::vector<std::string> argv{"/bin/ip", "netns", "exec", eng, QUARN_TUNLAB_PATH, "--tun", tun, "--lwip-raw",
                                    "--mtu", m};
      if (zerocopy) argv.push_back("--zerocopy");
      const pid_t lab = spawn(argv, log);
      double rate = -1;
      if (wait_for_text(log, "tunlab: ready") && ok(script + " attach " + suffix + " " + tun) &&
          ok("ip -n " + apps + " link set " + tun + " mtu " + m)) {
        rate = download_rate(apps, "http://203.0.113.10/bytes/1073741824");
      }
      std::printf("lwip raw download MTU %d zero-copy %s: %.1f MB/s, nginx over veth %.1f MB/s, ratio %.2f\n", mtu,
                  zerocopy ? "on" : "off", rate, baseline, baseline > 0 && rate > 0 ? rate / baseline : 0.0);
      good = good && rate > 0 && baseline > 0;
      ::kill(lab, SIGTERM);
      ::waitpid(lab, nullptr, 0);
    }
  }
  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, nullptr, 0);
  run("rm -rf " + dir);
  return good;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--seconds") seconds = std::atof(argv[i + 1]);
  }
  if (const auto why = missing(); !why.empty()) {
    std::fprintf(stderr, "tun_bench: %s\n", why.c_str());
    return 1;
  }
  const std::string suffix = "b" + std::to_string(::getpid());
  const std::string script = std::string("/bin/sh ") + QUARN_NETLAB_SCRIPT;
  const std::string apps = "qapps-" + suffix, eng = "qeng-" + suffix, srv = "qsrv-" + suffix;
  const std::string tun = "qt" + suffix;
  if (!ok(script + " up " + suffix) || !ok(script + " router " + suffix)) {
    std::fprintf(stderr, "tun_bench: cannot build the lab: %s\n", run(script + " up " + suffix).c_str());
    run(script + " down " + suffix);
    return 1;
  }
  const std::string log = "/tmp/tun_bench-" + suffix + ".log";
  const pid_t tunlab = ::fork();
  if (tunlab == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execl("/bin/ip", "ip", "netns", "exec", eng.c_str(), QUARN_TUNLAB_PATH, "--tun", tun.c_str(), "--abort-port",
            "80", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool ready = false;
  for (int i = 0; i < 2000 && !ready; ++i) {
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    ready = ss.str().find("tunlab: ready") != std::string::npos;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int rc = 0;
  if (!ready || !ok(script + " attach " + suffix + " " + tun)) {
    std::fprintf(stderr, "tun_bench: tunlab did not start\n");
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
    const unsigned cores = std::thread::hardware_concurrency();
    cpu_set_t set;
    CPU_ZERO(&set);
    ::sched_getaffinity(0, sizeof set, &set);
    std::printf("tun_bench: %u cores, %d usable\n", cores, CPU_COUNT(&set));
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
  ::kill(tunlab, SIGTERM);
  ::waitpid(tunlab, nullptr, 0);
  if (rc == 0 && !lwip_rows(script, suffix, apps, eng, srv)) rc = 1;
  run(script + " down " + suffix);
  ::unlink(log.c_str());
  return rc;
}
