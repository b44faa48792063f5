#include "proxy/hy2_udp_threads.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "common/wake_signal.h"
#include "quic/plain_udp_socket.h"

namespace quarn::proxy::hy2 {

// ---- switches --------------------------------------------------------------------------------

namespace {

std::optional<std::uint64_t> number_in(const char* value, std::uint64_t lo, std::uint64_t hi) {
  if (value == nullptr) return std::nullopt;
  auto v = parse_int<std::uint64_t>(value);
  if (!v || *v < lo || *v > hi) return std::nullopt;
  return *v;
}

}  // namespace

unsigned parse_recv_thread_mode(const char* value) noexcept {
  if (value == nullptr || std::strlen(value) != 1 || value[0] < '1' || value[0] > '4') return 0;
  return static_cast<unsigned>(value[0] - '0');
}

std::size_t parse_recv_batch(const char* value, unsigned mode) noexcept {
  return number_in(value, 1, 1024).value_or(mode == 2 ? 1024 : 32);
}

std::size_t parse_clump_cap(const char* value) noexcept { return number_in(value, 32, 2048).value_or(192); }

unsigned parse_recv_flush_us(const char* value) noexcept {
  return static_cast<unsigned>(number_in(value, 50, 5000).value_or(300));
}

unsigned parse_recv_spin_us(const char* value) noexcept {
  return static_cast<unsigned>(number_in(value, 0, 1000).value_or(0));
}

bool parse_send_thread_enabled(const char* value) noexcept { return value == nullptr || std::string_view(value) != "0"; }

unsigned recv_thread_mode() noexcept {
  static const unsigned mode = parse_recv_thread_mode(std::getenv("QUARN_HY2_RECV_THREAD"));
  return mode;
}

bool send_thread_enabled() noexcept {
  static const bool on = parse_send_thread_enabled(std::getenv("QUARN_HY2_SEND_THREAD"));
  return on;
}

// ---- the send thread -------------------------------------------------------------------------

namespace {

namespace asio = boost::asio;

// A socket thread wakes the task waiting on its socket, and drops the
// waker, with the shared mutex held: closing or destroying the socket
// clears the waker under that mutex, so once it has returned the thread no
// longer touches the task's loop, which may then go. Waking only posts the
// task's resumption to its own executor and never runs it here.
void wake_taken(Waker& slot) { std::exchange(slot, Waker()).wake(); }

constexpr std::string_view kSendTarget = "quarn_proxy::hysteria2::send_thread_socket";

// Every send thread of the process sends while holding this.
std::mutex& kernel_send() {
  static std::mutex m;
  return m;
}

struct Item {
  SocketAddr destination;
  std::vector<std::uint8_t> contents;
  std::size_t segment_size = 0;
};

struct Shared {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Item> queue;
  std::vector<std::vector<std::uint8_t>> pool;
  std::size_t queued_bytes = 0;
  std::size_t pool_bytes = 0;
  bool busy = false;
  bool waiting = false;
  bool stop = false;
  Waker writer;
};

// Sends on the thread's own descriptor through a plain socket object (the
// same sendmsg and UDP_SEGMENT handling as the runtime side) whose
// io_context never runs: only its synchronous send is used.
class SendThread {
 public:
  SendThread(std::shared_ptr<Shared> shared, int fd) : shared_(std::move(shared)), fd_(fd) {}

  // Takes the descriptor over, closing it on failure.
  IoResult<void> open() {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      const int err = errno;
      ::close(fd_);
      return io_fail_errno(err);
    }
    boost::system::error_code ec;
    asio::ip::udp::socket s(io_);
    s.assign(ss.ss_family == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd_, ec);
    if (ec) {
      ::close(fd_);
      return Unexpected<IoError>{IoError(IoErrorKind::Other, ec.message())};
    }
    auto plain = quic::make_plain_udp_socket(std::move(s), {.gro = false});
    if (!plain) return Unexpected<IoError>{plain.error()};
    sender_ = std::move(*plain);
    return {};
  }

