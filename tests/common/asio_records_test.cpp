// The event loops' per-socket records come from the slabs of
// common/asio_impl.cpp: a loop reuses the records of its closed sockets and
// hands them all back when it goes.

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/asio_records.h"

namespace quarn {
namespace {

namespace asio = boost::asio;

void open_sockets(asio::io_context& io, std::size_t n) {
  std::vector<asio::ip::tcp::socket> sockets;
  for (std::size_t i = 0; i < n; ++i) {
    sockets.emplace_back(io);
    sockets.back().open(asio::ip::tcp::v4());
  }
}

TEST(AsioSocketRecords, ComeFromTheSlabsAreReusedAndGoBackWithTheLoop) {
  const std::size_t before = asio_records::socket_records();
  {
    asio::io_context io(1);
    const std::size_t with_loop = asio_records::socket_records();
    open_sockets(io, 40);
    const std::size_t after_first = asio_records::socket_records();
    EXPECT_GE(after_first, with_loop + 40) << "the loop's socket records are not taken from the slabs";
    // The closed sockets' records serve the next ones.
    open_sockets(io, 40);
    EXPECT_EQ(asio_records::socket_records(), after_first);
  }
  EXPECT_EQ(asio_records::socket_records(), before);
}

}  // namespace
}  // namespace quarn
