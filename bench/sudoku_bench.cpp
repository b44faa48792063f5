// The Sudoku record codec: encode and decode MB/s and wire bytes per
// payload byte for each protection x downlink (pure, packed) x padding
// (0/0, 10/30, 100/100), each as a ratio to sealing or opening the same
// records with OpenSSL alone in the same run; and building one table
// against a naive build (every combination checked against every grid),
// whose result is checked equal.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <string>
#include <map>
#include <stdexcept>
#include <vector>

#include "proxy/sudoku/codec.h"
#include "proxy/sudoku/tables.h"

namespace {

using namespace quarn;
using namespace quarn::sudoku;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kTotal = 4u << 20;
constexpr std::size_t kWrite = 16384;
const Key32 kA = [] { Key32 k{}; k[0] = 1; return k; }();
const Key32 kB = [] { Key32 k{}; k[0] = 2; return k; }();

const std::shared_ptr<const TablePair>& pair() {
  static const auto p = (*build_table_pairs("bench-key", "prefer_entropy", "", {}))[0];
  return p;
}

Bytes payload() {
  Bytes b(kTotal);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  return b;
}

AeadMethod method_of(std::int64_t m) { return static_cast<AeadMethod>(m); }

std::map<std::int64_t, double>& seal_rates() {
  static std::map<std::int64_t, double> r;
  return r;
}
std::map<std::int64_t, double>& open_rates() {
  static std::map<std::int64_t, double> r;
  return r;
}

// The baseline: the same records sealed and opened with OpenSSL alone
// (for "none", a copy).
void BM_PlainRecords(benchmark::State& state) {
  const AeadMethod m = method_of(state.range(0));
  const Bytes data = payload();
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* c = m == AeadMethod::Aes128Gcm ? EVP_aes_128_gcm() : EVP_chacha20_poly1305();
  const Key32 key = epoch_key(kA, 1, m);
  std::array<std::uint8_t, 12> nonce{};
  Bytes sealed(kWrite + 16), opened(kWrite);
  double seal_s = 0, open_s = 0;
  for (auto _ : state) {
    for (std::size_t at = 0; at < data.size(); at += kWrite) {
      auto t0 = std::chrono::steady_clock::now();
      int n = 0;
      if (m == AeadMethod::None) {
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), kWrite, sealed.begin());
      } else {
        EVP_EncryptInit_ex(enc, c, nullptr, key.data(), nonce.data());
        EVP_EncryptUpdate(enc, nullptr, &n, nonce.data(), 12);
        EVP_EncryptUpdate(enc, sealed.data(), &n, data.data() + at, static_cast<int>(kWrite));
        EVP_EncryptFinal_ex(enc, sealed.data() + kWrite, &n);
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + kWrite);
      }
      auto t1 = std::chrono::steady_clock::now();
      if (m == AeadMethod::None) {
        std::copy_n(sealed.begin(), kWrite, opened.begin());
      } else {
        EVP_DecryptInit_ex(dec, c, nullptr, key.data(), nonce.data());
        EVP_DecryptUpdate(dec, nullptr, &n, nonce.data(), 12);
        EVP_DecryptUpdate(dec, opened.data(), &n, sealed.data(), static_cast<int>(kWrite));
        EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + kWrite);
        if (EVP_DecryptFinal_ex(dec, opened.data() + kWrite, &n) != 1) throw std::runtime_error("open failed");
      }
      auto t2 = std::chrono::steady_clock::now();
      seal_s += std::chrono::duration<double>(t1 - t0).count();
      open_s += std::chrono::duration<double>(t2 - t1).count();
    }
    benchmark::DoNotOptimize(opened.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  const double mb = static_cast<double>(state.iterations() * kTotal) / 1e6;
  seal_rates()[state.range(0)] = mb / seal_s;
  open_rates()[state.range(0)] = mb / open_s;
  state.counters["seal_MBps"] = mb / seal_s;
  state.counters["open_MBps"] = mb / open_s;
}

// The downlink of a packed server: six bits per hint, the marker after
// each write's last partial hint.
void pack(const Table& t, ConstByteSpan in, Bytes& out) {
  std::uint32_t bits = 0;
  int n = 0;
  for (std::uint8_t b : in) {
    bits = bits << 8 | b;
    n += 8;
    while (n >= 6) {
      n -= 6;
      out.push_back(t.encode_map[(bits >> n) & 63]);
    }
    bits &= (1u << n) - 1;
  }
  if (n > 0) {
    out.push_back(t.encode_map[(bits << (6 - n)) & 63]);
    out.push_back(t.marker);
  }
}

