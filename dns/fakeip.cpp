#include "dns/fakeip.h"

#include <array>
#include <string>

#include <fmt/format.h>

#include "common/log.h"
#include "dns/fakeip_file_store.h"

namespace quarn::dns::fakeip {

// ---- MappingTable ------------------------------------------------------------------------------

MappingTable::MappingTable(std::size_t capacity) : capacity_(capacity), by_host_(capacity), by_ip_(capacity) {}

std::optional<IpAddr> MappingTable::get_by_host(std::string_view host) {
  const auto it = by_host_.get(host);
  if (it == by_host_.end()) return std::nullopt;
  (void)by_ip_.get(it->value);  // the reverse pair becomes recent as well
  return it->value;
}

std::optional<std::string> MappingTable::get_by_ip(const IpAddr& ip) {
  const auto it = by_ip_.get(ip);
  if (it == by_ip_.end()) return std::nullopt;
  (void)by_host_.get(it->value);
  return it->value;
}

void MappingTable::put(std::string_view host, const IpAddr& ip) {
  by_host_.put(std::string(host), ip, host_trash_);
  by_ip_.put(ip, std::string(host), ip_trash_);
  host_trash_.clear();
  ip_trash_.clear();
}

void MappingTable::del_by_ip(const IpAddr& ip) {
  const auto it = by_ip_.peek(ip);
  if (it == by_ip_.end()) return;
  const auto host = by_host_.peek(it->value);
  if (host != by_host_.end()) by_host_.erase(host, host_trash_);
  by_ip_.erase(it, ip_trash_);
  host_trash_.clear();
  ip_trash_.clear();
}

void MappingTable::clear() {
  by_host_.resize(0, host_trash_);
  by_ip_.resize(0, ip_trash_);
  by_host_.resize(capacity_, host_trash_);
  by_ip_.resize(capacity_, ip_trash_);
  host_trash_.clear();
  ip_trash_.clear();
}

std::size_t MappingTable::retain(const std::function<bool(const IpAddr&)>& keep) {
  std::size_t dropped = 0;
  for (auto it = by_host_.begin(); it != by_host_.end();) {
    const auto next = std::next(it);
    if (!keep(it->value)) {
      by_host_.erase(it, host_trash_);
      ++dropped;
    }
    it = next;
  }
  for (auto it = by_ip_.begin(); it != by_ip_.end();) {
    const auto next = std::next(it);
    if (!keep(it->key)) by_ip_.erase(it, ip_trash_);
    it = next;
  }
  host_trash_.clear();
  ip_trash_.clear();
  return dropped;
}

// ---- MemoryStore -------------------------------------------------------------------------------

std::optional<IpAddr> MemoryStore::get_by_host(std::string_view host) {
  std::lock_guard lock(mu_);
  return table_.get_by_host(host);
}

std::optional<std::string> MemoryStore::get_by_ip(const IpAddr& ip) {
  std::lock_guard lock(mu_);
  return table_.get_by_ip(ip);
}

void MemoryStore::put(std::string_view host, const IpAddr& ip) {
  std::lock_guard lock(mu_);
  table_.put(host, ip);
}

void MemoryStore::del_by_ip(const IpAddr& ip) {
  std::lock_guard lock(mu_);
  table_.del_by_ip(ip);
}

bool MemoryStore::exists(const IpAddr& ip) {
  std::lock_guard lock(mu_);
  return table_.exists(ip);
}

void MemoryStore::flush() {
  std::lock_guard lock(mu_);
  table_.clear();
}

std::size_t MemoryStore::retain(const std::function<bool(const IpAddr&)>& keep) {
  std::lock_guard lock(mu_);
  return table_.retain(keep);
}

// ---- Pool --------------------------------------------------------------------------------------

std::string PoolError::to_string() const {
  return fmt::format("fakeip prefix '{}' is too small: at least 4 host addresses required", net_.to_string());
}

Pool::U128 Pool::to_int(const IpAddr& ip) const noexcept {
  const auto& b = ip.bytes();
  U128 v = 0;
  const std::size_t n = ip.is_v4() ? 4 : 16;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b[i];
  return v;
}

IpAddr Pool::from_int(U128 v) const noexcept {
  if (net_.addr().is_v4()) return IpAddr::v4_from_u32(static_cast<std::uint32_t>(v));
  std::array<std::uint8_t, 16> b{};
  for (int i = 15; i >= 0; --i) {
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
  return IpAddr::v6(b);
}

Pool::Pool(IpNet net, std::shared_ptr<Store> store, U128 network, U128 broadcast)
    : store_(std::move(store)), net_(net) {
  anchor_ = from_int(network + 1);
  first_ = from_int(network + 4);
  broadcast_ = from_int(broadcast);
  first_int_ = network + 4;
  broadcast_int_ = broadcast;
  cursor_ = network + 3;
}

bool Pool::in_range(const IpAddr& ip) const noexcept {
  if (ip.family() != net_.addr().family()) return false;
  const U128 v = to_int(ip);
  return v >= first_int_ && v < broadcast_int_;
}

Result<std::shared_ptr<Pool>, PoolError> Pool::make(IpNet net, std::shared_ptr<Store> store) {
  const unsigned bits = net.addr().is_v4() ? 32 : 128;
  const unsigned host_bits = bits - net.prefix_len();
  const U128 all = bits == 32 ? U128{0xffffffffu} : ~U128{0};
  const U128 host_mask = host_bits == 0 ? 0 : (host_bits >= 128 ? ~U128{0} : ((U128{1} << host_bits) - 1)) & all;
  U128 addr = 0;
  {
    const auto& b = net.addr().bytes();
    for (unsigned i = 0; i < bits / 8; ++i) addr = (addr << 8) | b[i];
  }
  const U128 network = addr & ~host_mask & all;
  const U128 broadcast = addr | host_mask;
  if (!(network + 4 < broadcast)) return unexpected(PoolError::prefix_too_small(net));

  std::shared_ptr<Pool> pool(new Pool(net, std::move(store), network, broadcast));
  if (std::optional<std::pair<IpAddr, bool>> state = pool->store_->get_state()) {
    if (pool->in_range(state->first)) {
      pool->cursor_ = pool->to_int(state->first);
      pool->cycled_ = state->second;
    } else {
      log::warn(kFakeIpTarget, "fakeip: persisted offset {} outside range; resetting", state->first.to_string());
    }
  }
  // Mappings left from another range would answer with addresses that no
  // longer route here; they go.
  const Pool* self = pool.get();
  const auto keep = [self](const IpAddr& ip) { return self->in_range(ip); };
  if (const std::size_t dropped = pool->store_->retain(keep); dropped != 0) {
    log::warn(kFakeIpTarget, "fakeip: dropped {} stored mappings outside {}", dropped, net.to_string());
  }
  return pool;
}

IpAddr Pool::lookup(std::string_view host) const {
  thread_local std::string lowered;
  lowered.assign(host);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (std::optional<IpAddr> known = store_->get_by_host(lowered)) return *known;

  std::lock_guard lock(mu_);
  U128 candidate = cursor_ + 1;
  if (candidate >= broadcast_int_) {
    candidate = first_int_;
    cycled_ = true;
  }
  const IpAddr ip = from_int(candidate);
  if (cycled_ || store_->exists(ip)) store_->del_by_ip(ip);
  store_->put(lowered, ip);
  cursor_ = candidate;
  if (store_->persists_state()) store_->put_state(ip, cycled_);
  if (log::enabled(log::Level::Debug, kFakeIpTarget)) {
    log::debug(kFakeIpTarget, "fakeip: allocated {} \u2192 {}", lowered, ip.to_string());
  }
  return ip;
}

void Pool::flush() const {
  store_->flush();
  std::lock_guard lock(mu_);
  cursor_ = first_int_ - 1;
  cycled_ = false;
  if (store_->persists_state()) store_->put_state(from_int(cursor_), false);
}

std::pair<IpAddr, bool> Pool::state() const {
  std::lock_guard lock(mu_);
  return {from_int(cursor_), cycled_};
}

// ---- Construction for the configuration ------------------------------------------------------------

Task<Result<std::shared_ptr<Pool>, std::string>> build_fakeip_pool(std::string range, std::string key, bool persisted,
                                                                   std::string snapshot_path) {
  using Out = Result<std::shared_ptr<Pool>, std::string>;
  const std::optional<IpNet> net = IpNet::parse(range);
  if (!net || range.find('/') == std::string::npos) {
    co_return Out(unexpected(
        fmt::format("dns.{} '{}' is not a valid CIDR: {}", key, range, "expected an IP address and a prefix length")));
  }
  std::shared_ptr<Store> store;
  if (persisted) {
    auto opening = FileStore::open_async(snapshot_path);
    Result<std::shared_ptr<FileStore>, IoError> opened = co_await std::move(opening);
    if (!opened) {
      co_return Out(unexpected(fmt::format("cannot open fakeip store {}: {}", snapshot_path, opened.error().to_string())));
    }
    store = std::move(*opened);
  } else {
    store = std::make_shared<MemoryStore>();
  }
  Result<std::shared_ptr<Pool>, PoolError> pool = Pool::make(*net, std::move(store));
  if (!pool) co_return Out(unexpected(fmt::format("cannot build {} pool: {}", key, pool.error().to_string())));
  co_return Out(std::move(*pool));
}

}  // namespace quarn::dns::fakeip
