#include "platform/netlink.h"

#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quarn::platform::netlink {

namespace {

// Large enough for one datagram of any dump: the kernel sizes dump messages
// by the largest receive buffer it has seen, at most 32 KiB.
constexpr std::size_t kReceiveBuffer = 32 * 1024;

mnl_socket* as_mnl(void* p) noexcept { return static_cast<mnl_socket*>(p); }

[[noreturn]] void overflow() { throw std::length_error("netlink request does not fit its buffer"); }

}  // namespace

// ---- Request ------------------------------------------------------------------------

Request::Request(std::uint16_t type, std::uint16_t flags) {
  nlmsghdr* h = mnl_nlmsg_put_header(buffer_.data());
  h->nlmsg_type = type;
  h->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
}

void* Request::put_header(std::size_t size) {
  auto* h = reinterpret_cast<nlmsghdr*>(buffer_.data());
  if (h->nlmsg_len + MNL_ALIGN(size) > buffer_.size()) overflow();
  return mnl_nlmsg_put_extra_header(h, size);
}

void Request::put_u8(std::uint16_t type, std::uint8_t value) {
  if (!mnl_attr_put_u8_check(reinterpret_cast<nlmsghdr*>(buffer_.data()), buffer_.size(), type, value)) overflow();
}

void Request::put_u32(std::uint16_t type, std::uint32_t value) {
  if (!mnl_attr_put_u32_check(reinterpret_cast<nlmsghdr*>(buffer_.data()), buffer_.size(), type, value)) overflow();
}

void Request::put_bytes(std::uint16_t type, std::span<const std::uint8_t> bytes) {
  if (!mnl_attr_put_check(reinterpret_cast<nlmsghdr*>(buffer_.data()), buffer_.size(), type, bytes.size(),
                          bytes.data())) {
    overflow();
  }
}

void Request::put_string(std::uint16_t type, std::string_view text) {
  std::string owned(text);
  if (!mnl_attr_put_strz_check(reinterpret_cast<nlmsghdr*>(buffer_.data()), buffer_.size(), type, owned.c_str())) {
    overflow();
  }
}

void Request::put_address(std::uint16_t type, const IpAddr& address) {
  put_bytes(type, std::span<const std::uint8_t>(address.bytes().data(), address.is_v4() ? 4 : 16));
}

std::size_t Request::nest_begin(std::uint16_t type) {
  auto* h = reinterpret_cast<nlmsghdr*>(buffer_.data());
  nlattr* nest = mnl_attr_nest_start_check(h, buffer_.size(), type);
  if (nest == nullptr) overflow();
  return static_cast<std::size_t>(reinterpret_cast<std::uint8_t*>(nest) - buffer_.data());
}

void Request::nest_end(std::size_t nest) {
  mnl_attr_nest_end(reinterpret_cast<nlmsghdr*>(buffer_.data()), reinterpret_cast<nlattr*>(buffer_.data() + nest));
}

std::uint16_t Request::type() const noexcept { return reinterpret_cast<const nlmsghdr*>(buffer_.data())->nlmsg_type; }
std::uint16_t Request::flags() const noexcept { return reinterpret_cast<const nlmsghdr*>(buffer_.data())->nlmsg_flags; }
std::uint32_t Request::sequence() const noexcept {
  return reinterpret_cast<const nlmsghdr*>(buffer_.data())->nlmsg_seq;
}
void Request::add_flags(std::uint16_t flags) noexcept {
  auto* h = reinterpret_cast<nlmsghdr*>(buffer_.data());
  h->nlmsg_flags = static_cast<std::uint16_t>(h->nlmsg_flags | flags);
}
void Request::set_sequence(std::uint32_t sequence) noexcept {
  reinterpret_cast<nlmsghdr*>(buffer_.data())->nlmsg_seq = sequence;
}
std::span<const std::uint8_t> Request::bytes() const noexcept {
  return {buffer_.data(), reinterpret_cast<const nlmsghdr*>(buffer_.data())->nlmsg_len};
}

