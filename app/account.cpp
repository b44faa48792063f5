#include "app/account.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "app/cli.h"
#include "app/runtime.h"
#include "common/io_error.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDataDirName = ".veltrip";

std::string io_text(const std::error_code& ec) { return IoError::from_errno(ec.value()).to_string(); }

void print_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// How a start ended when it did not fail.
enum class StartEnd : std::uint8_t { Finished, GenerateRefused };

// The account service client is not part of this build yet: every operation
// that needs it reports so.
Task<Result<void, ChainError>> account_service_operation(std::string_view subcommand) {
  co_return unexpected(ChainError("account service is not available yet: " + std::string(subcommand)));
}

// The start flow. `--generate` is honoured only for an account that the
// service confirms as an admin; without the service no account is, so a
// start with it ends like an unknown option.
Task<Result<StartEnd, ChainError>> start_flow(StartArgs args, fs::path root, api::LogSender logs) {
  if (args.generate) co_return StartEnd::GenerateRefused;
  co_return unexpected(ChainError("account service is not available yet: start"));
}

}  // namespace

Result<fs::path, ChainError> business_data_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return unexpected(ChainError("cannot determine the current user's home directory"));
  return fs::path(home) / kDataDirName;
}

Result<void, ChainError> remove_file_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return unexpected(ChainError::with_causes("failed to remove " + path.string(), {IoError::last_os_error().to_string()}));
}

Result<std::string, ChainError> logout_data_dir(const fs::path& root) {
  for (const char* name : {"session.json", "settings.json", "config.yaml"}) {
    if (auto r = remove_file_if_present(root / name); !r) return unexpected(std::move(r).error());
  }
  return std::string("Logged out; local account session removed.\n");
}

Result<std::string, ChainError> reset_data_dir(const fs::path& root) {
  const std::string display = root.string();
  const std::string done = "Removed Veltrip CLI data from " + display + "\n";

  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return done;
    return unexpected(ChainError::with_causes("failed to inspect " + display, {IoError::last_os_error().to_string()}));
  }
  if (root.filename() != kDataDirName) {
    return unexpected(ChainError("refusing to reset unexpected data directory " + display));
  }
  std::error_code ec;
  if (S_ISLNK(st.st_mode)) {
    // The link only; what it points to stays.
    if (::unlink(root.c_str()) != 0) {
      return unexpected(ChainError::with_causes("failed to remove " + display, {IoError::last_os_error().to_string()}));
    }
  } else if (S_ISDIR(st.st_mode)) {
    fs::remove_all(root, ec);
    if (ec) return unexpected(ChainError::with_causes("failed to remove " + display, {io_text(ec)}));
  } else {
    return unexpected(ChainError(display + " is not a data directory"));
  }
  return done;
}

Result<void, ChainError> run_business_command(BusinessCommand command, api::LogSender logs) {
  auto root = business_data_dir();
  if (!root) return unexpected(std::move(root).error());

  if (std::holds_alternative<BusinessCommand::Logout>(command.value)) {
    auto line = logout_data_dir(*root);
    if (!line) return unexpected(std::move(line).error());
    print_stdout(*line);
    return {};
  }
  if (std::holds_alternative<BusinessCommand::Reset>(command.value)) {
    auto line = reset_data_dir(*root);
    if (!line) return unexpected(std::move(line).error());
    print_stdout(*line);
    return {};
  }

  // login, start, website and info run on the desktop runtime.
  auto runtime = build_desktop_runtime();
  if (!runtime) return unexpected(std::move(runtime).error());

  if (auto* start = std::get_if<BusinessCommand::Start>(&command.value)) {
    auto end = (*runtime)->block_on(start_flow(std::move(start->args), *root, std::move(logs)));
    runtime->reset();
    if (!end) return unexpected(std::move(end).error());
    if (*end == StartEnd::GenerateRefused) unavailable_generate_error().exit();
    return {};
  }

  auto result = (*runtime)->block_on(account_service_operation(command.name()));
  runtime->reset();
  return result;
}

}  // namespace quarn
