#include "tunnel/statistics.h"


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "common/text.h"
#include "common/tuning.h"
#include "common/uuid.h"

namespace quarn::tunnel {

// ---- helpers ----------------------------------------------------------------

bool chains_are_direct(std::span<const ShortStr> chains) noexcept {
  if (chains.empty()) return true;
  if (chains.size() != 1) return false;
  const std::string_view n = chains[0].view();
  if (n.size() != 6) return false;
  static constexpr std::string_view kDirect = "direct";
  for (std::size_t i = 0; i < 6; ++i) {
    char c = n[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kDirect[i]) return false;
  }
  return true;
}


std::int64_t unix_now_secs() noexcept {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

// Days from civil (proleptic Gregorian), after H. Hinnant's algorithm.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

std::string format_secs(std::int64_t secs) {
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, rem / 3600, (rem / 60) % 60, rem % 60);
}

}  // namespace

std::string rfc3339_now() {
  using namespace std::chrono;
  const auto now = system_clock::now().time_since_epoch();
  const std::int64_t ns_total = duration_cast<nanoseconds>(now).count();
  std::int64_t secs = ns_total / 1000000000;
  std::int64_t nanos = ns_total % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  std::string out = format_secs(secs);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

Result<std::string, std::string> compact_timestamp_rfc3339(std::int64_t secs) {
  if (secs < -377705116800LL || secs >= 253402300800LL) {
    return Unexpected<std::string>{
        fmt::format("compact timestamp '{}' is out of range: the instant lies outside years -9999 through 9999", secs)};
  }
  std::int64_t days = secs / 86400;
  if (secs % 86400 < 0) --days;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  if (y < 0) {
    return Unexpected<std::string>{
        fmt::format("format compact timestamp '{}': a negative year cannot be written as RFC 3339", secs)};
  }
  return format_secs(secs) + "Z";
}

// ---- JSON -------------------------------------------------------------------

namespace {

void json_string(std::string& out, std::string_view s) { append_json_string(out, s); }

void json_key(std::string& out, std::string_view key, bool& first) {
  if (!first) out += ',';
  first = false;
  json_string(out, key);
  out += ':';
}

void json_string_list(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    json_string(out, v[i]);
  }
  out += ']';
}

std::string ip_text(const std::optional<IpAddr>& ip) { return ip ? ip->to_string() : std::string(); }

}  // namespace

ConnectionMetadata ConnectionMetadata::from(Metadata m) {
  ConnectionMetadata c;
  c.network = m.network;
  c.inbound_type = m.type;
  c.src_ip = m.source_ip;
  c.dst_ip = m.destination_ip;
  c.src_port = m.source_port;
  c.dst_port = m.destination_port;
  c.host = std::string(m.host.view());
  c.dns_mode = m.dns_mode;
  c.process = std::string(m.process.view());
  c.process_path = std::string(m.process_path.view());
  c.uid = m.uid;
  c.sniff_host = std::string(m.sniff_host.view());
  c.inbound_name = std::string(m.inbound_name.view());
  c.inbound_port = m.inbound_port;
  if (!m.source_geo_ip.empty() || !m.destination_geo_ip.empty() || m.dscp || m.inbound_user ||
      !m.special_proxy.empty()) {
    auto x = std::make_shared<ConnectionMetadataExtras>();
    for (const auto& g : m.source_geo_ip) x->source_geoip.emplace_back(g.view());
    for (const auto& g : m.destination_geo_ip) x->destination_geoip.emplace_back(g.view());
    x->special_proxy = std::string(m.special_proxy.view());
    if (m.inbound_user) x->inbound_user = std::string(m.inbound_user->view());
    x->dscp = m.dscp;
    c.extras = std::move(x);
  }
  return c;
}

