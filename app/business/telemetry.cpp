#include "app/business/telemetry.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "common/blocking.h"
#include "common/io_error.h"
#include "common/log.h"
#include "common/read_file.h"
#include "common/uuid.h"
#include "common/version.h"
#include "config/json_codec.h"

namespace quarn::business {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

yaml::Node str_node(std::string_view s) { return yaml::Node::string(std::string(s)); }

// A JSON object built member by member.
class ObjectNode {
 public:
  ObjectNode& put(std::string_view key, yaml::Node value) {
    node_.append(str_node(key), std::move(value));
    return *this;
  }
  yaml::Node take() { return std::move(node_); }

 private:
  yaml::Node node_ = yaml::Node::mapping();
};

// Sets `key` in an object whose keys are kept in ascending byte order.
void put_sorted(yaml::Node& object, std::string_view key, yaml::Node value) {
  auto& entries = object.entries();
  auto at = std::find_if(entries.begin(), entries.end(), [&](const yaml::Entry& e) { return e.key.text() >= key; });
  if (at != entries.end() && at->key.text() == key) {
    at->value = std::move(value);
    return;
  }
  yaml::Entry e{str_node(key), std::move(value)};
  entries.insert(at, std::move(e));
}

Result<std::uint64_t, ChainError> unix_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0) return chain_fail("system clock is before the Unix epoch");
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

Result<std::uint64_t, ChainError> unix_millis() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0) return chain_fail("system clock is before the Unix epoch");
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

std::uint64_t clamp_total(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

std::string_view metadata_protocol_name(ProxyProtocol p) { return proxy_protocol_arg_name(p); }

// ---- Outbox reading --------------------------------------------------------------

ReadResult<std::uint8_t> read_attempts(const Cursor& c) { return c.read_u8(); }

ReadStatus read_text(const Cursor& c, std::string& out) {
  auto s = c.read_string();
  if (!s) return unexpected(std::move(s).error());
  out = std::move(*s);
  return {};
}

ReadStatus read_count(const Cursor& c, std::uint64_t& out) {
  auto n = c.read_u64();
  if (!n) return unexpected(std::move(n).error());
  out = *n;
  return {};
}

ReadResult<StoredEvent> read_stored_event(const Cursor& c) {
  static constexpr std::array<std::string_view, 2> kKeys = {"event", "attempts"};
  static constexpr std::array<std::string_view, 6> kEventKeys = {"name",     "created_at", "user_id",
                                                                 "device_uuid", "metadata", "idempotency_key"};
  StoredEvent out;
  std::array<bool, 6> seen{};
  bool has_event = false, has_attempts = false;
  ReadStatus st = c.read_record("struct StoredEvent", kKeys, [&](std::size_t i, const Cursor& v) -> ReadStatus {
    if (i == 1) {
      auto a = read_attempts(v);
      if (!a) return unexpected(std::move(a).error());
      out.attempts = *a;
      has_attempts = true;
      return {};
    }
    has_event = true;
    ReadStatus inner = v.read_record("struct EventEnvelope", kEventKeys, [&](std::size_t j, const Cursor& f) -> ReadStatus {
      seen[j] = true;
      EventEnvelope& e = out.event;
      switch (j) {
        case 0: {
          return read_text(f, e.name);
        }
        case 1: {
          return read_count(f, e.created_at);
        }
        case 2: {
          return read_count(f, e.user_id);
        }
        case 3: {
          return read_text(f, e.device_uuid);
        }
        case 4: e.metadata = f.node(); return {};
        default: {
          return read_text(f, e.idempotency_key);
        }
      }
    });
    if (!inner) return inner;
    for (std::size_t j = 0; j < kEventKeys.size(); ++j) {
      if (!seen[j]) return unexpected(v.missing_field(kEventKeys[j]));
    }
    return {};
  });
  if (!st) return unexpected(std::move(st).error());
  if (!has_event) return unexpected(c.missing_field("event"));
  if (!has_attempts) return unexpected(c.missing_field("attempts"));
  return out;
}

ReadResult<StoredHeartbeat> read_stored_heartbeat(const Cursor& c) {
  static constexpr std::array<std::string_view, 3> kKeys = {"id", "payload", "attempts"};
  StoredHeartbeat out;
  std::array<bool, 3> seen{};
  ReadStatus st = c.read_record("struct StoredHeartbeat", kKeys, [&](std::size_t i, const Cursor& v) -> ReadStatus {
    seen[i] = true;
    if (i == 0) {
      return read_text(v, out.id);
    }
    if (i == 2) {
      auto a = read_attempts(v);
      if (!a) return unexpected(std::move(a).error());
      out.attempts = *a;
      return {};
    }
    static constexpr std::array<std::string_view, 8> kPayloadKeys = {"platform", "arch",   "release", "version",
                                                                     "model",    "device_id", "serial", "uuid"};
    return v.read_record("struct HeartbeatPayload", kPayloadKeys, [&](std::size_t j, const Cursor& f) -> ReadStatus {
      if (j == 5) {
        return read_text(f, out.device_id);
      }
      if (j != 7) {
        auto s = f.read_string();
        if (!s) return unexpected(std::move(s).error());
        return {};
      }
      static constexpr std::array<std::string_view, 2> kUuidKeys = {"hardware", "macs"};
      return f.read_record("struct HeartbeatUuid", kUuidKeys, [&](std::size_t k, const Cursor& u) -> ReadStatus {
        if (k == 0) {
          auto s = u.read_string();
          if (!s) return unexpected(std::move(s).error());
          return {};
        }
        auto list = u.read_string_list();
        if (!list) return unexpected(std::move(list).error());
        out.macs = std::move(*list);
        return {};
      });
    });
  });
  if (!st) return unexpected(std::move(st).error());
  static constexpr std::array<std::string_view, 3> kNames = {"id", "payload", "attempts"};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!seen[i]) return unexpected(c.missing_field(kNames[i]));
  }
  return out;
}

