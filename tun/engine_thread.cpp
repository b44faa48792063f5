#include "tun/engine_thread.h"

#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "common/blocking.h"
#include "common/log.h"
#include "netstack/engine.h"
#include "netstack/thread_driver.h"
#include "tun/netstack.h"

namespace quarn::tun {

IoResult<StartedEngineThread> start_engine_thread(NetStack stack, std::string name, EngineThreadIo io) {
  std::optional<OwnEngineHalves> halves = std::move(stack).into_engine_halves();
  if (!halves) return io_fail(IoErrorKind::InvalidInput, "engine threads drive the own engine only");
  if (io.load_hook) halves->ingress->engine().set_load_hook(std::move(io.load_hook));
  auto spawned = netstack::EngineThread::spawn(std::move(name), std::move(*halves->ingress),
                                               std::move(*halves->egress), std::move(io.reader),
                                               std::move(io.writer), std::move(io.start_hook));
  if (!spawned) return Unexpected<IoError>{spawned.error()};
  StartedEngineThread started;
  started.thread = std::make_unique<netstack::EngineThread>(std::move(*spawned));
  started.injector = started.thread->injector();
  if (io.injector_slot) io.injector_slot->set(started.injector);
  return started;
}

Task<void> join_engine_threads(std::vector<std::unique_ptr<netstack::EngineThread>> threads) {
  if (threads.empty()) co_return;
  for (auto& t : threads) t->request_stop();
  // Joining blocks: it runs on the blocking pool, whose end the task awaits,
  // so that no loop thread waits for an engine. The job owns the threads: a
  // cancelled wait returns at once and the job still joins them all.
  auto join_all = [threads = std::move(threads)]() mutable {
    for (auto& t : threads) t->join();
    threads.clear();
  };
  try {
    co_await run_blocking(std::move(join_all));
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::operation_aborted) throw;
  }
}

Task<void> engine_thread_stopper(std::unique_ptr<netstack::EngineThread> thread, CancelToken stop) {
  co_await stop.cancelled();
  std::vector<std::unique_ptr<netstack::EngineThread>> one;
  one.push_back(std::move(thread));
  co_await join_engine_threads(std::move(one));
  log::info(kTunTarget, "quarn-netstack engine thread stopped");
}

}  // namespace quarn::tun
