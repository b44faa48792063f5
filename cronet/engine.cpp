// Shared Cronet engines: the registry, the creation sequence with the
// engine's options and dialers, read-buffer pools, teardown and the
// coalesced idle-session cleanup.

#include "cronet/engine.h"

#include <cstdlib>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async_lock.h"
#include "common/blocking.h"
#include "common/log.h"
#include "common/oneshot.h"
#include "cronet/route.h"

namespace quarn::cronet {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kSmallPoolLimit = 32;
constexpr std::size_t kLargePoolLimit = 8;

struct Registry {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, Engine>> engines;
  AsyncMutex init_lock;
};

// Never destroyed: registered engines live as long as the process (and
// are not torn down while it exits).
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

std::vector<Engine> registered_engines() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<Engine> out;
  for (const auto& [key, engine] : r.engines) out.push_back(engine);
  return out;
}

void ignore_idle_result(void*, std::int32_t) {}

// An ended route's URL: every engine closes its idle sessions for it.
void close_idle_for_ended_route(const std::string& url) {
  for (const Engine& engine : registered_engines()) {
    Cronet_Engine_CloseIdleSpdySessionsForUrlAsync(engine->engine(), url.c_str(), &ignore_idle_result, nullptr);
  }
}

// Tears an engine down off the runtime threads: closing all connections
// blocks until the network thread has done it.
void tear_down(EngineInner* inner) {
  post_blocking([inner] { delete inner; });
}

Result<Engine, CronetError> create_engine(std::uint64_t window, asio::any_io_executor executor) {
  auto dialer = std::make_unique<TcpDialerContext>();
  dialer->executor = std::move(executor);
  dialer->dial = &dial_route;
  Cronet_EnginePtr engine = Cronet_Engine_Create();
  if (engine == nullptr) return unexpected(CronetError::null("engine"));
  Cronet_EngineParamsPtr params = Cronet_EngineParams_Create();
  if (params == nullptr) {
    Cronet_Engine_Destroy(engine);
    return unexpected(CronetError::null("engine params"));
  }
  Cronet_EngineParams_enable_check_result_set(params, false);
  Cronet_EngineParams_enable_http2_set(params, true);
  Cronet_EngineParams_enable_quic_set(params, true);
  Cronet_EngineParams_enable_brotli_set(params, false);
  Cronet_EngineParams_http_cache_mode_set(params, 0);
  const std::string options = Engine::experimental_options(window);
  Cronet_EngineParams_experimental_options_set(params, options.c_str());
  Cronet_Engine_SetDialer(engine, &custom_tcp_dialer, dialer.get());
  Cronet_Engine_SetUdpDialer(engine, &request_route_udp_dialer, nullptr);
  const Cronet_RESULT started = Cronet_Engine_StartWithParams(engine, params);
  Cronet_EngineParams_Destroy(params);
  if (started != 0) {
    Cronet_Engine_Destroy(engine);
    return unexpected(CronetError::engine_start(started));
  }
  stream_engine* streams = Cronet_Engine_GetStreamEngine(engine);
  if (streams == nullptr) {
    Cronet_Engine_Shutdown(engine);
    Cronet_Engine_Destroy(engine);
    return unexpected(CronetError::null("stream engine"));
  }
  std::string version = c_string_lossy(Cronet_Engine_GetVersionString(engine));
  return Engine(std::shared_ptr<EngineInner>(new EngineInner(engine, streams, std::move(version), std::move(dialer)),
                                             &tear_down));
}

}  // namespace

EngineInner::EngineInner(Cronet_EnginePtr engine, stream_engine* streams, std::string version,
                         std::unique_ptr<TcpDialerContext> dialer)
    : engine_(engine), streams_(streams), version_(std::move(version)), dialer_(std::move(dialer)) {}

EngineInner::~EngineInner() {
  small_.clear();
  large_.clear();
  Cronet_Engine_CloseAllConnections(engine_);
  if (const Cronet_RESULT r = Cronet_Engine_Shutdown(engine_); r != 0) {
    log::emit(log::Level::Error, kLogTarget, "Cronet engine shutdown failed", {log::field("shutdown", r)});
  }
  Cronet_Engine_Destroy(engine_);
  // The dialer context outlives the engine: no dialer call finds it gone.
  dialer_.reset();
}

ReadBuffer EngineInner::take_read_buffer(std::size_t size) {
  const bool large = size == kLargeReadBuffer;
  {
    std::lock_guard lock(large ? large_mutex_ : small_mutex_);
    auto& pool = large ? large_ : small_;
    if (!pool.empty()) {
      ReadBuffer b = std::move(pool.back());
      pool.pop_back();
      return b;
    }
  }
  return ReadBuffer{std::make_unique<char[]>(size), size};
}

void EngineInner::release_read_buffer(ReadBuffer buffer) {
  if (buffer.capacity == kSmallReadBuffer) {
    std::lock_guard lock(small_mutex_);
    if (small_.size() < kSmallPoolLimit) small_.push_back(std::move(buffer));
  } else if (buffer.capacity == kLargeReadBuffer) {
    std::lock_guard lock(large_mutex_);
    if (large_.size() < kLargePoolLimit) large_.push_back(std::move(buffer));
  }
}

