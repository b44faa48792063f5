#pragma once
// tunlab --runner with lwIP: what its shards hold, read from the line it
// prints with every listing of its connections (SIGUSR1).

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/netlab/netlab.h"

namespace quarn::test_support {

inline std::size_t count_text(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The lwIP line of one fresh listing ("held=N bytes=N pool_used=N"), or
// nothing when tunlab does not answer within 10 s.
inline std::string lwip_holdings(const NetLab& lab) {
  const std::string done = "tunlab: connections listed";
  const std::size_t before = count_text(lab.log(), done);
  if (::kill(lab.tunlab_pid(), SIGUSR1) != 0) return {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count_text(lab.log(), done) <= before) {
    if (std::chrono::steady_clock::now() > deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string log = lab.log();
  const std::string tag = "tunlab: lwip ";
  const std::size_t at = log.rfind(tag);
  if (at == std::string::npos) return {};
  return log.substr(at + tag.size(), log.find('\n', at) - at - tag.size());
}

// Waits (at most `limit`) until the shards hold no received buffer and no
// packet buffer; the last holdings seen.
inline std::string wait_lwip_idle(const NetLab& lab, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string last;
  do {
    last = lwip_holdings(lab);
    if (last == "held=0 bytes=0 pool_used=0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  return last;
}

}  // namespace quarn::test_support
