#pragma once
// The C++ side of the Cronet-API layer (cronet_c.h): what its tests and the
// programs need beyond the C API. No Asio here.

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quarn::cronet_layer {

// The version text of the API level this layer offers (what
// Cronet_Engine_GetVersionString and `quarncore --cronet-version` print).
inline constexpr std::string_view kVersion = "154.0.8037.49";

// Extra trusted CA certificates (DER) for the TLS of engines started from
// now on; the tests' own PKI comes in here. The built-in roots (the
// system's CA bundle) always apply.
void set_additional_roots(std::vector<std::vector<std::uint8_t>> roots);

// A pooled HTTP/2 session quiet for `idle` is checked with a PING before it
// takes another stream; no answer within `timeout` fails that stream with
// -352. Defaults: 10 s and 5 s. For engines started from now on.
void set_liveness_check(std::chrono::milliseconds idle, std::chrono::milliseconds timeout);

}  // namespace quarn::cronet_layer
