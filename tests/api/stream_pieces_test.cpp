// The pieces of the live-data streams without a server: the tick schedule
// on a fake clock, the WebSocket request test and handshake refusals, the
// /logs thresholds and lag notices, the /traffic document, the pacing of
// the record server's event stream.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/request_records.h"
#include "api/stream.h"
#include "api/ticker.h"
#include "http/websocket.h"
#include "tests/support/run_task.h"
#include "tunnel/statistics.h"

namespace quarn::api {
namespace {

using namespace std::chrono_literals;
using Clock = TickSchedule::Clock;

// The times at which ticks are taken when the stream asks for each at the
// given offset from the start (or at once, when the clock is already past
// it): a tick that is not due yet is waited for, one due in the past is
// taken at once.
std::vector<long> ticks_taken(FirstTick first, MissedTicks missed, const std::vector<long>& pulls_ms) {
  const Clock::time_point start{};
  TickSchedule s(start, 1000ms, first, missed);
  std::vector<long> out;
  Clock::time_point clock = start;
  for (long pull : pulls_ms) {
    clock = std::max(clock, start + std::chrono::milliseconds(pull));
    const Clock::time_point now = std::max(clock, s.due());
    clock = now;
    out.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count()));
    s.taken(now);
  }
  return out;
}

TEST(TickSchedule, FirstTickAndMissedTicks) {
  struct Case {
    const char* name;
    FirstTick first;
    MissedTicks missed;
    std::vector<long> pulls;
    std::vector<long> taken;
  };
  const Case cases[] = {
      {"on time, first after a period", FirstTick::AfterPeriod, MissedTicks::Skip, {0, 0, 0}, {1000, 2000, 3000}},
      {"on time, first at once", FirstTick::Immediate, MissedTicks::Burst, {0, 0, 0}, {0, 1000, 2000}},
      // Pulled again only at 3500: the ticks of 2000 and 3000 were missed.
      {"skip after a stall", FirstTick::AfterPeriod, MissedTicks::Skip, {0, 3500, 0, 0}, {1000, 3500, 4000, 5000}},
      // The ticks of 2000 and 3000 are both taken at 3500.
      {"burst after a stall", FirstTick::AfterPeriod, MissedTicks::Burst, {0, 3500, 0, 0, 0},
       {1000, 3500, 3500, 4000, 5000}},
      // A tick taken late but before the next is due keeps the grid.
      {"late within a period", FirstTick::Immediate, MissedTicks::Skip, {0, 1900, 0}, {0, 1900, 2000}},
      {"exactly on a later grid point", FirstTick::Immediate, MissedTicks::Skip, {0, 3000, 0}, {0, 3000, 4000}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ticks_taken(c.first, c.missed, c.pulls), c.taken) << c.name;
  }
}

http::HeaderMap headers(std::initializer_list<std::pair<const char*, const char*>> fields) {
  http::HeaderMap h;
  for (const auto& [name, value] : fields) h.append(name, value);
  return h;
}

