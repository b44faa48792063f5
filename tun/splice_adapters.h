#pragma once
// What joins an engine splice to the dispatcher: the counter that turns the
// engine's byte counts into the connection's totals and keeps the flow's
// activity stamp current, and the handle through which the dispatcher waits
// for the splice's end or stops it.

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/proxy.h"
#include "netstack/conn.h"
#include "netstack/stream.h"

namespace quarn::tun {

class SpliceCounterAdapter final : public netstack::SpliceCounter {
 public:
  // `offset_ms` turns engine milliseconds into the monotonic clock's.
  SpliceCounterAdapter(std::shared_ptr<SpliceTotals> totals, std::shared_ptr<std::atomic<std::uint64_t>> activity,
                       std::int64_t offset_ms)
      : totals_(std::move(totals)), activity_(std::move(activity)), offset_ms_(offset_ms) {}

  void add_upload(std::uint64_t bytes, std::int64_t now) override;
  void add_download(std::uint64_t bytes, std::int64_t now) override;
  void half_closed() override;

  // The activity stamp for engine time `now` (ns): its milliseconds plus
  // the offset, 0 when not positive.
  static std::uint64_t stamp_at(std::int64_t now, std::int64_t offset_ms) noexcept;

 private:
  std::shared_ptr<SpliceTotals> totals_;
  std::shared_ptr<std::atomic<std::uint64_t>> activity_;
  std::int64_t offset_ms_;
};

class SpliceHandleAdapter final : public EngineSpliceHandle {
 public:
  explicit SpliceHandleAdapter(netstack::SpliceHandle handle) : handle_(std::move(handle)) {}
  // A splice still running is stopped (the flow is reset).
  ~SpliceHandleAdapter() override;

  Task<IoResult<void>> closed() override;
  void abort() override { handle_.abort(); }

 private:
  netstack::SpliceHandle handle_;
};

}  // namespace quarn::tun
