#include "proxy/sudoku/mux.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "common/unicode.h"

namespace quarn::sudoku {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kMuxLogTarget = "quarn_proxy::sudoku";

std::uint32_t be32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

class Reader final : public mux::FrameReader {
 public:
  Task<Result<mux::ReadEvent, std::string>> read(ProxyConn& lower) override {
    using Out = Result<mux::ReadEvent, std::string>;
    std::array<std::uint8_t, 9> head{};
    auto got = co_await read_exact(lower, head);
    if (!got) co_return Out(unexpected(fmt::format("sudoku multiplex reader failed: {}", got.error().to_string())));
    const std::size_t len = be32(head.data() + 5);
    if (len > kMuxMaxPayload) co_return Out(unexpected(fmt::format("sudoku multiplex frame length {} exceeds limit", len)));
    mux::ReadEvent event;
    event.id = be32(head.data() + 1);
    event.data.resize(len);
    got = co_await read_exact(lower, event.data);
    if (!got) co_return Out(unexpected(fmt::format("sudoku multiplex payload failed: {}", got.error().to_string())));
    switch (head[0]) {
      case kMuxData: event.kind = mux::ReadEvent::Kind::Data; break;
      case kMuxClose:
        event.kind = mux::ReadEvent::Kind::End;
        event.data.clear();
        break;
      case kMuxReset: {
        // Ends the stream as Close does; the reason goes to the log.
        event.kind = mux::ReadEvent::Kind::End;
        const std::string text = lossy_utf8({reinterpret_cast<const char*>(event.data.data()), event.data.size()});
        event.reason = std::string(trim_unicode_space(text));
        event.data.clear();
        if (log::enabled(log::Level::Debug, kMuxLogTarget)) {
          log::debug(kMuxLogTarget, "sudoku multiplex stream reset: {}", quote_debug(event.reason));
        }
        break;
      }
      default:
        event.kind = mux::ReadEvent::Kind::Unknown;
        event.reason = fmt::format("sudoku multiplex unknown frame type {}", head[0]);
        event.data.clear();
    }
    co_return Out(std::move(event));
  }
};

IoError broken(std::string text) { return IoError(IoErrorKind::BrokenPipe, std::move(text)); }

class MuxStream final : public ProxyConn {
 public:
  MuxStream(std::shared_ptr<mux::MuxCore> core, mux::SessionLink link)
      : core_(std::move(core)), id_(link.id), reader_(std::move(link.inbound), std::move(link.budget)) {}
  ~MuxStream() override {
    core_->remove_session(id_);
    core_->session_dropped();
    // Only when the frame queue has room: a drop never waits.
    if (!close_sent_ && !reader_.ended()) core_->try_push(mux_frame(kMuxClose, id_, {}));
  }

  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override { return reader_.read(buf); }

  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override {
    if (close_sent_) co_return unexpected(broken("sudoku multiplex stream is shut down"));
    if (!core_->has_session(id_)) {
      // The server ended the stream (Close or Reset), or the session ended.
      const std::string reason = core_->close_reason();
      co_return unexpected(broken(reason.empty() ? "sudoku multiplex stream was closed by the server" : reason));
    }
    if (data.empty()) co_return std::size_t{0};
    const std::size_t n = std::min(data.size(), kMuxMaxData);
    if (!co_await core_->send_acked(mux_frame(kMuxData, id_, data.first(n)))) {
      const std::string reason = core_->close_reason();
      co_return unexpected(broken(reason.empty() ? "sudoku multiplex session is closed" : reason));
    }
    co_return n;
  }

  Task<IoResult<void>> poll_shutdown() override {
    if (close_sent_) co_return IoResult<void>{};
    close_sent_ = true;
    if (!core_->alive()) co_return unexpected(broken("sudoku multiplex session is closed"));
    // Queued only when there is room; the shutdown itself never waits.
    core_->try_push(mux_frame(kMuxClose, id_, {}));
    co_return IoResult<void>{};
  }

 private:
  std::shared_ptr<mux::MuxCore> core_;
  std::uint32_t id_;
  mux::InboundReader reader_;
  bool close_sent_ = false;
};

}  // namespace

std::vector<std::uint8_t> mux_frame(std::uint8_t type, std::uint32_t id, ConstByteSpan payload) {
  std::vector<std::uint8_t> out(9 + payload.size());
  out[0] = type;
  for (int i = 0; i < 4; ++i) {
    out[1 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
    out[5 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(payload.size() >> (24 - 8 * i));
  }
  if (!payload.empty()) std::memcpy(out.data() + 9, payload.data(), payload.size());
  return out;
}

std::unique_ptr<mux::FrameReader> make_mux_reader() { return std::make_unique<Reader>(); }

mux::Options mux_options() {
  mux::Options o;
  o.frame_queue = 256;
  o.session_queue = 32;
  o.flush_each_frame = true;
  o.wait_when_full = true;
  o.session_queue_bytes = kMuxReceiveBuffer;
  o.write_failed_prefix = "sudoku multiplex writer failed: ";
  o.writer_closed = "sudoku multiplex command channel closed";
  return o;
}

std::shared_ptr<MuxSession> MuxSession::start(ConnPtr conn, const boost::asio::any_io_executor& executor) {
  return std::make_shared<MuxSession>(mux::MuxCore::start(std::move(conn), make_mux_reader(), mux_options(), executor));
}

QuarnError MuxSession::error() const {
  const std::string reason = core_->close_reason();
  return QuarnError::proxy(reason.empty() ? "sudoku multiplex session is closed" : reason);
}

std::uint32_t MuxSession::next_id() noexcept {
  for (;;) {
    const std::uint32_t id = next_id_.fetch_add(1) + 1;
    if (id != 0) return id;
  }
}

Task<QResult<ConnPtr>> MuxSession::open(std::vector<std::uint8_t> address) {
  co_return co_await asio::co_spawn(core_->executor(), open_here(shared_from_this(), std::move(address)),
                                    asio::use_awaitable);
}

Task<QResult<ConnPtr>> MuxSession::open_here(std::shared_ptr<MuxSession> self, std::vector<std::uint8_t> address) {
  for (int attempt = 0; attempt < 1024; ++attempt) {
    if (self->closed()) co_return fail(self->error());
    auto link = self->core_->add_session(self->next_id());
    if (!link) continue;  // the id is still in use
    const std::uint32_t id = link->id;
    auto stream = std::make_unique<MuxStream>(self->core_, std::move(*link));
    if (!co_await self->core_->send_acked(mux_frame(kMuxOpen, id, address))) co_return fail(self->error());
    co_return ConnPtr(std::move(stream));
  }
  co_return fail(self->error());
}

}  // namespace quarn::sudoku
