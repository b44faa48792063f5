// The fingerprint backend's costs beside their baselines, in one run:
// ML-KEM-768 key generation, encapsulation and decapsulation and ML-DSA-65
// verification in microseconds beside an X25519 key generation and exchange
// (the classic half of the hybrid key share). Each post-quantum row prints
// its ratio to the X25519 exchange measured in the same run.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <chrono>
#include <memory>

#include "crypto/mldsa.h"
#include "crypto/mlkem.h"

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

}  // namespace
