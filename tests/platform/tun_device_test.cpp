// The desktop TUN device against the kernel, each case in a network
// namespace of its own: creation and configuration as `ip` shows them,
// names, removal, and ping through reader, reflector and writer.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "netstack/wire.h"
#include "platform/netlink.h"
#include "platform/tun/tun_batch.h"
#include "platform/tun/tun_device.h"
#include "platform/tun/tun_tasks.h"
#include "platform/tun_addresses.h"
#include "tests/platform/netns.h"
#include "tests/platform/tun_packets.h"
#include "tests/support/required_peer.h"
#include "tests/support/run_command.h"
#include "tests/support/wait.h"

namespace quarn::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::run_command;

constexpr std::uint32_t kMtu = 15680;

TunDeviceConfig config(std::optional<std::string> name = std::nullopt, bool associate_route = true, bool ipv6 = true,
                       bool receive_offload = false) {
  TunDeviceConfig c;
  c.receive_offload = receive_offload;
  c.name = std::move(name);
  c.ipv4 = *IpAddr::parse("198.18.0.1");
  c.ipv4_destination = *IpAddr::parse("198.18.0.2");
  c.mtu = kMtu;
  if (ipv6) c.ipv6 = IpNet::parse("fdfe:dcba:9876::1/126");
  c.associate_route = associate_route;
  return c;
}

bool link_exists(const std::string& name) { return ::if_nametoindex(name.c_str()) != 0; }

TEST(TunDevice, CreatedAndConfigured) {
  QUARN_REQUIRE_PROGRAM("/bin/ip");
  QUARN_IN_NETNS([] {
    auto device = create_tun_device(config());
    ASSERT_TRUE(device) << device.error().to_string();
    const std::string name = (*device)->name();
    EXPECT_TRUE(std::regex_match(name, std::regex("utun[0-9]+"))) << name;
    const std::string link = run_command("ip -o link show dev " + name).out;
    EXPECT_NE(link.find("mtu 15680"), std::string::npos) << link;
    EXPECT_NE(link.find(",UP"), std::string::npos) << link;
    const std::string addr = run_command("ip -o addr show dev " + name).out;
    EXPECT_NE(addr.find("inet 198.18.0.1 peer 198.18.0.2/30"), std::string::npos) << addr;
    EXPECT_NE(addr.find("inet6 fdfe:dcba:9876::1/126"), std::string::npos) << addr;
    EXPECT_EQ(addr.find("tentative"), std::string::npos) << addr;
    EXPECT_EQ(addr.find("fe80:"), std::string::npos) << "no link-local address\n" << addr;
    const std::string routes = run_command("ip -4 route show dev " + name).out;
    EXPECT_NE(routes.find("198.18.0.0/30"), std::string::npos) << routes;
    // Closing the handle removes the interface.
    device->reset();
    EXPECT_TRUE(test_support::wait_until([&] { return !link_exists(name); }, 5s)) << name;
  });
}

TEST(TunDevice, WithoutAssociateRouteOnlyThePeerHostRoute) {
  QUARN_REQUIRE_PROGRAM("/bin/ip");
  QUARN_IN_NETNS([] {
    auto device = create_tun_device(config(std::nullopt, false, false));
    ASSERT_TRUE(device) << device.error().to_string();
    const std::string name = (*device)->name();
    const std::string routes = run_command("ip -4 route show dev " + name).out;
    EXPECT_EQ(routes.find("198.18.0.0/30"), std::string::npos) << routes;
    EXPECT_NE(routes.find("198.18.0.2 "), std::string::npos) << routes;
    const std::string addr = run_command("ip -o addr show dev " + name).out;
    EXPECT_NE(addr.find("inet 198.18.0.1 peer 198.18.0.2/32"), std::string::npos) << addr;
    EXPECT_EQ(addr.find("inet6"), std::string::npos) << "IPv6 off: only the IPv4 address\n" << addr;
  });
}

TEST(TunDevice, PendingPacketsRaiseTheQueueOnly) {
  QUARN_REQUIRE_PROGRAM("/bin/ip");
  QUARN_IN_NETNS([] {
    auto device = create_tun_device(config());
    ASSERT_TRUE(device);
    const std::string name = (*device)->name();
    auto batch = DarwinTunBatch::create(1500);
    // The kernel's default queue of 500 is longer than a batch: unchanged.
    auto kept = batch->configure_pending_packets((*device)->fd());
    ASSERT_TRUE(kept) << kept.error().to_string();
    EXPECT_EQ(kept->pending_packets, 32u);
    EXPECT_EQ(kept->receive_buffer_bytes, 524288u);
    EXPECT_FALSE(kept->raised);
    EXPECT_NE(run_command("ip -o link show dev " + name).out.find("qlen 500"), std::string::npos);
    ASSERT_EQ(run_command("ip link set dev " + name + " txqueuelen 10").exit_code, 0);
    ASSERT_TRUE(batch->configure_pending_packets((*device)->fd()));
    const std::string link = run_command("ip -o link show dev " + name).out;
    EXPECT_NE(link.find("qlen 32"), std::string::npos) << link;
  });
}

