// Runs a fuzz target's entry point without libFuzzer, as a quick test in the
// sanitized test build: every seed input named on the command line (valid
// inputs from the test fixtures, so the run gets past the first rejection)
// and a fixed number of mutations of each, the empty input, every short
// input of one and two bytes drawn from a set of interesting values, and a
// fixed number of pseudo-random inputs (some of them printable text). Any
// crash, sanitizer report or abort fails the test, and so does a seed that
// cannot be read. Real fuzzing is `make fuzz`.
//
//   <target>_smoke [--runs N] SEED...

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Runs the target on exactly these bytes (a heap copy of their size, so
// reads past the end are caught).
void run_one(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> exact(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(exact.data(), exact.size());
}

// The seed, then `count` mutations of it: bytes flipped, replaced, inserted
// or removed, the tail cut off, or a piece of another seed spliced in.
void run_mutations(const std::vector<std::uint8_t>& seed, const std::vector<std::vector<std::uint8_t>>& all,
                   std::size_t count, std::mt19937_64& rng) {
  run_one(seed);
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<std::uint8_t> m = seed;
    const std::size_t edits = 1 + rng() % 4;
    for (std::size_t e = 0; e < edits; ++e) {
      const std::size_t at = m.empty() ? 0 : rng() % m.size();
      switch (rng() % 6) {
        case 0:
          if (!m.empty()) m[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
          break;
        case 1:
          if (!m.empty()) m[at] = static_cast<std::uint8_t>(rng());
          break;
        case 2: m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
        case 3:
          if (!m.empty()) m.erase(m.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        case 4: m.resize(at); break;
        default: {
          const auto& other = all[rng() % all.size()];
          if (other.empty()) break;
          const std::size_t from = rng() % other.size();
          const std::size_t len = 1 + rng() % (other.size() - from);
          m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), other.begin() + static_cast<std::ptrdiff_t>(from),
                   other.begin() + static_cast<std::ptrdiff_t>(from + len));
        }
      }
    }
    run_one(m);
  }
}

}  // namespace

constexpr std::size_t kMutationsPerSeed = 200;

int main(int argc, char** argv) {
  std::size_t runs = 3000;
  std::vector<std::vector<std::uint8_t>> seeds;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = static_cast<std::size_t>(std::strtoul(argv[++i], nullptr, 10));
      continue;
    }
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read the seed %s\n", argv[i]);
      return 1;
    }
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::mt19937_64 rng(20261217);
  for (const auto& seed : seeds) run_mutations(seed, seeds, kMutationsPerSeed, rng);

  std::vector<std::uint8_t> buf;
  LLVMFuzzerTestOneInput(buf.data(), 0);

  const std::uint8_t interesting[] = {0x00, 0x01, 0x03, 0x05, 0x0a, 0x0d, 0x16, 0x20, 0x2e, 0x3a,
                                      0x41, 0x7f, 0x80, 0xc0, 0xfe, 0xff};
  for (std::uint8_t a : interesting) {
    buf.assign(1, a);
    LLVMFuzzerTestOneInput(buf.data(), buf.size());
    for (std::uint8_t b : interesting) {
      buf.assign({a, b});
      LLVMFuzzerTestOneInput(buf.data(), buf.size());
    }
  }

  static const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789.-_:/,[]{}*+@ \r\n\t\"'#";
  for (std::size_t i = 0; i < runs; ++i) {
    const std::size_t len = rng() % (i % 10 == 0 ? 4096 : 256);
    buf.resize(len);
    const bool text = i % 2 == 0;
    for (auto& byte : buf) {
      byte = text ? static_cast<std::uint8_t>(kAlphabet[rng() % kAlphabet.size()]) : static_cast<std::uint8_t>(rng());
    }
    run_one(buf);
  }
  std::printf("%zu seeds, %zu inputs\n", seeds.size(), seeds.size() * (kMutationsPerSeed + 1) + runs + 1 + 16 + 16 * 16);
  return 0;
}