// range(0): protection; range(1): packed downlink; range(2): padding 0, 10-30, 100.
void BM_Codec(benchmark::State& state) {
  const AeadMethod m = method_of(state.range(0));
  const bool packed = state.range(1) != 0;
  const std::uint8_t lo = state.range(2) == 1 ? 10 : static_cast<std::uint8_t>(state.range(2));
  const std::uint8_t hi = state.range(2) == 1 ? 30 : static_cast<std::uint8_t>(state.range(2));
  const Bytes data = payload();
  double enc_s = 0, dec_s = 0;
  std::size_t wire = 0;
  for (auto _ : state) {
    SudokuCodec tx(m, pair(), lo, hi, true, kA, kB);
    // The receiver decodes what a server sends: hints of the same records
    // (pure) or their packed form.
    SudokuCodec rx(m, pair(), 0, 0, !packed, kB, kA);
    SudokuCodec record_view(AeadMethod::None, pair(), 0, 0, true, kA, kA);
    Bytes hints, back, records, down;
    wire = 0;
    for (std::size_t at = 0; at < data.size(); at += kWrite) {
      hints.clear();
      auto t0 = std::chrono::steady_clock::now();
      auto n = tx.encode(ConstByteSpan(data.data() + at, kWrite), hints);
      auto t1 = std::chrono::steady_clock::now();
      enc_s += std::chrono::duration<double>(t1 - t0).count();
      if (!n || *n != kWrite) throw std::runtime_error("encode failed");
      wire += hints.size();
      if (packed) {
        records.clear();
        (void)record_view.decode(hints, records);
        down.clear();
        pack(*pair()->down, records, down);
      } else {
        down = hints;
      }
      back.clear();
      auto t2 = std::chrono::steady_clock::now();
      auto d = rx.decode(down, back);
      auto t3 = std::chrono::steady_clock::now();
      dec_s += std::chrono::duration<double>(t3 - t2).count();
      if (!d || back.size() != kWrite) throw std::runtime_error("decode failed");
    }
  }
  const double mb = static_cast<double>(state.iterations() * kTotal) / 1e6;
  state.counters["encode_MBps"] = mb / enc_s;
  state.counters["decode_MBps"] = mb / dec_s;
  state.counters["wire_per_byte"] = static_cast<double>(wire) / static_cast<double>(kTotal);
  if (seal_rates().contains(state.range(0))) {
    state.counters["encode_ratio_to_seal"] = (mb / enc_s) / seal_rates()[state.range(0)];
    state.counters["decode_ratio_to_open"] = (mb / dec_s) / open_rates()[state.range(0)];
  }
}

// Tuples of every byte value, found by checking each combination against
// all 288 grids (as the tables' definition reads).
std::array<std::vector<std::uint32_t>, 256> naive_tuples(std::string_view key, const Table& layout) {
  const StaticTables& st = static_tables();
  const auto order = shuffled_grid_order(key);
  std::array<std::vector<std::uint32_t>, 256> out;
  for (unsigned b = 0; b < 256; ++b) {
    const Grid& g = st.grids[order[b]];
    for (const Combination& c : st.combinations) {
      int matches = 0;
      for (const Grid& o : st.grids) {
        if (o[c[0]] == g[c[0]] && o[c[1]] == g[c[1]] && o[c[2]] == g[c[2]] && o[c[3]] == g[c[3]] && ++matches > 1) break;
      }
      if (matches != 1) continue;
      std::uint32_t tuple = 0;
      for (int k = 0; k < 4; ++k) {
        tuple |= std::uint32_t{layout.encode_map[(g[c[static_cast<std::size_t>(k)]] - 1u) * 16u + c[static_cast<std::size_t>(k)]]}
                 << (8 * k);
      }
      out[b].push_back(tuple);
    }
  }
  return out;
}

// Seconds per indexed build, for the naive build's ratio.
double& fast_build_seconds() {
  static double s = 0;
  return s;
}

void BM_TableBuild(benchmark::State& state) {
  (void)static_tables();
  int i = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto t = Table::build("table-key-" + std::to_string(i++), "entropy", "");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!t) throw std::runtime_error("build failed");
    benchmark::DoNotOptimize(t->get());
  }
  fast_build_seconds() = seconds / static_cast<double>(state.iterations());
}

void BM_TableBuildNaive(benchmark::State& state) {
  auto fast = Table::build("naive-key", "entropy", "");
  if (!fast) throw std::runtime_error("build failed");
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto tuples = naive_tuples("naive-key", **fast);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (tuples != (*fast)->encodings) throw std::runtime_error("naive and indexed tables differ");
    benchmark::DoNotOptimize(tuples.data());
  }
  if (fast_build_seconds() > 0) {
    state.counters["indexed_speedup"] = seconds / static_cast<double>(state.iterations()) / fast_build_seconds();
  }
}

BENCHMARK(BM_PlainRecords)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Codec)
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {0, 1, 100}})
    ->ArgNames({"aead", "packed", "padding"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(BM_TableBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableBuildNaive)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
