// The fingerprint backend's costs beside their baselines, in one run:
// ML-KEM-768 key generation, encapsulation and decapsulation and ML-DSA-65
// verification in microseconds beside an X25519 key generation and exchange
// (the classic half of the hybrid key share). Each post-quantum row prints
// its ratio to the X25519 exchange measured in the same run.
//
// Then the TLS layer against one in-process OpenSSL server on loopback:
// full handshakes per second with the chrome profile (which also makes the
// hybrid share) and the firefox profile beside the general backend, and the
// bulk write rate of a BoringSSL stream beside a general one. Each row
// prints its ratio to the general backend's row of the same run.

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <signal.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/mldsa.h"
#include "crypto/mlkem.h"
#include "bench/tls_rates.h"
#include "tests/support/peer_process.h"
#include "tests/support/run_task.h"
#include "tests/transport/test_pki.h"
#include "tests/transport/tls_test_peers.h"
#include "transport/tls_config.h"
#include "transport/tls_roots.h"

namespace {

using namespace quarn::crypto;

double& x25519_seconds() {
  static double s = 0;
  return s;
}

void report_ratio(benchmark::State& state, double seconds) {
  state.counters["us"] = seconds * 1e6;
  if (x25519_seconds() > 0) state.counters["x_x25519"] = seconds / x25519_seconds();
}

double per_iteration(benchmark::State& state, std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
         static_cast<double>(state.iterations());
}

// Key generation plus one exchange with a fixed peer: the work one X25519
// key share costs a client.
void BM_X25519_KeygenAndDerive(benchmark::State& state) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr),
                                                                   EVP_PKEY_CTX_free);
  EVP_PKEY_keygen_init(kctx.get());
  EVP_PKEY* peer = nullptr;
  EVP_PKEY_keygen(kctx.get(), &peer);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    EVP_PKEY* mine = nullptr;
    EVP_PKEY_keygen(kctx.get(), &mine);
    EVP_PKEY_CTX* d = EVP_PKEY_CTX_new(mine, nullptr);
    EVP_PKEY_derive_init(d);
    EVP_PKEY_derive_set_peer(d, peer);
    unsigned char secret[32];
    size_t len = sizeof secret;
    EVP_PKEY_derive(d, secret, &len);
    benchmark::DoNotOptimize(secret);
    EVP_PKEY_CTX_free(d);
    EVP_PKEY_free(mine);
  }
  x25519_seconds() = per_iteration(state, start);
  state.counters["us"] = x25519_seconds() * 1e6;
  EVP_PKEY_free(peer);
}
BENCHMARK(BM_X25519_KeygenAndDerive)->MinTime(0.5);

void BM_MlKem768_Keygen(benchmark::State& state) {
  mlkem768::Seed d{}, z{};
  mlkem768::EncapsKey ek;
  mlkem768::DecapsKey dk;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ++d[0];
    mlkem768::keygen(d, z, ek, dk);
    benchmark::DoNotOptimize(ek);
  }
  report_ratio(state, per_iteration(state, start));
}
BENCHMARK(BM_MlKem768_Keygen)->MinTime(0.5);

void BM_MlKem768_Encaps(benchmark::State& state) {
  mlkem768::Seed d{}, z{}, m{};
  mlkem768::EncapsKey ek;
  mlkem768::DecapsKey dk;
  mlkem768::keygen(d, z, ek, dk);
  mlkem768::Ciphertext ct;
  mlkem768::SharedKey key;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ++m[0];
    mlkem768::encaps(ek, m, ct, key);
    benchmark::DoNotOptimize(key);
  }
  report_ratio(state, per_iteration(state, start));
}
BENCHMARK(BM_MlKem768_Encaps)->MinTime(0.5);

void BM_MlKem768_Decaps(benchmark::State& state) {
  mlkem768::Seed d{}, z{}, m{};
  mlkem768::EncapsKey ek;
  mlkem768::DecapsKey dk;
  mlkem768::keygen(d, z, ek, dk);
  mlkem768::Ciphertext ct;
  mlkem768::SharedKey key;
  mlkem768::encaps(ek, m, ct, key);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    mlkem768::decaps(dk, ct, key);
    benchmark::DoNotOptimize(key);
  }
  report_ratio(state, per_iteration(state, start));
}
BENCHMARK(BM_MlKem768_Decaps)->MinTime(0.5);

