#pragma once
// The shared state behind a SnifferRuntime handle (private to the sniffer).

#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/net.h"
#include "listener/sniffer.h"
#include "trie/domain_trie.h"

namespace quarn::listener {

struct PortEntry {
  Proto proto = Proto::Tls;
  bool override_dst = false;
};

struct FlowKey {
  SocketAddr source;
  SocketAddr destination;
  friend bool operator==(const FlowKey&, const FlowKey&) noexcept = default;
};

struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const noexcept {
    const std::size_t a = std::hash<SocketAddr>{}(k.source);
    const std::size_t b = std::hash<SocketAddr>{}(k.destination);
    return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
  }
};

struct PendingQuic {
  std::vector<std::uint8_t> dcid;
  std::vector<std::vector<std::uint8_t>> datagrams;
  std::chrono::steady_clock::time_point first_seen;
};

struct SnifferRuntime::Inner {
  SnifferConfig config;
  DomainTrie<void> skip_domains;
  DomainTrie<void> force_domains;
  std::unordered_map<std::uint16_t, PortEntry> port_map;

  mutable std::mutex quic_mutex;
  std::unordered_map<FlowKey, PendingQuic, FlowKeyHash> pending;
};

}  // namespace quarn::listener
