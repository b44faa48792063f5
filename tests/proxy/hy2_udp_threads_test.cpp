// Hysteria2's socket threads: the QUARN_HY2_* switches as tables, and the
// send thread on a loopback pair: every datagram arrives in order, the
// thread has its name, and with the thread stalled the queue takes exactly
// 1 MiB, is writable again at 960 KiB and never makes a sender wait.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "proxy/hy2_udp_threads.h"
#include "quic/plain_udp_socket.h"
#include "tests/support/run_task.h"
#include "tests/support/wait.h"

namespace quarn::proxy::hy2 {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

TEST(Hy2Switches, EachVariableByTable) {
  struct Mode {
    const char* value;
    unsigned mode;
  };
  for (const Mode& c : std::initializer_list<Mode>{{nullptr, 0}, {"", 0}, {"0", 0}, {"1", 1}, {"4", 4}, {"5", 0},
                                                     {"+1", 0}, {"11", 0}, {" 2", 0}, {"x", 0}}) {
    EXPECT_EQ(parse_recv_thread_mode(c.value), c.mode) << (c.value ? c.value : "unset");
  }
  struct Number {
    const char* value;
    std::size_t mode1, mode2;
  };
  for (const Number& c : std::initializer_list<Number>{{nullptr, 32, 1024}, {"1", 1, 1}, {"1024", 1024, 1024},
                                                       {"+64", 64, 64}, {"0", 32, 1024}, {"1025", 32, 1024},
                                                       {"-5", 32, 1024}, {"", 32, 1024}, {"99999999999999999999", 32, 1024}}) {
    EXPECT_EQ(parse_recv_batch(c.value, 1), c.mode1) << (c.value ? c.value : "unset");
    EXPECT_EQ(parse_recv_batch(c.value, 2), c.mode2) << (c.value ? c.value : "unset");
  }
  struct Bounded {
    std::size_t (*parse)(const char*);
    const char* value;
    std::size_t expected;
  };
  auto clump = [](const char* v) -> std::size_t { return parse_clump_cap(v); };
  auto flush = [](const char* v) -> std::size_t { return parse_recv_flush_us(v); };
  auto spin = [](const char* v) -> std::size_t { return parse_recv_spin_us(v); };
  const Bounded bounded[] = {
      {clump, nullptr, 192}, {clump, "32", 32},    {clump, "2048", 2048}, {clump, "31", 192},  {clump, "2049", 192},
      {flush, nullptr, 300}, {flush, "50", 50},    {flush, "5000", 5000}, {flush, "49", 300},  {flush, "+70", 70},
      {spin, nullptr, 0},    {spin, "1000", 1000}, {spin, "1001", 0},     {spin, "abc", 0},    {spin, "7", 7},
  };
  for (const auto& c : bounded) EXPECT_EQ(c.parse(c.value), c.expected) << (c.value ? c.value : "unset");
  struct Flag {
    const char* value;
    bool on;
  };
  for (const Flag& c : std::initializer_list<Flag>{{nullptr, true}, {"0", false}, {"1", true}, {"", true},
                                                   {"00", true}, {" 0", true}, {"off", true}}) {
    EXPECT_EQ(parse_send_thread_enabled(c.value), c.on) << (c.value ? c.value : "unset");
  }
}

Task<std::pair<quic::UdpSocketPtr, int>> plain() {
  udp::socket s(co_await asio::this_coro::executor);
  s.open(udp::v4());
  s.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const int fd = s.native_handle();
  auto p = quic::make_plain_udp_socket(std::move(s), {.gro = false});
  if (!p) throw std::runtime_error(p.error().to_string());
  co_return std::make_pair(*p, fd);
}

std::size_t threads_named(const std::string& name) {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string text;
    if (std::getline(comm, text) && text == name) ++n;
  }
  ::closedir(d);
  return n;
}

TEST(Hy2SendThread, DatagramsArriveInOrderFromANamedThread) {
  test_support::run_threaded([]() -> Task<void> {
    auto [inner, fd] = co_await plain();
    auto [peer, peer_fd] = co_await plain();
    const std::size_t before = threads_named("hy2-udp-send");
    auto s = make_send_thread_socket(inner, fd);
    EXPECT_TRUE(s);
    EXPECT_TRUE(test_support::wait_until([&] { return threads_named("hy2-udp-send") == before + 1; }, 5s));
    const SocketAddr to = *peer->local_addr();
    // Segmented transmits go through the thread, single ones may go at once.
    std::size_t expected = 0;
    for (int i = 0; i < 200; ++i) {
      std::vector<std::uint8_t> data(i % 2 == 0 ? 1200 : 3000, static_cast<std::uint8_t>(i));
      for (;;) {
        auto r = (*s)->try_send({to, data, 1200});
        if (r) break;
        EXPECT_EQ(r.error().kind(), IoErrorKind::WouldBlock);
        EXPECT_TRUE(co_await (*s)->writable());
      }
      expected += i % 2 == 0 ? 1 : 3;
      // Read as we go: the peer's receive buffer stays small.
      std::vector<std::uint8_t> storage(2048);
      std::array<ByteSpan, 1> b{ByteSpan(storage)};
      std::array<quic::RecvMeta, 1> m{};
      for (std::size_t got = 0; got < (i % 2 == 0 ? 1u : 3u); ++got) {
        auto n = co_await peer->recv(b, m);
        EXPECT_TRUE(n);
        EXPECT_EQ(storage[0], static_cast<std::uint8_t>(i));
        EXPECT_EQ(m[0].len, got < 2 ? 1200u : 600u);
      }
    }
    EXPECT_GT(expected, 0u);
    (*s)->close();
    // The thread ends once closed.
    EXPECT_TRUE(test_support::wait_until([&] { return threads_named("hy2-udp-send") == before; }, 5s));
  }());
}

