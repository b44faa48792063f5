#pragma once
// The engine's DNS resolver seen through the narrow interface DIRECT dials
// with (hosts table, cache, full lookups, IPv6 switch).

#include <memory>

#include "proxy/direct.h"

namespace quarn {

namespace dns {
class Resolver;
}

// With `keep_alive` the bridge owns the resolver (the private resolver of one
// `direct` entry). Otherwise it only refers to it: the engine resolver's
// clients may dial through the proxy table that holds this DIRECT, and a
// strong reference back would keep both alive forever. Lookups through a
// resolver that is gone fail.
std::shared_ptr<DirectResolver> direct_resolver_over(std::shared_ptr<dns::Resolver> resolver, bool keep_alive);

}  // namespace quarn
