/*
 * Runs the account start's screen as one loop: each turn drains the log receiver, samples the
 * traffic totals, draws TuiState into a cell buffer, writes the difference to the terminal and
 * waits briefly for keys. handle_key passes keys to the actions, which block on the controller and
 * change mode, protocol or active line only after a 2xx status. An accepted change is then saved
 * through persist and, where something really changed, queued as telemetry. In TuiState both
 * cursor and active index the lines: the cursor is where the user points, active the line last
 * connected. run polls the controller until it answers before it touches the terminal, so earlier
 * failures leave the screen alone.
 */
#include "app/business/tui.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <fmt/format.h>

#include "app/business/https.h"
#include "common/percent.h"
#include "config/fetcher.h"
#include "http/codec.h"
#include "tunnel/statistics.h"

namespace quarn::business {

namespace {

using Clock = std::chrono::steady_clock;

// Test hook: the UI calls std::terminate after drawing its first screen, as
// a fault would end it, so that the tests see the terminal restored.
constexpr const char* kTerminateHookEnv = "QUARN_TEST_TUI_TERMINATE";

// With the pause below, the readiness poll sleeps at most 100 times 100 ms, about 10 seconds, plus
// the time the requests themselves take.
constexpr int kReadyAttempts = 100;
constexpr auto kReadyPause = std::chrono::milliseconds(100);
// The longest wait for a key in one turn. It also sets the pace of redraws without input: new logs
// and rates show up about ten times a second.
constexpr int kInputWaitMs = 100;

std::string status_error(std::uint16_t status) {
  return fmt::format("HTTP status {} {}", status, http::reason_phrase(status));
}

// Any 2xx counts, so a 204 without a body is accepted while a redirect such as 301 is a refusal.
bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

// An error and its causes, each after ": ".
std::string with_causes(const ChainError& e) { return e.to_string_alternate(); }

// The argument name is used for telemetry values; status texts use proxy_protocol_label instead.
std::string protocol_key(ProxyProtocol p) { return std::string(proxy_protocol_arg_name(p)); }

void put_meta(Json& metadata, std::string_view key, std::string value) {
  metadata.set(key, Json::string(std::move(value)));
}

// Queues a UI event: the context is updated and copied under the handle's
// lock, the metadata built from the copy afterwards.
template <class Update>
void queue_event(const TuiState& state, std::string name, Update&& update,
                 std::vector<std::pair<std::string, std::string>> extra) {
  // Without telemetry nothing runs, not even the update callback, so an update must not carry
  // changes the UI itself depends on.
  if (!state.telemetry) return;
  const auto& inner = state.telemetry->inner();
  const BusinessTelemetryContext context = inner->update_context(std::forward<Update>(update));
  Json metadata = TelemetryInner::metadata(inner->connection_id(), context, "connected");
  for (auto& [k, v] : extra) put_meta(metadata, k, std::move(v));
  // The extra keys were added after the common ones, so sorting comes last, once the metadata is
  // complete.
  sort_mapping_keys(metadata);
  state.telemetry->queue_tui_event(context, std::move(name), std::move(metadata));
}

// The protocol of a line for Enter and cursor moves: the selected one when
// the line offers it, else the line's first.
ProxyProtocol offered_protocol(const LineChoice& line, ProxyProtocol selected) {
  if (line.supports(selected)) return selected;
  const auto offered = line.supported_protocols();
  // A line that offers nothing keeps the selected protocol as it is; callers must still check the
  // line's target for it.
  return offered.empty() ? selected : offered.front();
}

// Replaces the selection for good: passing over a line that lacks the selected protocol switches
// to that line's first one, and moving back does not bring the old choice back. The connected
// protocol is untouched until Enter or a protocol switch.
void cursor_moved(TuiState& state) {
  const LineChoice& line = state.lines[state.cursor];
  state.selected_protocol = offered_protocol(line, state.selected_protocol);
}

void connect_cursor_line(TuiState& state, TuiController& controller) {
  const LineChoice& line = state.lines[state.cursor];
  const ProxyProtocol protocol = offered_protocol(line, state.selected_protocol);
  auto target = line.target(protocol);
  // Reports in the status line and sends no request, so the present connection stays as it is.
  if (!target) {
    state.status = fmt::format("{} has no selectable target", line.name);
    return;
  }
  apply_route(state, controller, protocol, *target, fmt::format("Line: {}", line.name), "Line switch failed");
}

}  // namespace

// ---- Rates and logs -------------------------------------------------------------

std::string format_rate(std::uint64_t b) {
  // The unit is chosen before rounding: 1536 gives "1.5 KiB/s", while 1048575 is still below kMi
  // and gives "1024.0 KiB/s".
  constexpr std::uint64_t kKi = 1024, kMi = kKi * 1024, kGi = kMi * 1024;
  if (b < kKi) return fmt::format("{} B/s", b);
  if (b < kMi) return fmt::format("{:.1f} KiB/s", static_cast<double>(b) / kKi);
  if (b < kGi) return fmt::format("{:.1f} MiB/s", static_cast<double>(b) / kMi);
  return fmt::format("{:.1f} GiB/s", static_cast<double>(b) / kGi);
}

std::uint64_t rate_of(std::uint64_t before, std::uint64_t now, double elapsed_seconds) {
  // The first test also keeps the unsigned subtraction below from wrapping when a total went back.
  // Writing the second as a negated comparison catches NaN along with zero and negative times.
  // From 1000 to 3500 in 2 seconds gives 1250.
  if (now <= before || !(elapsed_seconds > 0) || !std::isfinite(elapsed_seconds)) return 0;
  const double rate = std::round(static_cast<double>(now - before) / elapsed_seconds);
  // The literal is 2 to the 64th, the first value that does not fit. Converting such a double to
  // an integer is undefined, so the rate is capped instead.
  if (!(rate < 18446744073709551616.0)) return UINT64_MAX;
  return static_cast<std::uint64_t>(rate);
}

bool RuntimeMonitor::sample(std::uint64_t up, std::uint64_t down, Clock::time_point now, std::uint64_t& up_rate,
                            std::uint64_t& down_rate) {
  // The real elapsed time is the divisor, so a turn delayed to 2.5 seconds still gives a true
  // average. The monitor's totals and time change only together; a call that comes too early
  // leaves them and the caller's rates alone.
  const std::chrono::duration<double> elapsed = now - last_at_;
  if (elapsed < std::chrono::seconds(1)) return false;
  up_rate = rate_of(last_up_, up, elapsed.count());
  down_rate = rate_of(last_down_, down, elapsed.count());
  last_up_ = up;
  last_down_ = down;
  last_at_ = now;
  return true;
}

// For example "a\r\nb\n" gives "a" and "b", and "a\n\n" gives "a" and an empty line. The pieces
// are views into the payload and are copied only when stored.
std::vector<std::string> split_log_payload(std::string_view payload) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = payload.find('\n', start);
    std::string_view line = payload.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A line feed at the very end starts no line of its own.
    if (nl == std::string_view::npos) {
      // An empty last piece is kept only if it is the sole one, which covers the empty payload.
      // After other lines it can only be a lone "\r", and that is dropped.
      if (!line.empty() || out.empty()) out.emplace_back(line);
      break;
    }
    out.emplace_back(line);
    start = nl + 1;
    if (start == payload.size()) break;
  }
  return out;
}

