// The QUIC client on ngtcp2 and the engine's BoringSSL. Compiled against the
// prefixed BoringSSL headers: no OpenSSL header may be included here.
#include "quic/connection.h"

#include <openssl/mem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_boringssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "common/strand.h"
#include "common/strand_task.h"
#include "transport/boring_internal.h"
#include "transport/reality_registry.h"

namespace quarn::quic {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kConnectionTarget = "quarn_quic::connection";
constexpr std::size_t kCidLen = 16;
constexpr std::size_t kRecvBuffers = 16;
// Bytes one transmit may carry (UDP payload of a segmented send).
constexpr std::size_t kMaxTransmitBytes = 65000;
constexpr std::size_t kReadChunk = 65536;

IoError aborted(std::string text) { return IoError(IoErrorKind::ConnectionAborted, std::move(text)); }
IoError interrupted() { return IoError(IoErrorKind::Interrupted, "cancelled"); }
bool cancelled(const asio::cancellation_state& cs) noexcept {
  return cs.cancelled() != asio::cancellation_type::none;
}

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

Clock::time_point to_time_point(ngtcp2_tstamp ts) {
  if (ts == UINT64_MAX) return Clock::time_point::max();
  return Clock::time_point(std::chrono::nanoseconds(static_cast<std::int64_t>(ts)));
}

ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kCidLen;
  RAND_bytes(cid.data, kCidLen);
  return cid;
}

std::string cid_key(const std::uint8_t* data, std::size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

// The SHA-256 pin of a DER certificate.
std::array<std::uint8_t, 32> sha256(const std::uint8_t* der, std::size_t len) {
  std::array<std::uint8_t, 32> out{};
  SHA256(der, len, out.data());
  return out;
}

int ssl_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

// ---- session tickets ------------------------------------------------------------------------

struct SessionCache::Entry {
  bssl::UniquePtr<SSL_SESSION> session;
  ngtcp2_transport_params params{};
};

SessionCache::SessionCache() = default;
SessionCache::~SessionCache() = default;

std::size_t SessionCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::shared_ptr<const SessionCache::Entry> SessionCache::find(const std::string& server_name) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(server_name);
  return it == entries_.end() ? nullptr : it->second;
}

void SessionCache::store(const std::string& server_name, std::shared_ptr<const Entry> entry) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(server_name, std::move(entry));
}

// ---- streams ----------------------------------------------------------------------------

struct StreamState {
  explicit StreamState(const asio::any_io_executor& ex) : readable(make_signal(ex)), writable(make_signal(ex)) {}

  std::int64_t id = -1;
  bool local = true;  // opened by us
  bool bidi = true;

  // Receive side: bytes delivered by ngtcp2 in order, not yet read.
  std::vector<std::uint8_t> in;
  std::size_t in_off = 0;
  // Credit that reads still owe to a window made smaller than the one the
  // stream was given.
  std::uint64_t credit_debt = 0;
  bool fin_received = false;
  std::optional<IoError> read_error;
  asio::steady_timer readable;

  // Send side: every byte from `acked` on is kept in `chunks` until the
  // peer acknowledges it; `sent` is how far ngtcp2 has taken it.
  std::deque<std::vector<std::uint8_t>> chunks;
  std::uint64_t chunks_base = 0;  // stream offset of chunks.front()[0]
  std::uint64_t acked = 0;
  std::uint64_t sent = 0;
  std::uint64_t written = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool blocked = false;  // stream flow control
  std::optional<IoError> write_error;
  asio::steady_timer writable;

  bool closed = false;

  std::size_t unread() const noexcept { return in.size() - in_off; }
  std::uint64_t pending_send() const noexcept { return written - sent; }
  bool wants_send() const noexcept {
    return !write_error && !blocked && (pending_send() > 0 || (fin_requested && !fin_sent));
  }
};

// ---- endpoint ---------------------------------------------------------------------------

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(const asio::any_io_executor& ex, UdpSocketPtr socket)
      : strand_(asio::make_strand(base_executor(ex))), socket_(std::move(socket)) {}

  const Strand& strand() const noexcept { return strand_; }
  // Receive calls of the socket that brought datagrams.
  std::uint64_t rx_ios() const noexcept { return rx_ios_.load(std::memory_order_relaxed); }
  UdpSocket& socket() noexcept { return *socket_; }

  void start() { asio::co_spawn(strand_, receive_loop(shared_from_this()), asio::detached); }

  // On the strand.
  void add_cid(const ngtcp2_cid& cid, const std::shared_ptr<ConnectionCore>& conn) {
    by_cid_[cid_key(cid.data, cid.datalen)] = conn;
  }
  void remove_cid(const ngtcp2_cid& cid) { by_cid_.erase(cid_key(cid.data, cid.datalen)); }
  void connection_opened() { ++connections_; }
  void connection_ended() {
    if (connections_ > 0) --connections_;
    maybe_close();
  }
  void handle_dropped() {
    handle_alive_ = false;
    maybe_close();
  }

 private:
  void maybe_close() {
    if (!handle_alive_ && connections_ == 0 && !closed_) {
      closed_ = true;
      socket_->close();
    }
  }

  static Task<void> receive_loop(std::shared_ptr<EndpointCore> self);
  std::atomic<std::uint64_t> rx_ios_{0};

  Strand strand_;
  UdpSocketPtr socket_;
  std::unordered_map<std::string, std::weak_ptr<ConnectionCore>> by_cid_;
  std::size_t connections_ = 0;
  bool handle_alive_ = true;
  bool closed_ = false;
};

