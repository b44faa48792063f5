#pragma once
// Inbound credentials: the user table that local listeners check and the
// source networks exempt from authentication.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/net.h"

namespace quarn {

class Credentials {
 public:
  Credentials() = default;
  // Later entries for the same user replace earlier ones.
  void insert(std::string user, std::string password) { table_[std::move(user)] = std::move(password); }
  bool empty() const noexcept { return table_.empty(); }
  std::size_t size() const noexcept { return table_.size(); }

  // True when the user exists and the password matches byte for byte. The
  // comparison takes the same time wherever the first difference lies.
  bool verify(std::string_view user, std::string_view password) const noexcept;

 private:
  std::unordered_map<std::string, std::string> table_;
};

struct AuthConfig {
  std::shared_ptr<const Credentials> credentials = std::make_shared<Credentials>();
  // Clients whose source address lies in one of these are not asked.
  std::vector<IpNet> skip_auth_prefixes;
};

// The config when a client at `client` must authenticate, else nullptr.
// An IPv4-mapped IPv6 address is not converted.
std::shared_ptr<const AuthConfig> auth_for_client(const std::shared_ptr<const AuthConfig>& auth,
                                                  const SocketAddr& client);

}  // namespace quarn
