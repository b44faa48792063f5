#pragma once
// Usage telemetry of an account start: the events and the device heartbeat
// kept in a durable outbox (telemetry-outbox-<user>.json in the data
// directory), the delivery loop that sends them to the account service,
// and the shutdown with its last usage snapshot and bounded last delivery.
//
// Telemetry never stops or fails the engine: a failed start disables it
// with one warning, later failures are warnings. Every outbox change writes
// the whole file before it returns; the loop does that on the blocking pool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/business/api.h"
#include "app/business/https.h"
#include "app/business/session.h"
#include "app/business_command.h"
#include "common/async.h"
#include "common/cancel_token.h"
#include "common/result.h"
#include "common/text.h"
#include "common/tuning.h"
#include "config/codec.h"
#include "config/yaml_doc.h"

namespace quarn::business {

inline constexpr std::string_view kTelemetryTarget = "quarn_business::telemetry";
inline constexpr std::size_t kOutboxEventCap = 500;
inline constexpr std::size_t kDeliveryBatch = 20;
inline constexpr std::uint8_t kMaxAttempts = 5;

// The account and engine state that events describe.
struct BusinessTelemetryContext {
  BusinessPaths paths{""};
  std::string token;
  std::string device_id;
  std::string service_label;
  std::string line_id;
  std::string line_name;
  std::uint64_t user_id = 0;
  std::uint64_t service_id = 0;
  std::uint16_t port = 0;
  std::uint16_t controller_port = 0;
  ProxyMode mode = ProxyMode::Rule;
  bool tun_mode = false;
  bool allow_lan = false;
  bool tui_enabled = false;
  ProxyProtocol protocol = ProxyProtocol::Auto;
};

// Every duration of telemetry, in one place so that tests can shrink them.
struct TelemetryTimings {
  Duration usage_interval = std::chrono::seconds(300);
  Duration heartbeat_interval = std::chrono::seconds(3600);
  Duration backoff = std::chrono::seconds(5);
  Duration max_backoff = std::chrono::seconds(300);
  Duration request_timeout = std::chrono::seconds(5);
  Duration stop_wait = std::chrono::milliseconds(250);
  Duration final_flush = std::chrono::seconds(2);

  // All of them multiplied by `factor` (0 < factor).
  TelemetryTimings scaled(double factor) const;
};

struct EventEnvelope {
  std::string name;
  std::uint64_t created_at = 0;  // Unix seconds
  std::uint64_t user_id = 0;
  std::string device_uuid;
  yaml::Node metadata;  // an object, keys in ascending order
  std::string idempotency_key;
};

struct StoredEvent {
  EventEnvelope event;
  std::uint8_t attempts = 0;
};

struct StoredHeartbeat {
  std::string id;
  std::string device_id;
  std::vector<std::string> macs;
  std::uint8_t attempts = 0;
};

struct TelemetryOutbox {
  std::uint8_t version = 1;
  std::uint64_t user_id = 0;
  std::vector<StoredEvent> events;
  std::optional<StoredHeartbeat> heartbeat;
};

// The outbox file's JSON (indented) and its reader.
std::string write_outbox(const TelemetryOutbox& outbox);
config::ReadResult<TelemetryOutbox> read_outbox(std::string_view json);
// The heartbeat's body: platform, arch, release, version, model, device_id,
// serial, uuid {hardware, macs}.
yaml::Node heartbeat_payload(const StoredHeartbeat& heartbeat);

// The six-byte link-level addresses of the system's interfaces, not all
// zero, as "aa:bb:cc:dd:ee:ff", sorted and without repeats; empty when the
// interfaces cannot be listed.
std::vector<std::string> mac_addresses();

// The engine's upload and download totals.
using TrafficTotals = std::function<std::pair<std::int64_t, std::int64_t>()>;

// What one delivery attempt came to.
enum class Delivery : std::uint8_t { Delivered, Transient, Refused };
struct DeliveryOutcome {
  Delivery kind = Delivery::Delivered;
  std::optional<ChainError> error;
};

// The delivery loop's timing: the next pass and the backoff after it.
class DeliverySchedule {
 public:
  DeliverySchedule(const TelemetryTimings& timings, std::chrono::steady_clock::time_point start)
      : timings_(timings), next_(start), backoff_(timings.backoff) {}
  // After a pass: the backoff starts over after a delivery or a refusal and
  // doubles (to the cap) after a transient failure. Returns the new backoff.
  Duration after_pass(Delivery outcome, std::chrono::steady_clock::time_point now);
  std::chrono::steady_clock::time_point next() const noexcept { return next_; }
  Duration backoff() const noexcept { return backoff_; }

 private:
  TelemetryTimings timings_;
  std::chrono::steady_clock::time_point next_;
  Duration backoff_;
};

// A periodic tick that skips the ticks it missed: after a late tick the next
// one comes a full period later.
class SkippingTicker {
 public:
  SkippingTicker(Duration period, std::chrono::steady_clock::time_point start)
      : period_(period), next_(start + period) {}
  std::chrono::steady_clock::time_point next() const noexcept { return next_; }
  bool due(std::chrono::steady_clock::time_point now) const noexcept { return now >= next_; }
  void tick(std::chrono::steady_clock::time_point now) {
    next_ += period_;
    if (next_ <= now) next_ = now + period_;
  }

