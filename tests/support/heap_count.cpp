#include "tests/support/heap_count.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUARN_HEAP_COUNT_HOOKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUARN_HEAP_COUNT_HOOKS 1
#endif

#if defined(QUARN_HEAP_COUNT_HOOKS)

#include <atomic>
#include <cstddef>
#include <cstdlib>

// The sanitizer runtime's entry (sanitizer/allocator_interface.h, which not
// every compiler ships): `malloc_hook` runs for every block its allocator
// hands out - malloc, calloc, realloc, the aligned forms and operator new.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();

namespace quarn::test_support {
namespace {

std::atomic<std::uint64_t> g_blocks{0};

void on_malloc(const volatile void*, std::size_t) { g_blocks.fetch_add(1, std::memory_order_relaxed); }
// The runtime installs a pair only with both hooks given.
void on_free(const volatile void*) {}

// Installed before main, so nothing the test measures escapes it.
const int g_installed = ::__sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free);

}  // namespace

std::uint64_t heap_allocation_count() noexcept {
  if (g_installed == 0) std::abort();
  return g_blocks.load(std::memory_order_relaxed);
}

std::uint64_t heap_bytes_in_use() noexcept { return ::__sanitizer_get_current_allocated_bytes(); }

}  // namespace quarn::test_support

#else

#include <malloc.h>

extern "C" std::uint64_t quarn_malloc_count(void);

namespace quarn::test_support {

std::uint64_t heap_allocation_count() noexcept { return quarn_malloc_count(); }

std::uint64_t heap_bytes_in_use() noexcept {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

}  // namespace quarn::test_support

#endif