std::string ConnectionMetadata::to_json() const {
  std::string o = "{";
  bool first = true;
  json_key(o, "network", first);
  json_string(o, quarn::to_string(network));
  json_key(o, "type", first);
  json_string(o, quarn::to_string(inbound_type));
  json_key(o, "sourceIP", first);
  if (src_ip) json_string(o, src_ip->to_string()); else o += "null";
  json_key(o, "destinationIP", first);
  if (dst_ip) json_string(o, dst_ip->to_string()); else o += "null";
  json_key(o, "sourcePort", first);
  o += std::to_string(src_port);
  json_key(o, "destinationPort", first);
  o += std::to_string(dst_port);
  json_key(o, "host", first);
  json_string(o, host);
  json_key(o, "dnsMode", first);
  json_string(o, quarn::to_string(dns_mode));
  json_key(o, "process", first);
  json_string(o, process);
  json_key(o, "processPath", first);
  json_string(o, process_path);
  json_key(o, "uid", first);
  if (uid) o += std::to_string(*uid); else o += "null";
  if (extras && extras->dscp) {
    json_key(o, "dscp", first);
    o += std::to_string(*extras->dscp);
  }
  static const std::vector<std::string> kEmpty;
  json_key(o, "sourceGeoIP", first);
  json_string_list(o, extras ? extras->source_geoip : kEmpty);
  json_key(o, "destinationGeoIP", first);
  json_string_list(o, extras ? extras->destination_geoip : kEmpty);
  json_key(o, "sniffHost", first);
  json_string(o, sniff_host);
  json_key(o, "inboundName", first);
  json_string(o, inbound_name);
  json_key(o, "inboundPort", first);
  o += std::to_string(inbound_port);
  if (extras && extras->inbound_user) {
    json_key(o, "inboundUser", first);
    json_string(o, *extras->inbound_user);
  }
  json_key(o, "specialProxy", first);
  json_string(o, extras ? std::string_view(extras->special_proxy) : std::string_view());
  o += '}';
  return o;
}

RequestRecord RequestRecord::from_connection(const ConnectionInfo& info, bool closed) {
  RequestRecord r;
  const ConnectionMetadata& m = info.state->metadata;
  r.sequence = static_cast<std::int64_t>(info.sequence);
  r.id = info.id;
  r.status = closed ? "closed" : "active";
  if (!m.host.empty()) {
    r.target = m.host;
  } else if (!m.sniff_host.empty()) {
    r.target = m.sniff_host;
  } else {
    r.target = ip_text(m.dst_ip);
  }
  r.host = m.host;
  r.sniff_host = m.sniff_host;
  r.destination_ip = ip_text(m.dst_ip);
  r.destination_port = m.dst_port;
  r.process = m.process;
  r.process_path = m.process_path;
  r.uid = m.uid;
  r.network = m.network == Network::Tcp ? "TCP" : "UDP";
  r.request_type = m.inbound_type == InboundType::Http ? std::string("HTTP") : r.network;
  r.upload = static_cast<std::int64_t>(info.state->upload.load(std::memory_order_relaxed));
  r.download = static_cast<std::int64_t>(info.state->download.load(std::memory_order_relaxed));
  r.start = info.start;
  if (closed) r.end = unix_now_secs();
  r.chains.reserve(info.chains.size());
  for (const auto& c : info.chains) r.chains.emplace_back(c.view());
  r.rule = info.rule;
  r.rule_payload = info.rule_payload;
  return r;
}

Result<std::string, std::string> RequestRecord::to_json() const {
  auto start_text = compact_timestamp_rfc3339(start);
  if (!start_text) return Unexpected<std::string>{start_text.error()};
  std::optional<std::string> end_text;
  if (end) {
    auto e = compact_timestamp_rfc3339(*end);
    if (!e) return Unexpected<std::string>{e.error()};
    end_text = std::move(*e);
  }
  std::string o = "{";
  bool first = true;
  json_key(o, "sequence", first);
  o += std::to_string(sequence);
  json_key(o, "id", first);
  json_string(o, id.to_string());
  json_key(o, "status", first);
  json_string(o, status);
  json_key(o, "target", first);
  json_string(o, target);
  json_key(o, "host", first);
  json_string(o, host);
  json_key(o, "sniffHost", first);
  json_string(o, sniff_host);
  json_key(o, "destinationIP", first);
  json_string(o, destination_ip);
  json_key(o, "destinationPort", first);
  o += std::to_string(destination_port);
  json_key(o, "remoteDestination", first);
  json_string(o, remote_destination);
  json_key(o, "process", first);
  json_string(o, process);
  json_key(o, "processPath", first);
  json_string(o, process_path);
  if (uid) {
    json_key(o, "uid", first);
    o += std::to_string(*uid);
  }
  json_key(o, "network", first);
  json_string(o, network);
  json_key(o, "requestType", first);
  json_string(o, request_type);
  json_key(o, "upload", first);
  o += std::to_string(upload);
  json_key(o, "download", first);
  o += std::to_string(download);
  json_key(o, "start", first);
  json_string(o, *start_text);
  if (end_text) {
    json_key(o, "end", first);
    json_string(o, *end_text);
  }
  json_key(o, "chains", first);
  json_string_list(o, chains);
  json_key(o, "providerChains", first);
  json_string_list(o, provider_chains);
  json_key(o, "rule", first);
  json_string(o, rule);
  json_key(o, "rulePayload", first);
  json_string(o, rule_payload);
  o += '}';
  return o;
}

