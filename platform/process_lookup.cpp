#include "platform/process_lookup.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/io_error.h"
#include "common/log.h"
#include "common/text.h"
#include "common/unicode.h"

namespace quarn::platform {

using process_lookup::canonical_socket_addr;
using process_lookup::is_unspecified_local;
using process_lookup::is_unspecified_remote;
using process_lookup::MatchKind;
using process_lookup::Owner;
using process_lookup::ProcessInfoCache;
using process_lookup::ResponsibleProcessQuery;
using process_lookup::SnapshotCache;
using process_lookup::SocketRef;
using process_lookup::SocketSnapshot;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string os_error_text(int code) { return IoError::from_errno(code).to_string(); }

std::string remote_text(const std::optional<SocketAddr>& remote) {
  return remote ? remote->to_string() : std::string("none");
}

std::uint64_t elapsed_us(Clock::time_point start) {
  const auto now = Clock::now();
  if (now < start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - start).count());
}

// ---- sock_diag ----------------------------------------------------------------

constexpr std::size_t kDiagHeaderLen = NLMSG_HDRLEN;
constexpr std::size_t kDiagRecvBuffer = 64 * 1024;

std::string malformed(std::string_view what) { return fmt::format("malformed sock_diag reply: {}", what); }

IpAddr ip_from_diag(std::uint8_t family, const std::uint32_t (&words)[4]) {
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), words, 16);
  if (family == AF_INET) return IpAddr::v4({bytes[0], bytes[1], bytes[2], bytes[3]});
  return IpAddr::v6(bytes);
}

// One inet_diag_msg with its attributes.
Result<void, std::string> parse_diag_socket(ConstByteSpan payload, std::vector<SocketRecord>& out) {
  if (payload.size() < sizeof(inet_diag_msg)) {
    return unexpected(malformed(fmt::format("socket message of {} bytes", payload.size())));
  }
  inet_diag_msg msg;
  std::memcpy(&msg, payload.data(), sizeof msg);
  if (msg.idiag_family != AF_INET && msg.idiag_family != AF_INET6) return {};

  // Attributes: only whether an IPv6 socket is IPv6-only matters here.
  std::optional<bool> v6only;
  std::size_t off = NLMSG_ALIGN(sizeof(inet_diag_msg));
  while (off + sizeof(rtattr) <= payload.size()) {
    rtattr attr;
    std::memcpy(&attr, payload.data() + off, sizeof attr);
    if (attr.rta_len < sizeof(rtattr) || attr.rta_len > payload.size() - off) {
      return unexpected(malformed(fmt::format("attribute length {}", attr.rta_len)));
    }
    if (attr.rta_type == INET_DIAG_SKV6ONLY && attr.rta_len >= sizeof(rtattr) + 1) {
      v6only = payload[off + RTA_LENGTH(0)] != 0;
    }
    off += RTA_ALIGN(attr.rta_len);
  }

  if (msg.idiag_inode == 0) return {};  // no file holds it (TIME_WAIT, orphaned)
  SocketRecord rec;
  rec.local = SocketAddr(ip_from_diag(msg.idiag_family, msg.id.idiag_src), ntohs(msg.id.idiag_sport));
  rec.remote = SocketAddr(ip_from_diag(msg.idiag_family, msg.id.idiag_dst), ntohs(msg.id.idiag_dport));
  rec.socket = SocketRef{msg.idiag_inode, msg.idiag_uid};
  // Without the attribute, follow the kernel default (net.ipv6.bindv6only=0).
  rec.dual_stack = msg.idiag_family == AF_INET6 && !v6only.value_or(false);
  out.push_back(rec);
  return {};
}

std::uint32_t next_diag_seq() {
  static std::atomic<std::uint32_t> seq{static_cast<std::uint32_t>(::getpid()) << 12};
  return seq.fetch_add(1, std::memory_order_relaxed);
}

