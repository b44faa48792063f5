// The native REALITY engine's readers of encrypted server bytes. The input
// after the two convention bytes (fuzz/udp_stream_fuzz.h) is a list of
// records, each [outer type, inner type, 16-bit length, bytes]:
// - switch clear: the stream after the handshake reads them, fed in pieces;
//   records of outer type 23 are sealed first under the key the stream
//   reads with, so their contents reach the record and post-handshake
//   readers (tickets, KeyUpdate, alerts); the others go as they are;
// - switch set: the bytes of each record are the decrypted handshake
//   buffer's next part, and whole messages are taken out of it in the
//   encrypted flight's order (EncryptedExtensions, Certificate,
//   CertificateVerify, Finished), each read by its reader.
// No crash, no read past the input, no read reporting more than its buffer.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/udp_stream_fuzz.h"
#include "transport/reality_tls.h"

using namespace quarn;
using namespace quarn::transport::reality_native;

namespace {

struct Part {
  std::uint8_t outer = 0;
  std::uint8_t inner = 0;
  ConstByteSpan bytes;
};

std::vector<Part> parts_of(ConstByteSpan in) {
  std::vector<Part> out;
  std::size_t at = 0;
  while (in.size() - at >= 4) {
    Part p{in[at], in[at + 1], {}};
    const std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(in[at + 2]) << 8 | in[at + 3],
                                                  in.size() - at - 4);
    p.bytes = in.subspan(at + 4, len);
    at += 4 + len;
    out.push_back(p);
  }
  return out;
}

TrafficKey key_of(std::uint8_t fill) {
  TrafficKey k;
  k.secret = Secret(32, fill);
  k.key = RecordKey::from_secret(k.secret);
  return k;
}

Task<void> read_stream(ConstByteSpan in, std::size_t step, std::size_t room) {
  TrafficKey server = key_of(0x11);
  std::vector<std::uint8_t> wire;
  for (const Part& p : parts_of(in)) {
    if (p.outer == 23) {
      if (!server.key.seal_append(p.inner, p.bytes, wire)) __builtin_trap();
      if (p.inner == 22 && !p.bytes.empty() && p.bytes[0] == 24) server.update();  // a KeyUpdate it sent
      continue;
    }
    const std::uint8_t header[5] = {p.outer, 3, 3, static_cast<std::uint8_t>(p.bytes.size() >> 8),
                                    static_cast<std::uint8_t>(p.bytes.size())};
    wire.insert(wire.end(), header, header + 5);
    wire.insert(wire.end(), p.bytes.begin(), p.bytes.end());
  }
  ConnPtr stream = make_reality_stream(fuzz::stream_of(wire, step), key_of(0x22), key_of(0x11));
  co_await fuzz::read_stream_to_end(*stream, wire.size() + 2, room);
}

void read_flight(ConstByteSpan in) {
  static constexpr std::uint8_t kExpected[] = {8, 11, 15, 20};
  std::vector<std::uint8_t> buffered;
  std::vector<std::uint8_t> leaf;
  std::size_t stage = 0;
  for (const Part& p : parts_of(in)) {
    buffered.insert(buffered.end(), p.bytes.begin(), p.bytes.end());
    for (;;) {
      auto msg = pop_handshake_message(buffered);
      if (!msg) return;
      if (!*msg) break;
      const std::vector<std::uint8_t>& m = **msg;
      if (m.size() < 4 || m[0] != kExpected[stage]) return;
      const ConstByteSpan body = ConstByteSpan(m).subspan(4);
      if (stage == 1) {
        auto chain = parse_certificate_message(body);
        if (!chain) return;
        if (chain->empty()) __builtin_trap();
        leaf = chain->front();
      } else if (stage == 2) {
        (void)check_certificate_verify(leaf, body);
      }
      if (++stage == 4) return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = fuzz::stream_input(data, size);
  if (!in) return 0;
  if (in->flag) {
    read_flight(in->bytes);
  } else {
    fuzz::run_to_end(read_stream(in->bytes, in->step, in->room));
  }
  return 0;
}
