#pragma once
// Relays whose clients die, stall or half-close at random moments: the
// clients, the servers and the check that the engine let go of everything
// (no live connection, every relay buffer back, every descriptor closed),
// shared by the relay's own stress test and the SOCKS5 listener's.

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "common/async.h"
#include "common/sleep.h"
#include "common/tuning.h"
#include "tunnel/relay.h"
#include "tunnel/statistics.h"

namespace quarn::test_support {

// Sets the runtime tuning for a scope and restores what was set before.
class TuningScope {
 public:
  explicit TuningScope(RuntimeTuning t) : saved_(runtime_tuning()) { configure_runtime_tuning(std::move(t)); }
  ~TuningScope() { configure_runtime_tuning(saved_); }

 private:
  RuntimeTuning saved_;
};

inline std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

namespace stress {

namespace asio = boost::asio;
using asio::ip::tcp;

// Writes until the socket fails (or the task is cancelled).
inline Task<void> pump_out(tcp::socket& s) {
  static const std::vector<std::uint8_t> chunk = [] {
    std::vector<std::uint8_t> v(16384);
    std::mt19937 gen(7);
    for (auto& b : v) b = static_cast<std::uint8_t>(gen());
    return v;
  }();
  for (;;) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// Reads and drops until the end of stream or an error (or cancellation).
inline Task<void> pump_in(tcp::socket& s) {
  std::array<std::uint8_t, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// Ends of a client, each at a random moment of a busy two-way transfer.
enum class ClientEnd : std::uint8_t {
  Finish,            // half-close, read to the end, close
  Kill,              // reset (SO_LINGER 0)
  CloseUnread,       // stop reading, then close with data unread
  HalfCloseStalled,  // half-close and never read again before closing
  Stall,             // neither read nor write for a while, then close
  QuitEarly,         // close before any transfer (through SOCKS5: after the greeting)
  Count
};

// Ends of a server. StopThenClose is what an iperf3 server does at the end of
// a test: it stops reading, then closes with data unread (a reset).
enum class ServerEnd : std::uint8_t { SinkAndSource, Sink, StopThenClose, Count };

// A SOCKS5 CONNECT without authentication to `target` (IPv4) on a connected
// socket; false when the engine refused it or went away. With `greeting_only`
// the request is never sent.
inline Task<bool> socks5_connect(tcp::socket& s, const tcp::endpoint& target, bool greeting_only) {
  const auto ip = target.address().to_v4().to_bytes();
  const std::uint16_t port = target.port();
  const std::array<std::uint8_t, 3> greeting{5, 1, 0};
  const std::array<std::uint8_t, 10> request{5, 1, 0, 1, ip[0], ip[1], ip[2], ip[3],
                                             static_cast<std::uint8_t>(port >> 8),
                                             static_cast<std::uint8_t>(port & 0xFF)};
  std::array<std::uint8_t, 12> reply{};
  auto [ec1, n1] = co_await asio::async_write(s, asio::buffer(greeting), asio::as_tuple(asio::use_awaitable));
  if (ec1) co_return false;
  auto [ec2, n2] = co_await asio::async_read(s, asio::buffer(reply.data(), 2), asio::as_tuple(asio::use_awaitable));
  if (ec2 || reply[0] != 5 || reply[1] != 0) co_return false;
  if (greeting_only) co_return false;
  auto [ec3, n3] = co_await asio::async_write(s, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (ec3) co_return false;
  auto [ec4, n4] = co_await asio::async_read(s, asio::buffer(reply.data(), 10), asio::as_tuple(asio::use_awaitable));
  co_return !ec4 && reply[1] == 0;
}

// One client of the engine at `engine`; through SOCKS5 when `socks5_target`
// names where the engine is to connect it. Counts itself in `finished`.
inline Task<void> client(tcp::endpoint engine, std::optional<tcp::endpoint> socks5_target, std::uint32_t seed,
                         std::size_t& finished) {
  using namespace asio::experimental::awaitable_operators;
  std::mt19937 rng(seed);
  const auto end = static_cast<ClientEnd>(rng() % static_cast<unsigned>(ClientEnd::Count));
  const auto busy = std::chrono::milliseconds(rng() % 400);
  const auto pause = std::chrono::milliseconds(rng() % 600);
  tcp::socket s(co_await asio::this_coro::executor);
  auto [cec] = co_await s.async_connect(engine, asio::as_tuple(asio::use_awaitable));
  bool open = !cec;
  if (open && socks5_target) open = co_await socks5_connect(s, *socks5_target, end == ClientEnd::QuitEarly);
  if (open && end != ClientEnd::QuitEarly) {
    co_await (pump_out(s) || pump_in(s) || sleep_for(busy));
    boost::system::error_code ec;
    switch (end) {
      case ClientEnd::Finish: {
        s.shutdown(tcp::socket::shutdown_send, ec);
        co_await (pump_in(s) || sleep_for(std::chrono::seconds(5)));
        break;
      }
      case ClientEnd::Kill:
        s.set_option(asio::socket_base::linger(true, 0), ec);
        break;
      case ClientEnd::CloseUnread:
        co_await sleep_for(pause / 4);
        break;
      case ClientEnd::HalfCloseStalled:
        s.shutdown(tcp::socket::shutdown_send, ec);
        co_await sleep_for(pause);
        break;
      case ClientEnd::Stall:
        co_await sleep_for(pause);
        break;
      case ClientEnd::QuitEarly:
      case ClientEnd::Count:
        break;
    }
  }
  boost::system::error_code ec;
  s.close(ec);
  ++finished;
}

inline Task<void> server_conn(tcp::socket s, std::uint32_t seed) {
  using namespace asio::experimental::awaitable_operators;
  std::mt19937 rng(seed);
  const auto end = static_cast<ServerEnd>(rng() % static_cast<unsigned>(ServerEnd::Count));
  switch (end) {
    case ServerEnd::SinkAndSource:
      co_await (pump_in(s) || pump_out(s));
      break;
    case ServerEnd::Sink:
      co_await pump_in(s);
      break;
    case ServerEnd::StopThenClose:
      co_await (pump_in(s) || sleep_for(std::chrono::milliseconds(rng() % 500)));
      co_await sleep_for(std::chrono::milliseconds(rng() % 300));
      break;
    case ServerEnd::Count:
      break;
  }
  boost::system::error_code ec;
  s.close(ec);
}

// Serves every connection of `acceptor` with a random server end.
inline Task<void> server(tcp::acceptor& acceptor, std::uint32_t seed) {
  auto ex = co_await asio::this_coro::executor;
  for (std::uint32_t i = 0;; ++i) {
    auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(ex, server_conn(std::move(s), seed * 7919 + i), asio::detached);
  }
}

// What the engine still held once the clients were gone.
struct Outcome {
  std::size_t clients_finished = 0;
  std::size_t live_connections = 0;
  std::size_t fast_pairs_in_use = 0;
  std::size_t buffers_lent = 0;
  std::size_t descriptors_before = 0;
  std::size_t descriptors_after = 0;
  bool settled = false;
};

// Starts `clients` clients of the engine at `engine` (through SOCKS5 to
// `target` when given, else relayed to it by the engine itself), waits for
// them all to finish, then for at most `settle` for the engine to let go of
// everything. The servers at `server_acceptor` run beside them. Run on a
// test's own event loop; the descriptor count is taken before the clients
// start, so everything the engine opened since must be closed again.
inline Task<Outcome> run(tcp::acceptor& server_acceptor, tcp::endpoint engine, bool through_socks5,
                         const tunnel::Statistics& statistics, std::uint32_t seed, std::size_t clients,
                         std::chrono::milliseconds settle) {
  using namespace std::chrono_literals;
  auto ex = co_await asio::this_coro::executor;
  Outcome out;
  asio::co_spawn(ex, server(server_acceptor, seed), asio::detached);
  out.descriptors_before = open_descriptors();
  const std::optional<tcp::endpoint> target =
      through_socks5 ? std::optional(server_acceptor.local_endpoint()) : std::nullopt;
  for (std::size_t i = 0; i < clients; ++i) {
    asio::co_spawn(ex, client(engine, target, seed * 104729 + std::uint32_t(i), out.clients_finished),
                   asio::detached);
  }
  const auto clients_deadline = std::chrono::steady_clock::now() + 30s;
  while (out.clients_finished < clients && std::chrono::steady_clock::now() < clients_deadline) {
    co_await sleep_for(10ms);
  }
  const auto deadline = std::chrono::steady_clock::now() + settle;
  for (;;) {
    out.live_connections = statistics.active_connection_count();
    out.fast_pairs_in_use = tunnel::allocated_fast_relay_buffer_pairs() - tunnel::idle_fast_relay_buffer_pairs();
    out.buffers_lent = tunnel::lent_relay_buffers();
    out.descriptors_after = open_descriptors();
    // Fewer descriptors than before is settled too: the count before can
    // include one another thread of the process held for a moment (a file
    // being read, a socket of the previous case being closed); what the
    // engine leaks shows as more.
    out.settled = out.live_connections == 0 && out.fast_pairs_in_use == 0 && out.buffers_lent == 0 &&
                  out.descriptors_after <= out.descriptors_before;
    if (out.settled || std::chrono::steady_clock::now() >= deadline) break;
    co_await sleep_for(20ms);
  }
  boost::system::error_code ec;
  server_acceptor.close(ec);
  co_return out;
}

}  // namespace stress
}  // namespace quarn::test_support