// A sock_diag request of sockets in every state, with a fresh sequence
// number.
struct DiagRequest {
  nlmsghdr nlh;
  inet_diag_req_v2 req;
};
DiagRequest diag_request(std::uint16_t flags, int family, int protocol) {
  DiagRequest r{};
  r.nlh.nlmsg_len = sizeof r;
  r.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.nlh.nlmsg_flags = flags;
  r.nlh.nlmsg_seq = next_diag_seq();
  r.req.sdiag_family = static_cast<std::uint8_t>(family);
  r.req.sdiag_protocol = static_cast<std::uint8_t>(protocol);
  r.req.idiag_states = ~0U;
  return r;
}

// Sends one request to the kernel on a NETLINK_SOCK_DIAG socket.
Result<void, std::string> send_diag_request(int fd, const void* request, std::size_t len) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    ssize_t sent = ::sendto(fd, request, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    if (sent == static_cast<ssize_t>(len)) return {};
    if (sent < 0 && errno == EINTR) continue;
    return unexpected(fmt::format("sock_diag request failed: {}", sent < 0 ? os_error_text(errno) : "short write"));
  }
}

// One datagram received into `buf` (an interrupted receive is retried).
// kTruncated stands for a datagram larger than `buf`.
constexpr int kTruncated = -1;
struct DiagDatagram {
  std::size_t size = 0;
  bool from_kernel = false;
};
template <class Buffer>
Result<DiagDatagram, int> receive_diag_reply(int fd, Buffer& buf, int flags) {
  for (;;) {
    iovec iov{buf.data(), buf.size()};
    sockaddr_nl from{};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd, &msg, flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno);
    }
    if (msg.msg_flags & MSG_TRUNC) return unexpected(kTruncated);
    return DiagDatagram{static_cast<std::size_t>(n), from.nl_pid == 0};
  }
}

std::string received_error_text(int code) {
  if (code == kTruncated) return "sock_diag reply truncated";
  return fmt::format("sock_diag receive failed: {}", os_error_text(code));
}

// Walks the netlink messages of one receive buffer, handing those of
// sequence `seq` to `on(type, payload)` until it returns true (the walk's
// result then) or fails; messages of another sequence number are replies to
// earlier requests and are skipped. Fails on a message whose length does not
// fit the buffer and on bytes left after the last whole message.
template <class On>
Result<bool, std::string> walk_diag_messages(ConstByteSpan data, std::uint32_t seq, On&& on) {
  std::size_t off = 0;
  while (data.size() - off >= kDiagHeaderLen) {
    nlmsghdr h;
    std::memcpy(&h, data.data() + off, sizeof h);
    if (h.nlmsg_len < kDiagHeaderLen || h.nlmsg_len > data.size() - off) {
      return unexpected(malformed(fmt::format("message length {} at offset {} of {}", h.nlmsg_len, off, data.size())));
    }
    ConstByteSpan payload = data.subspan(off + kDiagHeaderLen, h.nlmsg_len - kDiagHeaderLen);
    off = std::min<std::size_t>(off + NLMSG_ALIGN(h.nlmsg_len), data.size());
    if (h.nlmsg_seq != seq) continue;
    auto handled = on(h.nlmsg_type, payload);
    if (!handled) return unexpected(std::move(handled).error());
    if (*handled) return true;
  }
  if (off != data.size()) return unexpected(malformed(fmt::format("{} trailing bytes", data.size() - off)));
  return false;
}

// The positive error number of an NLMSG_ERROR message (0: an
// acknowledgement).
Result<int, std::string> diag_error_code(ConstByteSpan payload) {
  if (payload.size() < sizeof(int)) return unexpected(malformed("short error message"));
  int code;
  std::memcpy(&code, payload.data(), sizeof code);
  if (code == std::numeric_limits<int>::min()) return unexpected(malformed("error code out of range"));
  return code < 0 ? -code : code;
}

// An address as the four words of an inet_diag_sockid field.
void diag_words_of(const IpAddr& ip, std::uint32_t (&words)[4]) {
  std::memset(words, 0, sizeof words);
  std::memcpy(words, ip.bytes().data(), ip.is_v4() ? 4 : 16);
}


// ---- /proc --------------------------------------------------------------------

