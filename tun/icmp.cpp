/*
 * Carries ICMP Echo between the TUN and real sockets. A packet that classify_echo intercepts is
 * queued under its source and destination; a new pair gets a session, which needs a slot from
 * claim_icmp_slot_without_waiting and then runs in run_icmp_session. There EchoSession sends each
 * request under a socket's own identifier, remembers it as pending, and turns the matching reply
 * into an IP packet for the egress queue. Where no socket can be opened, the session answers the
 * requests itself. The table, the slot and eviction semaphores, the socket allowance and the set
 * of held ping identifiers are shared between sessions; the rest belongs to one session's
 * coroutine.
 */
#include "tun/icmp.h"

#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/descriptor_budget.h"
#include "common/dial.h"
#include "common/log_limit.h"
#include "common/log.h"
#include "common/tuning.h"
#include "common/wake_signal.h"
#include "netstack/wire.h"
#include "tunnel/udp_nat.h"

namespace quarn::tun {

namespace asio = boost::asio;

// ---- classification ------------------------------------------------------------------

EchoVerdict classify_echo(ConstByteSpan f, EchoRequest& out) {
  // PassOn leaves the packet to others, Drop discards it, and Intercept is the one verdict for
  // which `out` is filled in; on the other two it is left as it was.
  const wire::IpHeaderView v = wire::view_ip_header(f);
  if (v.version == 4) {
    if (v.next_header != wire::kProtoIcmp) return EchoVerdict::PassOn;  // also a buffer short of a header
    if (v.fragment()) return EchoVerdict::Drop;
  } else if (v.version == 6) {
    if (!v.fields_read()) return EchoVerdict::PassOn;
    if (!v.ok()) return EchoVerdict::Drop;
    // A fragmented Echo is dropped; a fragment of anything else passes on.
    if (v.fragment()) return v.protocol == wire::kProtoIcmpv6 ? EchoVerdict::Drop : EchoVerdict::PassOn;
    if (v.protocol != wire::kProtoIcmpv6) return EchoVerdict::PassOn;
  } else {
    return EchoVerdict::PassOn;
  }
  const ConstByteSpan message = v.transport();
  // Echo request is type 8 in ICMP and 128 in ICMPv6, both with code 0. Other ICMP messages to
  // this point, and those shorter than the 8-byte Echo header, are dropped rather than passed on.
  const std::uint8_t request = v.version == 4 ? 8 : 128;
  if (message.size() < 8 || message[0] != request || message[1] != 0) return EchoVerdict::Drop;
  out.message.assign(message.begin(), message.end());
  out.identifier = wire::get16(message.data() + 4);
  out.sequence = wire::get16(message.data() + 6);
  out.icmpv6 = v.version == 6;
  out.source = v.source();
  out.destination = v.destination();
  out.tos = v.tos;
  return EchoVerdict::Intercept;
}

bool echo_stays_local(const IpAddr& d) noexcept {
  // 198.18.0.0/30 and fdfe:dcba:9876::/126, the TUN's own addresses.
  static constexpr std::array<std::uint8_t, 15> kV6{0xfd, 0xfe, 0xdc, 0xba, 0x98, 0x76};
  const auto& b = d.bytes();
  if (d.is_v4()) return b[0] == 198 && b[1] == 18 && b[2] == 0 && (b[3] & 0xfc) == 0;
  return std::memcmp(b.data(), kV6.data(), kV6.size()) == 0 && (b[15] & 0xfc) == 0;
}

// ---- the session table -------------------------------------------------------------------------

std::size_t SessionKeyHash::operator()(const SessionKey& k) const noexcept {
  // Echo has no ports, so both are given as 0 and the hash rests on the two addresses.
  return hash_socket_pair(SocketAddr(k.source, 0), SocketAddr(k.destination, 0));
}

IcmpSessionQueues::Enqueued IcmpSessionQueues::enqueue(EchoRequest request) {
  const SessionKey key{request.source, request.destination};
  const auto start = [] {
    // The table entry and the new session get copies of this one record, so they share the
    // activity stamp and the token: the session stamps what eviction compares, and eviction
    // cancels what the session waits on.
    Tracking t{std::make_shared<std::atomic<std::uint64_t>>(tunnel::monotonic_ms()), CancelToken()};
    return std::pair<std::size_t, Tracking>(kQueueCapacity, std::move(t));
  };
  const auto on_queued = [](Tracking& t) { t.activity->store(tunnel::monotonic_ms(), std::memory_order_relaxed); };
  auto e = table_.enqueue(key, request, start, on_queued);
  using Outcome = decltype(e.outcome);
  switch (e.outcome) {
    case Outcome::Queued: return Enqueued{Kind::Queued, std::nullopt};
    case Outcome::Full:
    // A full queue and a full table look the same to the caller: in both cases the request was not
    // queued and no session is to be started.
    case Outcome::TableFull: return Enqueued{Kind::QueueFull, std::nullopt};
    case Outcome::New: break;
  }
  // The queue and the extra are set for a New outcome only, which the switch above has made sure
  // of before they are dereferenced.
  NewSession s{key, e.generation, std::move(*e.queue), std::move(e.extra->activity), std::move(e.extra->token)};
  return Enqueued{Kind::NewSession, std::move(s)};
}

std::optional<IpAddr> IcmpSessionQueues::evict_idlest_except(const SessionKey& key, std::uint64_t generation) {
  // The stamp is the time of the last request queued or reply matched, so the lowest one belongs
  // to the session idle longest. The new session itself is left out, or it could evict itself.
  const auto last_active = [](const Tracking& t) { return t.activity->load(std::memory_order_relaxed); };
  auto gone = table_.take_lowest_except(key, generation, last_active);
  if (!gone) return std::nullopt;
  // Its queue closes with the sender, its task ends with the token.
  gone->second.extra.token.cancel();
  return gone->first.destination;
}

// Claims a session slot in three steps: a free slot at once, else the right to evict, else a
// victim. Each path to Full removes the new session's table entry, since no task will run to
// remove it. An Evicting claim carries the eviction permit but no slot yet; run_icmp_session waits
// for the slot the victim frees.
IcmpSlotClaim claim_icmp_slot_without_waiting(const std::shared_ptr<AsyncSemaphore>& slots,
                                              const std::shared_ptr<AsyncSemaphore>& eviction,
                                              IcmpSessionQueues& queues, const SessionKey& key,
                                              std::uint64_t generation) {
  IcmpSlotClaim claim;
  claim.slots = slots;
  claim.slot = slots->try_acquire();
  if (claim.slot) {
    claim.kind = IcmpSlotClaim::Kind::Claimed;
    return claim;
  }
  // The permit is taken before a victim is chosen, so a claim that cannot get one ends no other
  // session.
  claim.eviction = eviction->try_acquire();
  if (!claim.eviction) {
    queues.remove_if(key, generation);
    claim.kind = IcmpSlotClaim::Kind::Full;
    return claim;
  }
  claim.evicted_destination = queues.evict_idlest_except(key, generation);
  if (!claim.evicted_destination) {
    // With nobody to evict, the permit goes back now, so that another claim can use it.
    claim.eviction.release();
    queues.remove_if(key, generation);
    claim.kind = IcmpSlotClaim::Kind::Full;
    return claim;
  }
  claim.kind = IcmpSlotClaim::Kind::Evicting;
  return claim;
}

// ---- fairness and bounds -------------------------------------------------------------------------

bool EchoRateGate::admit(const IpAddr& source, std::uint64_t now_ms) {
  auto it = buckets_.find(source);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kSources) {
      // A full table makes room by dropping the source whose last_ms is oldest; a linear search,
      // run only for a source not in the table.
      const auto oldest = std::min_element(buckets_.begin(), buckets_.end(), [](const auto& a, const auto& b) {
        return a.second.last_ms < b.second.last_ms;
      });
      buckets_.erase(oldest);
    }
    // A new source starts with a full bucket and may send its whole burst at once.
    it = buckets_.emplace(source, Bucket{burst_ * 1000, now_ms}).first;
  }
  Bucket& b = it->second;
  // A time equal to or before the stored one gains nothing and leaves last_ms alone, so the
  // subtraction below cannot wrap.
  if (now_ms > b.last_ms) {
    // n tokens a second are n thousandths a millisecond.
    const std::uint64_t gained = std::min<std::uint64_t>(now_ms - b.last_ms, 1'000'000) * per_second_;
    b.millitokens = std::min<std::uint64_t>(burst_ * 1000, b.millitokens + gained);
    b.last_ms = now_ms;
  }
  if (b.millitokens < 1000) {
    ++dropped_;
    return false;
  }
  b.millitokens -= 1000;
  return true;
}