  void run() {
    pthread_setname_np(pthread_self(), "hy2-udp-send");
    std::vector<Item> batch;
    for (;;) {
      {
        std::unique_lock lock(shared_->mutex);
        while (shared_->queue.empty()) {
          shared_->busy = false;
          if (shared_->stop) {
            lock.unlock();
            sender_->close();  // closes the duplicate
            return;
          }
          shared_->waiting = true;
          shared_->cv.wait_for(lock, std::chrono::seconds(1));
          shared_->waiting = false;
        }
        shared_->busy = true;
        while (!shared_->queue.empty()) {
          batch.push_back(std::move(shared_->queue.front()));
          shared_->queue.pop_front();
        }
      }
      std::size_t sent_bytes = 0;
      {
        std::unique_lock kernel(kernel_send());
        for (const Item& item : batch) {
          sent_bytes += item.contents.size();
          for (;;) {
            auto r = sender_->try_send({item.destination, item.contents, item.segment_size});
            if (r || r.error().kind() != IoErrorKind::WouldBlock) break;  // other errors drop the item
            if (stopping()) break;
            kernel.unlock();
            pollfd p{fd_, POLLOUT, 0};
            (void)::poll(&p, 1, 100);
            kernel.lock();
          }
        }
      }
      {
        std::lock_guard lock(shared_->mutex);
        shared_->queued_bytes -= sent_bytes;
        for (Item& item : batch) {
          if (shared_->pool_bytes + item.contents.capacity() > kSendQueueBytes) continue;
          shared_->pool_bytes += item.contents.capacity();
          item.contents.clear();
          shared_->pool.push_back(std::move(item.contents));
        }
        if (shared_->queue.empty()) shared_->busy = false;
        wake_taken(shared_->writer);
      }
      batch.clear();
    }
  }

 private:
  bool stopping() {
    std::lock_guard lock(shared_->mutex);
    return shared_->stop;
  }

  std::shared_ptr<Shared> shared_;
  int fd_;
  asio::io_context io_{1};
  quic::UdpSocketPtr sender_;
};

class SendThreadUdpSocket final : public quic::UdpSocket {
 public:
  SendThreadUdpSocket(quic::UdpSocketPtr inner, std::shared_ptr<Shared> shared)
      : inner_(std::move(inner)), shared_(std::move(shared)) {}
  ~SendThreadUdpSocket() override { stop(); }

  IoResult<void> try_send(const quic::Transmit& t) override {
    std::unique_lock lock(shared_->mutex);
    const bool single = t.segment_size == 0 || t.segment_size >= t.contents.size();
    if (shared_->queue.empty() && !shared_->busy && single) {
      auto r = inner_->try_send(t);
      if (r || r.error().kind() != IoErrorKind::WouldBlock) return r;
    }
    if (shared_->queued_bytes + t.contents.size() > kSendQueueBytes) {
      return io_fail(IoErrorKind::WouldBlock, "hysteria2 send queue is full");
    }
    std::vector<std::uint8_t> buf;
    if (!shared_->pool.empty()) {
      buf = std::move(shared_->pool.back());
      shared_->pool.pop_back();
      shared_->pool_bytes -= std::min(shared_->pool_bytes, buf.capacity());
    }
    buf.assign(t.contents.begin(), t.contents.end());
    shared_->queue.push_back(Item{t.destination, std::move(buf), single ? 0 : t.segment_size});
    shared_->queued_bytes += t.contents.size();
    if (shared_->waiting) shared_->cv.notify_one();
    return {};
  }

  Task<IoResult<void>> writable() override {
    for (;;) {
      {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stop) co_return io_fail(IoErrorKind::BrokenPipe, "hysteria2 send socket closed");
        if (shared_->queued_bytes <= kSendWritableBytes) co_return IoResult<void>{};
        shared_->writer = signal_.waker();
      }
      if (co_await signal_.wait() == WakeSignal::Outcome::Cancelled) {
        co_return io_fail(IoErrorKind::Interrupted, "hysteria2 send queue wait cancelled");
      }
    }
  }