// "socket:[12345]" gives 12345.
std::optional<std::uint64_t> socket_inode_of_link(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix) || !link.ends_with(']')) return std::nullopt;
  std::string_view digits = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  auto v = parse_int<std::uint64_t>(digits);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<std::int32_t> pid_of_name(const char* name) {
  if (name[0] < '1' || name[0] > '9') return std::nullopt;
  auto v = parse_int<std::int32_t>(std::string_view(name));
  if (!v || *v <= 0) return std::nullopt;
  return *v;
}

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Which process holds a socket inode.
//
// Walking /proc is the expensive part, so a walk is avoided where it can be:
//   - inodes met while walking are remembered with their pid and descriptor
//     for kEntryTtl; a remembered entry is trusted only after one readlink
//     shows the descriptor still holds the inode;
//   - the last few owners found are searched first (a burst of connections
//     usually comes from one process);
//   - a walk visits the processes of the socket's user before the others
//     and stops at the first process holding the inode.
// The mutex is held for the whole search, so lookups that wait for a walk
// find what it remembered.
class SocketOwnerIndex {
 public:
  static constexpr auto kEntryTtl = 2s;
  static constexpr std::size_t kMaxEntries = 1 << 16;
  static constexpr std::size_t kRecentOwners = 8;

  std::optional<std::int32_t> find(std::uint64_t inode, std::uint32_t uid) {
    if (inode == 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    sweep(now);

    if (auto it = entries_.find(inode); it != entries_.end()) {
      if (now - it->second.seen < kEntryTtl && still_holds(it->second, inode)) {
        note_owner(it->second.pid);
        return it->second.pid;
      }
      entries_.erase(it);
    }

    const std::vector<std::int32_t> recent = recent_;
    for (std::int32_t pid : recent) {
      if (scan_process(pid, inode, now)) return note_owner(pid);
    }
    auto already_scanned = [&recent](std::int32_t pid) {
      return std::find(recent.begin(), recent.end(), pid) != recent.end();
    };

    DirPtr proc(::opendir("/proc"));
    if (!proc) return std::nullopt;
    // Processes of the socket's user first: they are the likely owners, and
    // without privileges the only ones whose descriptors can be read.
    std::vector<std::int32_t> others;
    while (dirent* ent = ::readdir(proc.get())) {
      auto pid = pid_of_name(ent->d_name);
      if (!pid || already_scanned(*pid)) continue;
      struct stat st;
      if (::fstatat(::dirfd(proc.get()), ent->d_name, &st, 0) != 0) continue;  // exited meanwhile
      if (st.st_uid != uid) {
        others.push_back(*pid);
        continue;
      }
      if (scan_process(*pid, inode, now)) return note_owner(*pid);
    }
    proc.reset();
    for (std::int32_t pid : others) {
      if (scan_process(pid, inode, now)) return note_owner(pid);
    }
    return std::nullopt;
  }

 private:
  struct Entry {
    std::int32_t pid = 0;
    int fd = -1;
    Clock::time_point seen;
  };

  // Moves the owner to the front of the recent owners.
  std::int32_t note_owner(std::int32_t pid) {
    auto it = std::find(recent_.begin(), recent_.end(), pid);
    if (it != recent_.end()) recent_.erase(it);
    recent_.insert(recent_.begin(), pid);
    if (recent_.size() > kRecentOwners) recent_.pop_back();
    return pid;
  }

  void sweep(Clock::time_point now) {
    if (now - last_sweep_ < kEntryTtl && entries_.size() < kMaxEntries) return;
    last_sweep_ = now;
    std::erase_if(entries_, [now](const auto& kv) { return now - kv.second.seen >= kEntryTtl; });
  }

  static bool still_holds(const Entry& e, std::uint64_t inode) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd/%d", e.pid, e.fd);
    char buf[64];
    ssize_t n = ::readlink(path, buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return false;
    return socket_inode_of_link(std::string_view(buf, static_cast<std::size_t>(n))) == inode;
  }

  // Reads the descriptors of one process, remembering its sockets; stops at
  // the one holding `inode`.
  bool scan_process(std::int32_t pid, std::uint64_t inode, Clock::time_point now) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd", pid);
    int dfd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    DirPtr dir(::fdopendir(dfd));
    if (!dir) {
      ::close(dfd);
      return false;
    }
    while (dirent* ent = ::readdir(dir.get())) {
      if (ent->d_name[0] == '.') continue;
      auto fd = parse_int<int>(std::string_view(ent->d_name));
      if (!fd || *fd < 0) continue;
      char buf[64];
      ssize_t n = ::readlinkat(::dirfd(dir.get()), ent->d_name, buf, sizeof buf);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) continue;
      auto found = socket_inode_of_link(std::string_view(buf, static_cast<std::size_t>(n)));
      if (!found) continue;
      if (*found == inode || entries_.size() < kMaxEntries) entries_.insert_or_assign(*found, Entry{pid, *fd, now});
      if (*found == inode) return true;
    }
    return false;
  }

  std::mutex mutex_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::vector<std::int32_t> recent_;
  Clock::time_point last_sweep_{};
};