// ---- State --------------------------------------------------------------------

TuiState TuiState::from(const BusinessTui& tui) {
  TuiState s;
  s.settings = tui.settings;
  s.account_label = tui.account_label;
  s.service_label = tui.service_label;
  s.website = tui.website;
  s.lines = tui.lines;
  // Keeps lines from ever being empty. The subtraction in the cursor clamp below and every later
  // lines[cursor] and lines[active] rely on it.
  if (s.lines.empty()) s.lines.push_back(auto_line_choice());
  s.paths = tui.paths;
  s.cursor = std::min(tui.selected_line, s.lines.size() - 1);
  s.active = s.cursor;
  s.telemetry = tui.telemetry;
  s.proxy_port = tui.proxy_port;
  s.controller_port = tui.controller_port;
  s.mode = tui.mode;
  s.tun = tui.tun;
  s.connected_protocol = tui.protocol;
  // May differ from the connected protocol at once, when the starting line does not offer that
  // one.
  s.selected_protocol = offered_protocol(s.lines[s.cursor], tui.protocol);
  return s;
}

void TuiState::add_log(std::string text, api::LogLevel level) {
  // Drops before adding, so the ring never holds more than kLogRingLines through this method.
  if (logs.size() >= kLogRingLines) logs.pop_front();
  logs.push_back(RuntimeLogLine{std::move(text), level});
}

