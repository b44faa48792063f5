// The stream routes (/logs, /traffic, /memory, /latency, /connections) and
// the closing of connections.

#include <charconv>

#include <boost/asio/this_coro.hpp>

#include "api/routes.h"
#include "api/stream.h"
#include "api/ticker.h"
#include "common/text.h"
#include "common/uuid.h"
#include "tunnel/statistics.h"

namespace quarn::api {

namespace {

using Clock = TickSchedule::Clock;

std::optional<ApiResponse> repeated_field(const QueryMap& query, std::string_view key) {
  if (!query.is_repeated(key)) return std::nullopt;
  return text_reply(400, "Failed to deserialize query string: duplicate field `" + std::string(key) + "`");
}

std::shared_ptr<tunnel::Statistics> statistics_of(const ApiState& state) {
  return state.shared->tunnel->statistics();
}

// ---- /logs ----

class LogsSource final : public DocumentSource {
 public:
  LogsSource(LogReceiver rx, LogLevel threshold, bool websocket)
      : rx_(std::move(rx)), threshold_(threshold), websocket_(websocket) {}

  Task<std::optional<std::string>> next() override {
    for (;;) {
      auto r = co_await rx_.recv();
      if (r) {
        if (threshold_ == LogLevel::Silent || r->type < threshold_) continue;
        co_return to_json(*r);
      }
      if (r.error().lagged()) co_return lag_notice_json(r.error().missed, websocket_);
      co_return std::nullopt;
    }
  }

 private:
  LogReceiver rx_;
  LogLevel threshold_;
  bool websocket_;
};

// ---- /traffic ----

class TrafficSource final : public DocumentSource {
 public:
  // The baseline is taken as the request is answered.
  explicit TrafficSource(std::shared_ptr<tunnel::Statistics> stats)
      : stats_(std::move(stats)), previous_(read_totals(*stats_)) {}

  Task<std::optional<std::string>> next() override {
    if (!schedule_) {
      schedule_.emplace(Clock::now(), std::chrono::seconds(1), FirstTick::AfterPeriod, MissedTicks::Skip);
    }
    co_await next_tick(*schedule_);
    const TrafficTotals now = read_totals(*stats_);
    auto [resident, footprint] = co_await read_process_memory_bytes();
    (void)footprint;
    std::string doc = traffic_json(previous_, now, resident);
    previous_ = now;
    co_return doc;
  }

 private:
  std::shared_ptr<tunnel::Statistics> stats_;
  TrafficTotals previous_;
  std::optional<TickSchedule> schedule_;
};

// ---- /memory ----

class MemorySource final : public DocumentSource {
 public:
  Task<std::optional<std::string>> next() override {
    if (!rx_.is_subscribed()) rx_ = subscribe_memory_feed(co_await boost::asio::this_coro::executor);
    for (;;) {
      auto r = co_await rx_.recv();
      if (r) co_return std::move(*r);
      if (r.error().lagged()) continue;
      co_return std::nullopt;
    }
  }

 private:
  BroadcastReceiver<std::string> rx_;
};

// ---- /latency ----

class LatencySource final : public DocumentSource {
 public:
  LatencySource(std::string cached, BroadcastReceiver<std::string> rx)
      : cached_(std::move(cached)), rx_(std::move(rx)) {}

  Task<std::optional<std::string>> next() override {
    if (cached_) {
      std::optional<std::string> first = std::move(cached_);
      cached_.reset();
      co_return first;
    }
    // A lag ends the stream: the client would miss events without knowing.
    auto r = co_await rx_.recv();
    if (r) co_return std::move(*r);
    co_return std::nullopt;
  }

 private:
  std::optional<std::string> cached_;
  BroadcastReceiver<std::string> rx_;
};

// ---- /connections ----

class ConnectionsSource final : public DocumentSource {
 public:
  ConnectionsSource(std::shared_ptr<tunnel::Statistics> stats, std::chrono::milliseconds interval)
      : stats_(std::move(stats)), interval_(interval) {}

