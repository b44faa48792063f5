#pragma once
// The event loops' per-socket records (common/asio_impl.cpp) live in slabs
// of their own rather than among the connections' short-lived memory.

#include <cstddef>

namespace quarn::asio_records {

// Records handed out to event loops and not yet destroyed with their loop
// (a loop keeps the records of closed sockets for its next sockets). Zero
// where the reactor keeps no such records.
std::size_t socket_records() noexcept;

}  // namespace quarn::asio_records
