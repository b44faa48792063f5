#pragma once
// Shared Cronet engines: one per HTTP/2 receive window for the whole
// process, created on first use on the blocking pool and kept for the
// process's life. An engine maps every host to 127.0.0.1 and takes its
// sockets from the request routes' dialers (route.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/async.h"
#include "common/result.h"
#include "cronet/error.h"
#include "platform/cronet/cronet_c.h"

namespace quarn::cronet {

inline constexpr std::size_t kSmallReadBuffer = 65535;
inline constexpr std::size_t kLargeReadBuffer = 262144;

struct TcpDialerContext;

// A read buffer of one of the two size classes.
struct ReadBuffer {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
};

class EngineInner {
 public:
  EngineInner(Cronet_EnginePtr engine, stream_engine* streams, std::string version,
              std::unique_ptr<TcpDialerContext> dialer);
  ~EngineInner();
  EngineInner(const EngineInner&) = delete;
  EngineInner& operator=(const EngineInner&) = delete;

  Cronet_EnginePtr engine() const noexcept { return engine_; }
  stream_engine* streams() const noexcept { return streams_; }
  const std::string& version() const noexcept { return version_; }

  // The most recently returned buffer of the class, or a new zeroed one.
  ReadBuffer take_read_buffer(std::size_t size);
  // Back to its pool (65535: at most 32 kept, 262144: at most 8); any other
  // capacity is freed, 0 does nothing.
  void release_read_buffer(ReadBuffer buffer);
  std::size_t pooled_read_buffers(std::size_t size) const;
  // The executor the engine's dials and cleanups run on.
  const boost::asio::any_io_executor& dialer_executor() const noexcept;

  // URLs whose idle-session cleanup is scheduled or running.
  std::mutex cleanup_mutex;
  std::set<std::string> cleanup_urls;

 private:
  Cronet_EnginePtr engine_;
  stream_engine* streams_;
  std::string version_;
  mutable std::mutex small_mutex_;
  std::vector<ReadBuffer> small_;
  mutable std::mutex large_mutex_;
  std::vector<ReadBuffer> large_;
  std::unique_ptr<TcpDialerContext> dialer_;
};

// A shared handle; the last one tears the engine down on the blocking pool
// (close all connections, shut down, destroy, then the dialer context).
class Engine {
 public:
  Engine() = default;
  explicit Engine(std::shared_ptr<EngineInner> inner) : inner_(std::move(inner)) {}

  // The engine of `window` (the HTTP/2 receive window), created when there
  // is none yet; creations are serialised by one lock.
  static Task<Result<Engine, CronetError>> shared(std::uint64_t window);
  // The registered engine of `window`, without creating one.
  static Engine find(std::uint64_t window);
  // The experimental options an engine of `window` is started with.
  static std::string experimental_options(std::uint64_t window);

  EngineInner* operator->() const noexcept { return inner_.get(); }
  EngineInner& operator*() const noexcept { return *inner_; }
  explicit operator bool() const noexcept { return inner_ != nullptr; }
  const std::shared_ptr<EngineInner>& inner() const noexcept { return inner_; }
  friend bool operator==(const Engine& a, const Engine& b) noexcept { return a.inner_ == b.inner_; }

  // Schedules, after 50 ms, the closing of the engine's idle HTTP/2
  // sessions for `url`, unless one is scheduled or running for it already:
  // true when this call scheduled one.
  bool schedule_idle_cleanup(const std::string& url);

 private:
  std::shared_ptr<EngineInner> inner_;
};

// QUARN_CRONET_STALL_DIAGNOSTICS present (any value): read once.
bool stall_diagnostics_enabled();

}  // namespace quarn::cronet
