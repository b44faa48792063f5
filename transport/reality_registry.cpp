// The Cronet-API layer's REALITY registry (reality_registry.h) on the
// prefixed BoringSSL.
#include "transport/reality_registry.h"

#include <openssl/ssl.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace quarn::cronet {

namespace {

// Created on first use and never freed: the stack may look entries up from
// its own threads until the process ends.
struct Registry {
  std::shared_mutex lock;
  std::unique_ptr<std::map<std::string, RealityGlobalConfig, std::less<>>> by_server_name;
  std::unique_ptr<std::map<std::string, RealityGlobalConfig, std::less<>>> by_authority;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

RealityGlobalConfig make_entry(const std::uint8_t* public_key, const std::uint8_t* short_id, std::size_t short_id_len,
                               const std::uint32_t* client_version) {
  RealityGlobalConfig e;
  std::memcpy(e.public_key.data(), public_key, 32);
  if (short_id != nullptr && short_id_len != 0) std::memcpy(e.short_id.data(), short_id, short_id_len);
  const std::uint32_t v = client_version != nullptr ? *client_version : 0;
  e.client_version = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                      static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  return e;
}

int store(std::unique_ptr<std::map<std::string, RealityGlobalConfig, std::less<>>> Registry::*map, std::string key,
          const std::uint8_t* public_key, const std::uint8_t* short_id, std::size_t short_id_len,
          const std::uint32_t* client_version) {
  Registry& r = registry();
  std::unique_lock guard(r.lock);
  auto& m = r.*map;
  if (!m) m = std::make_unique<std::map<std::string, RealityGlobalConfig, std::less<>>>();
  if (public_key == nullptr) {
    m->erase(key);
  } else {
    (*m)[std::move(key)] = make_entry(public_key, short_id, short_id_len, client_version);
  }
  return 1;
}

std::optional<RealityGlobalConfig> lookup(
    std::unique_ptr<std::map<std::string, RealityGlobalConfig, std::less<>>> Registry::*map, std::string_view key) {
  Registry& r = registry();
  std::shared_lock guard(r.lock);
  const auto& m = r.*map;
  if (!m) return std::nullopt;
  auto it = m->find(key);
  if (it == m->end()) return std::nullopt;
  return it->second;
}

// The per-connection mark of an applied entry: once a connection has one,
// the ClientHello-time lookup by server name leaves it alone, so an
// authority entry wins over a server-name entry.
int applied_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int apply(SSL* ssl, const RealityGlobalConfig& e) {
  const std::uint32_t version = e.client_version[0] | static_cast<std::uint32_t>(e.client_version[1]) << 8 |
                                static_cast<std::uint32_t>(e.client_version[2]) << 16;
  if (SSL_set_reality_config(ssl, e.public_key.data(), e.short_id.data(), e.short_id.size(), &version) != 1) return 0;
  static char applied;
  SSL_set_ex_data(ssl, applied_index(), &applied);
  return 1;
}

}  // namespace

std::string reality_authority_key(std::string_view host, std::uint16_t port) {
  std::string key(host);
  key.push_back('\0');
  key.push_back(static_cast<char>(port >> 8));
  key.push_back(static_cast<char>(port & 0xff));
  return key;
}

int set_reality_config_for_server_name(const char* server_name, const std::uint8_t* public_key,
                                       const std::uint8_t* short_id, std::size_t short_id_len,
                                       const std::uint32_t* client_version) {
  if (server_name == nullptr || *server_name == '\0' || short_id_len > 8) return 0;
  return store(&Registry::by_server_name, server_name, public_key, short_id, short_id_len, client_version);
}

int set_reality_config_for_authority(const char* host, std::uint16_t port, const std::uint8_t* public_key,
                                     const std::uint8_t* short_id, std::size_t short_id_len,
                                     const std::uint32_t* client_version) {
  if (host == nullptr || *host == '\0' || port == 0 || short_id_len > 8) return 0;
  return store(&Registry::by_authority, reality_authority_key(host, port), public_key, short_id, short_id_len,
               client_version);
}

std::optional<RealityGlobalConfig> reality_config_for_server_name(std::string_view server_name) {
  return lookup(&Registry::by_server_name, server_name);
}

std::optional<RealityGlobalConfig> reality_config_for_authority(std::string_view host, std::uint16_t port) {
  return lookup(&Registry::by_authority, reality_authority_key(host, port));
}

int apply_for_authority(ssl_st* ssl, const char* host, std::uint16_t port) {
  if (ssl == nullptr || host == nullptr || *host == '\0' || port == 0) return 0;
  const auto entry = reality_config_for_authority(host, port);
  if (!entry) return 1;
  return apply(ssl, *entry);
}

int apply_for_server_name(ssl_st* ssl, const char* server_name) {
  if (ssl == nullptr || server_name == nullptr || *server_name == '\0') return 0;
  if (SSL_get_ex_data(ssl, applied_index()) != nullptr) return 1;
  const auto entry = reality_config_for_server_name(server_name);
  if (!entry) return 1;
  return apply(ssl, *entry);
}

int offer_reality_alpn(ssl_st* ssl) {
  static constexpr std::uint8_t kRealityAlpnProtos[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  // BoringSSL returns 0 on success here.
  return ssl != nullptr && SSL_set_alpn_protos(ssl, kRealityAlpnProtos, sizeof kRealityAlpnProtos) == 0 ? 1 : 0;
}

int reality_verify_peer_cert(const ssl_st* ssl) { return SSL_reality_verify_peer_cert(ssl); }

int reality_is_enabled(const ssl_st* ssl) { return SSL_reality_is_enabled(ssl); }

}  // namespace quarn::cronet