std::uint64_t EchoSocketAllowance::session_slots(std::uint64_t share, std::uint64_t capacity) noexcept {
  // Half of the share, at most the configured capacity and at least one: a share of 40 with
  // capacity 64 gives 20, and a share of 1 gives 0, raised to 1 so that Echo still works.
  return std::max<std::uint64_t>(1, std::min<std::uint64_t>(capacity, share / 2));
}

bool EchoSocketAllowance::try_take_extra() noexcept {
  std::uint64_t n = extra_.load(std::memory_order_relaxed);
  do {
    if (n >= extra_bound_) return false;
  } while (!extra_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
  return true;
}

// To be called once for each successful take. One call too many at zero would wrap the unsigned
// count, and later takes would be refused.
void EchoSocketAllowance::give_back_extra() noexcept { extra_.fetch_sub(1, std::memory_order_acq_rel); }

// ---- replies ---------------------------------------------------------------------------------------

Result<std::optional<std::pair<std::vector<std::uint8_t>, ReplyMeta>>, IoError> extract_echo_reply(
    ConstByteSpan d, bool icmpv6, const ReplyMeta& ancillary) {
  using Out = std::optional<std::pair<std::vector<std::uint8_t>, ReplyMeta>>;
  // An empty result means the datagram is no Echo reply and is to be skipped; an error means a
  // reply came without the metadata needed to rebuild its header.
  ReplyMeta meta;
  ConstByteSpan message;
  if (icmpv6) {
    // The socket may deliver the message with or without its IP header. The first nibble tells
    // them apart: a bare Echo reply begins with its type, 129 (0x81) for ICMPv6 or 0 for ICMP,
    // which reads as neither version 6 nor 4.
    if (wire::ip_version(d) == 6) {
      const wire::IpHeaderView v = wire::view_ip_header(d);
      if (!v.ok() || v.next_header != wire::kProtoIcmpv6) return Out{};
      meta.hops = v.hop_limit;
      meta.tos = v.tos;
      message = v.transport();
    } else {
      if (!ancillary.hops) return io_fail(IoErrorKind::InvalidData, "payload-only ICMPv6 reply is missing ancillary HopLimit");
      if (!ancillary.tos) {
        return io_fail(IoErrorKind::InvalidData, "payload-only ICMPv6 reply is missing ancillary TrafficClass");
      }
      meta = ancillary;
      message = d;
    }
    if (message.size() < 8 || message[0] != 129 || message[1] != 0) return Out{};
  } else {
    if (wire::ip_version(d) == 4) {
      // Some kernels hand the header over with its total length rewritten:
      // the message runs to the end of what was read.
      const wire::IpHeaderView v = wire::view_ip_header(d);
      if (!v.header_read() || v.next_header != wire::kProtoIcmp) return Out{};
      meta.hops = v.hop_limit;
      meta.tos = v.tos;
      message = d.subspan(v.header_len);
    } else {
      if (!ancillary.hops) return io_fail(IoErrorKind::InvalidData, "payload-only ICMPv4 reply is missing ancillary TTL");
      // The type of service is left unset here, and build_reply writes 0 for it; IPv6 requires the
      // value instead.
      meta.hops = ancillary.hops;
      message = d;
    }
    if (message.size() < 8 || message[0] != 0 || message[1] != 0) return Out{};
  }
  return Out{std::pair(std::vector<std::uint8_t>(message.begin(), message.end()), meta)};
}

namespace {

// The reply message as the application gets it: what came back, with the
// reply type, the application's identifier and sequence, checksum zero.
void put_reply_message(std::uint8_t* m, ConstByteSpan message, std::uint8_t type, const PendingEcho& p) {
  // The copy brings along the identifier used on the wire, so the fields must be overwritten after
  // it. The checksum stays zero because the caller sums the message with that field at zero. The
  // message must have at least 8 bytes.
  std::memcpy(m, message.data(), message.size());
  m[0] = type;
  m[1] = 0;
  wire::put16(m + 2, 0);
  wire::put16(m + 4, p.identifier);
  wire::put16(m + 6, p.sequence);
}

}  // namespace

// Builds the whole IP packet the application sees, sent from the address it pinged to its own,
// hence destination before source in the headers. Hop limit and traffic class are those of the
// real reply, so tools that show the TTL see the remote host's.
Result<netstack::Packet, IoError> build_reply(const PendingEcho& p, ConstByteSpan message, const ReplyMeta& meta) {
  if (!meta.hops) return io_fail(IoErrorKind::InvalidData, "ICMP Echo reply is missing TTL/HopLimit metadata");
  if (message.size() < 8) return io_fail(IoErrorKind::InvalidData, "ICMP Echo reply is shorter than its header");
  const bool v6 = p.icmpv6;
  if (p.source.is_v6() != v6 || p.destination.is_v6() != v6) {
    return io_fail(IoErrorKind::InvalidInput, "ICMP request address families do not match");
  }
  const std::size_t n = message.size();
  if (v6) {
    // The IPv6 payload length is a 16-bit field that does not count the 40-byte header, so 65,535
    // bytes of message still fit.
    if (n >= 65'536) return io_fail(IoErrorKind::InvalidInput, "ICMPv6 reply too large");
    if (!meta.tos) return io_fail(IoErrorKind::InvalidData, "ICMPv6 Echo reply is missing TrafficClass metadata");
    netstack::PacketBuffer buf(40 + n);
    std::uint8_t* b = buf.data();
    // The traffic class straddles two bytes: 0xb8 gives 0x6b, then 0x80. The flow label stays
    // zero.
    b[0] = static_cast<std::uint8_t>(0x60 | (*meta.tos >> 4));
    b[1] = static_cast<std::uint8_t>((*meta.tos & 0x0f) << 4);
    b[2] = b[3] = 0;
    wire::put16(b + 4, static_cast<std::uint16_t>(n));
    b[6] = wire::kProtoIcmpv6;
    b[7] = *meta.hops;
    std::memcpy(b + 8, p.destination.bytes().data(), 16);
    std::memcpy(b + 24, p.source.bytes().data(), 16);
    std::uint8_t* m = b + 40;
    put_reply_message(m, message, 129, p);
    // The ICMPv6 checksum covers the addresses too, so it takes them in the reply's order, the
    // pinged address as source.
    wire::put16(m + 2, wire::icmpv6_checksum(wire::Bytes(m, n), p.destination, p.source));
    return std::move(buf).freeze(40 + n);
  }
  // IPv4's total length counts the 20-byte header, so the largest message is 65,515 bytes.
  if (n >= 65'516) return io_fail(IoErrorKind::InvalidInput, "ICMPv4 reply too large");
  netstack::PacketBuffer buf(20 + n);
  std::uint8_t* b = buf.data();
  // Version 4 and a header of five 32-bit words, 20 bytes without options.
  b[0] = 0x45;
  b[1] = meta.tos.value_or(0);
  wire::put16(b + 2, static_cast<std::uint16_t>(20 + n));
  wire::put16(b + 4, 0);
  wire::put16(b + 6, 0);
  b[8] = *meta.hops;
  b[9] = wire::kProtoIcmp;
  wire::put16(b + 10, 0);
  std::memcpy(b + 12, p.destination.bytes().data(), 4);
  std::memcpy(b + 16, p.source.bytes().data(), 4);
  // Summed last, once every header field is written and the checksum field itself is zero.
  wire::put16(b + 10, wire::internet_checksum(wire::Bytes(b, 20)));
  std::uint8_t* m = b + 20;
  put_reply_message(m, message, 0, p);
  wire::put16(m + 2, wire::internet_checksum(wire::Bytes(m, n)));
  return std::move(buf).freeze(20 + n);
}

// ---- sockets ------------------------------------------------------------------------------------------

namespace {

// The raw IPv4 ICMP socket's type filter (ICMP_FILTER of linux/icmp.h,
// which does not mix with the libc headers).
constexpr int kIcmpFilter = 1;

// Read for the log only; an unreadable file gives "unknown" and changes nothing else.
std::string ping_group_range() {
  std::ifstream in("/proc/sys/net/ipv4/ping_group_range");
  std::string a, b;
  in >> a >> b;
  return a.empty() ? std::string("unknown") : a + " " + b;
}

int open_socket(bool v6, bool raw) {
  const int type = (raw ? SOCK_RAW : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
  // The braces turn both constants into int, as the two come from different enumerations in the
  // system headers.
  return ::socket(v6 ? AF_INET6 : AF_INET, type, v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP});
}

}  // namespace

// Finds out which kind of socket this process may open by opening one and closing it again: ping
// first, then raw. Only IPv4 is tried; a family the host does not support shows up later, when
// run_icmp_session falls back to local answers.
EchoSockets probe_echo_sockets() {
  if (const int fd = open_socket(false, false); fd >= 0) {
    ::close(fd);
    return EchoSockets::Ping;
  }
  // Saved at once, because the calls made for the log fields may overwrite errno.
  const int err = errno;
  log::emit(log::Level::Warn, kTunTarget,
            "TUN ICMP Echo: ping sockets are refused to this process; let its group use them with "
            "sysctl -w net.ipv4.ping_group_range=\"0 2147483647\"",
            {log::field("group", static_cast<std::uint64_t>(::getegid())), log::field("ping_group_range", ping_group_range()),
             log::field("error", IoError::from_errno(err).to_string())});
  if (const int fd = open_socket(false, true); fd >= 0) {
    ::close(fd);
    return EchoSockets::Raw;
  }
  return EchoSockets::None;
}

namespace {

// The idents our ping sockets are bound to, per family. The kernel lets a
// second ping socket bind an ident that one already holds and then hands
// every reply carrying it to the newer socket alone, so two sessions whose
// applications use one identifier (fping towards several hosts, say) must
// not both bind its complement: the later one takes the other's replies.
class PingIdents {
 public:
  static PingIdents& instance() {
    // Not destroyed at exit, so that a hold released late in shutdown still finds the set and its
    // lock.
    static PingIdents* idents = new PingIdents();
    return *idents;
  }
  std::mutex lock;
  std::unordered_set<std::uint32_t> held;  // family bit << 16 | ident
  // The family bit keeps the two kernels' spaces apart: ident 0x1234 is 0x1234 for IPv4 and
  // 0x11234 for IPv6.
  static std::uint32_t key(bool v6, std::uint16_t ident) { return (std::uint32_t(v6) << 16) | ident; }
};

// An ident held in PingIdents for as long as its socket lives.
class PingIdentHold {
 public:
  PingIdentHold() = default;
  // Takes over a key that is already in the set; inserting it is the caller's part, done under the
  // lock.
  PingIdentHold(bool v6, std::uint16_t ident) : key_(PingIdents::key(v6, ident)) {}
  // The source is left empty, so one hold alone erases the key.
  PingIdentHold(PingIdentHold&& o) noexcept : key_(std::exchange(o.key_, std::nullopt)) {}
  PingIdentHold& operator=(PingIdentHold&& o) noexcept {
    if (this != &o) {
      release();
      key_ = std::exchange(o.key_, std::nullopt);
    }
    return *this;
  }
  ~PingIdentHold() { release(); }

 private:
  void release() noexcept {
    // An empty hold returns before the mutex is touched. open_echo_socket relies on this: it
    // assigns into an empty hold while it has that same mutex locked.
    if (!key_) return;
    PingIdents& p = PingIdents::instance();
    std::lock_guard g(p.lock);
    p.held.erase(*std::exchange(key_, std::nullopt));
  }

  std::optional<std::uint32_t> key_;
};

std::atomic<std::size_t> g_open_echo_sockets{0};

// One socket of a session: a ping socket bound to an identifier of its own
// (the kernel writes it into every request and delivers only replies that
// carry it), or a raw socket that sees every Echo reply.
struct EchoSocket {
  // A copy for the system calls; the descriptor below owns and closes it.
  int fd = -1;
  std::uint16_t ident = 0;  // on the wire
  PingIdentHold hold;       // ping sockets
  std::unique_ptr<asio::posix::stream_descriptor> descriptor;
  // The share it takes beyond its session's first socket, given back when
  // it closes.
  std::shared_ptr<EchoSocketAllowance> extra;
  // Its last request sent or reply delivered.
  std::chrono::steady_clock::time_point used = std::chrono::steady_clock::now();
  // Readiness, shared with the pending wait (which may outlive the frame
  // of the loop that armed it).
  struct Ready {
    // Set when a wait completes, taken by the forwarding loop before it drains the socket.
    std::atomic<bool> readable{false};
    // True while a wait is pending, so that a socket has at most one.
    std::atomic<bool> armed{false};
  };
  std::shared_ptr<Ready> ready = std::make_shared<Ready>();

  EchoSocket() = default;
  EchoSocket(EchoSocket&&) = default;
  // A moved-from socket has neither descriptor nor share, so the close and the give-back happen
  // once. The hold is a member and is released after this body, when the socket is already closed;
  // freed earlier, its ident could be bound again while this socket still had it.
  ~EchoSocket() {
    if (descriptor) {
      boost::system::error_code ec;
      descriptor->close(ec);
      g_open_echo_sockets.fetch_sub(1, std::memory_order_relaxed);
    }
    if (extra) extra->give_back_extra();
  }
};

IoResult<EchoSocket> open_echo_socket(const asio::any_io_executor& ex, bool v6, EchoSockets kind,
                                      std::uint16_t app_ident) {
  const bool raw = kind == EchoSockets::Raw;
  const int fd = open_socket(v6, raw);
  if (fd < 0) return Unexpected<IoError>{IoError::last_os_error()};
  EchoSocket s;
  s.fd = fd;
  // From here on `s` owns the descriptor, and each error return below closes it and takes it off
  // the count.
  s.descriptor = std::make_unique<asio::posix::stream_descriptor>(ex, fd);
  g_open_echo_sockets.fetch_add(1, std::memory_order_relaxed);
  // Runs before the bind and the first send, so that no packet leaves through an unprotected
  // socket.
  if (auto p = installed_protector()) {
    if (auto r = p->protect(fd); !r) return Unexpected<IoError>{r.error()};
  }
  // Asks for the hop limit, and for IPv6 the traffic class, alongside each datagram. A reply
  // delivered without its IP header has no other source for them, and extract_echo_reply refuses
  // it if they are missing.
  const int one = 1;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, &one, sizeof one);
  } else {
    ::setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
  }
  // The complement differs from the application's identifier for every value: 0x1234 becomes
  // 0xedcb.
  const std::uint16_t wanted = static_cast<std::uint16_t>(~app_ident);
  if (raw) {
    if (v6) {
      icmp6_filter filter;
      ICMP6_FILTER_SETBLOCKALL(&filter);
      ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
      ::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
    } else {
      // A set bit blocks its type. Echo reply is type 0, so the mask is 0xfffffffe and lets that
      // one type through.
      const std::uint32_t blocked = ~(1u << ICMP_ECHOREPLY);
      ::setsockopt(fd, SOL_RAW, kIcmpFilter, &blocked, sizeof blocked);
    }
    // A raw socket reserves nothing: it also receives replies meant for others, which receive()
    // sorts out by sender and pending request.
    s.ident = wanted;
    return s;
  }
  // A ping socket: the identifier's complement when none of ours holds it,
  // else any ident the kernel finds free.
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto bind_to = [&](std::uint16_t port) {
    ss = {};
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      len = sizeof *a;
    }
    return ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  };
  PingIdents& idents = PingIdents::instance();
  // Held from the lookup to the insertion; otherwise two sessions could both find an ident unheld
  // and both bind it.
  std::lock_guard g(idents.lock);
  const bool taken = idents.held.contains(PingIdents::key(v6, wanted));
  // Binds the wanted ident unless one of ours has it, and falls back to port 0, the kernel's
  // choice, when it is taken or the bind fails. An application identifier of 0xffff has the
  // complement 0, so it gets the kernel's choice as well.
  if (!(!taken && bind_to(wanted)) && !bind_to(0)) return Unexpected<IoError>{IoError::last_os_error()};
  len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Unexpected<IoError>{IoError::last_os_error()};
  }
  // A ping socket's port is its ident. It is read back because the kernel may have chosen it.
  s.ident = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  idents.held.insert(PingIdents::key(v6, s.ident));
  s.hold = PingIdentHold(v6, s.ident);
  return s;
}

