#pragma once
// The engine mode of the program: a configuration test (-t) or an engine run.

#include <optional>
#include <string>

#include "api/log_broadcast.h"
#include "common/result.h"
#include "common/text.h"

namespace quarn {

struct EngineOptions {
  std::string config = "config.yaml";         // -f
  std::optional<std::string> config_content;  // -c
  std::optional<std::string> directory;       // -d
  bool test = false;                          // -t
};

// In this order: the -d home directory, the configuration path, the -c
// content, the desktop runtime, then the test task or the run task on it.
// The runtime is released before returning. The run ends after SIGINT or
// SIGTERM; from the first of them on, a second one ends the process at once.
Result<void, ChainError> run_engine_mode(EngineOptions options, api::LogSender logs);

}  // namespace quarn