void TuiState::persist() {
  // Reads active and connected_protocol, so callers update those first. They also set their
  // success status beforehand, so that a save error replaces it on screen. A failed save does not
  // undo the switch already made in the controller.
  settings.mode = mode;
  settings.protocol = connected_protocol;
  settings.line_id = lines[active].id;
  if (auto saved = paths.save_settings(settings); !saved) {
    status = fmt::format("Failed to save selection: {}", with_causes(saved.error()));
  }
}

void take_logs(api::LogReceiver& logs, TuiState& state) {
  for (;;) {
    auto message = logs.try_recv();
    if (!message) {
      // Lagging is no end of the stream: the gap is noted as a warning and reading goes on. Any
      // other error means there is nothing to take now and ends the loop.
      if (message.error().lagged()) {
        state.add_log(fmt::format("Skipped {} log messages", message.error().missed), api::LogLevel::Warning);
        continue;
      }
      return;
    }
    // Every line of a multi-line message takes its own place in the ring and carries the message's
    // level.
    for (auto& line : split_log_payload(message->payload)) state.add_log(std::move(line), message->type);
  }
}

// ---- The controller ------------------------------------------------------------

struct TuiController::Loop {
  // Defined here so that the header needs no Boost.Asio; the class holds it through a pointer.
  boost::asio::io_context io;
};

TuiController::TuiController(std::uint16_t port, std::string secret, Duration timeout)
    : port_(port),
      secret_(std::move(secret)),
      timeout_(timeout),
      base_(fmt::format("http://127.0.0.1:{}/", port)),
      loop_(std::make_unique<Loop>()) {}

// Must stand after the definition of Loop, because unique_ptr needs the complete type to delete
// it.
TuiController::~TuiController() = default;

// Blocks the calling thread for one exchange. Any status the controller sends is a successful
// result here; callers judge it with success(). The target is resolved against base_, so names
// placed in it must already be encoded.
Result<std::uint16_t, ChainError> TuiController::send(std::string method, std::string target, std::string body) {
  auto base = config::Url::parse(base_);
  if (!base) return unexpected(ChainError::with_causes("invalid controller base URL", {base.error()}));
  auto url = base->join(target);
  if (!url) return unexpected(ChainError::with_causes("invalid controller base URL", {url.error()}));
  HttpsRequest request;
  request.method = std::move(method);
  request.url = std::move(*url);
  // An empty secret sends no authorization header at all, rather than a bearer token without a
  // value.
  if (!secret_.empty()) request.headers.emplace_back("authorization", "Bearer " + secret_);
  if (!body.empty()) request.headers.emplace_back("content-type", "application/json");
  request.body = std::move(body);
  HttpsLimits limits;
  limits.connect = timeout_;
  limits.total = timeout_;
  // At most 1 MiB of reply body; only the status is handed back.
  limits.max_body = std::size_t{1} << 20;
  // The loop runs until the exchange is done: a step handed to the blocking
  // pool leaves it without work of its own meanwhile.
  auto& io = loop_->io;
  // A finished run() leaves the context stopped. Without restart the second request's run() would
  // return at once, with no reply stored.
  io.restart();
  auto guard = boost::asio::make_work_guard(io);
  std::optional<Result<HttpsReply, HttpsFailure>> reply;
  std::exception_ptr failed;
  // The handler captures locals by reference, which holds because it runs inside io.run() below,
  // on this thread. Releasing the guard there is what lets run() return.
  boost::asio::co_spawn(io, loopback_http_exchange(std::move(request), limits),
                        [&](std::exception_ptr e, Result<HttpsReply, HttpsFailure> r) {
                          failed = e;
                          if (!e) reply.emplace(std::move(r));
                          guard.reset();
                        });
  io.run();
  // Has to come before the reply is looked at: after an exception the optional is empty.
  if (failed) std::rethrow_exception(failed);
  if (!*reply) return unexpected(ChainError(std::move(*reply).error().text));
  return (*reply)->status;
}

Result<std::uint16_t, ChainError> TuiController::get_configs() { return send("GET", "configs", {}); }

