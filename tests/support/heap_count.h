#pragma once
// Counts every heap block the process is handed, whatever asked for it:
// malloc, calloc, realloc, the aligned forms (Asio's recycling allocator
// uses aligned_alloc) and every operator new. Under a sanitizer the count
// comes from the sanitizer allocator's malloc hook; otherwise the test links
// bench/malloc_count_preload.c, whose malloc family replaces glibc's entry
// points (the test target adds that file in builds without a sanitizer).

#include <cstdint>

namespace quarn::test_support {

// Blocks handed out so far, by every thread; take the difference around the
// measured work.
std::uint64_t heap_allocation_count() noexcept;

// Bytes of the heap's blocks in use now (as the program asked for them
// under a sanitizer, with the allocator's per-block overhead otherwise);
// take the difference around what is to be measured while it is alive.
std::uint64_t heap_bytes_in_use() noexcept;

}  // namespace quarn::test_support
