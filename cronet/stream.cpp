// Cronet bidirectional streams: the callbacks, terminal handling, the
// read and write hand-overs and the byte stream over them.

#include "cronet/stream.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "cronet/route.h"

namespace quarn::cronet {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kStallAfter{50};
constexpr std::size_t kSmallRequest = 32768;

std::string handle_text(const void* p) { return fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(p)); }

std::string stream_text(StreamState& state) {
  std::shared_lock lock(state.native_mutex);
  return handle_text(state.native);
}

// The state behind a stream's annotation, or nullptr.
std::shared_ptr<StreamState> state_of(bidirectional_stream* stream) {
  if (stream == nullptr || stream->annotation == nullptr) return nullptr;
  return *static_cast<std::shared_ptr<StreamState>*>(stream->annotation);
}

void on_stream_ready(bidirectional_stream*) {}

void on_response_headers(bidirectional_stream* stream, const bidirectional_stream_header_array* headers,
                         const char* protocol) {
  auto state = state_of(stream);
  if (!state) return;
  Response response;
  if (headers != nullptr && headers->headers != nullptr) {
    for (std::size_t i = 0; i < headers->count; ++i) {
      response.headers.emplace_back(c_string_lossy(headers->headers[i].key), c_string_lossy(headers->headers[i].value));
    }
  }
  response.protocol = c_string_lossy(protocol);
  if (!response.protocol.empty()) {
    std::lock_guard lock(state->protocol_mutex);
    state->negotiated = response.protocol;
  }
  std::lock_guard lock(state->sender_mutex);
  if (state->sender) state->sender.send(std::move(response));
}

void warn_stall(std::string_view message, Clock::duration elapsed, std::string_view count_key, std::int64_t count,
                const std::string& stream) {
  log::emit(log::Level::Warn, kLogTarget, message,
            {log::field("elapsed", format_duration(elapsed)), log::field(count_key, count), log::field("stream", stream)});
}

void on_read_completed(bidirectional_stream* stream, char*, int bytes) {
  auto state = state_of(stream);
  if (!state) return;
  if (stall_diagnostics_enabled()) {
    std::optional<Clock::time_point> started;
    {
      std::lock_guard lock(state->read_started_mutex);
      started = std::exchange(state->read_started, std::nullopt);
    }
    if (started && Clock::now() - *started >= kStallAfter) {
      warn_stall("Cronet native read callback was delayed", Clock::now() - *started, "bytes_read", bytes,
                 stream_text(*state));
    }
  }
  Waker waker;
  if (bytes > 0) {
    bool violated = false;
    {
      std::lock_guard lock(state->read_mutex);
      violated = state->data_ready;
      state->data_ready = true;
      state->chunk_length = std::min<std::size_t>(static_cast<std::size_t>(bytes), state->read_buffer.capacity);
      if (!violated) waker = std::exchange(state->reader, Waker());
    }
    if (violated) {
      state->finish(unexpected(CronetError::config("Cronet read backpressure invariant violated")));
      return;
    }
  } else {
    state->read_busy.store(false);
    std::lock_guard lock(state->read_mutex);
    if (state->read_end == StreamState::ReadEnd::None) {
      if (bytes == 0) {
        state->read_end = StreamState::ReadEnd::Eof;
      } else {
        state->read_end = StreamState::ReadEnd::Error;
        state->read_error = IoError(IoErrorKind::Other, fmt::format("Cronet read callback returned {}", bytes));
      }
    }
    waker = std::exchange(state->reader, Waker());
  }
  waker.wake();
}

void on_write_completed(bidirectional_stream* stream, const char*) {
  auto state = state_of(stream);
  if (!state) return;
  std::lock_guard lock(state->write_mutex);
  if (!state->pending_write) return;
  StreamState::PendingWrite w = std::move(*state->pending_write);
  state->pending_write.reset();
  if (w.started && Clock::now() - *w.started >= kStallAfter) {
    warn_stall("Cronet native write callback was delayed", Clock::now() - *w.started, "length",
               static_cast<std::int64_t>(w.length), stream_text(*state));
  }
  state->complete_write_slot(std::move(w.buffer), w.length);
}

void on_response_trailers(bidirectional_stream*, const bidirectional_stream_header_array*) {}

void on_succeeded(bidirectional_stream* stream) {
  if (auto state = state_of(stream)) state->finish({});
}