  Task<IoResult<std::size_t>> recv(std::span<ByteSpan> buffers, std::span<quic::RecvMeta> meta) override {
    return inner_->recv(buffers, meta);
  }
  IoResult<SocketAddr> local_addr() const override { return inner_->local_addr(); }
  std::size_t max_transmit_segments() const override { return inner_->max_transmit_segments(); }
  std::size_t max_receive_segments() const override { return inner_->max_receive_segments(); }
  bool may_fragment() const override { return inner_->may_fragment(); }
  // Ends a writability wait (it fails), as closing a kernel socket does.
  void close() override {
    stop();
    signal_.wake();
    inner_->close();
  }

 private:
  void stop() {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
    shared_->writer = Waker();
    shared_->cv.notify_one();
  }

  quic::UdpSocketPtr inner_;
  std::shared_ptr<Shared> shared_;
  WakeSignal signal_;
};

}  // namespace

IoResult<quic::UdpSocketPtr> make_send_thread_socket(quic::UdpSocketPtr inner, int fd) {
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return io_fail_errno(errno);
  auto shared = std::make_shared<Shared>();
  auto thread = std::make_unique<SendThread>(shared, dup);
  if (auto r = thread->open(); !r) return Unexpected<IoError>{r.error()};
  try {
    std::thread([t = std::move(thread)] { t->run(); }).detach();
  } catch (const std::system_error& e) {
    return Unexpected<IoError>{IoError(IoErrorKind::Other, fmt::format("hy2-udp-send: {}", e.what()))};
  }
  log::emit(log::Level::Debug, kSendTarget, "hysteria2 send thread started", {});
  return quic::UdpSocketPtr(std::make_shared<SendThreadUdpSocket>(std::move(inner), std::move(shared)));
}

// ---- the receive thread ----------------------------------------------------------------------

namespace {

constexpr std::string_view kRecvTarget = "quarn_proxy::hysteria2::recv_thread_socket";
constexpr std::size_t kWindow = 2048;
constexpr std::size_t kRecvQueue = 256;

struct Packet {
  SocketAddr source;
  std::size_t offset = 0;
  std::size_t len = 0;
};
struct Clump {
  std::vector<std::uint8_t> bytes;
  std::vector<Packet> packets;
};

struct RecvShared {
  std::mutex mutex;
  std::condition_variable room;
  std::deque<Clump> queue;
  bool receiver_gone = false;
  bool thread_ended = false;
  Waker reader;
};

class RecvThread {
 public:
  RecvThread(std::shared_ptr<RecvShared> shared, int fd, RecvThreadOptions o) : shared_(std::move(shared)), fd_(fd), o_(o) {}
  ~RecvThread() { ::close(fd_); }