yaml::Node event_node(const EventEnvelope& e) {
  return ObjectNode()
      .put("name", str_node(e.name))
      .put("created_at", yaml::Node::uinteger(e.created_at))
      .put("user_id", yaml::Node::uinteger(e.user_id))
      .put("device_uuid", str_node(e.device_uuid))
      .put("metadata", e.metadata)
      .put("idempotency_key", str_node(e.idempotency_key))
      .take();
}

Unexpected<ChainError> persist_error(const std::filesystem::path& path, ChainError cause) {
  auto chain = cause.chain();
  chain.insert(chain.begin(), "failed to persist telemetry outbox " + path.string());
  std::vector<std::string> causes(chain.begin() + 1, chain.end());
  return unexpected(ChainError::with_causes(chain.front(), std::move(causes)));
}

ChainError over(std::string outer, const ChainError& cause) {
  std::vector<std::string> causes = cause.chain();
  return ChainError::with_causes(std::move(outer), std::move(causes));
}

std::string err_text(const ChainError& e) { return e.to_string_alternate(); }

// The blocking steps as tasks. Each is built here, outside the coroutines,
// and handed over whole: a closure made inside a co_await expression is not
// copied soundly by the compiler.
// The settling jobs hold the state they change: a pass cut off by the final
// flush's deadline leaves its job running on the pool after telemetry (and
// the engine's runtime) has been released.
Task<Result<void, ChainError>> settle_events_task(std::shared_ptr<TelemetryInner> inner, std::set<std::string> keys,
                                                  bool delivered) {
  return run_blocking([inner = std::move(inner), keys = std::move(keys), delivered] {
    return delivered ? inner->complete_events(keys) : inner->fail_events(keys);
  });
}
Task<Result<void, ChainError>> settle_heartbeat_task(std::shared_ptr<TelemetryInner> inner, std::string id,
                                                     bool delivered) {
  return run_blocking([inner = std::move(inner), id = std::move(id), delivered] {
    return delivered ? inner->complete_heartbeat(id) : inner->fail_heartbeat(id);
  });
}
Task<Result<std::pair<std::uint64_t, std::uint64_t>, ChainError>> usage_snapshot_task(
    std::shared_ptr<TelemetryInner> inner, std::string trigger, std::string status) {
  return run_blocking([inner = std::move(inner), trigger = std::move(trigger), status = std::move(status)] {
    return inner->queue_usage_snapshot(trigger, status);
  });
}
Task<Result<void, ChainError>> heartbeat_task(std::shared_ptr<TelemetryInner> inner) {
  return run_blocking([inner = std::move(inner)] { return inner->queue_heartbeat_for(inner->context().device_id); });
}
Task<Result<void, ChainError>> event_task(std::shared_ptr<TelemetryInner> inner, BusinessTelemetryContext context,
                                          std::string name, yaml::Node metadata) {
  return run_blocking([inner = std::move(inner), context = std::move(context), name = std::move(name),
                       metadata = std::move(metadata)]() mutable {
    return inner->queue_event_for(context, std::move(name), std::move(metadata));
  });
}

}  // namespace

// ---- Records ----------------------------------------------------------------------

TelemetryTimings TelemetryTimings::scaled(double factor) const {
  auto s = [&](Duration d) { return Duration(static_cast<Duration::rep>(static_cast<double>(d.count()) * factor)); };
  TelemetryTimings t;
  t.usage_interval = s(usage_interval);
  t.heartbeat_interval = s(heartbeat_interval);
  t.backoff = s(backoff);
  t.max_backoff = s(max_backoff);
  t.request_timeout = s(request_timeout);
  t.stop_wait = s(stop_wait);
  t.final_flush = s(final_flush);
  return t;
}

