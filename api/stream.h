#pragma once
// The live-data streams (private to api/): a request whose Upgrade header
// asks for a WebSocket gets one text message per JSON document; any other
// gets a chunked body of newline-ended documents, or one document where the
// route answers only once. Both forms are pulled by the writer: the next
// document is made only when the previous one is out, so a slow client
// slows only its own stream.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "api/request.h"
#include "api/router.h"
#include "api/state.h"
#include "common/async.h"
#include "common/broadcast.h"
#include "common/result.h"
#include "http/codec.h"

namespace quarn::tunnel {
class Statistics;
}

namespace quarn::api {

// The first Upgrade header is "websocket" in any ASCII case, exactly (no
// blanks, no list), and holds only tab and visible ASCII. Nothing else of
// the request is looked at.
bool is_websocket_request(const http::HeaderMap& headers);

// Why a WebSocket handshake request cannot be upgraded (405, 400 or 426
// with its text), or nothing when it can.
std::optional<ApiResponse> websocket_handshake_refusal(const ApiRequest& request);
// The 101 answer to a handshake request that passed the checks.
ApiResponse websocket_handshake_reply(const ApiRequest& request);

// The documents of one stream, made one at a time as the writer asks.
class DocumentSource {
 public:
  virtual ~DocumentSource() = default;
  // The next document, or nothing when the stream has ended.
  virtual Task<std::optional<std::string>> next() = 0;
};

// What a stream route made of its request.
struct StreamReply {
  // An ordinary answer: a refusal, or a route's one-off document...
  std::optional<ApiResponse> response;
  // ...else the stream: over a WebSocket after the 101, or as a chunked
  // body.
  std::unique_ptr<DocumentSource> source;
  bool websocket = false;
};

// The stream routes: /logs, /traffic, /memory, /latency, /connections.
bool is_stream_route(RouteId id) noexcept;
StreamReply open_stream(const std::shared_ptr<const ApiState>& state, const Route& route, const ApiRequest& request);

// The lowest message type a /logs client gets for its `level` parameter
// (absent: nullptr).
LogLevel logs_threshold(const std::string* level);
// The notice of `missed` log messages lost: "type" first over a WebSocket,
// the keys sorted in the chunked form.
std::string lag_notice_json(std::uint64_t missed, bool websocket);

// The four traffic totals of the statistics.
struct TrafficTotals {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  std::uint64_t direct_up = 0;
  std::uint64_t direct_down = 0;
};
TrafficTotals read_totals(const tunnel::Statistics& stats);
// One /traffic document: the rates since `previous` (0 where a total
// shrank), the totals and the resident memory.
std::string traffic_json(const TrafficTotals& previous, const TrafficTotals& now, std::uint64_t memory);

// The /connections document: the totals and every live connection; the
// error text when a start time cannot be written.
Result<std::string, std::string> connections_snapshot_json(const tunnel::Statistics& stats);

// The resident and footprint bytes of this process, read on the blocking
// pool; (0, 0) when the reading fails. The footprint is always 0 here.
Task<std::pair<std::uint64_t, std::uint64_t>> read_process_memory_bytes();

// {"inuse":N,"oslimit":0}
std::string memory_sample_json(std::uint64_t resident);

// A receiver of the shared memory feed, which runs while it has receivers:
// one sample a second, the first at once, to every /memory client. A new
// feed task runs on a strand of `ex`'s event loop.
BroadcastReceiver<std::string> subscribe_memory_feed(const boost::asio::any_io_executor& ex);
// Whether a feed task is running (for tests).
bool memory_feed_running();

}  // namespace quarn::api
