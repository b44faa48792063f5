#include "common/short_str.h"

#include <cstdlib>
#include <new>

namespace quarn {

void ShortStr::init(std::string_view s) {
  if (s.size() <= kInlineCapacity) {
    if (!s.empty()) std::memcpy(inline_, s.data(), s.size());
    inline_[s.size()] = '\0';
    set_inline_len(s.size());
    return;
  }
  void* mem = ::operator new(offsetof(Block, data) + s.size() + 1);
  auto* b = new (mem) Block{};
  b->refs.store(1, std::memory_order_relaxed);
  std::memcpy(b->data, s.data(), s.size());
  b->data[s.size()] = '\0';
  heap_.block = b;
  heap_.len = s.size();
  raw_[23] = 0xFF;
}

void ShortStr::release() noexcept {
  if (!is_heap()) return;
  Block* b = heap_.block;
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    b->~Block();
    ::operator delete(b);
  }
  set_inline_len(0);
  inline_[0] = '\0';
}

}  // namespace quarn
