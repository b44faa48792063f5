// The lwIP shard lock against std::mutex (uncontended, and 2, 4 and 8
// threads taking one lock for a short critical section), and the packet
// pool's acquire and give-back on one thread and shared by several (each
// thread drops the buffers another took).

#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>

#include "lwip/binding/mutex.h"
#include "netstack/packet.h"

namespace {

using quarn::lwip::AtomicMutex;
using quarn::lwip::LockSite;

AtomicMutex g_atomic;
std::mutex g_std;
std::uint64_t g_counter = 0;

void BM_AtomicMutex(benchmark::State& state) {
  for (auto _ : state) {
    auto g = g_atomic.lock(LockSite::Other);
    benchmark::DoNotOptimize(++g_counter);
  }
}
BENCHMARK(BM_AtomicMutex)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void BM_StdMutex(benchmark::State& state) {
  for (auto _ : state) {
    std::lock_guard g(g_std);
    benchmark::DoNotOptimize(++g_counter);
  }
}
BENCHMARK(BM_StdMutex)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void BM_PacketPoolOneThread(benchmark::State& state) {
  auto pool = quarn::netstack::PacketPool::create(256, 2048);
  for (auto _ : state) {
    quarn::netstack::PacketBuffer b = pool->acquire(1500);
    benchmark::DoNotOptimize(b.data());
  }
}
BENCHMARK(BM_PacketPoolOneThread);

// Buffers taken on one thread, frozen and handed to the next thread's slot,
// which drops them: every give-back crosses threads.
std::shared_ptr<quarn::netstack::PacketPool> g_pool = quarn::netstack::PacketPool::create(256, 2048);
constexpr int kSlots = 8;
struct alignas(64) Slot {
  std::atomic<quarn::netstack::Packet*> packet{nullptr};
};
Slot g_slots[kSlots];

void BM_PacketPoolShared(benchmark::State& state) {
  const int me = state.thread_index();
  const int next = (me + 1) % state.threads();
  for (auto _ : state) {
    quarn::netstack::PacketBuffer b = g_pool->acquire(1500);
    b.data()[0] = 0x45;
    auto* p = new quarn::netstack::Packet(std::move(b).freeze(1));
    delete g_slots[next].packet.exchange(p, std::memory_order_acq_rel);
  }
  delete g_slots[next].packet.exchange(nullptr);
}
BENCHMARK(BM_PacketPoolShared)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace
