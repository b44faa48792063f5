// Runs a fuzz target's entry point without libFuzzer, as a quick test in the
// sanitized test build: the empty input, every short input of one and two
// bytes drawn from a set of interesting values, and a fixed number of
// pseudo-random inputs (some of them printable text). Any crash, sanitizer
// report or abort fails the test. Real fuzzing is `make fuzz`.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  std::size_t runs = 3000;
  if (argc > 1) runs = static_cast<std::size_t>(std::strtoul(argv[1], nullptr, 10));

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
  std::mt19937_64 rng(20261217);
  for (std::size_t i = 0; i < runs; ++i) {
    const std::size_t len = rng() % (i % 10 == 0 ? 4096 : 256);
    buf.resize(len);
    const bool text = i % 2 == 0;
    for (auto& byte : buf) {
      byte = text ? static_cast<std::uint8_t>(kAlphabet[rng() % kAlphabet.size()]) : static_cast<std::uint8_t>(rng());
    }
    // A heap copy of exactly `len` bytes, so reads past the end are caught.
    std::vector<std::uint8_t> exact(buf.begin(), buf.end());
    LLVMFuzzerTestOneInput(exact.data(), exact.size());
  }
  return 0;
}