void on_failed(bidirectional_stream* stream, int net_error) {
  auto state = state_of(stream);
  if (!state) return;
  if (state->label) {
    std::lock_guard lock(state->protocol_mutex);
    log::emit(log::Level::Warn, kLogTarget, format_stream_failure(*state, state->negotiated, net_error));
  } else {
    log::emit(log::Level::Warn, kLogTarget, "Cronet bidirectional stream failed",
              {log::field("stream", stream_text(*state)), log::field("net_error", net_error)});
  }
  state->finish(unexpected(CronetError::net(net_error)));
}

void on_canceled(bidirectional_stream* stream) {
  if (auto state = state_of(stream)) state->finish(unexpected(CronetError::canceled()));
}

std::string normalised_protocol(std::string_view p) {
  if (p.empty()) return {};
  const std::string lower = ascii_lower(p);
  if (lower == "h2") return "H2";
  if (lower.starts_with("h3")) return "H3";
  std::string upper(p);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

}  // namespace

bidirectional_stream_callback STREAM_CALLBACKS = {
    &on_stream_ready, &on_response_headers, &on_read_completed, &on_write_completed,
    &on_response_trailers, &on_succeeded, &on_failed, &on_canceled,
};

// ---- State ----------------------------------------------------------------------------------

StreamState::StreamState(std::optional<StreamLabel> l, Engine e)
    : label(std::move(l)), engine(std::move(e)), read_buffer(engine->take_read_buffer(kSmallReadBuffer)) {}

StreamState::~StreamState() {
  if (read_buffer.capacity != 0) engine->release_read_buffer(std::move(read_buffer));
}

void* StreamState::annotation_for(const std::shared_ptr<StreamState>& state) {
  return new std::shared_ptr<StreamState>(state);
}

void StreamState::release_annotation(void* annotation) {
  if (annotation == nullptr || annotation_released_.exchange(true)) return;
  delete static_cast<std::shared_ptr<StreamState>*>(annotation);
}

void StreamState::complete_write_slot(std::vector<char> buffer, IoResult<std::size_t> result) {
  {
    std::lock_guard lock(spare_mutex);
    buffer.clear();
    spare = std::move(buffer);
  }
  Waker w;
  {
    std::lock_guard lock(completion_mutex);
    write_result = std::move(result);
    w = std::exchange(writer, Waker());
  }
  w.wake();
}

void StreamState::finish(const Result<void, CronetError>& result) {
  if (finished_.exchange(true)) return;
  if (log::enabled(log::Level::Debug, kLogTarget)) {
    log::emit(log::Level::Debug, kLogTarget, "Cronet bidirectional stream reached terminal callback",
              {log::field("result", result ? std::string("Ok(())") : "Err(" + result.error().debug() + ")"),
               log::field("stream", stream_text(*this))});
  }
  read_busy.store(false);
  {
    std::lock_guard lock(sender_mutex);
    if (sender) {
      CronetError e = CronetError::no_response();
      if (!result) {
        const auto k = result.error().kind();
        e = k == CronetError::Kind::Net || k == CronetError::Kind::Canceled ? result.error()
                                                                             : CronetError::config(result.error().display());
      }
      sender.send(unexpected(std::move(e)));
    }
  }
  Waker w;
  {
    std::lock_guard lock(read_mutex);
    if (read_end == ReadEnd::None) {
      if (result) {
        read_end = ReadEnd::Eof;
      } else {
        read_end = ReadEnd::Error;
        read_error = IoError(IoErrorKind::Other, result.error().display());
      }
    }
    w = std::exchange(reader, Waker());
  }
  w.wake();
  {
    std::lock_guard lock(write_mutex);
    if (pending_write) {
      std::vector<char> buffer = std::move(pending_write->buffer);
      pending_write.reset();
      complete_write_slot(std::move(buffer),
                          result ? io_fail(IoErrorKind::UnexpectedEof, "Cronet stream ended during write")
                                 : io_fail(IoErrorKind::Other, result.error().display()));
    }
  }
  bidirectional_stream* taken = nullptr;
  {
    std::unique_lock lock(native_mutex);
    taken = std::exchange(native, nullptr);
  }
  void* annotation = taken != nullptr ? taken->annotation : nullptr;
  if (taken != nullptr) bidirectional_stream_destroy(taken);
  // Cronet's reference goes last; the caller's copy keeps the state alive
  // until the callback returns.
  release_annotation(annotation);
}

void cancel_native(StreamState& state) {
  if (state.finished()) return;
  std::shared_lock lock(state.native_mutex);
  if (state.native != nullptr) bidirectional_stream_cancel(state.native);
}

// ---- Headers and failure texts --------------------------------------------------------------

