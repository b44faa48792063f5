#pragma once
// The programs, modules and rights an end-to-end test needs before it can
// run. When the run requires its peers (QUARN_REQUIRE_PEERS=1, which
// `make test` and so CI set), a missing one fails the test with a message
// naming it and the Debian package that provides it; any other run skips
// the test with the same message, and ctest reports the skip.
//
//   QUARN_REQUIRE_PROGRAM("/usr/bin/curl");
//   QUARN_REQUIRE_PYTHON_MODULE("socks");
//   QUARN_REQUIRE_ROOT("a network namespace");
//   QUARN_MISSING("why the test cannot run");  // for any other precondition
//
// The macros return from the calling test body or SetUp (void functions).

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/support/run_command.h"

namespace quarn::test_support {

// True when a missing peer fails the run instead of skipping.
inline bool peers_required() {
  const char* v = std::getenv("QUARN_REQUIRE_PEERS");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

struct ProvidedBy {
  std::string_view name;  // program file name, Python module or Perl module
  std::string_view package;
};

// Who provides what the tests start; scripts/install-deps installs each.
inline constexpr ProvidedBy kProviders[] = {
    {"curl", "curl"},
    {"openssl", "openssl"},
    {"nginx", "nginx-light"},
    {"dnsmasq", "dnsmasq-base"},
    {"dnsdist", "dnsdist"},
    {"unbound", "unbound"},
    {"microsocks", "microsocks"},
    {"danted", "dante-server"},
    {"tinyproxy", "tinyproxy"},
    {"squid", "squid"},
    {"nghttpx", "nghttp2-proxy"},
    {"basic_ncsa_auth", "squid"},
    {"stunnel4", "stunnel4"},
    {"trojan", "trojan"},
    {"v2ray", "v2ray"},
    {"b3sum", "b3sum"},
    {"socat", "socat"},
    {"wireguard-go", "wireguard-go"},
    {"wg", "wireguard-tools"},
    {"iperf3", "iperf3"},
    {"ping", "iputils-ping"},
    {"strace", "strace"},
    {"dig", "bind9-dnsutils (dnsutils)"},
    {"kdig", "knot-dnsutils"},
    {"dnsperf", "dnsperf"},
    {"nft", "nftables"},
    {"ip", "iproute2"},
    {"setpriv", "util-linux"},
    {"unshare", "util-linux"},
    {"gtlsclient", "ngtcp2-client"},
    {"bssl-tool", "android-boringssl"},
    {"promtool", "prometheus"},
    {"prometheus_client", "python3-prometheus-client"},
    {"quic_peer", "golang-go and golang-github-lucas-clemente-quic-go-dev, built with the tests"},
    {"hy2_server", "golang-go and golang-github-lucas-clemente-quic-go-dev, built with the tests"},
    {"tuic_server", "golang-go, golang-github-lucas-clemente-quic-go-dev and golang-lukechampine-blake3-dev, built with the tests"},
    {"protoc", "protobuf-compiler"},
    {"python3", "python3"},
    {"tmux", "tmux"},
    {"chromium", "chromium"},
    {"perl", "perl"},
    {"yaml", "python3-yaml"},
    {"dns", "python3-dnspython"},
    {"socks", "python3-socks"},
    {"h2", "python3-h2"},
    {"websockets", "python3-websockets"},
    {"cryptography", "python3-cryptography"},
    {"MaxMind::DB::Writer::Tree", "libmaxmind-db-writer-perl"},
    {"org.gnome.system.proxy", "gsettings-desktop-schemas"},
};

// The package providing `name` (a path's last component is looked up).
inline std::string package_providing(std::string_view name) {
  const auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  for (const auto& p : kProviders) {
    if (p.name == name) return std::string(p.package);
  }
  return "unknown; add it to kProviders in tests/support/required_peer.h";
}

inline std::string missing_text(std::string_view what, std::string_view name) {
  return std::string(what) + " is missing (Debian package " + package_providing(name) + ")";
}

// Why the program at `path` cannot be run, or empty when it can.
inline std::string missing_program(std::string_view path) {
  const std::string p(path);
  if (!p.empty() && p.find("NOTFOUND") == std::string::npos && ::access(p.c_str(), X_OK) == 0) return {};
  return missing_text(p.empty() ? std::string("a program") : p, path);
}

// Whether `command` exits with 0; asked once per process (loading a
// module takes seconds on a busy machine).
inline bool command_succeeds(const std::string& command) {
  static std::mutex mutex;
  static std::map<std::string, bool> known;
  std::lock_guard lock(mutex);
  const auto it = known.find(command);
  if (it != known.end()) return it->second;
  return known[command] = run_command(command).exit_code == 0;
}

// Why /usr/bin/python3 cannot import `module`, or empty when it can.
inline std::string missing_python_module(std::string_view module) {
  if (const auto m = missing_program("/usr/bin/python3"); !m.empty()) return m;
  const std::string m(module);
  if (command_succeeds("/usr/bin/python3 -c 'import " + m + "'")) return {};
  return missing_text("the Python module " + m, module);
}

// Why /usr/bin/perl cannot load `module`, or empty when it can.
inline std::string missing_perl_module(std::string_view module) {
  if (const auto m = missing_program("/usr/bin/perl"); !m.empty()) return m;
  const std::string m(module);
  if (command_succeeds("/usr/bin/perl -M" + m + " -e 1")) return {};
  return missing_text("the Perl module " + m, module);
}

// Why the test cannot act as root, or empty when it can.
inline std::string missing_root(std::string_view for_what) {
  if (::geteuid() == 0) return {};
  return "needs root for " + std::string(for_what);
}

}  // namespace quarn::test_support

// Fails (peers required) or skips the current test with `message`.
#define QUARN_MISSING(message)                                                                \
  do {                                                                                        \
    if (::quarn::test_support::peers_required()) {                                            \
      GTEST_FAIL() << (message) << " (QUARN_REQUIRE_PEERS is set: every peer must be present)"; \
    } else {                                                                                  \
      GTEST_SKIP() << (message);                                                              \
    }                                                                                         \
  } while (0)

#define QUARN_REQUIRE_(missing_expr)               \
  do {                                             \
    const std::string quarn_missing_ = missing_expr; \
    if (!quarn_missing_.empty()) QUARN_MISSING(quarn_missing_); \
  } while (0)

#define QUARN_REQUIRE_PROGRAM(path) QUARN_REQUIRE_(::quarn::test_support::missing_program(path))
#define QUARN_REQUIRE_PYTHON_MODULE(module) QUARN_REQUIRE_(::quarn::test_support::missing_python_module(module))
#define QUARN_REQUIRE_PERL_MODULE(module) QUARN_REQUIRE_(::quarn::test_support::missing_perl_module(module))
#define QUARN_REQUIRE_ROOT(for_what) QUARN_REQUIRE_(::quarn::test_support::missing_root(for_what))
