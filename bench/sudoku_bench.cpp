// The Sudoku record codec: encode and decode MB/s and wire bytes per
// payload byte for each protection x downlink (pure, packed) x padding
// (0/0, 10/30, 100/100), each as a ratio to sealing or opening the same
// records with OpenSSL alone in the same run; and building one table
// against a naive build (every combination checked against every grid),
// whose result is checked equal. Then a checked bulk download through the
// outbound and the Go test server (tests/proxy/sudoku/sudoku_server.go):
// raw, behind the legacy mask, eight streams on one multiplexed session, and
// the stream and poll masks, each as a ratio to plain loopback TCP from the
// same source in the same run.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <string>
#include <map>
#include <stdexcept>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "bench/tcp_peer.h"
#include "common/dial.h"
#include "proxy/sudoku/adapter.h"
#include "proxy/sudoku/codec.h"
#include "proxy/sudoku/tables.h"
#include "tests/proxy/sudoku/sudoku_peer.h"
#include "tests/support/run_task.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include "transport/socket_conn.h"

namespace {

using namespace quarn;
using namespace quarn::sudoku;
using Bytes = std::vector<std::uint8_t>;

// Measures the codec, the table build and whole downloads, keeping each baseline's result in a
// function-local static that a later benchmark divides by. Record rates go from BM_PlainRecords to
// BM_Codec, build seconds from BM_TableBuild to BM_TableBuildNaive, and the loopback rate from
// BM_BulkPlainTcp to BM_BulkSudoku. The baselines therefore have to run first; when one was
// filtered out, the ratio counters are left off. The downloads run on one shared event loop, and
// both ends compute the expected bytes from the offset alone. A failed operation or a mismatch
// throws instead of yielding a figure.
constexpr std::size_t kTotal = 4u << 20;
// One write is one record in the loops below. They step by this size without clamping the last
// piece, so kTotal has to stay a multiple of it (here 256 writes).
constexpr std::size_t kWrite = 16384;
const Key32 kA = [] { Key32 k{}; k[0] = 1; return k; }();
const Key32 kB = [] { Key32 k{}; k[0] = 2; return k; }();

const std::shared_ptr<const TablePair>& pair() {
  // Built on the first call and then shared by the codecs of BM_Codec, so table building stays out
  // of their timings.
  static const auto p = (*build_table_pairs("bench-key", "prefer_entropy", "", {}))[0];
  return p;
}

Bytes payload() {
  Bytes b(kTotal);
  // The multiplication alone repeats after 256 bytes; the shift adds one more per 512 bytes. Byte
  // 0 is 0, while byte 512 is 0 + 1 = 1.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  return b;
}

AeadMethod method_of(std::int64_t m) { return static_cast<AeadMethod>(m); }

std::map<std::int64_t, double>& seal_rates() {
  // Keyed by the benchmark's protection argument, the same number BM_Codec gets as range(0), so a
  // lookup finds the baseline of the same method.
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
  // Sealing needs 16 bytes beyond the payload for the tag, which is stored right after the
  // ciphertext.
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
        // A null output makes this call take its input as associated data. The opening side has to
        // feed the same 12 bytes, or the tag does not verify.
        EVP_EncryptUpdate(enc, nullptr, &n, nonce.data(), 12);
        EVP_EncryptUpdate(enc, sealed.data(), &n, data.data() + at, static_cast<int>(kWrite));
        EVP_EncryptFinal_ex(enc, sealed.data() + kWrite, &n);
        // The tag exists only after the final call, so it is fetched last. The final call itself
        // adds no ciphertext in these modes, which leaves the space at kWrite free for the tag.
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + kWrite);
      }
      auto t1 = std::chrono::steady_clock::now();
      if (m == AeadMethod::None) {
        std::copy_n(sealed.begin(), kWrite, opened.begin());
      } else {
        EVP_DecryptInit_ex(dec, c, nullptr, key.data(), nonce.data());
        EVP_DecryptUpdate(dec, nullptr, &n, nonce.data(), 12);
        EVP_DecryptUpdate(dec, opened.data(), &n, sealed.data(), static_cast<int>(kWrite));
        // The expected tag has to be set before the final call, because that call does the
        // comparison and returns 1 only on a match.
        EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + kWrite);
        if (EVP_DecryptFinal_ex(dec, opened.data() + kWrite, &n) != 1) throw std::runtime_error("open failed");
      }
      // t1 both ends the sealing and starts the opening, so the two sums split the loop body
      // without a gap.
      auto t2 = std::chrono::steady_clock::now();
      seal_s += std::chrono::duration<double>(t1 - t0).count();
      open_s += std::chrono::duration<double>(t2 - t1).count();
    }
    benchmark::DoNotOptimize(opened.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  const double mb = static_cast<double>(state.iterations() * kTotal) / 1e6;
  // Assigned, not added up: the library may call this function several times with growing
  // iteration counts, and the rate of the last run is the one that stays.
  seal_rates()[state.range(0)] = mb / seal_s;
  open_rates()[state.range(0)] = mb / open_s;
  state.counters["seal_MBps"] = mb / seal_s;
  state.counters["open_MBps"] = mb / open_s;
}

