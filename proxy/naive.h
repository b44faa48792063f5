#pragma once
// The Naive outbound: every TCP connection is one HTTP/2 CONNECT stream to
// the Naive server, UDP is UDP-over-TCP version 2 inside such a stream, and
// the first frames of each stream carry random padding that hides their
// sizes.
//
// Tunnels run on the engine's own HTTP/2 client (transport/h2_session.h):
// each adapter keeps a small pool of sessions, each carrying many tunnels.
// A tunnel over another proxy's stream gets an HTTP/2 connection of its own
// that never enters the pool.
//
// Padding. The CONNECT request carries "padding" (16 random characters and
// tildes, 30 to 61 bytes) and, unless padding is off, "x-vt-padding-count"
// offering a count of padded frames. The server's "x-vt-padding-count"
// answer (8 when absent or unusable) is N: the first N writes and the first
// N reads of the tunnel travel as frames of
//   payload length (2 bytes, big-endian), padding length (1 byte),
//   payload, padding (zeros on our side, ignored when read);
// after the N-th frame in a direction the bytes pass as they are.
//
// The credentials only ever leave as the proxy-authorization header, which
// is sent never-indexed (kept out of the HPACK table) and never logged.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async.h"
#include "common/async_lock.h"
#include "common/error.h"
#include "common/health.h"
#include "common/metadata.h"
#include "common/proxy.h"
#include "common/result.h"
#include "common/short_str.h"
#include "transport/tls_config.h"
#include "transport/transport.h"
#include "transport/xhttp.h"

namespace quarn {

// Log target of the Naive outbound.
inline constexpr std::string_view kNaiveLogTarget = "quarn_proxy::naive";

namespace transport {
class H2Session;
}

namespace naive {

// The padding setting of a proxy: off, or a range of frame counts to offer
// (0..0 lets the server choose).
struct NaivePadding {
  std::uint16_t min = 0;
  std::uint16_t max = 0;
  bool enabled = true;

  // The count offered in "x-vt-padding-count": none when off, 1 for 0..0,
  // else a uniform pick from min..max.
  std::optional<std::uint16_t> advertised_count() const;
};

// Padded frames per direction when the server names no usable count.
inline constexpr std::uint16_t kDefaultPaddingCount = 8;
inline constexpr std::size_t kFrameHeadLen = 3;
inline constexpr std::size_t kMaxFramePayload = 65535;
inline constexpr std::size_t kMaxFramePadding = 255;

// The "padding" request header value from three random words: length
// (r1 >> 27) + 30; the first 16 characters are the 4-bit groups of r2 then
// r3 (lowest first) through the alphabet "!#$()+<>?@[]^`{}", the rest '~'.
std::string padding_header_from(std::uint32_t r1, std::uint32_t r2, std::uint32_t r3);
std::string generate_padding_header();

// The padded-frame count from the response's "x-vt-padding-count" value
// (nullptr when absent): an optional '+' and decimal digits in 1..65535,
// every byte a tab or visible ASCII; anything else, and 0, gives 8.
std::uint16_t padding_count_from(const std::string* value) noexcept;

// Writes the head of a frame with `payload` and `padding` bytes.
void encode_frame_head(std::uint8_t* out, std::uint16_t payload, std::uint8_t padding) noexcept;

// The read side of the padded framing as a state machine, apart from any
// I/O: `next` says what to read next and how much at most, the caller reads
// that many bytes (or fewer) and reports them back. Payload bytes go
// straight to the caller's buffer; header bytes and padding do not.
class FrameReader {
 public:
  enum class Step : std::uint8_t {
    Plain,    // the padded phase is over: read into the caller's buffer
    Header,   // read up to `max` header bytes (`header_room`)
    Payload,  // read up to `max` payload bytes into the caller's buffer
    Padding,  // read up to `max` padding bytes and discard them
  };
  struct Want {
    Step step;
    std::size_t max;
  };

  explicit FrameReader(std::uint32_t frames) noexcept : frames_(frames) {}