Result<std::uint16_t, ChainError> TuiController::patch_mode(ProxyMode mode) {
  std::string body = "{\"mode\":";
  // Writes the name as a JSON string, quotes included, which is why the literals around it have
  // none.
  append_json_string(body, proxy_mode_name(mode));
  body += '}';
  return send("PATCH", "configs", std::move(body));
}

Result<std::uint16_t, ChainError> TuiController::put_proxy(std::string_view group, std::string_view target) {
  std::string body = "{\"name\":";
  append_json_string(body, target);
  body += '}';
  // The group goes into the path and is percent-encoded; the target goes into the body and is
  // JSON-escaped. A slash in a group name thus cannot split the path.
  return send("PUT", "proxies/" + percent_encode_path_segment(group), std::move(body));
}

// ---- Actions -------------------------------------------------------------------

void change_mode(TuiState& state, TuiController& controller, int /*step*/) {
  // Two modes: either step goes to the other one.
  const ProxyMode previous = state.mode;
  // Any mode other than Rule goes to Rule.
  const ProxyMode next = previous == ProxyMode::Rule ? ProxyMode::Global : ProxyMode::Rule;
  auto status = controller.patch_mode(next);
  std::optional<ChainError> failure;
  if (!status) {
    failure = std::move(status).error().context("controller request failed");
  } else if (!success(*status)) {
    failure = ChainError::with_causes("QuarnCore rejected the mode switch", {status_error(*status)});
  }
  // Transport errors and refusals meet here, before any state changes, so the mode shown stays the
  // one last accepted.
  if (failure) {
    state.status = fmt::format("Mode switch failed: {}", with_causes(*failure));
    return;
  }
  state.mode = next;
  state.status = fmt::format("Proxy mode: {}", proxy_mode_name(next));
  state.persist();
  queue_event(
      state, "Proxy Mode Changed", [next](BusinessTelemetryContext& c) { c.mode = next; },
      {{"previous_mode", std::string(proxy_mode_name(previous))}, {"next_mode", std::string(proxy_mode_name(next))}});
}

void change_protocol(TuiState& state, TuiController& controller, int step) {
  // Works on the line under the cursor, not the active one. If they differ, a successful switch
  // connects the cursor's line too, since apply_route makes it active.
  const LineChoice& line = state.lines[state.cursor];
  const auto offered = line.supported_protocols();
  if (offered.empty()) return;
  const auto n = static_cast<long>(offered.size());
  // A selected protocol that is not offered leaves start at 0, so a step of 1 then picks the
  // second entry, or the first again if there is just one.
  long start = 0;
  for (long i = 0; i < n; ++i) {
    if (offered[static_cast<std::size_t>(i)] == state.selected_protocol) start = i;
  }
  // The remainder in C++ keeps the sign of the dividend, so n is added before the second one. With
  // three protocols, start 0 and step -1 this gives (-1 + 3) % 3 = 2, the last entry.
  const long index = ((start + step) % n + n) % n;
  const ProxyProtocol next = offered[static_cast<std::size_t>(index)];
  auto target = line.target(next);
  if (!target) {
    state.status = fmt::format("{} has no {} target", line.name, proxy_protocol_label(next));
    return;
  }
  apply_route(state, controller, next, *target, fmt::format("Protocol: {}", proxy_protocol_label(next)),
              "Protocol switch failed");
}