// ---- connection -------------------------------------------------------------------------

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  ConnectionCore(std::shared_ptr<EndpointCore> ep, SocketAddr remote, ClientConfig config)
      : ep_(std::move(ep)),
        remote_addr_(remote),
        config_(std::move(config)),
        streams_signal_(make_signal(ep_->strand())),
        accept_signal_(make_signal(ep_->strand())),
        datagram_signal_(make_signal(ep_->strand())),
        handshake_signal_(make_signal(ep_->strand())),
        drive_timer_(make_signal(ep_->strand())) {}

  ~ConnectionCore() {
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  }

  const Strand& strand() const noexcept { return ep_->strand(); }

  // ---- set-up (on the strand) ----

  IoResult<void> init() {
    const auto local = ep_->socket().local_addr();
    if (!local) return Unexpected<IoError>{local.error()};
    local_len_ = local->to_sockaddr(local_);
    remote_len_ = remote_addr_.to_sockaddr(remote_);

    ctx_.reset(SSL_CTX_new(TLS_method()));
    if (!ctx_ || ngtcp2_crypto_boringssl_configure_client_context(ctx_.get()) != 0) {
      return io_fail(IoErrorKind::Other, "quic tls setup: " + transport::boring::take_error());
    }
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx_.get(), TLS1_3_VERSION);
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_) return io_fail(IoErrorKind::Other, "quic tls setup: " + transport::boring::take_error());
    conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnectionCore*>(ref->user_data)->conn_; };
    conn_ref_.user_data = this;
    SSL_set_app_data(ssl_.get(), &conn_ref_);
    SSL_set_ex_data(ssl_.get(), ssl_index(), this);
    SSL_set_connect_state(ssl_.get());
    SSL_set_custom_verify(ssl_.get(), SSL_VERIFY_PEER, &ConnectionCore::verify_cb);
    if (config_.session_cache) {
      SSL_CTX_set_session_cache_mode(ctx_.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
      SSL_CTX_sess_set_new_cb(ctx_.get(), &ConnectionCore::on_new_session);
      resumed_ = config_.session_cache->find(config_.server_name);
      if (resumed_) {
        SSL_set_session(ssl_.get(), resumed_->session.get());
        if (config_.early_data) SSL_set_early_data_enabled(ssl_.get(), 1);
      }
    }
    std::string alpn;
    for (const auto& p : config_.alpn) {
      if (p.empty() || p.size() > 255) return io_fail(IoErrorKind::InvalidInput, "invalid ALPN protocol");
      alpn.push_back(static_cast<char>(p.size()));
      alpn += p;
    }
    if (!alpn.empty()) {
      SSL_set_alpn_protos(ssl_.get(), reinterpret_cast<const std::uint8_t*>(alpn.data()), alpn.size());
    }
    if (config_.send_sni && !config_.server_name.empty() && !IpAddr::parse(config_.server_name)) {
      SSL_set_tlsext_host_name(ssl_.get(), config_.server_name.c_str());
    }
    if (config_.verification.reality_by_server_name && !config_.server_name.empty() &&
        cronet::apply_for_server_name(ssl_.get(), config_.server_name.c_str()) != 1) {
      return io_fail(IoErrorKind::Other, "quic tls setup: REALITY settings refused");
    }

    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { RAND_bytes(dest, len); };
    cb.get_new_connection_id = &ConnectionCore::on_new_cid;
    cb.remove_connection_id = &ConnectionCore::on_remove_cid;
    cb.handshake_completed = &ConnectionCore::on_handshake_completed;
    cb.recv_stream_data = &ConnectionCore::on_stream_data;
    cb.acked_stream_data_offset = &ConnectionCore::on_acked;
    cb.stream_open = &ConnectionCore::on_stream_open;
    cb.stream_close = &ConnectionCore::on_stream_close;
    cb.stream_reset = &ConnectionCore::on_stream_reset;
    cb.stream_stop_sending = &ConnectionCore::on_stop_sending;
    cb.extend_max_local_streams_bidi = &ConnectionCore::on_streams_credit;
    cb.extend_max_local_streams_uni = &ConnectionCore::on_streams_credit;
    cb.extend_max_stream_data = &ConnectionCore::on_stream_credit;
    cb.recv_datagram = &ConnectionCore::on_datagram;
    cb.early_data_rejected = &ConnectionCore::on_early_data_rejected;

    const TransportConfig& t = config_.transport;
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    settings.initial_rtt = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(t.initial_rtt).count());
    settings.max_tx_udp_payload_size = t.max_udp_payload;
    settings.initial_cwnd = t.initial_window;
    settings.no_pmtud = (ep_->socket().may_fragment() || !t.path_mtu_discovery) ? 1 : 0;
    if (!t.path_mtu_discovery) settings.max_tx_udp_payload_size = NGTCP2_MAX_UDP_PAYLOAD_SIZE;
    switch (t.congestion) {
      case TransportConfig::Congestion::Cubic: settings.cc_algo = NGTCP2_CC_ALGO_CUBIC; break;
      case TransportConfig::Congestion::Reno: settings.cc_algo = NGTCP2_CC_ALGO_RENO; break;
      case TransportConfig::Congestion::Bbr: settings.cc_algo = NGTCP2_CC_ALGO_BBR; break;
    }
    const std::chrono::milliseconds handshake = t.handshake_timeout.count() > 0 ? t.handshake_timeout : t.idle_timeout;
    settings.handshake_timeout = handshake.count() > 0
                                     ? static_cast<ngtcp2_duration>(std::chrono::nanoseconds(handshake).count())
                                     : UINT64_MAX;
    // The application's controller, when it supplies one, replaces the
    // built-in choice.
    if (t.congestion_controller) {
      controller_ = t.congestion_controller();
      if (controller_) {
        app_cc_ = app_cc_record();
        settings.cc_algo = NGTCP2_CC_ALGO_APP;
        settings.app_cc = &app_cc_;
      }
    }

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = t.max_bidi_streams;
    params.initial_max_streams_uni = t.max_uni_streams;
    params.initial_max_stream_data_bidi_local = t.stream_receive_window;
    params.initial_max_stream_data_bidi_remote = t.stream_receive_window;
    params.initial_max_stream_data_uni = t.stream_receive_window;
    params.initial_max_data = t.connection_receive_window;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(t.idle_timeout).count());
    params.max_datagram_frame_size = t.max_datagram_frame_size;
    initial_stream_window_ = stream_window_ = t.stream_receive_window;
    conn_window_ = t.connection_receive_window;

    const ngtcp2_cid dcid = random_cid();
    const ngtcp2_cid scid = random_cid();
    ngtcp2_path path = this->path();
    const int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                          nullptr, this);
    if (rv != 0) return io_fail(IoErrorKind::Other, fmt::format("connect start: {}", ngtcp2_strerror(rv)));
    ngtcp2_conn_set_tls_native_handle(conn_, ssl_.get());
    if (resumed_ && config_.early_data) ngtcp2_conn_set_early_remote_transport_params(conn_, &resumed_->params);
    if (t.keep_alive.count() > 0) {
      ngtcp2_conn_set_keep_alive_timeout(conn_,
                                         static_cast<ngtcp2_duration>(std::chrono::nanoseconds(t.keep_alive).count()));
    }
    ep_->add_cid(scid, shared_from_this());
    cids_.push_back(scid);
    ep_->connection_opened();
    registered_ = true;
    asio::co_spawn(strand(), drive(shared_from_this()), asio::detached);
    flush();
    early_attempted_ = resumed_ && config_.early_data && SSL_in_early_data(ssl_.get()) != 0;
    return {};
  }

  bool early_attempted() const noexcept { return early_attempted_; }

  Task<IoResult<EarlyData>> early_data() {
    auto done = co_await wait_handshake();
    if (!done) co_return Unexpected<IoError>{done.error()};
    if (!early_attempted_) co_return EarlyData::NotAttempted;
    co_return early_rejected_ || ngtcp2_conn_get_early_data_rejected(conn_) != 0 ? EarlyData::Rejected
                                                                                 : EarlyData::Accepted;
  }

  Task<IoResult<void>> wait_handshake() {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    while (!handshake_done_) {
      if (closed_) co_return Unexpected<IoError>{*closed_};
      co_await wait_signal(handshake_signal_);
      if (!handshake_done_ && !closed_ && cancelled(cs)) co_return Unexpected<IoError>{interrupted()};
    }
    co_return IoResult<void>{};
  }

  // ---- input (on the strand, from the endpoint) ----

  void on_packet(ConstByteSpan data, const SocketAddr& from) {
    if (closed_ || conn_ == nullptr) return;
    (void)from;
    rx_bytes_.fetch_add(data.size(), std::memory_order_relaxed);
    rx_datagrams_.fetch_add(1, std::memory_order_relaxed);
    ngtcp2_path path = this->path();
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data.data(), data.size(), now_ts());
    if (rv == 0) return;
    if (rv == NGTCP2_ERR_DRAINING) {
      // The peer's code and reason phrase say why (escaped on their way to
      // any log).
      ngtcp2_connection_close_error ccerr{};
      ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
      std::string why = "connection closed by peer";
      if (ccerr.error_code != 0 || ccerr.reasonlen != 0) {
        why += fmt::format(" (code {:#x}", ccerr.error_code);
        if (ccerr.reasonlen != 0) {
          why += ": " + std::string(reinterpret_cast<const char*>(ccerr.reason), std::min<std::size_t>(ccerr.reasonlen, 256));
        }
        why += ")";
      }
      end(aborted(std::move(why)));
      return;
    }
    if (rv == NGTCP2_ERR_CRYPTO) {
      std::string why = tls_failure_.empty() ? fmt::format("tls alert {}", ngtcp2_conn_get_tls_alert(conn_))
                                             : tls_failure_;
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr,
                                                                  0);
      send_close(ccerr);
      end(tls_failure_.empty() ? aborted(why) : IoError(IoErrorKind::PermissionDenied, why));
      return;
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    send_close(ccerr);
    end(aborted(fmt::format("quic: {}", ngtcp2_strerror(rv))));
  }

  // ---- output ----

  // Writes what ngtcp2 has to send and lets the driver re-arm its timer
  // (on the strand, from anywhere but the driver).
  void flush() {
    write_out();
    drive_timer_.cancel();
  }

  // Writes what ngtcp2 has to send (on the strand).
  void write_out() {
    if (closed_ || conn_ == nullptr || tx_blocked_) return;
    UdpSocket& socket = ep_->socket();
    // Packets are written into room for the largest one (a path MTU probe);
    // the path's current size sets how many fit one segmented send.
    const std::size_t max_payload = std::max<std::size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), 1200);
    const std::size_t path_payload =
        std::max<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), 1200);
    const std::size_t segments = std::max<std::size_t>(1, std::min(socket.max_transmit_segments(),
                                                                    kMaxTransmitBytes / path_payload));
    tx_.resize(segments * path_payload + max_payload);
    std::size_t quantum = std::max<std::size_t>(ngtcp2_conn_get_send_quantum(conn_), max_payload);
    const ngtcp2_tstamp ts = now_ts();
    std::size_t used = 0, segment = 0, count = 0;
    auto send_batch = [&]() -> bool {
      if (used == 0) return true;
      const Transmit t{remote_addr_, ConstByteSpan(tx_.data(), used), count > 1 ? segment : 0};
      auto r = socket.try_send(t);
      if (!r && r.error().kind() == IoErrorKind::WouldBlock) {
        pending_tx_.assign(tx_.begin(), tx_.begin() + static_cast<std::ptrdiff_t>(used));
        pending_segment_ = count > 1 ? segment : 0;
        tx_blocked_ = true;
        return false;
      }
      // Other failures lose the packets; loss recovery resends their frames.
      if (r) {
        tx_bytes_.fetch_add(used, std::memory_order_relaxed);
        tx_datagrams_.fetch_add(count, std::memory_order_relaxed);
      }
      used = segment = count = 0;
      return true;
    };

    while (quantum > 0) {
      if (count == segments || used + max_payload > tx_.size()) {
        if (!send_batch()) return;
      }
      std::uint8_t* dest = tx_.data() + used;
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize n = 0;
      if (!dgram_out_.empty() && handshake_done_) {
        int accepted = 0;
        ngtcp2_vec v{dgram_out_.front().data(), dgram_out_.front().size()};
        n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, dest, max_payload, &accepted,
                                        NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, 1, ts);
        if (accepted != 0 || n == NGTCP2_ERR_INVALID_ARGUMENT) {
          dgram_out_bytes_ -= dgram_out_.front().size();
          dgram_out_.pop_front();
          if (n == NGTCP2_ERR_INVALID_ARGUMENT) continue;
        }
      } else if (StreamState* st = next_sendable()) {
        std::array<ngtcp2_vec, 16> vecs{};
        std::size_t nvec = 0;
        const std::uint64_t off = st->sent;
        // The unsent bytes, straight from the kept chunks.
        std::uint64_t base = st->chunks_base;
        std::uint64_t view_end = off;
        for (auto& chunk : st->chunks) {
          if (nvec == vecs.size()) break;
          const std::uint64_t end = base + chunk.size();
          if (end > off) {
            const std::size_t skip = off > base ? static_cast<std::size_t>(off - base) : 0;
            vecs[nvec++] = ngtcp2_vec{chunk.data() + skip, chunk.size() - skip};
            view_end = end;
          }
          base = end;
        }
        // FIN goes with the last byte, so only when every byte is in view.
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
        if (st->fin_requested && view_end == st->written) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        ngtcp2_ssize consumed = -1;
        n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, dest, max_payload, &consumed, flags, st->id, vecs.data(),
                                      nvec, ts);
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          st->blocked = true;
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          st->write_error = IoError(IoErrorKind::BrokenPipe, "stream closed");
          st->writable.cancel();
          continue;
        }
        if (consumed >= 0) {
          st->sent += static_cast<std::uint64_t>(consumed);
          if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->sent == st->written) st->fin_sent = true;
          st->writable.cancel();
        }
      } else {
        n = ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, dest, max_payload, ts);
      }
      if (n < 0) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(n), nullptr, 0);
        (void)send_batch();
        send_close(ccerr);
        end(aborted(fmt::format("quic: {}", ngtcp2_strerror(static_cast<int>(n)))));
        return;
      }
      if (n == 0) break;
      const auto size = static_cast<std::size_t>(n);
      quantum = quantum > size ? quantum - size : 0;
      if (count == 0) {
        segment = size;
        used = size;
        count = 1;
      } else if (size <= segment) {
        used += size;
        ++count;
      } else {
        // Larger than the batch's segments: it starts a batch of its own.
        // (Should the socket be full, it is lost; loss recovery resends it.)
        std::vector<std::uint8_t> keep(dest, dest + size);
        if (!send_batch()) return;
        std::memcpy(tx_.data(), keep.data(), size);
        used = segment = size;
        count = 1;
      }
      // A short packet ends a segmented batch.
      if (size < segment && !send_batch()) return;
    }
    (void)send_batch();
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  }

  // ---- driver ----

  static Task<void> drive(std::shared_ptr<ConnectionCore> self) {
    bool handled = false;
    while (!self->closed_) {
      if (self->tx_blocked_) {
        auto w = co_await self->ep_->socket().writable();
        if (self->closed_) break;
        if (!w) {
          self->end(aborted(fmt::format("udp: {}", w.error().to_string())));
          break;
        }
        const Transmit t{self->remote_addr_, self->pending_tx_, self->pending_segment_};
        auto r = self->ep_->socket().try_send(t);
        if (!r && r.error().kind() == IoErrorKind::WouldBlock) continue;
        self->tx_blocked_ = false;
        self->pending_tx_.clear();
        self->write_out();
        continue;
      }
      // The timer is cancelled whenever the connection's deadlines may have
      // moved (packets read or written from elsewhere on the strand).
      const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(self->conn_);
      if (expiry > now_ts() || handled) {
        // A deadline that stays in the past after being handled once
        // (pacing with nothing to send) must not spin.
        self->drive_timer_.expires_at(expiry > now_ts() ? to_time_point(expiry)
                                                        : Clock::now() + std::chrono::milliseconds(1));
        auto [ec] = co_await self->drive_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
        if (self->closed_) break;
      }
      handled = false;
      if (ngtcp2_conn_get_expiry(self->conn_) <= now_ts()) {
        const int rv = ngtcp2_conn_handle_expiry(self->conn_, now_ts());
        handled = true;
        if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
          self->end(IoError(IoErrorKind::TimedOut, "handshake timed out"));
          break;
        }
        if (rv == NGTCP2_ERR_IDLE_CLOSE) {
          self->end(self->handshake_done_ ? aborted("idle timeout")
                                          : IoError(IoErrorKind::TimedOut, "handshake timed out"));
          break;
        }
        if (rv != 0) {
          ngtcp2_connection_close_error ccerr;
          ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
          self->send_close(ccerr);
          self->end(aborted(fmt::format("quic: {}", ngtcp2_strerror(rv))));
          break;
        }
      }
      self->write_out();
      if (!self->closed_) self->refresh_stats();
    }
  }

  // ---- closing ----

  void close(std::uint64_t code, std::string_view reason) {
    if (closed_ || conn_ == nullptr) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<std::uint8_t*>(const_cast<char*>(reason.data())), reason.size());
    send_close(ccerr);
    end(aborted(reason.empty() ? fmt::format("closed locally (code {})", code)
                               : fmt::format("closed locally (code {}): {}", code, reason)));
  }

  void send_close(const ngtcp2_connection_close_error& ccerr) {
    if (conn_ == nullptr || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) {
      return;
    }
    std::array<std::uint8_t, 1500> buf{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ts());
    if (n > 0) {
      (void)ep_->socket().try_send(Transmit{remote_addr_, ConstByteSpan(buf.data(), static_cast<std::size_t>(n)), 0});
    }
  }

  // The connection has ended: every waiter learns why.
  void end(IoError why) {
    if (closed_) return;
    {
      std::lock_guard lock(reason_mutex_);
      reason_text_ = why.to_string();
    }
    closed_ = std::move(why);
    for (auto& [id, st] : streams_) {
      if (!st->read_error && !st->fin_received) st->read_error = *closed_;
      if (!st->write_error) st->write_error = *closed_;
      st->closed = true;
      st->readable.cancel();
      st->writable.cancel();
    }
    streams_.clear();
    sendable_.clear();
    handshake_signal_.cancel();
    streams_signal_.cancel();
    accept_signal_.cancel();
    datagram_signal_.cancel();
    drive_timer_.cancel();
    if (registered_) {
      registered_ = false;
      for (const auto& cid : cids_) ep_->remove_cid(cid);
      cids_.clear();
      ep_->connection_ended();
    }
  }

  // ---- operations (on the strand) ----

  Task<IoResult<std::shared_ptr<StreamState>>> open_stream(bool bidi) {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    for (;;) {
      if (closed_) co_return Unexpected<IoError>{*closed_};
      std::int64_t id = -1;
      const int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                          : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
      if (rv == 0) {
        auto st = std::make_shared<StreamState>(asio::any_io_executor(strand()));
        st->id = id;
        st->bidi = bidi;
        st->local = true;
        streams_.emplace(id, st);
        if (bidi) adopt_stream_window(*st);
        co_return st;
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return Unexpected<IoError>{aborted(ngtcp2_strerror(rv))};
      co_await wait_signal(streams_signal_);
      if (cancelled(cs)) co_return Unexpected<IoError>{interrupted()};
    }
  }

  Task<IoResult<std::shared_ptr<StreamState>>> accept_uni() {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    while (accepted_uni_.empty()) {
      if (closed_) co_return Unexpected<IoError>{*closed_};
      co_await wait_signal(accept_signal_);
      if (accepted_uni_.empty() && !closed_ && cancelled(cs)) co_return Unexpected<IoError>{interrupted()};
    }
    auto st = std::move(accepted_uni_.front());
    accepted_uni_.pop_front();
    co_return st;
  }

  Task<IoResult<std::size_t>> read(std::shared_ptr<StreamState> st, ByteSpan buf) {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (st->local && !st->bidi) co_return io_fail(IoErrorKind::BrokenPipe, "stream is send-only");
    for (;;) {
      if (st->unread() > 0) {
        const std::size_t n = std::min(buf.size(), st->unread());
        std::memcpy(buf.data(), st->in.data() + st->in_off, n);
        st->in_off += n;
        if (st->in_off == st->in.size()) {
          st->in.clear();
          st->in_off = 0;
        } else if (st->in_off > kReadChunk && st->in_off * 2 > st->in.size()) {
          st->in.erase(st->in.begin(), st->in.begin() + static_cast<std::ptrdiff_t>(st->in_off));
          st->in_off = 0;
        }
        consume(*st, n);
        co_return n;
      }
      if (st->fin_received) co_return std::size_t{0};
      if (st->read_error) co_return Unexpected<IoError>{*st->read_error};
      if (buf.empty()) co_return std::size_t{0};
      co_await wait_signal(st->readable);
      if (st->unread() == 0 && !st->fin_received && !st->read_error && cancelled(cs)) {
        co_return Unexpected<IoError>{interrupted()};
      }
    }
  }

  Task<std::size_t> available(std::shared_ptr<StreamState> st) { co_return st->unread(); }

  Task<IoResult<std::size_t>> write(std::shared_ptr<StreamState> st, ConstByteSpan data) {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (!st->local && !st->bidi) co_return io_fail(IoErrorKind::BrokenPipe, "stream is receive-only");
    const std::size_t cap = config_.transport.send_buffer;
    for (;;) {
      if (st->write_error) co_return Unexpected<IoError>{*st->write_error};
      if (st->fin_requested) co_return io_fail(IoErrorKind::BrokenPipe, "write after shutdown");
      if (data.empty()) co_return std::size_t{0};
      const std::uint64_t pending = st->written - st->acked;
      if (pending < cap) {
        const std::size_t n = std::min<std::size_t>(data.size(), cap - static_cast<std::size_t>(pending));
        // ngtcp2 keeps pointers into the chunks it has taken bytes from (for
        // resending them), so only a chunk it has not seen yet may grow.
        if (!st->chunks.empty() && st->chunks.back().size() + n <= kReadChunk &&
            st->written - st->chunks.back().size() >= st->sent) {
          st->chunks.back().insert(st->chunks.back().end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        } else {
          st->chunks.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        }
        st->written += n;
        schedule(st);
        co_return n;
      }
      co_await wait_signal(st->writable);
      if (st->written - st->acked >= cap && !st->write_error && cancelled(cs)) {
        co_return Unexpected<IoError>{interrupted()};
      }
    }
  }

  Task<IoResult<void>> flush_stream(std::shared_ptr<StreamState> st) {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    while (st->sent < st->written) {
      if (st->write_error) co_return Unexpected<IoError>{*st->write_error};
      co_await wait_signal(st->writable);
      if (st->sent < st->written && !st->write_error && cancelled(cs)) co_return Unexpected<IoError>{interrupted()};
    }
    co_return IoResult<void>{};
  }

  Task<IoResult<void>> shutdown(std::shared_ptr<StreamState> st) {
    if (st->write_error) co_return Unexpected<IoError>{*st->write_error};
    if (!st->local && !st->bidi) co_return io_fail(IoErrorKind::BrokenPipe, "stream is receive-only");
    if (!st->fin_requested) {
      st->fin_requested = true;
      schedule(st);
    }
    co_return IoResult<void>{};
  }

  void reset(const std::shared_ptr<StreamState>& st, std::uint64_t code) {
    if (closed_ || st->closed) return;
    ngtcp2_conn_shutdown_stream(conn_, st->id, code);
    if (!st->write_error) st->write_error = IoError(IoErrorKind::BrokenPipe, "stream reset locally");
    if (!st->read_error && !st->fin_received) st->read_error = IoError(IoErrorKind::BrokenPipe, "stream reset locally");
    st->readable.cancel();
    st->writable.cancel();
    flush();
  }

  // The handle of a stream was dropped.
  void release(const std::shared_ptr<StreamState>& st) {
    if (closed_ || st->closed) return;
    const bool read_done = st->fin_received || (st->local && !st->bidi);
    const bool write_done = st->fin_sent || (!st->local && !st->bidi);
    if (read_done && write_done) return;
    if (st->fin_requested && !st->write_error) {
      // Our side ends by itself once the queued bytes are out; only the
      // peer's side is refused.
      if (!read_done) ngtcp2_conn_shutdown_stream_read(conn_, st->id, 0);
    } else {
      ngtcp2_conn_shutdown_stream(conn_, st->id, 0);
    }
    flush();
  }

  IoResult<void> queue_datagram(ConstByteSpan data) {
    if (closed_) return Unexpected<IoError>{*closed_};
    const std::size_t max = max_datagram_size_.load(std::memory_order_relaxed);
    if (data.size() > max) {
      return io_fail(IoErrorKind::InvalidInput, fmt::format("datagram of {} bytes exceeds {}", data.size(), max));
    }
    if (dgram_out_bytes_ + data.size() > config_.transport.datagram_queue_bytes) {
      return io_fail(IoErrorKind::WouldBlock, "datagram queue full");
    }
    dgram_out_.emplace_back(data.begin(), data.end());
    dgram_out_bytes_ += data.size();
    flush();
    return {};
  }

  Task<IoResult<std::vector<std::uint8_t>>> next_datagram() {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    while (dgram_in_.empty()) {
      if (closed_) co_return Unexpected<IoError>{*closed_};
      co_await wait_signal(datagram_signal_);
      if (dgram_in_.empty() && !closed_ && cancelled(cs)) co_return Unexpected<IoError>{interrupted()};
    }
    std::vector<std::uint8_t> d = std::move(dgram_in_.front());
    dgram_in_.pop_front();
    dgram_in_bytes_ -= d.size();
    co_return d;
  }

  IoResult<std::vector<std::uint8_t>> exporter(const std::string& label, const std::vector<std::uint8_t>& context,
                                               std::size_t length) {
    if (!handshake_done_) return io_fail(IoErrorKind::NotConnected, "handshake not complete");
    std::vector<std::uint8_t> out(length);
    if (SSL_export_keying_material(ssl_.get(), out.data(), out.size(), label.data(), label.size(), context.data(),
                                   context.size(), 1) != 1) {
      return io_fail(IoErrorKind::Other, "exporter: " + transport::boring::take_error());
    }
    return out;
  }

  // Open streams get the change at once (a larger window is announced in
  // the next packet), later ones when they open. A smaller window cannot
  // take back credit already given: the reads that follow pay for it.
  void set_stream_window(std::uint64_t bytes) {
    if (closed_) return;
    const std::uint64_t before = stream_window_;
    stream_window_ = bytes;
    for (auto& [id, st] : streams_) {
      if (st->fin_received || st->read_error || (st->local && !st->bidi)) continue;
      resize_stream_window(*st, before, bytes);
    }
    flush();
  }

  void set_connection_window(std::uint64_t bytes) {
    if (closed_) return;
    if (bytes > conn_window_) {
      std::uint64_t more = bytes - conn_window_;
      const std::uint64_t paid = std::min(more, conn_debt_);
      conn_debt_ -= paid;
      more -= paid;
      if (more > 0) ngtcp2_conn_extend_max_offset(conn_, more);
    } else {
      conn_debt_ += conn_window_ - bytes;
    }
    // ngtcp2 weighs credit against this window when deciding to announce
    // it: kept at the initial one, the credit of a much smaller window
    // would never be announced and the peer would stall.
    ngtcp2_conn_set_max_data_window(conn_, bytes, bytes > conn_window_ ? 1 : 0);
    conn_window_ = bytes;
    flush();
  }

  ConnectionStats stats() const {
    ConnectionStats s;
    s.udp_tx_bytes = tx_bytes_.load(std::memory_order_relaxed);
    s.udp_rx_bytes = rx_bytes_.load(std::memory_order_relaxed);
    s.udp_tx_datagrams = tx_datagrams_.load(std::memory_order_relaxed);
    s.udp_rx_datagrams = rx_datagrams_.load(std::memory_order_relaxed);
    s.smoothed_rtt = std::chrono::nanoseconds(srtt_.load(std::memory_order_relaxed));
    s.min_rtt = std::chrono::nanoseconds(min_rtt_.load(std::memory_order_relaxed));
    s.cwnd = cwnd_.load(std::memory_order_relaxed);
    s.max_udp_payload = max_payload_.load(std::memory_order_relaxed);
    s.lost_packets = lost_pkts_.load(std::memory_order_relaxed);
    s.lost_bytes = lost_bytes_.load(std::memory_order_relaxed);
    s.udp_rx_ios = ep_ ? ep_->rx_ios() : 0;
    s.mtu_probes_sent = counters_[0].load(std::memory_order_relaxed);
    s.mtu_probes_lost = counters_[1].load(std::memory_order_relaxed);
    s.black_holes = counters_[2].load(std::memory_order_relaxed);
    s.rx_data_blocked = counters_[3].load(std::memory_order_relaxed);
    s.rx_stream_data_blocked = counters_[4].load(std::memory_order_relaxed);
    s.tx_max_data = counters_[5].load(std::memory_order_relaxed);
    s.tx_max_stream_data = counters_[6].load(std::memory_order_relaxed);
    s.tx_acks = counters_[7].load(std::memory_order_relaxed);
    return s;
  }

  std::optional<std::string> close_reason() const {
    std::lock_guard lock(reason_mutex_);
    return reason_text_;
  }
  std::string alpn() const {
    std::lock_guard lock(reason_mutex_);
    return alpn_;
  }
  std::size_t max_datagram_size() const noexcept { return max_datagram_size_.load(std::memory_order_relaxed); }
  bool peer_takes_datagrams() const noexcept { return peer_datagrams_.load(std::memory_order_relaxed); }

  std::shared_ptr<EndpointCore> endpoint() const { return ep_; }

 private:
  ngtcp2_path path() {
    return ngtcp2_path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_), local_len_},
                       {reinterpret_cast<ngtcp2_sockaddr*>(&remote_), remote_len_},
                       nullptr};
  }

  void schedule(const std::shared_ptr<StreamState>& st) {
    if (std::find(sendable_.begin(), sendable_.end(), st->id) == sendable_.end()) sendable_.push_back(st->id);
    flush();
  }

  // Round robin over the streams with something to send.
  StreamState* next_sendable() {
    for (std::size_t tries = sendable_.size(); tries > 0; --tries) {
      const std::int64_t id = sendable_.front();
      sendable_.pop_front();
      auto it = streams_.find(id);
      if (it == streams_.end() || !it->second->wants_send()) {
        continue;
      }
      sendable_.push_back(id);
      return it->second.get();
    }
    return nullptr;
  }

  // A new stream (ours or the peer's) has the initial window; give it the
  // live one.
  void adopt_stream_window(StreamState& st) {
    if (stream_window_ == initial_stream_window_) return;
    resize_stream_window(st, initial_stream_window_, stream_window_);
  }

  void resize_stream_window(StreamState& st, std::uint64_t before, std::uint64_t after) {
    if (after > before) {
      std::uint64_t more = after - before;
      const std::uint64_t paid = std::min(more, st.credit_debt);
      st.credit_debt -= paid;
      more -= paid;
      if (more > 0) ngtcp2_conn_extend_max_stream_offset(conn_, st.id, more);
    } else {
      st.credit_debt += before - after;
    }
    ngtcp2_conn_set_max_stream_data_window(conn_, st.id, after, after > before ? 1 : 0);
  }

  // The reader took `n` bytes: grant that much credit again, less what a
  // smaller window still owes.
  void consume(StreamState& st, std::size_t n) {
    if (closed_) return;
    std::uint64_t stream_credit = n;
    const std::uint64_t s_paid = std::min(stream_credit, st.credit_debt);
    st.credit_debt -= s_paid;
    stream_credit -= s_paid;
    if (stream_credit > 0 && !st.fin_received) ngtcp2_conn_extend_max_stream_offset(conn_, st.id, stream_credit);
    std::uint64_t conn_credit = n;
    const std::uint64_t c_paid = std::min(conn_credit, conn_debt_);
    conn_debt_ -= c_paid;
    conn_credit -= c_paid;
    if (conn_credit > 0) ngtcp2_conn_extend_max_offset(conn_, conn_credit);
    flush();
  }

  void refresh_stats() {
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn_, &cs);
    srtt_.store(cs.smoothed_rtt, std::memory_order_relaxed);
    min_rtt_.store(cs.min_rtt == UINT64_MAX ? 0 : cs.min_rtt, std::memory_order_relaxed);
    cwnd_.store(cs.cwnd, std::memory_order_relaxed);
    lost_pkts_.store(cs.lost_pkts, std::memory_order_relaxed);
    lost_bytes_.store(cs.lost_bytes, std::memory_order_relaxed);
    const std::uint64_t counted[kCounters] = {cs.pmtud_probes_sent,      cs.pmtud_probes_lost, cs.black_holes_detected,
                                              cs.rx_data_blocked,        cs.rx_stream_data_blocked,
                                              cs.tx_max_data,            cs.tx_max_stream_data,
                                              cs.tx_acks};
    for (std::size_t i = 0; i < kCounters; ++i) counters_[i].store(counted[i], std::memory_order_relaxed);
    const std::size_t payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    max_payload_.store(payload, std::memory_order_relaxed);
    const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
    std::size_t max_dgram = 0;
    if (remote != nullptr && remote->max_datagram_frame_size > 0) {
      // Short header (1), the peer's connection ID, a packet number of up
      // to 4 bytes, the AEAD tag (16), the frame type (1) and its length
      // (2 bytes below 16384): the frame carries its length whenever other
      // frames share the packet, and the peer's limit counts it.
      const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(conn_);
      const std::size_t overhead = 1 + dcid->datalen + 4 + 16 + 1 + 2;
      max_dgram = payload > overhead ? payload - overhead : 0;
      const std::uint64_t frame_limit = remote->max_datagram_frame_size;
      max_dgram = std::min<std::uint64_t>(max_dgram, frame_limit > 3 ? frame_limit - 3 : 0);
    }
    max_datagram_size_.store(max_dgram, std::memory_order_relaxed);
    peer_datagrams_.store(remote != nullptr && remote->max_datagram_frame_size > 0, std::memory_order_relaxed);
  }

  static ConnectionCore* self(void* user) { return static_cast<ConnectionCore*>(user); }

  StreamState* find(std::int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // ---- ngtcp2 and BoringSSL callbacks: no exception leaves them ----

  static enum ssl_verify_result_t verify_cb(SSL* ssl, std::uint8_t* alert) noexcept {
    try {
      auto* c = static_cast<ConnectionCore*>(SSL_get_ex_data(ssl, ssl_index()));
      if (c->config_.verification.reality_by_server_name && cronet::reality_is_enabled(ssl) != 0) {
        // The REALITY signature decides alone; there is no fallback to the
        // ordinary check.
        if (cronet::reality_verify_peer_cert(ssl) == 1) return ssl_verify_ok;
        c->tls_failure_ = "certificate: REALITY verification failed";
        *alert = SSL_AD_BAD_CERTIFICATE;
        return ssl_verify_invalid;
      }
      std::string why = c->verify_peer(ssl);
      if (why.empty()) return ssl_verify_ok;
      c->tls_failure_ = "certificate: " + why;
      *alert = SSL_AD_BAD_CERTIFICATE;
      return ssl_verify_invalid;
    } catch (...) {
      *alert = SSL_AD_INTERNAL_ERROR;
      return ssl_verify_invalid;
    }
  }

  // "" when the server's certificate passes.
  std::string verify_peer(SSL* ssl) {
    const STACK_OF(CRYPTO_BUFFER)* chain = SSL_get0_peer_certificates(ssl);
    if (chain == nullptr || sk_CRYPTO_BUFFER_num(chain) == 0) return "no certificate";
    const CRYPTO_BUFFER* leaf_buf = sk_CRYPTO_BUFFER_value(chain, 0);
    const Verification& v = config_.verification;
    if (v.verify_chain) {
      std::vector<bssl::UniquePtr<X509>> certs;
      for (std::size_t i = 0; i < sk_CRYPTO_BUFFER_num(chain); ++i) {
        const CRYPTO_BUFFER* b = sk_CRYPTO_BUFFER_value(chain, i);
        const std::uint8_t* p = CRYPTO_BUFFER_data(b);
        bssl::UniquePtr<X509> x(d2i_X509(nullptr, &p, static_cast<long>(CRYPTO_BUFFER_len(b))));
        if (!x) return "unparsable certificate";
        certs.push_back(std::move(x));
      }
      bssl::UniquePtr<STACK_OF(X509)> intermediates(sk_X509_new_null());
      // The stack frees what it holds: it gets references of its own.
      for (std::size_t i = 1; i < certs.size(); ++i) {
        X509_up_ref(certs[i].get());
        sk_X509_push(intermediates.get(), certs[i].get());
      }
      auto roots = transport::boring::root_store_with_additional(v.additional_roots);
      if (!roots) return "trust store: " + roots.error().to_string();
      bssl::UniquePtr<X509_STORE> store = std::move(*roots);
      bssl::UniquePtr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
      if (!ctx || !X509_STORE_CTX_init(ctx.get(), store.get(), certs[0].get(), intermediates.get())) {
        return "verifier setup failed";
      }
      X509_STORE_CTX_set_default(ctx.get(), "ssl_server");
      X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
      if (IpAddr::parse(config_.server_name)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, config_.server_name.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, config_.server_name.data(), config_.server_name.size());
      }
      if (X509_verify_cert(ctx.get()) != 1) {
        return X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
      }
    }
    if (v.pin && sha256(CRYPTO_BUFFER_data(leaf_buf), CRYPTO_BUFFER_len(leaf_buf)) != *v.pin) {
      return "server certificate SHA-256 fingerprint mismatch";
    }
    return {};
  }

  static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user) noexcept {
    try {
      ConnectionCore* c = self(user);
      *cid = random_cid();
      cid->datalen = std::min(cidlen, kCidLen);
      RAND_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      c->ep_->add_cid(*cid, c->shared_from_this());
      c->cids_.push_back(*cid);
      return 0;
    } catch (...) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) noexcept {
    ConnectionCore* c = self(user);
    c->ep_->remove_cid(*cid);
    std::erase_if(c->cids_, [&](const ngtcp2_cid& k) { return ngtcp2_cid_eq(&k, cid) != 0; });
    return 0;
  }

  // ---- the application's congestion controller ----

  static CongestionController::Window window_of(const ngtcp2_conn_stat* cs) {
    CongestionController::Window w;
    w.cwnd = cs->cwnd;
    w.bytes_in_flight = cs->bytes_in_flight;
    w.max_udp_payload = cs->max_tx_udp_payload_size;
    w.smoothed_rtt = std::chrono::nanoseconds(cs->smoothed_rtt);
    w.min_rtt = std::chrono::nanoseconds(cs->min_rtt == UINT64_MAX ? 0 : cs->min_rtt);
    w.latest_rtt = std::chrono::nanoseconds(cs->latest_rtt);
    return w;
  }

  // Runs one controller call with the window read from and written back to
  // ngtcp2's statistics; nothing thrown leaves it.
  template <class Fn>
  static void with_controller(void* user, ngtcp2_conn_stat* cs, Fn&& fn) noexcept {
    try {
      auto* c = static_cast<ConnectionCore*>(user);
      if (!c->controller_) return;
      CongestionController::Window w = window_of(cs);
      fn(*c->controller_, w);
      cs->cwnd = w.cwnd;
      if (w.pacing_rate > 0) cs->pacing_rate = w.pacing_rate;
    } catch (...) {
    }
  }

  static CongestionController::Packet packet_of(const ngtcp2_cc_app_pkt* p) {
    return {p->pkt_num, p->pktlen, std::chrono::nanoseconds(p->sent_ts), p->is_app_limited != 0};
  }
  static CongestionController::Time time_of(ngtcp2_tstamp ts) { return std::chrono::nanoseconds(ts); }

  ngtcp2_cc_app app_cc_record() {
    ngtcp2_cc_app a{};
    a.user_data = this;
    a.on_pkt_sent = [](void* u, ngtcp2_conn_stat* cs, const ngtcp2_cc_app_pkt* p) {
      with_controller(u, cs, [&](CongestionController& cc, auto& w) { cc.on_sent(w, packet_of(p)); });
    };
    a.on_pkt_acked = [](void* u, ngtcp2_conn_stat* cs, const ngtcp2_cc_app_pkt* p, ngtcp2_tstamp ts) {
      with_controller(u, cs, [&](CongestionController& cc, auto& w) { cc.on_acked(w, packet_of(p), time_of(ts)); });
    };
    a.on_pkt_lost = [](void* u, ngtcp2_conn_stat* cs, const ngtcp2_cc_app_pkt* p, ngtcp2_tstamp ts) {
      with_controller(u, cs, [&](CongestionController& cc, auto& w) { cc.on_lost(w, packet_of(p), time_of(ts)); });
    };
    a.on_ack_recv = [](void* u, ngtcp2_conn_stat* cs, const ngtcp2_cc_app_ack* k, ngtcp2_tstamp ts) {
      with_controller(u, cs, [&](CongestionController& cc, auto& w) {
        cc.on_ack(w, {k->bytes_delivered, k->bytes_lost, k->prior_bytes_in_flight, std::chrono::nanoseconds(k->rtt)},
                  time_of(ts));
      });
    };
    a.new_rtt_sample = [](void* u, ngtcp2_conn_stat* cs, ngtcp2_tstamp ts) {
      with_controller(u, cs, [&](CongestionController& cc, auto& w) { cc.on_rtt_sample(w, time_of(ts)); });
    };
    a.congestion_event = [](void* u, ngtcp2_conn_stat* cs, ngtcp2_tstamp sent, ngtcp2_tstamp ts) {
      with_controller(u, cs,
                      [&](CongestionController& cc, auto& w) { cc.on_congestion(w, time_of(sent), time_of(ts)); });
    };
    a.on_persistent_congestion = [](void* u, ngtcp2_conn_stat* cs, ngtcp2_tstamp ts) {
      with_controller(u, cs, [&](CongestionController& cc, auto& w) { cc.on_persistent_congestion(w, time_of(ts)); });
    };
    a.on_spurious_congestion = [](void* u, ngtcp2_conn_stat* cs, ngtcp2_tstamp ts) {
      with_controller(u, cs, [&](CongestionController& cc, auto& w) { cc.on_spurious_congestion(w, time_of(ts)); });
    };
    a.reset = [](void* u, ngtcp2_conn_stat* cs, ngtcp2_tstamp ts) {
      with_controller(u, cs, [&](CongestionController& cc, auto& w) { cc.reset(w, time_of(ts)); });
    };
    return a;
  }

  // A new session ticket: kept with the server's transport parameters for
  // the next connection to the same name.
  static int on_new_session(SSL* ssl, SSL_SESSION* session) noexcept {
    try {
      auto* c = static_cast<ConnectionCore*>(SSL_get_ex_data(ssl, ssl_index()));
      if (c == nullptr || c->conn_ == nullptr || !c->config_.session_cache) return 0;
      const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(c->conn_);
      if (params == nullptr) return 0;
      auto entry = std::make_shared<SessionCache::Entry>();
      entry->params = *params;
      // Points into the connection; 0-RTT does not use it.
      entry->params.version_info_present = 0;
      entry->params.version_info = {};
      entry->session.reset(session);  // the reference is ours: return 1
      c->config_.session_cache->store(c->config_.server_name, std::move(entry));
      return 1;
    } catch (...) {
      return 0;
    }
  }

  // The server refused the early data: ngtcp2 forgets the streams opened
  // so far, so their users learn it here.
  static int on_early_data_rejected(ngtcp2_conn*, void* user) noexcept {
    try {
      ConnectionCore* c = self(user);
      c->early_rejected_ = true;
      const IoError why(IoErrorKind::ConnectionReset, "0-RTT data rejected by the server");
      for (auto& [id, st] : c->streams_) {
        if (!st->local) continue;
        if (!st->read_error) st->read_error = why;
        if (!st->write_error) st->write_error = why;
        st->closed = true;
        st->readable.cancel();
        st->writable.cancel();
      }
      std::erase_if(c->streams_, [](const auto& kv) { return kv.second->local; });
      c->sendable_.clear();
      c->streams_signal_.cancel();
      return 0;
    } catch (...) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int on_handshake_completed(ngtcp2_conn*, void* user) noexcept {
    try {
      ConnectionCore* c = self(user);
      c->handshake_done_ = true;
      const std::uint8_t* proto = nullptr;
      unsigned len = 0;
      SSL_get0_alpn_selected(c->ssl_.get(), &proto, &len);
      {
        std::lock_guard lock(c->reason_mutex_);
        c->alpn_.assign(reinterpret_cast<const char*>(proto), len);
      }
      c->refresh_stats();
      c->handshake_signal_.cancel();
      return 0;
    } catch (...) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int on_stream_open(ngtcp2_conn*, std::int64_t id, void* user) noexcept {
    try {
      ConnectionCore* c = self(user);
      auto st = std::make_shared<StreamState>(asio::any_io_executor(c->strand()));
      st->id = id;
      st->local = false;
      st->bidi = (id & 0x2) == 0;
      c->streams_.emplace(id, st);
      if (!st->bidi) {
        c->accepted_uni_.push_back(st);
        c->accept_signal_.cancel();
      }
      c->adopt_stream_window(*st);
      return 0;
    } catch (...) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int on_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                            std::size_t len, void* user, void*) noexcept {
    try {
      ConnectionCore* c = self(user);
      StreamState* st = c->find(id);
      if (st == nullptr) return 0;
      st->in.insert(st->in.end(), data, data + len);
      if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->fin_received = true;
      st->readable.cancel();
      return 0;
    } catch (...) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user,
                      void*) noexcept {
    ConnectionCore* c = self(user);
    StreamState* st = c->find(id);
    if (st == nullptr) return 0;
    // Acknowledgements of a stream come in offset order.
    st->acked = std::max(st->acked, offset + len);
    while (!st->chunks.empty() && st->chunks_base + st->chunks.front().size() <= st->acked) {
      st->chunks_base += st->chunks.front().size();
      st->chunks.pop_front();
    }
    st->writable.cancel();
    return 0;
  }

  static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user,
                             void*) noexcept {
    try {
      ConnectionCore* c = self(user);
      auto it = c->streams_.find(id);
      if (it == c->streams_.end()) return 0;
      StreamState& st = *it->second;
      st.closed = true;
      if (!st.fin_received && !st.read_error && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) {
        st.read_error = IoError(IoErrorKind::ConnectionReset, fmt::format("stream reset: code {}", code));
      }
      if (!st.write_error && !st.fin_sent) st.write_error = IoError(IoErrorKind::BrokenPipe, "stream closed");
      st.readable.cancel();
      st.writable.cancel();
      // A stream the peer opened gives its credit back once it is closed:
      // ngtcp2 leaves the count of peer streams to us, and without this a
      // peer could open only the initial number in the connection's life.
      if (!ngtcp2_conn_is_local_stream(c->conn_, id)) {
        if (st.bidi) ngtcp2_conn_extend_max_streams_bidi(c->conn_, 1);
        else ngtcp2_conn_extend_max_streams_uni(c->conn_, 1);
      }
      c->streams_.erase(it);
      return 0;
    } catch (...) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user,
                             void*) noexcept {
    try {
      StreamState* st = self(user)->find(id);
      if (st != nullptr && !st->read_error) {
        st->read_error = IoError(IoErrorKind::ConnectionReset, fmt::format("stream reset: code {}", code));
        st->readable.cancel();
      }
      return 0;
    } catch (...) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int on_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user, void*) noexcept {
    try {
      StreamState* st = self(user)->find(id);
      if (st != nullptr && !st->write_error) {
        st->write_error = IoError(IoErrorKind::ConnectionReset, fmt::format("stop sending: code {}", code));
        st->writable.cancel();
      }
      return 0;
    } catch (...) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int on_streams_credit(ngtcp2_conn*, std::uint64_t, void* user) noexcept {
    self(user)->streams_signal_.cancel();
    return 0;
  }

  static int on_stream_credit(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) noexcept {
    try {
      ConnectionCore* c = self(user);
      StreamState* st = c->find(id);
      if (st != nullptr && st->blocked) {
        st->blocked = false;
        if (std::find(c->sendable_.begin(), c->sendable_.end(), id) == c->sendable_.end()) c->sendable_.push_back(id);
      }
      return 0;
    } catch (...) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int on_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user) noexcept {
    try {
      ConnectionCore* c = self(user);
      // A full queue drops its oldest datagram.
      while (!c->dgram_in_.empty() && c->dgram_in_bytes_ + len > c->config_.transport.datagram_queue_bytes) {
        c->dgram_in_bytes_ -= c->dgram_in_.front().size();
        c->dgram_in_.pop_front();
      }
      c->dgram_in_.emplace_back(data, data + len);
      c->dgram_in_bytes_ += len;
      c->datagram_signal_.cancel();
      return 0;
    } catch (...) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }

  std::shared_ptr<EndpointCore> ep_;
  SocketAddr remote_addr_;
  ClientConfig config_;
  sockaddr_storage local_{}, remote_{};
  socklen_t local_len_ = 0, remote_len_ = 0;

  bssl::UniquePtr<SSL_CTX> ctx_;
  bssl::UniquePtr<SSL> ssl_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_conn* conn_ = nullptr;
  std::vector<ngtcp2_cid> cids_;
  bool registered_ = false;
  std::string tls_failure_;

  bool handshake_done_ = false;
  std::shared_ptr<const SessionCache::Entry> resumed_;
  bool early_attempted_ = false;
  bool early_rejected_ = false;
  std::optional<IoError> closed_;

  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::int64_t> sendable_;
  std::deque<std::shared_ptr<StreamState>> accepted_uni_;

  std::deque<std::vector<std::uint8_t>> dgram_out_;
  std::size_t dgram_out_bytes_ = 0;
  std::deque<std::vector<std::uint8_t>> dgram_in_;
  std::size_t dgram_in_bytes_ = 0;

  // The window every stream starts with (the transport parameters) and the
  // live one; the live connection window and the credit reads owe to it.
  std::uint64_t initial_stream_window_ = 0, stream_window_ = 0;
  std::uint64_t conn_window_ = 0, conn_debt_ = 0;

  std::vector<std::uint8_t> tx_;
  std::vector<std::uint8_t> pending_tx_;
  std::size_t pending_segment_ = 0;
  bool tx_blocked_ = false;

  asio::steady_timer streams_signal_, accept_signal_, datagram_signal_, handshake_signal_;
  asio::steady_timer drive_timer_;

  std::atomic<std::uint64_t> tx_bytes_{0}, rx_bytes_{0}, tx_datagrams_{0}, rx_datagrams_{0};
  std::atomic<std::uint64_t> srtt_{0}, min_rtt_{0}, cwnd_{0}, lost_pkts_{0}, lost_bytes_{0};
  // The statistics' probe, black-hole and frame counters, in the order of
  // ConnectionStats.
  static constexpr std::size_t kCounters = 8;
  std::array<std::atomic<std::uint64_t>, kCounters> counters_{};
  std::unique_ptr<CongestionController> controller_;
  ngtcp2_cc_app app_cc_{};
  std::atomic<std::size_t> max_payload_{0}, max_datagram_size_{0};
  std::atomic<bool> peer_datagrams_{false};
  mutable std::mutex reason_mutex_;
  std::optional<std::string> reason_text_;
  std::string alpn_;
};

// ---- endpoint receive loop ------------------------------------------------------------------

Task<void> EndpointCore::receive_loop(std::shared_ptr<EndpointCore> self) {
  const bool coalesced = self->socket_->max_receive_segments() > 1;
  const std::size_t size = coalesced ? 65536 : 2048;
  std::vector<std::uint8_t> storage(kRecvBuffers * size);
  std::array<ByteSpan, kRecvBuffers> buffers;
  for (std::size_t i = 0; i < kRecvBuffers; ++i) buffers[i] = ByteSpan(storage.data() + i * size, size);
  std::array<RecvMeta, kRecvBuffers> meta{};
  std::vector<std::shared_ptr<ConnectionCore>> touched;
  while (!self->closed_) {
    auto n = co_await self->socket_->recv(buffers, meta);
    if (self->closed_) break;
    if (n) self->rx_ios_.fetch_add(1, std::memory_order_relaxed);
    if (!n) {
      // An ICMP error reported on a connected socket is not the end.
      const IoErrorKind k = n.error().kind();
      if (k == IoErrorKind::ConnectionRefused || k == IoErrorKind::Interrupted || k == IoErrorKind::HostUnreachable ||
          k == IoErrorKind::NetworkUnreachable) {
        continue;
      }
      log::emit(log::Level::Debug, kConnectionTarget, "QUIC endpoint receive failed",
                {log::field("error", n.error().to_string())});
      break;
    }
    for (std::size_t i = 0; i < *n; ++i) {
      for_each_datagram(buffers[i], meta[i], [&](ConstByteSpan d) {
        ngtcp2_version_cid vc;
        if (ngtcp2_pkt_decode_version_cid(&vc, d.data(), d.size(), kCidLen) != 0) return;
        auto it = self->by_cid_.find(cid_key(vc.dcid, vc.dcidlen));
        if (it == self->by_cid_.end()) return;
        auto conn = it->second.lock();
        if (!conn) return;
        conn->on_packet(d, meta[i].source);
        if (std::find(touched.begin(), touched.end(), conn) == touched.end()) touched.push_back(std::move(conn));
      });
    }
    for (auto& c : touched) c->flush();
    touched.clear();
  }
}

// ---- public handles -----------------------------------------------------------------------------

Stream::Stream(std::shared_ptr<ConnectionCore> core, std::shared_ptr<StreamState> state)
    : core_(std::move(core)), state_(std::move(state)) {}

Stream::~Stream() {
  asio::post(core_->strand(), [core = core_, st = state_] { core->release(st); });
}

std::int64_t Stream::id() const noexcept { return state_->id; }

Task<IoResult<std::size_t>> Stream::poll_read(ByteSpan buf) {
  return on_strand(core_->strand(), core_->read(state_, buf));
}
Task<std::size_t> Stream::available() { return on_strand(core_->strand(), core_->available(state_)); }
Task<IoResult<std::size_t>> Stream::poll_write(ConstByteSpan data) {
  return on_strand(core_->strand(), core_->write(state_, data));
}
Task<IoResult<void>> Stream::poll_flush() { return on_strand(core_->strand(), core_->flush_stream(state_)); }
Task<IoResult<void>> Stream::poll_shutdown() { return on_strand(core_->strand(), core_->shutdown(state_)); }
Task<void> Stream::reset(std::uint64_t code) {
  return on_strand(core_->strand(), [](std::shared_ptr<ConnectionCore> c, std::shared_ptr<StreamState> st,
                                       std::uint64_t code) -> Task<void> {
    c->reset(st, code);
    co_return;
  }(core_, state_, code));
}

Connection::Connection(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}

Connection::~Connection() {
  asio::post(core_->strand(), [core = core_] { core->close(0, ""); });
}

namespace {

Task<IoResult<std::unique_ptr<Stream>>> wrap(std::shared_ptr<ConnectionCore> core,
                                             IoResult<std::shared_ptr<StreamState>> st) {
  if (!st) co_return Unexpected<IoError>{st.error()};
  co_return std::make_unique<Stream>(std::move(core), std::move(*st));
}

}  // namespace

Task<IoResult<std::unique_ptr<Stream>>> Connection::open_bidi_stream() {
  co_return co_await wrap(core_, co_await on_strand(core_->strand(), core_->open_stream(true)));
}
Task<IoResult<std::unique_ptr<Stream>>> Connection::open_uni_stream() {
  co_return co_await wrap(core_, co_await on_strand(core_->strand(), core_->open_stream(false)));
}
Task<IoResult<std::unique_ptr<Stream>>> Connection::accept_uni_stream() {
  co_return co_await wrap(core_, co_await on_strand(core_->strand(), core_->accept_uni()));
}

Task<IoResult<void>> Connection::send_datagram(ConstByteSpan data) {
  return on_strand(core_->strand(), [](std::shared_ptr<ConnectionCore> c, ConstByteSpan d) -> Task<IoResult<void>> {
    co_return c->queue_datagram(d);
  }(core_, data));
}
Task<IoResult<std::vector<std::uint8_t>>> Connection::read_datagram() {
  return on_strand(core_->strand(), core_->next_datagram());
}
std::size_t Connection::max_datagram_size() const noexcept { return core_->max_datagram_size(); }
bool Connection::peer_takes_datagrams() const noexcept { return core_->peer_takes_datagrams(); }

Task<IoResult<std::vector<std::uint8_t>>> Connection::export_keying_material(std::string label,
                                                                             std::vector<std::uint8_t> context,
                                                                             std::size_t length) {
  return on_strand(core_->strand(),
                   [](std::shared_ptr<ConnectionCore> c, std::string label, std::vector<std::uint8_t> context,
                      std::size_t length) -> Task<IoResult<std::vector<std::uint8_t>>> {
                     co_return c->exporter(label, context, length);
                   }(core_, std::move(label), std::move(context), length));
}
std::string Connection::alpn() const { return core_->alpn(); }
Task<IoResult<EarlyData>> Connection::early_data() { return on_strand(core_->strand(), core_->early_data()); }

Task<void> Connection::set_stream_receive_window(std::uint64_t bytes) {
  return on_strand(core_->strand(), [](std::shared_ptr<ConnectionCore> c, std::uint64_t b) -> Task<void> {
    c->set_stream_window(b);
    co_return;
  }(core_, bytes));
}
Task<void> Connection::set_connection_receive_window(std::uint64_t bytes) {
  return on_strand(core_->strand(), [](std::shared_ptr<ConnectionCore> c, std::uint64_t b) -> Task<void> {
    c->set_connection_window(b);
    co_return;
  }(core_, bytes));
}

ConnectionStats Connection::stats() const { return core_->stats(); }
std::optional<std::string> Connection::close_reason() const { return core_->close_reason(); }
Task<void> Connection::close(std::uint64_t code, std::string reason) {
  return on_strand(core_->strand(), [](std::shared_ptr<ConnectionCore> c, std::uint64_t code,
                                       std::string reason) -> Task<void> {
    c->close(code, reason);
    co_return;
  }(core_, code, std::move(reason)));
}

Endpoint::Endpoint(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}

std::shared_ptr<Endpoint> Endpoint::start(const asio::any_io_executor& ex, UdpSocketPtr socket) {
  auto core = std::make_shared<EndpointCore>(ex, std::move(socket));
  core->start();
  return std::make_shared<Endpoint>(std::move(core));
}

Endpoint::~Endpoint() {
  asio::post(core_->strand(), [core = core_] { core->handle_dropped(); });
}

Task<IoResult<std::shared_ptr<Connection>>> Endpoint::connect(SocketAddr server, ClientConfig config) {
  auto core = std::make_shared<ConnectionCore>(core_, server, std::move(config));
  // Made first: if this caller stops waiting, dropping it closes the connection.
  auto conn = std::make_shared<Connection>(core);
  auto started = co_await on_strand(core->strand(), [](std::shared_ptr<ConnectionCore> c) -> Task<IoResult<void>> {
    if (auto r = c->init(); !r) co_return r;
    // With 0-RTT the caller may send at once.
    if (c->early_attempted()) co_return IoResult<void>{};
    co_return co_await c->wait_handshake();
  }(core));
  if (!started) co_return Unexpected<IoError>{started.error()};
  co_return conn;
}

}  // namespace quarn::quic