  // What to read next for a caller buffer of `room` bytes (room > 0).
  Want next(std::size_t room) const noexcept;
  // Where header bytes go (kFrameHeadLen - header_have() bytes).
  std::uint8_t* header_room() noexcept { return header_.data() + header_have_; }
  // `n` bytes of the wanted step arrived (n > 0).
  void advance(Step step, std::size_t n) noexcept;
  // The reason an end of stream now is a truncation, or nothing when it
  // is a clean end (at a frame boundary or in the plain phase).
  std::optional<std::string_view> truncation() const noexcept;

  std::uint32_t frames_read() const noexcept { return frames_read_; }
  std::size_t header_have() const noexcept { return header_have_; }
  bool plain() const noexcept { return frames_read_ >= frames_; }

 private:
  void frame_done() noexcept;

  std::uint32_t frames_;
  std::uint32_t frames_read_ = 0;
  std::size_t payload_left_ = 0;
  std::size_t padding_left_ = 0;
  std::size_t header_have_ = 0;
  std::array<std::uint8_t, kFrameHeadLen> header_{};
};

// The bound of one dial's set-up and CONNECT wait: `dial-timeout-ms`, else
// 10 s.
std::chrono::milliseconds dial_bound();

// The CONNECT target of a UDP-over-TCP tunnel.
inline constexpr std::string_view kUdpTarget = "sp.v2.udp-over-tcp.arpa:0";

// The CONNECT target of a TCP connection: host (IP literals in canonical
// form, IPv6 in brackets) or else the destination address, a colon, the
// port.
QResult<std::string> target_from_metadata(const Metadata& metadata);

}  // namespace naive

// The padded tunnel stream every Naive dial returns.
class NaiveConn final : public ProxyConn {
 public:
  NaiveConn(std::string remote_destination, ConnPtr inner, std::uint32_t padding_frames);

  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override;
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override;
  Task<IoResult<void>> poll_flush() override;
  Task<IoResult<void>> poll_shutdown() override;
  std::string remote_destination() const override { return remote_destination_; }

  ProxyConn& inner() noexcept { return *inner_; }

 private:
  // Writes what is left of the staged frame.
  Task<IoResult<void>> finish_staged();

  std::string remote_destination_;
  std::vector<std::uint8_t> staging_;  // one encoded frame; released after the last one
  ConnPtr inner_;
  std::uint32_t frames_;
  std::uint32_t frames_written_ = 0;
  std::size_t staged_done_ = 0;
  std::size_t staged_payload_ = 0;
  naive::FrameReader reader_;
};

enum class NaiveEngine : std::uint8_t { Native, Cronet };
// The engine word of an entry.
enum class NaiveEngineChoice : std::uint8_t { Auto, Native, Chrome };

class NaiveAdapter;

// What a Cronet-engine adapter keeps for its backend (routes, counters).
struct NaiveCronetState {
  virtual ~NaiveCronetState() = default;
};

// The Cronet engine's side of the Naive outbound. The program that links
// the Cronet binding installs it at start-up (cronet/naive_cronet.h); a
// program without it never builds Cronet-engine adapters.
class NaiveCronetBackend {
 public:
  virtual ~NaiveCronetBackend() = default;
  // One tunnel to `target` on the adapter's shared engine and direct route
  // (`health_check`: the dial of a health-check probe).
  virtual Task<QResult<std::unique_ptr<NaiveConn>>> open_tunnel(NaiveAdapter& adapter, std::string target,
                                                                bool force_quic, bool health_check) = 0;
  // One tunnel over `lower` (through a loopback bridge into the engine).
  virtual Task<QResult<std::unique_ptr<NaiveConn>>> open_tunnel_over(NaiveAdapter& adapter, ConnPtr lower,
                                                                     std::string target) = 0;
  // Schedules the closing of the adapter's idle sessions; the number of
  // cleanups scheduled.
  virtual std::size_t release_idle(NaiveAdapter& adapter) = 0;
};

void install_naive_cronet_backend(NaiveCronetBackend* backend) noexcept;
NaiveCronetBackend* naive_cronet_backend() noexcept;
enum class NaiveTransport : std::uint8_t { H2 = 0, Auto = 1, H3 = 2 };
enum class NaiveUdpMode : std::uint8_t { Uot = 0, Auto = 1, Disabled = 2 };

struct NaiveOptions {
  std::string name;
  std::string server;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
  std::optional<std::string> sni;
  // The engine the entry asked for; `create` has this build resolve it
  // into `engine` (without it, Cronet counts as a request for chrome).
  std::optional<NaiveEngineChoice> engine_choice;
  NaiveEngine engine = NaiveEngine::Native;
  NaiveTransport transport = NaiveTransport::H2;
  std::optional<NaiveTransport> prefer_transport_tcp;
  std::optional<NaiveTransport> prefer_transport_udp;
  NaiveUdpMode udp_mode = NaiveUdpMode::Disabled;
  std::optional<std::string> client_fingerprint;
  std::optional<std::array<std::uint8_t, 32>> certificate_pin;
  std::vector<std::string> alpn;
  std::vector<std::pair<std::string, std::string>> headers;
  naive::NaivePadding padding;
  std::optional<transport::RealityConfig> reality;
  std::optional<std::vector<std::uint8_t>> ech_config;
  std::uint64_t max_connections = 8;
  std::uint64_t min_streams = 5;
  std::optional<std::uint64_t> max_streams;
  std::uint32_t h2_receive_window = 0;
  std::optional<std::string> chrome_quic_congestion_control;
  std::optional<transport::XhttpConfig> xhttp;
  bool skip_cert_verify = false;
  // Extra trusted CA certificates (DER) for the server's TLS; the tests'
  // own PKI comes in here.
  std::vector<std::vector<std::uint8_t>> additional_roots;
};

// The native engine's session tuning, also used by its tests.
struct NaiveSessionTuning {
  // Largest window a SETTINGS frame can carry.
  static constexpr std::uint32_t kMaxWindow = 2147483647;
  std::uint32_t stream_window = 4194304;
  std::uint32_t connection_window = 16777216;
  std::optional<std::uint64_t> max_streams;
  std::uint64_t min_streams = 5;
  std::uint64_t connections = 8;
  // Pooled sessions idle this long are checked with a PING before reuse.
  std::chrono::milliseconds idle_check_after{10000};
  // How long that PING may take.
  std::chrono::milliseconds ping_timeout{2000};
};

class NaiveAdapter final : public ProxyAdapter {
 public:
  // Validates the options and builds the adapter; the failure is a text.
  static Result<std::shared_ptr<NaiveAdapter>, std::string> create(NaiveOptions options);
  ~NaiveAdapter() override;

