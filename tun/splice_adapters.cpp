#include "tun/splice_adapters.h"

#include <limits>

namespace quarn::tun {

std::uint64_t SpliceCounterAdapter::stamp_at(std::int64_t now, std::int64_t offset_ms) noexcept {
  const std::int64_t ms = now / 1'000'000;
  std::int64_t sum;
  if (__builtin_add_overflow(ms, offset_ms, &sum)) {
    sum = offset_ms > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum > 0 ? static_cast<std::uint64_t>(sum) : 0;
}

void SpliceCounterAdapter::add_upload(std::uint64_t bytes, std::int64_t now) {
  totals_->uploaded.fetch_add(bytes, std::memory_order_relaxed);
  activity_->store(stamp_at(now, offset_ms_), std::memory_order_relaxed);
}

void SpliceCounterAdapter::add_download(std::uint64_t bytes, std::int64_t now) {
  totals_->downloaded.fetch_add(bytes, std::memory_order_relaxed);
  activity_->store(stamp_at(now, offset_ms_), std::memory_order_relaxed);
}

void SpliceCounterAdapter::half_closed() { totals_->half_closed.store(true, std::memory_order_relaxed); }

SpliceHandleAdapter::~SpliceHandleAdapter() {
  if (handle_.state() == netstack::kSpliceRunning) handle_.abort();
}

Task<IoResult<void>> SpliceHandleAdapter::closed() { return handle_.closed(); }

}  // namespace quarn::tun
