#pragma once
// The engine's latency results: every measurement (a delay test, a member
// of a group delay test, the end of a group test, a periodic health check)
// becomes an event that the hub keeps, the latest one per measured target,
// in a cache bounded by the latency history limit, and pushes to live
// subscribers. One hub exists per engine run, shared by the health checks
// and the controller API.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/broadcast.h"

namespace quarn::api {

inline constexpr std::size_t kLatencyBroadcastCapacity = 256;

struct LatencyEvent {
  std::uint64_t sequence = 0;
  std::string source;  // "proxy_delay", "group_delay", "group_delay_complete", "health_check"
  std::string group;
  std::string provider;
  std::string proxy;
  std::string url;
  std::uint16_t delay = 0;  // ms; 0 when none was measured
  std::string error;
  bool alive = false;
  std::uint64_t at = 0;  // ms since the Unix epoch
  std::optional<std::map<std::string, std::int32_t>> results;

  // The event's compact JSON object.
  std::string to_json() const;
  // Source, group, provider, proxy and url joined by zero bytes: events of
  // one key describe the same target.
  std::string key() const;
};

// The latest payload per key, in the order in which each key was first
// stored. Guarded by the hub's lock.
class LatencyCache {
 public:
  // Stores the payload under the key; a known key keeps its place.
  void put(const std::string& key, std::string payload);
  // Evicts the oldest keys until at most `limit` remain.
  void trim_to_limit(std::size_t limit);
  // "[" + the payloads in order, joined by "," + "]".
  std::string ordered_json() const;
  std::size_t size() const noexcept { return order_.size(); }

 private:
  std::deque<std::string> order_;
  std::unordered_map<std::string, std::string> payloads_;
};

class LatencyEventHub {
 public:
  // An empty hub whose limit is the runtime tuning's latency history limit.
  LatencyEventHub();
  explicit LatencyEventHub(std::size_t limit);

  // A measurement: the next sequence number, empty provider, no results,
  // alive exactly when `error` is empty and `delay` is not 0, stamped now.
  // Returns the payload.
  std::string record(std::string_view source, std::string_view group, std::string_view proxy,
                     std::string_view url, std::uint16_t delay, std::string_view error);
  // Stores and broadcasts an event built by the caller (its sequence taken
  // with next_sequence()). Returns the payload.
  std::string publish(const LatencyEvent& event);
  std::uint64_t next_sequence() noexcept { return sequence_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // The cached events as one JSON array.
  std::string snapshot() const;
  // The snapshot and a receiver of every later payload, taken together:
  // each event is in exactly one of them.
  std::pair<std::string, BroadcastReceiver<std::string>> subscribe();

  std::size_t limit() const noexcept { return limit_.load(std::memory_order_relaxed); }
  // A positive limit; the caller then trims (trim_to_limit).
  void set_limit(std::size_t limit) noexcept { limit_.store(limit, std::memory_order_relaxed); }
  // Evicts, under the lock, what is beyond `limit`.
  void trim_to_limit(std::size_t limit);
  std::size_t cached() const;

 private:
  std::shared_ptr<BroadcastSender<std::string>> tx_;
  std::atomic<std::uint64_t> sequence_{0};
  mutable std::mutex lock_;
  LatencyCache cache_;
  std::atomic<std::size_t> limit_;
};

}  // namespace quarn::api
