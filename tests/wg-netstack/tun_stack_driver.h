#pragma once
// Runs one user-space stack on its own event-loop thread over a device
// (a TUN device inside a test namespace, optionally behind the seeded
// impairment layer), the way the netstack task drives it: ingress while the
// device is ready, one egress pass, then sleep until the stack's next
// instant or a wake. Tests act on the stack through `call`, which runs on
// the loop thread and returns the result.

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/wake_signal.h"
#include "netstack/tun_device.h"
#include "tests/support/impair.h"
#include "wg-netstack/stack.h"

namespace quarn::test_support {

// Impairs both directions of a device.
class ImpairedDevice final : public netstack::PacketDevice {
 public:
  ImpairedDevice(std::unique_ptr<netstack::PacketDevice> inner, Impairment in, Impairment out)
      : inner_(std::move(inner)), in_(in), out_(out) {}

  bool poll_rx(const Waker& w) override { return !ready_.empty() || inner_->poll_rx(w); }
  bool poll_tx(const Waker& w) override { return inner_->poll_tx(w); }
  std::optional<netstack::Packet> receive() override {
    while (ready_.empty()) {
      auto p = inner_->receive();
      if (!p) return std::nullopt;
      for (auto& q : in_.pass(std::move(*p))) ready_.push_back(std::move(q));
    }
    auto p = std::move(ready_.front());
    ready_.pop_front();
    return p;
  }
  bool transmit(netstack::Packet p) override {
    for (auto& q : out_.pass(std::move(p))) inner_->transmit(std::move(q));
    return true;
  }

 private:
  std::unique_ptr<netstack::PacketDevice> inner_;
  ImpairedLink in_, out_;
  std::deque<netstack::Packet> ready_;
};

// Counts what the stack sends, holds it back while `hold` is set, and lets
// it all go in order once it is cleared. Used on the loop thread only (inside
// StackDriver::call).
class GateDevice final : public netstack::PacketDevice {
 public:
  explicit GateDevice(std::unique_ptr<netstack::PacketDevice> inner) : inner_(std::move(inner)) {}

  void hold(bool on) {
    held_ = on;
    while (!held_ && !queue_.empty()) {
      inner_->transmit(std::move(queue_.front()));
      queue_.pop_front();
    }
  }
  std::size_t held() const { return queue_.size(); }

  bool poll_rx(const Waker& w) override { return inner_->poll_rx(w); }
  bool poll_tx(const Waker& w) override { return inner_->poll_tx(w); }
  std::optional<netstack::Packet> receive() override { return inner_->receive(); }
  std::size_t sent() const { return sent_; }

  bool transmit(netstack::Packet p) override {
    ++sent_;
    if (!held_) return inner_->transmit(std::move(p));
    queue_.push_back(std::move(p));
    return true;
  }

 private:
  std::unique_ptr<netstack::PacketDevice> inner_;
  std::deque<netstack::Packet> queue_;
  bool held_ = false;
  std::size_t sent_ = 0;
};

class StackDriver {
 public:
  using Make = std::function<std::unique_ptr<netstack::PacketDevice>(const boost::asio::any_io_executor&)>;

  StackDriver(ipstack::StackConfig config, std::vector<IpAddr> addresses, Make make_device)
      : stack_(config), epoch_(std::chrono::steady_clock::now()) {
    stack_.set_addresses(addresses);
    device_ = make_device(io_.get_executor());
    boost::asio::co_spawn(io_, loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StackDriver() {
    call([this](ipstack::Stack&, ipstack::Instant) -> int {
      stop_ = true;
      return 0;
    });
    thread_.join();
    // The device is torn down with the loop's executor still valid.
    device_.reset();
  }

  ipstack::Instant now() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - epoch_).count();
  }

  template <class F>
  auto call(F fn) -> decltype(fn(std::declval<ipstack::Stack&>(), ipstack::Instant{})) {
    using R = decltype(fn(stack_, ipstack::Instant{}));
    std::packaged_task<R()> task([this, fn = std::move(fn)]() mutable { return fn(stack_, now()); });
    auto fut = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    signal_.wake();
    return fut.get();
  }

  // Calls `fn` on the loop thread until it returns true or `limit` passes.
  bool until(const std::function<bool(ipstack::Stack&, ipstack::Instant)>& fn,
             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (call([&](ipstack::Stack& s, ipstack::Instant t) { return fn(s, t); })) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

 private:
  Task<void> loop() {
    const Waker w = signal_.waker();
    while (!stop_) {
      const ipstack::Instant t = now();
      while (device_->poll_rx(w)) {
        if (stack_.ingress_one(*device_, t) == ipstack::Stack::Ingress::Nothing) break;
      }
      stack_.egress(*device_, t);
      auto at = stack_.poll_at(t);
      const ipstack::Instant wait = at ? std::max<ipstack::Instant>(*at - t, 0) : 50'000;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(std::min<ipstack::Instant>(wait, 50'000));
      co_await signal_.wait_until(deadline);
    }
    io_.stop();  // the device may still wait for readability
  }

  boost::asio::io_context io_;
  ipstack::Stack stack_;
  std::chrono::steady_clock::time_point epoch_;
  std::unique_ptr<netstack::PacketDevice> device_;
  WakeSignal signal_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace quarn::test_support
