#include "platform/tun/hosted_runtime.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include "common/log.h"

namespace quarn::platform {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kHostLog = "quarn::desktop_tun";
constexpr std::size_t kThreadNameMax = 15;
constexpr auto kGrace = std::chrono::seconds(1);

std::size_t parse_count(std::optional<std::string_view> raw) noexcept {
  if (!raw) return 0;
  auto v = parse_int<std::uint64_t>(*raw);
  if (!v) return 0;
  return static_cast<std::size_t>(*v);
}

void name_this_thread(const std::string& name) { ::pthread_setname_np(::pthread_self(), name.c_str()); }

// The workers' exits, counted so that the hosting thread can wait for them
// with a time limit.
struct WorkerExits {
  std::mutex lock;
  std::condition_variable done;
  std::size_t exited = 0;
};

void host(std::string name, std::size_t workers, CancelToken token, ThreadStartHook hook,
          std::promise<std::shared_ptr<asio::io_context>> handle) {
  if (hook) hook();
  auto context = std::make_shared<asio::io_context>(static_cast<int>(workers));
  auto guard = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(context->get_executor());
  auto exits = std::make_shared<WorkerExits>();
  const std::string worker_name = hosted_worker_name(name);
  std::vector<std::thread> threads;
  try {
    for (std::size_t i = 0; i < workers; ++i) {
      threads.emplace_back([context, exits, worker_name, hook] {
        name_this_thread(worker_name);
        if (hook) hook();
        context->run();
        std::lock_guard<std::mutex> g(exits->lock);
        ++exits->exited;
        exits->done.notify_all();
      });
    }
  } catch (const std::system_error& e) {
    log::emit(log::Level::Error, kHostLog, "hosted runtime failed to build",
              {log::field("error", std::string(e.what())), log::field("name", name)});
    guard.reset();
    context->stop();
    for (auto& t : threads) t.join();
    return;  // the promise goes unanswered: the caller's wait fails
  }
  handle.set_value(context);

  // This thread only waits for the token.
  {
    asio::io_context waiter;
    asio::co_spawn(waiter, token.cancelled(), asio::detached);
    waiter.run();
  }

  guard.reset();
  context->stop();
  std::unique_lock<std::mutex> g(exits->lock);
  const bool all = exits->done.wait_for(g, kGrace, [&] { return exits->exited == threads.size(); });
  g.unlock();
  for (auto& t : threads) {
    if (all) {
      t.join();
    } else {
      t.detach();
    }
  }
}

}  // namespace

std::size_t parse_engine_shard_count(std::optional<std::string_view> raw) noexcept {
  const std::size_t n = parse_count(raw);
  return n == 0 ? 1 : n;
}

std::size_t parse_shard_worker_count(std::optional<std::string_view> raw) noexcept {
  const std::size_t n = parse_count(raw);
  return n == 0 ? kDefaultShardWorkers : n;
}

std::string hosted_thread_name(std::string_view name) { return std::string(name.substr(0, kThreadNameMax)); }

std::string hosted_worker_name(std::string_view name) {
  std::string out = fmt::format("{}-w", name);
  if (out.size() > kThreadNameMax) out.resize(kThreadNameMax);
  return out;
}

Result<std::shared_ptr<asio::io_context>, ChainError> spawn_hosted_runtime(std::string name, std::size_t workers,
                                                                           CancelToken token,
                                                                           ThreadStartHook start_hook) {
  if (workers == 0) workers = 1;
  std::promise<std::shared_ptr<asio::io_context>> promise;
  auto future = promise.get_future();
  try {
    std::thread t([name, workers, token, start_hook, promise = std::move(promise)]() mutable {
      name_this_thread(hosted_thread_name(name));
      host(std::move(name), workers, std::move(token), std::move(start_hook), std::move(promise));
    });
    t.detach();
  } catch (const std::system_error& e) {
    return unexpected(ChainError(e.what()).context(fmt::format("spawn {} runtime thread", name)));
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    return unexpected(ChainError(fmt::format("{} runtime never came up", name)));
  }
}

}  // namespace quarn::platform
