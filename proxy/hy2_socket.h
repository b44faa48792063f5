#pragma once
// The UDP socket under a Hysteria2 connection whose outbound obfuscates its
// datagrams (Salamander) or hops across server ports: a wrapper over any
// socket of the QUIC layer (quic/udp_socket.h), the plain kernel socket or
// another proxy's packet transport.
//
// Salamander: every datagram leaves as 8 random bytes (the salt) followed by
// the QUIC datagram XORed with BLAKE2b-256(password || salt), the key byte
// at i mod 32. With it on, the socket sends and receives one datagram at a
// time (no segmented sends, no coalesced receives), decoding into the
// caller's buffer through one scratch buffer the socket keeps.
//
// Port hopping: datagrams for the server address go to the current port of
// the hop set, which is drawn anew once its interval (a random whole number
// of seconds between the bounds) has run out, checked at each send so an
// idle connection does not rotate. Datagrams from the server's IP at any
// port of the set are reported as coming from the server address the
// connection knows; replies to datagrams sent before a rotation still count.
//
// The obfuscation password never reaches a log line or an error text.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "quic/udp_socket.h"

namespace quarn::proxy::hy2 {

// ---- port hopping ----------------------------------------------------------------------------

// The ports a hopping client sends to: every port, or an ascending list
// without duplicates.
struct HopPorts {
  bool all = false;
  std::vector<std::uint16_t> list;

  bool contains(std::uint16_t port) const noexcept;
  std::string to_string() const;  // "All", "List([20000, 20001])"
};

// One port of a hop list: "invalid hop port '{}': {}", "hop port must be
// non-zero".
Result<std::uint16_t, std::string> parse_hop_port(std::string_view text);
// "all" (any case) or "*"; else ports and ranges ("20000-20010") separated
// by commas: "invalid hop ports '{}'", "invalid hop port range '{}'", "empty
// hop port set". An empty (blank) text is not a hop set: callers test that.
Result<HopPorts, std::string> parse_hop_ports(std::string_view text);

struct HopState {
  using Clock = std::chrono::steady_clock;
  HopPorts ports;
  std::chrono::seconds min{30};
  std::chrono::seconds max{30};
  std::uint16_t current = 0;
  Clock::time_point next{};

  // A hop state with the interval bounds applied (0 gives 30 seconds, else
  // at least 5; the upper bound not below the lower one), due now.
  static HopState make(HopPorts ports, std::uint64_t min_seconds, std::uint64_t max_seconds, Clock::time_point now);
  // Draws the next port and when the one after it is due.
  void rotate(Clock::time_point now);
  std::string to_string() const;
};

// ---- Salamander ------------------------------------------------------------------------------

inline constexpr std::size_t kSalamanderSalt = 8;
inline constexpr std::size_t kSalamanderKey = 32;
using SalamanderSalt = std::array<std::uint8_t, kSalamanderSalt>;
using SalamanderKeyBytes = std::array<std::uint8_t, kSalamanderKey>;

// The password's share of every key, hashed once.
class Salamander {
 public:
  explicit Salamander(std::string_view password);
  // BLAKE2b-256 of the password followed by the salt.
  SalamanderKeyBytes key(const SalamanderSalt& salt) const;
  // Salt + payload XOR key into `out` (payload + 8 bytes); the salt given.
  void encode(const SalamanderSalt& salt, ConstByteSpan payload, ByteSpan out) const;
  // The payload of one obfuscated datagram into `out`: its length, nothing
  // when the datagram carries nothing (8 bytes or fewer) or `out` is too
  // short for it.
  std::optional<std::size_t> decode(ConstByteSpan datagram, ByteSpan out) const;

 private:
  // libsodium's BLAKE2b state after the password (crypto_generichash_state).
  alignas(64) unsigned char prefix_[384]{};
};

// ---- the socket ------------------------------------------------------------------------------

struct Hy2SocketOptions {
  std::string obfs_password;  // empty: no Salamander
  std::string ports;          // blank: no hopping
  std::uint64_t hop_min = 0;  // seconds
  std::uint64_t hop_max = 0;
  // The clock hopping runs on; tests put a fake one here.
  HopState::Clock::time_point (*now)() = &HopState::Clock::now;
};

// What the socket dropped on receive, for the debug statistics.
struct Hy2SocketStats {
  std::uint64_t short_dropped = 0;     // obfuscated datagrams of 8 bytes or fewer
  std::uint64_t oversize_dropped = 0;  // decoded datagrams larger than the caller's buffer
};

class Hy2UdpSocket final : public quic::UdpSocket {
 public:
  // Whether the options ask for this wrapper at all.
  static bool wanted(const Hy2SocketOptions& options);
  // Parses the hop set (its messages) and rotates once.
  static Result<std::shared_ptr<Hy2UdpSocket>, std::string> with_inner(quic::UdpSocketPtr inner, SocketAddr server,
                                                                       Hy2SocketOptions options);

  Hy2UdpSocket(quic::UdpSocketPtr inner, SocketAddr server, std::optional<HopState> hop,
               std::optional<Salamander> obfs, HopState::Clock::time_point (*now)());

  IoResult<void> try_send(const quic::Transmit& transmit) override;
  Task<IoResult<void>> writable() override { return inner_->writable(); }
  Task<IoResult<std::size_t>> recv(std::span<ByteSpan> buffers, std::span<quic::RecvMeta> meta) override;
  IoResult<SocketAddr> local_addr() const override { return inner_->local_addr(); }
  std::size_t max_transmit_segments() const override { return obfs_ ? 1 : inner_->max_transmit_segments(); }
  std::size_t max_receive_segments() const override { return obfs_ ? 1 : inner_->max_receive_segments(); }
  bool may_fragment() const override { return inner_->may_fragment(); }
  void close() override { inner_->close(); }

  // The address a datagram from `source` is reported under.
  SocketAddr incoming_source(SocketAddr source) const;
  // The port sends to the server go to now (0 without hopping).
  std::uint16_t current_port() const;
  Hy2SocketStats stats() const noexcept;
  // "Hy2UdpSocket { inner, server_addr, hop, obfs }", the password left out.
  std::string to_string() const;

 private:
  quic::UdpSocketPtr inner_;
  SocketAddr server_;
  mutable std::mutex hop_mutex_;
  std::optional<HopState> hop_;  // under hop_mutex_
  std::optional<Salamander> obfs_;
  HopState::Clock::time_point (*now_)();
  // Obfuscation scratch, used from the owning endpoint's strand only.
  std::vector<std::uint8_t> send_buf_;
  std::vector<std::uint8_t> recv_buf_;
  std::atomic<std::uint64_t> short_dropped_{0};
  std::atomic<std::uint64_t> oversize_dropped_{0};
};

}  // namespace quarn::proxy::hy2
