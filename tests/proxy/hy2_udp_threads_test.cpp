// Hysteria2's socket threads: the QUARN_HY2_* switches as tables, and the
// send thread on a loopback pair: every datagram arrives in order, the
// thread has its name, and with the thread stalled the queue takes exactly
// 1 MiB, is writable again at 960 KiB and never makes a sender wait. The
// receive thread in each mode: order, truncation, a full queue of 256
// batches holding the thread back (the rest waits in the kernel), the
// broken-pipe error once the thread has ended, and a bulk transfer both
// ways with both threads on (also run under ThreadSanitizer). The wrapped
// descriptor stays non-blocking throughout, so a full kernel buffer can
// only ever hold up a socket thread.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "proxy/hy2_udp_threads.h"
#include "quic/plain_udp_socket.h"
#include "tests/support/peer_process.h"
#include "tests/support/run_task.h"
#include "tests/support/thread_hold.h"
#include "tests/support/wait.h"

namespace quarn::proxy::hy2 {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;
using test_support::syscall_of;
using test_support::waits_on_condition;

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
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK) << "the shared file description stays non-blocking";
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
    // A send that waited for the held thread would never come back; the bound
    // only has to tell that apart from a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // never waits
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

std::set<std::string> threads_named_ids(const std::string& name) {
  std::set<std::string> ids;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string text;
    if (std::getline(comm, text) && text == name) ids.insert(e->d_name);
  }
  ::closedir(d);
  return ids;
}

int raw_udp() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

void send_seq(int raw, const SocketAddr& to, std::uint32_t seq, std::size_t size) {
  std::vector<std::uint8_t> d(size, 0);
  std::memcpy(d.data(), &seq, sizeof seq);
  sockaddr_storage ss{};
  const auto len = static_cast<socklen_t>(to.to_sockaddr(ss));
  ASSERT_EQ(::sendto(raw, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&ss), len), static_cast<ssize_t>(size));
}

