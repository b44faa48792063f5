#include "common/strand.h"

#include <boost/asio/io_context.hpp>

#include "common/event_loops.h"

namespace quarn {

namespace asio = boost::asio;

asio::any_io_executor base_executor(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return base_executor(s->get_inner_executor());
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return ex;
}

asio::strand<asio::any_io_executor> fresh_strand(const asio::any_io_executor& ex) {
  return asio::make_strand(base_executor(ex));
}

asio::any_io_executor connection_strand(const asio::any_io_executor& ex) {
  const asio::any_io_executor base = base_executor(ex);
  if (const auto* io = base.target<asio::io_context::executor_type>()) {
    // A runtime's loop has one thread, which orders the connection's work
    // as a strand would, without a strand's state and queue.
    if (is_event_loop(io->context())) return *io;
    return asio::make_strand(*io);
  }
  return asio::make_strand(base);
}

}  // namespace quarn
