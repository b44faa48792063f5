#include "transport/xhttp.h"

#include <array>
#include <chrono>
#include <cstring>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/channel.h"
#include "common/oneshot.h"
#include "common/random.h"
#include "common/strand.h"
#include "common/wake_signal.h"
#include "http/codec.h"
#include "transport/request_target.h"

namespace quarn::transport {

namespace asio = boost::asio;

std::uint32_t XhttpRange::random() const noexcept {
  return static_cast<std::uint32_t>(random_between(min, max));
}

std::vector<H2HeaderRef> XhttpRequest::refs() const {
  std::vector<H2HeaderRef> out;
  out.reserve(4 + headers.size());
  out.push_back({":method", method});
  out.push_back({":scheme", "https"});
  out.push_back({":authority", authority});
  out.push_back({":path", path});
  for (const auto& h : headers) out.push_back({h.name, h.value});
  return out;
}

namespace {

// Headers that name properties of an HTTP/1 connection; HTTP/2 forbids them.
bool connection_specific(std::string_view name) noexcept {
  for (std::string_view n : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}) {
    if (name == n) return true;
  }
  return false;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void set_header(H2Headers& headers, std::string_view name, std::string value) {
  for (auto& h : headers) {
    if (h.name == name) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::string(name), std::move(value)});
}

}  // namespace

TResult<XhttpRequest> XhttpSettings::build_request(std::string_view method, std::string_view suffix, bool grpc,
                                                   std::optional<std::size_t> content_length) const {
  XhttpRequest req;
  req.method = std::string(method);
  req.authority = authority_;
  req.path = path_;
  req.path += suffix;
  if (query_) {
    req.path += '?';
    req.path += *query_;
  }
  if (!valid_target_bytes(req.path)) {
    return transport_fail(TransportError::config("xhttp: invalid request URI: invalid uri character"));
  }
  bool has_referer = false;
  for (const auto& [name, value] : config_.headers) {
    std::string n = lower(name);
    if (connection_specific(n)) continue;
    has_referer = has_referer || n == "referer";
    req.headers.push_back({std::move(n), value});
  }
  if (!has_referer) {
    std::string referer = "https://" + authority_ + path_;
    referer += query_ ? "?" + *query_ + "&x_padding=" : std::string("?x_padding=");
    referer.append(config_.padding.random(), 'X');
    if (!valid_header_value(referer)) {
      return transport_fail(TransportError::config("xhttp: invalid Referer header: failed to parse header value"));
    }
    req.headers.push_back({"referer", std::move(referer)});
  }
  if (grpc && !config_.no_grpc_header) set_header(req.headers, "content-type", "application/grpc");
  if (content_length) set_header(req.headers, "content-length", std::to_string(*content_length));
  return req;
}

TResult<std::shared_ptr<const XhttpLayer>> XhttpLayer::create(XhttpConfig config) {
  auto s = std::make_shared<XhttpSettings>();
  if (config.host.empty() || !valid_authority(config.host)) {
    return transport_fail(TransportError::config(fmt::format(
        "xhttp: invalid authority `{}`: {}", config.host, config.host.empty() ? "empty string" : "invalid uri character")));
  }
  s->authority_ = config.host;
  std::string_view path = config.path;
  if (const auto q = path.find('?'); q != std::string_view::npos) {
    s->query_ = std::string(path.substr(q + 1));
    path = path.substr(0, q);
  }
  std::string normal(path);
  if (normal.empty() || normal.front() != '/') normal.insert(0, "/");
  if (normal.back() != '/') normal += '/';
  const std::string whole = s->query_ ? normal + "?" + *s->query_ : normal;
  if (!valid_target_bytes(whole)) {
    return transport_fail(
        TransportError::config(fmt::format("xhttp: invalid path `{}`: invalid uri character", config.path)));
  }
  s->path_ = std::move(normal);
  const std::pair<std::string_view, const XhttpRange*> ranges[] = {{"x-padding-bytes", &config.padding},
                                                                   {"sc-max-each-post-bytes", &config.upload_size},
                                                                   {"sc-min-posts-interval-ms", &config.upload_interval_ms}};
  for (const auto& [key, r] : ranges) {
    if (r->min > r->max) {
      return transport_fail(
          TransportError::config(fmt::format("xhttp: {} minimum {} exceeds maximum {}", key, r->min, r->max)));
    }
  }
  if (config.upload_size.min == 0) {
    return transport_fail(TransportError::config("xhttp: sc-max-each-post-bytes must be greater than zero"));
  }
  if (config.upload_interval_ms.max == 0) {
    return transport_fail(TransportError::config("xhttp: sc-min-posts-interval-ms must be greater than zero"));
  }
  s->config_ = std::move(config);
  return std::make_shared<const XhttpLayer>(std::move(s));
}