// The process-wide caches live until the process ends and are never
// destroyed: a blocking-pool thread may still be inside a lookup while
// static objects are torn down at exit.
SocketOwnerIndex& socket_owner_index() {
  static auto* index = new SocketOwnerIndex();
  return *index;
}

// The whole of a /proc file (their sizes are not known in advance).
std::optional<std::string> read_proc_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

// "0100007F:0CEA": the address as the kernel's 32-bit words in host order,
// then the port.
std::optional<SocketAddr> parse_proc_net_addr(std::string_view text, bool ipv6) {
  const std::size_t hex_len = ipv6 ? 32 : 8;
  if (text.size() != hex_len + 5 || text[hex_len] != ':') return std::nullopt;
  auto hex_u32 = [](std::string_view h) -> std::optional<std::uint32_t> {
    std::uint32_t v = 0;
    for (char c : h) {
      std::uint32_t d;
      if (c >= '0' && c <= '9') d = std::uint32_t(c - '0');
      else if (c >= 'A' && c <= 'F') d = std::uint32_t(c - 'A' + 10);
      else if (c >= 'a' && c <= 'f') d = std::uint32_t(c - 'a' + 10);
      else return std::nullopt;
      v = (v << 4) | d;
    }
    return v;
  };
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t w = 0; w < hex_len / 8; ++w) {
    auto word = hex_u32(text.substr(w * 8, 8));
    if (!word) return std::nullopt;
    std::memcpy(bytes.data() + w * 4, &*word, 4);
  }
  auto port = hex_u32(text.substr(hex_len + 1, 4));
  if (!port) return std::nullopt;
  IpAddr ip = ipv6 ? IpAddr::v6(bytes) : IpAddr::v4({bytes[0], bytes[1], bytes[2], bytes[3]});
  return SocketAddr(ip, static_cast<std::uint16_t>(*port));
}

