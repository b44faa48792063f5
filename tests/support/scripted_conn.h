#pragma once
// An in-memory stream for tests: reads hand out scripted pieces (each cut to
// the reader's buffer), then the end of the stream; every write is recorded
// as one chunk, in a list the test keeps after the stream was moved away.

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/proxy.h"

namespace quarn::test_support {

class ScriptedConn final : public ProxyConn {
 public:
  using Bytes = std::vector<std::uint8_t>;

  explicit ScriptedConn(std::vector<Bytes> pieces = {}) : pieces_(pieces.begin(), pieces.end()) {}

  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override {
    if (pieces_.empty()) co_return std::size_t{0};
    Bytes& p = pieces_.front();
    const std::size_t n = std::min(p.size(), buf.size());
    std::copy_n(p.begin(), n, buf.begin());
    p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
    if (p.empty()) pieces_.pop_front();
    co_return n;
  }
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override {
    if (*fail_writes) co_return io_fail(IoErrorKind::BrokenPipe, "scripted write failure");
    writes->emplace_back(data.begin(), data.end());
    co_return data.size();
  }
  Task<IoResult<void>> poll_flush() override {
    ++*flushes;
    co_return IoResult<void>{};
  }
  Task<IoResult<void>> poll_shutdown() override { co_return IoResult<void>{}; }

  // All bytes written, in order.
  static Bytes joined(const std::vector<Bytes>& chunks) {
    Bytes out;
    for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
    return out;
  }

  std::shared_ptr<std::vector<Bytes>> writes = std::make_shared<std::vector<Bytes>>();
  std::shared_ptr<int> flushes = std::make_shared<int>(0);
  std::shared_ptr<bool> fail_writes = std::make_shared<bool>(false);

 private:
  std::deque<Bytes> pieces_;
};

}  // namespace quarn::test_support
