#pragma once
// Starts the built program as a child process with pipes on its standard
// streams, for the end-to-end tests.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::testing_support {

struct ProcessOptions {
  std::vector<std::string> args;  // without the program path
  // Variables to set (a value) or remove (nothing) on top of this process's
  // environment. QUARN_* and NO_COLOR are removed first, NO_COLOR is then
  // set to "1" unless given here.
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;                        // empty: this process's
  std::optional<std::string> stdin_data;  // written, then stdin is closed
};

struct ProcessResult {
  bool exited = false;
  int exit_code = -1;
  int signal = 0;  // the terminating signal, when not exited
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  ChildProcess(const std::string& program, const ProcessOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  bool started() const noexcept { return pid_ > 0; }

  // Reads output until standard output contains `needle` (true) or the
  // timeout passes or both streams end (false).
  bool wait_for_stdout(std::string_view needle, std::chrono::milliseconds timeout);
  bool wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout);
  // The same until standard output holds `needle` at least `count` times.
  bool wait_for_stdout_count(std::string_view needle, std::size_t count, std::chrono::milliseconds timeout);
  // Reads what the child has written so far (for up to `wait`).
  void drain(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) { pump(wait); }
  void send_signal(int signo);
  // Reads until both streams end and reaps the child; kills it with SIGKILL
  // after the timeout.
  ProcessResult finish(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  const std::string& out() const noexcept { return out_; }
  const std::string& err() const noexcept { return err_; }

 private:
  // One round of reading; false when both streams have ended.
  bool pump(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  bool reaped_ = false;
};

// The resident memory of a process in KiB (VmRSS), or -1.
long resident_kib(pid_t pid);

ProcessResult run_process(const std::string& program, const ProcessOptions& options,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace quarn::testing_support
