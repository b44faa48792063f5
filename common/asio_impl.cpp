// The one translation unit that compiles Asio, Beast and Boost.JSON.

#include <boost/asio/detail/config.hpp>

#include "common/asio_records.h"

#if defined(BOOST_ASIO_HAS_EPOLL)

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/object_pool.hpp>

#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

// Every socket registered with an event loop gets a record of the reactor's
// (its wait queues and lock), which the loop keeps on a free list for the
// next socket instead of freeing it. Taken from the general heap, those
// records end up scattered among the short-lived memory of the connections
// of a load spike, and after the spike each of them pins its page: the
// allocator cannot give back a page holding one live record however much
// around it is free. So the records come from slabs of their own, densely
// packed; a spike of 10,000 connections leaves a few MiB of records behind
// instead of every page they touched.
namespace quarn::asio_records {
namespace {

using State = boost::asio::detail::epoll_reactor::descriptor_state;

constexpr std::size_t kSlot = (sizeof(State) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                              alignof(std::max_align_t);
// Large enough for the allocator to map each slab on its own.
constexpr std::size_t kSlabBytes = 256 * 1024;
constexpr std::size_t kSlotsPerSlab = kSlabBytes / kSlot;

struct FreeSlot {
  FreeSlot* next;
};

struct Slabs {
  std::mutex lock;
  FreeSlot* free = nullptr;  // slots given back
  unsigned char* fresh = nullptr;  // the newest slab's slots never handed out
  std::size_t fresh_left = 0;
  std::size_t handed_out = 0;
  std::vector<void*> slabs;  // kept for the process's life; reachable for leak checkers
};

Slabs& slabs() {
  static Slabs* s = new Slabs;  // outlives every event loop, also at exit
  return *s;
}

void* take() {
  Slabs& s = slabs();
  std::lock_guard g(s.lock);
  if (s.free != nullptr) {
    FreeSlot* slot = s.free;
    s.free = slot->next;
    ++s.handed_out;
    return slot;
  }
  // A new slab's pages are touched only as its slots are handed out.
  if (s.fresh_left == 0) {
    s.slabs.reserve(s.slabs.size() + 1);
    s.fresh = static_cast<unsigned char*>(::operator new(kSlabBytes));
    s.slabs.push_back(s.fresh);
    s.fresh_left = kSlotsPerSlab;
  }
  void* slot = s.fresh;
  s.fresh += kSlot;
  --s.fresh_left;
  ++s.handed_out;
  return slot;
}

void give_back(void* p) noexcept {
  Slabs& s = slabs();
  std::lock_guard g(s.lock);
  auto* slot = static_cast<FreeSlot*>(p);
  slot->next = s.free;
  s.free = slot;
  --s.handed_out;
}

}  // namespace

std::size_t socket_records() noexcept {
  Slabs& s = slabs();
  std::lock_guard g(s.lock);
  return s.handed_out;
}

}  // namespace quarn::asio_records

namespace boost::asio::detail {

template <>
inline epoll_reactor::descriptor_state* object_pool_access::create<epoll_reactor::descriptor_state, bool>(
    bool locking) {
  void* p = quarn::asio_records::take();
  try {
    return new (p) epoll_reactor::descriptor_state(locking);
  } catch (...) {
    quarn::asio_records::give_back(p);
    throw;
  }
}

template <>
inline void object_pool_access::destroy<epoll_reactor::descriptor_state>(epoll_reactor::descriptor_state* o) {
  o->~descriptor_state();
  quarn::asio_records::give_back(o);
}

}  // namespace boost::asio::detail

#else

std::size_t quarn::asio_records::socket_records() noexcept { return 0; }

#endif

#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
#include <boost/json/src.hpp>