void arm(EchoSocket& s, const Waker& waker) {
  // A wait already pending is kept; a second one would only wake the loop twice.
  if (s.ready->armed.exchange(true)) return;
  std::weak_ptr<EchoSocket::Ready> weak = s.ready;
  // The error code is not looked at: the flag sends the loop to recvmsg, which reports any error
  // of the socket itself. The weak pointer lets the wait complete after the socket is gone.
  s.descriptor->async_wait(asio::posix::descriptor_base::wait_read, [weak, waker](boost::system::error_code) {
    if (auto r = weak.lock()) {
      r->armed = false;
      r->readable = true;
    }
    waker.wake();
  });
}

// The ancillary items of one received datagram.
IoResult<ReplyMeta> read_ancillary(msghdr& msg) {
  ReplyMeta meta;
  // Cut-off control data could lack the hop limit or hold half a value, so it is an error rather
  // than a guess.
  if (msg.msg_flags & MSG_CTRUNC) return io_fail(IoErrorKind::InvalidData, "received malformed ICMP ancillary data");
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    const bool ttl = c->cmsg_level == IPPROTO_IP && (c->cmsg_type == IP_TTL || c->cmsg_type == IP_RECVTTL);
    const bool hop = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT;
    const bool tclass = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS;
    if (!ttl && !hop && !tclass) continue;
    if (c->cmsg_len < CMSG_LEN(0)) return io_fail(IoErrorKind::InvalidData, "received malformed ICMP ancillary data");
    const std::size_t n = c->cmsg_len - CMSG_LEN(0);
    if (n == 0) return io_fail(IoErrorKind::InvalidData, "received empty ICMP ancillary value");
    std::uint32_t v = 0;
    // The value comes as a four-byte int or as a single byte, depending on the item, and both are
    // accepted.
    if (n >= 4) {
      std::int32_t i = 0;
      std::memcpy(&i, CMSG_DATA(c), 4);
      // A negative int turns into a large unsigned number, -1 into 4,294,967,295, and so fails the
      // range test below.
      v = static_cast<std::uint32_t>(i);
    } else {
      v = CMSG_DATA(c)[0];
    }
    if (v >= 256) return io_fail(IoErrorKind::InvalidData, "received out-of-range ICMP ancillary value");
    if (ttl || hop) {
      meta.hops = static_cast<std::uint8_t>(v);
    } else {
      meta.tos = static_cast<std::uint8_t>(v);
    }
  }
  return meta;
}

