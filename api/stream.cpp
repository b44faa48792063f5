/*
 * Answers WebSocket handshakes and runs one memory feed shared by its subscribers. The 101 reply
 * relies on the key header that the refusal check demands, so the check has to come first. The
 * feed is a coroutine that samples resident memory on the blocking pool and broadcasts it as JSON.
 * Its sender sits in a process-wide slot under a mutex: the first subscriber starts the task,
 * later ones join it, and it ends at a tick that finds no receivers.
 */
#include "api/stream.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/server.h"
#include "api/ticker.h"
#include "common/blocking.h"
#include "common/strand.h"
#include "common/text.h"
#include "http/websocket.h"

namespace quarn::api {

bool is_websocket_request(const http::HeaderMap& headers) {
  auto upgrade = headers.first("upgrade");
  if (!upgrade) return false;
  for (char c : *upgrade) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return ascii_lower(*upgrade) == "websocket";
}

namespace {

bool header_equals_ignoring_case(const http::HeaderMap& headers, std::string_view name, std::string_view want) {
  auto v = headers.first(name);
  return v && ascii_lower(*v) == ascii_lower(want);
}

}  // namespace

// The first failed check decides the answer: a POST without any of the headers gets 405, and an
// HTTP/1.0 GET gets 426 only if its headers are all in order.
std::optional<ApiResponse> websocket_handshake_refusal(const ApiRequest& request) {
  if (request.method != "GET") return text_reply(405, "Request method must be `GET`");
  if (!http::connection_has(request.headers, "upgrade")) {
    return text_reply(400, "Connection header did not include 'upgrade'");
  }
  if (!header_equals_ignoring_case(request.headers, "upgrade", "websocket")) {
    return text_reply(400, "`Upgrade` header did not include 'websocket'");
  }
  if (!header_equals_ignoring_case(request.headers, "sec-websocket-version", "13")) {
    return text_reply(400, "`Sec-WebSocket-Version` header did not include '13'");
  }
  if (!request.headers.first("sec-websocket-key")) return text_reply(400, "`Sec-WebSocket-Key` header missing");
  // An HTTP/1.0 connection has no upgrade.
  if (request.version != http::Version::Http11) {
    return text_reply(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  }
  return std::nullopt;
}

ApiResponse websocket_handshake_reply(const ApiRequest& request) {
  ApiResponse r;
  r.status = 101;
  r.headers.set("connection", "upgrade");
  r.headers.set("upgrade", "websocket");
  // The key is dereferenced unchecked, so a request without one must have been refused before this
  // call.
  r.headers.set("sec-websocket-accept", http::ws::accept_key(*request.headers.first("sec-websocket-key")));
  return r;
}

std::uint64_t process_resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return 0;
  unsigned long long size = 0;
  unsigned long long resident = 0;
  // The first two fields of statm are total and resident size, counted in pages: 2500 resident
  // pages of 4096 bytes give 10240000.
  const int n = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (n != 2) return 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? resident * static_cast<std::uint64_t>(page) : 0;
}

Task<std::pair<std::uint64_t, std::uint64_t>> read_process_memory_bytes() {
  auto read = [] { return process_resident_bytes(); };
  std::uint64_t resident = 0;
  try {
    resident = co_await run_blocking(std::move(read));
  } catch (const std::exception&) {
    resident = 0;
  }
  co_return std::pair<std::uint64_t, std::uint64_t>{resident, 0};
}

std::string memory_sample_json(std::uint64_t resident) {
  return "{\"inuse\":" + std::to_string(resident) + ",\"oslimit\":0}";
}

namespace {

constexpr std::size_t kMemoryFeedCapacity = 2;

// The process-wide memory feed: empty, or the sender of the running feed
// with the number that tells this feed from later ones.
struct MemoryFeedSlot {
  std::mutex lock;
  std::optional<BroadcastSender<std::string>> sender;
  std::uint64_t generation = 0;
};

MemoryFeedSlot& memory_feed() {
  static MemoryFeedSlot slot;
  return slot;
}

// Empties the slot when the feed task's frame goes away, whether the task
// ended or its event loop was torn down under it.
struct FeedSlotRelease {
  std::uint64_t generation;
  ~FeedSlotRelease() {
    auto& slot = memory_feed();
    std::lock_guard g(slot.lock);
    // A later feed may already own the slot: if feed 2 starts before the frame of feed 1 is gone,
    // 2 differs from 1 and the new sender stays.
    if (slot.generation == generation) slot.sender.reset();
  }
};

Task<void> run_memory_feed(BroadcastSender<std::string> tx, std::uint64_t generation) {
  FeedSlotRelease release{generation};
  TickSchedule schedule(TickSchedule::Clock::now(), std::chrono::seconds(1), FirstTick::Immediate,
                        MissedTicks::Burst);
  for (;;) {
    co_await next_tick(schedule);
    if (tx.receiver_count() == 0) {
      auto& slot = memory_feed();
      std::lock_guard g(slot.lock);
      // Counted again under the lock, since subscribers join under it: one that arrived after the
      // first count keeps this feed alive. On return the guard unlocks before `release`, declared
      // further out, takes the same mutex.
      if (tx.receiver_count() == 0) {
        if (slot.generation == generation) slot.sender.reset();
        co_return;
      }
    }
    auto [resident, footprint] = co_await read_process_memory_bytes();
    (void)footprint;
    tx.send(memory_sample_json(resident));
  }
}

}  // namespace

BroadcastReceiver<std::string> subscribe_memory_feed(const boost::asio::any_io_executor& ex) {
  auto& slot = memory_feed();
  std::lock_guard g(slot.lock);
  if (slot.sender) return slot.sender->subscribe();
  BroadcastSender<std::string> tx(kMemoryFeedCapacity);
  // Subscribed before the task is spawned: the first tick is immediate, and with no receiver the
  // feed would end there.
  auto rx = tx.subscribe();
  slot.sender.emplace(tx);
  const std::uint64_t generation = ++slot.generation;
  boost::asio::co_spawn(fresh_strand(ex), run_memory_feed(std::move(tx), generation), boost::asio::detached);
  return rx;
}

bool memory_feed_running() {
  auto& slot = memory_feed();
  std::lock_guard g(slot.lock);
  // Stays true after the last receiver leaves, until the feed's next tick notices.
  return slot.sender.has_value();
}

}  // namespace quarn::api