yaml::Node heartbeat_payload(const StoredHeartbeat& h) {
  yaml::Node macs = yaml::Node::sequence();
  for (const auto& m : h.macs) macs.push_back(str_node(m));
  yaml::Node uuid = ObjectNode().put("hardware", str_node(h.device_id)).put("macs", std::move(macs)).take();
  return ObjectNode()
      .put("platform", str_node("linux"))
      .put("arch", str_node(build_arch()))
      .put("release", str_node("linux"))
      .put("version", str_node(kProgramVersion))
      .put("model", str_node(build_arch()))
      .put("device_id", str_node(h.device_id))
      .put("serial", str_node(h.device_id))
      .put("uuid", std::move(uuid))
      .take();
}

std::string write_outbox(const TelemetryOutbox& o) {
  yaml::Node events = yaml::Node::sequence();
  for (const auto& e : o.events) {
    events.push_back(ObjectNode().put("event", event_node(e.event)).put("attempts", yaml::Node::uinteger(e.attempts)).take());
  }
  yaml::Node heartbeat = yaml::Node::null();
  if (o.heartbeat) {
    heartbeat = ObjectNode()
                    .put("id", str_node(o.heartbeat->id))
                    .put("payload", heartbeat_payload(*o.heartbeat))
                    .put("attempts", yaml::Node::uinteger(o.heartbeat->attempts))
                    .take();
  }
  return config::json::to_pretty(ObjectNode()
                                     .put("version", yaml::Node::uinteger(o.version))
                                     .put("user_id", yaml::Node::uinteger(o.user_id))
                                     .put("events", std::move(events))
                                     .put("heartbeat", std::move(heartbeat))
                                     .take());
}

ReadResult<TelemetryOutbox> read_outbox(std::string_view json) {
  return read_json_document<TelemetryOutbox>(json, [](const Cursor& c) -> ReadResult<TelemetryOutbox> {
    static constexpr std::array<std::string_view, 4> kKeys = {"version", "user_id", "events", "heartbeat"};
    TelemetryOutbox out;
    std::array<bool, 4> seen{};
    ReadStatus st = c.read_record("struct TelemetryOutbox", kKeys, [&](std::size_t i, const Cursor& v) -> ReadStatus {
      seen[i] = true;
      switch (i) {
        case 0: {
          auto n = v.read_u8();
          if (!n) return unexpected(std::move(n).error());
          out.version = *n;
          return {};
        }
        case 1: return read_count(v, out.user_id);
        case 2: {
          auto list = v.read_list<StoredEvent>(read_stored_event);
          if (!list) return unexpected(std::move(list).error());
          out.events = std::move(*list);
          return {};
        }
        default: {
          if (v.is_null()) return {};
          auto h = read_stored_heartbeat(v);
          if (!h) return unexpected(std::move(h).error());
          out.heartbeat = std::move(*h);
          return {};
        }
      }
    });
    if (!st) return unexpected(std::move(st).error());
    for (std::size_t i = 0; i < 3; ++i) {
      if (!seen[i]) return unexpected(c.missing_field(kKeys[i]));
    }
    return out;
  });
}

std::vector<std::string> mac_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    if (ll->sll_halen != 6) continue;
    const std::span<const unsigned char> b(ll->sll_addr, 6);
    if (std::all_of(b.begin(), b.end(), [](unsigned char x) { return x == 0; })) continue;
    out.push_back(fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", b[0], b[1], b[2], b[3], b[4], b[5]));
  }
  ::freeifaddrs(list);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// ---- Schedule ----------------------------------------------------------------------

Duration DeliverySchedule::after_pass(Delivery outcome, Clock::time_point now) {
  if (outcome == Delivery::Transient) {
    backoff_ = std::min(backoff_ * 2, timings_.max_backoff);
  } else {
    backoff_ = timings_.backoff;
  }
  next_ = now + backoff_;
  return backoff_;
}

// ---- Inner -----------------------------------------------------------------------------

TelemetryInner::TelemetryInner(std::filesystem::path outbox_path, Endpoints endpoints, TrafficTotals totals,
                               BusinessTelemetryContext context, TelemetryOutbox outbox, TelemetryTimings timings)
    : outbox_path_(std::move(outbox_path)),
      event_url_(*endpoints.event_base.join("/api/client/event_report")),
      heartbeat_url_(*endpoints.api_base.join("/api/client/heart_beat")),
      connection_id_(Uuid::new_v4_strong().to_string()),
      totals_(std::move(totals)),
      timings_(timings),
      context_(std::move(context)),
      outbox_(std::move(outbox)) {
  const auto [up, down] = totals_ ? totals_() : std::pair<std::int64_t, std::int64_t>{0, 0};
  last_up_ = clamp_total(up);
  last_down_ = clamp_total(down);
  last_snapshot_at_ = Clock::now();
}

