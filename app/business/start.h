#pragma once
// `quarncore start`: refreshes the session, picks a service, generates the
// engine document from its lines, saves the choices and either writes the
// document for an admin (`--generate`) or builds the runtime configuration
// the engine then runs on.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/log_broadcast.h"
#include "app/business/api.h"
#include "app/business/config.h"
#include "app/business/session.h"
#include "app/business/telemetry.h"
#include "app/business/tui.h"
#include "app/business_command.h"
#include "common/async.h"
#include "common/result.h"
#include "common/text.h"
#include "config/build_config.h"

namespace quarn::business {

inline constexpr std::string_view kStartTarget = "quarn_business::start";

// The service menu's terminal: whether standard input and output are both
// terminals, a line of input (nothing at the end of input) and output.
struct MenuIo {
  std::function<bool()> interactive;
  std::function<Result<std::optional<std::string>, ChainError>()> read_line;
  std::function<void(std::string_view)> write;
};
MenuIo standard_menu_io();

// The service id of a list item: an "id" that is a non-negative integer or
// decimal digits with an optional leading "+".
std::optional<std::uint64_t> service_id_of(const Json& service);

// The trimmed "cate" of a service, else "service does not contain cate".
Result<std::string, ChainError> service_label(const Json& service);

// `--service` when given (any status), else the menu of active services
// with the saved service (or the first) as its default.
Result<std::uint64_t, ChainError> choose_service_id(const Json& services, std::optional<std::uint64_t> requested,
                                                    std::optional<std::uint64_t> saved, const MenuIo& io);

// 64 hexadecimal digits from the system's random source: the controller's
// bearer secret of one start.
std::string new_controller_secret();

// How a start went on when it did not fail.
struct StartPlan {
  enum class Kind : std::uint8_t {
    Run,              // run the engine on `config`
    Generated,        // an admin's `--generate` wrote the document
    GenerateRefused,  // `--generate` for an account that may not
  };
  Kind kind = Kind::Run;
  std::optional<config::Config> config;
  std::string config_path;
  std::optional<BusinessTui> tui;
  std::optional<BusinessTelemetryContext> telemetry;
};

struct StartEnvironment {
  Endpoints endpoints;
  MenuIo menu = standard_menu_io();
  // Whether standard output is a terminal (the UI needs one).
  std::function<bool()> stdout_is_terminal;
  InterfaceLister interfaces = system_interface_addresses;
};
StartEnvironment standard_start_environment(Endpoints endpoints);

// Everything up to the engine run: on success the plan says what remains.
Task<Result<StartPlan, ChainError>> prepare_start(StartArgs args, BusinessPaths paths, api::LogSender logs,
                                                  StartEnvironment env);

}  // namespace quarn::business