std::uint32_t seq_of(const std::uint8_t* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Receive buffers of 2,048 bytes for one call.
struct RecvSlots {
  explicit RecvSlots(std::size_t count) : storage(count * 2048), meta(count) {
    for (std::size_t i = 0; i < count; ++i) buffers.emplace_back(storage.data() + i * 2048, 2048);
  }
  std::vector<std::uint8_t> storage;
  std::vector<ByteSpan> buffers;
  std::vector<quic::RecvMeta> meta;
};

// Receives until `count` datagrams came, checking their order; returns how
// many did.
Task<std::uint32_t> receive_seq(quic::UdpSocket& s, RecvSlots& slots, std::uint32_t count) {
  std::uint32_t next = 0;
  while (next < count) {
    auto n = co_await s.recv(slots.buffers, slots.meta);
    EXPECT_TRUE(n);
    if (!n) break;
    for (std::size_t k = 0; k < *n; ++k, ++next) EXPECT_EQ(seq_of(slots.buffers[k].data()), next);
  }
  co_return next;
}

RecvThreadOptions one_per_batch(unsigned mode) {
  RecvThreadOptions o;
  o.mode = mode;
  o.batch = 1;
  o.clump_cap = 1;
  return o;
}

// Nobody reading: the thread hands over 256 batches (one datagram each
// here), holds the next one and leaves the rest in the kernel; then every
// queued datagram is delivered in order, none lost.
TEST_P(Hy2RecvThread, FullQueueOf256BatchesHoldsTheThread) {
  const unsigned mode = GetParam();
  test_support::run_threaded([mode]() -> Task<void> {
    auto [inner, fd] = co_await plain();
    const auto before = threads_named_ids("hy2-udp-recv");
    auto s = make_recv_thread_socket(inner, fd, one_per_batch(mode));
    EXPECT_TRUE(s);
    if (!s) co_return;
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    std::string tid;
    EXPECT_TRUE(test_support::wait_until(
        [&] {
          for (const auto& id : threads_named_ids("hy2-udp-recv")) {
            if (!before.contains(id)) tid = id;
          }
          return !tid.empty();
        },
        5s));
    // Room in the kernel for all of them (as root, beyond rmem_max).
    const int room = 4 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    const SocketAddr to = *(*s)->local_addr();
    const int raw = raw_udp();
    constexpr std::uint32_t kSent = 270;
    for (std::uint32_t i = 0; i < kSent; ++i) send_seq(raw, to, i, 100);
    // The thread ends up waiting for room, not for the socket.
    EXPECT_TRUE(test_support::wait_until([&] { return waits_on_condition(tid); }, 10s))
        << "thread " << tid << " in system call " << syscall_of(tid);
    // What the thread left in the kernel: everything after 256 queued and
    // one held.
    const int steal = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    std::vector<std::uint32_t> left;
    std::uint8_t b[2048];
    for (ssize_t n; (n = ::recv(steal, b, sizeof b, MSG_DONTWAIT)) > 0;) left.push_back(seq_of(b));
    ::close(steal);
    EXPECT_EQ(left.size(), kSent - 257u);
    EXPECT_EQ(left.empty() ? 0u : left.front(), 257u);
    // The reader drains the queue and the held datagram, in order.
    RecvSlots slots(16);
    EXPECT_EQ(co_await receive_seq(**s, slots, 257), 257u);
    // Then it flows again.
    send_seq(raw, to, 1000, 100);
    auto n = co_await (*s)->recv(slots.buffers, slots.meta);
    EXPECT_TRUE(n && *n == 1 && seq_of(slots.buffers[0].data()) == 1000u);
    ::close(raw);
    (*s)->close();
  }(), test_support::kTestLoopThreads, 60s);
}

// A receive error ends the thread: what it had handed over is still read,
// then receiving fails with BrokenPipe.
TEST_P(Hy2RecvThread, BrokenPipeOnceTheThreadHasEnded) {
  const unsigned mode = GetParam();
  test_support::run_threaded([mode]() -> Task<void> {
    // A connected socket: the ICMP port-unreachable of a send to a closed
    // port makes its next receive fail (ECONNREFUSED).
    std::uint16_t peer_port = 0;
    const int peer = test_support::bound_socket(SOCK_DGRAM, peer_port);
    udp::socket sock(co_await asio::this_coro::executor);
    sock.open(udp::v4());
    sock.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
    sock.connect(udp::endpoint(asio::ip::address_v4::loopback(), peer_port));
    const int fd = sock.native_handle();
    auto inner = quic::make_plain_udp_socket(std::move(sock), {.gro = false});
    EXPECT_TRUE(inner);
    if (!inner) co_return;
    auto s = make_recv_thread_socket(*inner, fd, recv_thread_options(mode));
    EXPECT_TRUE(s);
    if (!s) co_return;
    const SocketAddr to = *(*s)->local_addr();
    for (std::uint32_t i = 0; i < 3; ++i) send_seq(peer, to, i, 200);
    RecvSlots slots(4);
    EXPECT_EQ(co_await receive_seq(**s, slots, 3), 3u);
    ::close(peer);
    const char x = 'x';
    EXPECT_EQ(::send(fd, &x, 1, 0), 1);
    auto r = co_await (*s)->recv(slots.buffers, slots.meta);
    EXPECT_FALSE(r);
    if (r) co_return;
    EXPECT_EQ(r.error().kind(), IoErrorKind::BrokenPipe);
    EXPECT_EQ(r.error().message(), "hy2 receive thread ended");
    // And stays so.
    auto again = co_await (*s)->recv(slots.buffers, slots.meta);
    EXPECT_TRUE(!again && again.error().kind() == IoErrorKind::BrokenPipe);
    (*s)->close();
  }(), test_support::kTestLoopThreads, 30s);
}

// Both threads on, as the plain Hysteria2 path runs them: 20,000 datagrams
// each way at once, a window of 32 in flight towards us so the kernel drops
// none; all arrive in order.
TEST_P(Hy2RecvThread, BulkTransferBothWaysWithBothThreads) {
  const unsigned mode = GetParam();
  test_support::run_threaded([mode]() -> Task<void> {
    auto [inner, fd] = co_await plain();
    auto sent = make_send_thread_socket(inner, fd);
    EXPECT_TRUE(sent);
    if (!sent) co_return;
    RecvThreadOptions o = recv_thread_options(mode);
    auto s = make_recv_thread_socket(*sent, fd, o);
    EXPECT_TRUE(s);
    if (!s) co_return;
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    const SocketAddr local = *(*s)->local_addr();
    constexpr std::uint32_t kCount = 20000;
    std::atomic<std::uint32_t> read{0};
    std::uint16_t far_port = 0;
    const int far = test_support::bound_socket(SOCK_DGRAM, far_port);
    const SocketAddr far_addr(IpAddr::v4(127, 0, 0, 1), far_port);
    std::atomic<std::uint32_t> far_got{0};
    // The far end: sends ours in windows and counts what our send thread
    // delivers to it.
    std::thread sender([&] {
      const int raw = raw_udp();
      for (std::uint32_t i = 0; i < kCount; ++i) {
        for (std::uint32_t r = read.load(); i >= r + 32; r = read.load()) read.wait(r);
        send_seq(raw, local, i, 1200);
      }
      ::close(raw);
    });
    std::thread receiver([&] {
      std::uint8_t b[2048];
      timeval tv{10, 0};
      ::setsockopt(far, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      while (far_got.load() < kCount) {
        const ssize_t n = ::recv(far, b, sizeof b, 0);
        if (n <= 0) break;
        if (seq_of(b) != far_got.load()) break;
        far_got.fetch_add(1);
      }
    });
    RecvSlots slots(32);
    std::uint32_t next = 0, out = 0;
    std::vector<std::uint8_t> payload(1200, 0);
    while (next < kCount) {
      // Ours out, paced by what the far end has taken.
      while (out < kCount && out < far_got.load() + 32) {
        std::memcpy(payload.data(), &out, sizeof out);
        auto w = (*s)->try_send({far_addr, payload, 0});
        if (!w) {
          EXPECT_EQ(w.error().kind(), IoErrorKind::WouldBlock);
          break;
        }
        ++out;
      }
      auto n = co_await (*s)->recv(slots.buffers, slots.meta);
      EXPECT_TRUE(n);
      if (!n) break;
      bool in_order = true;
      for (std::size_t k = 0; k < *n && in_order; ++k, ++next) {
        in_order = seq_of(slots.buffers[k].data()) == next && slots.meta[k].len == 1200u;
      }
      EXPECT_TRUE(in_order) << "mode " << mode << " at " << next;
      if (!in_order) break;
      read.store(next);
      read.notify_all();
    }
    EXPECT_EQ(next, kCount);
    read.store(kCount);
    read.notify_all();
    sender.join();
    // Ours keep going until the far end has them all.
    while (out < kCount) {
      std::memcpy(payload.data(), &out, sizeof out);
      if (out >= far_got.load() + 32 || !(*s)->try_send({far_addr, payload, 0})) {
        EXPECT_TRUE(co_await (*s)->writable());
        EXPECT_TRUE(test_support::wait_until([&] { return out < far_got.load() + 32; }, 10s));
        continue;
      }
      ++out;
    }
    receiver.join();
    EXPECT_EQ(far_got.load(), kCount);
    ::close(far);
    (*s)->close();
  }(), test_support::kTestLoopThreads, 120s);
}

// The socket thread `thread` caught in the middle of waking the task that
// waits on the socket: the task's resumption posted, a copy of its
// executor still held. `make` makes the socket on the task's loop, `wait`
// is the task, `wake` has the thread wake it. Closing the socket (from
// another thread) returns only once the thread is done; then the task ends
// (woken, or failing as closed) and the loop goes. A thread that still held
// the loop's executor would touch the freed loop when it dropped it (caught
// under ASan).
void close_while_the_thread_wakes(const std::string& thread, const std::function<Task<quic::UdpSocketPtr>()>& make,
                                  const std::function<Task<void>(quic::UdpSocket&)>& wait,
                                  const std::function<void()>& wake) {
  auto hold = std::make_shared<test_support::ThreadHold>(thread);
  auto io = std::make_unique<asio::io_context>(2);
  std::optional work(asio::make_work_guard(*io));
  std::vector<std::thread> loop;
  for (int i = 0; i < 2; ++i) loop.emplace_back([&io] { io->run(); });
  std::optional strand(asio::make_strand(*io));
  std::optional<test_support::HoldingExecutor> ex(std::in_place, *strand, hold);
  quic::UdpSocketPtr s = asio::co_spawn(*ex, make(), asio::use_future).get();
  auto waited = asio::co_spawn(*ex, wait(*s), asio::use_future);
  // Work on the strand after the task's start runs once the task waits.
  asio::post(*strand, asio::use_future).get();
  wake();
  EXPECT_TRUE(test_support::wait_until([&] { return hold->holding(); }, 10s)) << thread << " never woke the task";
  bool held_after_close = true;
  test_support::StepThread step([&] {
    s->close();
    held_after_close = hold->holding();
    waited.get();
    work.reset();
    io->stop();
    for (auto& t : loop) t.join();
    s.reset();
    ex.reset();
    strand.reset();
    io.reset();
  });
  EXPECT_TRUE(step.settle(10s));
  hold->let_go();
  step.join();
  EXPECT_FALSE(held_after_close) << "closing returned while " << thread << " was still waking the task";
}

TEST_P(Hy2RecvThread, CloseReturnsOnceTheThreadIsDoneWaking) {
  const unsigned mode = GetParam();
  SocketAddr to;
  close_while_the_thread_wakes(
      "hy2-udp-recv",
      [&]() -> Task<quic::UdpSocketPtr> {
        auto [inner, fd] = co_await plain();
        auto s = make_recv_thread_socket(inner, fd, one_per_batch(mode));
        if (!s) throw std::runtime_error(s.error().to_string());
        to = *(*s)->local_addr();
        co_return *s;
      },
      [](quic::UdpSocket& s) -> Task<void> {
        RecvSlots slots(1);
        (void)co_await s.recv(slots.buffers, slots.meta);
      },
      [&] {
        const int raw = raw_udp();
        send_seq(raw, to, 7, 100);
        ::close(raw);
      });
}

TEST(Hy2SendThread, CloseReturnsOnceTheThreadIsDoneWaking) {
  std::optional<SendLockHold> stalled(std::in_place);
  std::uint16_t peer_port = 0;
  const int peer = test_support::bound_socket(SOCK_DGRAM, peer_port);
  const SocketAddr to(IpAddr::v4(127, 0, 0, 1), peer_port);
  close_while_the_thread_wakes(
      "hy2-udp-send",
      [&]() -> Task<quic::UdpSocketPtr> {
        auto [inner, fd] = co_await plain();
        auto s = make_send_thread_socket(inner, fd);
        if (!s) throw std::runtime_error(s.error().to_string());
        // Past the writable mark, queued for the stalled thread.
        EXPECT_TRUE((*s)->try_send({to, std::vector<std::uint8_t>(kSendWritableBytes + 1, 1), 1200}));
        co_return *s;
      },
      [](quic::UdpSocket& s) -> Task<void> { (void)co_await s.writable(); },
      [&] { stalled.reset(); });
  ::close(peer);
}

INSTANTIATE_TEST_SUITE_P(Modes, Hy2RecvThread, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
}  // namespace quarn::proxy::hy2
