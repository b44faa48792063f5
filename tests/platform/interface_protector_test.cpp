#include "platform/interface_protector.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fd.h"
#include "tests/platform/netns.h"

#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62
#endif

namespace quarn::platform {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

TEST(InterfaceProtector, LabelNamesInterfaceAndIndex) {
  InterfaceProtector p("en0", 4);
  EXPECT_EQ(p.label(), std::optional<std::string>("en0 (ifindex 4)"));
  EXPECT_EQ(p.name(), "en0");
  EXPECT_EQ(p.index(), 4u);
}

TEST(InterfaceProtector, KeepsDefaultForDestination) {
  InterfaceProtector p("en0", 4);
  EXPECT_EQ(p.for_destination(IpAddr::v4(192, 0, 2, 1)), nullptr);
}

TEST(InterfaceProtector, FromNameFindsLoopback) {
  auto p = InterfaceProtector::from_name("lo");
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ((*p)->name(), "lo");
  EXPECT_EQ((*p)->index(), ::if_nametoindex("lo"));
  EXPECT_EQ((*p)->label(), "lo (ifindex " + std::to_string(::if_nametoindex("lo")) + ")");
}

TEST(InterfaceProtector, FromNameNamesTheMissingInterface) {
  auto p = InterfaceProtector::from_name("qtnone0");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind(), IoErrorKind::NotFound);
  EXPECT_THAT(p.error().to_string(), HasSubstr("\"qtnone0\""));
  EXPECT_THAT(p.error().to_string(), HasSubstr("not found"));
}

TEST(InterfaceProtector, FromNameRejectsImpossibleNames) {
  for (std::string bad : {std::string(), std::string(IF_NAMESIZE, 'x'), std::string("a/b"), std::string("lo\0x", 4)}) {
    auto p = InterfaceProtector::from_name(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().kind(), IoErrorKind::InvalidInput) << bad;
  }
}

TEST(InterfaceProtector, ProtectBindsTheSocketToTheInterface) {
  auto p = InterfaceProtector::from_name("lo");
  ASSERT_TRUE(p);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd);
  auto r = (*p)->protect(fd.get());
  ASSERT_TRUE(r) << r.error().to_string();

  int index = -1;
  socklen_t len = sizeof index;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_BINDTOIFINDEX, &index, &len) == 0) {
    EXPECT_EQ(unsigned(index), (*p)->index());
  } else {
    char name[IF_NAMESIZE] = {};
    len = sizeof name;
    ASSERT_EQ(::getsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
    EXPECT_STREQ(name, "lo");
  }
}

TEST(InterfaceProtector, ProtectReportsTheSystemError) {
  InterfaceProtector p("lo", ::if_nametoindex("lo"));
  auto r = p.protect(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().raw_os_error(), EBADF);
}

// Two TUN devices in a namespace: traffic to 192.0.2.99 is routed through
// qt0, but a socket protected with qt1 must leave through qt1.
TEST(InterfaceProtector, ProtectedSocketLeavesThroughItsInterface) {
  QUARN_IN_NETNS([] {
    int t0 = test::open_tun("qt0");
    int t1 = test::open_tun("qt1");
    if (t0 < 0 || t1 < 0) test::netns_skip("TUN devices are not available");
    ASSERT_TRUE(test::link_up("lo"));
    ASSERT_TRUE(test::add_ipv4_address("qt0", "192.0.2.1", "255.255.255.0"));
    ASSERT_TRUE(test::add_ipv4_address("qt1", "198.51.100.1", "255.255.255.0"));
    ASSERT_TRUE(test::link_up("qt0"));
    ASSERT_TRUE(test::link_up("qt1"));

    auto send_probe = [](const SocketProtector* protector) {
      UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      ASSERT_TRUE(fd);
      if (protector) {
        auto r = protector->protect(fd.get());
        ASSERT_TRUE(r) << r.error().to_string();
      }
      sockaddr_in to = test::ipv4_sockaddr("192.0.2.99");
      to.sin_port = htons(9);
      const char payload[] = "probe";
      ASSERT_EQ(::sendto(fd.get(), payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                ssize_t(sizeof payload))
          << std::strerror(errno);
    };

    // Unprotected: the routing table sends it through qt0.
    send_probe(nullptr);
    EXPECT_FALSE(test::read_ipv4_packet_to(t0, "192.0.2.99", std::chrono::milliseconds(500)).empty());
    EXPECT_TRUE(test::read_ipv4_packet_to(t1, "192.0.2.99", std::chrono::milliseconds(50)).empty());

    // Protected with qt1: through qt1 only.
    auto p = InterfaceProtector::from_name("qt1");
    ASSERT_TRUE(p) << p.error().to_string();
    send_probe(p->get());
    std::string packet = test::read_ipv4_packet_to(t1, "192.0.2.99", std::chrono::milliseconds(500));
    ASSERT_FALSE(packet.empty());
    EXPECT_EQ(packet[9], IPPROTO_UDP);
    EXPECT_TRUE(test::read_ipv4_packet_to(t0, "192.0.2.99", std::chrono::milliseconds(50)).empty());
    ::close(t0);
    ::close(t1);
  });
}

}  // namespace
}  // namespace quarn::platform