std::vector<std::string_view> split_ws(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// ---- Stage helpers ------------------------------------------------------------

SnapshotCache& snapshot_cache(Network network) {
  static auto* tcp_cache = new SnapshotCache();
  static auto* udp_cache = new SnapshotCache();
  return network == Network::Udp ? *udp_cache : *tcp_cache;
}

process_lookup::unix_local_addresses::Cache& local_address_cache() {
  static auto* cache = new process_lookup::unix_local_addresses::Cache(&unix_local_addresses::query);
  return *cache;
}

ProcessInfo owner_of(const SocketRef& socket) {
  // When no visible process holds the socket (another user's process and
  // no privilege to read its descriptors, or one that just closed it), the
  // answer still carries the socket's uid, with pid 0: empty name and path.
  const std::int32_t pid = find_socket_owner_pid(socket.inode, socket.uid).value_or(0);
  return owner_to_process_info(pid, socket.uid);
}

std::optional<ProcessInfo> find_process_unchecked(Network network, const SocketAddr& local_in,
                                                  const std::optional<SocketAddr>& remote_in) {
  const auto start = Clock::now();
  const SocketAddr local = canonical_socket_addr(local_in);
  const std::optional<SocketAddr> remote = canonical_socket_addr(remote_in);

  if (!is_known_local_source_address(local.ip()) && !local_address_cache().contains(local.ip())) {
    if (log::enabled(log::Level::Trace, kProcessLookupTarget)) {
      log::emit(log::Level::Trace, kProcessLookupTarget, "process_lookup: skipped non-local source",
                {log::field("network", debug_name(network)), log::field("local_addr", local.to_string())});
    }
    return std::nullopt;
  }

  std::optional<ProcessInfo> result;
  auto build = [network] { return build_socket_snapshot(network); };
  SnapshotCache::Lookup lookup = snapshot_cache(network).lookup(network, build, local, remote);
  if (lookup.error) {
    if (log::enabled(log::Level::Trace, kProcessLookupOsTarget)) {
      log::emit(log::Level::Trace, kProcessLookupOsTarget, "process_lookup: socket snapshot failed; falling back to procfs",
                {log::field("network", debug_name(network)), log::field("local", local.to_string()),
                 log::field("remote", remote_text(remote)), log::field("error", *lookup.error)});
    }
    result = find_process_procfs(network, local, remote);
  } else if (lookup.found) {
    result = owner_of(lookup.found->socket);
  }

  if (log::enabled(log::Level::Trace, kProcessLookupOsTarget)) {
    log::emit(log::Level::Trace, kProcessLookupOsTarget, "process_lookup: Linux lookup completed",
              {log::field("network", debug_name(network)), log::field("local", local.to_string()),
               log::field("remote", remote_text(remote)), log::field("hit", result.has_value()),
               log::field("elapsed_us", elapsed_us(start))});
  }
  if (log::enabled(log::Level::Trace, kProcessLookupTarget)) {
    log::emit(log::Level::Trace, kProcessLookupTarget, "process_lookup: completed",
              {log::field("network", debug_name(network)), log::field("local_addr", local.to_string()),
               log::field("remote_addr", remote_text(remote)), log::field("hit", result.has_value()),
               log::field("elapsed_us", elapsed_us(start))});
  }
  return result;
}

}  // namespace

// ---- Entry --------------------------------------------------------------------

std::optional<ProcessInfo> find_process(Network network, const SocketAddr& local,
                                        const std::optional<SocketAddr>& remote) {
  try {
    return find_process_unchecked(network, local, remote);
  } catch (const std::exception&) {
    // Out of memory and the like: the lookup has no outcome but "nothing".
    return std::nullopt;
  }
}

// ---- Socket tables ------------------------------------------------------------

Result<bool, std::string> parse_sock_diag_reply(ConstByteSpan data, std::uint32_t seq,
                                                std::vector<SocketRecord>& out) {
  return walk_diag_messages(data, seq, [&out](std::uint16_t type, ConstByteSpan payload) -> Result<bool, std::string> {
    switch (type) {
      case NLMSG_DONE: {
        // A dump that failed midway ends with a negative error code.
        if (payload.size() >= sizeof(int)) {
          int code;
          std::memcpy(&code, payload.data(), sizeof code);
          if (code < 0) return unexpected(fmt::format("sock_diag dump failed: {}", os_error_text(-code)));
        }
        return true;
      }
      case NLMSG_ERROR: {
        auto code = diag_error_code(payload);
        if (!code) return unexpected(std::move(code).error());
        if (*code == 0) return false;  // an acknowledgement
        return unexpected(fmt::format("sock_diag dump failed: {}", os_error_text(*code)));
      }
      case NLMSG_OVERRUN:
        return unexpected(std::string("sock_diag dump overrun"));
      case SOCK_DIAG_BY_FAMILY: {
        auto parsed = parse_diag_socket(payload, out);
        if (!parsed) return unexpected(std::move(parsed).error());
        return false;
      }
      default:
        return false;
    }
  });
}