yaml::Node TelemetryInner::metadata(const std::string& connection_id, const BusinessTelemetryContext& c,
                                    std::string_view status) {
  const bool global = c.mode == ProxyMode::Global;
  yaml::Node m = yaml::Node::mapping();
  put_sorted(m, "allow_lan", yaml::Node::boolean(c.allow_lan));
  put_sorted(m, "connection_id", str_node(connection_id));
  put_sorted(m, "connection_status", str_node(status));
  put_sorted(m, "controller_port", yaml::Node::uinteger(c.controller_port));
  put_sorted(m, "core_engine", str_node("quarncore"));
  put_sorted(m, "global", yaml::Node::boolean(global));
  put_sorted(m, "line_id", str_node(c.line_id));
  put_sorted(m, "line_name", str_node(c.line_name));
  put_sorted(m, "port", yaml::Node::uinteger(c.port));
  put_sorted(m, "proxy_mode", str_node(global ? "global" : "rule"));
  put_sorted(m, "selected_node", str_node(c.line_name));
  put_sorted(m, "server_mode", str_node(metadata_protocol_name(c.protocol)));
  put_sorted(m, "service_id", yaml::Node::uinteger(c.service_id));
  put_sorted(m, "service_label", str_node(c.service_label));
  put_sorted(m, "smart_route", yaml::Node::boolean(!global));
  put_sorted(m, "tui_enabled", yaml::Node::boolean(c.tui_enabled));
  put_sorted(m, "tun_mode", yaml::Node::boolean(c.tun_mode));
  return m;
}

BusinessTelemetryContext TelemetryInner::context() const {
  std::lock_guard lock(context_lock_);
  return context_;
}

void TelemetryInner::set_context(BusinessTelemetryContext context) {
  std::lock_guard lock(context_lock_);
  context_ = std::move(context);
}

BusinessTelemetryContext TelemetryInner::update_context(const std::function<void(BusinessTelemetryContext&)>& change) {
  std::lock_guard lock(context_lock_);
  change(context_);
  return context_;
}

TelemetryOutbox TelemetryInner::outbox() const {
  std::lock_guard lock(outbox_lock_);
  return outbox_;
}

Result<void, ChainError> TelemetryInner::persist_locked() {
  if (auto w = write_private_atomic(outbox_path_, write_outbox(outbox_)); !w) {
    return persist_error(outbox_path_, std::move(w).error());
  }
  return {};
}

Result<void, ChainError> TelemetryInner::queue_event_for(const BusinessTelemetryContext& context, std::string name,
                                                         yaml::Node metadata) {
  auto created = unix_seconds();
  if (!created) return unexpected(std::move(created).error());
  StoredEvent e;
  e.event = EventEnvelope{std::move(name), *created, context.user_id, context.device_id, std::move(metadata),
                          Uuid::new_v4_strong().to_string()};
  std::lock_guard lock(outbox_lock_);
  outbox_.events.push_back(std::move(e));
  if (outbox_.events.size() > kOutboxEventCap) {
    const std::size_t dropped = outbox_.events.size() - kOutboxEventCap;
    outbox_.events.erase(outbox_.events.begin(), outbox_.events.begin() + static_cast<std::ptrdiff_t>(dropped));
    log::emit(log::Level::Warn, kTelemetryTarget, "telemetry outbox is full; dropping the oldest events",
              {log::field("dropped", static_cast<std::uint64_t>(dropped))});
  }
  return persist_locked();
}

Result<void, ChainError> TelemetryInner::queue_heartbeat_for(const std::string& device_id) {
  StoredHeartbeat h{Uuid::new_v4_strong().to_string(), device_id, mac_addresses(), 0};
  std::lock_guard lock(outbox_lock_);
  outbox_.heartbeat = std::move(h);
  return persist_locked();
}

