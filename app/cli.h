#pragma once
// The program's command line: the definition of the `quarncore` command, the
// parsed `Args` record and the error of a refused `start --generate`.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/business_command.h"
#include "app/cli_parser.h"
#include "common/result.h"
#include "common/version.h"
#include "platform/cronet/layer.h"

namespace quarn {

inline constexpr std::string_view kProgramAbout = "Veltrip VPN engine";
// What `--cronet-version` prints: the API level of the Cronet-API layer
// linked into `quarncore`.
inline constexpr std::string_view kCronetVersion = cronet_layer::kVersion;

struct Args {
  std::string config = "config.yaml";
  std::optional<std::string> config_content;
  std::optional<std::string> directory;
  bool test = false;
  bool cronet_version = false;
  std::optional<std::vector<std::string>> system_proxy;
  std::optional<std::vector<std::string>> system_ipv6;
  std::optional<BusinessCommand> command;

  // Where the -c value sits in the process arguments, so that it can be
  // wiped from them once read.
  std::optional<cli::ValueOrigin> config_content_origin;
};

// The full definition of the command line.
cli::CommandDef build_command_line();

// The help text printed when the program is started without arguments.
std::string full_help_text();

// Parses the process arguments (argv[0] included).
Result<Args, cli::CliError> parse_args(std::span<const std::string> argv);

// The parser's unexpected-argument error for `start --generate`: the error
// the parser gives when `start` has no option called --generate. The start
// flow ends the process with it when an account may not generate.
cli::CliError unavailable_generate_error();

// Overwrites the value at `origin` in the process's own argument memory (the
// bytes that `ps` and /proc/<pid>/cmdline show) with 'x' characters. Out of
// range origins are ignored.
void scrub_argument(int argc, char** argv, cli::ValueOrigin origin) noexcept;

}  // namespace quarn
