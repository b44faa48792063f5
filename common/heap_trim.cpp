#include "common/heap_trim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "common/blocking.h"

namespace quarn {

bool HeapTrimRule::observe(std::size_t open, std::size_t all) noexcept {
  if (open > peak_) {
    peak_ = open;
    return false;
  }
  const bool shrunk = peak_ - open >= kFlows && open <= peak_ / 2;
  const bool due = shrunk || (then_ == Then::open_gone && open == 0) || (then_ != Then::nothing && all == 0);
  if (!due) return false;
  // The peak starts again from here; a later mass close is measured from it.
  peak_ = open;
  then_ = open > 0 ? Then::open_gone : all > 0 ? Then::all_gone : Then::nothing;
  return true;
}

void trim_heap_soon() {
#if defined(__GLIBC__)
  post_blocking([] { ::malloc_trim(0); });
#endif
}

}  // namespace quarn