void apply_route(TuiState& state, TuiController& controller, ProxyProtocol protocol, std::string_view target,
                 std::string success_status, std::string_view failure_prefix) {
  // Taken before active and connected_protocol are overwritten, because the telemetry below
  // compares old with new.
  const LineChoice previous_line = state.lines[state.active];
  const LineChoice line = state.lines[state.cursor];
  const ProxyProtocol previous_protocol = state.connected_protocol;
  // Both groups must accept the target before the state moves on; the first failure ends the
  // switch and skips the requests still to come.
  for (std::string_view group : {std::string_view("Proxy"), std::string_view("GLOBAL")}) {
    auto status = controller.put_proxy(group, target);
    std::optional<ChainError> failure;
    if (!status) {
      failure = std::move(status).error().context(fmt::format("{} controller request failed", group));
    } else if (!success(*status)) {
      failure = ChainError::with_causes(fmt::format("QuarnCore {} group rejected proxy target '{}'", group, target),
                                        {status_error(*status)});
    }
    if (failure) {
      state.status = fmt::format("{}: {}", failure_prefix, with_causes(*failure));
      return;
    }
  }
  state.selected_protocol = protocol;
  state.connected_protocol = protocol;
  // From here on previous_line is no longer the active one. This precedes persist, which saves the
  // id of the active line.
  state.active = state.cursor;
  state.status = std::move(success_status);
  state.persist();

  auto update = [&line, protocol](BusinessTelemetryContext& c) {
    c.line_id = line.id;
    c.line_name = line.name;
    c.protocol = protocol;
  };
  // One switch gives at most one event. A new line takes precedence, and its event carries both
  // protocols as well; choosing the same line and protocol again is saved but not reported.
  if (line.id != previous_line.id) {
    queue_event(state, "Server Changed", update,
                {{"previous_line_id", previous_line.id},
                 {"previous_line_name", previous_line.name},
                 {"next_line_id", line.id},
                 {"next_line_name", line.name},
                 {"previous_protocol", protocol_key(previous_protocol)},
                 {"next_protocol", protocol_key(protocol)}});
  } else if (protocol != previous_protocol) {
    queue_event(state, "Protocol Changed", update,
                {{"previous_protocol", protocol_key(previous_protocol)}, {"next_protocol", protocol_key(protocol)}});
  }
}

bool handle_key(TuiState& state, TuiController& controller, const term::KeyEvent& key) {
  using term::KeyCode;
  const bool is_char = key.code == KeyCode::Char;
  // Zero for keys without a character, so none of the letter tests below can match them.
  const char32_t ch = is_char ? key.ch : 0;
  if (ch == U'q') return false;
  // In raw mode Ctrl+C arrives as a key and raises no signal, so quitting on it has to be done
  // here.
  if (ch == U'c' && key.ctrl) return false;
  // Ctrl+H is the backspace byte 0x08, and Ctrl+J below is the line feed 0x0A; neither may act as
  // an arrow.
  const bool left = key.code == KeyCode::Left || (ch == U'h' && !key.ctrl);
  const bool right = key.code == KeyCode::Right || ch == U'l';
  const bool up = key.code == KeyCode::Up || ch == U'k';
  const bool down = key.code == KeyCode::Down || (ch == U'j' && !key.ctrl);
  if (key.code == KeyCode::Tab) {
    state.focus = state.focus == Focus::Mode ? Focus::Protocol : state.focus == Focus::Protocol ? Focus::Routes : Focus::Mode;
  } else if (key.code == KeyCode::BackTab) {
    state.focus = state.focus == Focus::Mode ? Focus::Routes : state.focus == Focus::Routes ? Focus::Protocol : Focus::Mode;
  } else if (left || right) {
    const int step = left ? -1 : 1;
    // With the focus on the routes neither test matches, and left and right do nothing.
    if (state.focus == Focus::Mode) change_mode(state, controller, step);
    if (state.focus == Focus::Protocol) change_protocol(state, controller, step);
  } else if (up || down) {
    if (state.focus != Focus::Routes) return true;
    if (up && state.cursor > 0) --state.cursor;
    // Adding to the cursor avoids size() - 1. The cursor stops at both ends and does not wrap.
    if (down && state.cursor + 1 < state.lines.size()) ++state.cursor;
    // Moving only previews a line: no request is sent until Enter.
    cursor_moved(state);
  } else if (ch == U'm') {
    // The shortcut works from any focus and takes the focus along, so left and right then go on
    // with the mode.
    state.focus = Focus::Mode;
    change_mode(state, controller, 1);
  } else if (ch == U'p') {
    state.focus = Focus::Protocol;
    change_protocol(state, controller, 1);
  } else if (key.code == KeyCode::Enter) {
    if (state.focus == Focus::Routes) connect_cursor_line(state, controller);
  }
  return true;
}

// ---- The run -------------------------------------------------------------------

namespace {

// Stands for the switched terminal: releasing it gives the terminal back.
struct TerminalGuard {
  TerminalGuard() = default;
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;
  // Covers every return and exception after the guard is made. std::terminate may skip
  // destructors; the installed hook covers that case.
  ~TerminalGuard() { term::restore_terminal(); }
  // The frame the terminal shows now; next is the one being drawn. They must stay the same size
  // for diff.
  term::Buffer shown;
  term::Buffer next;
  term::TerminalSize size;
};

}  // namespace