TEST(Hy2SendThread, StalledThreadQueuesExactlyOneMebibyte) {
  test_support::run_threaded([]() -> Task<void> {
    auto [inner, fd] = co_await plain();
    auto [peer, peer_fd] = co_await plain();
    auto s = make_send_thread_socket(inner, fd);
    EXPECT_TRUE(s);
    const SocketAddr to = *peer->local_addr();
    std::optional<SendLockHold> hold(std::in_place);
    auto send = [&](std::size_t n) { return (*s)->try_send({to, std::vector<std::uint8_t>(n, 1), 1200}); };
    // 16 x 60,000 + 23,040 = 983,040: still writable.
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(send(60000));
    EXPECT_TRUE(send(23040));
    EXPECT_TRUE(co_await (*s)->writable());
    // One byte more (as its own transmit): full enough to wait.
    EXPECT_TRUE((*s)->try_send({to, std::vector<std::uint8_t>(1, 1), 0}));
    // Up to exactly 1,048,576 is taken, one byte beyond it is not.
    EXPECT_TRUE(send(65535));
    const auto start = std::chrono::steady_clock::now();
    auto full = (*s)->try_send({to, std::vector<std::uint8_t>(1, 1), 0});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);  // never waits
    EXPECT_FALSE(full);
    EXPECT_EQ(full.error().kind(), IoErrorKind::WouldBlock);
    // The writer waits; releasing the thread lets it through.
    auto waiting = asio::co_spawn(co_await asio::this_coro::executor, (*s)->writable(), asio::use_awaitable);
    hold.reset();
    EXPECT_TRUE(co_await std::move(waiting));
    (*s)->close();
  }());
}

// Each receive mode on a loopback pair: every datagram arrives whole, in
// order, from its source; a longer one is cut to 2,048 bytes, and a short
// buffer cuts it further.
class Hy2RecvThread : public ::testing::TestWithParam<unsigned> {};

TEST_P(Hy2RecvThread, DeliversEveryDatagramInOrder) {
  const unsigned mode = GetParam();
  test_support::run_threaded([mode]() -> Task<void> {
    auto [inner, fd] = co_await plain();
    auto [peer, peer_fd] = co_await plain();
    RecvThreadOptions o;
    o.mode = mode;
    o.batch = mode == 2 ? 1024 : 32;
    o.clump_cap = 64;
    auto s = make_recv_thread_socket(inner, fd, o);
    EXPECT_TRUE(s);
    EXPECT_EQ((*s)->max_receive_segments(), 1u);
    EXPECT_TRUE(test_support::wait_until([&] { return threads_named("hy2-udp-recv") >= 1; }, 5s));
    const SocketAddr to = *(*s)->local_addr();
    const SocketAddr from = *peer->local_addr();
    std::vector<std::uint8_t> storage(8 * 2048);
    std::vector<ByteSpan> buffers;
    for (int i = 0; i < 8; ++i) buffers.emplace_back(storage.data() + i * 2048, i == 7 ? 100 : 2048);
    std::vector<quic::RecvMeta> meta(8);
    int next = 0;
    for (int round = 0; round < 6; ++round) {
      const int sent_until = next + 40;
      for (int i = next; i < sent_until; ++i) {
        std::vector<std::uint8_t> data(i % 10 == 9 ? 3000 : 100 + i * 7, static_cast<std::uint8_t>(i));
        EXPECT_TRUE(peer->try_send({to, data, 0}));
      }
      while (next < sent_until) {
        auto n = co_await (*s)->recv(buffers, meta);
        EXPECT_TRUE(n);
        if (!n) co_return;
        for (std::size_t k = 0; k < *n; ++k, ++next) {
          const std::size_t want = std::min<std::size_t>(next % 10 == 9 ? 2048 : 100 + next * 7, buffers[k].size());
          EXPECT_EQ(meta[k].len, want) << "datagram " << next << " mode " << mode;
          EXPECT_EQ(meta[k].stride, meta[k].len);
          EXPECT_EQ(meta[k].source, from);
          EXPECT_EQ(buffers[k][0], static_cast<std::uint8_t>(next));
        }
      }
    }
    (*s)->close();
  }());
}

INSTANTIATE_TEST_SUITE_P(Modes, Hy2RecvThread, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
}  // namespace quarn::proxy::hy2
