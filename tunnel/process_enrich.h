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

// Looks up the process behind the connection and writes its name, path and
// responsible path into the metadata (and its uid, when the metadata has
// none). True when the fields were filled; false when the metadata already
// names a process, has no source address or source port, when no process
// was found, or when the search failed or was cancelled. The first three
// return at once without touching the blocking pool.
//
// The peer passed to the search is the destination address and port when
// the destination address is known.
Task<bool> enrich_process_in_place_async(Metadata& metadata);
// The same with another search (tests, platforms with their own).
Task<bool> enrich_process_in_place_async(Metadata& metadata, ProcessFinder finder);

}  // namespace quarn::tunnel
