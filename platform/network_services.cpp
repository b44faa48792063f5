#include "platform/network_services.h"

#include <net/if_arp.h>

#include <algorithm>
#include <system_error>

#include "common/io_error.h"
#include "platform/netlink.h"

namespace quarn::platform {

namespace {

bool has_entry(const std::filesystem::path& dir, const char* entry) {
  std::error_code ec;
  return std::filesystem::exists(dir / entry, ec);
}

ChainError os_error(const IoError& error, std::string what) {
  return ChainError(error.to_string()).context(std::move(what));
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
  auto socket = netlink::Socket::open();
  if (!socket) return unexpected(os_error(socket.error(), "cannot open a route netlink socket").context(what));
  auto dumped = netlink::list_links(*socket);
  if (!dumped) return unexpected(os_error(dumped.error(), "cannot read the link dump").context(what));
  std::vector<LinkFacts> links;
  links.reserve(dumped->size());
  for (auto& l : *dumped) {
    LinkFacts link;
    link.name = std::move(l.name);
    link.index = l.index;
    link.type = l.type;
    link.kind = std::move(l.kind);
    if (is_interface_name(link.name)) {
      auto dir = sys_root / "class" / "net" / link.name;
      link.wireless = has_entry(dir, "wireless") || has_entry(dir, "phy80211");
    }
    links.push_back(std::move(link));
  }
  return links;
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
