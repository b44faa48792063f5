// The ports the end-to-end tests hand their peers: a port stays free for
// its peer while sockets bound to port 0 and outgoing connections of any
// process (peer programs, other test processes of the namespace) come and
// go, and the peer can bind it for TCP on both loopbacks and for UDP.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "tests/support/peer_process.h"

namespace quarn::test_support {
namespace {

struct Sockets {
  std::vector<int> fds;
  ~Sockets() {
    for (int fd : fds) ::close(fd);
  }
};

std::uint16_t local_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

TEST(TestPorts, NoKernelPickedPortIsAHandedOutOne) {
  std::set<std::uint16_t> handed;
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(handed.insert(free_port()).second) << "a port handed out twice";

  // What the kernel picks meanwhile: listeners and datagram sockets bound
  // to port 0, and the source ports of outgoing connections.
  Sockets held;
  for (int i = 0; i < 250; ++i) {
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
      const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      held.fds.push_back(fd);
      const sockaddr_in any = loopback_v4(0);
      ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
      EXPECT_FALSE(handed.contains(local_port(fd))) << local_port(fd);
    }
  }
  const int listener = held.fds.front();
  ASSERT_EQ(::listen(listener, 128), 0);
  for (int i = 0; i < 100; ++i) {
    const int fd = connect_loopback(local_port(listener));
    ASSERT_GE(fd, 0);
    held.fds.push_back(fd);
    EXPECT_FALSE(handed.contains(local_port(fd))) << local_port(fd);
  }

  // Each port is still the peer's to take.
  for (std::uint16_t port : handed) EXPECT_TRUE(port_bindable(port)) << port;
}

}  // namespace
}  // namespace quarn::test_support
