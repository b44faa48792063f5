// The TUN device's writes at SIGPIPE's default disposition: the descriptor
// handed over may be a socket or a pipe whose other end has gone, and a
// packet written to it is dropped (and counted) instead of ending the
// process.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include <boost/asio/io_context.hpp>

#include "netstack/tun_device.h"
#include "tests/support/sigpipe.h"

namespace quarn::netstack {
namespace {

TEST(TunDevice, WritesToAGoneReaderAreDroppedWithoutTheSignal) {
  test_support::default_sigpipe();
  struct Case {
    const char* name;
    bool socket;
  };
  const Case cases[] = {{"socket pair", true}, {"pipe", false}};
  for (const auto& c : cases) {
    int fds[2];
    // {ours, the other end}
    const int made = c.socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds)
                              : ::pipe2(fds, O_NONBLOCK | O_CLOEXEC);
    ASSERT_EQ(made, 0) << c.name;
    const int ours = c.socket ? fds[0] : fds[1];
    ::close(c.socket ? fds[1] : fds[0]);
    boost::asio::io_context io;
    TunDevice device(io.get_executor(), ours, 1500);
    const std::vector<std::uint8_t> bytes(40, 0x45);
    EXPECT_TRUE(device.transmit(Packet::copy_of(bytes))) << c.name;
    EXPECT_TRUE(device.transmit(Packet::copy_of(bytes))) << c.name;
    EXPECT_EQ(device.dropped(), 2u) << c.name;
  }
}

}  // namespace
}  // namespace quarn::netstack