std::optional<IpAddr> sender_of(const sockaddr_storage& ss) {
  auto a = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
  if (!a) return std::nullopt;
  return a->ip();
}

struct ReplyKeyHash {
  // The key already combines ident and sequence, so it serves as its own hash.
  std::size_t operator()(std::uint32_t k) const noexcept { return k; }
};

// One session's sockets and pending requests. It needs no lock because a single coroutine drives
// it, in forward() or answer_locally() but not both at once. It refers to the session's arguments,
// which must outlive it.
class EchoSession {
 public:
  EchoSession(IcmpSessionArgs& a, asio::any_io_executor ex) : a_(a), ex_(std::move(ex)) {
    v6_ = a_.session.key.destination.is_v6();
    buffer_.resize(2048);
  }

  // Forwards until the queue ends (nothing to report), or the first error.
  Task<IoResult<void>> forward() {
    const Waker waker = wake_.waker();
    auto idle_deadline = std::chrono::steady_clock::now() + a_.echo_time;
    for (;;) {
      std::optional<EchoRequest> request;
      const TryRecv r = a_.session.queue.try_recv(request);
      if (r == TryRecv::Disconnected) co_return IoResult<void>();
      if (r == TryRecv::Got) {
        auto sent = send(*request);
        if (!sent) co_return Unexpected<IoError>{sent.error()};
        // last_ moves only with a matched reply, so sending does not extend the deadline. If
        // echo_time were 10 s, a host that has been silent since the start would end the session
        // after 10 s even with a new request every second.
        idle_deadline = std::max(idle_deadline, last_ + a_.echo_time);
        continue;
      }
      bool any = false;
      for (auto& [app, s] : sockets_) {
        // Taking the flag uses up the wait that set it. The socket is then read until it is empty,
        // and arm() starts the next wait before the loop sleeps.
        if (!s.ready->readable.exchange(false)) continue;
        any = true;
        auto got = co_await receive(s);
        if (!got) co_return Unexpected<IoError>{got.error()};
        idle_deadline = last_ + a_.echo_time;
      }
      // Back to the queue first, since requests may have come in while replies were being
      // delivered.
      if (any) continue;
      if (std::chrono::steady_clock::now() >= idle_deadline) {
        co_return io_fail(IoErrorKind::TimedOut, "ICMP Echo session timed out");
      }
      // Arming re-arms the descriptor in the reactor, which then reports a
      // reply that came in since the last receive drained the socket.
      for (auto& [app, s] : sockets_) arm(s, waker);
      a_.session.queue.register_waker(waker);
      // Tested again after the waker is registered: a request queued between try_recv and the
      // registration would otherwise wake nobody and wait for the deadline.
      if (!a_.session.queue.empty() || a_.session.queue.is_disconnected()) continue;
      // A timeout goes round the loop once more, takes what has arrived, and ends at the deadline
      // test above.
      if (co_await wake_.wait_until(idle_deadline) == WakeSignal::Outcome::Cancelled) co_return IoResult<void>();
    }
  }

