#include "app/engine_run.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/log_level.h"
#include "app/config_source.h"
#include "app/runtime.h"
#include "common/log.h"
#include "common/tuning.h"

namespace quarn {

namespace {

constexpr std::string_view kTarget = "quarncore";

// Diagnostic hook for the end-to-end tests: makes the shutdown after the
// first stop signal take this many milliseconds, as a stuck shutdown would.
constexpr const char* kShutdownStallEnv = "QUARN_TEST_SHUTDOWN_STALL_MS";

std::string_view signal_name(int signo) {
  switch (signo) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "signal";
  }
}

// After the first stop signal the process must stay killable: a second
// SIGINT or SIGTERM takes the default action and ends it.
void restore_default_stop_signals() noexcept {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

// The engine: runs until SIGINT or SIGTERM, then shuts down.
Task<Result<void, ChainError>> run_engine(LoadedConfig config, api::LogSender logs) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::signal_set signals(ex, SIGINT, SIGTERM);

  log::emit(log::Level::Debug, kTarget, "configuration document loaded",
            {log::field("path", config.path), log::field("bytes", config.text.size())});
  log::emit(log::Level::Info, kTarget, "engine running; waiting for SIGINT or SIGTERM");

  auto [ec, signo] = co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  boost::system::error_code ignored;
  signals.clear(ignored);
  restore_default_stop_signals();
  if (ec) co_return unexpected(ChainError("failed to wait for a stop signal: " + ec.message()));

  log::emit(log::Level::Info, kTarget, "stop signal received, shutting down",
            {log::field("signal", signal_name(signo))});

  if (const char* stall = std::getenv(kShutdownStallEnv)) {
    if (auto ms = parse_int<std::uint32_t>(stall)) {
      boost::asio::steady_timer timer(ex, std::chrono::milliseconds(*ms));
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

  log::emit(log::Level::Info, kTarget, "engine stopped");
  co_return Result<void, ChainError>{};
}

Task<Result<void, ChainError>> test_task(std::string path, std::optional<std::string> content) {
  auto config = co_await load_requested_config(std::move(path), std::move(content));
  if (!config) co_return unexpected(std::move(config).error());
  log::emit(log::Level::Info, kTarget, "Configuration test passed");
  co_return Result<void, ChainError>{};
}

Task<Result<void, ChainError>> run_task(std::string path, std::optional<std::string> content, api::LogSender logs) {
  auto config = co_await load_requested_config(std::move(path), std::move(content));
  if (!config) co_return unexpected(std::move(config).error());

  auto level = api::parse_runtime_log_level(config->log_level);
  if (!level) co_return unexpected(ChainError(std::move(level).error()));
  api::apply_runtime_log_level(level->code);

  if (config->from_content) {
    log::emit(log::Level::Info, kTarget, "Config loaded from -c input");
  } else {
    log::emit(log::Level::Info, kTarget, fmt::format("Config loaded from {}", config->path));
  }
  co_return co_await run_engine(std::move(*config), std::move(logs));
}

}  // namespace

Result<void, ChainError> run_engine_mode(EngineOptions options, api::LogSender logs) {
  if (options.directory) set_home_dir(std::filesystem::path(*options.directory));
  std::string path = form_config_path(options.config, options.directory);

  std::optional<std::string> content;
  if (options.config_content) {
    auto text = read_config_content(*options.config_content);
    if (!text) return unexpected(std::move(text).error());
    content = std::move(*text);
  }

  auto runtime = build_desktop_runtime();
  if (!runtime) return unexpected(std::move(runtime).error());

  Result<void, ChainError> result;
  if (options.test) {
    result = (*runtime)->block_on(test_task(std::move(path), std::move(content)));
  } else {
    result = (*runtime)->block_on(run_task(std::move(path), std::move(content), std::move(logs)));
  }
  runtime->reset();
  return result;
}

}  // namespace quarn