// The downlink of a packed server: six bits per hint, the marker after
// each write's last partial hint.
void pack(const Table& t, ConstByteSpan in, Bytes& out) {
  // Collects bits from the top down and emits six at a time. Bytes 0xAB 0xCD give 101010 (42) and
  // 111100 (60), leaving 1101; that is padded with zeros to 110100 (52) and followed by the
  // marker. An input whose length is a multiple of three ends on a hint boundary and gets no
  // marker.
  std::uint32_t bits = 0;
  int n = 0;
  for (std::uint8_t b : in) {
    bits = bits << 8 | b;
    n += 8;
    while (n >= 6) {
      n -= 6;
      out.push_back(t.encode_map[(bits >> n) & 63]);
    }
    // Drops the bits already sent. At most four remain, so the accumulator holds no more than 12
    // after the next byte.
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
  // An argument of 1 is a selector for the range 10 to 30; 0 and 100 are used directly as both
  // bounds.
  const std::uint8_t lo = state.range(2) == 1 ? 10 : static_cast<std::uint8_t>(state.range(2));
  const std::uint8_t hi = state.range(2) == 1 ? 30 : static_cast<std::uint8_t>(state.range(2));
  const Bytes data = payload();
  double enc_s = 0, dec_s = 0;
  std::size_t wire = 0;
  for (auto _ : state) {
    // The codecs are made anew for each iteration and kept for all its writes. The two keys are
    // swapped between tx and rx, so that what one side sends with is what the other receives with.
    SudokuCodec tx(m, pair(), lo, hi, true, kA, kB);
    // The receiver decodes what a server sends: hints of the same records
    // (pure) or their packed form.
    SudokuCodec rx(m, pair(), 0, 0, !packed, kB, kA);
    // Turns the hints back into record bytes without opening them: with no protection set, the
    // sealed records pass through as plain data, ready for pack().
    SudokuCodec record_view(AeadMethod::None, pair(), 0, 0, true, kA, kA);
    Bytes hints, back, records, down;
    // Reset per iteration, so at the end it holds the size of one pass and is divided by kTotal
    // without the iteration count.
    wire = 0;
    for (std::size_t at = 0; at < data.size(); at += kWrite) {
      hints.clear();
      auto t0 = std::chrono::steady_clock::now();
      auto n = tx.encode(ConstByteSpan(data.data() + at, kWrite), hints);
      auto t1 = std::chrono::steady_clock::now();
      enc_s += std::chrono::duration<double>(t1 - t0).count();
      // A short count is a failure too, since the loop moves on by a full kWrite regardless.
      if (!n || *n != kWrite) throw std::runtime_error("encode failed");
      wire += hints.size();
      // Packing stands between the two timed sections, so neither rate includes it.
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
  // Looked up before use because operator[] would insert a zero for a baseline that did not run.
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
    // The key decides which grid stands for a byte value: the shuffled order maps b to a grid
    // index.
    const Grid& g = st.grids[order[b]];
    for (const Combination& c : st.combinations) {
      int matches = 0;
      for (const Grid& o : st.grids) {
        // The grid itself is among those compared, so the count reaches at least 1. A second match
        // already rules the combination out, hence the early break.
        if (o[c[0]] == g[c[0]] && o[c[1]] == g[c[1]] && o[c[2]] == g[c[2]] && o[c[3]] == g[c[3]] && ++matches > 1) break;
      }
      if (matches != 1) continue;
      std::uint32_t tuple = 0;
      for (int k = 0; k < 4; ++k) {
        // A hint index is (value - 1) * 16 + cell: value 3 in cell 5 gives 2 * 16 + 5 = 37. The
        // first cell of the combination lands in the lowest byte of the tuple.
        tuple |= std::uint32_t{layout.encode_map[(g[c[static_cast<std::size_t>(k)]] - 1u) * 16u + c[static_cast<std::size_t>(k)]]}
                 << (8 * k);
      }
      // Tuples are kept in the order of the combinations. The caller compares whole vectors, so
      // the order counts as well as the content.
      out[b].push_back(tuple);
    }
  }
  return out;
}

// Seconds per indexed build, for the naive build's ratio.
double& fast_build_seconds() {
  // Zero means that no indexed build has been timed yet.
  static double s = 0;
  return s;
}

// The static tables are requested before the clock starts, which keeps any first-use cost out of
// the figure. The counter in the key gives each iteration a different table to build.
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
  // Built once, outside the timing. It supplies the hint layout to the naive build and the
  // encodings its result is compared with.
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


// ---- Bulk transfer ------------------------------------------------------------------------

constexpr std::size_t kBulk = 16u << 20;
constexpr const char* kBenchPrivate = "0200000000000000000000000000000000000000000000000000000000000000";
constexpr const char* kBenchCanonical = "c9a3f86aae465f0e56513864510f3997561fa2c9e85ea21dc2292309f3cd6022";

// Depends on nothing but the offset, so the reader can check without a copy of the data. The shift
// sets neighbouring 8 KiB blocks apart: offset 0 gives 0 and offset 8192 gives 1.
std::uint8_t bulk_byte(std::size_t i) { return static_cast<std::uint8_t>(i * 31 + (i >> 13)); }

// Reads an 8-byte big-endian count, then sends that many pattern bytes and
// closes; one thread per connection.
void serve_bulk(int c) {
  std::uint8_t head[8];
  std::size_t got = 0;
  while (got < 8) {
    const ssize_t n = ::read(c, head + got, 8 - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::uint64_t want = 0;
  for (auto b : head) want = want << 8 | b;
  std::vector<std::uint8_t> buf(1 << 16);
  // A peer that closes before sending the whole count gets no data, just the close.
  for (std::size_t at = 0; got == 8 && at < want;) {
    const std::size_t k = std::min<std::size_t>(buf.size(), want - at);
    for (std::size_t i = 0; i < k; ++i) buf[i] = bulk_byte(at + i);
    const ssize_t n = ::write(c, buf.data(), k);
    if (n <= 0) break;
    // A write may take fewer than k bytes; the next round refills the buffer from the new offset,
    // so the pattern continues without a break.
    at += static_cast<std::size_t>(n);
  }
  ::close(c);
}

bench::TcpPeer& source() {
  // One thread per connection lets the eight streams of the multiplexed mode be served side by
  // side; on the accept thread they would be served one after another.
  static bench::TcpPeer s(64, bench::TcpPeer::Threads::PerConnection, serve_bulk);
  return s;
}

// Asks for `n` bytes on `conn` and checks every one of them.
Task<std::string> fetch_checked(ProxyConn& conn, std::size_t n) {
  std::uint8_t head[8];
  // Most significant byte first, as serve_bulk reads it: 16 MiB is 0x01000000 and goes out as 0 0
  // 0 0 1 0 0 0.
  for (int i = 0; i < 8; ++i) head[i] = static_cast<std::uint8_t>(std::uint64_t{n} >> (56 - 8 * i));
  if (auto w = co_await write_all(conn, ConstByteSpan(head, 8)); !w) co_return w.error().to_string();
  // The source sends nothing until it has all eight bytes, so a request left in a buffer would
  // leave the read below waiting.
  if (auto f = co_await conn.poll_flush(); !f) co_return f.error().to_string();
  Bytes buf(1 << 16);
  std::size_t at = 0;
  while (at < n) {
    auto r = co_await conn.poll_read(buf);
    if (!r) co_return r.error().to_string();
    // A read of zero bytes is the end of the stream, which is an error here because at is still
    // below n.
    if (*r == 0) co_return fmt::format("ended after {} bytes", at);
    for (std::size_t i = 0; i < *r; ++i) {
      if (buf[i] != bulk_byte(at + i)) co_return fmt::format("byte {} differs", at + i);
    }
    at += *r;
  }
  co_return "ok";
}

// One event loop run by four threads for the whole run, as in the engine:
// the multiplexed session outlives each download.
template <class T>
T on_loop(Task<T> task) {
  // Never destroyed: its threads run until the process ends.
  static auto* io = [] {
    auto* c = new boost::asio::io_context(4);
    // Left allocated on purpose: while the guard exists, run() does not return when the loop is
    // idle between downloads.
    new auto(boost::asio::make_work_guard(*c));
    for (int i = 0; i < 4; ++i) std::thread([c] { c->run(); }).detach();
    return c;
  }();
  // The strand runs the task's steps one at a time although four threads serve the loop. An
  // exception in the task is stored in the future and rethrown by get().
  auto fut = boost::asio::co_spawn(boost::asio::make_strand(*io), std::move(task), boost::asio::use_future);
  if (fut.wait_for(std::chrono::seconds(600)) != std::future_status::ready) throw std::runtime_error("timed out");
  return fut.get();
}

double& plain_bulk_rate() {
  static double r = 0;
  return r;
}

// The socket path alone: the same download straight from the source.
void BM_BulkPlainTcp(benchmark::State& state) {
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // The clock covers connecting as well as the transfer, as it covers dialing in BM_BulkSudoku.
    const std::string r = on_loop(
        []() -> Task<std::string> {
          auto socket = co_await connect_tcp(SocketAddr(IpAddr::v4(127, 0, 0, 1), source().port()));
          if (!socket) co_return socket.error().to_string();
          auto conn = transport::make_socket_conn(std::move(*socket));
          co_return co_await fetch_checked(*conn, kBulk);
        }());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r != "ok") throw std::runtime_error("plain download: " + r);
  }
  plain_bulk_rate() = static_cast<double>(state.iterations() * kBulk) / 1e6 / seconds;
  state.counters["MBps"] = plain_bulk_rate();
}

// range(0): 0 raw, 1 legacy mask, 2 eight streams on one multiplexed
// session, 3 stream mask, 4 poll mask.
void BM_BulkSudoku(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  std::vector<std::string> flags{"-key", kBenchCanonical};
  if (mode >= 3) flags.push_back("-split");
  proxy_test::SudokuServer server(flags);
  SudokuOptions o;
  // Mode 1 turns the mask on and leaves the other mask options at their defaults.
  o.http_mask = mode != 0;
  if (mode == 2) o.http_mask_multiplex = "on";
  if (mode == 3) o.http_mask_mode = HttpMaskMode::Stream;
  if (mode == 4) o.http_mask_mode = HttpMaskMode::Poll;
  auto adapter = SudokuAdapter::create("bench", "127.0.0.1", server.port(), kBenchPrivate, o);
  if (!adapter) throw std::runtime_error(adapter.error().to_string());
  // Has to agree with the number of one() calls joined below, because it also sets the share of
  // each stream: 16 MiB / 8 = 2 MiB. The total stays kBulk in both cases, so the rate is computed
  // alike.
  const int streams = mode == 2 ? 8 : 1;
  Metadata md;
  // The destination asked for through the adapter is the same loopback source that the plain
  // download uses.
  md.destination_ip = IpAddr::v4(127, 0, 0, 1);
  md.destination_port = source().port();
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // The closure is a temporary whose captures the coroutine uses by reference. It stays alive
    // because on_loop waits for the result within the same full expression.
    const std::string r = on_loop(
        [&]() -> Task<std::string> {
          auto one = [&]() -> Task<std::string> {
            const DialContext ctx;
            auto c = co_await (*adapter)->dial_tcp(md, ctx);
            if (!c) co_return c.error().to_string();
            co_return co_await fetch_checked(**c, kBulk / static_cast<std::size_t>(streams));
          };
          if (streams == 1) co_return co_await one();
          using namespace boost::asio::experimental::awaitable_operators;
          // Waits for the eight results together. A failing stream reports through its string
          // instead of throwing, so the others still finish, and the loop below returns the first
          // failure.
          auto [a, b, c, d, e, f, g, h] = co_await (one() && one() && one() && one() && one() && one() && one() &&
                                                    one());
          for (const auto& x : {a, b, c, d, e, f, g, h}) {
            if (x != "ok") co_return x;
          }
          co_return "ok";
        }());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r != "ok") throw std::runtime_error("sudoku download: " + r + "\n" + server.log());
  }
  const double rate = static_cast<double>(state.iterations() * kBulk) / 1e6 / seconds;
  state.counters["MBps"] = rate;
  if (plain_bulk_rate() > 0) state.counters["ratio_to_tcp"] = rate / plain_bulk_rate();
}

// Benchmarks run in the order of registration by default, so each baseline is registered ahead of
// the one that divides by it.
BENCHMARK(BM_PlainRecords)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
// The product gives 3 * 2 * 3 = 18 runs.
BENCHMARK(BM_Codec)
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {0, 1, 100}})
    ->ArgNames({"aead", "packed", "padding"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(BM_TableBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableBuildNaive)->Unit(benchmark::kMillisecond)->Iterations(3);
// Real time is used because the transfer happens on the loop's threads while the calling thread
// mostly waits, so its CPU time would say little.
BENCHMARK(BM_BulkPlainTcp)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BulkSudoku)->DenseRange(0, 4)->ArgName("mode")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
