/*
 * Spawns a program with pipes on its three standard streams and drives it from the calling thread
 * alone. pump() is the one place that reads: feeding input, the waits and finish() all call it, so
 * both outputs keep draining while the caller waits for something else. The text gathers in out_
 * and err_ and is not trimmed, so each wait searches from the start. Once finish() has reaped the
 * child, no further signal goes to its pid.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace quarn::testing_support {

namespace {

std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string key = kv.substr(0, eq);
    if (key.rfind("QUARN_", 0) == 0 || key == "NO_COLOR") continue;
    env[key] = kv.substr(eq + 1);
  }
  env["NO_COLOR"] = "1";
  for (const auto& [k, v] : options.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const ProcessOptions& options) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps these pipes in the child down to descriptors 0, 1 and 2, as dup2 clears
  // the flag on the copies. A child that kept in[1] would never see its input end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  // Start from default dispositions and an empty mask, whatever the test
  // runner left behind.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_store{program};
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // These pointers reach into argv_store, and those in envp into env_store, so neither vector may
  // change before the spawn.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = child_environment(options);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  // The parent also drops its copies of the child's pipe ends here; with out[1] or err[1] still
  // open, pump() would never meet end of file.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns the error number itself. The destructor does not run when a constructor
  // throws, so the remaining ends are closed by hand.
  if (rc != 0) {
    pid_ = -1;
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  }
  out_fd_ = out[0];
  err_fd_ = err[0];

  // Feed standard input from a helper so that a large input cannot block
  // against a child that writes before reading.
  int in_fd = in[1];
  if (options.stdin_data) {
    const std::string& data = *options.stdin_data;
    std::size_t off = 0;
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (off < data.size() && std::chrono::steady_clock::now() < deadline) {
      ssize_t n = ::write(in_fd, data.data() + off, data.size() - off);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      // A full pipe gives EAGAIN; taking in the child's output for up to 5 ms frees a child that
      // is stuck writing, so it can get round to reading.
      pump(std::chrono::milliseconds(5));
    }
  }
  ::close(in_fd);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool ChildProcess::pump(std::chrono::milliseconds wait) {
  pollfd fds[2];
  int n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) return false;
  int r = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(wait.count()));
  // A timeout or an interrupted poll counts as still open, so callers go round again and check
  // their own deadline.
  if (r <= 0) return true;
  for (int i = 0; i < n; ++i) {
    // revents also reports a hang-up that was not asked for, so the read below runs, returns 0 at
    // the end and closes the stream.
    if (fds[i].revents == 0) continue;
    char buf[8192];
    ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    if (got > 0) {
      (fds[i].fd == out_fd_ ? out_ : err_).append(buf, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (fds[i].fd == out_fd_) {
      ::close(out_fd_);
      out_fd_ = -1;
    } else {
      ::close(err_fd_);
      err_fd_ = -1;
    }
  }
  return out_fd_ >= 0 || err_fd_ >= 0;
}

bool ChildProcess::wait_for_stdout(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out_.find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!pump(std::chrono::milliseconds(20))) return out_.find(needle) != std::string::npos;
  }
  return true;
}

bool ChildProcess::wait_for_stdout_count(std::string_view needle, std::size_t count,
                                         std::chrono::milliseconds timeout) {
  auto occurrences = [&] {
    std::size_t n = 0;
    // Moves on by one character, so overlaps count: "aa" is found twice in "aaa".
    for (auto at = out_.find(needle); at != std::string::npos; at = out_.find(needle, at + 1)) ++n;
    return n;
  };
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (occurrences() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!pump(std::chrono::milliseconds(20))) return occurrences() >= count;
  }
  return true;
}

bool ChildProcess::wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (err_.find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!pump(std::chrono::milliseconds(20))) return err_.find(needle) != std::string::npos;
  }
  return true;
}

void ChildProcess::send_signal(int signo) {
  // kill() with pid -1 would signal every process it may, and a reaped pid can be given to another
  // process.
  if (pid_ > 0 && !reaped_) ::kill(pid_, signo);
}

ProcessResult ChildProcess::finish(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool killed = false;
  while (pump(std::chrono::milliseconds(20))) {
    // The kill is sent once; reading then goes on to collect what is left in the pipes until they
    // end.
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      killed = true;
    }
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
  ProcessResult r;
  r.out = out_;
  r.err = err_;
  // A child ended by SIGKILL gives exited false, exit_code -1 and signal 9.
  if (WIFEXITED(status)) {
    r.exited = true;
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
  return r;
}

ProcessResult run_process(const std::string& program, const ProcessOptions& options,
                          std::chrono::milliseconds timeout) {
  ChildProcess child(program, options);
  return child.finish(timeout);
}

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmRSS:   5120 kB", stol skips the blanks after the label and stops at the unit, giving
    // 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace quarn::testing_support