const boost::asio::any_io_executor& EngineInner::dialer_executor() const noexcept { return dialer_->executor; }

std::size_t EngineInner::pooled_read_buffers(std::size_t size) const {
  if (size == kLargeReadBuffer) {
    std::lock_guard lock(large_mutex_);
    return large_.size();
  }
  std::lock_guard lock(small_mutex_);
  return small_.size();
}

std::string Engine::experimental_options(std::uint64_t window) {
  return fmt::format(
      "{{\"HTTP2Options\":{{\"initial_window_size\":{},\"session_max_recv_window_size\":{}}},"
      "\"HostResolverRules\":{{\"host_resolver_rules\":\"MAP * 127.0.0.1\"}},"
      "\"QUIC\":{{\"initial_session_recv_window_size\":134217728,\"initial_stream_recv_window_size\":67108864}},"
      "\"SocketPoolOptions\":{{\"max_sockets_per_group\":2040,\"max_sockets_per_pool\":2048,"
      "\"max_sockets_per_proxy_chain\":2048}}}}",
      window / 2, window);
}

Engine Engine::find(std::uint64_t window) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& [key, engine] : r.engines) {
    if (key == window) return engine;
  }
  return {};
}

Task<Result<Engine, CronetError>> Engine::shared(std::uint64_t window) {
  if (Engine found = find(window)) co_return found;
  auto& r = registry();
  AsyncMutex::Guard guard = co_await r.init_lock.lock();
  if (!guard) co_return unexpected(CronetError::config("shared engine init task failed: cancelled"));
  if (Engine found = find(window)) co_return found;
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto create = [window, executor] { return create_engine(window, executor); };
  Result<Engine, CronetError> made = unexpected(CronetError::config("shared engine init task failed"));
  try {
    made = co_await run_blocking(std::move(create));
  } catch (const std::exception& e) {
    co_return unexpected(CronetError::config(fmt::format("shared engine init task failed: {}", e.what())));
  }
  if (!made) co_return made;
  {
    std::lock_guard lock(r.mutex);
    r.engines.emplace_back(window, *made);
  }
  set_route_end_hook(&close_idle_for_ended_route);
  co_return made;
}

// ---- Idle-session cleanup ----------------------------------------------------------------------

namespace {

struct CleanupContext {
  Engine engine;
  OneshotSender<std::int32_t> sender;
};

extern "C" void on_idle_spdy_sessions_closed(void* context, std::int32_t result) {
  std::unique_ptr<CleanupContext> c(static_cast<CleanupContext*>(context));
  if (!c) return;
  c->sender.send(result);
}

Task<void> idle_cleanup(Engine engine, std::string url) {
  asio::steady_timer delay(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
  co_await delay.async_wait(asio::as_tuple(asio::use_awaitable));
  Result<std::int32_t, CronetError> outcome = unexpected(CronetError::callback_closed());
  if (url.find('\0') != std::string::npos) {
    outcome = unexpected(CronetError::config("idle HTTP/2 session URL contains NUL"));
  } else {
    auto [sender, receiver] = make_oneshot<std::int32_t>();
    auto* context = new CleanupContext{engine, std::move(sender)};
    const std::int32_t start = Cronet_Engine_CloseIdleSpdySessionsForUrlAsync(engine->engine(), url.c_str(),
                                                                              &on_idle_spdy_sessions_closed, context);
    if (start == -1) {
      auto value = co_await receiver.recv();
      if (!value) {
        outcome = unexpected(CronetError::callback_closed());
      } else if (*value < 0) {
        outcome = unexpected(CronetError::net(*value));
      } else {
        outcome = *value;
      }
    } else {
      delete context;
      outcome = start < 0 ? unexpected(CronetError::net(start))
                          : unexpected(CronetError::config(
                                fmt::format("Cronet idle cleanup returned unexpected start result {}", start)));
    }
  }
  {
    std::lock_guard lock(engine->cleanup_mutex);
    engine->cleanup_urls.erase(url);
  }
  if (outcome) {
    log::emit(log::Level::Debug, kLogTarget, "completed coalesced idle Cronet HTTP/2 cleanup",
              {log::field("origin", url), log::field("closed", *outcome)});
  } else {
    log::emit(log::Level::Error, kLogTarget, "coalesced idle Cronet HTTP/2 cleanup failed",
              {log::field("origin", url), log::field("error", outcome.error().display())});
  }
}

}  // namespace

bool Engine::schedule_idle_cleanup(const std::string& url) {
  {
    std::lock_guard lock(inner_->cleanup_mutex);
    if (!inner_->cleanup_urls.insert(url).second) return false;
  }
  asio::co_spawn(inner_->dialer_executor(), idle_cleanup(*this, url), asio::detached);
  return true;
}

bool stall_diagnostics_enabled() {
  static const bool on = std::getenv("QUARN_CRONET_STALL_DIAGNOSTICS") != nullptr;
  return on;
}

}  // namespace quarn::cronet
