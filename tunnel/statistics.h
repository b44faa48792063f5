#pragma once
// The engine's ledger of connections: every routed connection (TCP and UDP)
// is registered under a random UUID with a compact copy of its metadata, its
// rule, payload and proxy chain and two byte counters; engine-wide traffic
// totals, rule-match counters and a bounded history of request records of
// closed connections (kept only while capture is on).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/async.h"
#include "common/metadata.h"
#include "common/proxy.h"
#include "common/result.h"
#include "common/short_str.h"
#include "common/cancel_token.h"
#include "common/uuid.h"

namespace quarn::tunnel {

// The selection path of a routed connection: leaf first, routed proxy last.
using ProxyChain = std::vector<ShortStr>;

// True for an empty chain and for the single name "DIRECT" in any ASCII
// letter case; false otherwise (two names are never direct).
bool chains_are_direct(std::span<const ShortStr> chains) noexcept;

// The connection id type (common/uuid.h).
using quarn::Uuid;
using quarn::UuidHash;

// Unix seconds now.
std::int64_t unix_now_secs() noexcept;
// Now in UTC, RFC 3339 with nanoseconds (trailing zeros dropped) and "Z".
std::string rfc3339_now();
// "YYYY-MM-DDTHH:MM:SSZ", or the error text for years outside -9999..9999.
Result<std::string, std::string> compact_timestamp_rfc3339(std::int64_t secs);

struct ConnectionMetadataExtras {
  std::vector<std::string> source_geoip;
  std::vector<std::string> destination_geoip;
  std::string special_proxy;
  std::optional<std::string> inbound_user;
  std::optional<std::uint8_t> dscp;
};

// Compact copy of a connection's metadata; the rarely set fields live in a
// separately allocated block that exists only when one of them is set.
struct ConnectionMetadata {
  Network network = Network::Tcp;
  InboundType inbound_type = InboundType::Http;
  std::optional<IpAddr> src_ip;
  std::optional<IpAddr> dst_ip;
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::string host;
  DnsMode dns_mode = DnsMode::Normal;
  std::string process;
  std::string process_path;
  std::optional<std::uint32_t> uid;
  std::string sniff_host;
  std::string inbound_name;
  std::uint16_t inbound_port = 0;
  std::shared_ptr<const ConnectionMetadataExtras> extras;

  static ConnectionMetadata from(Metadata metadata);
  // The controller's JSON object (keys in their fixed order).
  std::string to_json() const;
};

struct ConnectionState {
  ConnectionMetadata metadata;
  std::atomic<std::uint64_t> upload{0};
  std::atomic<std::uint64_t> download{0};
};

struct ConnectionInfo {
  std::string rule;
  std::string rule_payload;
  std::shared_ptr<ConnectionState> state;
  CancelToken cancel;
  std::uint64_t sequence = 0;
  Uuid id;
  std::int64_t start = 0;
  ProxyChain chains;
};

struct RequestRecord {
  std::int64_t sequence = 0;
  Uuid id;
  std::string status;  // "active" or "closed"
  std::string target;
  std::string host;
  std::string sniff_host;
  std::string destination_ip;
  std::uint16_t destination_port = 0;
  std::string remote_destination;
  std::string process;
  std::string process_path;
  std::optional<std::uint32_t> uid;
  std::string network;       // "TCP" or "UDP"
  std::string request_type;  // "HTTP" for the HTTP inbound, else the network
  std::int64_t upload = 0;
  std::int64_t download = 0;
  std::int64_t start = 0;
  std::optional<std::int64_t> end;
  std::vector<std::string> chains;
  std::vector<std::string> provider_chains;
  std::string rule;
  std::string rule_payload;

  static RequestRecord from_connection(const ConnectionInfo& info, bool closed);
  // JSON object; fails with a timestamp conversion error text.
  Result<std::string, std::string> to_json() const;
};

struct RequestRecordSnapshot {
  std::vector<RequestRecord> records;  // by sequence, highest first
  std::string updated_at;
  std::uint64_t active_count = 0;
  std::uint64_t history_limit = 0;
  std::uint64_t dropped_records = 0;

  std::string to_text() const;
  Result<std::string, std::string> to_json() const;
};

// Hit counts per (rule type name, action); both key parts are static texts.
class RuleMatchCounters {
 public:
  struct Entry {
    std::string_view rule_type;
    std::string_view action;
    std::uint64_t count = 0;
  };

  void increment(std::string_view rule_type, std::string_view action);
  std::vector<Entry> snapshot() const;