  std::string_view name() const override { return name_.view(); }
  AdapterType adapter_type() const override { return AdapterType::Naive; }
  // Server and port joined by a colon (an IPv6 server without brackets).
  std::string_view addr() const override { return addr_.view(); }
  bool support_udp() const override { return udp_mode_ != NaiveUdpMode::Disabled; }
  Task<QResult<ConnPtr>> dial_tcp(const Metadata& metadata, const DialContext& ctx) override;
  Task<QResult<PacketConnPtr>> dial_udp(const Metadata& metadata, const DialContext& ctx) override;
  Task<QResult<ConnPtr>> connect_over(ConnPtr stream, const Metadata& metadata, const DialContext& ctx) override;
  Task<QResult<PacketConnPtr>> connect_udp_over(ConnPtr stream, const Metadata& metadata,
                                                const DialContext& ctx) override;
  ProxyHealth& health() const override { return health_; }
  std::size_t release_idle_connections() override;

  // Opens one tunnel to `target` ("host:port") on a pooled session.
  Task<QResult<std::unique_ptr<NaiveConn>>> open_native_tunnel(std::string target, const DialContext& ctx);
  // Opens one tunnel through the Cronet backend; `preference` is the
  // transport preference of the kind of traffic (TCP or UDP).
  Task<QResult<std::unique_ptr<NaiveConn>>> open_cronet_tunnel(std::string target,
                                                               std::optional<NaiveTransport> preference,
                                                               const DialContext& ctx);
  // Opens one tunnel over `lower` on an HTTP/2 connection of its own.
  Task<QResult<std::unique_ptr<NaiveConn>>> open_tunnel_over(ConnPtr lower, std::string target);