Result<std::optional<TcpSocketOwner>, std::string> parse_tcp_socket_owner_reply(ConstByteSpan data, std::uint32_t seq,
                                                                               const SocketAddr& local,
                                                                               const SocketAddr& remote) {
  const SocketAddr want_local = canonical_socket_addr(local);
  const SocketAddr want_remote = canonical_socket_addr(remote);
  std::optional<TcpSocketOwner> answer;
  auto walked =
      walk_diag_messages(data, seq, [&](std::uint16_t type, ConstByteSpan payload) -> Result<bool, std::string> {
        switch (type) {
          case NLMSG_ERROR: {
            auto code = diag_error_code(payload);
            if (!code) return unexpected(std::move(code).error());
            if (*code == 0) return false;  // an acknowledgement
            // No socket of that address pair.
            if (*code == ENOENT) {
              answer.emplace();
              return true;
            }
            return unexpected(fmt::format("sock_diag request failed: {}", os_error_text(*code)));
          }
          case SOCK_DIAG_BY_FAMILY: {
            std::vector<SocketRecord> records;
            auto parsed = parse_diag_socket(payload, records);
            if (!parsed) return unexpected(std::move(parsed).error());
            answer.emplace();
            // A socket that no process holds has no record; a record of
            // another socket (the listener the kernel's look-up falls back
            // to once the connection is gone) tells nothing of this one.
            for (const SocketRecord& r : records) {
              if (canonical_socket_addr(r.local) == want_local && canonical_socket_addr(r.remote) == want_remote) {
                answer->uid = r.socket.uid;
              }
            }
            return true;
          }
          default:
            return false;
        }
      });
  if (!walked) return unexpected(std::move(walked).error());
  return answer;
}

Result<TcpSocketOwner, std::string> tcp_socket_owner(const SocketAddr& local_in, const SocketAddr& remote_in) {
  const SocketAddr local = canonical_socket_addr(local_in);
  const SocketAddr remote = canonical_socket_addr(remote_in);
  if (local.is_v6() != remote.is_v6()) return TcpSocketOwner{};  // no socket joins two families
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
  if (!fd) return unexpected(fmt::format("sock_diag socket failed: {}", os_error_text(errno)));

  // One socket, no dump.
  DiagRequest request = diag_request(NLM_F_REQUEST, local.is_v6() ? AF_INET6 : AF_INET, IPPROTO_TCP);
  const std::uint32_t seq = request.nlh.nlmsg_seq;
  request.req.id.idiag_sport = htons(local.port());
  request.req.id.idiag_dport = htons(remote.port());
  diag_words_of(local.ip(), request.req.id.idiag_src);
  diag_words_of(remote.ip(), request.req.id.idiag_dst);
  request.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  if (auto sent = send_diag_request(fd.get(), &request, sizeof request); !sent) return unexpected(std::move(sent).error());

  // The kernel has answered while the request was sent: the answer is
  // read without waiting. One socket's record with its attributes fits
  // well within the buffer.
  std::array<std::uint8_t, 8192> buf;
  for (;;) {
    auto received = receive_diag_reply(fd.get(), buf, MSG_DONTWAIT);
    if (!received) {
      if (received.error() == EAGAIN || received.error() == EWOULDBLOCK) {
        return unexpected(std::string("sock_diag gave no answer at once"));
      }
      return unexpected(received_error_text(received.error()));
    }
    if (!received->from_kernel) continue;
    const std::size_t n = received->size;
    auto parsed = parse_tcp_socket_owner_reply(ConstByteSpan(buf.data(), n), seq, local, remote);
    if (!parsed) return unexpected(std::move(parsed).error());
    if (*parsed) return **parsed;
  }
}