 private:
  static constexpr std::size_t kShards = 8;
  struct KeyHash {
    std::size_t operator()(const std::pair<const char*, const char*>& k) const noexcept;
  };
  struct Shard {
    mutable std::shared_mutex lock;
    std::unordered_map<std::pair<const char*, const char*>, Entry, KeyHash> map;
  };
  std::array<Shard, kShards> shards_;
};

// What registration hands back.
struct TrackedConnection {
  std::shared_ptr<ConnectionState> state;
  Uuid id;
  CancelToken cancel;
};

class Statistics {
 public:
  // The history limit starts at the runtime tuning's request history limit.
  Statistics();
  explicit Statistics(std::size_t history_limit);
  Statistics(const Statistics&) = delete;
  Statistics& operator=(const Statistics&) = delete;

  TrackedConnection track_connection_with_state(Metadata metadata, std::string rule, std::string rule_payload,
                                                 ProxyChain chains);
  // Replaces the route of a live connection (once its dial has said which
  // members it went through). Unknown ids are ignored.
  void set_chains(const Uuid& id, ProxyChain chains);
  // Removes the live connection, cancels its token and (capture on) appends
  // its closed record. Unknown ids are ignored.
  void close_connection(const Uuid& id);
  void close_all_connections();
  std::size_t active_connection_count() const;
  // Connections registered since the statistics were made.
  std::uint64_t opened_connection_count() const noexcept {
    return next_sequence_.load(std::memory_order_relaxed) - 1;
  }

  // Runs `fn` on the live connection with the id under its shard's read
  // lock; false when none. `fn` must not call back into the statistics.
  bool with_connection(const Uuid& id, const std::function<void(const ConnectionInfo&)>& fn) const;
  // Visits every live connection, one shard at a time under its read lock.
  void for_each_connection(const std::function<void(const ConnectionInfo&)>& fn) const;

  RequestRecordSnapshot request_record_snapshot() const;
  // Zero is refused with "request record history limit must be positive".
  Result<void, std::string> set_request_record_history_limit(std::size_t limit);
  void set_request_record_capture_enabled(bool enabled);
  bool request_record_capture_enabled() const noexcept { return capture_enabled_.load(std::memory_order_relaxed); }

  RuleMatchCounters& rule_match_counters() noexcept { return *rule_match_counters_; }
  const std::shared_ptr<RuleMatchCounters>& rule_match_counters_ptr() const noexcept { return rule_match_counters_; }
  const std::string& start_time() const noexcept { return start_time_; }

  // Adds n bytes of a connection to the totals (and the direct totals).
  void add_upload(std::uint64_t n, bool direct) noexcept {
    upload_total.fetch_add(n, std::memory_order_relaxed);
    if (direct) direct_upload_total.fetch_add(n, std::memory_order_relaxed);
  }
  void add_download(std::uint64_t n, bool direct) noexcept {
    download_total.fetch_add(n, std::memory_order_relaxed);
    if (direct) direct_download_total.fetch_add(n, std::memory_order_relaxed);
  }

  std::atomic<std::uint64_t> upload_total{0};
  std::atomic<std::uint64_t> download_total{0};
  std::atomic<std::uint64_t> direct_upload_total{0};
  std::atomic<std::uint64_t> direct_download_total{0};
  std::atomic<std::uint64_t> dropped_records{0};

 private:
  static constexpr std::size_t kShards = 32;
  struct Shard {
    mutable std::shared_mutex lock;
    std::unordered_map<Uuid, ConnectionInfo, UuidHash> map;
  };
  Shard& shard_of(const Uuid& id) const noexcept;

  mutable std::array<Shard, kShards> shards_;
  std::shared_ptr<RuleMatchCounters> rule_match_counters_;
  mutable std::mutex history_lock_;
  std::deque<RequestRecord> history_;
  std::size_t history_capacity_ = 0;  // room reserved for records
  std::size_t history_limit_;
  std::atomic<std::uint64_t> next_sequence_{1};
  std::atomic<bool> capture_enabled_{false};
  std::string start_time_;
};

// The registration of one relayed TCP connection; closes it when dropped.
class ConnectionGuard {
 public:
  static ConnectionGuard track(Statistics& statistics, Metadata metadata, std::string rule, std::string rule_payload,
                               ProxyChain chains);
  ConnectionGuard(Statistics& statistics, TrackedConnection tracked, bool direct);
  ConnectionGuard(ConnectionGuard&& other) noexcept;
  ConnectionGuard& operator=(ConnectionGuard&&) = delete;
  ConnectionGuard(const ConnectionGuard&) = delete;
  ~ConnectionGuard();