Result<std::pair<std::uint64_t, std::uint64_t>, ChainError> TelemetryInner::queue_usage_snapshot(
    std::string_view trigger, std::string_view status) {
  const auto [up_raw, down_raw] = totals_ ? totals_() : std::pair<std::int64_t, std::int64_t>{0, 0};
  const std::uint64_t up = clamp_total(up_raw), down = clamp_total(down_raw);
  std::lock_guard baseline(baseline_lock_);
  const std::uint64_t up_delta = up > last_up_ ? up - last_up_ : 0;
  const std::uint64_t down_delta = down > last_down_ ? down - last_down_ : 0;
  const auto now = Clock::now();
  const auto elapsed = now > last_snapshot_at_
                           ? std::chrono::duration_cast<std::chrono::milliseconds>(now - last_snapshot_at_).count()
                           : 0;
  const BusinessTelemetryContext ctx = context();
  yaml::Node m = metadata(connection_id_, ctx, status);
  auto reported = unix_millis();
  if (!reported) return unexpected(std::move(reported).error());
  put_sorted(m, "usage_up_total", yaml::Node::uinteger(up));
  put_sorted(m, "usage_down_total", yaml::Node::uinteger(down));
  put_sorted(m, "usage_up_delta", yaml::Node::uinteger(up_delta));
  put_sorted(m, "usage_down_delta", yaml::Node::uinteger(down_delta));
  put_sorted(m, "elapsed_ms", yaml::Node::uinteger(static_cast<std::uint64_t>(elapsed)));
  put_sorted(m, "reported_at", yaml::Node::uinteger(*reported));
  put_sorted(m, "trigger", str_node(trigger));
  if (trigger == "interval") {
    put_sorted(m, "interval_ms",
               yaml::Node::uinteger(static_cast<std::uint64_t>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(timings_.usage_interval).count())));
  }
  if (auto q = queue_event_for(ctx, "Service Data Usage", std::move(m)); !q) return unexpected(std::move(q).error());
  last_up_ = up;
  last_down_ = down;
  last_snapshot_at_ = now;
  return std::pair{up, down};
}

Result<void, ChainError> TelemetryInner::complete_events(const std::set<std::string>& keys) {
  std::lock_guard lock(outbox_lock_);
  std::erase_if(outbox_.events, [&](const StoredEvent& e) { return keys.contains(e.event.idempotency_key); });
  return persist_locked();
}

Result<void, ChainError> TelemetryInner::fail_events(const std::set<std::string>& keys) {
  std::lock_guard lock(outbox_lock_);
  if (!keys.empty()) {
    for (auto& e : outbox_.events) {
      if (keys.contains(e.event.idempotency_key) && e.attempts < 255) ++e.attempts;
    }
  }
  const std::size_t before = outbox_.events.size();
  std::erase_if(outbox_.events, [](const StoredEvent& e) { return e.attempts >= kMaxAttempts; });
  const std::size_t dropped = before - outbox_.events.size();
  if (auto p = persist_locked(); !p) return p;
  if (dropped > 0) {
    log::emit(log::Level::Warn, kTelemetryTarget, "dropping telemetry events after five failed attempts",
              {log::field("dropped", static_cast<std::uint64_t>(dropped))});
  }
  return {};
}

Result<void, ChainError> TelemetryInner::complete_heartbeat(const std::string& id) {
  std::lock_guard lock(outbox_lock_);
  if (!outbox_.heartbeat || outbox_.heartbeat->id != id) return {};
  outbox_.heartbeat.reset();
  return persist_locked();
}

Result<void, ChainError> TelemetryInner::fail_heartbeat(const std::string& id) {
  std::lock_guard lock(outbox_lock_);
  if (!outbox_.heartbeat || outbox_.heartbeat->id != id) return {};
  if (outbox_.heartbeat->attempts < 255) ++outbox_.heartbeat->attempts;
  const bool dropped = outbox_.heartbeat->attempts >= kMaxAttempts;
  if (dropped) outbox_.heartbeat.reset();
  if (auto p = persist_locked(); !p) return p;
  if (dropped) log::warn(kTelemetryTarget, "dropping telemetry heartbeat after five failed attempts");
  return {};
}

Result<HttpsRequest, ChainError> TelemetryInner::post(const config::Url& url, const BusinessTelemetryContext& c,
                                                      std::string body) const {
  auto millis = unix_millis();
  if (!millis) return unexpected(std::move(millis).error());
  HttpsRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = {
      {"content-type", "application/json"},
      {"x-quarn-project", std::string(kProgramName)},
      {"x-quarn-app", fmt::format("CLI-{}", kProgramVersion)},
      {"x-quarn-authorization", c.token},
      {"x-quarn-device", c.device_id},
      {"x-quarn-device-uuid", c.device_id},
      {"x-quarn-os", fmt::format("{}-linux-linux", build_arch())},
      {"x-quarn-event-time", std::to_string(*millis)},
  };
  r.body = std::move(body);
  return r;
}

Task<DeliveryOutcome> TelemetryInner::send(HttpsRequest request, std::string label) {
  HttpsLimits limits;
  limits.connect = timings_.request_timeout;
  limits.total = timings_.request_timeout;
  auto reply = co_await https_exchange(std::move(request), limits);
  if (!reply) {
    co_return DeliveryOutcome{Delivery::Transient,
                              ChainError::with_causes(fmt::format("telemetry {} request failed", label), {reply.error().text})};
  }
  if (reply->status < 200 || reply->status > 299) {
    ChainError e(fmt::format("telemetry {} returned HTTP {}", label, config::status_text(reply->status, reply->reason)));
    co_return DeliveryOutcome{reply->status >= 500 && reply->status <= 599 ? Delivery::Transient : Delivery::Refused,
                              std::move(e)};
  }
  co_return DeliveryOutcome{};
}