 private:
  Duration period_;
  std::chrono::steady_clock::time_point next_;
};

// The shared telemetry state: the outbox, the context and the usage
// baseline, each under its own lock. Always held by a shared_ptr: the work
// it hands the blocking pool holds it too.
class TelemetryInner : public std::enable_shared_from_this<TelemetryInner> {
 public:
  TelemetryInner(std::filesystem::path outbox_path, Endpoints endpoints, TrafficTotals totals,
                 BusinessTelemetryContext context, TelemetryOutbox outbox, TelemetryTimings timings);

  // The base metadata of an event (keys in ascending order).
  static yaml::Node metadata(const std::string& connection_id, const BusinessTelemetryContext& context,
                                     std::string_view status);

  Result<void, ChainError> queue_event_for(const BusinessTelemetryContext& context, std::string name,
                                           yaml::Node metadata);
  Result<void, ChainError> queue_heartbeat_for(const std::string& device_id);
  // Queues "Service Data Usage"; returns the totals it reported.
  Result<std::pair<std::uint64_t, std::uint64_t>, ChainError> queue_usage_snapshot(std::string_view trigger,
                                                                                    std::string_view status);
  Result<void, ChainError> complete_events(const std::set<std::string>& keys);
  Result<void, ChainError> fail_events(const std::set<std::string>& keys);
  Result<void, ChainError> complete_heartbeat(const std::string& id);
  Result<void, ChainError> fail_heartbeat(const std::string& id);

  // One delivery pass: up to 20 events, then the pending heartbeat.
  Task<DeliveryOutcome> delivery_pass();

  BusinessTelemetryContext context() const;
  void set_context(BusinessTelemetryContext context);
  // Changes the context under its lock and returns a copy of the result.
  BusinessTelemetryContext update_context(const std::function<void(BusinessTelemetryContext&)>& change);
  TelemetryOutbox outbox() const;
  const std::string& connection_id() const noexcept { return connection_id_; }
  const TelemetryTimings& timings() const noexcept { return timings_; }
  const TrafficTotals& totals() const noexcept { return totals_; }

 private:
  Result<void, ChainError> persist_locked();
  Task<DeliveryOutcome> send(HttpsRequest request, std::string label);
  Result<HttpsRequest, ChainError> post(const config::Url& url, const BusinessTelemetryContext& context,
                                        std::string body) const;

  std::filesystem::path outbox_path_;
  config::Url event_url_;
  config::Url heartbeat_url_;
  std::string connection_id_;
  TrafficTotals totals_;
  TelemetryTimings timings_;

  mutable std::mutex context_lock_;
  BusinessTelemetryContext context_;

  mutable std::mutex outbox_lock_;
  TelemetryOutbox outbox_;

  std::mutex baseline_lock_;
  std::uint64_t last_up_ = 0;
  std::uint64_t last_down_ = 0;
  std::chrono::steady_clock::time_point last_snapshot_at_;
};

// The terminal UI's way in: queues events and never fails towards its caller.
class BusinessTelemetryHandle {
 public:
  explicit BusinessTelemetryHandle(std::shared_ptr<TelemetryInner> inner) : inner_(std::move(inner)) {}
  void queue_tui_event(const BusinessTelemetryContext& context, std::string name, yaml::Node metadata) const;
  const std::shared_ptr<TelemetryInner>& inner() const noexcept { return inner_; }

 private:
  std::shared_ptr<TelemetryInner> inner_;
};

// What the engine keeps while telemetry runs.
class BusinessTelemetryRuntime {
 public:
  // Starts telemetry on the calling coroutine's executor: checks the
  // context, loads the outbox, queues "Service Started" and a heartbeat and
  // spawns the loop. The error says why telemetry is unavailable.
  static Task<Result<std::unique_ptr<BusinessTelemetryRuntime>, ChainError>> start(
      BusinessTelemetryContext context, TrafficTotals totals, Endpoints endpoints, TelemetryTimings timings);

  // Stops the loop (waiting at most stop_wait, then cancelling it), queues
  // the final usage snapshot and "Service Stopped", and runs one last pass
  // bounded by final_flush.
  Task<void> shutdown(std::string source, bool user_action);

  BusinessTelemetryHandle handle() const { return BusinessTelemetryHandle(inner_); }

 private:
 public:
  // Why the loop ended with an error (an exception out of it), if it did.
  struct LoopFailure {
    std::mutex lock;
    std::optional<std::string> error;
    void set(std::string text);
    std::optional<std::string> get();
  };

 private:
  std::shared_ptr<TelemetryInner> inner_;
  CancelToken stop_;   // asks the loop to end after its current step
  CancelToken abort_;  // cancels the loop where it waits
  CancelToken done_;   // the loop has ended
  std::shared_ptr<LoopFailure> failure_ = std::make_shared<LoopFailure>();
};

}  // namespace quarn::business