namespace {

// The first failure of the connection or of a background request.
class BackgroundSlot {
 public:
  void set(const IoError& e) {
    std::lock_guard<std::mutex> g(mutex_);
    if (!error_) error_ = e;
  }
  std::optional<IoError> get() const {
    std::lock_guard<std::mutex> g(mutex_);
    return error_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<IoError> error_;
};
using SlotPtr = std::shared_ptr<BackgroundSlot>;

IoError other(std::string text) { return IoError(IoErrorKind::Other, std::move(text)); }

// "204 No Content"
std::string status_text(int status) {
  const auto reason = status >= 0 && status <= 999 ? http::reason_phrase(static_cast<std::uint16_t>(status))
                                                   : std::string_view();
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

std::string new_session_id() {
  std::array<std::uint8_t, 16> raw{};
  random_fill(ByteSpan(raw.data(), raw.size()));
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : raw) out += fmt::format("{:02x}", b);
  return out;
}

// Reads a response body to its end; each read releases its flow-control
// credit.
Task<IoResult<void>> drain(H2Stream& stream) {
  std::array<std::uint8_t, 4096> buf;
  for (;;) {
    auto n = co_await stream.poll_read(ByteSpan(buf.data(), buf.size()));
    if (!n) co_return unexpected(std::move(n).error());
    if (*n == 0) co_return IoResult<void>{};
  }
}

// ---- Packet-up uploader -------------------------------------------------------------------

struct Command {
  enum class Kind : std::uint8_t { Data, Flush, Close };
  Kind kind = Kind::Data;
  std::vector<std::uint8_t> data;
  OneshotSender<IoResult<void>> reply;
};

constexpr std::size_t kQueueCapacity = 32;

class Uploader {
 public:
  Uploader(std::shared_ptr<const XhttpSettings> settings, std::shared_ptr<H2Session> session, std::string session_id,
           Receiver<Command> commands, SlotPtr slot)
      : settings_(std::move(settings)),
        session_(std::move(session)),
        session_id_(std::move(session_id)),
        commands_(std::move(commands)),
        slot_(std::move(slot)) {}

  static Task<void> run(std::unique_ptr<Uploader> self) {
    auto outcome = co_await self->loop();
    if (!outcome) self->slot_->set(outcome.error());
  }

 private:
  using Clock = std::chrono::steady_clock;

  Task<IoResult<void>> loop() {
    const std::size_t limit = settings_->config().upload_size.random();
    const auto delay = std::chrono::milliseconds(settings_->config().upload_interval_ms.random());
    std::optional<Clock::time_point> deadline;
    WakeSignal signal;
    for (;;) {
      std::optional<Command> cmd;
      TryRecv got;
      for (;;) {
        commands_.register_waker(signal.waker());
        got = commands_.try_recv(cmd);
        if (got != TryRecv::Empty) break;
        WakeSignal::Outcome woke;
        if (deadline) {
          woke = co_await signal.wait_until(*deadline);
        } else {
          woke = co_await signal.wait();
        }
        if (woke == WakeSignal::Outcome::TimedOut) break;
        if (woke == WakeSignal::Outcome::Cancelled) co_return IoResult<void>{};
      }
      if (got == TryRecv::Empty) {  // the batching delay ran out
        deadline.reset();
        if (auto r = co_await send_buffered(limit); !r) co_return r;
        continue;
      }
      if (got == TryRecv::Disconnected) co_return co_await send_buffered(limit);
      switch (cmd->kind) {
        case Command::Kind::Data: {
          const bool was_empty = buffer_.size() == start_;
          buffer_.insert(buffer_.end(), cmd->data.begin(), cmd->data.end());
          bool sent = false;
          while (buffer_.size() - start_ >= limit) {
            if (auto r = co_await send_next(limit); !r) co_return r;
            sent = true;
          }
          if (buffer_.size() == start_) {
            deadline.reset();
          } else if (sent || was_empty) {
            deadline = Clock::now() + delay;
          }
          break;
        }
        case Command::Kind::Flush: {
          deadline.reset();
          auto r = co_await send_buffered(limit);
          cmd->reply.send(r);
          if (!r) co_return r;
          break;
        }
        case Command::Kind::Close: {
          auto r = co_await send_buffered(limit);
          cmd->reply.send(r);
          co_return r;
        }
      }
    }
  }

  Task<IoResult<void>> send_buffered(std::size_t limit) {
    while (buffer_.size() > start_) {
      if (auto r = co_await send_next(limit); !r) co_return r;
    }
    buffer_.clear();
    start_ = 0;
    co_return IoResult<void>{};
  }