Result<HeaderStorage, CronetError> HeaderStorage::create(const std::vector<std::pair<std::string, std::string>>& headers) {
  HeaderStorage s;
  s.texts_.reserve(headers.size() * 2);
  for (const auto& [name, value] : headers) {
    if (name.find('\0') != std::string::npos) return unexpected(CronetError::config("header name contains NUL"));
    if (value.find('\0') != std::string::npos) return unexpected(CronetError::config("header value contains NUL"));
    s.texts_.push_back(name);
    s.texts_.push_back(value);
  }
  s.entries_.resize(headers.size());
  for (std::size_t i = 0; i < headers.size(); ++i) {
    s.entries_[i] = {s.texts_[2 * i].c_str(), s.texts_[2 * i + 1].c_str()};
  }
  s.array_ = {s.entries_.size(), s.entries_.size(), s.entries_.data()};
  return s;
}

HeaderStorage::HeaderStorage(HeaderStorage&& o) noexcept
    : texts_(std::move(o.texts_)), entries_(std::move(o.entries_)), array_(o.array_) {
  // The strings moved with their buffers only when not short: point again.
  for (std::size_t i = 0; i < entries_.size(); ++i) entries_[i] = {texts_[2 * i].c_str(), texts_[2 * i + 1].c_str()};
  array_ = {entries_.size(), entries_.size(), entries_.data()};
}

std::string format_stream_failure(const StreamState& state, const std::string& negotiated, int net_error) {
  const StreamLabel empty;
  const StreamLabel& label = state.label ? *state.label : empty;
  const std::string protocol = normalised_protocol(negotiated.empty() ? label.protocol : negotiated);
  const std::string origin = label.via ? fmt::format("{} ({}, via {})", label.origin, *label.via, protocol)
                                       : fmt::format("{} (via {})", label.origin, protocol);
  return fmt::format("Cronet bidirectional stream failed from {} to {} | {} | net_error={}", origin, label.target,
                     net_error_name(net_error), net_error);
}

// ---- Byte stream ----------------------------------------------------------------------------

CronetStream::CronetStream(std::shared_ptr<StreamState> state) : state_(std::move(state)) {}

CronetStream::~CronetStream() { cancel_native(*state_); }

std::optional<IoResult<std::size_t>> CronetStream::try_read(ByteSpan buf) {
  if (buf.empty() || eos_) return std::size_t{0};
  auto& s = *state_;
  if (position_ < chunk_) {
    const std::size_t n = std::min(buf.size(), chunk_ - position_);
    std::memcpy(buf.data(), s.read_buffer.data.get() + position_, n);
    position_ += n;
    total_ += n;
    if (position_ == chunk_) {
      position_ = chunk_ = 0;
      s.read_busy.store(false);
    }
    return n;
  }
  std::lock_guard lock(s.read_mutex);
  if (s.data_ready) {
    s.data_ready = false;
    chunk_ = s.chunk_length;
    position_ = 0;
    return std::nullopt;  // the caller copies on the next round
  }
  if (s.read_end == StreamState::ReadEnd::Eof) {
    s.read_busy.store(false);
    eos_ = true;
    return std::size_t{0};
  }
  if (s.read_end == StreamState::ReadEnd::Error) {
    s.read_busy.store(false);
    return unexpected(s.read_error);
  }
  s.reader = read_signal_.waker();
  return std::nullopt;
}

std::optional<IoError> CronetStream::start_read() {
  auto& s = *state_;
  if (s.finished() || s.read_busy.exchange(true)) return std::nullopt;
  if (total_ >= kLargeReadsAfter && s.read_buffer.capacity < kLargeReadBuffer) {
    ReadBuffer old = std::exchange(s.read_buffer, s.engine->take_read_buffer(kLargeReadBuffer));
    s.engine->release_read_buffer(std::move(old));
  }
  std::shared_lock lock(s.native_mutex);
  if (s.native == nullptr) {
    s.read_busy.store(false);
    return IoError(IoErrorKind::NotConnected, "Cronet stream has no native handle");
  }
  if (stall_diagnostics_enabled()) {
    std::lock_guard g(s.read_started_mutex);
    s.read_started = Clock::now();
  }
  const std::size_t want = std::min(total_ < kLargeReadsAfter ? kSmallRequest : kLargeReadBuffer, s.read_buffer.capacity);
  const int r = bidirectional_stream_read(s.native, s.read_buffer.data.get(), static_cast<int>(want));
  if (r == 1) return std::nullopt;
  {
    std::lock_guard g(s.read_started_mutex);
    s.read_started.reset();
  }
  s.read_busy.store(false);
  return IoError(IoErrorKind::Other, fmt::format("Cronet read start failed with result {}", r));
}

