#pragma once
// The link between a user-space stack and the kernel in a test namespace:
// a TUN device carrying the kernel's end of an IPv4 and an IPv6 subnet,
// and the stack's addresses on the other end.

#include <unistd.h>

#include <string>

#include "common/net.h"
#include "tests/platform/netns.h"

namespace quarn::test_support {

// One address family of the link: the kernel's end and the stack's.
struct Family {
  const char* kernel_text;
  const char* stack_text;
  IpAddr kernel;
  IpAddr stack;
};
inline const Family kV4{"10.77.0.1", "10.77.0.2", IpAddr::v4(10, 77, 0, 1), IpAddr::v4(10, 77, 0, 2)};
inline const Family kV6{"fd77::1", "fd77::2", *IpAddr::parse("fd77::1"), *IpAddr::parse("fd77::2")};

// In the namespace child: a TUN device with the kernel's two addresses, up.
inline int make_tun() {
  const std::string name = "qs" + std::to_string(::getpid() % 100000);
  const int fd = test::open_tun(name);
  if (fd < 0) test::netns_skip("cannot open /dev/net/tun");
  if (!test::link_up("lo") || !test::add_ipv4_address(name, kV4.kernel_text, "255.255.255.0") ||
      !test::link_up(name) || !test::add_ipv6_address(name, kV6.kernel_text, 64)) {
    test::netns_skip("cannot configure the TUN device");
  }
  return fd;
}

}  // namespace quarn::test_support