Task<DeliveryOutcome> TelemetryInner::delivery_pass() {
  // Events.
  std::vector<EventEnvelope> batch;
  {
    std::lock_guard lock(outbox_lock_);
    for (const auto& e : outbox_.events) {
      if (batch.size() == kDeliveryBatch) break;
      if (e.attempts <= kMaxAttempts - 1) batch.push_back(e.event);
    }
  }
  DeliveryOutcome events;
  if (!batch.empty()) {
    std::set<std::string> keys;
    for (const auto& e : batch) keys.insert(e.idempotency_key);
    const BusinessTelemetryContext ctx = context();
    yaml::Node list = yaml::Node::sequence();
    for (const auto& e : batch) list.push_back(event_node(e));
    yaml::Node client = ObjectNode()
                            .put("platform", str_node("linux"))
                            .put("arch", str_node(build_arch()))
                            .put("version", str_node(kProgramVersion))
                            .put("device_uuid", str_node(ctx.device_id))
                            .take();
    auto req = post(event_url_, ctx,
                    config::json::to_compact(ObjectNode().put("events", std::move(list)).put("client", std::move(client)).take()));
    if (!req) {
      events = {Delivery::Refused, over("failed to build telemetry event request", req.error())};
    } else {
      events = co_await send(std::move(*req), "event report");
    }
    if (events.kind == Delivery::Delivered) {
      auto done = co_await settle_events_task(shared_from_this(), keys, true);
      if (!done) events = {Delivery::Refused, std::move(done).error()};
    } else if (events.kind == Delivery::Refused) {
      auto failed = co_await settle_events_task(shared_from_this(), keys, false);
      if (!failed) events = {Delivery::Refused, over("failed to persist failed telemetry batch", failed.error())};
    }
  }

  // The heartbeat.
  std::optional<StoredHeartbeat> pending;
  {
    std::lock_guard lock(outbox_lock_);
    pending = outbox_.heartbeat;
  }
  DeliveryOutcome heartbeat;
  if (pending) {
    const BusinessTelemetryContext ctx = context();
    auto req = post(heartbeat_url_, ctx, config::json::to_compact(heartbeat_payload(*pending)));
    if (!req) {
      heartbeat = {Delivery::Refused, over("failed to build telemetry heartbeat request", req.error())};
    } else {
      heartbeat = co_await send(std::move(*req), "heartbeat");
    }
    const std::string id = pending->id;
    if (heartbeat.kind == Delivery::Delivered) {
      auto done = co_await settle_heartbeat_task(shared_from_this(), id, true);
      if (!done) heartbeat = {Delivery::Refused, std::move(done).error()};
    } else if (heartbeat.kind == Delivery::Refused) {
      auto failed = co_await settle_heartbeat_task(shared_from_this(), id, false);
      if (!failed) heartbeat = {Delivery::Refused, over("failed to persist failed telemetry heartbeat", failed.error())};
    }
  }

  if (events.kind == Delivery::Transient) co_return events;
  if (events.kind == Delivery::Refused && heartbeat.kind == Delivery::Transient) co_return heartbeat;
  if (events.kind == Delivery::Refused) co_return events;
  co_return heartbeat;
}

void BusinessTelemetryHandle::queue_tui_event(const BusinessTelemetryContext& context, std::string name,
                                              yaml::Node metadata) const {
  const std::string shown = name;
  if (auto q = inner_->queue_event_for(context, std::move(name), std::move(metadata)); !q) {
    log::emit(log::Level::Warn, kTelemetryTarget, "failed to persist TUI telemetry event",
              {log::field("event", shown), log::field("error", err_text(q.error()))});
  }
}

// ---- Runtime ---------------------------------------------------------------------------

