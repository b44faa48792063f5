#pragma once
// Records waiting for the lower stream, shared by the two directions of a
// TLS stream: a read that produced a reply (a KeyUpdate answer, an alert)
// and a write append here, and whichever sends first takes everything
// queued, also what is appended while its write is in flight.

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/async.h"
#include "common/io_error.h"
#include "common/proxy.h"

namespace quarn::transport {

class SendQueue {
 public:
  void append(ConstByteSpan bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  // The queue's buffer, to build records in place at its end (appending
  // only); its capacity is kept from one record to the next.
  std::vector<std::uint8_t>& tail() noexcept { return out_; }
  std::size_t queued() const noexcept { return out_.size() - pos_; }
  void drop() noexcept {
    out_.clear();
    pos_ = 0;
  }

  // Writes every queued byte to `lower`; returns at once when another call
  // is already writing (that one takes the new bytes along).
  Task<IoResult<void>> send(ProxyConn& lower, std::string_view zero_write) {
    while (pos_ < out_.size()) {
      if (sending_) co_return IoResult<void>{};
      sending_ = true;
      auto n = co_await lower.poll_write(ConstByteSpan(out_.data() + pos_, out_.size() - pos_));
      sending_ = false;
      if (!n) co_return Unexpected<IoError>{std::move(n).error()};
      if (*n == 0) co_return io_fail(IoErrorKind::WriteZero, std::string(zero_write));
      pos_ += *n;
    }
    drop();
    co_return IoResult<void>{};
  }

 private:
  std::vector<std::uint8_t> out_;
  std::size_t pos_ = 0;
  bool sending_ = false;
};

}  // namespace quarn::transport