  Statistics& statistics() const noexcept { return *statistics_; }
  ConnectionState& state() const noexcept { return *state_; }
  const CancelToken& cancel() const noexcept { return cancel_; }
  const Uuid& id() const noexcept { return id_; }
  bool direct() const noexcept { return direct_; }
  // The route the dial really took; call before any traffic is counted.
  void set_chains(ProxyChain chains);

  void count_upload(std::uint64_t n) const noexcept;
  void count_download(std::uint64_t n) const noexcept;

 private:
  Statistics* statistics_;
  std::shared_ptr<ConnectionState> state_;
  CancelToken cancel_;
  Uuid id_;
  bool direct_;
  bool moved_ = false;
};

struct OwnedConnectionGuardInner {
  std::shared_ptr<Statistics> statistics;
  std::shared_ptr<ConnectionState> state;
  CancelToken cancel;
  Uuid id;
  bool direct = false;
  ~OwnedConnectionGuardInner();
};

// Shared-ownership registration (HTTP inbound): the last holder closes it.
class OwnedConnectionGuard {
 public:
  OwnedConnectionGuard() = default;
  static OwnedConnectionGuard track(std::shared_ptr<Statistics> statistics, Metadata metadata, std::string rule,
                                    std::string rule_payload, ProxyChain chains);

  explicit operator bool() const noexcept { return inner_ != nullptr; }
  const Uuid& id() const noexcept { return inner_->id; }
  bool direct() const noexcept { return inner_->direct; }
  // The route the dial really took; call before any traffic is counted.
  void set_chains(ProxyChain chains) const;
  ConnectionState& state() const noexcept { return *inner_->state; }
  const CancelToken& cancel() const noexcept { return inner_->cancel; }
  // Completes when the connection is closed through the statistics.
  Task<void> cancelled() const;

  void count_upload(std::uint64_t n) const noexcept;
  void count_download(std::uint64_t n) const noexcept;

 private:
  std::shared_ptr<OwnedConnectionGuardInner> inner_;
};

// A stream wrapper that counts every byte written into a connection's
// statistics (download for the client-side stream, upload for the outbound
// stream); reads pass uncounted. Holds the stream owned or borrowed.
class TrafficCountingIo final : public ProxyConn {
 public:
  TrafficCountingIo(ConnPtr inner, const ConnectionGuard& guard, bool counts_as_download);
  TrafficCountingIo(ProxyConn& inner, const ConnectionGuard& guard, bool counts_as_download);

  ProxyConn& inner() noexcept { return *inner_; }
  // Counts n bytes as this wrapper's writes (used by the kernel splice path).
  void count_written(std::uint64_t n) const noexcept;

  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override;
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override;
  Task<IoResult<void>> poll_flush() override;
  Task<IoResult<void>> poll_shutdown() override;
  Task<IoResult<std::size_t>> poll_write_vectored(std::span<const ConstByteSpan> bufs) override;
  bool is_write_vectored() const override { return inner_->is_write_vectored(); }
  std::string remote_destination() const override { return inner_->remote_destination(); }
  int engine_socket_fd() const override { return inner_->engine_socket_fd(); }
  bool supports_engine_splice() const override { return inner_->supports_engine_splice(); }
  Task<GatherResult> poll_gather_write(GatherSink& sink) override { return inner_->poll_gather_write(sink); }

 private:
  ConnPtr owned_;
  ProxyConn* inner_;
  const ConnectionGuard* guard_;
  bool counts_as_download_;
};

// The shared-guard form: counts reads as well as writes, each with its own
// direction (around an outbound stream: reads are download, writes upload).
class OwnedTrafficCountingIo final : public ProxyConn {
 public:
  OwnedTrafficCountingIo(ConnPtr inner, OwnedConnectionGuard guard, bool reads_are_download = true,
                         bool writes_are_download = false);

  ProxyConn& inner() noexcept { return *inner_; }
  const OwnedConnectionGuard& guard() const noexcept { return guard_; }
  void count_read(std::uint64_t n) const noexcept;
  void count_written(std::uint64_t n) const noexcept;

  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override;
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override;
  Task<IoResult<void>> poll_flush() override;
  Task<IoResult<void>> poll_shutdown() override;
  Task<IoResult<std::size_t>> poll_write_vectored(std::span<const ConstByteSpan> bufs) override;
  bool is_write_vectored() const override { return inner_->is_write_vectored(); }
  std::string remote_destination() const override { return inner_->remote_destination(); }
  int engine_socket_fd() const override { return inner_->engine_socket_fd(); }
  bool supports_engine_splice() const override { return inner_->supports_engine_splice(); }

 private:
  ConnPtr inner_;
  OwnedConnectionGuard guard_;
  bool reads_are_download_;
  bool writes_are_download_;
};

}  // namespace quarn::tunnel