std::string RequestRecordSnapshot::to_text() const {
  std::string out = "Veltrip request records\n";
  out += fmt::format("updated={} active={} records={} dropped={}\n", updated_at, active_count, records.size(),
                     dropped_records);
  if (records.empty()) {
    out += "No request records.\n";
    return out;
  }
  auto ts = [](std::int64_t secs) {
    auto r = compact_timestamp_rfc3339(secs);
    // Stored timestamps come from the clock.
    return r ? std::move(*r) : std::string("internally generated request-record timestamp must be valid");
  };
  for (const auto& r : records) {
    std::string status = r.status;
    for (auto& c : status) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    std::string via;
    for (std::size_t i = 0; i < r.chains.size(); ++i) {
      if (i) via += " -> ";
      via += r.chains[i];
    }
    out += fmt::format("{} {} {} id={} target={} up={} down={} via={} start={}", ts(r.end ? *r.end : r.start), status,
                       r.request_type, r.id.to_string(), r.target.empty() ? std::string("-") : r.target, r.upload,
                       r.download, via.empty() ? std::string("-") : via, ts(r.start));
    if (r.end) out += fmt::format(" end={}", ts(*r.end));
    if (!r.rule.empty()) {
      out += fmt::format(" rule={}", r.rule);
      if (!r.rule_payload.empty()) out += fmt::format("({})", r.rule_payload);
    }
    out += '\n';
  }
  return out;
}

Result<std::string, std::string> RequestRecordSnapshot::to_json() const {
  std::string o = "{";
  bool first = true;
  json_key(o, "updatedAt", first);
  json_string(o, updated_at);
  json_key(o, "activeCount", first);
  o += std::to_string(active_count);
  json_key(o, "historyLimit", first);
  o += std::to_string(history_limit);
  json_key(o, "droppedRecords", first);
  o += std::to_string(dropped_records);
  json_key(o, "records", first);
  o += '[';
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto j = records[i].to_json();
    if (!j) return Unexpected<std::string>{j.error()};
    if (i) o += ',';
    o += *j;
  }
  o += "]}";
  return o;
}

// ---- rule-match counters ------------------------------------------------------

std::size_t RuleMatchCounters::KeyHash::operator()(const std::pair<const char*, const char*>& k) const noexcept {
  return std::hash<const void*>{}(k.first) * 31 ^ std::hash<const void*>{}(k.second);
}

void RuleMatchCounters::increment(std::string_view rule_type, std::string_view action) {
  const std::pair<const char*, const char*> key{rule_type.data(), action.data()};
  Shard& s = shards_[KeyHash{}(key) % kShards];
  std::unique_lock g(s.lock);
  auto [it, inserted] = s.map.try_emplace(key, Entry{rule_type, action, 0});
  ++it->second.count;
}

std::vector<RuleMatchCounters::Entry> RuleMatchCounters::snapshot() const {
  std::vector<Entry> out;
  for (const auto& s : shards_) {
    std::shared_lock g(s.lock);
    for (const auto& [k, e] : s.map) out.push_back(e);
  }
  return out;
}

// ---- statistics -----------------------------------------------------------------

Statistics::Statistics() : Statistics(runtime_tuning_field(&RuntimeTuning::request_history_limit)) {}

Statistics::Statistics(std::size_t history_limit)
    : rule_match_counters_(std::make_shared<RuleMatchCounters>()),
      history_limit_(history_limit == 0 ? 1 : history_limit),
      start_time_(rfc3339_now()) {}