Result<std::vector<SocketRecord>, std::string> sock_diag_dump(Network network, int family) {
  if (family != AF_INET && family != AF_INET6) return unexpected(fmt::format("unsupported address family {}", family));
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return unexpected(fmt::format("sock_diag socket failed: {}", os_error_text(errno)));
  // A dump is answered at once; the timeout only guards against a kernel
  // that never ends it.
  timeval tv{};
  tv.tv_sec = 2;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  const DiagRequest request =
      diag_request(NLM_F_REQUEST | NLM_F_DUMP, family, network == Network::Udp ? IPPROTO_UDP : IPPROTO_TCP);
  const std::uint32_t seq = request.nlh.nlmsg_seq;

  if (auto sent = send_diag_request(fd.get(), &request, sizeof request); !sent) return unexpected(std::move(sent).error());

  std::vector<SocketRecord> out;
  std::vector<std::uint8_t> buf(kDiagRecvBuffer);
  for (;;) {
    auto received = receive_diag_reply(fd.get(), buf, 0);
    if (!received) return unexpected(received_error_text(received.error()));
    if (received->size == 0) return unexpected(std::string("sock_diag dump ended without its end marker"));
    if (!received->from_kernel) continue;
    auto done = parse_sock_diag_reply(ConstByteSpan(buf.data(), received->size), seq, out);
    if (!done) return unexpected(std::move(done).error());
    if (*done) return out;
  }
}

Result<SocketSnapshot, std::string> build_socket_snapshot(Network network) {
  SocketSnapshot snapshot;
  auto v4 = sock_diag_dump(network, AF_INET);
  if (!v4) return unexpected(std::move(v4).error());
  for (const SocketRecord& r : *v4) snapshot.insert(r.local, r.remote, r.socket, r.dual_stack);
  // A kernel without IPv6 has no IPv6 sockets to list.
  if (::access("/proc/net/if_inet6", F_OK) != 0) return snapshot;
  auto v6 = sock_diag_dump(network, AF_INET6);
  if (!v6) return unexpected(std::move(v6).error());
  for (const SocketRecord& r : *v6) snapshot.insert(r.local, r.remote, r.socket, r.dual_stack);
  return snapshot;
}

Result<std::vector<SocketRecord>, std::string> parse_proc_net_table(std::string_view text, bool ipv6) {
  std::vector<SocketRecord> out;
  std::size_t line_no = 0;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++line_no;
    if (line_no == 1) continue;  // the column titles
    auto cols = split_ws(line);
    if (cols.empty()) continue;
    auto bad = [&] { return unexpected(fmt::format("malformed socket table row {}", line_no)); };
    if (cols.size() < 10 || !cols[0].ends_with(':')) return bad();
    auto local = parse_proc_net_addr(cols[1], ipv6);
    auto remote = parse_proc_net_addr(cols[2], ipv6);
    auto uid = parse_int<std::uint32_t>(cols[7]);
    auto inode = parse_int<std::uint64_t>(cols[9]);
    if (!local || !remote || !uid || !inode) return bad();
    if (*inode == 0) continue;
    // The tables do not tell IPV6_V6ONLY; the kernel default is dual-stack.
    out.push_back(SocketRecord{*local, *remote, SocketRef{*inode, *uid}, ipv6});
  }
  return out;
}

std::optional<ProcessInfo> find_process_procfs(Network network, const SocketAddr& local_in,
                                               const std::optional<SocketAddr>& remote_in) {
  const SocketAddr local = canonical_socket_addr(local_in);
  const std::optional<SocketAddr> remote = canonical_socket_addr(remote_in);
  const bool udp = network == Network::Udp;
  const char* tables[2] = {udp ? "/proc/net/udp" : "/proc/net/tcp", udp ? "/proc/net/udp6" : "/proc/net/tcp6"};

  std::optional<std::pair<SocketRef, MatchKind>> candidate;
  for (int t = 0; t < 2; ++t) {
    auto text = read_proc_file(tables[t]);
    if (!text) continue;
    auto rows = parse_proc_net_table(*text, t == 1);
    if (!rows) continue;
    for (const SocketRecord& row : *rows) {
      const SocketAddr row_local = canonical_socket_addr(row.local);
      const SocketAddr row_remote = canonical_socket_addr(row.remote);
      if (row_local.port() != local.port()) continue;
      const bool wildcard = is_unspecified_local(row_local);
      const bool same_family = row_local.is_v6() == local.is_v6() || (wildcard && row.dual_stack);
      if (!same_family) continue;
      const bool same_local = row_local.ip() == local.ip();
      if (same_local && (!remote || row_remote == *remote)) {
        const std::int32_t pid = find_socket_owner_pid(row.socket.inode, row.socket.uid).value_or(0);
        if (log::enabled(log::Level::Trace, kProcessLookupOsTarget)) {
          log::emit(log::Level::Trace, kProcessLookupOsTarget, "process_lookup: matched socket via procfs fallback",
                    {log::field("pid", pid)});
        }
        return owner_to_process_info(pid, row.socket.uid);
      }
      if (!udp) continue;
      std::optional<MatchKind> kind;
      if (same_local && is_unspecified_remote(row_remote)) {
        kind = MatchKind::LocalFallback;
      } else if (!same_local && wildcard) {
        kind = MatchKind::WildcardFallback;
      }
      if (!kind) continue;
      if (!candidate || (candidate->second == MatchKind::WildcardFallback && *kind == MatchKind::LocalFallback)) {
        candidate.emplace(row.socket, *kind);
      }
    }
  }
  if (!candidate) return std::nullopt;
  const std::int32_t pid = find_socket_owner_pid(candidate->first.inode, candidate->first.uid).value_or(0);
  if (log::enabled(log::Level::Trace, kProcessLookupOsTarget)) {
    log::emit(log::Level::Trace, kProcessLookupOsTarget, "process_lookup: matched fallback socket via procfs",
              {log::field("pid", pid), log::field("match_kind", process_lookup::to_string(candidate->second))});
  }
  return owner_to_process_info(pid, candidate->first.uid);
}

