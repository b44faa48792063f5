#include "netstack/conn.h"

#include <bit>
#include <cerrno>

namespace quarn::netstack {

namespace {

constexpr std::uint64_t kFlowHashMul = 0x9e3779b97f4a7c15ull;

std::uint64_t flow_hash_mix(std::uint64_t h, std::uint64_t v) noexcept {
  return std::rotl((h ^ v) * kFlowHashMul, 29);
}

std::uint64_t flow_hash_addr(std::uint64_t h, const SocketAddr& a) noexcept {
  const auto& b = a.ip().bytes();
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  for (int i = 0; i < 8; ++i) hi = (hi << 8) | b[static_cast<std::size_t>(i)];
  for (int i = 8; i < 16; ++i) lo = (lo << 8) | b[static_cast<std::size_t>(i)];
  h = flow_hash_mix(h, hi ^ (a.is_v6() ? 0x6ull << 60 : 0x4ull << 60));
  h = flow_hash_mix(h, lo);
  return flow_hash_mix(h, a.port());
}

}  // namespace

std::size_t FlowKeyHash::operator()(const FlowKey& k) const noexcept {
  std::uint64_t h = flow_hash_mix(0, k.protocol);
  h = flow_hash_addr(h, k.source);
  h = flow_hash_addr(h, k.destination);
  return static_cast<std::size_t>(h);
}

std::error_code conn_error_code(std::uint8_t code) noexcept {
  switch (code) {
    case 0:
    case 4:
    case 5:
      return std::error_code(ECONNRESET, std::generic_category());
    case 2:
    case 3:
      return std::error_code(ETIMEDOUT, std::generic_category());
    default:
      return std::error_code(EPIPE, std::generic_category());
  }
}

std::string_view conn_error_text(std::uint8_t code) noexcept {
  switch (code) {
    case 0:
      return "connection reset by peer";
    case 2:
      return "connection timed out";
    case 3:
      return "handshake timeout";
    case 4:
      return "handshake ack out of range";
    case 5:
      return "connection replaced by new SYN";
    case 6:
      return "write tun";
    case 8:
      return "splice socket error";
    default:
      return "connection closed";
  }
}

void AcceptQueue::push(std::shared_ptr<Conn> conn) {
  {
    std::lock_guard g(mutex_);
    queue_.push_back(std::move(conn));
  }
  waker_.wake();
}

std::shared_ptr<Conn> AcceptQueue::try_pop() {
  std::lock_guard g(mutex_);
  if (queue_.empty()) return nullptr;
  auto c = std::move(queue_.front());
  queue_.pop_front();
  return c;
}

std::shared_ptr<Conn> AcceptQueue::try_pop(const Waker& waker) {
  if (auto c = try_pop()) return c;
  // Store, then look again: a push between the two finds the waker.
  waker_.register_waker(waker);
  return try_pop();
}

void AcceptQueue::close() {
  closed_.store(true, std::memory_order_release);
  std::deque<std::shared_ptr<Conn>> dropped;
  {
    std::lock_guard g(mutex_);
    dropped.swap(queue_);
  }
  dropped.clear();
  waker_.wake();
}

std::size_t AcceptQueue::size() const {
  std::lock_guard g(mutex_);
  return queue_.size();
}

}  // namespace quarn::netstack