Statistics::Shard& Statistics::shard_of(const Uuid& id) const noexcept { return shards_[UuidHash{}(id) % kShards]; }

TrackedConnection Statistics::track_connection_with_state(Metadata metadata, std::string rule,
                                                          std::string rule_payload, ProxyChain chains) {
  const Uuid id = Uuid::new_v4();
  // The connection's state and its cancel token come in one allocation.
  struct Record {
    ConnectionState state;
    CancelToken::State cancel;
  };
  auto record = std::make_shared<Record>();
  std::shared_ptr<ConnectionState> state(record, &record->state);
  CancelToken token(std::shared_ptr<CancelToken::State>(record, &record->cancel));
  state->metadata = ConnectionMetadata::from(std::move(metadata));
  const std::uint64_t sequence = next_sequence_.fetch_add(1, std::memory_order_relaxed);
  ConnectionInfo info{std::move(rule), std::move(rule_payload), state, token, sequence, id, unix_now_secs(),
                      std::move(chains)};
  {
    Shard& s = shard_of(id);
    std::unique_lock g(s.lock);
    s.map.insert_or_assign(id, std::move(info));
  }
  return TrackedConnection{std::move(state), id, std::move(token)};
}

void Statistics::set_chains(const Uuid& id, ProxyChain chains) {
  Shard& s = shard_of(id);
  std::unique_lock g(s.lock);
  auto it = s.map.find(id);
  if (it != s.map.end()) it->second.chains = std::move(chains);
}

void Statistics::close_connection(const Uuid& id) {
  std::optional<ConnectionInfo> info;
  {
    Shard& s = shard_of(id);
    std::unique_lock g(s.lock);
    auto it = s.map.find(id);
    if (it == s.map.end()) return;
    // The closed record enters the history before the connection leaves
    // the live map, so a snapshot taken in between finds it in one place
    // or both (the snapshot keeps one), never in neither. Lock order:
    // shard, then history; nothing takes them the other way round.
    if (capture_enabled_.load(std::memory_order_relaxed)) {
      RequestRecord rec = RequestRecord::from_connection(it->second, true);
      std::lock_guard h(history_lock_);
      while (history_.size() >= history_limit_) {
        if (history_.empty()) break;
        history_.pop_front();
        dropped_records.fetch_add(1, std::memory_order_relaxed);
      }
      history_.push_back(std::move(rec));
    }
    info.emplace(std::move(it->second));
    s.map.erase(it);
  }
  info->cancel.cancel();
}

void Statistics::close_all_connections() {
  std::vector<Uuid> ids;
  for (const auto& s : shards_) {
    std::shared_lock g(s.lock);
    for (const auto& [id, _] : s.map) ids.push_back(id);
  }
  for (const auto& id : ids) close_connection(id);
}

std::size_t Statistics::active_connection_count() const {
  std::size_t n = 0;
  for (const auto& s : shards_) {
    std::shared_lock g(s.lock);
    n += s.map.size();
  }
  return n;
}

bool Statistics::with_connection(const Uuid& id, const std::function<void(const ConnectionInfo&)>& fn) const {
  Shard& s = shard_of(id);
  std::shared_lock g(s.lock);
  auto it = s.map.find(id);
  if (it == s.map.end()) return false;
  fn(it->second);
  return true;
}

void Statistics::for_each_connection(const std::function<void(const ConnectionInfo&)>& fn) const {
  for (const auto& s : shards_) {
    std::shared_lock g(s.lock);
    for (const auto& [_, info] : s.map) fn(info);
  }
}