TEST(TunDevice, NamesAndUnits) {
  QUARN_IN_NETNS([] {
    auto first = create_tun_device(config("utun9"));
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ((*first)->name(), "utun9");
    auto second = create_tun_device(config("utun9"));
    ASSERT_FALSE(second) << "a second utun9";
    EXPECT_TRUE(second.error().is_os_error()) << second.error().to_string();
    // Refused names never reach the kernel: no interface appears.
    auto socket = netlink::Socket::open();
    ASSERT_TRUE(socket);
    const std::size_t links = netlink::list_links(*socket)->size();
    for (const char* bad : {"tun0", "utun", "utunx", "utun0000000000009", "utun4294967296"}) {
      auto r = create_tun_device(config(bad));
      ASSERT_FALSE(r) << bad;
      EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput) << bad;
    }
    EXPECT_EQ(netlink::list_links(*socket)->size(), links);
    // The kernel picks the next free unit when no name is given.
    auto picked = create_tun_device(config());
    ASSERT_TRUE(picked);
    EXPECT_NE((*picked)->name(), "utun9");
    EXPECT_TRUE(std::regex_match((*picked)->name(), std::regex("utun[0-9]+")));
  });
}

// Reader, reflector and writer around a device routed to 203.0.113.0/24;
// `ping` is the kernel's own traffic through it.
struct PingLab {
  explicit PingLab(bool receive_offload) {
    auto d = create_tun_device(config(std::nullopt, true, true, receive_offload));
    if (!d) {
      ADD_FAILURE() << d.error().to_string();
      return;
    }
    device = *d;
    if (!quarn::test::add_ipv4_route("203.0.113.0", "255.255.255.0", device->name())) {
      ADD_FAILURE() << "route to the device";
      return;
    }
    auto [in_tx, in_rx] = make_channel<tun::FrameBatch>(4);
    auto [out_tx, out_rx] = make_channel<tun::IpPacket>(256);
    ReaderOptions o;
    o.mtu = kMtu;
    auto reader = spawn_reader(io.get_executor(), device, cancel, std::move(in_tx), std::move(o));
    auto writer = spawn_writer(io.get_executor(), WriterDevice::shared(device), std::move(out_rx), cancel);
    if (!reader || !writer) {
      ADD_FAILURE() << "tasks did not start";
      return;
    }
    reader_ended = *reader;
    writer_ended = *writer;
    asio::co_spawn(io, test::reflector(std::move(in_rx), std::move(out_tx)), asio::detached);
    ok = true;
  }

  // Runs `command` on a thread while the loop serves the device.
  test_support::CommandResult run(const std::string& command) {
    test_support::CommandResult result;
    std::atomic<bool> done{false};
    std::thread t([&] {
      result = run_command(command, true);
      done = true;
    });
    while (!done.load()) io.run_one_for(10ms);
    t.join();
    return result;
  }

  ~PingLab() {
    cancel.cancel();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while ((!reader_ended.is_cancelled() || !writer_ended.is_cancelled()) && std::chrono::steady_clock::now() < deadline) {
      io.run_one_for(10ms);
    }
    EXPECT_TRUE(reader_ended.is_cancelled() && writer_ended.is_cancelled());
  }

  bool ok = false;
  asio::io_context io;
  std::shared_ptr<DesktopTunDevice> device;
  CancelToken cancel;
  CancelToken reader_ended;
  CancelToken writer_ended;
};

// "N packets transmitted, M received" from ping's summary.
std::pair<int, int> ping_counts(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("([0-9]+) packets transmitted, ([0-9]+) received"))) return {-1, -1};
  return {std::stoi(m[1]), std::stoi(m[2])};
}

// Both framings, each case in a namespace of its own: the plain
// descriptor, and the one with the virtio-net header, whose partial UDP
// checksums the reader completes (socat takes the reflected datagram only
// with a right one).
class TunDeviceFraming : public ::testing::TestWithParam<bool> {};

