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
      Waker writer;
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
        writer = std::move(shared_->writer);
        shared_->writer = Waker();
      }
      batch.clear();
      writer.wake();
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
  void close() override {
    stop();
    inner_->close();
  }

 private:
  void stop() {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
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

SendLockHold::SendLockHold() { kernel_send().lock(); }
SendLockHold::~SendLockHold() { kernel_send().unlock(); }

}  // namespace quarn::proxy::hy2