RequestRecordSnapshot Statistics::request_record_snapshot() const {
  RequestRecordSnapshot snap;
  for (const auto& s : shards_) {
    std::shared_lock g(s.lock);
    for (const auto& [_, info] : s.map) snap.records.push_back(RequestRecord::from_connection(info, false));
  }
  std::size_t live = snap.records.size();
  {
    std::lock_guard g(history_lock_);
    snap.records.insert(snap.records.end(), history_.begin(), history_.end());
    snap.history_limit = history_limit_;
  }
  snap.dropped_records = dropped_records.load(std::memory_order_relaxed);
  // Closed records sort ahead of live ones with the same sequence: a
  // connection that closed while the snapshot was taken appears once, as
  // closed.
  std::stable_sort(snap.records.begin(), snap.records.end(), [](const RequestRecord& a, const RequestRecord& b) {
    if (a.sequence != b.sequence) return a.sequence > b.sequence;
    return a.status == "closed" && b.status != "closed";
  });
  const auto dup = std::unique(snap.records.begin(), snap.records.end(),
                               [](const RequestRecord& a, const RequestRecord& b) { return a.sequence == b.sequence; });
  live -= static_cast<std::size_t>(snap.records.end() - dup);
  snap.records.erase(dup, snap.records.end());
  snap.active_count = live;
  snap.updated_at = rfc3339_now();
  return snap;
}

Result<void, std::string> Statistics::set_request_record_history_limit(std::size_t limit) {
  if (limit == 0) return Unexpected<std::string>{std::string("request record history limit must be positive")};
  std::lock_guard g(history_lock_);
  while (history_.size() > limit) {
    history_.pop_front();
    dropped_records.fetch_add(1, std::memory_order_relaxed);
  }
  if (capture_enabled_.load(std::memory_order_relaxed) && history_capacity_ < limit) history_capacity_ = limit;
  if (history_capacity_ > std::max(history_.size(), limit)) {
    history_capacity_ = std::max(history_.size(), limit);
    history_.shrink_to_fit();
  }
  history_limit_ = limit;
  return {};
}

void Statistics::set_request_record_capture_enabled(bool enabled) {
  std::lock_guard g(history_lock_);
  if (enabled && history_capacity_ < history_limit_) history_capacity_ = history_limit_;
  capture_enabled_.store(enabled, std::memory_order_relaxed);
}

// ---- guards -----------------------------------------------------------------------

ConnectionGuard ConnectionGuard::track(Statistics& statistics, Metadata metadata, std::string rule,
                                       std::string rule_payload, ProxyChain chains) {
  const bool direct = chains_are_direct(chains);
  auto tracked =
      statistics.track_connection_with_state(std::move(metadata), std::move(rule), std::move(rule_payload),
                                             std::move(chains));
  return ConnectionGuard(statistics, std::move(tracked), direct);
}

ConnectionGuard::ConnectionGuard(Statistics& statistics, TrackedConnection tracked, bool direct)
    : statistics_(&statistics),
      state_(std::move(tracked.state)),
      cancel_(std::move(tracked.cancel)),
      id_(tracked.id),
      direct_(direct) {}

ConnectionGuard::ConnectionGuard(ConnectionGuard&& other) noexcept
    : statistics_(other.statistics_),
      state_(std::move(other.state_)),
      cancel_(other.cancel_),
      id_(other.id_),
      direct_(other.direct_) {
  other.moved_ = true;
}

ConnectionGuard::~ConnectionGuard() {
  if (!moved_) statistics_->close_connection(id_);
}

void ConnectionGuard::set_chains(ProxyChain chains) {
  direct_ = chains_are_direct(chains);
  statistics_->set_chains(id_, std::move(chains));
}

void OwnedConnectionGuard::set_chains(ProxyChain chains) const {
  inner_->direct = chains_are_direct(chains);
  inner_->statistics->set_chains(inner_->id, std::move(chains));
}

void ConnectionGuard::count_upload(std::uint64_t n) const noexcept {
  state_->upload.fetch_add(n, std::memory_order_relaxed);
  statistics_->add_upload(n, direct_);
}

void ConnectionGuard::count_download(std::uint64_t n) const noexcept {
  state_->download.fetch_add(n, std::memory_order_relaxed);
  statistics_->add_download(n, direct_);
}

OwnedConnectionGuardInner::~OwnedConnectionGuardInner() {
  if (statistics) statistics->close_connection(id);
}

OwnedConnectionGuard OwnedConnectionGuard::track(std::shared_ptr<Statistics> statistics, Metadata metadata,
                                                 std::string rule, std::string rule_payload, ProxyChain chains) {
  const bool direct = chains_are_direct(chains);
  auto tracked = statistics->track_connection_with_state(std::move(metadata), std::move(rule),
                                                         std::move(rule_payload), std::move(chains));
  OwnedConnectionGuard g;
  g.inner_ = std::make_shared<OwnedConnectionGuardInner>();
  g.inner_->statistics = std::move(statistics);
  g.inner_->state = std::move(tracked.state);
  g.inner_->cancel = std::move(tracked.cancel);
  g.inner_->id = tracked.id;
  g.inner_->direct = direct;
  return g;
}

