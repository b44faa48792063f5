#include "common/auth.h"

namespace quarn {

bool Credentials::verify(std::string_view user, std::string_view password) const noexcept {
  if (table_.empty()) return false;
  auto it = table_.find(std::string(user));
  if (it == table_.end()) return false;
  const std::string& stored = it->second;
  if (stored.size() != password.size()) return false;
  // Accumulate differences over every byte; no early exit.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < stored.size(); ++i)
    diff = diff | static_cast<unsigned char>(stored[i] ^ password[i]);
  return diff == 0;
}

std::shared_ptr<const AuthConfig> auth_for_client(const std::shared_ptr<const AuthConfig>& auth,
                                                  const SocketAddr& client) {
  if (!auth || !auth->credentials || auth->credentials->empty()) return nullptr;
  for (const auto& net : auth->skip_auth_prefixes)
    if (net.contains(client.ip())) return nullptr;
  return auth;
}

}  // namespace quarn
