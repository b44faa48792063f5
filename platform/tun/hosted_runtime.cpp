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
#include "common/oneshot.h"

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

// Where the hosting thread reports its runtime once the workers run. A reply
// dropped unanswered tells the waiting side that the runtime never came up.
class Handshake {
 public:
  virtual ~Handshake() = default;
  virtual void ready(std::shared_ptr<asio::io_context> context) = 0;
};

class PromiseHandshake final : public Handshake {
 public:
  explicit PromiseHandshake(std::promise<std::shared_ptr<asio::io_context>> p) : promise_(std::move(p)) {}
  void ready(std::shared_ptr<asio::io_context> context) override { promise_.set_value(std::move(context)); }

 private:
  std::promise<std::shared_ptr<asio::io_context>> promise_;
};

class OneshotHandshake final : public Handshake {
 public:
  explicit OneshotHandshake(OneshotSender<std::shared_ptr<asio::io_context>> s) : sender_(std::move(s)) {}
  void ready(std::shared_ptr<asio::io_context> context) override { sender_.send(std::move(context)); }

 private:
  OneshotSender<std::shared_ptr<asio::io_context>> sender_;
};

void host(std::string name, std::size_t workers, CancelToken token, ThreadStartHook hook,
          std::unique_ptr<Handshake> handle) {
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
    return;  // the handshake goes unanswered: the caller's wait fails
  }
  handle->ready(context);
  handle.reset();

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

namespace {

// Starts the hosting thread; an error when it cannot start.
Result<void, ChainError> start_host(std::string name, std::size_t workers, CancelToken token,
                                    ThreadStartHook start_hook, std::unique_ptr<Handshake> handshake) {
  if (workers == 0) workers = 1;
  try {
    std::thread t([name, workers, token, start_hook, handshake = std::move(handshake)]() mutable {
      name_this_thread(hosted_thread_name(name));
      host(std::move(name), workers, std::move(token), std::move(start_hook), std::move(handshake));
    });
    t.detach();
  } catch (const std::system_error& e) {
    return unexpected(ChainError(e.what()).context(fmt::format("spawn {} runtime thread", name)));
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<asio::io_context>, ChainError> spawn_hosted_runtime(std::string name, std::size_t workers,
                                                                           CancelToken token,
                                                                           ThreadStartHook start_hook) {
  std::promise<std::shared_ptr<asio::io_context>> promise;
  auto future = promise.get_future();
  if (auto started = start_host(name, workers, std::move(token), std::move(start_hook),
                                std::make_unique<PromiseHandshake>(std::move(promise)));
      !started) {
    return unexpected(std::move(started).error());
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    return unexpected(ChainError(fmt::format("{} runtime never came up", name)));
  }
}

Task<Result<std::shared_ptr<asio::io_context>, ChainError>> spawn_hosted_runtime_async(std::string name,
                                                                                       std::size_t workers,
                                                                                       CancelToken token,
                                                                                       ThreadStartHook start_hook) {
  auto [tx, rx] = make_oneshot<std::shared_ptr<asio::io_context>>();
  if (auto started = start_host(name, workers, std::move(token), std::move(start_hook),
                                std::make_unique<OneshotHandshake>(std::move(tx)));
      !started) {
    co_return unexpected(std::move(started).error());
  }
  std::optional<std::shared_ptr<asio::io_context>> context = co_await rx.recv();
  if (!context || !*context) co_return unexpected(ChainError(fmt::format("{} runtime never came up", name)));
  co_return std::move(*context);
}

}  // namespace quarn::platform