  // What the Cronet engine's backend reads.
  struct CronetSettings {
    std::string host;  // the TLS server name: `sni`, else the server
    std::uint32_t window = 0;  // the HTTP/2 receive window, the engine's key
    std::optional<std::array<std::uint8_t, 32>> reality_public_key;
    std::vector<std::uint8_t> reality_short_id;
  };
  const std::optional<CronetSettings>& cronet_settings() const noexcept { return cronet_; }
  std::string_view server() const noexcept { return server_.view(); }
  std::uint16_t port() const noexcept { return port_; }
  const std::string& authorization() const noexcept { return authorization_; }
  // The backend's state of this adapter, made by `make` on first use.
  template <class State, class Make>
  State& cronet_state(Make make) {
    std::lock_guard lock(cronet_state_mutex_);
    if (!cronet_state_) cronet_state_ = make();
    return static_cast<State&>(*cronet_state_);
  }

  // Read-only views for the builder's tests and the pool's tests.
  NaiveEngine engine() const noexcept { return engine_; }
  std::uint32_t h2_receive_window() const noexcept { return tuning_.stream_window; }
  const NaiveSessionTuning& tuning() const noexcept { return tuning_; }
  NaiveSessionTuning& tuning_for_tests() noexcept { return tuning_; }
  const naive::NaivePadding& padding() const noexcept { return padding_; }
  const std::vector<std::string>& tls_alpn() const noexcept { return tls_alpn_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const noexcept { return headers_; }
  // Sessions in the pool now.
  std::size_t pooled_sessions() const noexcept;
  // HTTP/2 connections this adapter has started (pooled or not).
  std::size_t sessions_started() const noexcept { return sessions_started_.load(); }

  struct Session;

  NaiveAdapter();  // through create

 private:
  Task<QResult<ConnPtr>> connect_session_stream(ConnPtr lower) const;
  Task<QResult<std::shared_ptr<Session>>> session_from_stream(ConnPtr stream);
  // TCP to the server, then session_over.
  Task<QResult<std::shared_ptr<Session>>> new_session(DialContext ctx);
  // TLS (after XHTTP, if any) and the HTTP/2 handshake over `lower`.
  Task<QResult<std::shared_ptr<Session>>> session_over(ConnPtr lower);
  Task<QResult<std::shared_ptr<Session>>> select_session(const DialContext& ctx);
  // Whether a pooled session still answers (PING after a long idle time).
  Task<bool> still_answers(const std::shared_ptr<Session>& session) const;
  void drop_from_pool(const std::shared_ptr<Session>& session);

  ShortStr name_;
  ShortStr server_;
  ShortStr addr_;
  std::uint16_t port_ = 0;
  NaiveEngine engine_ = NaiveEngine::Native;
  NaiveTransport transport_ = NaiveTransport::H2;
  std::optional<NaiveTransport> prefer_tcp_;
  std::optional<NaiveTransport> prefer_udp_;
  NaiveUdpMode udp_mode_ = NaiveUdpMode::Disabled;
  std::string authorization_;
  std::vector<std::pair<std::string, std::string>> headers_;
  naive::NaivePadding padding_;
  std::vector<std::string> tls_alpn_;
  std::optional<transport::TlsLayer> tls_;
  transport::TransportChain outer_;  // XHTTP: outer TLS, then XHTTP
  NaiveSessionTuning tuning_;

  // Held from the choice of a session to the end of a new session's dial,
  // first come first served: one new session at a time.
  AsyncMutex pool_lock_;
  // Guards the list itself (never held across a suspension).
  std::mutex pool_mutex_;
  std::vector<std::shared_ptr<Session>> pool_;
  std::atomic<std::size_t> pool_size_{0};
  std::atomic<std::size_t> sessions_started_{0};
  mutable ProxyHealth health_;
  std::optional<CronetSettings> cronet_;
  std::mutex cronet_state_mutex_;
  std::unique_ptr<NaiveCronetState> cronet_state_;
};

// ---- Engine choice ---------------------------------------------------------------

// What this build makes of an entry's engine choice. The one unit that
// differs between `quarncore` and `quarncore-compat`:
//   quarncore: native is the native client; auto and chrome select the
//     Cronet engine.
//   quarncore-compat: every choice runs on the native client; chrome and
//     auto each log, once per process, that they fall back to it.
struct NaiveEngineResolution {
  NaiveEngine engine = NaiveEngine::Native;
};
NaiveEngineResolution resolve_naive_engine(std::string_view label, NaiveEngineChoice choice);
// True in `quarncore-compat`.
bool naive_compat_build() noexcept;

}  // namespace quarn