Result<void, ChainError> BusinessTui::run(const std::atomic<bool>& stop) && {
  if (!log_receiver.is_subscribed()) return chain_fail("TUI log receiver is not attached");
  if (!statistics) return chain_fail("TUI traffic statistics are not attached");

  TuiController controller(controller_port, controller_secret);
  auto ready_url = config::Url::parse(controller.base_url());
  if (!ready_url) return unexpected(ChainError(ready_url.error()));
  auto probe = ready_url->join("configs");
  if (!probe) return unexpected(ChainError(probe.error()));
  bool ready = false;
  for (int attempt = 0; attempt < kReadyAttempts && !ready; ++attempt) {
    // A stop during the wait is a normal end, not an error, and the terminal has not been switched
    // yet.
    if (stop.load()) return {};
    auto status = controller.get_configs();
    // A refused connection and a status outside 2xx both mean not ready yet; the error itself is
    // dropped and the poll goes on.
    ready = status && success(*status);
    if (!ready) std::this_thread::sleep_for(kReadyPause);
  }
  if (!ready) return chain_fail(fmt::format("QuarnCore controller did not become ready at {}", probe->to_string()));

  TuiState state = TuiState::from(*this);
  // Starts from the present totals, so traffic from before the UI does not appear as a burst in
  // the first rate.
  RuntimeMonitor monitor(statistics->upload_total.load(std::memory_order_relaxed),
                         statistics->download_total.load(std::memory_order_relaxed), Clock::now());
  // Installed before the switch, so that no moment in raw mode is without the hook.
  term::install_terminal_panic_hook();
  if (auto entered = term::enter_terminal(); !entered) return entered;
  // Made only after entering succeeded and ahead of the calls that can fail, so their early
  // returns give the terminal back.
  TerminalGuard guard;
  auto size = term::terminal_size();
  if (!size) return unexpected(std::move(size).error());
  guard.size = *size;
  guard.shown.resize(size->columns, size->rows);
  guard.next.resize(size->columns, size->rows);
  const bool terminate_after_draw = std::getenv(kTerminateHookEnv) != nullptr;

  term::KeyDecoder keys;
  std::vector<term::KeyEvent> events;
  // Hides the cursor and clears the screen. diff appends to this string, so the clearing reaches
  // the terminal ahead of the first frame's cells.
  std::string frame = "\x1b[?25l\x1b[2J";
  for (;;) {
    take_logs(log_receiver, state);
    monitor.sample(statistics->upload_total.load(std::memory_order_relaxed),
                   statistics->download_total.load(std::memory_order_relaxed), Clock::now(), state.upload_rate,
                   state.download_rate);

    // The size is asked for again each turn, so a resize is noticed without a signal handler.
    auto now_size = term::terminal_size();
    if (!now_size) return unexpected(std::move(now_size).error());
    if (*now_size != guard.size) {
      guard.size = *now_size;
      guard.shown.resize(now_size->columns, now_size->rows);
      guard.next.resize(now_size->columns, now_size->rows);
      // Clears what the terminal still holds from the old size, since the next difference does not
      // build on that picture.
      frame += "\x1b[2J";
    }
    guard.next.clear();
    draw_screen(state, guard.next);
    term::diff(guard.shown, guard.next, frame);
    // An unchanged screen writes nothing.
    if (!frame.empty()) {
      if (auto w = term::write_output(frame); !w) return w;
      frame.clear();
    }
    // What was just written becomes the base of the next difference; the older buffer is reused
    // and cleared next turn.
    std::swap(guard.shown, guard.next);
    if (terminate_after_draw) std::terminate();

    if (stop.load()) return {};
    auto input = term::read_input(kInputWaitMs);
    if (!input) return unexpected(std::move(input).error());
    events.clear();
    if (input->empty()) {
      // A full wait without input means that a sequence still incomplete will not be finished, for
      // example after a lone Esc press.
      keys.idle(events);
    } else {
      keys.feed(*input, events);
    }
    // Keys run in the order they came. One that quits drops the rest of the batch, and the guard
    // restores the terminal on return.
    for (const auto& key : events) {
      if (!handle_key(state, controller, key)) return {};
    }
  }
}

}  // namespace quarn::business
