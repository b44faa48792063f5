// The types this build knows but whose outbounds are not part of it yet:
// their entries fail with "proxy type '<name>' is not available yet". The
// capabilities are already the types' own, so that a chain through one is
// set up the right way once it is built. A type leaves this list for a file
// of its own when its outbound arrives.

#include "config/proxy_types.h"

namespace quarn::config {

void register_pending_proxy_types(ProxyTypeRegistry& registry) {
  registry.add({"sudoku", AdapterType::Sudoku, {}});
}

}  // namespace quarn::config