Task<IoResult<std::size_t>> CronetStream::poll_read(ByteSpan buf) {
  while (true) {
    if (position_ < chunk_ || buf.empty() || eos_) {
      co_return *try_read(buf);
    }
    if (auto now = try_read(buf)) co_return std::move(*now);
    if (position_ < chunk_) continue;
    if (auto failed = start_read()) co_return unexpected(std::move(*failed));
    if (co_await read_signal_.wait() == WakeSignal::Outcome::Cancelled) {
      co_return io_fail(IoErrorKind::Interrupted, "Cronet read cancelled");
    }
  }
}

IoResult<void> CronetStream::start_write(ConstByteSpan data, bool eos) {
  auto& s = *state_;
  if (s.finished()) return io_fail(IoErrorKind::BrokenPipe, "Cronet stream is closed");
  std::shared_lock native_lock(s.native_mutex);
  if (s.native == nullptr) return io_fail(IoErrorKind::NotConnected, "Cronet stream has no native handle");
  std::lock_guard lock(s.write_mutex);
  if (s.pending_write) return io_fail(IoErrorKind::WouldBlock, "Cronet already has a write in flight");
  if (data.size() >= 2147483648ull) return io_fail(IoErrorKind::InvalidInput, "Cronet write too large");
  std::vector<char> buffer;
  {
    std::lock_guard g(s.spare_mutex);
    buffer = std::move(s.spare);
  }
  buffer.assign(reinterpret_cast<const char*>(data.data()), reinterpret_cast<const char*>(data.data()) + data.size());
  StreamState::PendingWrite& w = s.pending_write.emplace(StreamState::PendingWrite{});
  w.buffer = std::move(buffer);
  w.length = data.size();
  if (stall_diagnostics_enabled()) w.started = Clock::now();
  const int r = bidirectional_stream_write(s.native, w.buffer.data(), static_cast<int>(w.length), eos);
  if (r != 1) {
    std::vector<char> back = std::move(w.buffer);
    s.pending_write.reset();
    s.complete_write_slot(std::move(back), io_fail(IoErrorKind::Other, fmt::format("Cronet write start failed with result {}", r)));
  }
  write_pending_ = true;
  return {};
}

Task<IoResult<std::size_t>> CronetStream::collect_write() {
  auto& s = *state_;
  while (true) {
    {
      std::lock_guard lock(s.completion_mutex);
      if (s.write_result) {
        IoResult<std::size_t> r = std::move(*s.write_result);
        s.write_result.reset();
        write_pending_ = false;
        co_return r;
      }
      s.writer = write_signal_.waker();
    }
    if (co_await write_signal_.wait() == WakeSignal::Outcome::Cancelled) {
      co_return io_fail(IoErrorKind::Interrupted, "Cronet write cancelled");
    }
  }
}

Task<IoResult<std::size_t>> CronetStream::poll_write(ConstByteSpan data) {
  if (write_pending_) co_return co_await collect_write();
  if (data.empty()) co_return std::size_t{0};
  if (auto started = start_write(data, false); !started) co_return unexpected(std::move(started).error());
  co_return co_await collect_write();
}

Task<IoResult<std::size_t>> CronetStream::poll_write_vectored(std::span<const ConstByteSpan> bufs) {
  for (const auto& b : bufs) {
    if (!b.empty()) co_return co_await poll_write(b);
  }
  co_return co_await poll_write(ConstByteSpan());
}

Task<IoResult<void>> CronetStream::poll_flush() {
  if (!write_pending_) co_return IoResult<void>{};
  auto r = co_await collect_write();
  if (!r) co_return unexpected(std::move(r).error());
  co_return IoResult<void>{};
}

Task<IoResult<void>> CronetStream::poll_shutdown() {
  if (shut_down_) co_return IoResult<void>{};
  if (write_pending_) {
    auto r = co_await collect_write();
    if (!r) co_return unexpected(std::move(r).error());
  }
  if (!state_->finished()) {
    // Half-close: what is still in flight towards us keeps arriving.
    if (auto started = start_write(ConstByteSpan(), true); started) {
      auto r = co_await collect_write();
      if (!r && r.error().kind() == IoErrorKind::Interrupted) co_return unexpected(std::move(r).error());
    } else {
      cancel_native(*state_);
    }
  }
  shut_down_ = true;
  co_return IoResult<void>{};
}

}  // namespace quarn::cronet