  void run() {
    pthread_setname_np(pthread_self(), "hy2-udp-recv");
    const bool batched = o_.mode >= 3;
    const std::size_t per_call = batched ? o_.batch : 1;
    const std::size_t capacity = o_.mode == 3 ? o_.batch : o_.mode == 4 ? o_.clump_cap : o_.batch;
    std::vector<std::uint8_t> windows(per_call * kWindow);
    std::vector<mmsghdr> msgs(per_call);
    std::vector<iovec> iovs(per_call);
    std::vector<sockaddr_storage> names(per_call);
    Clump clump = fresh(capacity, batched);
    for (;;) {
      for (std::size_t i = 0; i < per_call; ++i) {
        iovs[i] = {windows.data() + i * kWindow, kWindow};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &names[i];
        msgs[i].msg_hdr.msg_namelen = sizeof names[i];
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int got = ::recvmmsg(fd_, msgs.data(), static_cast<unsigned>(per_call), MSG_DONTWAIT, nullptr);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        log::emit(log::Level::Debug, kRecvTarget, "hy2 receive thread exiting",
                  {log::field("error", IoError::from_errno(errno).to_string())});
        return end();
      }
      const std::size_t n = got < 0 ? 0 : static_cast<std::size_t>(got);
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t len = std::min<std::size_t>(msgs[i].msg_len, kWindow);
        const std::size_t off = clump.bytes.size();
        clump.bytes.insert(clump.bytes.end(), windows.begin() + static_cast<std::ptrdiff_t>(i * kWindow),
                           windows.begin() + static_cast<std::ptrdiff_t>(i * kWindow + len));
        auto from = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&names[i])).value_or(SocketAddr{});
        clump.packets.push_back({from, off, len});
      }
      if (batched) {
        // Keep filling while calls come back full and there is room.
        if (!clump.packets.empty() && (n < per_call || clump.packets.size() >= capacity || o_.mode == 3)) {
          if (!hand_over(clump, capacity, batched)) return end();
        }
        if (n == 0 && !wait_readable(std::chrono::seconds(5))) return end();
        continue;
      }
      if (n == 1) {
        if (clump.packets.size() >= o_.batch && !hand_over(clump, capacity, batched)) return end();
        continue;
      }
      // Nothing ready.
      if (o_.mode == 1) {
        if (!clump.packets.empty()) {
          bool ready = false;
          if (!wait_readable(std::chrono::microseconds(o_.flush_us), &ready)) return end();
          if (!ready && !hand_over(clump, capacity, batched)) return end();
        } else if (!wait_readable(std::chrono::seconds(5))) {
          return end();
        }
      } else {
        if (!clump.packets.empty() && !hand_over(clump, capacity, batched)) return end();
        if (!wait_readable(std::chrono::milliseconds(100))) return end();
      }
    }
  }

 private:
  static Clump fresh(std::size_t capacity, bool batched) {
    Clump c;
    const std::size_t count = batched ? capacity : std::min<std::size_t>(capacity, 64);
    c.bytes.reserve(count * (batched ? 1500 : kWindow));
    c.packets.reserve(count);
    return c;
  }

  bool gone() {
    std::lock_guard lock(shared_->mutex);
    return shared_->receiver_gone;
  }

  // Waits for readability up to `limit`; false once the receiving side is
  // gone (checked after every wait). `readable` tells whether it came.
  template <class D>
  bool wait_readable(D limit, bool* readable = nullptr) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd p{fd_, POLLIN, 0};
    const int r = ::ppoll(&p, 1, &ts, nullptr);
    if (readable != nullptr) *readable = r > 0;
    return !gone();
  }

  // Queues the batch, waiting while the queue is full; false when nobody
  // receives any more.
  bool hand_over(Clump& clump, std::size_t capacity, bool batched) {
    {
      std::unique_lock lock(shared_->mutex);
      shared_->room.wait(lock, [&] { return shared_->receiver_gone || shared_->queue.size() < kRecvQueue; });
      if (shared_->receiver_gone) return false;
      shared_->queue.push_back(std::move(clump));
      wake_taken(shared_->reader);
    }
    clump = fresh(capacity, batched);
    return true;
  }

  void end() {
    std::lock_guard lock(shared_->mutex);
    shared_->thread_ended = true;
    wake_taken(shared_->reader);
  }

  std::shared_ptr<RecvShared> shared_;
  int fd_;
  RecvThreadOptions o_;
};

class RecvThreadUdpSocket final : public quic::UdpSocket {
 public:
  RecvThreadUdpSocket(quic::UdpSocketPtr inner, int fd, std::shared_ptr<RecvShared> shared, unsigned spin_us)
      : inner_(std::move(inner)), fd_(fd), shared_(std::move(shared)), spin_us_(spin_us) {}
  ~RecvThreadUdpSocket() override { release(); }

  IoResult<void> try_send(const quic::Transmit& t) override { return inner_->try_send(t); }
  Task<IoResult<void>> writable() override { return inner_->writable(); }

