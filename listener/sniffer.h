#pragma once
// The sniffer: recovers a host name from the first bytes a client sends (the
// server name of a TLS ClientHello, the Host header of an HTTP/1 request, the
// server name inside QUIC Initial packets) and writes it into the
// connection's Metadata. One SnifferRuntime is shared by every listener of a
// running engine; copies of the handle share the same state.
//
// Every parser here takes untrusted bytes and never reads past what it is
// given; malformed input simply yields no host.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/async.h"
#include "common/metadata.h"
#include "common/short_str.h"
#include "common/sniffer_config.h"

namespace quarn::listener {

inline constexpr std::string_view kSnifferTarget = "quarn_listener::sniffer";

// The size of the one peek `sniff` makes.
inline constexpr std::size_t kSniffPeekSize = 8192;

enum class Proto : std::uint8_t { Tls, Http };

// ---- Stateless parsers ------------------------------------------------------

// The server name of a ClientHello handshake message (type, 24-bit length,
// body); a truncated message is parsed as far as it goes.
std::optional<ShortStr> sniff_tls_handshake(ConstByteSpan handshake);
// The first host_name of a server_name extension body.
std::optional<ShortStr> parse_sni_extension(ConstByteSpan data);
// The host of an HTTP/1 request head (complete, or the fields so far): the
// Host value without port or brackets, lower-cased.
std::optional<ShortStr> sniff_http_host(ConstByteSpan bytes);
// The host of a TLS record that holds a ClientHello; the record must be
// complete.
std::optional<ShortStr> sniff_tls_record(ConstByteSpan bytes);

// ---- QUIC Initial --------------------------------------------------------

// A QUIC variable-length integer at `pos`; advances `pos`.
std::optional<std::uint64_t> read_varint(ConstByteSpan data, std::size_t& pos) noexcept;

struct InitialHeader {
  ConstByteSpan dcid;
  std::size_t pn_offset = 0;
  std::uint32_t version = 0;  // 1 or 2
  std::size_t packet_end = 0;
};
inline constexpr std::uint32_t kQuicV1 = 0x00000001;
inline constexpr std::uint32_t kQuicV2 = 0x6B3343CF;

// The header of a QUIC version 1 or 2 Initial packet at the start of `p`.
std::optional<InitialHeader> parse_initial_header(ConstByteSpan p) noexcept;

// The client's Initial packet-protection keys for a Destination Connection ID.
struct InitialKeys {
  std::uint8_t secret[32];
  std::uint8_t key[16];
  std::uint8_t iv[12];
  std::uint8_t hp[16];
};
std::optional<InitialKeys> derive_client_initial_keys(ConstByteSpan dcid, std::uint32_t version);

struct CryptoFragment {
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> data;
};
// Sorts the fragments, joins them from offset 0 up to the first gap and
// reads the server name of the ClientHello they carry.
std::optional<ShortStr> sniff_crypto_fragments(std::vector<CryptoFragment>& fragments);

// Decrypts the Initial packets of the held datagrams and looks for the
// server name of the ClientHello spread over their CRYPTO frames.
std::optional<ShortStr> sniff_quic_datagrams(const std::vector<std::vector<std::uint8_t>>& datagrams);

struct QuicSniffOutcome {
  enum class Kind : std::uint8_t { Pass, Hold, Release };
  Kind kind = Kind::Pass;
  // Release: the held datagrams, oldest first, then the current one.
  std::vector<std::vector<std::uint8_t>> datagrams;
};

// ---- Runtime --------------------------------------------------------------

class SnifferRuntime {
 public:
  explicit SnifferRuntime(SnifferConfig config);

  const SnifferConfig& config() const noexcept;
  bool enabled() const noexcept { return config().enable; }

  // Whether a TCP connection with this metadata is sniffed.
  bool should_sniff(const Metadata& metadata) const;
  // Looks at bytes already read; true when a host was applied.
  bool sniff_bytes(ConstByteSpan bytes, Metadata& metadata) const;
  // Whether the bytes read so far are enough for sniff_bytes.
  bool payload_complete(ConstByteSpan bytes, std::uint16_t port) const;
  // Applies a found host: the sniffed host, and with `override_dst` the
  // destination host too. False when the host is an IP literal, matches
  // the skip list, or sniffing is off.
  bool maybe_apply_sniff_with_override(std::string_view host, Metadata& metadata, bool override_dst) const;
  // One client datagram of a UDP flow: pass it, hold it, or release the
  // held datagrams with it.
  QuicSniffOutcome process_quic_bytes(ConstByteSpan datagram, Metadata& metadata) const;

  // Number of flows held for QUIC sniffing (for tests and diagnostics).
  std::size_t pending_quic_flows() const;

  struct Inner;

 private:
  bool host_filter_passes(const Metadata& metadata) const;
  std::shared_ptr<Inner> inner_;
};

}  // namespace quarn::listener
