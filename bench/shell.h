#pragma once

// Shell commands for the benchmarks that build namespaces and start peers.

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quarn::bench {

// What `command` prints, standard output and error together.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Whether `command` exits with status 0 (its output discarded).
inline bool ok(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace quarn::bench