void BM_MlDsa65_Verify(benchmark::State& state) {
  mldsa65::Seed xi{};
  mldsa65::PublicKey pk;
  mldsa65::SecretKey sk;
  mldsa65::keygen(xi, pk, sk);
  const std::uint8_t msg[64] = {};
  const auto sig = mldsa65::sign(sk, msg, {});
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(mldsa65::verify(pk, msg, {}, *sig));
  }
  report_ratio(state, per_iteration(state, start));
}
BENCHMARK(BM_MlDsa65_Verify)->MinTime(0.5);

// ---- the TLS layer ----------------------------------------------------------

using quarn::ByteSpan;
using quarn::ConnPtr;
using quarn::ConstByteSpan;
using quarn::Task;
using quarn::transport::TlsConfig;
using quarn::transport::TlsLayer;
using quarn::transport::testing::TestPki;

// A peer that leaves first must not end the run.
const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// An OpenSSL server on 127.0.0.1 with the test leaf: one connection at a
// time, each handshaken and then read to its end.
class SinkServer {
 public:
  SinkServer() {
    const auto& pki = TestPki::get();
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cert_bio = BIO_new_mem_buf(pki.leaf.cert_pem.data(), static_cast<int>(pki.leaf.cert_pem.size()));
    BIO* key_bio = BIO_new_mem_buf(pki.leaf.key_pem.data(), static_cast<int>(pki.leaf.key_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    BIO* chain_bio =
        BIO_new_mem_buf(pki.intermediate.cert_pem.data(), static_cast<int>(pki.intermediate.cert_pem.size()));
    X509* intermediate = PEM_read_bio_X509(chain_bio, nullptr, nullptr, nullptr);
    SSL_CTX_add1_chain_cert(ctx_, intermediate);
    X509_free(intermediate);
    BIO_free(chain_bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
    fd_ = quarn::test_support::bound_socket(SOCK_STREAM, port_);
    ::listen(fd_, 64);
    thread_ = std::thread([this] { serve(); });
  }
  ~SinkServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    std::vector<char> buf(1 << 16);
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        while (SSL_read(ssl, buf.data(), static_cast<int>(buf.size())) > 0) {
        }
      }
      SSL_free(ssl);
      ::close(c);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

SinkServer& sink_server() {
  static SinkServer server;
  return server;
}

// An empty fingerprint names the general backend.
TlsLayer layer_for(const std::string& fingerprint) {
  static const bool trusted = static_cast<bool>(quarn::transport::add_test_root(TestPki::get().root.der));
  (void)trusted;
  TlsConfig c;
  c.sni = "localhost";
  if (!fingerprint.empty()) c.fingerprint = fingerprint;
  auto layer = TlsLayer::create(c);
  if (!layer) throw std::runtime_error(layer.error().to_string());
  return std::move(*layer);
}

std::map<std::string, double>& general_rates() {
  static std::map<std::string, double> rates;
  return rates;
}

void report_tls(benchmark::State& state, const std::string& row, const std::string& fingerprint, double rate) {
  if (fingerprint.empty()) {
    general_rates()[row] = rate;
  } else if (auto it = general_rates().find(row); it != general_rates().end() && it->second > 0) {
    state.counters["x_general"] = rate / it->second;
  }
}

const char* const kBackends[] = {"", "chrome", "firefox"};

void BM_TlsHandshake(benchmark::State& state) {
  const std::string fingerprint = kBackends[state.range(0)];
  state.SetLabel(fingerprint.empty() ? "general" : fingerprint);
  const double rate = quarn::bench::handshake_rate(state, layer_for(fingerprint), sink_server().port());
  if (rate >= 0) report_tls(state, "handshake", fingerprint, rate);
}
BENCHMARK(BM_TlsHandshake)->DenseRange(0, 2)->MinTime(1.0)->UseRealTime();

void BM_TlsBulkWrite(benchmark::State& state) {
  const std::string fingerprint = kBackends[state.range(0)];
  state.SetLabel(fingerprint.empty() ? "general" : fingerprint);
  const double rate = quarn::bench::bulk_write_rate(state, layer_for(fingerprint), sink_server().port());
  if (rate >= 0) report_tls(state, "bulk", fingerprint, rate);
}
BENCHMARK(BM_TlsBulkWrite)->DenseRange(0, 2)->MinTime(1.0)->UseRealTime();

}  // namespace
