#pragma once

// Shell commands for the benchmarks that build namespaces and start peers,
// through the tests' command runner.

#include <string>

#include "tests/support/run_command.h"

namespace quarn::bench {

// What `command` prints, standard output and error together.
inline std::string run(const std::string& command) { return test_support::run_command(command, true).out; }

// Whether `command` exits with status 0 (its output discarded).
inline bool ok(const std::string& command) {
  return test_support::run_command(command + " >/dev/null", true).exit_code == 0;
}

}  // namespace quarn::bench