  Task<IoResult<std::size_t>> recv(std::span<ByteSpan> buffers, std::span<quic::RecvMeta> meta) override {
    const std::size_t room = std::min(buffers.size(), meta.size());
    if (room == 0) co_return std::size_t{0};
    for (;;) {
      std::size_t n = 0;
      bool ended = false;
      {
        std::lock_guard lock(shared_->mutex);
        while (n < room) {
          if (!current_ || next_ == current_->packets.size()) {
            if (shared_->queue.empty()) break;
            current_ = std::move(shared_->queue.front());
            shared_->queue.pop_front();
            next_ = 0;
            shared_->room.notify_one();
          }
          const Packet& p = current_->packets[next_++];
          const std::size_t len = std::min(p.len, buffers[n].size());
          std::memcpy(buffers[n].data(), current_->bytes.data() + p.offset, len);
          meta[n] = quic::RecvMeta{p.source, len, len};
          ++n;
        }
        ended = shared_->thread_ended && shared_->queue.empty();
        if (n == 0 && shared_->receiver_gone) co_return io_fail(IoErrorKind::BrokenPipe, "hy2 receive socket closed");
        if (n == 0 && !ended && spin_us_ == 0) shared_->reader = signal_.waker();
      }
      if (n != 0) co_return n;
      if (ended) co_return io_fail(IoErrorKind::BrokenPipe, "hy2 receive thread ended");
      if (spin_us_ != 0 && spin()) continue;
      if (spin_us_ != 0) {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->queue.empty() || shared_->thread_ended) continue;
        shared_->reader = signal_.waker();
      }
      if (co_await signal_.wait() == WakeSignal::Outcome::Cancelled) {
        co_return io_fail(IoErrorKind::Interrupted, "hy2 receive wait cancelled");
      }
    }
  }

  IoResult<SocketAddr> local_addr() const override { return inner_->local_addr(); }
  std::size_t max_transmit_segments() const override { return inner_->max_transmit_segments(); }
  std::size_t max_receive_segments() const override { return 1; }
  bool may_fragment() const override { return inner_->may_fragment(); }
  // Ends a receive that waits (it fails), as closing a kernel socket does.
  // The thread's wait ends at once too: reading is shut down for the socket.
  void close() override {
    release();
    signal_.wake();
    (void)::shutdown(fd_, SHUT_RD);
    inner_->close();
  }

 private:
  // Checks the queue for up to the spin time; true when a batch came.
  bool spin() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(spin_us_);
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->queue.empty()) return true;
      }
      __builtin_ia32_pause();
    }
    return false;
  }
  void release() {
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_gone = true;
    shared_->queue.clear();
    shared_->reader = Waker();  // never woken once gone; a wake in progress ended before the lock was ours
    shared_->room.notify_all();
  }

  quic::UdpSocketPtr inner_;
  int fd_;  // the inner socket's own descriptor
  std::shared_ptr<RecvShared> shared_;
  unsigned spin_us_;
  std::optional<Clump> current_;
  std::size_t next_ = 0;
  WakeSignal signal_;
};

}  // namespace

RecvThreadOptions recv_thread_options(unsigned mode) {
  RecvThreadOptions o;
  o.mode = mode;
  o.batch = parse_recv_batch(std::getenv("QUARN_HY2_RECV_BATCH"), mode);
  static const std::size_t clump = parse_clump_cap(std::getenv("QUARN_HY2_RECV_CLUMP"));
  static const unsigned flush = parse_recv_flush_us(std::getenv("QUARN_HY2_RECV_FLUSH_US"));
  static const unsigned spin = parse_recv_spin_us(std::getenv("QUARN_HY2_RECV_SPIN_US"));
  o.clump_cap = clump;
  o.flush_us = flush;
  o.spin_us = spin;
  return o;
}

IoResult<quic::UdpSocketPtr> make_recv_thread_socket(quic::UdpSocketPtr inner, int fd, RecvThreadOptions o) {
  if (o.mode < 1 || o.mode > 4) return io_fail(IoErrorKind::InvalidInput, "receive thread mode must be 1 to 4");
  if (o.mode >= 3) o.batch = std::min<std::size_t>(o.batch, 64);
  o.batch = std::max<std::size_t>(o.batch, 1);
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return io_fail_errno(errno);
  auto shared = std::make_shared<RecvShared>();
  auto thread = std::make_unique<RecvThread>(shared, dup, o);
  try {
    std::thread([t = std::move(thread)] { t->run(); }).detach();
  } catch (const std::system_error& e) {
    return Unexpected<IoError>{IoError(IoErrorKind::Other, fmt::format("hy2-udp-recv: {}", e.what()))};
  }
  return quic::UdpSocketPtr(std::make_shared<RecvThreadUdpSocket>(std::move(inner), fd, std::move(shared), o.spin_us));
}

SendLockHold::SendLockHold() { kernel_send().lock(); }
SendLockHold::~SendLockHold() { kernel_send().unlock(); }

}  // namespace quarn::proxy::hy2