// ---- Attributes ----------------------------------------------------------------------

namespace {

void index_attributes(const std::uint8_t* data, std::size_t size,
                      std::array<std::span<const std::uint8_t>, Attributes::kMaxType + 1>& by_type,
                      std::array<bool, Attributes::kMaxType + 1>& present) {
  std::size_t offset = 0;
  while (offset + sizeof(nlattr) <= size) {
    nlattr attr;
    std::memcpy(&attr, data + offset, sizeof attr);
    if (attr.nla_len < sizeof(nlattr) || attr.nla_len > size - offset) return;
    const unsigned type = attr.nla_type & NLA_TYPE_MASK;
    if (type <= Attributes::kMaxType) {
      by_type[type] = std::span<const std::uint8_t>(data + offset + MNL_ATTR_HDRLEN, attr.nla_len - MNL_ATTR_HDRLEN);
      present[type] = true;
    }
    offset += MNL_ALIGN(attr.nla_len);
  }
}

}  // namespace

Attributes::Attributes(std::span<const std::uint8_t> body, std::size_t header_size) {
  const std::size_t start = MNL_ALIGN(header_size);
  if (start > body.size()) return;
  index_attributes(body.data() + start, body.size() - start, by_type_, present_);
}

Attributes Attributes::nested(std::span<const std::uint8_t> payload) {
  Attributes out;
  index_attributes(payload.data(), payload.size(), out.by_type_, out.present_);
  return out;
}

std::optional<std::span<const std::uint8_t>> Attributes::get(std::uint16_t type) const noexcept {
  if (type > kMaxType || !present_[type]) return std::nullopt;
  return by_type_[type];
}

std::optional<std::uint8_t> Attributes::u8(std::uint16_t type) const noexcept {
  auto p = get(type);
  if (!p || p->size() < 1) return std::nullopt;
  return (*p)[0];
}

std::optional<std::uint32_t> Attributes::u32(std::uint16_t type) const noexcept {
  auto p = get(type);
  if (!p || p->size() < 4) return std::nullopt;
  std::uint32_t v;
  std::memcpy(&v, p->data(), 4);
  return v;
}

std::optional<std::string> Attributes::string(std::uint16_t type) const {
  auto p = get(type);
  if (!p) return std::nullopt;
  const char* text = reinterpret_cast<const char*>(p->data());
  return std::string(text, ::strnlen(text, p->size()));
}

std::optional<IpAddr> Attributes::address(std::uint16_t type) const noexcept {
  auto p = get(type);
  if (!p) return std::nullopt;
  if (p->size() == 4) return IpAddr::v4({(*p)[0], (*p)[1], (*p)[2], (*p)[3]});
  if (p->size() == 16) {
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), p->data(), 16);
    return IpAddr::v6(b);
  }
  return std::nullopt;
}

bool for_each_message(std::span<const std::uint8_t> datagram, const std::function<void(const Message&)>& visit) {
  std::size_t offset = 0;
  while (offset + sizeof(nlmsghdr) <= datagram.size()) {
    nlmsghdr h;
    std::memcpy(&h, datagram.data() + offset, sizeof h);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > datagram.size() - offset) return false;
    Message m;
    m.type = h.nlmsg_type;
    m.flags = h.nlmsg_flags;
    m.sequence = h.nlmsg_seq;
    m.body = datagram.subspan(offset + MNL_NLMSG_HDRLEN, h.nlmsg_len - MNL_NLMSG_HDRLEN);
    visit(m);
    offset += MNL_ALIGN(h.nlmsg_len);
  }
  return offset >= datagram.size();
}

// ---- Socket --------------------------------------------------------------------------

IoResult<Socket> Socket::open(std::uint32_t groups) {
  mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (nl == nullptr) return Unexpected<IoError>{IoError::last_os_error()};
  if (mnl_socket_bind(nl, groups, MNL_SOCKET_AUTOPID) < 0) {
    IoError e = IoError::last_os_error();
    mnl_socket_close(nl);
    return Unexpected<IoError>{std::move(e)};
  }
  Socket s;
  s.handle_ = nl;
  s.port_id_ = mnl_socket_get_portid(nl);
  return s;
}

