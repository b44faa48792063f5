#include "platform/tproxy_firewall.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "common/log.h"
#include "common/unicode.h"

extern char** environ;

namespace quarn::platform {

namespace {
// The netfilter socket options (linux/netfilter_ipv4.h and
// linux/netfilter_ipv6/ip6_tables.h, whose headers conflict with glibc's).
constexpr int kSoOriginalDst = 80;
constexpr int kIp6tSoOriginalDst = 80;
}  // namespace

std::string tproxy_ruleset(std::uint16_t port, std::uint32_t uid, const std::vector<IpAddr>& bypass) {
  std::string v4;
  std::string v6;
  for (const auto& ip : bypass) {
    std::string& list = ip.is_v4() ? v4 : v6;
    if (!list.empty()) list += ", ";
    list += ip.to_string();
  }
  std::string out;
  out += fmt::format("table {0} {1} {{}}\ndelete table {0} {1}\n", kTproxyFamily, kTproxyTable);
  out += fmt::format("table {} {} {{\n", kTproxyFamily, kTproxyTable);
  out += "  set bypass4 {\n    type ipv4_addr\n";
  if (!v4.empty()) out += fmt::format("    elements = {{ {} }}\n", v4);
  out += "  }\n";
  out += "  set bypass6 {\n    type ipv6_addr\n";
  if (!v6.empty()) out += fmt::format("    elements = {{ {} }}\n", v6);
  out += "  }\n";
  out += "  chain output {\n";
  out += "    type nat hook output priority -100; policy accept;\n";
  out += "    meta l4proto != tcp return\n";
  out += fmt::format("    meta skuid {} return\n", uid);
  out += "    ip daddr 127.0.0.0/8 return\n";
  out += "    ip6 daddr ::1 return\n";
  out += "    ip daddr @bypass4 return\n";
  out += "    ip6 daddr @bypass6 return\n";
  out += fmt::format("    meta nfproto ipv4 meta l4proto tcp redirect to :{}\n", port);
  out += "  }\n}\n";
  return out;
}

IoResult<CommandOutput> run_command(const std::vector<std::string>& argv) {
  if (argv.empty()) return io_fail(IoErrorKind::InvalidInput, "empty command");
  std::string program = argv[0];
  if (program.find('/') == std::string::npos && ::access(("/usr/sbin/" + program).c_str(), X_OK) == 0) {
    program = "/usr/sbin/" + program;
  } else if (program.find('/') == std::string::npos && ::access(("/sbin/" + program).c_str(), X_OK) == 0) {
    program = "/sbin/" + program;
  }
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return io_fail_errno(errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(err_pipe[0]);
    return io_fail_errno(rc);
  }
  CommandOutput out;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
    if (n > 0) {
      // Bounded: a command that floods standard error keeps its first 64 KiB.
      if (out.standard_error.size() < 65536) out.standard_error.append(buf, std::size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  out.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

IoResult<FirewallGuard> FirewallGuard::setup(std::uint16_t port, std::optional<std::uint32_t> mark,
                                             const std::vector<IpAddr>& bypass) {
  log::info(kFirewallTarget, "Setting up transparent proxy firewall rules (port={}, mark={}, bypass={})", port,
            mark ? fmt::format("Some({})", *mark) : std::string("None"), bypass.size());
  const std::uint32_t uid = ::getuid();
  const std::string text = tproxy_ruleset(port, uid, bypass);
  const std::string path = fmt::format("/tmp/quarn_tproxy_{}.conf", ::getpid());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return io_fail_errno(errno);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return io_fail_errno(errno);
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      return io_fail_errno(e);
    }
    off += std::size_t(n);
  }
  ::close(fd);
  auto load = run_command({"nft", "-f", path});
  if (!load) return Unexpected<IoError>{std::move(load).error()};
  ::unlink(path.c_str());
  if (load->exit_status != 0) {
    return io_fail(IoErrorKind::Other, fmt::format("nft load table failed: {}", lossy_utf8(load->standard_error)));
  }
  const std::string table = fmt::format("{} {}", kTproxyFamily, kTproxyTable);
  log::info(kFirewallTarget, "nft table '{}' loaded (uid={}, {} bypass IPs)", table, uid, bypass.size());
  return FirewallGuard(table);
}

FirewallGuard::FirewallGuard(FirewallGuard&& other) noexcept
    : table_(std::move(other.table_)), torn_down_(std::exchange(other.torn_down_, true)) {}

FirewallGuard& FirewallGuard::operator=(FirewallGuard&& other) noexcept {
  if (this != &other) {
    teardown();
    table_ = std::move(other.table_);
    torn_down_ = std::exchange(other.torn_down_, true);
  }
  return *this;
}

void FirewallGuard::teardown() noexcept {
  if (torn_down_) return;
  torn_down_ = true;
  try {
    auto out = run_command({"nft", "delete", "table", std::string(kTproxyFamily), std::string(kTproxyTable)});
    if (!out) {
      log::warn(kFirewallTarget, "Failed to teardown firewall rules: {}", out.error().to_string());
    } else if (out->exit_status != 0) {
      log::warn(kFirewallTarget, "nft delete table failed: {}", lossy_utf8(out->standard_error));
    } else {
      log::info(kFirewallTarget, "nft table '{}' deleted", table_);
    }
  } catch (...) {
    // Teardown runs from destructors; nothing may escape.
  }
}

IoResult<SocketAddr> original_destination(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  sockaddr_storage local{};
  socklen_t llen = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0) return io_fail_errno(errno);
  int rc;
  if (local.ss_family == AF_INET6) {
    rc = ::getsockopt(fd, SOL_IPV6, kIp6tSoOriginalDst, &ss, &len);
  } else {
    rc = ::getsockopt(fd, SOL_IP, kSoOriginalDst, &ss, &len);
  }
  if (rc != 0) return io_fail_errno(errno);
  auto addr = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
  if (!addr) return io_fail(IoErrorKind::InvalidData, "original destination has an unknown address family");
  return *addr;
}

}  // namespace quarn::platform
