// Counts the heap allocations of any program it is preloaded into
// (LD_PRELOAD), so that bench/relay_peers.sh can compare allocations per
// proxied connection of this program and of the SOCKS5 servers beside it.
//
// The count is one 64-bit counter in the file named by
// QUARN_ALLOC_COUNT_FILE, mapped shared, so a reader sees it while the
// program runs, and children forked by the program (dante's) add to it.
// Without that variable the count stays in the process, where
// quarn_malloc_count() reads it: a test linked with this file (built without
// a sanitizer, which brings allocators of its own) counts itself so.
//
// Every call that hands out a block counts once: malloc, calloc, realloc,
// posix_memalign, aligned_alloc, memalign, valloc, pvalloc (and so every
// operator new, which ends in malloc). The blocks come from glibc's own
// allocator.

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void* __libc_valloc(size_t size);
extern void* __libc_pvalloc(size_t size);

static _Atomic uint64_t g_own_count;
static _Atomic uint64_t* g_counter = &g_own_count;

__attribute__((constructor)) static void map_counter(void) {
  const char* path = getenv("QUARN_ALLOC_COUNT_FILE");
  if (path == NULL) return;
  const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (ftruncate(fd, sizeof(uint64_t)) == 0) {
    void* p = mmap(NULL, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) g_counter = (_Atomic uint64_t*)p;
  }
  close(fd);
}

static inline void count(void) { atomic_fetch_add_explicit(g_counter, 1, memory_order_relaxed); }

uint64_t quarn_malloc_count(void) { return atomic_load_explicit(g_counter, memory_order_relaxed); }

void* malloc(size_t size) {
  count();
  return __libc_malloc(size);
}

void* calloc(size_t count_, size_t size) {
  count();
  return __libc_calloc(count_, size);
}

void* realloc(void* block, size_t size) {
  count();
  return __libc_realloc(block, size);
}

void* memalign(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment == 0 || alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  count();
  void* p = __libc_memalign(alignment, size);
  if (p == NULL) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t size) {
  count();
  return __libc_valloc(size);
}

void* pvalloc(size_t size) {
  count();
  return __libc_pvalloc(size);
}