  // Answers every request itself.
  Task<void> answer_locally() {
    for (;;) {
      std::optional<EchoRequest> request = co_await a_.session.queue.recv();
      if (!request) co_return;
      const PendingEcho p{request->identifier, request->sequence, request->icmpv6, request->source,
                          request->destination, std::chrono::steady_clock::now()};
      // The request's own data comes back with a hop limit of 64 and the request's type of
      // service.
      auto reply = build_reply(p, request->message, ReplyMeta{64, request->tos});
      if (!reply) continue;
      co_await deliver(std::move(*reply));
    }
  }

 private:
  // Ident in the high half, sequence in the low: 0x1234 and 7 give 0x12340007. The ident is the
  // socket's, as found in replies, not the application's.
  std::uint32_t key(std::uint16_t ident, std::uint16_t seq) const { return (std::uint32_t(ident) << 16) | seq; }

  void expire(std::chrono::steady_clock::time_point now) {
    std::erase_if(pending_, [&](const auto& e) { return now - e.second.sent >= a_.echo_time; });
  }

  using Sockets = std::unordered_map<std::uint16_t, EchoSocket>;

  // A socket for a new application identifier. Beyond the session's first
  // one it takes a share of the runner's allowance; at kPerSession sockets,
  // or with the allowance spent, the session's socket idle longest closes
  // (its pending requests forgotten) and the new one takes its place.
  IoResult<Sockets::iterator> open_for(std::uint16_t app) {
    std::shared_ptr<EchoSocketAllowance> extra;
    if (!sockets_.empty()) {
      const bool at_cap = sockets_.size() >= EchoSocketAllowance::kPerSession;
      // The cap is tested first, so no share is taken when a socket has to close anyway. Without
      // an allowance only the cap applies.
      const bool spent = !at_cap && a_.allowance && !a_.allowance->try_take_extra();
      if (!at_cap && !spent) {
        extra = a_.allowance;
      } else {
        const auto idlest = std::min_element(sockets_.begin(), sockets_.end(),
                                             [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
        // Pending requests are keyed by the wire ident, so that is what selects them, read before
        // the socket is erased.
        const std::uint16_t gone = idlest->second.ident;
        std::erase_if(pending_, [gone](const auto& e) { return (e.first >> 16) == gone; });
        // Moved out before the erase, or the old socket would give the share back on closing and
        // the new one would go uncounted. If the closed socket was the session's first and had no
        // share, its successor has none either.
        extra = std::move(idlest->second.extra);
        sockets_.erase(idlest);
        report_closed(at_cap);
      }
    }
    auto opened = open_echo_socket(ex_, v6_, a_.sockets, app);
    if (!opened) {
      // No socket owns the share yet, so it has to be returned by hand.
      if (extra) extra->give_back_extra();
      return Unexpected<IoError>{opened.error()};
    }
    opened->extra = std::move(extra);
    return sockets_.emplace(app, std::move(*opened)).first;
  }

  void report_closed(bool at_cap) {
    if (!at_cap) {
      // Not at the cap means the allowance was spent, which implies that there is one; the
      // dereference needs no test.
      DescriptorBudget::process().note_eviction(FlowTable::EchoSockets, a_.allowance->share());
      return;
    }
    // One limit for all sessions, not one for each.
    static LogLimit limit;
    if (const auto n = limit.occurred()) {
      log::emit(log::Level::Warn, kTunTarget,
                "TUN ICMP Echo session at its socket bound; closing its socket idle longest",
                {log::field("destination", a_.session.key.destination.to_string()),
                 log::field("bound", EchoSocketAllowance::kPerSession), log::field("closed", *n)});
    }
  }

  IoResult<void> send(const EchoRequest& request) {
    const SessionKey& k = a_.session.key;
    if (request.icmpv6 != v6_ || request.source != k.source || request.destination != k.destination) {
      return io_fail(IoErrorKind::InvalidInput, "ICMP Echo request does not belong to its session");
    }
    const auto now = std::chrono::steady_clock::now();
    // Outdated requests leave first, so that they do not count towards the capacity below.
    expire(now);
    if (request.message.size() < 8) {
      return io_fail(IoErrorKind::InvalidInput, "ICMP Echo request is shorter than its header");
    }
    auto it = sockets_.find(request.identifier);
    if (it == sockets_.end()) {
      auto opened = open_for(request.identifier);
      if (!opened) return Unexpected<IoError>{opened.error()};
      it = *opened;
    }
    EchoSocket& s = it->second;
    s.used = now;
    wire_.assign(request.message.begin(), request.message.end());
    wire::put16(wire_.data() + 4, s.ident);
    // The identifier has changed, so the application's checksum no longer holds. A raw IPv4 socket
    // sends the message as given, which is why it must be correct here. The field is zero while
    // the sum is taken.
    wire::put16(wire_.data() + 2, 0);
    if (v6_) {
      wire::put16(wire_.data() + 2, wire::icmpv6_checksum(wire_, request.source, request.destination));
    } else {
      wire::put16(wire_.data() + 2, wire::internet_checksum(wire_));
    }
    sockaddr_storage to{};
    const unsigned len = SocketAddr(request.destination, 0).to_sockaddr(to);
    const ssize_t n = ::sendto(s.fd, wire_.data(), wire_.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<sockaddr*>(&to), len);
    if (n < 0) return Unexpected<IoError>{IoError::last_os_error()};
    if (static_cast<std::size_t>(n) < wire_.size()) {
      return io_fail(IoErrorKind::WriteZero, "ICMP Echo request was only partially sent");
    }
    // Room for the largest answer this session may get back.
    buffer_.resize(std::max(buffer_.size(), wire_.size() + 60));
    const std::uint32_t k2 = key(s.ident, request.sequence);
    // Raised to at least 1: with 0 the search below would run on an empty map and erase its end.
    const std::size_t capacity = std::max<std::size_t>(runtime_tuning_field(&RuntimeTuning::icmp_request_capacity), 1);
    // A repeated ident and sequence replaces its own entry and needs no room, so nothing is
    // evicted for it.
    if (!pending_.contains(k2) && pending_.size() >= capacity) {
      auto oldest = std::min_element(pending_.begin(), pending_.end(),
                                     [](const auto& a, const auto& b) { return a.second.sent < b.second.sent; });
      pending_.erase(oldest);
    }
    // Entered only after a successful send. Nothing suspends in between, so a fast reply cannot be
    // looked up before its request is here.
    pending_.insert_or_assign(k2, PendingEcho{request.identifier, request.sequence, request.icmpv6, request.source,
                                              request.destination, now});
    return {};
  }

  // Takes every datagram waiting on the socket.
  Task<IoResult<void>> receive(EchoSocket& s) {
    for (;;) {
      sockaddr_storage from{};
      alignas(cmsghdr) std::uint8_t control[256];
      iovec iov{buffer_.data(), buffer_.size()};
      // Built afresh for each datagram, because recvmsg overwrites the lengths and flags.
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(s.fd, &msg, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) co_return IoResult<void>();
        co_return Unexpected<IoError>{IoError::last_os_error()};
      }
      // A datagram cut short is no reply to match; the session goes on.
      if (msg.msg_flags & MSG_TRUNC) continue;
      auto anc = read_ancillary(msg);
      if (!anc) co_return Unexpected<IoError>{anc.error()};
      const auto sender = sender_of(from);
      // A raw socket sees replies from any host; only those from the address this session pings
      // are considered.
      if (!sender || *sender != a_.session.key.destination) continue;
      auto extracted = extract_echo_reply(ConstByteSpan(buffer_.data(), static_cast<std::size_t>(n)), v6_, *anc);
      if (!extracted) co_return Unexpected<IoError>{extracted.error()};
      if (!*extracted) continue;
      auto& [message, meta] = **extracted;
      const std::uint16_t ident = wire::get16(message.data() + 4);
      const std::uint16_t seq = wire::get16(message.data() + 6);
      const auto now = std::chrono::steady_clock::now();
      // Done before the lookup, so that a reply arriving after echo_time finds no request and is
      // skipped.
      expire(now);
      const auto it = pending_.find(key(ident, seq));
      if (it == pending_.end()) continue;
      const PendingEcho p = it->second;
      // A request is answered once. A duplicate, or the copy that another raw socket of this
      // session received, finds nothing and is skipped.
      pending_.erase(it);
      auto reply = build_reply(p, message, meta);
      if (!reply) co_return Unexpected<IoError>{reply.error()};
      last_ = now;
      s.used = now;
      // This is the stamp evict_idlest_except compares, so a session that gets replies counts as
      // active.
      a_.session.activity->store(tunnel::monotonic_ms(), std::memory_order_relaxed);
      co_await deliver(std::move(*reply));
    }
  }

  Task<void> deliver(netstack::Packet packet) {
    IpPacket p(std::move(packet));
    // Waits only when the egress queue is full, which also pauses this session's sending; with the
    // queue closed the packet is dropped.
    if (a_.egress.try_send(p) == TrySend::Full) co_await a_.egress.send(std::move(p));
  }

  IcmpSessionArgs& a_;
  asio::any_io_executor ex_;
  bool v6_ = false;
  Sockets sockets_;
  std::unordered_map<std::uint32_t, PendingEcho, ReplyKeyHash> pending_;
  std::vector<std::uint8_t> buffer_;
  std::vector<std::uint8_t> wire_;
  WakeSignal wake_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// The warnings a session's end writes: one a second at most of each, with
// the number of sessions it stands for.
LogLimit g_unreleased_log;
LogLimit g_unavailable_log;
LogLimit g_failed_log;

void warn_session(LogLimit& limit, log::Level level, std::string_view message, const std::string& destination,
                  std::optional<std::string> error = std::nullopt) {
  const auto n = limit.occurred();
  if (!n) return;
  if (error) {
    log::emit(level, kTunTarget, message,
              {log::field("destination", destination), log::field("error", *error), log::field("sessions", *n)});
  } else {
    log::emit(level, kTunTarget, message, {log::field("destination", destination), log::field("sessions", *n)});
  }
}

}  // namespace

std::size_t open_echo_sockets() noexcept { return g_open_echo_sockets.load(std::memory_order_relaxed); }

// A session's whole life: obtain the slot, forward until the queue closes, the token is cancelled
// or an error comes, and fall back to local answers if sockets are refused. The slot stays in the
// arguments and is freed with them, after the sockets have closed.
Task<void> run_icmp_session(IcmpSessionArgs a) {
  using namespace asio::experimental::awaitable_operators;
  const SessionKey key = a.session.key;
  const std::string destination = key.destination.to_string();
  // Removes the table entry on every way out, cancellation included. The generation protects a
  // successor under the same key. Declared before the session, it runs after the session's sockets
  // are closed.
  struct Removed {
    IcmpSessionArgs& a;
    ~Removed() { a.queues->remove_if(a.session.key, a.session.generation); }
  } removed{a};
  if (a.claim.kind == IcmpSlotClaim::Kind::Evicting) {
    a.claim.slot = co_await acquire_freed_slot(*a.claim.slots);
    // Kept until the wait is over, so that this claim counts against the eviction limit while its
    // victim is still ending.
    a.claim.eviction.release();
    if (!a.claim.slot) {
      // A cancelled wait also yields an empty permit, but then this session was itself evicted or
      // shut down, and there is nothing to warn about.
      if (!a.session.token.is_cancelled()) {
        warn_session(g_unreleased_log, log::Level::Warn,
                     "TUN ICMP Echo eviction did not release a session slot; dropping request", destination);
      }
      co_return;
    }
  }
  auto ex = co_await asio::this_coro::executor;
  EchoSession session(a, ex);
  const CancelToken token = a.session.token;
  IoResult<void> result;
  if (a.sockets == EchoSockets::None) {
    warn_session(g_unavailable_log, log::Level::Warn, "TUN ICMP Echo socket unavailable; using local fake reply",
                 destination, std::string("no ICMP socket may be opened"));
    co_await (session.answer_locally() || token.cancelled());
    co_return;
  }
  auto raced = co_await (session.forward() || token.cancelled());
  // Index 1 is the token: the session was evicted or the runner is stopping.
  if (raced.index() == 1) co_return;
  result = std::move(std::get<0>(raced));
  // Success means that the queue closed or the wait was cancelled, an ordinary end.
  if (result) co_return;
  // No socket for this destination's family: answer locally from now on.
  if (result.error().kind() == IoErrorKind::PermissionDenied || result.error().raw_os_error() == EAFNOSUPPORT ||
      result.error().raw_os_error() == EPROTONOSUPPORT) {
    warn_session(g_unavailable_log, log::Level::Warn, "TUN ICMP Echo socket unavailable; using local fake reply",
                 destination, result.error().to_string());
    // The same session object goes on with the same queue, so requests still waiting there are
    // answered too; the one whose send failed has already left it.
    co_await (session.answer_locally() || token.cancelled());
    co_return;
  }
  // A host that stops answering is routine: pinging it must not flood the
  // log.
  if (result.error().kind() == IoErrorKind::TimedOut) {
    log::emit(log::Level::Debug, kTunTarget, "TUN ICMP Echo forwarding failed",
              {log::field("destination", destination), log::field("error", result.error().to_string())});
    co_return;
  }
  warn_session(g_failed_log, log::Level::Warn, "TUN ICMP Echo forwarding failed", destination,
               result.error().to_string());
}

}  // namespace quarn::tun
