/*
 * Adds a proxy type to a registry along with its parse function, which returns an error when the
 * entry's server is absent or not text, and otherwise builds a stub proxy from the name and server
 * text.
 */
#include "tests/config/test_proxy_type.h"

#include "tests/support/stub_proxy.h"

namespace quarn::config::test_support {
namespace {

AdapterResult parse_test_packet(const std::string& name, const ProxyEntry& entry) {
  const yaml::Node* server = entry_value(entry, "server");
  if (!is_text(server)) return err("test-packet: missing server");
  return std::shared_ptr<ProxyAdapter>(
      std::make_shared<quarn::test_support::StubProxy>(name, kTestPacketAdapterType, server->text()));
}

}  // namespace

void register_test_packet_proxy_type(ProxyTypeRegistry& registry) {
  registry.add({"test-packet", kTestPacketAdapterType, {.udp = true, .packet_transport = true}, &parse_test_packet});
}

}  // namespace quarn::config::test_support
