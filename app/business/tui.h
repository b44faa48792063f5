#pragma once
// The terminal UI of an account start: the account, the service, traffic
// rates, mode, protocol and ports, the service's lines and the engine's log
// on one screen, with keys that switch mode, protocol and line.
//
// The UI runs on a thread of its own. It reads the log broadcast and the
// traffic totals directly and changes the engine only through the local
// controller API (a blocking HTTP client, bearer secret of the start); every
// change it makes is saved in settings.json and reported to telemetry.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/log_broadcast.h"
#include "app/business/config.h"
#include "app/business/session.h"
#include "app/business/telemetry.h"
#include "app/business/terminal.h"
#include "app/business_command.h"
#include "common/result.h"
#include "common/text.h"
#include "common/tuning.h"

namespace quarn::tunnel {
class Statistics;
}

namespace quarn::business {

struct BusinessTui {
  BusinessSettings settings;
  std::string account_label;
  std::string service_label;
  std::string website;
  std::vector<LineChoice> lines;
  BusinessPaths paths{""};
  std::size_t selected_line = 0;
  api::LogReceiver log_receiver;
  // Attached by the engine run.
  std::shared_ptr<tunnel::Statistics> statistics;
  std::shared_ptr<BusinessTelemetryHandle> telemetry;
  std::uint16_t controller_port = 0;
  std::uint16_t proxy_port = 0;
  ProxyMode mode = ProxyMode::Rule;
  bool tun = false;
  ProxyProtocol protocol = ProxyProtocol::Auto;
  // The controller's bearer secret of this start; never shown or logged.
  std::string controller_secret;

  // Runs the UI until the user quits or soon after `stop` becomes true
  // (within one turn: about 100 ms of input wait and one drawing).
  Result<void, ChainError> run(const std::atomic<bool>& stop) &&;
};

// ---- Rates and logs -------------------------------------------------------------

// "1023 B/s", "1.5 KiB/s", "1.0 MiB/s", "1.0 GiB/s".
std::string format_rate(std::uint64_t bytes_per_second);

// Bytes per second between two totals `elapsed_seconds` apart, rounded
// with halves away from zero; 0 when nothing moved or the time is no use.
std::uint64_t rate_of(std::uint64_t before, std::uint64_t now, double elapsed_seconds);

// The traffic totals, sampled at most once per whole second.
class RuntimeMonitor {
 public:
  using Clock = std::chrono::steady_clock;
  RuntimeMonitor(std::uint64_t up, std::uint64_t down, Clock::time_point now)
      : last_up_(up), last_down_(down), last_at_(now) {}
  // Replaces the rates when a whole second has passed since the last
  // sample; false otherwise.
  bool sample(std::uint64_t up, std::uint64_t down, Clock::time_point now, std::uint64_t& up_rate,
              std::uint64_t& down_rate);

 private:
  std::uint64_t last_up_;
  std::uint64_t last_down_;
  Clock::time_point last_at_;
};

struct RuntimeLogLine {
  std::string text;
  api::LogLevel level = api::LogLevel::Info;
  friend bool operator==(const RuntimeLogLine&, const RuntimeLogLine&) = default;
};

// The lines of a log message: split at "\n", a "\r" before it dropped; an
// empty payload is one empty line.
std::vector<std::string> split_log_payload(std::string_view payload);

inline constexpr std::size_t kLogRingLines = 200;

// ---- State --------------------------------------------------------------------

enum class Focus : std::uint8_t { Mode = 0, Protocol = 1, Routes = 2 };

struct TuiState {
  BusinessSettings settings;
  std::string account_label;
  std::string service_label;
  std::string website;
  std::vector<LineChoice> lines;
  std::string status = "Connected";
  BusinessPaths paths{""};
  std::deque<RuntimeLogLine> logs;
  std::size_t cursor = 0;
  std::size_t active = 0;
  std::uint64_t upload_rate = 0;
  std::uint64_t download_rate = 0;
  std::shared_ptr<BusinessTelemetryHandle> telemetry;
  std::uint16_t proxy_port = 0;
  std::uint16_t controller_port = 0;
  ProxyMode mode = ProxyMode::Rule;
  bool tun = false;
  Focus focus = Focus::Routes;
  ProxyProtocol selected_protocol = ProxyProtocol::Auto;
  ProxyProtocol connected_protocol = ProxyProtocol::Auto;

  static TuiState from(const BusinessTui& tui);

  // Adds a line, dropping the oldest of a full ring.
  void add_log(std::string text, api::LogLevel level);
  // Writes mode, connected protocol and active line into settings.json.
  void persist();
};

// Takes every log message waiting on `logs` into the state's ring (a
// receiver that fell behind adds "Skipped {} log messages").
void take_logs(api::LogReceiver& logs, TuiState& state);

// ---- The controller ----------------------------------------------------------

// A blocking HTTP/1.1 client of the local controller: 127.0.0.1 only, on an
// event loop of its own, each request bounded by `timeout`, the start's
// secret as bearer token, no proxy settings looked at.
class TuiController {
 public:
  TuiController(std::uint16_t port, std::string secret, Duration timeout = std::chrono::seconds(30));
  ~TuiController();
  TuiController(const TuiController&) = delete;
  TuiController& operator=(const TuiController&) = delete;

  // "http://127.0.0.1:{port}/"
  const std::string& base_url() const noexcept { return base_; }
  // The reply's status, or an error for a transport failure.
  Result<std::uint16_t, ChainError> get_configs();
  Result<std::uint16_t, ChainError> patch_mode(ProxyMode mode);
  // PUT proxies/{group} (the name one encoded path segment).
  Result<std::uint16_t, ChainError> put_proxy(std::string_view group, std::string_view target);

 private:
  Result<std::uint16_t, ChainError> send(std::string method, std::string target, std::string body);

  std::uint16_t port_;
  std::string secret_;
  Duration timeout_;
  std::string base_;
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

// ---- Actions -------------------------------------------------------------------

void change_mode(TuiState& state, TuiController& controller, int step);
void change_protocol(TuiState& state, TuiController& controller, int step);
void apply_route(TuiState& state, TuiController& controller, ProxyProtocol protocol, std::string_view target,
                 std::string success, std::string_view failure_prefix);

// What a key does; false when it ends the UI.
bool handle_key(TuiState& state, TuiController& controller, const term::KeyEvent& key);

// ---- The screen ------------------------------------------------------------------

// Draws the whole screen for `state` into `buffer` (its size is the
// terminal's).
void draw_screen(const TuiState& state, term::Buffer& buffer);

}  // namespace quarn::business
