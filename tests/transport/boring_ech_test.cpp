// Encrypted Client Hello on the fingerprint backend against BoringSSL's own
// test server (`bssl-tool server`, package android-boringssl, in a process
// of its own) with keys made by `bssl-tool generate-ech`.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/proxy.h"
#include "tests/support/peer_process.h"
#include "tests/support/run_task.h"
#include "tests/transport/test_pki.h"
#include "tests/transport/tls_test_peers.h"
#include "transport/boring_tls.h"
#include "transport/tls_config.h"
#include "tests/support/files.h"

namespace quarn::transport {
namespace {

using test_support::run;
using testing::TempDir;
using testing::TestPki;

constexpr const char* kBssl = "/usr/bin/bssl-tool";

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  const std::string bytes = quarn::test_support::slurp_file(path);
  return {bytes.begin(), bytes.end()};
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// One ECH key with the public name "localhost".
struct EchKey {
  std::string config_path;  // one ECHConfig, for the server
  std::string key_path;
  std::vector<std::uint8_t> list;  // the ECHConfigList a client is given
};

EchKey make_ech_key(const TempDir& dir, int id) {
  const std::string base = (dir.path() / ("ech" + std::to_string(id))).string();
  const std::string cmd = std::string(kBssl) + " generate-ech -out-ech-config-list " + base + ".list -out-ech-config " +
                          base + ".config -out-private-key " + base + ".key -public-name localhost -config-id " +
                          std::to_string(id);
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("bssl-tool generate-ech failed");
  return {base + ".config", base + ".key", read_bytes(base + ".list")};
}

// `bssl-tool server` with the test leaf for localhost, accepting ECH with
// `key` (and sending it as the retry configuration otherwise).
class BsslServer {
 public:
  BsslServer(const TempDir& dir, const EchKey& key) {
    const auto& pki = TestPki::get();
    const std::string cert = dir.write("chain.pem", pki.leaf.cert_pem + pki.intermediate.cert_pem);
    const std::string leaf_key = dir.write("leaf.key", pki.leaf.key_pem);
    port_ = test_support::free_port();
    process_.emplace(kBssl,
                     std::vector<std::string>{"bssl-tool", "server", "-accept", std::to_string(port_), "-key", leaf_key,
                                              "-cert", cert, "-ech-key", key.key_path, "-ech-config", key.config_path,
                                              "-loop"},
                     (dir.path() / ("server-" + std::to_string(port_) + ".log")).string());
    test_support::wait_for_tcp(*process_, port_, "bssl-tool server");
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  std::optional<test_support::PeerProcess> process_;
};

// Keeps what the handshake reports about ECH.
class EchSink final : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Event& event) override {
    std::lock_guard lock(mu_);
    for (const auto& f : event.fields) {
      if (f.key == "ech_accepted") accepted_.push_back(f.value);
    }
  }
  std::vector<std::string> accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> accepted_;
};

struct SinkGuard {
  explicit SinkGuard(log::Sink* s) { log::set_sink(s); }
  ~SinkGuard() { log::set_sink(nullptr); }
};

TlsConfig ech_config(const std::vector<std::uint8_t>& list, bool verify) {
  TlsConfig c;
  c.sni = "localhost";
  c.fingerprint = "chrome";
  c.ech = list;
  if (verify) {
    c.additional_roots.push_back(TestPki::get().root.der);
  } else {
    c.skip_cert_verify = true;
  }
  return c;
}

// Connects once; empty on success, else the error text.
Task<std::string> handshake(const TlsLayer& layer, std::uint16_t port) {
  auto lower = co_await testing::dial(port);
  if (!lower) co_return lower.error().to_string();
  auto conn = co_await layer.connect(std::move(lower).value());
  co_return conn ? std::string() : conn.error().to_string();
}

std::optional<std::vector<std::uint8_t>> current_list(const TlsLayer& layer) {
  const auto* pending = std::get_if<BoringTlsPending>(&layer.inner());
  if (pending == nullptr) return std::nullopt;
  auto inner = pending->lazy->get();
  if (!inner) return std::nullopt;
  return boring_ech_list(**inner);
}

class BoringEch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto missing = test_support::missing_program(kBssl); !missing.empty()) FAIL() << missing;
  }
  TempDir dir_;
};

TEST_F(BoringEch, AcceptedByTheServerHoldingTheKey) {
  const EchKey key = make_ech_key(dir_, 1);
  BsslServer server(dir_, key);
  EchSink sink;
  SinkGuard guard(&sink);
  auto layer = TlsLayer::create(ech_config(key.list, true));
  ASSERT_TRUE(layer) << layer.error().to_string();
  EXPECT_EQ(run(handshake(*layer, server.port())), "");
  EXPECT_EQ(sink.accepted(), std::vector<std::string>{"true"});
}

// A server holding another key rejects ECH and names its own configuration.
// With the public name verified the layer takes it: the first connect fails
// naming it, the second is accepted. Without verification nothing changes.
TEST_F(BoringEch, RejectionRotatesOnlyAfterAVerifiedOuterHandshake) {
  const EchKey held = make_ech_key(dir_, 2);
  const EchKey stale = make_ech_key(dir_, 3);
  BsslServer server(dir_, held);
  {
    EchSink sink;
    SinkGuard guard(&sink);
    auto layer = TlsLayer::create(ech_config(stale.list, true));
    ASSERT_TRUE(layer) << layer.error().to_string();
    const std::string first = run(handshake(*layer, server.port()));
    EXPECT_EQ(first.rfind("tls handshake: boring TLS handshake (ECH rejected; retry_configs=" + hex(held.list) + "): ", 0),
              0u)
        << first;
    EXPECT_EQ(current_list(*layer), std::optional(held.list));
    EXPECT_EQ(run(handshake(*layer, server.port())), "");
    EXPECT_EQ(sink.accepted(), std::vector<std::string>{"true"});
  }
  {
    auto layer = TlsLayer::create(ech_config(stale.list, false));
    ASSERT_TRUE(layer) << layer.error().to_string();
    for (int attempt = 0; attempt < 2; ++attempt) {
      const std::string r = run(handshake(*layer, server.port()));
      EXPECT_EQ(r.rfind("tls handshake: boring TLS handshake: ", 0), 0u) << attempt << ": " << r;
      EXPECT_EQ(r.find("retry_configs"), std::string::npos) << r;
    }
    EXPECT_EQ(current_list(*layer), std::optional(stale.list));
  }
}

}  // namespace
}  // namespace quarn::transport
