#pragma once

// Shell commands for the benchmarks that build namespaces and start peers,
// through the tests' command runner.

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "tests/support/run_command.h"

namespace quarn::bench {

// What `command` prints, standard output and error together.
inline std::string run(const std::string& command) { return test_support::run_command(command, true).out; }

// Whether `command` exits with status 0 (its output discarded).
inline bool ok(const std::string& command) {
  return test_support::run_command(command + " >/dev/null", true).exit_code == 0;
}

// Empties (or creates) the log at `path` and returns a descriptor on it for
// a child's output. Called before the fork: a readiness wait that reads the
// log right after the fork must not find the words a previous process left
// in a log of the same name before the child truncated it.
inline int fresh_log(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// In the forked child: standard output and error to `log` (from fresh_log).
inline void output_to(int log) {
  ::dup2(log, 1);
  ::dup2(log, 2);
}

}  // namespace quarn::bench
