#pragma once
// A terminal for end-to-end tests: one tmux server of its own, with one
// session "t" in which a test runs a command and reads the screen back.
//
// Every instance has a server socket of its own (process id and a counter):
// `kill-server` returns before the old server has exited, and a session
// started on the same socket meanwhile would die with it.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/run_command.h"
#include "tests/support/wait.h"

namespace quarn::test_support {

class TmuxTerminal {
 public:
  explicit TmuxTerminal(const std::string& prefix)
      : socket_(prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(next_id_.fetch_add(1))) {}
  ~TmuxTerminal() { tmux({"kill-server"}); }
  TmuxTerminal(const TmuxTerminal&) = delete;
  TmuxTerminal& operator=(const TmuxTerminal&) = delete;

  // Runs tmux on this server with the arguments quoted for the shell.
  std::string tmux(const std::vector<std::string>& args) const {
    std::string line = "/usr/bin/tmux -L " + socket_;
    for (const auto& a : args) line += " " + shell_quote(a);
    return run_command(line).out;
  }
  // Starts session "t", `columns` by `rows`, running `command`.
  void open(int columns, int rows, const std::vector<std::string>& command) const {
    std::vector<std::string> args = {"-f",           "/dev/null", "new-session", "-d", "-s", "t", "-x",
                                     std::to_string(columns), "-y", std::to_string(rows)};
    args.insert(args.end(), command.begin(), command.end());
    tmux(args);
  }
  std::string screen() const { return tmux({"capture-pane", "-p", "-t", "t"}); }
  bool shows(const std::string& text, std::chrono::milliseconds limit) const {
    return wait_until([&] { return screen().find(text) != std::string::npos; }, limit, std::chrono::milliseconds(20));
  }
  void keys(const std::vector<std::string>& keys) const {
    std::vector<std::string> args = {"send-keys", "-t", "t"};
    args.insert(args.end(), keys.begin(), keys.end());
    tmux(args);
  }

 private:
  static inline std::atomic<int> next_id_{0};
  std::string socket_;
};

}  // namespace quarn::test_support
