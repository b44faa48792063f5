// The registry of proxy types: the built-in types, a type added by a test
// from its own file, and what a chain reads from the registry.

#include <gtest/gtest.h>

#include "config/proxy_parser.h"
#include "config/proxy_types.h"
#include "proxy/groups.h"
#include "tests/config/test_proxy_type.h"
#include "tests/support/run_task.h"
#include "tests/support/stub_proxy.h"

namespace quarn::config {
namespace {

ParseResult<ProxyPtr> parse_text(const std::string& text) {
  auto node = yaml::load(text);
  if (!node) return err("yaml: " + node.error().to_string());
  return parse_proxy_node(*node);
}

struct BuiltinCase {
  const char* name;
  AdapterType type;
  bool buildable;
  bool packet_transport;
};

TEST(ProxyTypes, BuiltinTypesAreRegistered) {
  const BuiltinCase cases[] = {
      {"direct", AdapterType::Direct, true, false},       {"http", AdapterType::Http, true, false},
      {"socks5", AdapterType::Socks5, true, false},       {"trojan", AdapterType::Trojan, true, false},
      {"vless", AdapterType::Vless, true, false},         {"hysteria2", AdapterType::Hysteria2, true, true},
      {"tuic", AdapterType::Tuic, true, false},           {"wireguard", AdapterType::WireGuard, true, true},
      {"naive", AdapterType::Naive, true, false},         {"sudoku", AdapterType::Sudoku, true, false},
  };
  for (const auto& c : cases) {
    const ProxyType* t = proxy_types().find(c.name);
    ASSERT_NE(t, nullptr) << c.name;
    EXPECT_EQ(t->adapter_type, c.type) << c.name;
    EXPECT_EQ(t->build != nullptr, c.buildable) << c.name;
    EXPECT_EQ(proxy_types().find(c.type), t) << c.name;
    EXPECT_EQ(proxy_types().capabilities(c.type).packet_transport, c.packet_transport) << c.name;
  }
  EXPECT_TRUE(proxy_types().capabilities(AdapterType::Trojan).udp_over_stream);
  EXPECT_TRUE(proxy_types().capabilities(AdapterType::Sudoku).udp_over_stream);
  EXPECT_FALSE(proxy_types().capabilities(AdapterType::Http).udp);
  // Groups and REJECT are not built from entries: they have no registration.
  EXPECT_EQ(proxy_types().find(AdapterType::Selector), nullptr);
  EXPECT_EQ(proxy_types().find("select"), nullptr);
}

TEST(ProxyTypes, NamesAreUnique) {
  ProxyTypeRegistry registry;
  EXPECT_TRUE(registry.add({"a", AdapterType::Http, {}, nullptr}));
  EXPECT_FALSE(registry.add({"a", AdapterType::Socks5, {.udp = true}, nullptr}));
  EXPECT_EQ(registry.find("a")->adapter_type, AdapterType::Http);
  EXPECT_FALSE(registry.capabilities(AdapterType::Http).udp);
  EXPECT_EQ(registry.find("b"), nullptr);
}

// A new type is its own file plus one registration; the entry parser then
// builds it, and a chain through it takes the dialer's packet path.
TEST(ProxyTypes, TestOnlyTypeAddedFromItsOwnFile) {
  EXPECT_EQ(parse_text("{name: t, type: test-packet, server: s.test}").error(), "unsupported proxy type: test-packet");
  test_support::register_test_packet_proxy_type(proxy_types());

  EXPECT_EQ(parse_text("{name: t, type: test-packet}").error(), "test-packet: missing server");
  auto built = parse_text("{name: t, type: test-packet, server: s.test}");
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ((*built)->name(), "t");
  EXPECT_EQ((*built)->addr(), "s.test");
  EXPECT_EQ((*built)->adapter_type(), test_support::kTestPacketAdapterType);

  auto dialer = std::make_shared<quarn::test_support::StubProxy>("d", AdapterType::Socks5);
  auto dial_error = [&](ProxyCapabilities caps) {
    DialerProxyAdapter chained(*built, dialer, caps);
    return quarn::test_support::run([&]() -> Task<std::string> {
      const Metadata md;
      const DialContext ctx;
      auto c = co_await chained.dial_tcp(md, ctx);
      co_return c ? std::string("connected") : c.error().to_string();
    }());
  };
  const std::string over_packet = dial_error(proxy_types().capabilities((*built)->adapter_type()));
  const std::string over_stream = dial_error({});
  // The packet path asks the dialer for UDP, the stream path for TCP.
  EXPECT_EQ(over_packet, "relay chain failed at hop 0: " + QuarnError::udp_not_supported().to_string());
  EXPECT_EQ(over_stream, "relay chain failed at hop 0: Proxy error: test proxy does not dial");
}

}  // namespace
}  // namespace quarn::config
