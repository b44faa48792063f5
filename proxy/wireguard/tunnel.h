#pragma once
// The WireGuard protocol for one peer: the Noise_IKpsk2 handshake as
// initiator and responder (with mac1, mac2 and cookie replies), transport
// data with a 2,048-message replay window, the protocol's timers and
// message limits, and the packets that wait for a handshake.
//
// The session drives it with three calls, each writing into a buffer the
// caller owns and returning what to do with it:
// - encapsulate: an IP packet from the netstack; a datagram for the peer
//   (the encrypted packet, or the handshake initiation it waits for);
// - decapsulate: a datagram from the peer; a datagram to answer with, a
//   decrypted IP packet, or nothing. An empty datagram asks for the next
//   packet that waited for the handshake, encrypted;
// - update_timers: every 250 ms; a retransmitted or new initiation, or a
//   keepalive.
// Every instant comes from the injected clock. Not thread-safe: the session
// serialises calls on one tunnel.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/net.h"
#include "proxy/wireguard/crypto.h"

namespace quarn::wg {

using Nanos = std::int64_t;
inline constexpr Nanos kSecond = 1'000'000'000;

// The protocol's constants.
inline constexpr Nanos kRekeyAfterTime = 120 * kSecond;
inline constexpr Nanos kRejectAfterTime = 180 * kSecond;
inline constexpr Nanos kRekeyAttemptTime = 90 * kSecond;
inline constexpr Nanos kRekeyTimeout = 5 * kSecond;
inline constexpr Nanos kKeepaliveTimeout = 10 * kSecond;
inline constexpr Nanos kCookieLifetime = 120 * kSecond;
inline constexpr std::uint64_t kRekeyAfterMessages = std::uint64_t(1) << 60;
inline constexpr std::uint64_t kRejectAfterMessages = ~std::uint64_t(0) - (std::uint64_t(1) << 13);
inline constexpr std::size_t kMaxQueuedPackets = 256;

inline constexpr std::size_t kInitiationLen = 148;
inline constexpr std::size_t kResponseLen = 92;
inline constexpr std::size_t kCookieReplyLen = 64;
inline constexpr std::size_t kDataHeaderLen = 16;

// Where the tunnel reads time: a monotonic clock and the wall clock's
// TAI64N label for handshake initiations.
class TunnelClock {
 public:
  virtual ~TunnelClock() = default;
  virtual Nanos now() = 0;
  virtual std::array<std::uint8_t, 12> tai64n() = 0;
};
std::shared_ptr<TunnelClock> system_tunnel_clock();

enum class TunnelError : std::uint8_t {
  InvalidPacket,
  WrongIndex,
  InvalidMac,
  InvalidAead,
  WrongKey,
  ReplayedTimestamp,
  DuplicateCounter,
  NoCurrentSession,
  RateLimited,
  ConnectionExpired,
  DestinationBufferTooSmall,
};
std::string_view to_string(TunnelError e) noexcept;

struct TunnelResult {
  enum class Kind : std::uint8_t { Done, WriteToNetwork, WriteToTunnel, Error };
  Kind kind = Kind::Done;
  std::span<std::uint8_t> data;  // into the caller's buffer
  IpAddr source;                 // WriteToTunnel: the inner packet's source
  TunnelError error = TunnelError::InvalidPacket;

  static TunnelResult done() { return {}; }
  static TunnelResult fail(TunnelError e) {
    TunnelResult r;
    r.kind = Kind::Error;
    r.error = e;
    return r;
  }
};

struct TunnelConfig {
  Key private_key{};
  Key peer_public{};
  std::optional<Key> pre_shared_key;
  std::optional<std::uint16_t> persistent_keepalive;  // seconds
  // The 24-bit index that opens every local sender index of this tunnel.
  std::uint32_t index = 0;
  std::size_t mtu = 1408;
};

// Which of a window's counters were taken: the last 2,048 below the
// highest, as in RFC 6479.
class ReplayWindow {
 public:
  static constexpr std::size_t kBits = 2048;
  // Whether `counter` may still be taken (new, within the window, not seen).
  bool may_take(std::uint64_t counter) const noexcept;
  // Records it (after its message was authenticated).
  void take(std::uint64_t counter) noexcept;

 private:
  static constexpr std::size_t kWords = kBits / 64;
  std::array<std::uint64_t, kWords> bits_{};
  std::uint64_t highest_ = 0;
  bool any_ = false;
};

class Tunnel {
 public:
  Tunnel(const TunnelConfig& config, std::shared_ptr<TunnelClock> clock);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  TunnelResult encapsulate(Bytes packet, std::span<std::uint8_t> out);
  TunnelResult decapsulate(Bytes datagram, std::span<std::uint8_t> out);
  TunnelResult update_timers(std::span<std::uint8_t> out);

  // For tests and logs.
  bool has_session() const noexcept;
  std::size_t queued() const noexcept { return queue_.size(); }
  std::uint32_t index() const noexcept { return config_.index; }
  // The index the tunnel uses for its next initiation or response.
  std::uint32_t next_local_index() const noexcept;
  // The local index of the current session, if any.
  std::optional<std::uint32_t> session_index() const noexcept;

  struct Keypair;

 private:
  TunnelResult initiation(std::span<std::uint8_t> out, bool retry);
  TunnelResult on_initiation(Bytes msg, std::span<std::uint8_t> out);
  TunnelResult on_response(Bytes msg, std::span<std::uint8_t> out);
  TunnelResult on_cookie_reply(Bytes msg);
  TunnelResult on_data(Bytes msg, std::span<std::uint8_t> out);
  TunnelResult seal_data(Keypair& kp, Bytes packet, std::span<std::uint8_t> out);
  TunnelResult send_queued_or_keepalive(std::span<std::uint8_t> out, bool keepalive_if_empty);
  void write_macs(std::span<std::uint8_t> msg);
  Keypair* sending_keypair();
  std::uint32_t new_local_index();

  TunnelConfig config_;
  std::shared_ptr<TunnelClock> clock_;
  Key static_public_{};
  Key static_static_{};  // DH(our private key, the peer's public key)
  bool static_static_ok_ = false;
  Hash mac1_key_peer_{};  // for messages we send
  Hash mac1_key_ours_{};  // for messages we receive
  Key cookie_key_{};      // for cookie replies the peer sends
  std::uint8_t index_counter_ = 0;

  struct Handshake;
  std::unique_ptr<Handshake> handshake_;  // an initiation in flight
  Nanos attempt_started_ = 0;             // first initiation of this attempt
  Nanos last_initiation_ = 0;
  bool initiated_once_ = false;
  Nanos jitter_ = 0;
  std::optional<Mac> last_mac1_;
  std::optional<Mac> cookie_;
  Nanos cookie_at_ = 0;
  std::array<std::uint8_t, 12> last_timestamp_{};
  bool timestamp_seen_ = false;
  std::optional<Nanos> last_response_at_;  // rate limit for answering initiations

  std::unique_ptr<Keypair> current_, previous_, next_;
  std::deque<std::vector<std::uint8_t>> queue_;

  Nanos last_sent_ = 0, last_data_sent_ = 0, last_data_received_ = 0;
  bool sent_any_ = false, received_data_ = false, sent_data_ = false;
  Nanos keys_made_at_ = 0;
};

}  // namespace quarn::wg
