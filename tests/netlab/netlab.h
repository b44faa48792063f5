#pragma once
// The engine lab as a test fixture: three namespaces of this run (apps, eng,
// srv; see netlab.sh), tunlab serving the engine in eng on a TUN device that
// lives in apps, and a way to run programs in any of the namespaces. The
// namespaces carry a suffix unique to the run and are removed when the
// fixture goes. Root, /dev/net/tun and iproute2 are required; a missing one
// fails the test when peers are required (make test), naming it.

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/netns.h"
#include "tests/support/peer_process.h"
#include "tests/support/required_peer.h"
#include "tests/support/run_command.h"

namespace quarn::test_support {

class NetLab {
 public:
  // Builds the namespaces and starts tunlab with `tunlab_args`; check ok()
  // (and error()) before use.
  explicit NetLab(const std::vector<std::string>& tunlab_args = {}) {
    static int runs = 0;
    suffix_ = std::to_string(::getpid()) + "x" + std::to_string(++runs);
    tun_ = "qt" + suffix_;
    if (tun_.size() >= IFNAMSIZ) tun_ = tun_.substr(0, IFNAMSIZ - 1);
    log_ = ::testing::TempDir() + "tunlab-" + suffix_ + ".log";
    if (!step(script() + " up " + suffix_)) return;
    up_ = true;
    std::vector<std::string> argv{"ip", "netns", "exec", ns("eng"), QUARN_TUNLAB_PATH, "--tun", tun_};
    argv.insert(argv.end(), tunlab_args.begin(), tunlab_args.end());
    tunlab_ = std::make_unique<PeerProcess>("/bin/ip", argv, log_);
    if (!wait_log("tunlab: ready", std::chrono::seconds(20))) {
      error_ = "tunlab did not start: " + log();
      return;
    }
    step(script() + " attach " + suffix_ + " " + tun_);
  }
  ~NetLab() {
    if (tunlab_) tunlab_->stop();
    if (up_) run_command(script() + " down " + suffix_);
    ::unlink(log_.c_str());
  }
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

  bool ok() const { return error_.empty(); }
  // The TUN device's name in apps.
  const std::string& tun() const { return tun_; }
  const std::string& error() const { return error_; }

  // "apps", "eng" or "srv" as this run's namespace name.
  std::string ns(const std::string& role) const { return "q" + role + "-" + suffix_; }
  // Runs a shell command line in a namespace (stdout and stderr merged).
  CommandResult run_in(const std::string& role, const std::string& command) const {
    return run_command("ip netns exec " + ns(role) + " " + command, true);
  }
  // tunlab's process (signals reach it directly: `ip netns exec` execs it).
  pid_t tunlab_pid() const { return tunlab_ ? tunlab_->pid() : -1; }
  // Stops tunlab (it resets open flows and prints its summary).
  void stop_tunlab() {
    if (tunlab_) tunlab_->stop();
  }
  std::string log() const { return read_text_file(log_); }
  // Waits until tunlab's log holds `text`.
  bool wait_log(const std::string& text, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return log().find(text) != std::string::npos;
  }

 private:
  static std::string script() { return std::string("/bin/sh ") + QUARN_NETLAB_SCRIPT; }
  bool step(const std::string& command) {
    const auto r = run_command(command, true);
    if (r.exit_code != 0) error_ = command + " failed: " + r.out;
    return r.exit_code == 0;
  }

  std::string suffix_;
  std::string tun_;
  std::string log_;
  bool up_ = false;
  std::string error_;
  std::unique_ptr<PeerProcess> tunlab_;
};

// What the lab needs before it can run; returns from the test when missing.
#define QUARN_REQUIRE_NETLAB()                                            \
  do {                                                                    \
    QUARN_REQUIRE_ROOT("the engine lab's namespaces and TUN device");     \
    QUARN_REQUIRE_PROGRAM("/bin/ip");                                     \
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) {                     \
      QUARN_MISSING("/dev/net/tun is missing (the kernel's tun module)"); \
    }                                                                     \
  } while (0)

}  // namespace quarn::test_support
