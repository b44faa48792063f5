// The TUN addresses, staged errors, device names and the hosted-runtime
// switches: pure functions of their inputs.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/engine_state.h"
#include "platform/tun/hosted_runtime.h"
#include "platform/tun/staged_error.h"
#include "platform/tun/tun_device.h"
#include "platform/tun_addresses.h"

namespace quarn::platform {
namespace {

struct AddressCase {
  const char* inet4;
  const char* inet6;
  const char* error;  // nullptr: accepted
  const char* peer;
};

TEST(TunAddresses, ParseTable) {
  const AddressCase cases[] = {
      {"198.18.0.1/30", "fdfe:dcba:9876::1/126", nullptr, "198.18.0.2"},
      {"198.18.0.2/30", "fdfe:dcba:9876::1/126", nullptr, "198.18.0.1"},
      {"10.0.0.5/30", "fdfe:dcba:9876::1/126", nullptr, "10.0.0.6"},
      {"198.18.0.1/30", "fdfe:dcba:9876::5/126", nullptr, "198.18.0.2"},
      {"198.18.0.0/30", "fdfe:dcba:9876::1/126", "tun.inet4-address must select one of the two usable /30 addresses",
       nullptr},
      {"198.18.0.3/30", "fdfe:dcba:9876::1/126", "tun.inet4-address must select one of the two usable /30 addresses",
       nullptr},
      {"198.18.0.1/24", "fdfe:dcba:9876::1/126", "tun.inet4-address must use a /30 prefix", nullptr},
      {"198.18.0.1/30", "fdfe:dcba:9876::1/64", "tun.inet6-address must use a /126 prefix", nullptr},
      {"198.18.0.1/30", "fdfe:dcba:9876::2/126", "tun.inet6-address must select the first usable /126 address", nullptr},
      {"198.18.0.1/30", "fdfe:dcba:9876::/126", "tun.inet6-address must select the first usable /126 address", nullptr},
      // Checks run in order: the IPv4 family fault wins over a bad inet6.
      {"fdfe::1/126", "bogus", "tun.inet4-address must be IPv4", nullptr},
      {"198.18.0.1/30", "198.18.0.5/30", "tun.inet6-address must be IPv6", nullptr},
      {"198.18.0.1", "fdfe:dcba:9876::1/126", "invalid tun.inet4-address '198.18.0.1': invalid IP address syntax",
       nullptr},
      {" 198.18.0.1/30", "fdfe:dcba:9876::1/126", "invalid tun.inet4-address ' 198.18.0.1/30': invalid IP address syntax",
       nullptr},
      {"198.18.0.1/30", "fdfe:dcba:9876::1", "invalid tun.inet6-address 'fdfe:dcba:9876::1': invalid IP address syntax",
       nullptr},
  };
  for (const auto& c : cases) {
    auto r = TunAddresses::parse(c.inet4, c.inet6);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.inet4 << " " << c.inet6 << ": " << r.error().to_string_alternate();
      EXPECT_EQ(r->ipv4_peer.to_string(), c.peer) << c.inet4;
      EXPECT_EQ(r->ipv4.to_string(), c.inet4);
      EXPECT_EQ(r->ipv6.to_string(), c.inet6);
    } else {
      ASSERT_FALSE(r) << c.inet4 << " " << c.inet6;
      EXPECT_EQ(r.error().to_string_alternate(), c.error) << c.inet4 << " " << c.inet6;
    }
  }
}

TEST(TunAddresses, DefaultsUntilReplaced) {
  const TunAddresses saved = tun_addresses();
  auto defaults = TunAddresses::parse("198.18.0.1/30", "fdfe:dcba:9876::1/126");
  ASSERT_TRUE(defaults);
  set_tun_addresses(*defaults);
  EXPECT_EQ(tun_ipv4(), "198.18.0.1");
  EXPECT_EQ(tun_ipv4_peer(), "198.18.0.2");
  EXPECT_EQ(tun_ipv6(), "fdfe:dcba:9876::1");
  auto other = TunAddresses::parse("10.0.0.6/30", "fd00:1::5/126");
  ASSERT_TRUE(other);
  set_tun_addresses(*other);
  EXPECT_EQ(tun_ipv4(), "10.0.0.6");
  EXPECT_EQ(tun_ipv4_peer(), "10.0.0.5");
  EXPECT_EQ(tun_ipv6(), "fd00:1::5");
  set_tun_addresses(saved);
}

TEST(StagedTunError, RendersTheChainOnceTagged) {
  const ChainError denied = ChainError("Permission denied (os error 13)").context("create desktop TUN device");
  EXPECT_EQ(staged_tun_error(TunApplyStage::Device, denied).chain(),
            std::vector<std::string>{"[tun-stage=device] create desktop TUN device: Permission denied (os error 13)"});
  // A text that already carries a tag keeps it.
  EXPECT_EQ(staged_tun_error(TunApplyStage::Stack, ChainError("[tun-stage=routes] add route")).to_string(),
            "[tun-stage=routes] add route");
  // A tag behind an added context is no tag.
  EXPECT_EQ(staged_tun_error(TunApplyStage::Stack, ChainError("[tun-stage=routes] x").context("outer")).to_string(),
            "[tun-stage=stack] outer: [tun-stage=routes] x");
  EXPECT_EQ(staged_tun_error("").to_string(), "[tun-stage=stack] ");
  EXPECT_EQ(staged_tun_error("engine failed").to_string(), "[tun-stage=stack] engine failed");
}

TEST(TunDeviceName, CheckedBeforeTheKernel) {
  const struct {
    const char* configured;
    const char* name;   // nullptr: refused
    const char* error;
  } cases[] = {
      {"utun9", "utun9", nullptr},
      {"utun0", "utun0", nullptr},
      {"utun+7", "utun7", nullptr},
      {"utun000000000009", "utun9", nullptr},  // 16 bytes, the unit number 9
      {"utun4294967295", "utun4294967295", nullptr},
      {"tun0", nullptr, "device name must start with utun"},
      {"utun", nullptr, "cannot parse integer from empty string"},
      {"utunx", nullptr, "invalid digit found in string"},
      {"utun-1", nullptr, "invalid digit found in string"},
      {"utun0000000000009", nullptr, "device name too long"},  // 17 bytes
      {"utun4294967296", nullptr, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto r = tun_interface_name(c.configured);
    if (c.name) {
      ASSERT_TRUE(r) << c.configured << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.name);
    } else {
      ASSERT_FALSE(r) << c.configured;
      EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
      EXPECT_EQ(r.error().to_string(), c.error) << c.configured;
    }
  }
}

TEST(TunDeviceName, ConfigFromTheDeviceKey) {
  EXPECT_FALSE(tun_device_config(std::nullopt, 1500, false, true).name);
  EXPECT_FALSE(tun_device_config("   ", 1500, false, true).name);
  EXPECT_EQ(tun_device_config(" utun9 ", 1500, false, true).name, "utun9");
  const TunDeviceConfig c = tun_device_config(std::nullopt, 9000, true, false);
  EXPECT_EQ(c.mtu, 9000u);
  EXPECT_EQ(c.ipv4_prefix, 30);
  EXPECT_FALSE(c.associate_route);
  ASSERT_TRUE(c.ipv6);
  EXPECT_EQ(c.ipv6->prefix_len(), 126);
  EXPECT_FALSE(tun_device_config(std::nullopt, 9000, false, false).ipv6);
}

TEST(HostedRuntime, SwitchParsing) {
  const struct {
    std::optional<std::string_view> raw;
    std::size_t shards;
    std::size_t workers;
  } cases[] = {
      {std::nullopt, 1, 2}, {"0", 1, 2},  {"1", 1, 1},      {"abc", 1, 2},
      {"+", 1, 2},          {"-", 1, 2},  {"+3", 3, 3},     {"4", 4, 4},
      {"", 1, 2},           {" 3", 1, 2}, {"18446744073709551616", 1, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_engine_shard_count(c.raw), c.shards) << c.raw.value_or("(unset)");
    EXPECT_EQ(parse_shard_worker_count(c.raw), c.workers) << c.raw.value_or("(unset)");
  }
  EXPECT_EQ(hosted_thread_name("lwip-shard-1"), "lwip-shard-1");
  EXPECT_EQ(hosted_worker_name("lwip-shard-1"), "lwip-shard-1-w");
  EXPECT_EQ(hosted_worker_name("lwip-shard-10"), "lwip-shard-10-w");
  EXPECT_EQ(hosted_worker_name("lwip-shard-100").size(), 15u);
}

}  // namespace
}  // namespace quarn::platform
