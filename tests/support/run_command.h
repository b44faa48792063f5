#pragma once
// Runs a shell command line and collects its output (tests only).

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace quarn::test_support {

struct CommandResult {
  int exit_code = -1;
  std::string out;
};

// `s` as one word for the shell: in single quotes, each quote in it closed,
// escaped and reopened.
inline std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// Runs a shell command; its standard output (and standard error with
// `merge_stderr`) is collected.
inline CommandResult run_command(const std::string& command, bool merge_stderr = false) {
  CommandResult r;
  FILE* p = ::popen((command + (merge_stderr ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (!p) return r;
  char buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = ::pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace quarn::test_support