TEST_P(TunDeviceFraming, PingThroughTheReflector) {
  QUARN_REQUIRE_PROGRAM("/usr/bin/ping");
  QUARN_REQUIRE_PROGRAM("/usr/bin/socat");
  const bool offload = GetParam();
  QUARN_IN_NETNS(
      [offload] {
        PingLab lab(offload);
        ASSERT_TRUE(lab.ok);
        EXPECT_EQ(lab.device->framing(), offload ? TunFraming::VnetHeader : TunFraming::Plain);
        auto plain = lab.run("ping -n -c 5 -i 0.2 -W 5 203.0.113.9");
        EXPECT_EQ(ping_counts(plain.out), std::make_pair(5, 5)) << plain.out;
        auto jumbo = lab.run("ping -n -c 3 -i 0.2 -W 5 -M do -s 9000 203.0.113.9");
        EXPECT_EQ(ping_counts(jumbo.out), std::make_pair(3, 3)) << jumbo.out;
        EXPECT_NE(jumbo.out.find("9008 bytes from 203.0.113.9"), std::string::npos) << jumbo.out;
        // UDP: the reflector swaps the endpoints, so socat's datagram comes
        // back to it from 203.0.113.9.
        auto udp = lab.run("echo through-the-tun | socat -t 5 - UDP:203.0.113.9:7777");
        EXPECT_EQ(udp.out, "through-the-tun\n");
        ASSERT_EQ(run_command("ip -6 route add 2001:db8::/64 dev " + lab.device->name()).exit_code, 0);
        auto v6 = lab.run("ping -6 -n -c 3 -i 0.2 -W 5 2001:db8::9");
        EXPECT_EQ(ping_counts(v6.out), std::make_pair(3, 3)) << v6.out;
        auto udp6 = lab.run("echo through-the-tun-6 | socat -t 5 - UDP6:[2001:db8::9]:7777");
        EXPECT_EQ(udp6.out, "through-the-tun-6\n");
        // The flood sends its next request as soon as a reply is back, so
        // its pace is the reflector's: ping's deadline only ends a hang.
        auto flood = lab.run("ping -n -q -f -c 20000 -w 500 203.0.113.9");
        EXPECT_EQ(ping_counts(flood.out), std::make_pair(20000, 20000)) << flood.out;
      },
      600s);
}

INSTANTIATE_TEST_SUITE_P(Framing, TunDeviceFraming, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "VnetHeader" : "Plain"; });

// A UDP datagram the kernel segments (UDP_SEGMENT) reaches a device with
// receive offload as one super-segment, and the batch hands up the
// datagrams the application asked for, each with its checksum, in order.
TEST(TunDevice, KernelSuperSegmentsAreCutToTheMtu) {
  QUARN_IN_NETNS([] {
    auto device = create_tun_device(config(std::nullopt, true, true, true));
    ASSERT_TRUE(device) << device.error().to_string();
    auto batch = DarwinTunBatch::create(1500, (*device)->framing());
    ASSERT_TRUE(batch);
    for (const bool v6 : {false, true}) {
      SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
      UniqueFd s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      ASSERT_TRUE(s);
      const int segment = 1000;
      ASSERT_EQ(::setsockopt(s.get(), IPPROTO_UDP, 103 /* UDP_SEGMENT */, &segment, sizeof segment), 0);
      Bytes payload(10000);
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
      sockaddr_storage to{};
      socklen_t to_len;
      if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&to);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(9999);
        ::inet_pton(AF_INET6, "fdfe:dcba:9876::2", &a->sin6_addr);
        to_len = sizeof *a;
      } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&to);
        a->sin_family = AF_INET;
        a->sin_port = htons(9999);
        ::inet_pton(AF_INET, "198.18.0.2", &a->sin_addr);
        to_len = sizeof *a;
      }
      const std::uint64_t cut_before = batch->offloaded_frames();
      ASSERT_EQ(::sendto(s.get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), to_len),
                static_cast<ssize_t>(payload.size()))
          << std::strerror(errno);
      Bytes joined;
      std::size_t datagrams = 0;
      const bool all = test_support::wait_until(
          [&] {
            auto n = batch->receive_into_buffers((*device)->fd());
            if (!n) return false;
            for (std::size_t i = 0; i < *n; ++i) {
              const auto p = batch->packet(i);
              const std::size_t ip = v6 ? 40 : 20;
              // Neighbour and router traffic of the interface is not ours.
              if (p.size() < ip + 8 || p[v6 ? 6 : 9] != wire::kProtoUdp) continue;
              const Bytes f(p.begin(), p.end());
              const std::span<const std::uint8_t> m(f.data() + ip, f.size() - ip);
              EXPECT_TRUE(wire::transport_checksum_ok(m, v6 ? *IpAddr::parse("fdfe:dcba:9876::1") : *IpAddr::parse("198.18.0.1"),
                                                      v6 ? *IpAddr::parse("fdfe:dcba:9876::2") : *IpAddr::parse("198.18.0.2"),
                                                      wire::kProtoUdp));
              EXPECT_EQ(wire::get16(f.data() + ip + 4), f.size() - ip);
              EXPECT_LE(f.size(), 1500u);
              joined.insert(joined.end(), f.begin() + ip + 8, f.end());
              ++datagrams;
            }
            return datagrams >= 10;
          },
          10s, 1ms);
      ASSERT_TRUE(all) << datagrams;
      EXPECT_EQ(datagrams, 10u);
      EXPECT_TRUE(joined == payload);
      // The kernel handed the datagram up in one piece: the offload is on.
      EXPECT_EQ(batch->offloaded_frames(), cut_before + 1);
    }
  });
}

}  // namespace
}  // namespace quarn::platform
