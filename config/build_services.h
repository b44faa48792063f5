#pragma once
// The services the configuration build uses in the running program: the
// proxy and group parser, proxy providers, rule providers and rules, and
// the HTTP client of geodata downloads.

#include "config/build_config.h"
#include "config/geodata.h"

namespace quarn::config {

// Geodata downloads over the internal HTTP client: directly (no system or
// environment proxy) or through the given proxy, with the limits' overall
// time-out, size cap and redirect limit.
GeodataFetcher make_http_geodata_fetcher();

// Every service filled with the engine's implementation.
BuildServices default_build_services();

}  // namespace quarn::config
