#include "app/engine_run.h"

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
#include "app/engine.h"
#include "app/runtime.h"
#include "common/log.h"
#include "common/tuning.h"
#include "config/build_config.h"
#include "config/build_services.h"
#include "config/geodata.h"

namespace quarn {

namespace {

constexpr std::string_view kEngineRunTarget = "quarncore";

Task<Result<void, ChainError>> test_task(std::string path, std::optional<std::string> content) {
  auto loaded = co_await load_requested_config(std::move(path), std::move(content));
  if (!loaded) co_return unexpected(std::move(loaded).error());
  auto built = co_await config::load_config_from_tree_at_path(std::move(loaded->parsed), loaded->path);
  if (!built) co_return unexpected(std::move(built).error());
  log::emit(log::Level::Info, kEngineRunTarget, "Configuration test passed");
  co_return Result<void, ChainError>{};
}

Task<Result<void, ChainError>> run_task(std::string path, std::optional<std::string> content, api::LogSender logs) {
  auto loaded = co_await load_requested_config(std::move(path), std::move(content));
  if (!loaded) co_return unexpected(std::move(loaded).error());

  auto level = api::parse_runtime_log_level(loaded->log_level);
  if (!level) co_return unexpected(ChainError(std::move(level).error()));
  api::apply_runtime_log_level(level->code);

  if (loaded->from_content) {
    log::emit(log::Level::Info, kEngineRunTarget, "Config loaded from -c input");
  } else {
    log::emit(log::Level::Info, kEngineRunTarget, fmt::format("Config loaded from {}", loaded->path));
  }
  log::emit(log::Level::Debug, kEngineRunTarget, "configuration document loaded",
            {log::field("path", loaded->path), log::field("bytes", loaded->text.size())});
  std::string config_path = loaded->path;
  auto built = co_await config::load_config_from_tree_at_path(std::move(loaded->parsed), config_path);
  if (!built) co_return unexpected(std::move(built).error());
  co_return co_await run_engine(std::move(*built), std::move(config_path), std::move(logs));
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

  config::set_build_services(config::default_build_services());
  config::set_default_geodata_fetcher(config::make_http_geodata_fetcher());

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
