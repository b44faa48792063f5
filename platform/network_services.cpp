#include "platform/network_services.h"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if_arp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/io_error.h"

namespace quarn::platform {

namespace {

constexpr std::size_t kAlign = 4;
constexpr std::size_t align4(std::size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

template <class T>
bool read_struct(const std::uint8_t* data, std::size_t size, std::size_t offset, T& out) {
  if (offset > size || size - offset < sizeof(T)) return false;
  std::memcpy(&out, data + offset, sizeof(T));
  return true;
}

// Calls `visit(type, payload, length)` for each attribute in [data, data+size).
template <class Visit>
void for_each_attribute(const std::uint8_t* data, std::size_t size, Visit visit) {
  std::size_t offset = 0;
  while (offset + sizeof(rtattr) <= size) {
    rtattr attr;
    std::memcpy(&attr, data + offset, sizeof attr);
    if (attr.rta_len < sizeof(rtattr) || attr.rta_len > size - offset) return;
    visit(static_cast<unsigned>(attr.rta_type & NLA_TYPE_MASK), data + offset + sizeof(rtattr),
          attr.rta_len - sizeof(rtattr));
    offset += align4(attr.rta_len);
  }
}

// A NUL-terminated attribute string (the terminator is optional).
std::string attribute_string(const std::uint8_t* payload, std::size_t length) {
  const char* text = reinterpret_cast<const char*>(payload);
  return std::string(text, ::strnlen(text, length));
}

bool has_entry(const std::filesystem::path& dir, const char* entry) {
  std::error_code ec;
  return std::filesystem::exists(dir / entry, ec);
}

// One RTM_NEWLINK message body (after the netlink header).
std::optional<LinkFacts> parse_link(const std::uint8_t* body, std::size_t size) {
  ifinfomsg info;
  if (!read_struct(body, size, 0, info)) return std::nullopt;
  LinkFacts link;
  link.index = info.ifi_index;
  link.type = info.ifi_type;
  std::size_t attrs = align4(sizeof(ifinfomsg));
  if (attrs > size) return std::nullopt;
  for_each_attribute(body + attrs, size - attrs, [&](unsigned type, const std::uint8_t* payload, std::size_t len) {
    if (type == IFLA_IFNAME) {
      link.name = attribute_string(payload, len);
    } else if (type == IFLA_LINKINFO) {
      for_each_attribute(payload, len, [&](unsigned inner, const std::uint8_t* p, std::size_t l) {
        if (inner == IFLA_INFO_KIND) link.kind = attribute_string(p, l);
      });
    }
  });
  if (link.name.empty()) return std::nullopt;
  return link;
}

ChainError os_error(std::string what) {
  return ChainError(IoError::last_os_error().to_string()).context(std::move(what));
}

}  // namespace

bool is_interface_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > 15) return false;
  if (name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<ServiceKind> classify(const LinkFacts& link, const ServiceRule& rule) {
  if (link.type != ARPHRD_ETHER) return std::nullopt;
  if (link.wireless) return ServiceKind::WiFi;
  if (link.kind.empty()) return ServiceKind::Ethernet;
  const auto& kinds = rule.software_ethernet_kinds;
  if (std::find(kinds.begin(), kinds.end(), link.kind) != kinds.end()) return ServiceKind::Ethernet;
  return std::nullopt;
}

Result<std::vector<LinkFacts>, ChainError> read_links(const std::filesystem::path& sys_root) {
  const std::string what = "listing network interfaces failed";
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return unexpected(os_error("cannot open a route netlink socket").context(what));

  struct {
    nlmsghdr header;
    ifinfomsg info;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.info.ifi_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, request.header.nlmsg_len, MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return unexpected(os_error("cannot send the link dump request").context(what));
  }

  std::vector<LinkFacts> links;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd.get(), &msg, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(os_error("cannot read the link dump").context(what));
    }
    if (n == 0) return unexpected(ChainError("the link dump ended early").context(what));
    if (msg.msg_flags & MSG_TRUNC) return unexpected(ChainError("a link dump message was truncated").context(what));

    const std::size_t size = static_cast<std::size_t>(n);
    std::size_t offset = 0;
    while (offset + sizeof(nlmsghdr) <= size) {
      nlmsghdr header;
      std::memcpy(&header, buffer.data() + offset, sizeof header);
      if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > size - offset) {
        return unexpected(ChainError("malformed link dump message").context(what));
      }
      const std::uint8_t* body = buffer.data() + offset + NLMSG_HDRLEN;
      const std::size_t body_size = header.nlmsg_len - std::min<std::size_t>(header.nlmsg_len, NLMSG_HDRLEN);
      offset += align4(header.nlmsg_len);
      if (header.nlmsg_seq != request.header.nlmsg_seq) continue;
      if (header.nlmsg_type == NLMSG_DONE) {
        for (auto& link : links) {
          if (!is_interface_name(link.name)) continue;
          auto dir = sys_root / "class" / "net" / link.name;
          link.wireless = has_entry(dir, "wireless") || has_entry(dir, "phy80211");
        }
        return links;
      }
      if (header.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr err;
        int code = read_struct(body, body_size, 0, err) ? -err.error : EPROTO;
        if (code <= 0) code = EPROTO;
        return unexpected(ChainError(IoError::from_errno(code).to_string())
                              .context("the kernel refused the link dump")
                              .context(what));
      }
      if (header.nlmsg_type == RTM_NEWLINK) {
        if (auto link = parse_link(body, body_size)) links.push_back(std::move(*link));
      }
    }
  }
}

std::vector<NetworkService> select_services(const std::vector<LinkFacts>& links, const ServiceRule& rule) {
  std::vector<NetworkService> services;
  for (const auto& link : links) {
    if (auto kind = classify(link, rule)) services.push_back({link.name, link.index, *kind});
  }
  std::stable_sort(services.begin(), services.end(),
                   [](const NetworkService& a, const NetworkService& b) { return a.index < b.index; });
  return services;
}

Result<std::vector<NetworkService>, ChainError> list_services(const LinkSource& source, const ServiceRule& rule) {
  auto links = source ? source() : read_links();
  if (!links) return unexpected(std::move(links).error());
  return select_services(*links, rule);
}

}  // namespace quarn::platform
