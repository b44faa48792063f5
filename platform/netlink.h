#pragma once
// The route netlink (rtnetlink) layer of the Linux platform code, on libmnl:
// requests built attribute by attribute, answered by the kernel's
// acknowledgement or by a dump, and the attributes of the answers read back.
// Links, addresses and routes are all configured and listed through it; the
// route monitor reads the same socket type bound to multicast groups.
//
// A Socket is used by one thread at a time. Its calls block (a request
// waits for the kernel's answer), so they run on the blocking pool or on
// threads of their own, never on an event loop.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "common/net.h"

namespace quarn::platform::netlink {

// One request message in a buffer of its own: the netlink header, the
// family header (ifinfomsg, ifaddrmsg, rtmsg...) and the attributes.
class Request {
 public:
  static constexpr std::size_t kCapacity = 1024;

  // NLM_F_REQUEST is always set; `flags` adds to it (NLM_F_ACK, NLM_F_DUMP,
  // NLM_F_CREATE...).
  Request(std::uint16_t type, std::uint16_t flags);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The family header, zeroed; call once, before any attribute.
  template <class T>
  T& header() {
    return *static_cast<T*>(put_header(sizeof(T)));
  }

  void put_u8(std::uint16_t type, std::uint8_t value);
  void put_u32(std::uint16_t type, std::uint32_t value);
  void put_bytes(std::uint16_t type, std::span<const std::uint8_t> bytes);
  // With its terminating NUL.
  void put_string(std::uint16_t type, std::string_view text);
  // The address's 4 or 16 bytes.
  void put_address(std::uint16_t type, const IpAddr& address);
  // A nested attribute: put its members between begin and end.
  std::size_t nest_begin(std::uint16_t type);
  void nest_end(std::size_t nest);

  std::uint16_t type() const noexcept;
  std::uint16_t flags() const noexcept;
  std::uint32_t sequence() const noexcept;
  void set_sequence(std::uint32_t sequence) noexcept;
  void add_flags(std::uint16_t flags) noexcept;
  std::span<const std::uint8_t> bytes() const noexcept;

 private:
  void* put_header(std::size_t size);

  alignas(8) std::array<std::uint8_t, kCapacity> buffer_{};
};

// The attributes of one message (or of one nested attribute), by type. A
// later attribute of a type replaces an earlier one; types above kMaxType
// are ignored.
class Attributes {
 public:
  static constexpr std::size_t kMaxType = 63;

  Attributes() = default;
  // Reads the attributes that follow a family header of `header_size` bytes.
  Attributes(std::span<const std::uint8_t> body, std::size_t header_size);
  // The members of a nested attribute.
  static Attributes nested(std::span<const std::uint8_t> payload);

  std::optional<std::span<const std::uint8_t>> get(std::uint16_t type) const noexcept;
  bool has(std::uint16_t type) const noexcept { return get(type).has_value(); }
  std::optional<std::uint8_t> u8(std::uint16_t type) const noexcept;
  std::optional<std::uint32_t> u32(std::uint16_t type) const noexcept;
  // Up to the first NUL.
  std::optional<std::string> string(std::uint16_t type) const;
  // A 4-byte attribute as IPv4, a 16-byte one as IPv6.
  std::optional<IpAddr> address(std::uint16_t type) const noexcept;

 private:
  std::array<std::span<const std::uint8_t>, kMaxType + 1> by_type_{};
  std::array<bool, kMaxType + 1> present_{};
};

// One message of an answer.
struct Message {
  std::uint16_t type = 0;
  std::uint16_t flags = 0;
  std::uint32_t sequence = 0;
  std::span<const std::uint8_t> body;  // after the netlink header

  // The family header, when the body holds one.
  template <class T>
  std::optional<T> header() const noexcept {
    if (body.size() < sizeof(T)) return std::nullopt;
    T out;
    std::memcpy(&out, body.data(), sizeof(T));
    return out;
  }
  // The attributes after a family header of type T.
  template <class T>
  Attributes attributes() const {
    return Attributes(body, sizeof(T));
  }
};

// Reads every message of one datagram, calling `visit` for each; false on a
// malformed datagram (what was read before stays visited).
bool for_each_message(std::span<const std::uint8_t> datagram, const std::function<void(const Message&)>& visit);

class Socket {
 public:
  // A NETLINK_ROUTE socket (close-on-exec), bound to the multicast groups
  // `groups` (RTMGRP_* bits; 0 for requests only).
  static IoResult<Socket> open(std::uint32_t groups = 0);

  Socket() noexcept = default;
  Socket(Socket&& o) noexcept;
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  // Sends the request with NLM_F_ACK and waits for the kernel's answer; a
  // refusal comes back as the operating-system error the kernel named.
  IoResult<void> execute(Request& request);
  // Sends the request with NLM_F_ACK and calls `visit` for every answer
  // before the acknowledgement (a GETLINK of one index, say).
  IoResult<void> query(Request& request, const std::function<void(const Message&)>& visit);
  // Sends a dump request (NLM_F_DUMP is added) and calls `visit` for every
  // message of the answer until its end.
  IoResult<void> dump(Request& request, const std::function<void(const Message&)>& visit);

  // Joins further multicast groups (RTNLGRP_* numbers).
  IoResult<void> join_group(unsigned group);
  // Receive buffer of the socket (SO_RCVBUF), best effort.
  void set_receive_buffer(int bytes) noexcept;

  int fd() const noexcept;
  std::uint32_t port_id() const noexcept { return port_id_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }

 private:
  IoResult<void> send(Request& request);
  IoResult<void> receive_until_done(std::uint32_t sequence, const std::function<void(const Message&)>* visit);

  void* handle_ = nullptr;  // struct mnl_socket
  std::uint32_t port_id_ = 0;
  std::uint32_t next_sequence_ = 1;
};

// ---- links --------------------------------------------------------------------

struct LinkSummary {
  int index = 0;
  std::string name;
  unsigned type = 0;   // ARPHRD_*
  unsigned flags = 0;  // IFF_*
  std::uint32_t mtu = 0;
  std::uint32_t tx_queue_len = 0;
  std::string kind;  // IFLA_INFO_KIND ("dummy", "veth", "tun"); empty for network cards
};

// The link of one index (RTM_GETLINK).
IoResult<LinkSummary> get_link(Socket& socket, int index);
// Every link of the calling thread's namespace (an RTM_GETLINK dump).
IoResult<std::vector<LinkSummary>> list_links(Socket& socket);

// Changes a link in place (RTM_NEWLINK without NLM_F_CREATE): the MTU, the
// transmit queue length and the up flag, each only when given.
struct LinkChange {
  std::optional<std::uint32_t> mtu;
  std::optional<std::uint32_t> tx_queue_len;
  std::optional<bool> up;
};
IoResult<void> change_link(Socket& socket, int index, const LinkChange& change);
// Whether the kernel makes the link's IPv6 link-local address itself
// (IFLA_INET6_ADDR_GEN_MODE EUI64 or NONE).
IoResult<void> set_ipv6_address_generation(Socket& socket, int index, bool generate);

// ---- addresses ---------------------------------------------------------------------

struct AddressSpec {
  int index = 0;
  IpAddr local;
  std::optional<IpAddr> peer;  // IPv4 point-to-point destination
  std::uint8_t prefix = 0;
  std::uint32_t flags = 0;  // IFA_F_*
};
// RTM_NEWADDR with NLM_F_CREATE | NLM_F_EXCL.
IoResult<void> add_address(Socket& socket, const AddressSpec& spec);

}  // namespace quarn::platform::netlink