  Task<std::optional<std::string>> next() override {
    if (!schedule_) {
      // One snapshot right after the upgrade; the schedule's first tick is
      // immediate, so a second follows without delay.
      schedule_.emplace(Clock::now(), interval_, FirstTick::Immediate, MissedTicks::Skip);
    } else {
      co_await next_tick(*schedule_);
    }
    auto doc = connections_snapshot_json(*stats_);
    co_return doc ? std::move(*doc) : std::string();
  }

 private:
  std::shared_ptr<tunnel::Statistics> stats_;
  std::chrono::milliseconds interval_;
  std::optional<TickSchedule> schedule_;
};

// An unsigned decimal (an optional '+', then digits, within 64 bits).
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// A UUID in any of its standard text forms.
std::optional<tunnel::Uuid> parse_any_uuid(std::string_view text) {
  auto bytes = parse_uuid_text(text);
  if (!bytes) return std::nullopt;
  return tunnel::Uuid{*bytes};
}

StreamReply answer(ApiResponse r) {
  StreamReply out;
  out.response = std::move(r);
  return out;
}

// The stream over the transport the request asked for; a WebSocket request
// that cannot be upgraded gets its refusal.
StreamReply stream_or_refusal(const ApiRequest& request, bool websocket, std::unique_ptr<DocumentSource> source) {
  if (websocket) {
    if (auto refusal = websocket_handshake_refusal(request)) return answer(std::move(*refusal));
  }
  StreamReply out;
  out.source = std::move(source);
  out.websocket = websocket;
  return out;
}

}  // namespace

LogLevel logs_threshold(const std::string* level) {
  if (level == nullptr) return LogLevel::Info;
  const std::string v = ascii_lower(*level);
  if (v == "debug") return LogLevel::Debug;
  if (v == "warn" || v == "warning") return LogLevel::Warning;
  if (v == "error") return LogLevel::Error;
  if (v == "silent") return LogLevel::Silent;
  return LogLevel::Info;
}

std::string lag_notice_json(std::uint64_t missed, bool websocket) {
  const std::string n = std::to_string(missed);
  return websocket ? R"({"type":"lagged","missed":)" + n + "}" : R"({"missed":)" + n + R"(,"type":"lagged"})";
}

TrafficTotals read_totals(const tunnel::Statistics& stats) {
  TrafficTotals t;
  t.up = stats.upload_total.load(std::memory_order_relaxed);
  t.down = stats.download_total.load(std::memory_order_relaxed);
  t.direct_up = stats.direct_upload_total.load(std::memory_order_relaxed);
  t.direct_down = stats.direct_download_total.load(std::memory_order_relaxed);
  return t;
}

std::string traffic_json(const TrafficTotals& previous, const TrafficTotals& now, std::uint64_t memory) {
  auto total = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
  auto rate = [&](std::uint64_t before, std::uint64_t after) {
    return std::max<std::int64_t>(total(after) - total(before), 0);
  };
  return fmt::format(
      R"({{"up":{},"down":{},"upTotal":{},"downTotal":{},"directUp":{},"directDown":{},)"
      R"("directUpTotal":{},"directDownTotal":{},"memory":{}}})",
      rate(previous.up, now.up), rate(previous.down, now.down), total(now.up), total(now.down),
      rate(previous.direct_up, now.direct_up), rate(previous.direct_down, now.direct_down), total(now.direct_up),
      total(now.direct_down), memory);
}

Result<std::string, std::string> connections_snapshot_json(const tunnel::Statistics& stats) {
  std::string o;
  o.reserve(128);
  o += R"({"uploadTotal":)";
  o += std::to_string(static_cast<std::int64_t>(stats.upload_total.load(std::memory_order_relaxed)));
  o += R"(,"downloadTotal":)";
  o += std::to_string(static_cast<std::int64_t>(stats.download_total.load(std::memory_order_relaxed)));
  o += R"(,"memory":0,"connections":[)";
  bool first = true;
  std::optional<std::string> failure;
  stats.for_each_connection([&](const tunnel::ConnectionInfo& c) {
    if (failure) return;
    auto start = tunnel::compact_timestamp_rfc3339(c.start);
    if (!start) {
      failure = std::move(start).error();
      return;
    }
    if (!first) o += ',';
    first = false;
    o += R"({"id":)";
    append_json_string(o, c.id.to_string());
    o += R"(,"metadata":)";
    o += c.state->metadata.to_json();
    o += R"(,"upload":)";
    o += std::to_string(c.state->upload.load(std::memory_order_relaxed));
    o += R"(,"download":)";
    o += std::to_string(c.state->download.load(std::memory_order_relaxed));
    o += R"(,"start":)";
    append_json_string(o, *start);
    o += R"(,"chains":[)";
    for (std::size_t i = 0; i < c.chains.size(); ++i) {
      if (i > 0) o += ',';
      append_json_string(o, c.chains[i].view());
    }
    o += R"(],"rule":)";
    append_json_string(o, c.rule);
    o += R"(,"rulePayload":)";
    append_json_string(o, c.rule_payload);
    o += '}';
  });
  if (failure) return unexpected(std::move(*failure));
  o += "]}";
  return o;
}

bool is_stream_route(RouteId id) noexcept {
  return id == RouteId::Logs || id == RouteId::Traffic || id == RouteId::Memory || id == RouteId::Latency ||
         id == RouteId::Connections;
}

StreamReply open_stream(const std::shared_ptr<const ApiState>& state, const Route& route, const ApiRequest& request) {
  std::string error;
  auto query = parse_query(request.query, &error);
  if (!query) return answer(text_reply(400, error));
  const bool websocket = is_websocket_request(request.headers);
  switch (route.id) {
    case RouteId::Logs: {
      if (auto refusal = repeated_field(*query, "level")) return answer(std::move(*refusal));
      const LogLevel threshold = logs_threshold(query->find("level"));
      // Subscribed before the handshake: what is logged meanwhile is kept.
      LogReceiver rx = state->logs ? state->logs->subscribe() : LogReceiver();
      return stream_or_refusal(request, websocket, std::make_unique<LogsSource>(std::move(rx), threshold, websocket));
    }
    case RouteId::Traffic:
      return stream_or_refusal(request, websocket, std::make_unique<TrafficSource>(statistics_of(*state)));
    case RouteId::Memory:
      // Only ever a WebSocket: any other request gets the handshake refusal.
      return stream_or_refusal(request, true, std::make_unique<MemorySource>());
    case RouteId::Latency: {
      if (!websocket) return answer(json_reply(200, state->hub ? state->hub->snapshot() : "[]"));
      if (auto refusal = websocket_handshake_refusal(request)) return answer(std::move(*refusal));
      if (!state->hub) return stream_or_refusal(request, true, std::make_unique<LatencySource>("[]", BroadcastReceiver<std::string>()));
      auto [cached, rx] = state->hub->subscribe();
      return stream_or_refusal(request, true, std::make_unique<LatencySource>(std::move(cached), std::move(rx)));
    }
    case RouteId::Connections: {
      if (auto refusal = repeated_field(*query, "interval")) return answer(std::move(*refusal));
      std::uint64_t interval_ms = 0;
      if (const std::string* raw = query->find("interval")) {
        auto v = parse_u64(*raw);
        if (!v) return answer(text_reply(400, "Failed to deserialize query string: invalid digit found in string"));
        interval_ms = *v;
      }
      if (interval_ms == 0) interval_ms = 1000;
      auto stats = statistics_of(*state);
      if (!websocket) {
        auto doc = connections_snapshot_json(*stats);
        if (!doc) return answer(text_reply(500, doc.error()));
        return answer(json_reply(200, std::move(*doc)));
      }
      // Beyond any useful interval: a timer of this many milliseconds
      // would overflow the clock.
      const auto capped = std::min<std::uint64_t>(interval_ms, std::uint64_t{1} << 40);
      return stream_or_refusal(request, true,
                               std::make_unique<ConnectionsSource>(std::move(stats),
                                                                   std::chrono::milliseconds(capped)));
    }
    default:
      return answer(not_in_this_build());
  }
}

ApiResponse close_all_connections(const ApiState& state) {
  statistics_of(state)->close_all_connections();
  return empty_reply(204);
}

ApiResponse close_connection(const ApiState& state, const ApiRequest& request) {
  auto id = parse_any_uuid(request.params.at(0));
  if (!id) return empty_reply(400);
  statistics_of(state)->close_connection(*id);
  return empty_reply(204);
}

}  // namespace quarn::api
