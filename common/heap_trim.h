#pragma once
// Giving the allocator's free pages back to the system after a table of
// many flows has emptied: HeapTrimRule decides when from the table's counts,
// trim_heap_soon does it on the blocking pool.

#include <cstddef>
#include <cstdint>

namespace quarn {

// When the allocator's free pages go back to the system after many flows
// have closed: once at least kFlows flows are gone since the peak and at
// most half of the peak is left open (lingering flows do not count), then
// once more when none is left open and once more when the lingering ones
// are gone too, since each of those frees much after the first trim.
class HeapTrimRule {
 public:
  static constexpr std::size_t kFlows = 512;
  // Takes the open flows and all flows (open and lingering) after a
  // change; true when a trim is due now.
  bool observe(std::size_t open, std::size_t all) noexcept;

 private:
  // What the last trim still waits for.
  enum class Then : std::uint8_t { nothing, open_gone, all_gone };
  std::size_t peak_ = 0;
  Then then_ = Then::nothing;
};

// Returns the allocator's free pages to the system, on the blocking pool.
void trim_heap_soon();

}  // namespace quarn
