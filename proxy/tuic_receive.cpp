#include "proxy/tuic_receive.h"

#include <algorithm>

#include "common/dial.h"
#include "common/log.h"

namespace quarn::proxy::tuic {
namespace {

constexpr std::string_view kReceiveLog = "quarn_proxy::tuic";
constexpr std::chrono::seconds kWarningInterval{5};

}  // namespace

// ---- warnings ---------------------------------------------------------------------------------

DropWarning::DropWarning(std::string_view text, MonotonicClock clock) : text_(text), clock_(std::move(clock)) {}

void DropWarning::hit(std::string_view detail) {
  const auto now = clock_();
  std::uint64_t missed = 0;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (next_ && now < *next_) {
      ++suppressed_;
      return;
    }
    missed = std::exchange(suppressed_, 0);
    next_ = now + kWarningInterval;
  }
  if (missed > 0) {
    log::warn(kReceiveLog, "{}{} ({} more in the last interval)", text_, detail, missed);
  } else {
    log::warn(kReceiveLog, "{}{}", text_, detail);
  }
}

UdpDrops::UdpDrops(MonotonicClock clock)
    : malformed_("dropping malformed TUIC UDP packet: ", clock),
      unresolved_("dropping TUIC UDP packet with unresolved source", clock),
      queue_full_("dropping TUIC UDP packet because association queue is full", clock),
      stream_("dropping TUIC UDP stream: ", clock) {}

void UdpDrops::malformed(std::string_view why) {
  quiet();
  malformed_.hit(why);
}
void UdpDrops::unresolved() {
  quiet();
  unresolved_.hit();
}
void UdpDrops::queue_full() {
  quiet();
  queue_full_.hit();
}
void UdpDrops::stream(std::string_view why) {
  quiet();
  stream_.hit(why);
}
void UdpDrops::quiet() { count_.fetch_add(1, std::memory_order_relaxed); }

// ---- reassembly -------------------------------------------------------------------------------

FragmentReassembly::FragmentReassembly(MonotonicClock clock) : clock_(std::move(clock)) {}

std::optional<FragmentReassembly::Whole> FragmentReassembly::add(const ReceivedFrame& frame) {
  const auto now = clock_();
  // The only expiry: a set exactly at the limit stays.
  std::erase_if(sets_, [&](const auto& kv) { return now - kv.second.created_at > kFragmentMaxAge; });
  const auto key = std::make_pair(frame.assoc_id, frame.packet_id);
  auto it = sets_.find(key);
  if (it == sets_.end()) {
    if (sets_.size() >= kMaxFragmentSets) {
      auto oldest = std::min_element(sets_.begin(), sets_.end(), [](const auto& a, const auto& b) {
        return a.second.created_at < b.second.created_at;
      });
      sets_.erase(oldest);
    }
    FragmentSet set;
    set.total = frame.frag_total;
    set.slots.resize(frame.frag_total);
    set.created_at = now;
    it = sets_.emplace(key, std::move(set)).first;
  }
  FragmentSet& set = it->second;
  if (set.total != frame.frag_total) {
    sets_.erase(it);
    return std::nullopt;
  }
  if (!frame.address.is_none()) set.address = frame.address;
  // A duplicate replaces the earlier copy.
  set.slots[frame.frag_id].emplace(frame.payload.begin(), frame.payload.end());
  if (!set.address || std::any_of(set.slots.begin(), set.slots.end(), [](const auto& s) { return !s; })) {
    return std::nullopt;
  }
  FragmentSet done = std::move(set);
  sets_.erase(it);
  std::size_t sum = 0;
  for (const auto& s : done.slots) sum += s->size();
  if (sum > kMaxReassembledPacket) return std::nullopt;
  auto joined = std::make_shared<std::vector<std::uint8_t>>();
  joined->reserve(sum);
  for (const auto& s : done.slots) joined->insert(joined->end(), s->begin(), s->end());
  return Whole{std::move(*done.address), std::move(joined)};
}

// ---- the receiver -----------------------------------------------------------------------------

TuicUdpReceiver::TuicUdpReceiver(bool v5, DialContext ctx, std::shared_ptr<UdpDrops> drops, MonotonicClock clock)
    : v5_(v5), ctx_(std::move(ctx)), drops_(std::move(drops)), fragments_(std::move(clock)) {}

std::optional<Receiver<ReceivedPacket>> TuicUdpReceiver::open(std::uint32_t id) {
  auto [tx, rx] = make_channel<ReceivedPacket>(kAssociationQueue);
  std::unique_lock<std::shared_mutex> g(assoc_mutex_);
  if (!assocs_.try_emplace(id, std::move(tx)).second) return std::nullopt;
  return std::move(rx);
}

bool TuicUdpReceiver::close(std::uint32_t id) {
  std::optional<Sender<ReceivedPacket>> gone;
  std::unique_lock<std::shared_mutex> g(assoc_mutex_);
  auto it = assocs_.find(id);
  if (it == assocs_.end()) return false;
  gone.emplace(std::move(it->second));
  assocs_.erase(it);
  return true;
}

Task<std::size_t> TuicUdpReceiver::pending_fragment_sets() {
  auto guard = co_await fragment_lock_.lock();
  co_return fragments_.pending();
}

Task<void> TuicUdpReceiver::process_received_frame(std::shared_ptr<const std::vector<std::uint8_t>> frame_buf) {
  auto parsed = parse_packet(v5_, *frame_buf);
  if (!parsed) {
    drops_->malformed(parsed.error());
    co_return;
  }
  TuicAddress address;
  std::shared_ptr<const std::vector<std::uint8_t>> buffer;
  std::size_t offset = 0, length = 0;
  if (parsed->frag_total == 1) {
    // Never takes the reassembly lock; the payload stays a slice of the frame.
    address = std::move(parsed->address);
    buffer = frame_buf;
    offset = static_cast<std::size_t>(parsed->payload.data() - frame_buf->data());
    length = parsed->payload.size();
  } else {
    std::optional<FragmentReassembly::Whole> whole;
    {
      auto guard = co_await fragment_lock_.lock();
      if (!guard) co_return;
      whole = fragments_.add(*parsed);
    }
    if (!whole) co_return;
    address = std::move(whole->address);
    buffer = std::move(whole->payload);
    length = buffer->size();
  }
  std::optional<SocketAddr> source;
  if (const auto* s = std::get_if<SocketAddr>(&address.value)) {
    source = *s;
  } else if (const auto* d = std::get_if<TuicAddress::Domain>(&address.value)) {
    auto resolved = co_await resolve_host_all(ctx_, d->name, d->port);
    if (resolved && !resolved->empty()) source = resolved->front();
  }
  if (!source) {
    drops_->unresolved();
    co_return;
  }
  std::shared_lock<std::shared_mutex> g(assoc_mutex_);
  auto it = assocs_.find(parsed->assoc_id);
  if (it == assocs_.end()) {
    drops_->quiet();
    co_return;
  }
  if (it->second.try_send(ReceivedPacket{*source, std::move(buffer), offset, length}) != TrySend::Sent) {
    drops_->queue_full();
  }
}

}  // namespace quarn::proxy::tuic