namespace {

Result<std::shared_ptr<TelemetryInner>, ChainError> prepare_telemetry(BusinessTelemetryContext context,
                                                                      TrafficTotals totals, Endpoints endpoints,
                                                                      TelemetryTimings timings) {
  if (trim(context.token).empty()) return chain_fail("telemetry requires a non-empty account token");
  if (trim(context.device_id).empty()) return chain_fail("telemetry requires a non-empty device id");
  if (trim(context.line_id).empty() || trim(context.line_name).empty()) {
    return chain_fail("telemetry requires a selected service line");
  }
  if (auto r = context.paths.ensure_root(); !r) return unexpected(std::move(r).error());
  const auto path = context.paths.root() / fmt::format("telemetry-outbox-{}.json", context.user_id);
  TelemetryOutbox outbox;
  outbox.user_id = context.user_id;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    const std::string shown = path.string();
    const std::string invalid = "invalid telemetry outbox JSON in " + shown;
    auto text = read_whole_file(path);
    if (!text) return unexpected(ChainError::with_causes(invalid, {IoError::from_errno(text.error()).to_string()}));
    auto read = read_outbox(*text);
    if (!read) return unexpected(ChainError::with_causes(invalid, {"invalid JSON in " + shown, read.error().to_string()}));
    if (read->version != 1) return chain_fail(fmt::format("unsupported telemetry outbox version {}", read->version));
    if (read->user_id != context.user_id) {
      return chain_fail(fmt::format("telemetry outbox belongs to user {} instead of user {}", read->user_id,
                                    context.user_id));
    }
    const bool exhausted =
        std::any_of(read->events.begin(), read->events.end(), [](const StoredEvent& e) { return e.attempts >= 5; }) ||
        (read->heartbeat && read->heartbeat->attempts >= 5);
    if (exhausted) return chain_fail("telemetry outbox contains an exhausted item");
    outbox = std::move(*read);
  }
  const std::string device = context.device_id;
  auto inner = std::make_shared<TelemetryInner>(path, std::move(endpoints), std::move(totals), context,
                                                std::move(outbox), timings);
  if (auto q = inner->queue_event_for(context, "Service Started",
                                      TelemetryInner::metadata(inner->connection_id(), context, "starting"));
      !q) {
    return unexpected(std::move(q).error());
  }
  if (auto q = inner->queue_heartbeat_for(device); !q) return unexpected(std::move(q).error());
  return inner;
}

Task<Result<std::shared_ptr<TelemetryInner>, ChainError>> prepare_task(BusinessTelemetryContext context,
                                                                       TrafficTotals totals, Endpoints endpoints,
                                                                       TelemetryTimings timings) {
  return run_blocking([context = std::move(context), totals = std::move(totals), endpoints = std::move(endpoints),
                       timings]() mutable {
    return prepare_telemetry(std::move(context), std::move(totals), std::move(endpoints), timings);
  });
}

// What an exception that ended a task says.
std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Waits until `at` or until `stop` is cancelled; true when stopped.
Task<bool> wait_until_or_stopped(Clock::time_point at, const CancelToken& stop) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(at);
  auto r = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || stop.cancelled());
  co_return r.index() == 1 || stop.is_cancelled();
}

Task<void> telemetry_loop(std::shared_ptr<TelemetryInner> inner, CancelToken stop) {
  const TelemetryTimings t = inner->timings();
  const auto start = Clock::now();
  DeliverySchedule schedule(t, start);
  SkippingTicker usage(t.usage_interval, start);
  SkippingTicker heartbeat(t.heartbeat_interval, start);
  while (!stop.is_cancelled()) {
    const auto wake = std::min({schedule.next(), usage.next(), heartbeat.next()});
    if (Clock::now() < wake) {
      if (co_await wait_until_or_stopped(wake, stop)) break;
      continue;
    }
    const auto now = Clock::now();
    if (now >= schedule.next()) {
      DeliveryOutcome outcome = co_await inner->delivery_pass();
      const Duration backoff = schedule.after_pass(outcome.kind, Clock::now());
      if (outcome.kind == Delivery::Transient) {
        log::emit(log::Level::Warn, kTelemetryTarget, "telemetry endpoint unreachable; queued data is kept",
                  {log::field("error", outcome.error ? err_text(*outcome.error) : std::string()),
                   log::field("retry_in_seconds",
                              static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(backoff).count()))});
      } else if (outcome.kind == Delivery::Refused) {
        log::emit(log::Level::Warn, kTelemetryTarget, "telemetry delivery failed",
                  {log::field("error", outcome.error ? err_text(*outcome.error) : std::string())});
      }
    } else if (usage.due(now)) {
      usage.tick(now);
      auto q = co_await usage_snapshot_task(inner, "interval", "connected");
      if (!q) {
        log::emit(log::Level::Warn, kTelemetryTarget, "failed to persist telemetry usage snapshot",
                  {log::field("error", err_text(q.error()))});
      }
    } else if (heartbeat.due(now)) {
      heartbeat.tick(now);
      auto q = co_await heartbeat_task(inner);
      if (!q) {
        log::emit(log::Level::Warn, kTelemetryTarget, "failed to persist telemetry heartbeat",
                  {log::field("error", err_text(q.error()))});
      }
    }
  }
}

// The loop, its failure kept for the shutdown to report: an exception out
// of it ends it at once (a race would hold a failed branch until the other
// one ends, and then drop its exception). What its abort unwinds with is no
// failure.
Task<void> guarded_loop(std::shared_ptr<TelemetryInner> inner, CancelToken stop, CancelToken abort,
                        std::shared_ptr<BusinessTelemetryRuntime::LoopFailure> failure) {
  try {
    co_await telemetry_loop(std::move(inner), std::move(stop));
  } catch (const boost::system::system_error& e) {
    if (!abort.is_cancelled() || e.code() != asio::error::operation_aborted) failure->set(e.what());
  } catch (...) {
    failure->set(exception_text(std::current_exception()));
  }
}

}  // namespace

