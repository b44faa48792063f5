#pragma once
// The controller API: the engine's local REST interface over TCP
// (`external-controller`) and a Unix socket (`external-controller-pipe`).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "api/http_server.h"
#include "api/latency_hub.h"
#include "api/log_broadcast.h"
#include "common/async.h"
#include "common/io_error.h"
#include "common/net.h"
#include "config/build_inbound.h"
#include "config/engine_state.h"

namespace quarn::api {

inline constexpr std::string_view kApiTarget = "quarn_api";
inline constexpr std::string_view kRoutesTarget = "quarn_api::routes";

// What the engine hands the controller when it starts it.
struct ControllerInputs {
  // The document, dispatcher, providers, edit lock and configuration path.
  std::shared_ptr<EngineShared> shared;
  LogSender logs;
  std::shared_ptr<TunConfigController> tun;
  // The named listeners as built at start; never refreshed.
  std::vector<config::NamedListener> listeners;
  // Absent or empty: no authentication.
  std::optional<std::string> secret;
  std::optional<SocketAddr> tcp_address;
  std::optional<std::string> pipe_path;
  std::shared_ptr<LatencyEventHub> hub;
  // How soon a connection that has not passed authentication must send each
  // request head. The engine keeps the default.
  std::chrono::milliseconds unauthenticated_head_timeout = kUnauthenticatedHeadTimeout;
};

struct ApiState;

// The longest pipe path accepted: one byte less than the 104-byte path field
// of the platforms with the smallest socket address (Linux holds 108).
inline constexpr std::size_t kMaxPipePathBytes = 103;
// Connections served at once per listener; more wait in the backlog.
inline constexpr std::size_t kMaxApiConnections = 512;

// The controller: one shared state, served on up to two listeners.
class ApiServer {
 public:
  explicit ApiServer(ControllerInputs inputs);
  ~ApiServer();

  // Binds `tcp_address` and serves until the runtime stops. Without a
  // secret only a loopback address is served (a request from any host on
  // the network could change the configuration otherwise).
  Task<IoResult<void>> run_with_listener(SocketAddr address);
  // Binds the Unix socket at `path` (owner-only, owned by the real user and
  // group) and serves until the runtime stops. A socket already at the path
  // is replaced only when nobody serves on it.
  Task<IoResult<void>> run_on_pipe(std::string path);

  // The TCP address once bound (port 0 resolved), for tests.
  std::optional<SocketAddr> tcp_bound() const;
  // The pipe path once bound, for tests.
  bool pipe_bound() const noexcept { return pipe_bound_.load(); }

 private:
  std::shared_ptr<const ApiState> state_;
  std::chrono::milliseconds unauthenticated_head_timeout_;
  mutable std::mutex bound_lock_;
  std::optional<SocketAddr> tcp_bound_;
  std::atomic<bool> pipe_bound_{false};
};

// Starts the listeners of `inputs` as detached tasks on the current
// runtime; their failures are logged ("API server error: {}", "REST API
// pipe listener unavailable: {}") and the engine runs on without them.
void start_controller(const boost::asio::any_io_executor& executor, ControllerInputs inputs);

// What POST /debug/trim runs (on the blocking pool): gives memory back to
// the system and reports what was freed, or nothing.
using TrimProvider = std::function<std::optional<std::string>()>;
// Registers the process's trim provider; only the first registration
// counts (false for later ones).
bool register_trim_provider(TrimProvider provider);

// The resident bytes of this process (0 when they cannot be read). Reads a
// file: not on a runtime thread.
std::uint64_t process_resident_bytes();

}  // namespace quarn::api