TEST(IsWebsocketRequest, OnlyTheFirstUpgradeHeaderExactly) {
  struct Case {
    http::HeaderMap h;
    bool want;
  };
  const Case cases[] = {
      {headers({{"Upgrade", "websocket"}}), true},
      {headers({{"Upgrade", "WebSocket"}}), true},
      {headers({{"Upgrade", "websocket, h2c"}}), false},
      {headers({{"Upgrade", "h2c"}, {"Upgrade", "websocket"}}), false},
      {headers({{"Upgrade", "websocket"}, {"Upgrade", "h2c"}}), true},
      {headers({{"Upgrade", "websocke\x7f"}}), false},
      {headers({{"Connection", "upgrade"}}), false},
      {headers({}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_websocket_request(c.h), c.want) << (c.h.first("upgrade") ? *c.h.first("upgrade") : "none");
  }
}

TEST(WebsocketHandshake, RefusalsInOrderAndTheAcceptKey) {
  auto request = [](std::string method, http::Version v, http::HeaderMap h) {
    ApiRequest r;
    r.method = std::move(method);
    r.version = v;
    r.headers = std::move(h);
    return r;
  };
  const auto v11 = http::Version::Http11;
  const auto good = headers({{"Connection", "keep-alive, Upgrade"},
                             {"Upgrade", "websocket"},
                             {"Sec-WebSocket-Version", "13"},
                             {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  struct Case {
    ApiRequest r;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {request("POST", v11, good), 405, "Request method must be `GET`"},
      {request("HEAD", v11, good), 405, "Request method must be `GET`"},
      {request("GET", v11, headers({{"Upgrade", "websocket"}})), 400, "Connection header did not include 'upgrade'"},
      {request("GET", v11, headers({{"Connection", "upgrade"}, {"Upgrade", "h2c"}})), 400,
       "`Upgrade` header did not include 'websocket'"},
      {request("GET", v11, headers({{"Connection", "upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "8"}})),
       400, "`Sec-WebSocket-Version` header did not include '13'"},
      {request("GET", v11,
               headers({{"Connection", "upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}})),
       400, "`Sec-WebSocket-Key` header missing"},
      {request("GET", http::Version::Http10, good), 426,
       "WebSocket request couldn't be upgraded since no upgrade state was present"},
  };
  for (const auto& c : cases) {
    auto refusal = websocket_handshake_refusal(c.r);
    ASSERT_TRUE(refusal.has_value()) << c.body;
    EXPECT_EQ(refusal->status, c.status) << c.body;
    EXPECT_EQ(refusal->body, c.body);
  }
  const ApiRequest ok = request("GET", v11, good);
  EXPECT_FALSE(websocket_handshake_refusal(ok).has_value());
  const ApiResponse reply = websocket_handshake_reply(ok);
  EXPECT_EQ(reply.status, 101);
  EXPECT_EQ(*reply.headers.first("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(*reply.headers.first("upgrade"), "websocket");
  EXPECT_FALSE(reply.headers.first("sec-websocket-protocol").has_value());
}

TEST(LogsThreshold, LevelWords) {
  struct Case {
    const char* level;  // nullptr: absent
    LogLevel want;
  };
  const Case cases[] = {
      {nullptr, LogLevel::Info},   {"debug", LogLevel::Debug},     {"DEBUG", LogLevel::Debug},
      {"info", LogLevel::Info},    {"warn", LogLevel::Warning},    {"WARNING", LogLevel::Warning},
      {"error", LogLevel::Error},   {"silent", LogLevel::Silent},   {"trace", LogLevel::Info},
      {"off", LogLevel::Info},     {"", LogLevel::Info},           {" debug", LogLevel::Info},
  };
  for (const auto& c : cases) {
    std::string level = c.level ? c.level : "";
    EXPECT_EQ(logs_threshold(c.level ? &level : nullptr), c.want) << (c.level ? c.level : "absent");
  }
}

TEST(LogsLagNotice, KeyOrderPerForm) {
  EXPECT_EQ(lag_notice_json(131, true), R"({"type":"lagged","missed":131})");
  EXPECT_EQ(lag_notice_json(131, false), R"({"missed":131,"type":"lagged"})");
}

TEST(TrafficDocument, RatesNeverNegative) {
  const TrafficTotals before{100, 200, 10, 20};
  const TrafficTotals after{150, 180, 10, 25};
  EXPECT_EQ(traffic_json(before, after, 4096),
            R"({"up":50,"down":0,"upTotal":150,"downTotal":180,"directUp":0,"directDown":5,)"
            R"("directUpTotal":10,"directDownTotal":25,"memory":4096})");
}

TEST(ConnectionsDocument, EmptyStatistics) {
  tunnel::Statistics stats(16);
  stats.add_upload(7, false);
  EXPECT_EQ(*connections_snapshot_json(stats),
            R"({"uploadTotal":7,"downloadTotal":0,"memory":0,"connections":[]})");
}

// The record server's event stream: "ready", a snapshot at once, then a
// snapshot each period; a keep-alive comment (a line holding only a colon,
// the writer adding the blank line) whenever the keep-alive time passes
// without an event.
TEST(RecordEventStream, KeepAliveAfterQuietTime) {
  struct Case {
    std::string what;
    std::chrono::milliseconds period;
    std::vector<std::string> kinds;  // each document's first line, in order
  };
  const std::vector<Case> cases = {
      {"snapshots an hour apart", std::chrono::hours(1), {"event: ready", "event: snapshot", ":", ":"}},
      {"snapshots more often than the keep-alive", 50ms,
       {"event: ready", "event: snapshot", "event: snapshot", "event: snapshot", "event: snapshot"}},
  };
  constexpr auto keep_alive = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto events = record_events(std::make_shared<tunnel::Statistics>(), c.period, keep_alive);
    // Each document with the time its pull began and the time it came:
    // the stream's quiet time runs from within the pull of the document
    // before, so no sooner than that pull began.
    struct Pulled {
      std::string doc;
      Clock::time_point asked;
      Clock::time_point came;
    };
    auto pull = [](DocumentSource& source, std::size_t n) -> Task<std::vector<Pulled>> {
      std::vector<Pulled> out;
      for (std::size_t i = 0; i < n; ++i) {
        const auto asked = Clock::now();
        auto doc = co_await source.next();
        if (!doc) break;
        out.push_back(Pulled{std::move(*doc), asked, Clock::now()});
      }
      co_return out;
    };
    const auto docs = test_support::run(pull(*events, c.kinds.size()), std::chrono::seconds(10));
    ASSERT_EQ(docs.size(), c.kinds.size());
    for (std::size_t i = 0; i < docs.size(); ++i) {
      const std::string& doc = docs[i].doc;
      EXPECT_EQ(doc.substr(0, doc.find('\n')), c.kinds[i]) << i;
      if (c.kinds[i] == ":") {
        EXPECT_EQ(doc, ":\n");
        // Not before the quiet time since the previous document.
        EXPECT_GE(docs[i].came - docs[i - 1].asked, keep_alive) << i;
      }
    }
  }
}

TEST(QueryMap, RepeatedKeysAreListed) {
  auto q = parse_query("level=debug&token=x&level=info&a");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(*q->find("level"), "info");
  EXPECT_TRUE(q->is_repeated("level"));
  EXPECT_FALSE(q->is_repeated("token"));
}

}  // namespace
}  // namespace quarn::api
