#include "proxy/mux_cool.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/asio_glue.h"
#include "proxy/byte_order.h"

namespace quarn {

namespace asio = boost::asio;

namespace mux_cool {

std::vector<std::uint8_t> frame(std::uint16_t id, std::uint8_t status, std::uint8_t option,
                                std::span<const std::uint8_t> destination, std::span<const std::uint8_t> data) {
  const bool opens = status == kStatusNew;
  const std::size_t meta = opens ? 5 + destination.size() : 4;
  std::vector<std::uint8_t> out;
  out.reserve(2 + meta + (option & kOptionData ? 2 + data.size() : 0));
  out.push_back(static_cast<std::uint8_t>(meta >> 8));
  out.push_back(static_cast<std::uint8_t>(meta));
  out.push_back(static_cast<std::uint8_t>(id >> 8));
  out.push_back(static_cast<std::uint8_t>(id));
  out.push_back(status);
  out.push_back(option);
  if (opens) {
    out.push_back(kNetworkTcp);
    out.insert(out.end(), destination.begin(), destination.end());
  }
  if (option & kOptionData) {
    out.push_back(static_cast<std::uint8_t>(data.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

namespace {

// A 2-byte length field cut by the end of the stream reads as the kind's
// own text; inside a body the stream's "early eof" stays.
std::string length_error(const IoError& e) {
  if (e.kind() == IoErrorKind::UnexpectedEof) return IoError(IoErrorKind::UnexpectedEof).to_string();
  return e.to_string();
}

class Reader final : public mux::FrameReader {
 public:
  Task<Result<mux::ReadEvent, std::string>> read(ProxyConn& lower) override {
    using Out = Result<mux::ReadEvent, std::string>;
    std::array<std::uint8_t, 2> two;
    auto got = co_await read_exact(lower, two);
    if (!got) co_return Out(unexpected("Mux.Cool read metadata: " + length_error(got.error())));
    const std::size_t meta = be16(two.data());
    if (meta < kMinMetadata || meta > kMaxMetadata) {
      co_return Out(unexpected(fmt::format("Mux.Cool invalid metadata length {}", meta)));
    }
    got = co_await read_exact(lower, ByteSpan(meta_.data(), meta));
    if (!got) co_return Out(unexpected("Mux.Cool read metadata body: " + got.error().to_string()));
    mux::ReadEvent event;
    event.id = be16(meta_.data());
    const std::uint8_t status = meta_[2];
    const std::uint8_t option = meta_[3];
    if (option & kOptionData) {
      got = co_await read_exact(lower, two);
      if (!got) co_return Out(unexpected("Mux.Cool read payload length: " + length_error(got.error())));
      event.data.resize(be16(two.data()));
      got = co_await read_exact(lower, event.data);
      if (!got) co_return Out(unexpected("Mux.Cool read payload: " + got.error().to_string()));
    }
    switch (status) {
      case kStatusKeep: event.kind = mux::ReadEvent::Kind::Data; break;
      case kStatusEnd:
        if (option & kOptionError) {
          event.kind = mux::ReadEvent::Kind::Error;
          event.reason = "Mux.Cool peer ended the session with an error";
        } else {
          event.kind = mux::ReadEvent::Kind::End;
        }
        break;
      case kStatusNew:
      case kStatusKeepAlive: event.kind = mux::ReadEvent::Kind::Ignore; break;
      default: co_return Out(unexpected(fmt::format("Mux.Cool unknown status {}", status)));
    }
    co_return Out(std::move(event));
  }

 private:
  std::array<std::uint8_t, kMaxMetadata> meta_{};
};

}  // namespace

std::unique_ptr<mux::FrameReader> make_reader() { return std::make_unique<Reader>(); }

mux::Options options() {
  mux::Options o;
  o.frame_queue = 1024;
  o.session_queue = 64;
  o.write_failed_prefix = "Mux.Cool write: ";
  o.writer_closed = "Mux.Cool writer closed";
  o.overflow = "Mux.Cool session overflowed";
  o.overflow_end_frame = [](std::uint32_t id) {
    return frame(static_cast<std::uint16_t>(id), kStatusEnd, kOptionError, {}, {});
  };
  return o;
}

}  // namespace mux_cool

// ---- Sessions -----------------------------------------------------------------------

// What the session shares with its initial timer.
struct MuxCoolConn::Shared {
  std::mutex mutex;
  bool new_sent = false;
  bool closed = false;   // shut down, or ended by the peer
  bool dropped = false;
  std::uint16_t id = 0;
  std::vector<std::uint8_t> destination;
  std::weak_ptr<mux::MuxCore> core;
  std::unique_ptr<asio::steady_timer> timer;  // touched on the opener's executor

  // Marks the session announced; the bare new frame when it was not.
  std::vector<std::uint8_t> announce_locked() {
    if (new_sent) return {};
    new_sent = true;
    return mux_cool::frame(id, mux_cool::kStatusNew, 0, destination, {});
  }
};

namespace {

IoError broken(const char* text) { return IoError(IoErrorKind::BrokenPipe, text); }

}  // namespace

QResult<std::unique_ptr<MuxCoolConn>> MuxCoolConn::open(std::shared_ptr<mux::MuxCore> core,
                                                        std::shared_ptr<std::atomic<std::uint16_t>> next_id,
                                                        std::vector<std::uint8_t> destination) {
  for (int draw = 0; draw < 65535; ++draw) {
    if (!core->alive()) return fail(QuarnError::proxy("vless: Mux.Cool worker is closed"));
    const auto id = static_cast<std::uint16_t>(next_id->fetch_add(1) + 1);
    if (id == 0) continue;
    if (auto link = core->add_session(id)) {
      return std::make_unique<MuxCoolConn>(std::move(core), std::move(*link), std::move(destination));
    }
  }
  if (!core->alive()) return fail(QuarnError::proxy("vless: Mux.Cool worker is closed"));
  return fail(QuarnError::proxy("vless: no Mux.Cool session IDs"));
}

MuxCoolConn::MuxCoolConn(std::shared_ptr<mux::MuxCore> core, mux::SessionLink link,
                         std::vector<std::uint8_t> destination)
    : core_(std::move(core)), shared_(std::make_shared<Shared>()), reader_(std::move(link.inbound)) {
  shared_->id = static_cast<std::uint16_t>(link.id);
  shared_->destination = std::move(destination);
  shared_->core = core_;
}

MuxCoolConn::~MuxCoolConn() {
  core_->remove_session(shared_->id);
  core_->session_dropped();
  std::lock_guard<std::mutex> g(shared_->mutex);
  shared_->dropped = true;
  if (shared_->timer) shared_->timer->cancel();
  // The server's side of the session ends with it.
  if (shared_->new_sent && !shared_->closed) {
    core_->push(mux_cool::frame(shared_->id, mux_cool::kStatusEnd, 0, {}, {}));
  }
}

std::uint16_t MuxCoolConn::id() const noexcept { return shared_->id; }

Task<IoResult<std::size_t>> MuxCoolConn::poll_read(ByteSpan buf) {
  if (buf.empty()) co_return std::size_t{0};
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  {
    // The first read arms the announcement: a session whose application
    // waits for the server still reaches it after the initial timeout.
    std::lock_guard<std::mutex> g(shared_->mutex);
    if (!shared_->new_sent && !shared_->timer) {
      shared_->timer = std::make_unique<asio::steady_timer>(ex, mux_cool::kInitialTimeout);
      shared_->timer->async_wait([weak = std::weak_ptr<Shared>(shared_)](const boost::system::error_code& ec) {
        if (ec) return;
        auto s = weak.lock();
        if (!s) return;
        std::lock_guard<std::mutex> g2(s->mutex);
        if (s->dropped) return;
        auto core = s->core.lock();
        auto bare = s->announce_locked();
        if (core && !bare.empty()) core->push(std::move(bare));
      });
    }
  }
  const bool was_ended = reader_.ended();
  auto r = co_await reader_.read(buf);
  if (!was_ended && reader_.ended()) {
    std::lock_guard<std::mutex> g(shared_->mutex);
    shared_->closed = true;
  }
  co_return r;
}

Task<IoResult<std::size_t>> MuxCoolConn::poll_write(ConstByteSpan data) {
  std::uint8_t status = mux_cool::kStatusKeep;
  {
    std::lock_guard<std::mutex> g(shared_->mutex);
    if (shared_->closed) co_return unexpected(broken("Mux.Cool session is closed"));
    if (data.empty()) co_return std::size_t{0};
    if (!shared_->new_sent) {
      status = mux_cool::kStatusNew;
      shared_->new_sent = true;
    }
    if (shared_->timer) shared_->timer->cancel();
  }
  const std::size_t n = std::min(data.size(), mux_cool::kMaxData);
  mux::Outbound frame{mux_cool::frame(shared_->id, status, mux_cool::kOptionData, shared_->destination,
                                      data.first(n)),
                      {}};
  if (!co_await core_->send(std::move(frame))) co_return unexpected(broken("Mux.Cool physical writer closed"));
  co_return n;
}

Task<IoResult<void>> MuxCoolConn::poll_flush() { co_return IoResult<void>{}; }

Task<IoResult<void>> MuxCoolConn::poll_shutdown() {
  std::lock_guard<std::mutex> g(shared_->mutex);
  if (shared_->closed) co_return IoResult<void>{};
  if (shared_->timer) shared_->timer->cancel();
  auto bare = shared_->announce_locked();
  bool queued = bare.empty() || core_->push(std::move(bare));
  queued = queued && core_->push(mux_cool::frame(shared_->id, mux_cool::kStatusEnd, 0, {}, {}));
  shared_->closed = true;
  if (!queued) co_return unexpected(broken("Mux.Cool physical writer closed"));
  co_return IoResult<void>{};
}

// ---- Pool ----------------------------------------------------------------------------

MuxCoolPool::MuxCoolPool(std::uint64_t max_connections, std::uint64_t max_streams)
    : max_connections_(std::max<std::uint64_t>(max_connections, 1)),
      max_streams_(std::max<std::uint64_t>(max_streams, 1)) {}

std::size_t MuxCoolPool::connections() const {
  std::lock_guard<std::mutex> g(list_mutex_);
  return workers_.size();
}

Task<QResult<ConnPtr>> MuxCoolPool::open(std::vector<std::uint8_t> destination, const Dial& dial) {
  AsyncMutex::Guard hold = co_await lock_.lock();
  if (!hold) co_return fail(QuarnError::io(io_error_from(asio::error::operation_aborted)));
  {
    std::lock_guard<std::mutex> g(list_mutex_);
    std::erase_if(workers_, [](const Worker& w) { return !w.core->alive() && w.core->active_sessions() == 0; });
  }
  std::uint64_t alive = 0;
  for (const Worker& w : workers_) {
    if (!w.core->alive()) continue;
    ++alive;
    if (w.core->active_sessions() >= max_streams_) continue;
    auto session = MuxCoolConn::open(w.core, w.next_id, std::move(destination));
    if (!session) co_return fail(std::move(session).error());
    ConnPtr out = std::move(*session);
    co_return std::move(out);
  }
  if (alive >= max_connections_) {
    co_return fail(QuarnError::proxy(fmt::format("vless: Mux.Cool capacity reached ({} connections x {} streams)",
                                                 max_connections_, max_streams_)));
  }
  auto physical = co_await dial();
  if (!physical) co_return fail(std::move(physical).error());
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  Worker w{mux::MuxCore::start(std::move(*physical), mux_cool::make_reader(), mux_cool::options(), ex),
           std::make_shared<std::atomic<std::uint16_t>>(0)};
  auto session = MuxCoolConn::open(w.core, w.next_id, std::move(destination));
  if (!session) co_return fail(std::move(session).error());
  {
    std::lock_guard<std::mutex> g(list_mutex_);
    workers_.push_back(std::move(w));
  }
  ConnPtr out = std::move(*session);
  co_return std::move(out);
}

}  // namespace quarn