Task<void> OwnedConnectionGuard::cancelled() const {
  auto inner = inner_;
  co_await inner->cancel.cancelled();
}

void OwnedConnectionGuard::count_upload(std::uint64_t n) const noexcept {
  inner_->state->upload.fetch_add(n, std::memory_order_relaxed);
  inner_->statistics->add_upload(n, inner_->direct);
}

void OwnedConnectionGuard::count_download(std::uint64_t n) const noexcept {
  inner_->state->download.fetch_add(n, std::memory_order_relaxed);
  inner_->statistics->add_download(n, inner_->direct);
}

// ---- counting wrappers ----------------------------------------------------------------

TrafficCountingIo::TrafficCountingIo(ConnPtr inner, const ConnectionGuard& guard, bool counts_as_download)
    : owned_(std::move(inner)), inner_(owned_.get()), guard_(&guard), counts_as_download_(counts_as_download) {}

TrafficCountingIo::TrafficCountingIo(ProxyConn& inner, const ConnectionGuard& guard, bool counts_as_download)
    : inner_(&inner), guard_(&guard), counts_as_download_(counts_as_download) {}

void TrafficCountingIo::count_written(std::uint64_t n) const noexcept {
  if (n == 0) return;
  if (counts_as_download_) {
    guard_->count_download(n);
  } else {
    guard_->count_upload(n);
  }
}

Task<IoResult<std::size_t>> TrafficCountingIo::poll_read(ByteSpan buf) { return inner_->poll_read(buf); }

Task<IoResult<std::size_t>> TrafficCountingIo::poll_write(ConstByteSpan data) {
  auto r = co_await inner_->poll_write(data);
  if (r) count_written(*r);
  co_return r;
}

Task<IoResult<void>> TrafficCountingIo::poll_flush() { return inner_->poll_flush(); }
Task<IoResult<void>> TrafficCountingIo::poll_shutdown() { return inner_->poll_shutdown(); }

Task<IoResult<std::size_t>> TrafficCountingIo::poll_write_vectored(std::span<const ConstByteSpan> bufs) {
  auto r = co_await inner_->poll_write_vectored(bufs);
  if (r) count_written(*r);
  co_return r;
}

OwnedTrafficCountingIo::OwnedTrafficCountingIo(ConnPtr inner, OwnedConnectionGuard guard, bool reads_are_download,
                                               bool writes_are_download)
    : inner_(std::move(inner)),
      guard_(std::move(guard)),
      reads_are_download_(reads_are_download),
      writes_are_download_(writes_are_download) {}

void OwnedTrafficCountingIo::count_read(std::uint64_t n) const noexcept {
  if (n == 0) return;
  if (reads_are_download_) guard_.count_download(n); else guard_.count_upload(n);
}

void OwnedTrafficCountingIo::count_written(std::uint64_t n) const noexcept {
  if (n == 0) return;
  if (writes_are_download_) guard_.count_download(n); else guard_.count_upload(n);
}

Task<IoResult<std::size_t>> OwnedTrafficCountingIo::poll_read(ByteSpan buf) {
  auto r = co_await inner_->poll_read(buf);
  if (r) count_read(*r);
  co_return r;
}

Task<IoResult<std::size_t>> OwnedTrafficCountingIo::poll_write(ConstByteSpan data) {
  auto r = co_await inner_->poll_write(data);
  if (r) count_written(*r);
  co_return r;
}

Task<IoResult<void>> OwnedTrafficCountingIo::poll_flush() { return inner_->poll_flush(); }
Task<IoResult<void>> OwnedTrafficCountingIo::poll_shutdown() { return inner_->poll_shutdown(); }

Task<IoResult<std::size_t>> OwnedTrafficCountingIo::poll_write_vectored(std::span<const ConstByteSpan> bufs) {
  auto r = co_await inner_->poll_write_vectored(bufs);
  if (r) count_written(*r);
  co_return r;
}

}  // namespace quarn::tunnel
