#pragma once
// The request-record capture switch of the controller (private to api/):
// closed connections leave records while capture is requested or the
// record server runs.

#include <memory>
#include <optional>
#include <string>

#include "common/async.h"
#include "common/async_lock.h"

namespace quarn::tunnel {
class Statistics;
}

namespace quarn::api {

class RequestRecordStreamManager {
 public:
  explicit RequestRecordStreamManager(std::shared_ptr<tunnel::Statistics> stats) : stats_(std::move(stats)) {}

  // Sets the requested capture and applies it; the status afterwards.
  Task<std::string> set_capture(bool enabled);
  // {"enabled":...,"address":...,"path":"/request-records/stream","captureEnabled":...,"connectionStartedAt":...}
  Task<std::string> status();

 private:
  // Both with the mutex held.
  std::string status_locked() const;
  void apply_capture_rule();

  std::shared_ptr<tunnel::Statistics> stats_;
  AsyncMutex mutex_;
  bool capture_requested_ = false;
  // The record server's bound address while it runs.
  std::optional<std::string> server_address_;
};

}  // namespace quarn::api
