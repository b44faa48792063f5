#include "app/account.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/business/api.h"
#include "app/business/business.h"
#include "app/business/start.h"
#include "app/engine.h"
#include "app/cli.h"
#include "app/runtime.h"
#include "common/blocking.h"
#include "common/io_error.h"
#include "config/build_services.h"
#include "config/geodata.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

void print_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// How a start ended when it did not fail.
enum class StartEnd : std::uint8_t { Finished, GenerateRefused };

// The start flow, then the engine run on what it prepared.
Task<Result<StartEnd, ChainError>> start_flow(StartArgs args, business::BusinessPaths paths, api::LogSender logs) {
  const fs::path secret_path = paths.controller_secret_path();
  auto endpoints = business::endpoints_from_env();
  if (!endpoints) co_return unexpected(std::move(endpoints).error());
  auto plan = co_await business::prepare_start(std::move(args), std::move(paths), logs,
                                               business::standard_start_environment(std::move(*endpoints)));
  if (!plan) co_return unexpected(std::move(plan).error());
  switch (plan->kind) {
    case business::StartPlan::Kind::GenerateRefused: co_return StartEnd::GenerateRefused;
    case business::StartPlan::Kind::Generated:
      print_stdout(fmt::format("Generated {}\n", plan->config_path));
      co_return StartEnd::Finished;
    case business::StartPlan::Kind::Run: break;
  }
  // Every argument named: a temporary in a co_await expression is not
  // copied soundly by the compiler.
  EngineHooks hooks;
  auto ran = co_await run_engine(std::move(*plan->config), std::move(plan->config_path), std::move(logs),
                                 std::move(hooks), std::move(plan->telemetry), std::move(plan->tui));
  // The secret of this run is worth nothing once it ends.
  auto removal = run_blocking([secret_path] { (void)remove_file_if_present(secret_path); });
  co_await std::move(removal);
  if (!ran) co_return unexpected(std::move(ran).error());
  co_return StartEnd::Finished;
}

// login, website and info: the command's task, then the line it prints.
Task<Result<std::string, ChainError>> account_service_command(BusinessCommand command, business::BusinessPaths paths) {
  auto endpoints = business::endpoints_from_env();
  if (!endpoints) co_return unexpected(std::move(endpoints).error());
  if (auto* login = std::get_if<BusinessCommand::Login>(&command.value)) {
    auto session = co_await business::login(std::move(paths), std::move(login->args), std::move(*endpoints));
    if (!session) co_return unexpected(std::move(session).error());
    auto user = session->account_user_id();
    if (!user) co_return unexpected(std::move(user).error());
    co_return fmt::format("Logged in as {} (user {})\n", session->email ? *session->email : "(no email)", *user);
  }
  if (std::holds_alternative<BusinessCommand::Website>(command.value)) {
    auto url = co_await business::website(std::move(paths), std::move(*endpoints));
    if (!url) co_return unexpected(std::move(url).error());
    co_return fmt::format("Opened {}\n", *url);
  }
  co_return co_await business::info(std::move(paths), std::move(*endpoints));
}

}  // namespace

Result<fs::path, ChainError> business_data_dir() {
  auto paths = business::BusinessPaths::from_env();
  if (!paths) return unexpected(std::move(paths).error());
  return paths->root();
}

Result<void, ChainError> run_business_command(BusinessCommand command, api::LogSender logs) {
  auto paths = business::BusinessPaths::from_env();
  if (!paths) return unexpected(std::move(paths).error());
  const fs::path root = paths->root();

  if (std::holds_alternative<BusinessCommand::Logout>(command.value)) {
    auto line = logout_data_dir(root);
    if (!line) return unexpected(std::move(line).error());
    print_stdout(*line);
    return {};
  }
  if (std::holds_alternative<BusinessCommand::Reset>(command.value)) {
    auto line = reset_data_dir(root);
    if (!line) return unexpected(std::move(line).error());
    print_stdout(*line);
    return {};
  }

  // login, start, website and info run on the desktop runtime.
  auto runtime = build_desktop_runtime();
  if (!runtime) return unexpected(std::move(runtime).error());

  if (auto* start = std::get_if<BusinessCommand::Start>(&command.value)) {
    config::set_build_services(config::default_build_services());
    config::set_default_geodata_fetcher(config::make_http_geodata_fetcher());
    auto end = (*runtime)->block_on(start_flow(std::move(start->args), std::move(*paths), std::move(logs)));
    runtime->reset();
    if (!end) return unexpected(std::move(end).error());
    if (*end == StartEnd::GenerateRefused) unavailable_generate_error().exit();
    return {};
  }

  auto line = (*runtime)->block_on(account_service_command(std::move(command), std::move(*paths)));
  runtime->reset();
  if (!line) return unexpected(std::move(line).error());
  print_stdout(*line);
  return {};
}

}  // namespace quarn
