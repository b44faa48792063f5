// VLESS encryption: the record reader over a stream fed in pieces, and the
// `encryption` value parser. The first byte picks what the rest is:
//  - bits 0-1 = 0: the `encryption` value as text;
//  - 1: raw wire bytes after a 1-RTT handshake (the server's padding block first);
//  - 2: raw wire bytes after a 0-RTT hello (the server's random first, masked headers);
//  - 3: pieces (a length byte, then the bytes) that the harness seals as the
//       server would, so reads reach the plaintext.
// Bits 2-7 give the piece size of the stream. Reads never report more than
// the buffer holds, every failure names itself, and the end is reached.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/udp_stream_fuzz.h"
#include "proxy/vless_encryption.h"

using namespace quarn;
using namespace quarn::vless::encryption;

namespace {

const std::vector<std::uint8_t> kKey(96, 7);
const std::vector<std::uint8_t> kDown(16, 2);

StreamKeys keys(bool zero_rtt) {
  StreamKeys k{.connection_key = {}, .send = vless_crypto::AeadState(kDown, kKey, false)};
  k.connection_key.fill(7);
  if (!zero_rtt) k.receive.emplace(kDown, kKey, false);
  k.random_mask = zero_rtt;
  return k;
}

Task<void> read_all(std::unique_ptr<EncryptedStream> conn, std::size_t most, std::size_t room) {
  co_await fuzz::read_stream_to_end(*conn, most, room);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned mode = data[0] & 3;
  const std::size_t step = 1 + (data[0] >> 2);
  const std::size_t room = 1 + std::size_t{data[1]} * 64;
  const ConstByteSpan rest(data + 2, size - 2);
  if (mode == 0) {
    (void)VlessEncryption::parse(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
    return 0;
  }
  std::vector<std::uint8_t> wire;
  if (mode == 3) {
    // The padding block and records sealed with the stream's receive key.
    vless_crypto::AeadState down(kDown, kKey, false);
    wire = *down.seal(std::vector<std::uint8_t>(4, 0), {});
    for (std::size_t at = 0; at < rest.size();) {
      const std::size_t n = std::min<std::size_t>(rest[at] + 1, rest.size() - at - 1);
      if (n == 0) break;
      const std::size_t l = n + 16;
      std::vector<std::uint8_t> h{0x17, 0x03, 0x03, static_cast<std::uint8_t>(l >> 8), static_cast<std::uint8_t>(l)};
      auto body = down.seal(rest.subspan(at + 1, n), h);
      wire.insert(wire.end(), h.begin(), h.end());
      wire.insert(wire.end(), body->begin(), body->end());
      at += 1 + n;
    }
  } else {
    wire.assign(rest.begin(), rest.end());
  }
  auto lower = fuzz::stream_of(wire, step);
  std::unique_ptr<EncryptedStream> conn;
  if (mode == 2) {
    auto store = std::make_shared<TicketStore>();
    store->pfs_key.assign(64, 1);
    store->ticket.assign(16, 2);
    conn = std::make_unique<EncryptedStream>(std::move(lower), keys(true), std::vector<std::uint8_t>{}, store,
                                             store->pfs_key, store->ticket);
  } else {
    const std::size_t padding = mode == 3 ? 20 : (rest.empty() ? 16 : 16 + rest[0] % 64);
    conn = std::make_unique<EncryptedStream>(std::move(lower), keys(false), padding);
  }
  fuzz::run_to_end(read_all(std::move(conn), wire.size() + 2, room));
  return 0;
}
