#pragma once
// VLESS encryption: a layer between the transport chain and the VLESS
// request header.
//
// The client opens with a hello keyed through a chain of relay keys (X25519
// or ML-KEM-768; each hop's material is masked for the next), then either
// runs a fresh hybrid exchange (an ephemeral ML-KEM-768 key and an X25519
// key, one round trip, in padded fragments with timed gaps) or, holding a
// ticket from an earlier exchange, resumes at once (0-RTT: the hello travels
// in front of the first record). After it, both directions are records shaped
// like TLS 1.3 application data, each sealed with the direction's AEAD and,
// in "random" mode, with a masked header.
//
// The value: "mlkem768x25519plus.<native|xorpub|random>.<1rtt|0rtt>" then,
// in any order, relay keys (base64url without padding, first hop first) and
// padding pieces "probability-min-max" (lengths and gaps alternating).

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.h"
#include "common/io_error.h"
#include "common/proxy.h"
#include "common/result.h"
#include "proxy/vless_crypto.h"
#include "transport/transport.h"

namespace quarn {

namespace vless::encryption {

struct PaddingRange {
  std::uint32_t probability = 0;  // percent
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  friend bool operator==(const PaddingRange&, const PaddingRange&) = default;
};

struct Padding {
  std::vector<PaddingRange> lengths;  // bytes
  std::vector<PaddingRange> gaps;     // milliseconds
};

// The padding pieces joined by ".": even pieces are lengths, odd ones gaps.
Result<Padding, std::string> parse_padding(std::string_view text);

// 0 unless a draw from 0..99 is at most the probability; then min, or a
// value from min up to but excluding max.
std::uint32_t random_padding_value(const PaddingRange& range) noexcept;

// The gaps of one hello may not add up to more than this: every dial waits
// them out.
inline constexpr std::uint64_t kMaxTotalGapMs = 5000;

enum class XorMode : std::uint8_t { Native = 0, Xorpub = 1, Random = 2 };

struct RelayKey {
  bool mlkem = false;
  std::vector<std::uint8_t> encoded;  // 32 (X25519) or 1184 (ML-KEM-768) bytes
};

// A resumption ticket and the key it stands for; shared by every
// connection of one proxy.
struct TicketStore {
  std::mutex mutex;
  std::vector<std::uint8_t> pfs_key;  // 64 bytes while a ticket is held
  std::vector<std::uint8_t> ticket;   // 16 bytes while a ticket is held
  std::optional<std::chrono::steady_clock::time_point> expiry;
};

class Client {
 public:
  // "invalid VLESS encryption value `…`", "VLESS encryption requires at
  // least one server public key", or a padding message.
  static Result<std::shared_ptr<const Client>, std::string> parse(std::string_view value);

  // Runs the handshake over `lower` and returns the record stream. Bound by
  // the caller's dial deadline.
  static Task<IoResult<ConnPtr>> handshake(std::shared_ptr<const Client> client, ConnPtr lower);

  const std::vector<RelayKey>& relay_keys() const noexcept { return keys_; }
  std::size_t relays_length() const noexcept { return relays_length_; }
  const Padding& padding() const noexcept { return padding_; }
  bool zero_rtt() const noexcept { return zero_rtt_; }
  XorMode xor_mode() const noexcept { return xor_mode_; }
  TicketStore& tickets() const noexcept { return *tickets_; }

 private:
  std::vector<RelayKey> keys_;
  std::vector<vless_crypto::Key> hashes_;  // BLAKE3-256 of each key's bytes
  Padding padding_;
  std::shared_ptr<TicketStore> tickets_;
  std::size_t relays_length_ = 0;
  bool zero_rtt_ = false;
  XorMode xor_mode_ = XorMode::Native;
};

// Record layout: 17 03 03, the body length (plaintext + 16), the body sealed
// with the five header bytes as associated data.
inline constexpr std::size_t kRecordHeader = 5;
inline constexpr std::size_t kMaxRecordPlaintext = 8192;
inline constexpr std::size_t kMinRecordBody = 17;
inline constexpr std::size_t kMaxRecordBody = 16640;

// What the handshake hands to the record stream.
struct StreamKeys {
  std::array<std::uint8_t, 96> connection_key{};  // PFS key, then the relay secret
  vless_crypto::AeadState send;
  std::optional<vless_crypto::AeadState> receive;  // none until a 0-RTT server's random
  std::unique_ptr<vless_crypto::CtrState> send_mask;
  std::unique_ptr<vless_crypto::CtrState> receive_mask;
  bool use_aes = false;
  bool random_mask = false;  // "random" mode
};

// The records over the lower stream. One task owns it.
class EncryptedStream final : public ProxyConn {
 public:
  // 1-RTT: the server's padding block of `peer_padding` bytes comes first.
  EncryptedStream(ConnPtr lower, StreamKeys keys, std::size_t peer_padding);
  // 0-RTT: `prefix` (the hello) goes in front of the first record; the
  // server answers with 16 random bytes. A first record that does not parse
  // means the ticket was refused: it is dropped from `tickets` if still the
  // one used.
  EncryptedStream(ConnPtr lower, StreamKeys keys, std::vector<std::uint8_t> prefix,
                  std::shared_ptr<TicketStore> tickets, std::vector<std::uint8_t> pfs_key,
                  std::vector<std::uint8_t> ticket);
  ~EncryptedStream() override;

  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override;
  // One record of at most 8192 bytes; the count once it is all written.
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override;
  Task<IoResult<void>> poll_flush() override { return lower_->poll_flush(); }
  Task<IoResult<void>> poll_shutdown() override { return lower_->poll_shutdown(); }

 private:
  enum class ReadState : std::uint8_t { ServerRandom, PeerPadding, RecordHeader, RecordBody };
  struct ZeroRttCheck {
    std::shared_ptr<TicketStore> tickets;
    std::vector<std::uint8_t> pfs_key;
    std::vector<std::uint8_t> ticket;
  };

  // Until `n` bytes are buffered; false at a clean end.
  Task<IoResult<bool>> fill(std::size_t n);
  IoResult<void> take_block();
  IoError header_error(const std::array<std::uint8_t, kRecordHeader>& header);

  ConnPtr lower_;
  StreamKeys keys_;
  std::vector<std::uint8_t> in_;  // received, not yet taken: [in_begin_, in_end_)
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  std::vector<std::uint8_t> plain_;  // opened, not yet handed out: [plain_pos_, end)
  std::size_t plain_pos_ = 0;
  std::vector<std::uint8_t> out_;  // the record being written
  std::size_t out_written_ = 0;
  std::size_t out_carried_ = 0;
  std::vector<std::uint8_t> prefix_;
  std::optional<ZeroRttCheck> zero_rtt_;
  ReadState state_;
  std::size_t expected_ = 0;  // bytes the state waits for
  std::array<std::uint8_t, kRecordHeader> header_{};
};

}  // namespace vless::encryption

// The `encryption` setting of one VLESS proxy, shared by its connections:
// a stream layer that runs the handshake over the transport chain's stream.
class VlessEncryption final : public transport::Transport {
 public:
  static Result<std::shared_ptr<const VlessEncryption>, std::string> parse(std::string_view value);
  explicit VlessEncryption(std::shared_ptr<const vless::encryption::Client> client) : client_(std::move(client)) {}
  const std::shared_ptr<const vless::encryption::Client>& client() const noexcept { return client_; }
  Task<transport::TResult<ConnPtr>> connect(ConnPtr lower) const override;

 private:
  std::shared_ptr<const vless::encryption::Client> client_;
};

}  // namespace quarn
