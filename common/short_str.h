#pragma once
// ShortStr: an immutable string that is cheap to copy. Texts of up to 22 bytes
// live inline; longer texts share one reference-counted heap block.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace quarn {

class ShortStr {
 public:
  ShortStr() noexcept { set_inline_len(0); inline_[0] = '\0'; }
  ShortStr(std::string_view s) { init(s); }  // NOLINT: implicit by design
  ShortStr(const char* s) : ShortStr(std::string_view(s)) {}
  ShortStr(const std::string& s) : ShortStr(std::string_view(s)) {}

  ShortStr(const ShortStr& o) noexcept { copy_from(o); }
  ShortStr(ShortStr&& o) noexcept {
    std::memcpy(raw_, o.raw_, sizeof(raw_));
    o.set_inline_len(0);
    o.inline_[0] = '\0';
  }
  ShortStr& operator=(const ShortStr& o) noexcept {
    if (this != &o) {
      release();
      copy_from(o);
    }
    return *this;
  }
  ShortStr& operator=(ShortStr&& o) noexcept {
    if (this != &o) {
      release();
      std::memcpy(raw_, o.raw_, sizeof(raw_));
      o.set_inline_len(0);
      o.inline_[0] = '\0';
    }
    return *this;
  }
  ~ShortStr() { release(); }

  std::string_view view() const noexcept {
    if (is_heap()) return {heap_.block->data, heap_.len};
    return {inline_, inline_len()};
  }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }
  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return size() == 0; }

  // True when both values share one heap block (used by tests to show that
  // copies share storage instead of duplicating it).
  bool shares_storage_with(const ShortStr& o) const noexcept {
    return is_heap() && o.is_heap() && heap_.block == o.heap_.block;
  }

  friend bool operator==(const ShortStr& a, const ShortStr& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const ShortStr& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const ShortStr& a, const char* b) noexcept { return a.view() == std::string_view(b); }
  friend auto operator<=>(const ShortStr& a, const ShortStr& b) noexcept { return a.view() <=> b.view(); }

  static constexpr std::size_t kInlineCapacity = 22;

 private:
  struct Block {
    std::atomic<std::uint32_t> refs;
    char data[1];
  };
  struct Heap {
    Block* block;
    std::size_t len;
  };
  // Layout: 24 bytes. The last byte holds the inline length, or 0xFF for heap.
  union {
    unsigned char raw_[24];
    char inline_[24];
    Heap heap_;
  };

  bool is_heap() const noexcept { return raw_[23] == 0xFF; }
  std::size_t inline_len() const noexcept { return raw_[23]; }
  void set_inline_len(std::size_t n) noexcept { raw_[23] = static_cast<unsigned char>(n); }

  void init(std::string_view s);
  void copy_from(const ShortStr& o) noexcept {
    std::memcpy(raw_, o.raw_, sizeof(raw_));
    if (is_heap()) heap_.block->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept;
};

}  // namespace quarn

template <>
struct std::hash<quarn::ShortStr> {
  std::size_t operator()(const quarn::ShortStr& s) const noexcept {
    return std::hash<std::string_view>{}(s.view());
  }
};
