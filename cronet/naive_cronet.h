#pragma once
// The Naive outbound's Cronet engine: tunnels as CONNECT streams of the
// shared Cronet engines (engine.h), on request routes (route.h), over
// another proxy's stream through a loopback bridge, and the coalesced
// cleanup of idle sessions. `install_naive_backend` hands it to the Naive
// outbound; `quarncore` calls it at start-up.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/async.h"
#include "common/error.h"
#include "common/result.h"
#include "cronet/engine.h"
#include "proxy/naive.h"

namespace quarn::cronet {

void install_naive_backend();

// The request headers of one Cronet CONNECT, in order.
std::vector<std::pair<std::string, std::string>> connect_headers(const NaiveAdapter& adapter, const std::string& target,
                                                                 bool force_quic,
                                                                 const std::optional<std::string>& isolation_key);

// The isolation key of a direct dial: none with a connections limit below
// 2; "https://pool-<i>:443" with i = 0 for a health-check dial, else the
// next counter value modulo the limit.
std::optional<std::string> pool_isolation_key(std::uint64_t limit, std::uint64_t& counter_value, bool health_check);

// Opens one tunnel on `engine` at `url`: the CONNECT with the headers of
// connect_headers, at most one retry after a failed liveness PING (-352),
// the wait for the answer bounded by the dial timeout.
Task<QResult<std::unique_ptr<NaiveConn>>> open_cronet_tunnel_with_engine(
    const NaiveAdapter& adapter, Engine engine, std::string url, std::optional<std::string> via, std::string target,
    bool force_quic, std::optional<std::string> isolation_key);

// The ":status" value: an optional '+' and decimal digits within 16 bits.
std::optional<std::uint16_t> parse_status(std::string_view text) noexcept;

// The loopback bridge: a connected pair of local TCP sockets, accepted only
// from its own connecting socket. (Cronet's end, the bridge end.)
// `before_connect`, when set, runs with the listener's port once it listens
// and before the own socket connects (where a foreign connection could come).
Result<std::pair<int, int>, std::string> tcp_loopback_pair(
    const std::function<void(std::uint16_t)>& before_connect = {});

}  // namespace quarn::cronet
