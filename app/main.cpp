// quarncore and quarncore-compat: program entry.
//
// Modes, the first matching one wins:
//   (no arguments)     help text and an empty line
//   --system-proxy     system-proxy command (no logging, no runtime)
//   --system-ipv6      system-IPv6 command (no logging, no runtime)
//   --cronet-version   version of the linked network engine (quarncore only)
//   <subcommand>       account command (login, start, logout, website, reset, info)
//   otherwise          configuration test (-t) or engine run
// Exit status: 0 on success, 1 for an error (reported on standard error),
// 2 for a command-line error.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/account.h"
#include "app/cli.h"
#include "app/engine_run.h"
#include "app/logging.h"
#include "app/system_settings.h"
#include "common/io_error.h"
#include "common/log.h"
#include "common/text.h"
#include "common/tls_provider.h"

#if !defined(QUARN_COMPAT_BUILD) || !QUARN_COMPAT_BUILD
#define QUARN_WITH_CRONET 1
#include "cronet/naive_cronet.h"
#include "platform/cronet/cronet_c.h"
#else
#define QUARN_WITH_CRONET 0
#endif

namespace {

using quarn::ChainError;
using quarn::Result;

// Descriptors 0, 1 and 2 must exist before anything opens a file or socket,
// so that nothing else ends up on them.
void reopen_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) std::abort();
    if (opened != fd) {
      if (::dup2(opened, fd) < 0) std::abort();
      ::close(opened);
    }
  }
}

// A write to a closed pipe or socket returns EPIPE instead of killing the
// process.
void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGPIPE, &sa, nullptr) != 0) {
    std::fputs("fatal runtime error: failed to ignore SIGPIPE\n", stderr);
    std::abort();
  }
}

Result<void, ChainError> write_stdout(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return quarn::unexpected(ChainError(quarn::IoError::last_os_error().to_string()));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The logging pipeline lives in static storage: a process that ends through
// std::exit (a command-line error raised by the start flow) still releases
// the writer guard, which flushes the queued lines.
std::optional<quarn::LoggingHandles>& logging_slot() {
  static std::optional<quarn::LoggingHandles> slot;
  return slot;
}

#if QUARN_WITH_CRONET
// The version text of the linked Cronet engine, as an engine reports it.
std::string cronet_version() {
  Cronet_EnginePtr engine = Cronet_Engine_Create();
  if (engine == nullptr) return std::string(quarn::kCronetVersion);
  const char* text = Cronet_Engine_GetVersionString(engine);
  std::string version = text != nullptr ? std::string(text) : std::string();
  Cronet_Engine_Destroy(engine);
  return version;
}
#else
std::string cronet_version() { return std::string(quarn::kCronetVersion); }
#endif

Result<void, ChainError> run(quarn::Args args) {
  // Modes that run without logging, runtime or environment.
  if (args.system_proxy) return quarn::run_system_proxy_command(*args.system_proxy);
  if (args.system_ipv6) return quarn::run_system_ipv6_command(*args.system_ipv6);
  if (args.cronet_version) return write_stdout(cronet_version() + "\n");

  bool mute_stdout = false;
  if (args.command) {
    if (const auto* start = std::get_if<quarn::BusinessCommand::Start>(&args.command->value)) {
      mute_stdout = !start->args.no_tui && !start->args.generate;
    }
  }
  auto& logging = logging_slot();
  logging.emplace(quarn::setup_logging(mute_stdout));
  quarn::log::emit(quarn::log::Level::Info, "quarncore", "quarn-core starting...");
  // Read for crash-report set-up; not used on this platform.
  (void)std::getenv("QUARN_CRASH_DUMP_DIR");
  // The TLS defaults go in before anything builds a TLS context; an earlier
  // installation wins.
  quarn::install_default_tls_provider();
#if QUARN_WITH_CRONET
  // Naive proxies with `engine: chrome` or `auto` run on the Cronet engine.
  quarn::cronet::install_naive_backend();
#endif

  Result<void, ChainError> result;
  if (args.command) {
    result = quarn::run_business_command(std::move(*args.command), std::move(logging->broadcast));
  } else {
    quarn::EngineOptions options;
    options.config = std::move(args.config);
    options.config_content = std::move(args.config_content);
    options.directory = std::move(args.directory);
    options.test = args.test;
    result = quarn::run_engine_mode(std::move(options), std::move(logging->broadcast));
  }
  logging->guard.release();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  reopen_standard_descriptors();
  ignore_sigpipe();

  std::vector<std::string> arguments(argv, argv + argc);
  if (arguments.size() <= 1) {
    auto written = write_stdout(quarn::full_help_text() + "\n");
    if (!written) {
      std::string report = quarn::format_error_report(written.error()) + "\n";
      std::fputs(report.c_str(), stderr);
      return 1;
    }
    return 0;
  }

  auto parsed = quarn::parse_args(arguments);
  if (!parsed) parsed.error().exit();

  // The -c text holds the whole configuration, secrets included: once it has
  // been copied, wipe it from the argument memory that ps and
  // /proc/<pid>/cmdline show. "-c -" (standard input) is left readable.
  if (parsed->config_content && *parsed->config_content != "-" && parsed->config_content_origin) {
    quarn::scrub_argument(argc, argv, *parsed->config_content_origin);
  }

  auto result = run(std::move(*parsed));
  if (!result) {
    std::string report = quarn::format_error_report(result.error()) + "\n";
    std::fputs(report.c_str(), stderr);
    return 1;
  }
  return 0;
}
