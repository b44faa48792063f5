// The route model and the physical-network rules, as pure functions of their
// inputs: renderings, network parsing, exclusion routes, claims and their
// expansion, presence over a listing, and the destination protector's choice.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/fd.h"
#include "platform/interface_protector.h"
#include "platform/route_table.h"
#include "platform/routes/physical_monitor.h"
#include "platform/routes/physical_network.h"
#include "platform/routes/route_ownership.h"
#include "tests/support/log_capture.h"

namespace quarn::platform {
namespace {

// The parse result is dereferenced without a check, so pass this helper and the next one literals
// that are known to parse.
IpAddr addr_of(const char* text) { return *IpAddr::parse(text); }
IpNet net_of(const char* text) { return *IpNet::parse(text); }

// The expected texts are compared whole. A RouteSpec holds its network and gateway as text, so
// they print in quotes, while an ExistingRoute holds parsed addresses, which print bare next to a
// quoted interface name.
TEST(RouteModel, Renderings) {
  EXPECT_EQ((RouteSpec{"192.0.2.0/24", "10.1.0.1", "eth0", true}).debug_string(),
            "RouteSpec { network: \"192.0.2.0/24\", gateway: \"10.1.0.1\", interface: Some(\"eth0\"), exclusion: true }");
  EXPECT_EQ((RouteSpec{"0.0.0.0/1", "198.18.0.1", std::nullopt, false}).debug_string(),
            "RouteSpec { network: \"0.0.0.0/1\", gateway: \"198.18.0.1\", interface: None, exclusion: false }");
  const ExistingRoute live{{addr_of("192.0.2.0"), 24}, addr_of("10.2.0.1"), "c2", false};
  EXPECT_EQ(live.debug_string(),
            "ExistingRoute { network: RouteNetwork { address: 192.0.2.0, prefix: 24 }, gateway: Some(10.2.0.1), "
            "interface: Some(\"c2\"), if_scope: false }");
  EXPECT_EQ((ExistingRoute{{addr_of("::"), 0}, std::nullopt, std::nullopt, true}).debug_string(),
            "ExistingRoute { network: RouteNetwork { address: ::, prefix: 0 }, gateway: None, interface: None, "
            "if_scope: true }");
}

TEST(RouteModel, ParseRouteNetwork) {
  const struct {
    const char* text;
    const char* address;  // nullptr: invalid
    // Compared just for valid rows; the 0 in an invalid row is filler.
    int prefix;
  } cases[] = {
      {"10.1.2.3/8", "10.0.0.0", 8},      {" 10.1.2.3/+8 ", "10.0.0.0", 8}, {"0.0.0.0/0", "0.0.0.0", 0},
      {"::/0", "::", 0},                  {"fd00::1:2/112", "fd00::1:0", 112},
      {"10.0.0.0", nullptr, 0},           {"10.0.0.0/33", nullptr, 0},      {"10.0.0.0/", nullptr, 0},
      {"10.0.0.0/+", nullptr, 0},         {"10.0.0.0/-1", nullptr, 0},      {"10.0.0.0/256", nullptr, 0},
      {"::/129", nullptr, 0},             {"bogus/8", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto n = parse_route_network(c.text);
    if (c.address == nullptr) {
      EXPECT_FALSE(n) << c.text;
    } else {
      // The assertion has to stop the test here, because the next two lines dereference the
      // result.
      ASSERT_TRUE(n) << c.text;
      EXPECT_EQ(n->address.to_string(), c.address) << c.text;
      EXPECT_EQ(n->prefix, c.prefix) << c.text;
    }
  }
  // The zone after the percent sign is dropped before the address is parsed. What stands before it
  // must still be an address, which is why gw%eth0 fails below.
  EXPECT_EQ(parse_gateway("fe80::1%eth0"), addr_of("fe80::1"));
  EXPECT_EQ(parse_gateway("10.1.0.1"), addr_of("10.1.0.1"));
  EXPECT_FALSE(parse_gateway("gw%eth0"));
}

// Builds one entry of a kernel listing. Passing nullopt as the gateway leaves it unset, and the
// default metric of 0 is the one that lets an IPv4 row collide with the exclusion in the presence
// test.
KernelRoute live(const char* dst, std::optional<const char*> gateway, const char* dev, std::uint32_t metric = 0,
                 std::uint32_t index = 7) {
  KernelRoute r;
  r.destination = net_of(dst);
  if (gateway) r.gateway = addr_of(*gateway);
  r.interface = dev;
  r.index = index;
  r.metric = metric;
  return r;
}

// The exclusion stays fixed while the listing varies. An exact match needs the same masked
// destination, gateway and device. The last row puts the occupying route first and the exact one
// second, so the search must not settle for the first route that holds the key.
TEST(RouteModel, PresenceOverAListing) {
  const RouteSpec exclusion{"192.0.2.0/24", "10.1.0.1", "c1", true};
  const struct {
    const char* what;
    std::vector<KernelRoute> table;
    RoutePresence::Kind kind;
  } cases[] = {
      {"nothing", {live("10.0.0.0/8", "10.1.0.1", "c1")}, RoutePresence::Absent},
      {"exact", {live("192.0.2.0/24", "10.1.0.1", "c1")}, RoutePresence::Exact},
      {"host bits of the live route", {live("192.0.2.7/24", "10.1.0.1", "c1")}, RoutePresence::Exact},
      {"another gateway", {live("192.0.2.0/24", "10.2.0.1", "c2")}, RoutePresence::Occupied},
      // Linux keys on (table, destination, prefix, metric): another device
      // occupies the key, another metric does not.
      {"another device", {live("192.0.2.0/24", "10.1.0.1", "c9")}, RoutePresence::Occupied},
      {"another metric", {live("192.0.2.0/24", "10.2.0.1", "c2", 50)}, RoutePresence::Absent},
      {"occupied, then exact", {live("192.0.2.0/24", "10.2.0.1", "c2"), live("192.0.2.0/24", "10.1.0.1", "c1")},
       RoutePresence::Exact},
  };
  for (const auto& c : cases) {
    auto p = classify_route_presence(exclusion, c.table);
    // An error and Absent are different answers: the error means the spec itself could not be
    // read, so the kind is looked at only after this check.
    ASSERT_TRUE(p) << c.what;
    EXPECT_EQ(p->kind, c.kind) << c.what;
  }
  // An Occupied answer also carries the live route that holds the key, here the one through c2
  // rather than the exclusion's own c1.
  auto occupied = classify_route_presence(exclusion, {live("192.0.2.0/24", "10.2.0.1", "c2")});
  EXPECT_EQ(occupied->live->debug_string(),
            "ExistingRoute { network: RouteNetwork { address: 192.0.2.0, prefix: 24 }, gateway: Some(10.2.0.1), "
            "interface: Some(\"c2\"), if_scope: false }");
  // A link-local gateway written with its interface matches the address.
  auto v6 = classify_route_presence({"2001:db8::/32", "fe80::1%c1", "c1", true},
                                    {live("2001:db8::/32", "fe80::1", "c1", 1024)});
  // The live metric of 1024 does not prevent the match. Linux gives that metric to an IPv6 route
  // added without one, so insisting on 0 as for IPv4 would miss the route.
  EXPECT_EQ(v6->kind, RoutePresence::Exact);
  // The listing is empty, yet the answer is an error and not Absent: the network text is validated
  // even when there is no route to compare it with.
  auto bad = classify_route_presence({"192.0.2.0/33", "10.1.0.1", "c1", true}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "invalid Linux route network '192.0.2.0/33'");
}

// Builds a TUN configuration with the two exclusion lists. An empty vector leaves its field as
// RawTun sets it by default, instead of assigning an empty list.
config::RawTun exclusions(std::vector<std::string> v4, std::vector<std::string> v6) {
  config::RawTun t;
  t.enable = true;
  if (!v4.empty()) t.route_exclude_address = std::move(v4);
  if (!v6.empty()) t.route_exclude_address6 = std::move(v6);
  return t;
}

// The third argument of exclusion_routes turns IPv6 on and the fourth allows the IPv6 warning.
// Routes come out in list order, the first list before the second, and an entry whose family has
// no gateway on the interface is left out.
TEST(ExclusionRoutes, FamiliesAndGateways) {
  // The capture gathers messages over the whole test, so the checks that expect no skipping
  // message must stay ahead of the first call that logs one.
  test_support::LogCapture logs;
  // The IPv6 gateway carries its zone, and the RouteSpec expected below keeps that text unchanged.
  const PhysicalInterface both{"en0", "10.1.0.1", "fe80::1%en0", 4};
  const PhysicalInterface v4_only{"en0", "10.1.0.1", std::nullopt, 4};
  const PhysicalInterface point_to_point{"ppp0", std::nullopt, std::nullopt, 9};
  // The family is the entry's own: an IPv4 network in the IPv6 list is IPv4.
  const auto tun = exclusions({"192.0.2.0/24", "2001:db8::/32"}, {"198.51.100.0/24"});
  EXPECT_EQ(exclusion_routes(both, tun, true, true),
            (std::vector<RouteSpec>{{"192.0.2.0/24", "10.1.0.1", "en0", true},
                                    {"2001:db8::/32", "fe80::1%en0", "en0", true},
                                    {"198.51.100.0/24", "10.1.0.1", "en0", true}}));
  EXPECT_EQ(missing_ipv6_gateway_interface(both, tun, true), std::nullopt);
  // IPv6 off: IPv6 entries go without a word.
  EXPECT_EQ(exclusion_routes(both, tun, false, true).size(), 2u);
  EXPECT_EQ(missing_ipv6_gateway_interface(v4_only, tun, false), std::nullopt);
  EXPECT_TRUE(logs.starting_with("skipping").empty());
  // No IPv6 gateway: skipped, and warned about only with the flag.
  EXPECT_EQ(exclusion_routes(v4_only, tun, true, false).size(), 2u);
  EXPECT_TRUE(logs.starting_with("skipping").empty());
  // Three entries are listed and one of them is IPv6, so two routes remain with or without the
  // warning.
  EXPECT_EQ(exclusion_routes(v4_only, tun, true, true).size(), 2u);
  ASSERT_EQ(logs.with_message("skipping IPv6 route exclusion: physical interface 'en0' has no IPv6 default gateway").size(),
            1u);
  // An interface name is returned when IPv6 is on, an IPv6 entry is listed and the gateway is
  // missing. The other calls in this test each lack one of these conditions and give nullopt.
  EXPECT_EQ(missing_ipv6_gateway_interface(v4_only, tun, true), "en0");
  // No IPv4 gateway: every IPv4 entry is skipped.
  EXPECT_TRUE(exclusion_routes(point_to_point, exclusions({"192.0.2.0/24"}, {}), true, true).empty());
  EXPECT_EQ(logs.with_message("skipping route exclusion: physical interface 'ppp0' has no IPv4 default gateway").size(),
            1u);
  // Nothing listed.
  EXPECT_TRUE(exclusion_routes(both, config::RawTun{}, true, true).empty());
  EXPECT_EQ(missing_ipv6_gateway_interface(v4_only, config::RawTun{}, true), std::nullopt);
}

// The TUN setting is trimmed before use and takes precedence over the top-level name. The word
// auto, in whatever case, counts as a decision to detect the interface, so it hides the top-level
// en0 instead of falling back to it.
TEST(PhysicalInterfaceName, ExplicitNameRules) {
  config::RawTun tun;
  EXPECT_EQ(explicit_interface_name(tun, std::nullopt), std::nullopt);
  EXPECT_EQ(explicit_interface_name(tun, std::string("en0")), "en0");
  tun.interface_name = "  Auto ";
  EXPECT_EQ(explicit_interface_name(tun, std::string("en0")), std::nullopt) << "tun.interface-name wins";
  tun.interface_name = " eth1 ";
  EXPECT_EQ(explicit_interface_name(tun, std::string("en0")), "eth1");
  tun.interface_name = "";
  EXPECT_EQ(explicit_interface_name(tun, std::nullopt), std::nullopt);
  tun.interface_name = " auto ";
  tun.auto_detect_interface = false;
  // The name asks for detection while the other setting forbids it. With no top-level name either,
  // nothing is left to choose from and the call fails.
  auto r = resolve_physical_interface(tun, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "tun.auto-detect-interface=false requires tun.interface-name or top-level interface-name");
}

// Counts, per device, the routes that lay claim to the TUN's addresses. A route counts when it
// covers the range closely enough, as the /24 does and the /16 does not, or when its gateway is
// the TUN's own address, even for a default route. IPv6 routes count only when the last argument
// is true.
TEST(TunClaims, ClaimingRoutes) {
  const TunAddresses addresses = *TunAddresses::parse("198.18.0.1/30", "fdfe:dcba:9876::1/126");
  KernelRoute v4_24 = live("198.18.0.0/24", std::nullopt, "utun5");
  KernelRoute v4_16 = live("198.18.0.0/16", std::nullopt, "utun6");
  KernelRoute gateway = live("0.0.0.0/0", "198.18.0.1", "utun7");
  KernelRoute v6 = live("fdfe:dcba:9876::/64", std::nullopt, "utun8");
  KernelRoute unnamed = live("198.18.0.0/30", std::nullopt, "x", 0, 7);
  // Without a name the claim is filed under the interface index, and without an index as well
  // under index 0, so the route is still counted.
  unnamed.interface.reset();
  KernelRoute nothing = unnamed;
  nothing.index.reset();
  EXPECT_EQ(claims_among({v4_24}, addresses, false), (ClaimMap{{"utun5", 1}}));
  EXPECT_TRUE(claims_among({v4_16}, addresses, false).empty());
  EXPECT_EQ(claims_among({gateway}, addresses, false), (ClaimMap{{"utun7", 1}}));
  EXPECT_TRUE(claims_among({v6}, addresses, false).empty());
  EXPECT_EQ(claims_among({v6}, addresses, true), (ClaimMap{{"utun8", 1}}));
  EXPECT_EQ(claims_among({unnamed}, addresses, false), (ClaimMap{{"ifindex 7", 1}}));
  EXPECT_EQ(claims_among({nothing}, addresses, false), (ClaimMap{{"ifindex 0", 1}}));
  KernelRoute en0a = live("198.18.0.0/24", std::nullopt, "en0"), en0b = live("198.18.0.0/28", std::nullopt, "en0");
  KernelRoute utun3 = live("198.18.0.1/32", std::nullopt, "utun3");
  // The listing starts with utun3, but the map must begin with en0, so its order does not follow
  // the listing. Both en0 routes add up under one key.
  const ClaimMap mixed = claims_among({utun3, en0a, en0b}, addresses, false);
  EXPECT_EQ(mixed, (ClaimMap{{"en0", 2}, {"utun3", 1}}));
  EXPECT_EQ(mixed.begin()->first, "en0");
}

TEST(TunClaims, ExpandClaim) {
  test_support::LogCapture logs;
  EXPECT_EQ(expand_claim("0.0.0.0/1"), (std::vector<std::string>{"1.0.0.0/8", "2.0.0.0/7", "4.0.0.0/6", "8.0.0.0/5",
                                                                   "16.0.0.0/4", "32.0.0.0/3", "64.0.0.0/2"}));
  // The full range needs the same seven blocks and the upper half as an eighth.
  const auto all = expand_claim("0.0.0.0/0");
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all.back(), "128.0.0.0/1");
  EXPECT_EQ(expand_claim("0.0.0.0/7"), (std::vector<std::string>{"1.0.0.0/8"}));
  EXPECT_EQ(expand_claim("0.0.0.0/+1").size(), 7u);
  EXPECT_EQ(expand_claim("::/1"), (std::vector<std::string>{"100::/8", "200::/7", "400::/6", "800::/5", "1000::/4",
                                                             "2000::/3", "4000::/2"}));
  EXPECT_TRUE(expand_claim("0.0.0.0/8").empty());
  EXPECT_TRUE(expand_claim("0.0.0.0/16").empty());
  // One message for each of the two dropped claims; the splits above must not have logged it.
  EXPECT_EQ(logs.starting_with("dropping TUN route claim inside the unroutable zero /8").size(), 2u);
  // Claims that do not start at zero, and texts that are no valid network, come back unchanged
  // rather than being dropped.
  for (const char* same : {"10.0.0.0/8", "128.0.0.0/1", "default", "0.0.0.0/x", "0.0.0.0/", "0.0.0.0/256"}) {
    EXPECT_EQ(expand_claim(same), std::vector<std::string>{same}) << same;
  }
}

TEST(SocketProtectors, InterfaceProtectorFamilyCheckAndReplacement) {
  InterfaceProtector p("en0", 6);
  EXPECT_EQ(p.label(), "en0 (ifindex 6)");
  UniqueFd unix_socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto r = p.protect(unix_socket.get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(r.error().to_string(), "unsupported socket family 1");
  // The exchange hands back the previous index. Replacing the name reports whether it changed and
  // leaves the index alone, so the final description joins the new name to index 9.
  EXPECT_EQ(p.exchange_index(9), 6u);
  EXPECT_FALSE(p.replace_name("en0"));
  EXPECT_TRUE(p.replace_name("en1"));
  EXPECT_EQ(p.describe(), "en1 (ifindex 9)");
}

TEST(SocketProtectors, DestinationChoice) {
  auto binding = std::make_shared<InterfaceProtector>("en0", 4);
  DestinationProtector d(binding);
  d.set_addresses({{"en0", 4, net_of("10.0.0.5/16")},
                   {"en1", 5, net_of("10.0.1.7/24")},
                   {"utun4", 11, net_of("198.18.0.1/30")},
                   {"en2", 6, net_of("172.16.0.1/24")},
                   {"en3", 7, net_of("172.16.0.2/24")}});
  d.set_tun_device("utun4");
  // The auto flag off: never a choice.
  EXPECT_EQ(d.for_destination(addr_of("10.0.1.9")), nullptr);
  d.set_auto(true);
  const struct {
    const char* destination;
    const char* chosen;  // nullptr: none
  } cases[] = {
      {"10.0.1.9", "en1 (ifindex 5)"},     // the /24 beats the /16
      {"10.0.0.5", "en0 (ifindex 4)"},     // the entry's own address beats any subnet
      {"10.0.2.1", "en0 (ifindex 4)"},     // only the /16
      {"198.18.0.2", nullptr},             // the TUN's subnet is never chosen
      {"172.16.0.9", "en3 (ifindex 7)"},   // equal ranks: the later entry
      {"192.0.2.1", nullptr},              // nobody's subnet
      {"fd00::1", nullptr},
  };
  for (const auto& c : cases) {
    auto chosen = d.for_destination(addr_of(c.destination));
    if (c.chosen == nullptr) {
      EXPECT_EQ(chosen, nullptr) << c.destination;
    } else {
      ASSERT_NE(chosen, nullptr) << c.destination;
      EXPECT_EQ(chosen->label(), c.chosen) << c.destination;
    }
  }
  // Choosing by destination leaves the protector's own binding as it was.
  EXPECT_EQ(d.label(), "en0 (ifindex 4)");
  EXPECT_EQ(d.describe(), "en0 (ifindex 4)");
}

TEST(SocketProtectors, NetmaskPrefix) {
  const std::uint8_t v4_24[] = {255, 255, 255, 0};
  const std::uint8_t v4_gap[] = {255, 0, 255, 0};
  const std::uint8_t v4_tail[] = {255, 254, 1, 0};
  std::uint8_t v6_64[16] = {};
  std::fill(v6_64, v6_64 + 8, 0xff);
  EXPECT_EQ(netmask_prefix(v4_24), 24);
  EXPECT_EQ(netmask_prefix(v6_64), 64);
  EXPECT_FALSE(netmask_prefix(v4_gap));
  EXPECT_FALSE(netmask_prefix(v4_tail));
}

// Two errno values and two error kinds count as benign. The kinds are enough by themselves, since
// those errors are built without an errno.
TEST(RouteChangeListener, BenignErrors) {
  EXPECT_TRUE(is_benign_listener_error(IoError::from_errno(ESRCH)));
  EXPECT_TRUE(is_benign_listener_error(IoError::from_errno(ENOBUFS)));
  EXPECT_TRUE(is_benign_listener_error(IoError(IoErrorKind::NetworkUnreachable, "x")));
  EXPECT_TRUE(is_benign_listener_error(IoError(IoErrorKind::HostUnreachable, "x")));
  EXPECT_FALSE(is_benign_listener_error(IoError::from_errno(EIO)));
  EXPECT_FALSE(is_benign_listener_error(IoError(IoErrorKind::Other, "x")));
}

}  // namespace
}  // namespace quarn::platform