// ---- Owners -------------------------------------------------------------------

std::optional<std::int32_t> find_socket_owner_pid(std::uint64_t inode, std::uint32_t uid) {
  return socket_owner_index().find(inode, uid);
}

Result<std::string, std::string> process_exe_path(std::int32_t pid) {
  if (pid < 1) return unexpected(fmt::format("invalid process id {}", pid));
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/exe", pid);
  std::array<char, 4095> buf;
  ssize_t n = ::readlink(link, buf.data(), buf.size());
  if (n < 0) return unexpected(os_error_text(errno));
  if (static_cast<std::size_t>(n) >= buf.size()) return unexpected(std::string("executable path too long"));
  std::string path(buf.data(), static_cast<std::size_t>(n));
  // An executable replaced or removed while running reads as
  // "<path> (deleted)"; the path it ran from is what rules know.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) path.resize(path.size() - kDeleted.size());
  }
  if (check_utf8(path)) return unexpected(std::string("executable path is not valid UTF-8"));
  return path;
}

ProcessInfo resolve_process_info(std::int32_t pid) {
  ProcessInfo info;
  if (pid >= 1) {
    auto path = process_exe_path(pid);
    if (path) {
      info.path = std::move(*path);
    } else if (log::enabled(log::Level::Trace, kProcessLookupOsTarget)) {
      log::emit(log::Level::Trace, kProcessLookupOsTarget, "process_lookup: executable path unavailable for socket owner",
                {log::field("pid", pid), log::field("error", path.error())});
    }
  }
  info.name = process_lookup::process_name_from_path(info.path);
  // Linux has no "responsible process": the query never names one.
  static const auto* no_responsible = new ResponsibleProcessQuery{
      [](std::int32_t) -> std::optional<std::int32_t> { return std::nullopt; },
      [](std::int32_t p) { return process_exe_path(p); }};
  if (auto responsible = process_lookup::resolve_responsible_path(pid, info.path, *no_responsible)) {
    info.responsible_path = std::move(*responsible);
  }
  return info;
}

ProcessInfo owner_to_process_info(std::int32_t pid, std::uint32_t uid) {
  static auto* cache = new ProcessInfoCache();
  static const auto* resolve =
      new ProcessInfoCache::Resolver([](Owner owner) { return resolve_process_info(owner.pid); });
  return cache->get(Owner{pid, uid}, *resolve);
}

namespace unix_local_addresses {

std::optional<process_lookup::unix_local_addresses::AddressSet> query() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  process_lookup::unix_local_addresses::AddressSet out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    const int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    if (auto sa = SocketAddr::from_sockaddr(it->ifa_addr)) out.insert(sa->ip());
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace unix_local_addresses

}  // namespace quarn::platform
