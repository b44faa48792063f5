#pragma once
// The machine's Ethernet and Wi-Fi interfaces: the "network services" whose
// proxy and IPv6 settings the system-settings commands change.
//
// Selection rule (classify):
//   - the hardware type must be Ethernet (ARPHRD_ETHER); this leaves out the
//     loopback device, TUN devices, WireGuard and IP tunnels;
//   - an interface with a wireless side (sysfs "wireless" or "phy80211") is
//     Wi-Fi;
//   - an interface without an rtnetlink link kind is Ethernet: only drivers of
//     real network cards (PCI, USB, virtio...) create links without a kind;
//   - a software link counts as Ethernet only when its kind is in
//     `Rule::software_ethernet_kinds` ("dummy" by default, the stand-in wired
//     device); bridges, bonds, veth pairs, VLANs, macvlan, ifb, tap, VXLAN
//     and the like are left out.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/text.h"

namespace quarn::platform {

enum class ServiceKind : std::uint8_t { Ethernet, WiFi };

// What the kernel tells about one network interface.
struct LinkFacts {
  std::string name;
  int index = 0;
  unsigned type = 0;      // ARPHRD_* hardware type
  std::string kind;       // rtnetlink link kind ("dummy", "veth"...); empty for network cards
  bool wireless = false;  // has a wireless side
};

struct ServiceRule {
  // Software link kinds that count as Ethernet.
  std::vector<std::string> software_ethernet_kinds{"dummy"};
};

// Ethernet, Wi-Fi, or nothing for an interface that is not a network service.
std::optional<ServiceKind> classify(const LinkFacts& link, const ServiceRule& rule = {});

struct NetworkService {
  std::string name;
  int index = 0;
  ServiceKind kind = ServiceKind::Ethernet;
};

// The links of the calling thread's network namespace (an rtnetlink dump),
// with the wireless side looked up under `sys_root` ("/sys").
Result<std::vector<LinkFacts>, ChainError> read_links(const std::filesystem::path& sys_root = "/sys");

// Where the links come from; an empty function means read_links("/sys").
using LinkSource = std::function<Result<std::vector<LinkFacts>, ChainError>()>;

// The network services among the links, ordered by interface index.
std::vector<NetworkService> select_services(const std::vector<LinkFacts>& links, const ServiceRule& rule = {});

// Reads the links from `source` (or the machine) and selects the services.
Result<std::vector<NetworkService>, ChainError> list_services(const LinkSource& source, const ServiceRule& rule);

// True for a name that can be an interface name and is safe as one path
// component: 1 to 15 bytes, no "/", no NUL, not "." or "..".
bool is_interface_name(std::string_view name) noexcept;

}  // namespace quarn::platform
