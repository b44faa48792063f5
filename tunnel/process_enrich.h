#pragma once
// Filling a connection's process fields for process rules (PROCESS-NAME,
// PROCESS-PATH, UID and the like).
//
// The socket-table search blocks, so it runs on the blocking pool
// (common/blocking.h) while the connection's task waits; the metadata is
// touched only by that task, before and after the search.

#include <functional>
#include <optional>
#include <string_view>

#include "common/async.h"
#include "common/metadata.h"
#include "common/net.h"
#include "common/process.h"

namespace quarn::tunnel {

// Log target of the rule-matching engine.
inline constexpr std::string_view kMatchEngineTarget = "quarn_tunnel::match_engine";

// The socket-table search: network, the client socket's own address and,
// when known, its peer. Runs on a blocking-pool thread.
using ProcessFinder =
    std::function<std::optional<ProcessInfo>(Network network, SocketAddr local, std::optional<SocketAddr> remote)>;

// The far end of the client's socket. For connections accepted by the HTTP,
// SOCKS5 and mixed listeners that is the listener's own address of the
// accepted socket (`inbound_local_addr`): the client never talks to the
// destination it asks for. Transparent-proxy (and TUN) connections keep the
// destination, which is what their clients' sockets are connected to.
// Nothing when neither is known.
std::optional<SocketAddr> owner_peer(const Metadata& metadata);

// Looks up the process behind the connection and writes its name, path and
// responsible path into the metadata (and its uid, when the metadata has
// none). True when the fields were filled; false when the metadata already
// names a process, has no source address or source port, when no process
// was found, or when the search failed or was cancelled. The first three
// return at once without touching the blocking pool.
//
// The peer passed to the search is owner_peer's.
Task<bool> enrich_process_in_place_async(Metadata& metadata);
// The same with another search (tests, platforms with their own).
Task<bool> enrich_process_in_place_async(Metadata& metadata, ProcessFinder finder);

}  // namespace quarn::tunnel
