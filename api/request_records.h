#pragma once
// The request-record capture switch and the record server of the controller
// (private to api/): closed connections leave records while capture is
// requested or the record server runs. The record server is a second, small
// HTTP server without authentication that shows the records to a browser
// or a script: a JSON snapshot, a text or HTML view and a stream of
// snapshots as server-sent events.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/request.h"
#include "common/async.h"
#include "common/async_lock.h"
#include "common/oneshot.h"
#include "common/result.h"

namespace quarn::tunnel {
class Statistics;
}

namespace quarn::api {

inline constexpr std::string_view kRecordsTarget = "quarn_api::request_records";
// Browsing history without authentication: only loopback unless asked.
inline constexpr std::string_view kDefaultRecordServerAddress = "127.0.0.1:9091";
// The given port and this many after it are tried.
inline constexpr unsigned kRecordServerPortSearch = 100;

struct RecordServer;

class RequestRecordStreamManager : public std::enable_shared_from_this<RequestRecordStreamManager> {
 public:
  explicit RequestRecordStreamManager(std::shared_ptr<tunnel::Statistics> stats) : stats_(std::move(stats)) {}
  ~RequestRecordStreamManager();

  // Sets the requested capture and applies it; the status afterwards.
  Task<std::string> set_capture(bool enabled);
  // {"enabled":...,"address":...,"path":"/request-records/stream","captureEnabled":...,"connectionStartedAt":...}
  Task<std::string> status();
  // Starts the record server on `address` ("IP:port", IPv6 in brackets;
  // blank: the default), trying the next ports while one is in use; a
  // server already running is kept whatever the address. The status, or
  // the error text.
  Task<Result<std::string, std::string>> start(std::string address);
  // Stops the record server (nothing running is no error) and waits until
  // its connections have ended; the status.
  Task<std::string> stop();

 private:
  struct Running {
    std::string address;
    std::shared_ptr<RecordServer> server;
    // Ends (with nothing) once the server's tasks are all gone.
    OneshotReceiver<bool> finished;
  };

  // Both with the mutex held.
  std::string status_locked() const;
  void apply_capture_rule();
  // The server task's own end: forgets the server when it is still the one
  // recorded for `address`.
  Task<void> server_ended(std::string address);
  static Task<void> serve(std::shared_ptr<RecordServer> server, std::weak_ptr<RequestRecordStreamManager> manager,
                          std::shared_ptr<OneshotSender<bool>> alive);

  std::shared_ptr<tunnel::Statistics> stats_;
  AsyncMutex mutex_;
  bool capture_requested_ = false;
  std::optional<Running> running_;
};

// The record server's answer to one request: an ordinary response, or the
// event stream of /request-records/stream/events.
class DocumentSource;
struct RecordReply {
  ApiResponse response;
  std::unique_ptr<DocumentSource> events;
};
// The event stream of /request-records/stream/events: "ready", then a
// snapshot at once and one each `period`, and a keep-alive comment
// whenever `keep_alive` passes without an event.
inline constexpr std::chrono::seconds kRecordEventsKeepAlive{15};
std::unique_ptr<DocumentSource> record_events(std::shared_ptr<tunnel::Statistics> stats,
                                              std::chrono::milliseconds period = std::chrono::seconds(1),
                                              std::chrono::milliseconds keep_alive = kRecordEventsKeepAlive);

// Routes a request of the record server: GET (HEAD alike) "/",
// "/request-records", "/request-records/stream" and
// "/request-records/stream/events"; 404 elsewhere, 405 for other methods.
// A Host that is not an IP literal or localhost is refused 403.
RecordReply answer_record_request(const std::shared_ptr<tunnel::Statistics>& stats, const ApiRequest& request);

// The viewer page, its Content-Security-Policy (scripts and styles only by
// their hashes, connections only to its own origin).
std::string_view record_viewer_html();
const std::string& record_viewer_csp();

}  // namespace quarn::api
