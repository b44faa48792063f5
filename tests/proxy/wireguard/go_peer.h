#pragma once
// A wireguard-go interface in the test's network namespace, configured
// with wg: its tunnel addresses 10.99.0.1/24 and fd99::1/64, listening on
// 127.0.0.1:51820, with one peer (ours, 10.99.0.2 and fd99::2) whose
// endpoint it knows or learns. Stopped by its pid; its key files and log
// are the test's, named after the test's pid.

#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "proxy/wireguard/crypto.h"
#include "tests/platform/netns.h"
#include "tests/support/peer_process.h"
#include "tests/support/required_peer.h"
#include "tests/support/run_command.h"
#include "tests/support/wait.h"
#include "tests/support/files.h"

// wireguard-go, wg and root for the namespace, or the test fails (with
// QUARN_REQUIRE_PEERS) naming what is missing.
#define QUARN_REQUIRE_WIREGUARD_GO()                   \
  QUARN_REQUIRE_PROGRAM("/usr/bin/wireguard-go");      \
  QUARN_REQUIRE_PROGRAM("/usr/bin/wg");                \
  QUARN_REQUIRE_ROOT("a network namespace with a wireguard-go interface")

namespace quarn::wg {

inline constexpr std::uint16_t kGoPort = 51820;
inline constexpr std::uint16_t kOurPort = 51821;
inline const IpAddr kGoV4 = IpAddr::v4(10, 99, 0, 1);
inline const IpAddr kOurV4 = IpAddr::v4(10, 99, 0, 2);
inline const IpAddr kGoV6 = *IpAddr::parse("fd99::1");
inline const IpAddr kOurV6 = *IpAddr::parse("fd99::2");

inline std::string b64(const Key& k) { return base64_encode(std::span<const std::uint8_t>(k.data(), k.size())); }

// A wireguard-go interface with our tunnel as its one peer.
class GoPeer {
 public:
  GoPeer(const Key& our_public, const std::optional<Key>& psk, bool with_endpoint) {
    if (!test::link_up("lo")) return;
    name_ = "wgq" + std::to_string(::getpid() % 100000);
    private_key_ = x25519_generate();
    public_key_ = x25519_public(private_key_);
    log_ = "/tmp/quarn-wgq-" + std::to_string(::getpid()) + ".log";
    process_ = std::make_unique<test_support::PeerProcess>("/usr/bin/wireguard-go",
                                                           std::vector<std::string>{"wireguard-go", "-f", name_}, log_);
    // wireguard-go makes the device first and its control socket after it;
    // `wg set` before the socket exists talks to the kernel instead and fails.
    const std::string control = "/var/run/wireguard/" + name_ + ".sock";
    up_ = test_support::wait_until(
              [&] {
                return (::if_nametoindex(name_.c_str()) != 0 && ::access(control.c_str(), F_OK) == 0) ||
                       process_->exited();
              },
              std::chrono::seconds(15)) &&
          !process_->exited();
    if (!up_) return;
    key_file_ = "/tmp/quarn-wgq-" + std::to_string(::getpid()) + ".key";
    psk_file_ = key_file_ + ".psk";
    write_secret(key_file_, b64(private_key_));
    std::string cmd = "/usr/bin/wg set " + name_ + " private-key " + key_file_ + " listen-port " +
                      std::to_string(kGoPort) + " peer " + b64(our_public) + " allowed-ips 10.99.0.2/32,fd99::2/128";
    if (psk) {
      write_secret(psk_file_, b64(*psk));
      cmd += " preshared-key " + psk_file_;
    }
    if (with_endpoint) cmd += " endpoint 127.0.0.1:" + std::to_string(kOurPort);
    up_ = run_ok(cmd) && run_ok("/usr/sbin/ip addr add 10.99.0.1/24 dev " + name_) &&
          run_ok("/usr/sbin/ip -6 addr add fd99::1/64 dev " + name_ + " nodad") && run_ok("/usr/sbin/ip link set " + name_ + " up");
  }
  ~GoPeer() {
    process_.reset();  // SIGTERM to its pid
    ::unlink(key_file_.c_str());
    ::unlink(psk_file_.c_str());
    ::unlink(log_.c_str());
  }
  bool up() const { return up_; }
  const Key& public_key() const { return public_key_; }
  const std::string& name() const { return name_; }
  std::string log() const {
    return quarn::test_support::slurp_file(log_);
  }

 private:
  static void write_secret(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string line = text + "\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }
  static bool run_ok(const std::string& cmd) {
    const auto r = test_support::run_command(cmd, true);
    if (r.exit_code != 0) ADD_FAILURE() << cmd << ": " << r.out;
    return r.exit_code == 0;
  }

  std::string name_, log_, key_file_, psk_file_;
  Key private_key_{}, public_key_{};
  std::unique_ptr<test_support::PeerProcess> process_;
  bool up_ = false;
};

}  // namespace quarn::wg
