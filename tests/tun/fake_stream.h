#pragma once
// A scripted flow stream for the TUN flow tests: reads hand out the queued
// chunks in order (a chunk of nullopt stands for the end of the stream),
// and wait, cancellably, while nothing is queued; writes are recorded.

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/wake_signal.h"
#include "tun/netstack.h"

namespace quarn::tun::test {

struct FakeStreamState {
  std::deque<std::optional<std::string>> chunks;
  std::string written;
  std::size_t reads = 0;
  bool shut = false;
  WakeSignal readable;

  void push(std::optional<std::string> chunk) {
    chunks.push_back(std::move(chunk));
    readable.wake();
  }
};

class FakeStream final : public TcpStream {
 public:
  explicit FakeStream(std::shared_ptr<FakeStreamState> st, StackKind kind = StackKind::Lwip)
      : st_(std::move(st)), kind_(kind) {}

  StackKind kind() const noexcept override { return kind_; }
  Task<IoResult<std::size_t>> read(ByteSpan buf) override {
    ++st_->reads;
    while (st_->chunks.empty()) {
      if (co_await st_->readable.wait() == WakeSignal::Outcome::Cancelled) {
        co_return io_fail(IoErrorKind::Interrupted, "cancelled");
      }
    }
    auto& front = st_->chunks.front();
    if (!front) co_return std::size_t{0};
    const std::size_t n = std::min(buf.size(), front->size());
    std::memcpy(buf.data(), front->data(), n);
    front->erase(0, n);
    if (front->empty()) st_->chunks.pop_front();
    co_return n;
  }
  Task<IoResult<std::size_t>> write(ConstByteSpan data) override {
    st_->written.append(reinterpret_cast<const char*>(data.data()), data.size());
    co_return data.size();
  }
  Task<IoResult<void>> flush() override { co_return IoResult<void>(); }
  Task<IoResult<void>> shutdown() override {
    st_->shut = true;
    co_return IoResult<void>();
  }

 private:
  std::shared_ptr<FakeStreamState> st_;
  StackKind kind_;
};

}  // namespace quarn::tun::test