Socket::Socket(Socket&& o) noexcept
    : handle_(std::exchange(o.handle_, nullptr)), port_id_(o.port_id_), next_sequence_(o.next_sequence_) {}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (handle_) mnl_socket_close(as_mnl(handle_));
    handle_ = std::exchange(o.handle_, nullptr);
    port_id_ = o.port_id_;
    next_sequence_ = o.next_sequence_;
  }
  return *this;
}

Socket::~Socket() {
  if (handle_) mnl_socket_close(as_mnl(handle_));
}

int Socket::fd() const noexcept { return handle_ ? mnl_socket_get_fd(as_mnl(handle_)) : -1; }

IoResult<void> Socket::join_group(unsigned group) {
  int g = static_cast<int>(group);
  if (mnl_socket_setsockopt(as_mnl(handle_), NETLINK_ADD_MEMBERSHIP, &g, sizeof g) < 0) {
    return Unexpected<IoError>{IoError::last_os_error()};
  }
  return {};
}

void Socket::set_receive_buffer(int bytes) noexcept {
  (void)::setsockopt(fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

IoResult<void> Socket::send(Request& request) {
  request.set_sequence(next_sequence_++);
  auto bytes = request.bytes();
  for (;;) {
    if (mnl_socket_sendto(as_mnl(handle_), bytes.data(), bytes.size()) >= 0) return {};
    if (errno != EINTR) return Unexpected<IoError>{IoError::last_os_error()};
  }
}

IoResult<void> Socket::receive_until_done(std::uint32_t sequence,
                                          const std::function<void(const Message&)>* visit) {
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(as_mnl(handle_), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected<IoError>{IoError::last_os_error()};
    }
    if (n == 0) return io_fail(IoErrorKind::UnexpectedEof, "the route netlink socket closed");
    bool done = false;
    int error = 0;
    const bool whole = for_each_message({buffer.data(), static_cast<std::size_t>(n)}, [&](const Message& m) {
      // Answers to an older request of this socket (one whose wait was given
      // up) are not ours.
      if (done || m.sequence != sequence) return;
      if (m.type == NLMSG_ERROR) {
        std::int32_t code = 0;
        if (m.body.size() >= sizeof code) std::memcpy(&code, m.body.data(), sizeof code);
        error = code < 0 ? -code : code;
        done = true;
      } else if (m.type == NLMSG_DONE) {
        // A dump's end; it may carry the dump's error.
        std::int32_t code = 0;
        if (m.body.size() >= sizeof code) std::memcpy(&code, m.body.data(), sizeof code);
        error = code < 0 ? -code : 0;
        done = true;
      } else if (m.type >= NLMSG_MIN_TYPE && visit != nullptr) {
        (*visit)(m);
      }
    });
    if (!whole) return io_fail(IoErrorKind::InvalidData, "malformed route netlink answer");
    if (done) {
      if (error != 0) return io_fail_errno(error);
      return {};
    }
  }
}

IoResult<void> Socket::execute(Request& request) {
  request.add_flags(NLM_F_ACK);
  if (auto sent = send(request); !sent) return sent;
  return receive_until_done(request.sequence(), nullptr);
}

IoResult<void> Socket::query(Request& request, const std::function<void(const Message&)>& visit) {
  request.add_flags(NLM_F_ACK);
  if (auto sent = send(request); !sent) return sent;
  return receive_until_done(request.sequence(), &visit);
}

IoResult<void> Socket::dump(Request& request, const std::function<void(const Message&)>& visit) {
  request.add_flags(NLM_F_DUMP);
  if (auto sent = send(request); !sent) return sent;
  return receive_until_done(request.sequence(), &visit);
}

// ---- links ---------------------------------------------------------------------------

namespace {

std::optional<LinkSummary> parse_link(const Message& m) {
  auto info = m.header<ifinfomsg>();
  if (!info) return std::nullopt;
  Attributes attrs = m.attributes<ifinfomsg>();
  LinkSummary link;
  link.index = info->ifi_index;
  link.type = info->ifi_type;
  link.flags = info->ifi_flags;
  link.name = attrs.string(IFLA_IFNAME).value_or("");
  link.mtu = attrs.u32(IFLA_MTU).value_or(0);
  link.tx_queue_len = attrs.u32(IFLA_TXQLEN).value_or(0);
  if (auto linkinfo = attrs.get(IFLA_LINKINFO)) {
    link.kind = Attributes::nested(*linkinfo).string(IFLA_INFO_KIND).value_or("");
  }
  if (link.name.empty()) return std::nullopt;
  return link;
}

}  // namespace

IoResult<LinkSummary> get_link(Socket& socket, int index) {
  Request request(RTM_GETLINK, 0);
  auto& info = request.header<ifinfomsg>();
  info.ifi_family = AF_UNSPEC;
  info.ifi_index = index;
  std::optional<LinkSummary> found;
  auto r = socket.query(request, [&](const Message& m) {
    if (m.type == RTM_NEWLINK && !found) found = parse_link(m);
  });
  if (!r) return Unexpected<IoError>{std::move(r).error()};
  if (!found) return io_fail(IoErrorKind::NotFound, "no link with index " + std::to_string(index));
  return *found;
}

IoResult<std::vector<LinkSummary>> list_links(Socket& socket) {
  Request request(RTM_GETLINK, 0);
  request.header<ifinfomsg>().ifi_family = AF_UNSPEC;
  std::vector<LinkSummary> links;
  auto r = socket.dump(request, [&](const Message& m) {
    if (m.type != RTM_NEWLINK) return;
    if (auto link = parse_link(m)) links.push_back(std::move(*link));
  });
  if (!r) return Unexpected<IoError>{std::move(r).error()};
  return links;
}

IoResult<void> change_link(Socket& socket, int index, const LinkChange& change) {
  Request request(RTM_NEWLINK, 0);
  auto& info = request.header<ifinfomsg>();
  info.ifi_family = AF_UNSPEC;
  info.ifi_index = index;
  if (change.up) {
    info.ifi_change = IFF_UP;
    info.ifi_flags = *change.up ? IFF_UP : 0;
  }
  if (change.mtu) request.put_u32(IFLA_MTU, *change.mtu);
  if (change.tx_queue_len) request.put_u32(IFLA_TXQLEN, *change.tx_queue_len);
  return socket.execute(request);
}

IoResult<void> set_ipv6_address_generation(Socket& socket, int index, bool generate) {
  Request request(RTM_NEWLINK, 0);
  auto& info = request.header<ifinfomsg>();
  info.ifi_family = AF_UNSPEC;
  info.ifi_index = index;
  const std::size_t spec = request.nest_begin(IFLA_AF_SPEC);
  const std::size_t inet6 = request.nest_begin(AF_INET6);
  request.put_u8(IFLA_INET6_ADDR_GEN_MODE, generate ? IN6_ADDR_GEN_MODE_EUI64 : IN6_ADDR_GEN_MODE_NONE);
  request.nest_end(inet6);
  request.nest_end(spec);
  return socket.execute(request);
}

IoResult<void> add_address(Socket& socket, const AddressSpec& spec) {
  Request request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
  auto& a = request.header<ifaddrmsg>();
  a.ifa_family = spec.local.is_v4() ? AF_INET : AF_INET6;
  a.ifa_prefixlen = spec.prefix;
  a.ifa_flags = static_cast<std::uint8_t>(spec.flags & 0xff);
  a.ifa_scope = RT_SCOPE_UNIVERSE;
  a.ifa_index = static_cast<unsigned>(spec.index);
  request.put_address(IFA_LOCAL, spec.local);
  request.put_address(IFA_ADDRESS, spec.peer.value_or(spec.local));
  if (spec.flags > 0xff) request.put_u32(IFA_FLAGS, spec.flags);
  return socket.execute(request);
}

}  // namespace quarn::platform::netlink