  // Posts the next min(limit, buffered) bytes.
  Task<IoResult<void>> send_next(std::size_t limit) {
    const std::size_t n = std::min(limit, buffer_.size() - start_);
    auto r = co_await send_packet(ConstByteSpan(buffer_.data() + start_, n), next_seq_);
    if (!r) co_return r;
    ++next_seq_;
    start_ += n;
    if (start_ == buffer_.size()) {
      buffer_.clear();
      start_ = 0;
    } else if (start_ >= limit) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
    co_return IoResult<void>{};
  }

  Task<IoResult<void>> send_packet(ConstByteSpan chunk, std::uint64_t seq) {
    auto req = settings_->build_request("POST", session_id_ + "/" + std::to_string(seq), false, chunk.size());
    if (!req) co_return unexpected(other(req.error().message()));
    const auto refs = req->refs();
    auto stream = co_await session_->open_stream(refs, false);
    if (!stream) co_return unexpected(as_tunnel_error(stream.error()));
    H2Stream& s = **stream;
    auto w = co_await write_all(s, chunk);
    if (w) w = co_await s.poll_shutdown();
    if (!w) co_return unexpected(as_tunnel_error(w.error()));
    auto head = co_await s.wait_response();
    if (!head) co_return unexpected(as_tunnel_error(head.error()));
    if (s.response().status != 200) {
      co_return unexpected(other(fmt::format("xhttp: packet {} returned HTTP {}", seq, status_text(s.response().status))));
    }
    auto body = co_await drain(s);
    if (!body) co_return unexpected(as_tunnel_error(body.error()));
    co_return body;
  }

  std::shared_ptr<const XhttpSettings> settings_;
  std::shared_ptr<H2Session> session_;
  std::string session_id_;
  Receiver<Command> commands_;
  SlotPtr slot_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;  // bytes of buffer_ already posted
  std::uint64_t next_seq_ = 0;
};

// ---- Stream-up upload watcher -------------------------------------------------------------

// Awaits the upload POST's response and drains it; a status other than 200
// or a failure goes into the slot. The stream resets the upload when it is
// dropped, which ends the wait.
Task<void> watch_upload(std::shared_ptr<H2Stream> upload, SlotPtr slot) {
  auto head = co_await upload->wait_response();
  if (!head) {
    slot->set(as_tunnel_error(head.error()));
    co_return;
  }
  if (upload->response().status != 200) {
    slot->set(other("xhttp: upload returned HTTP " + status_text(upload->response().status)));
    co_return;
  }
  if (auto body = co_await drain(*upload); !body) slot->set(as_tunnel_error(body.error()));
}

// HTTP/2 error code CANCEL.
constexpr std::uint32_t kCancel = 0x8;

Task<void> reset_upload(std::shared_ptr<H2Stream> upload) { co_await upload->reset(kCancel); }

// ---- The stream -----------------------------------------------------------------------------

class XhttpStream final : public ProxyConn {
 public:
  XhttpStream(SlotPtr slot, std::shared_ptr<H2Stream> download) : slot_(std::move(slot)), download_(std::move(download)) {}
  ~XhttpStream() override {
    // The watcher shares the upload: reset it, so that the watcher's wait
    // ends and the last handle goes.
    if (watched_) asio::co_spawn(watcher_executor_, reset_upload(std::move(upload_)), asio::detached);
  }

  void set_upload(std::shared_ptr<H2Stream> upload) { upload_ = std::move(upload); }
  void set_packets(Sender<Command> commands) { commands_ = std::move(commands); }
  void set_watcher(asio::any_io_executor ex) {
    watcher_executor_ = std::move(ex);
    watched_ = true;
  }

  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override {
    if (auto e = slot_->get()) co_return unexpected(*e);
    if (!download_ok_) {
      auto head = co_await download_->wait_response();
      if (!head) co_return unexpected(as_tunnel_error(head.error()));
      if (download_->response().status != 200) {
        co_return unexpected(other("xhttp: download returned HTTP " + status_text(download_->response().status)));
      }
      download_ok_ = true;
    }
    auto n = co_await download_->poll_read(buf);
    if (!n) co_return unexpected(as_tunnel_error(n.error()));
    co_return n;
  }

  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override {
    if (auto e = slot_->get()) co_return unexpected(*e);
    if (upload_) {
      if (closed_) co_return io_fail(IoErrorKind::BrokenPipe, "xhttp: upload is closed");
      if (data.empty()) co_return std::size_t{0};
      auto n = co_await upload_->poll_write(data);
      if (!n) {
        if (stream_gone(n.error())) co_return io_fail(IoErrorKind::BrokenPipe, "xhttp: upload stream closed");
        co_return unexpected(as_tunnel_error(n.error()));
      }
      co_return n;
    }
    if (closed_) co_return io_fail(IoErrorKind::BrokenPipe, "xhttp: packet uploader is closed");
    if (data.empty()) co_return std::size_t{0};
    Command cmd;
    cmd.data.assign(data.begin(), data.end());
    if (!co_await commands_.send(std::move(cmd))) co_return unexpected(uploader_gone("xhttp: packet uploader closed"));
    co_return data.size();
  }