Task<Result<std::unique_ptr<BusinessTelemetryRuntime>, ChainError>> BusinessTelemetryRuntime::start(
    BusinessTelemetryContext context, TrafficTotals totals, Endpoints endpoints, TelemetryTimings timings) {
  auto inner = co_await prepare_task(std::move(context), std::move(totals), std::move(endpoints), timings);
  if (!inner) co_return unexpected(std::move(inner).error());
  auto rt = std::unique_ptr<BusinessTelemetryRuntime>(new BusinessTelemetryRuntime());
  rt->inner_ = std::move(*inner);
  auto ex = co_await asio::this_coro::executor;
  // The loop races the stop-and-abort token: when shutdown gives up waiting,
  // cancelling `abort` ends whatever the loop awaits (a request included).
  CancelToken stop = rt->stop_;
  CancelToken abort = rt->abort_;
  CancelToken done = rt->done_;
  asio::co_spawn(
      ex,
      [inner = rt->inner_, stop, abort, done, failure = rt->failure_]() -> Task<void> {
        using namespace asio::experimental::awaitable_operators;
        co_await (guarded_loop(inner, stop, abort, failure) || abort.cancelled());
        done.cancel();
      },
      [done, failure = rt->failure_](std::exception_ptr e) {
        if (e) failure->set(exception_text(e));
        done.cancel();
      });
  co_return rt;
}

void BusinessTelemetryRuntime::LoopFailure::set(std::string text) {
  std::lock_guard lock_held(lock);
  error = std::move(text);
}

std::optional<std::string> BusinessTelemetryRuntime::LoopFailure::get() {
  std::lock_guard lock_held(lock);
  return error;
}

Task<void> BusinessTelemetryRuntime::shutdown(std::string source, bool user_action) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  const TelemetryTimings t = inner_->timings();
  stop_.cancel();
  {
    asio::steady_timer timer(ex);
    timer.expires_after(t.stop_wait);
    auto r = co_await (done_.cancelled() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1 && !done_.is_cancelled()) {
      // Cancel what the loop awaits and wait for it to unwind, so that the
      // last pass below never overlaps one of the loop's.
      abort_.cancel();
      co_await done_.cancelled();
      if (auto error = failure_->get()) {
        log::emit(log::Level::Warn, kTelemetryTarget, "telemetry task abort failed", {log::field("error", *error)});
      }
      log::warn(kTelemetryTarget, "telemetry task did not stop before the shutdown deadline");
    } else if (auto error = failure_->get()) {
      log::emit(log::Level::Warn, kTelemetryTarget, "telemetry task stopped unexpectedly",
                {log::field("error", *error)});
    }
  }
  auto inner = inner_;
  auto totals = co_await usage_snapshot_task(inner, "stop", "disconnected");
  std::uint64_t up = 0, down = 0;
  if (totals) {
    up = totals->first;
    down = totals->second;
  } else {
    log::emit(log::Level::Warn, kTelemetryTarget, "failed to persist final telemetry usage snapshot",
              {log::field("error", err_text(totals.error()))});
    if (inner->totals()) {
      const auto [u, d] = inner->totals()();
      up = clamp_total(u);
      down = clamp_total(d);
    }
  }
  const BusinessTelemetryContext ctx = inner->context();
  yaml::Node m = TelemetryInner::metadata(inner->connection_id(), ctx, "disconnected");
  put_sorted(m, "trigger", str_node("stop"));
  put_sorted(m, "usage_up", yaml::Node::uinteger(up));
  put_sorted(m, "usage_down", yaml::Node::uinteger(down));
  put_sorted(m, "user_action", yaml::Node::boolean(user_action));
  put_sorted(m, "source", str_node(source));
  auto stopped = co_await event_task(inner, ctx, "Service Stopped", std::move(m));
  if (!stopped) {
    log::emit(log::Level::Warn, kTelemetryTarget, "failed to persist service stopped telemetry",
              {log::field("error", err_text(stopped.error()))});
  }
  asio::steady_timer flush_timer(ex);
  flush_timer.expires_after(t.final_flush);
  auto r = co_await (inner->delivery_pass() || flush_timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) {
    log::warn(kTelemetryTarget, "final telemetry flush exceeded the shutdown deadline");
  } else if (const auto& outcome = std::get<0>(r); outcome.kind != Delivery::Delivered) {
    log::emit(log::Level::Warn, kTelemetryTarget, "final telemetry flush failed",
              {log::field("error", outcome.error ? err_text(*outcome.error) : std::string())});
  }
}

}  // namespace quarn::business
