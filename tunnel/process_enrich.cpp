#include "tunnel/process_enrich.h"

#include <exception>
#include <utility>

#include "common/blocking.h"
#include "common/log.h"
#include "platform/process_lookup.h"

namespace quarn::tunnel {

namespace {

std::optional<ProcessInfo> system_find_process(Network network, SocketAddr local, std::optional<SocketAddr> remote) {
  return platform::find_process(network, local, remote);
}

}  // namespace

std::optional<SocketAddr> owner_peer(const Metadata& metadata) {
  switch (metadata.type) {
    case InboundType::Http:
    case InboundType::Https:
    case InboundType::Socks5:
      // The client talks to our listener, not to the destination it names.
      if (metadata.inbound_local_addr) return metadata.inbound_local_addr;
      break;
    default:
      break;
  }
  if (metadata.destination_ip) return SocketAddr(*metadata.destination_ip, metadata.destination_port);
  return std::nullopt;
}

Task<bool> enrich_process_in_place_async(Metadata& metadata) {
  return enrich_process_in_place_async(metadata, ProcessFinder(&system_find_process));
}

Task<bool> enrich_process_in_place_async(Metadata& metadata, ProcessFinder finder) {
  if (!metadata.process.empty()) co_return false;
  if (!metadata.source_ip || metadata.source_port == 0) co_return false;

  const Network network = metadata.network;
  const SocketAddr local(*metadata.source_ip, metadata.source_port);
  const std::optional<SocketAddr> remote = owner_peer(metadata);

  // Named before the co_await (GCC 12 destroys closures built inside a
  // co_await expression twice); it owns copies of everything it uses.
  auto search = [finder = std::move(finder), network, local, remote] { return finder(network, local, remote); };
  std::optional<ProcessInfo> found;
  bool failed = false;
  try {
    found = co_await run_blocking(std::move(search));
  } catch (...) {
    // A search that threw or a wait that was cancelled: process rules
    // simply do not match.
    failed = true;
  }
  if (failed || !found) co_return false;

  metadata.process = ShortStr(found->name);
  metadata.process_path = ShortStr(found->path);
  metadata.responsible_path = ShortStr(found->responsible_path);
  if (!metadata.uid) metadata.uid = found->uid;

  if (log::enabled(log::Level::Trace, kMatchEngineTarget)) {
    log::emit(log::Level::Trace, kMatchEngineTarget, "match_engine: asynchronously enriched process",
              {log::field("name", found->name), log::field("local", local.to_string()),
               log::field("remote", remote ? remote->to_string() : std::string("none"))});
  }
  co_return true;
}

}  // namespace quarn::tunnel