  Task<IoResult<void>> poll_flush() override {
    if (auto e = slot_->get()) co_return unexpected(*e);
    if (upload_) {
      if (closed_) co_return IoResult<void>{};
      auto r = co_await upload_->poll_flush();
      if (!r) co_return unexpected(as_tunnel_error(r.error()));
      co_return r;
    }
    if (closed_) co_return IoResult<void>{};
    co_return co_await ask_uploader(Command::Kind::Flush);
  }

  Task<IoResult<void>> poll_shutdown() override {
    if (closed_) co_return IoResult<void>{};
    closed_ = true;
    if (upload_) {
      auto r = co_await upload_->poll_shutdown();
      if (!r) co_return unexpected(as_tunnel_error(r.error()));
      co_return r;
    }
    co_return co_await ask_uploader(Command::Kind::Close);
  }

 private:
  IoError uploader_gone(std::string_view text) const {
    if (auto e = slot_->get()) return *e;
    return IoError(IoErrorKind::BrokenPipe, std::string(text));
  }

  // Sends a flush or close command and waits for its answer.
  Task<IoResult<void>> ask_uploader(Command::Kind kind) {
    auto [tx, rx] = make_oneshot<IoResult<void>>();
    Command cmd;
    cmd.kind = kind;
    cmd.reply = std::move(tx);
    if (!co_await commands_.send(std::move(cmd))) co_return unexpected(uploader_gone("xhttp: packet uploader closed"));
    auto answer = co_await rx.recv();
    if (!answer) co_return unexpected(uploader_gone("xhttp: packet uploader stopped before acknowledgement"));
    co_return std::move(*answer);
  }

  SlotPtr slot_;
  std::shared_ptr<H2Stream> download_;
  bool download_ok_ = false;
  std::shared_ptr<H2Stream> upload_;  // stream-up, stream-one
  Sender<Command> commands_;          // packet-up
  bool closed_ = false;
  asio::any_io_executor watcher_executor_;
  bool watched_ = false;
};

Task<TResult<std::shared_ptr<H2Stream>>> open(H2Session& session, const XhttpRequest& req, bool end_stream) {
  const auto refs = req.refs();
  auto s = co_await session.open_stream(refs, end_stream);
  if (!s) co_return transport_fail(TransportError::xhttp(s.error().to_string()));
  co_return std::shared_ptr<H2Stream>(std::move(*s));
}

}  // namespace

Task<TResult<ConnPtr>> XhttpLayer::connect(ConnPtr lower) const {
  const XhttpSettings& s = *settings_;
  auto slot = std::make_shared<BackgroundSlot>();
  H2SessionOptions options;
  options.on_closed = [slot](const std::string& end_error) {
    if (!end_error.empty()) slot->set(other(end_error));
  };
  auto started = co_await H2Session::start(std::move(lower), std::move(options));
  if (!started) co_return transport_fail(TransportError::xhttp(started.error().to_string()));
  std::shared_ptr<H2Session> session = std::move(*started);
  const std::string session_id = new_session_id();

  if (s.mode() == XhttpMode::StreamOne) {
    auto req = s.build_request("POST", "", true, std::nullopt);
    if (!req) co_return transport_fail(req.error());
    auto one = co_await open(*session, *req, false);
    if (!one) co_return transport_fail(one.error());
    auto stream = std::make_unique<XhttpStream>(slot, *one);
    stream->set_upload(std::move(*one));
    co_return ConnPtr(std::move(stream));
  }

  auto get = s.build_request("GET", session_id, false, std::nullopt);
  if (!get) co_return transport_fail(get.error());
  auto download = co_await open(*session, *get, true);
  if (!download) co_return transport_fail(download.error());
  auto stream = std::make_unique<XhttpStream>(slot, std::move(*download));
  const auto ex = fresh_strand(co_await asio::this_coro::executor);

  if (s.mode() == XhttpMode::StreamUp) {
    auto post = s.build_request("POST", session_id, true, std::nullopt);
    if (!post) co_return transport_fail(post.error());
    auto upload = co_await open(*session, *post, false);
    if (!upload) co_return transport_fail(upload.error());
    asio::co_spawn(ex, watch_upload(*upload, slot), asio::detached);
    stream->set_upload(std::move(*upload));
    stream->set_watcher(ex);
    co_return ConnPtr(std::move(stream));
  }

  auto [tx, rx] = make_channel<Command>(kQueueCapacity);
  auto uploader = std::make_unique<Uploader>(settings_, std::move(session), session_id, std::move(rx), slot);
  asio::co_spawn(ex, Uploader::run(std::move(uploader)), asio::detached);
  stream->set_packets(std::move(tx));
  co_return ConnPtr(std::move(stream));
}

}  // namespace quarn::transport
