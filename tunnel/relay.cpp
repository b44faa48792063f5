#include "tunnel/relay.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/asio_glue.h"
#include "common/log.h"
#include "common/sigpipe.h"
#include "common/text.h"
#include "common/tuning.h"
#include "transport/socket_conn.h"
#include "tunnel/statistics.h"

#if defined(__linux__)
#include <malloc.h>
#endif

namespace quarn::tunnel {

namespace asio = boost::asio;

// ---- buffer pools ---------------------------------------------------------------

namespace {

struct MappedPair {
  std::uint8_t* base;
  std::size_t total;
  std::size_t upload;
};

// A free half of a fast pair whose other half is lent out.
struct FreeHalf {
  std::uint8_t* pair;
  bool second;
};

struct Pools {
  std::mutex system_direct_lock;
  std::vector<MappedPair> system_direct;
  std::mutex fast_lock;
  std::vector<std::uint8_t*> fast;
  // Halves of pairs split up for lending (at most one per pair: when both
  // are free the pair goes back to `fast`). Under fast_lock.
  std::vector<FreeHalf> fast_halves;
  std::mutex compact_lock;
  std::vector<std::uint8_t*> compact;
};

Pools& pools() {
  static Pools* p = new Pools();  // process-wide, never torn down
  return *p;
}

std::atomic<std::size_t> g_fast_pairs{0};
std::atomic<std::size_t> g_system_direct_pairs{0};
std::atomic<std::size_t> g_lent_buffers{0};

std::uint8_t* map_bytes(std::size_t n) {
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
}

bool reserve_slot(std::atomic<std::size_t>& counter, std::size_t limit) {
  std::size_t cur = counter.load(std::memory_order_relaxed);
  while (cur < limit) {
    if (counter.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

// A new fast pair while fewer than the limit exist (the caller holds the
// fast pool's lock), else null.
std::uint8_t* map_fast_pair() {
  if (!reserve_slot(g_fast_pairs, kMaxFastRelayPairs)) return nullptr;
  std::uint8_t* base = map_bytes(kFastRelayTotal);
  if (base == nullptr) g_fast_pairs.fetch_sub(1, std::memory_order_acq_rel);
  return base;
}

// A pooled or new zero-filled compact block.
std::uint8_t* take_compact_block() {
  Pools& p = pools();
  std::lock_guard g(p.compact_lock);
  if (!p.compact.empty()) {
    std::uint8_t* block = p.compact.back();
    p.compact.pop_back();
    return block;
  }
  auto* block = static_cast<std::uint8_t*>(std::calloc(1, 2 * kCompactRelayHalf));
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void return_compact_block(std::uint8_t* block) noexcept {
  Pools& p = pools();
  std::lock_guard g(p.compact_lock);
  if (p.compact.size() < kMaxIdleCompactBlocks) {
    p.compact.push_back(block);
  } else {
    std::free(block);
  }
}

}  // namespace

RelayBuffers RelayBuffers::acquire() {
  Pools& p = pools();
  RelayBuffers out;
  std::lock_guard fast_guard(p.fast_lock);
  if (!p.fast.empty()) {
    out.kind_ = Kind::Fast;
    out.base_ = p.fast.back();
    p.fast.pop_back();
    out.total_len_ = kFastRelayTotal;
    out.upload_len_ = kFastRelayHalf;
    return out;
  }
  if (std::uint8_t* base = map_fast_pair()) {
    out.kind_ = Kind::Fast;
    out.base_ = base;
    out.total_len_ = kFastRelayTotal;
    out.upload_len_ = kFastRelayHalf;
    return out;
  }
  // The fast pool's lock is held through this step too.
  out.kind_ = Kind::Compact;
  out.base_ = take_compact_block();
  out.total_len_ = 2 * kCompactRelayHalf;
  out.upload_len_ = kCompactRelayHalf;
  return out;
}

RelayBuffers RelayBuffers::acquire_system_direct() {
  Pools& p = pools();
  std::lock_guard guard(p.system_direct_lock);
  if (!p.system_direct.empty()) {
    const MappedPair m = p.system_direct.back();
    p.system_direct.pop_back();
    RelayBuffers out;
    out.kind_ = Kind::SystemDirect;
    out.base_ = m.base;
    out.total_len_ = m.total;
    out.upload_len_ = m.upload;
    return out;
  }
  auto sizes = initialize_system_direct_relay_buffer_sizes();
  if (sizes && reserve_slot(g_system_direct_pairs, kMaxSystemDirectRelayPairs)) {
    const std::size_t total = sizes->upload + sizes->download;
    if (std::uint8_t* base = map_bytes(total)) {
      RelayBuffers out;
      out.kind_ = Kind::SystemDirect;
      out.base_ = base;
      out.total_len_ = total;
      out.upload_len_ = sizes->upload;
      return out;
    }
    g_system_direct_pairs.fetch_sub(1, std::memory_order_acq_rel);
  }
  return acquire();
}

LentRelayBuffer LentRelayBuffer::borrow() {
  Pools& p = pools();
  LentRelayBuffer out;
  {
    std::lock_guard fast_guard(p.fast_lock);
    std::uint8_t* pair = nullptr;
    bool second = false;
    if (!p.fast_halves.empty()) {
      pair = p.fast_halves.back().pair;
      second = p.fast_halves.back().second;
      p.fast_halves.pop_back();
    } else {
      if (!p.fast.empty()) {
        pair = p.fast.back();
        p.fast.pop_back();
      } else {
        pair = map_fast_pair();
      }
      // The other half waits for the next borrower.
      if (pair != nullptr) p.fast_halves.push_back(FreeHalf{pair, true});
    }
    if (pair != nullptr) {
      out.kind_ = Kind::FastHalf;
      out.block_ = pair;
      out.data_ = second ? pair + kFastRelayHalf : pair;
      out.size_ = kFastRelayHalf;
    }
  }
  if (out.kind_ == Kind::None) {
    std::uint8_t* block = take_compact_block();
    out.kind_ = Kind::Compact;
    out.block_ = block;
    out.data_ = block;
    out.size_ = kCompactRelayHalf;
  }
  g_lent_buffers.fetch_add(1, std::memory_order_relaxed);
  return out;
}

void LentRelayBuffer::give_back() noexcept {
  Pools& p = pools();
  switch (kind_) {
    case Kind::FastHalf: {
      const bool second = data_ != block_;
      std::lock_guard g(p.fast_lock);
      auto it = std::find_if(p.fast_halves.begin(), p.fast_halves.end(),
                             [&](const FreeHalf& h) { return h.pair == block_; });
      if (it != p.fast_halves.end()) {
        // Both halves are free again: the pair is whole.
        *it = p.fast_halves.back();
        p.fast_halves.pop_back();
        p.fast.push_back(block_);
      } else {
        p.fast_halves.push_back(FreeHalf{block_, second});
      }
      break;
    }
    case Kind::Compact:
      return_compact_block(block_);
      break;
    case Kind::None:
      return;
  }
  g_lent_buffers.fetch_sub(1, std::memory_order_relaxed);
  kind_ = Kind::None;
  block_ = data_ = nullptr;
  size_ = 0;
}

LentRelayBuffer::LentRelayBuffer(LentRelayBuffer&& o) noexcept
    : kind_(o.kind_), block_(o.block_), data_(o.data_), size_(o.size_) {
  o.kind_ = Kind::None;
  o.block_ = o.data_ = nullptr;
  o.size_ = 0;
}

LentRelayBuffer& LentRelayBuffer::operator=(LentRelayBuffer&& o) noexcept {
  if (this != &o) {
    give_back();
    kind_ = o.kind_;
    block_ = o.block_;
    data_ = o.data_;
    size_ = o.size_;
    o.kind_ = Kind::None;
    o.block_ = o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

std::size_t lent_relay_buffers() noexcept { return g_lent_buffers.load(std::memory_order_relaxed); }

RelayBuffers::RelayBuffers(RelayBuffers&& o) noexcept
    : kind_(o.kind_), base_(o.base_), total_len_(o.total_len_), upload_len_(o.upload_len_) {
  o.kind_ = Kind::CheckedOut;
  o.base_ = nullptr;
}

RelayBuffers& RelayBuffers::operator=(RelayBuffers&& o) noexcept {
  if (this != &o) {
    release();
    kind_ = o.kind_;
    base_ = o.base_;
    total_len_ = o.total_len_;
    upload_len_ = o.upload_len_;
    o.kind_ = Kind::CheckedOut;
    o.base_ = nullptr;
  }
  return *this;
}

RelayBuffers::~RelayBuffers() { release(); }

void RelayBuffers::release() noexcept {
  Pools& p = pools();
  switch (kind_) {
    case Kind::Fast: {
      std::lock_guard g(p.fast_lock);
      p.fast.push_back(base_);
      break;
    }
    case Kind::SystemDirect: {
      std::lock_guard g(p.system_direct_lock);
      if (p.system_direct.size() < kMaxIdleSystemDirectRelayPairs) {
        p.system_direct.push_back(MappedPair{base_, total_len_, upload_len_});
      } else {
        ::munmap(base_, total_len_);
        g_system_direct_pairs.fetch_sub(1, std::memory_order_acq_rel);
      }
      break;
    }
    case Kind::Compact:
      return_compact_block(base_);
      break;
    case Kind::CheckedOut:
      break;
  }
  kind_ = Kind::CheckedOut;
  base_ = nullptr;
}

Result<std::pair<ByteSpan, ByteSpan>, std::string> RelayBuffers::split() noexcept {
  if (kind_ == Kind::CheckedOut || base_ == nullptr) {
    return Unexpected<std::string>{std::string("relay buffers are checked out")};
  }
  return std::pair<ByteSpan, ByteSpan>{ByteSpan(base_, upload_len_),
                                       ByteSpan(base_ + upload_len_, total_len_ - upload_len_)};
}

std::size_t allocated_fast_relay_buffer_pairs() noexcept { return g_fast_pairs.load(std::memory_order_relaxed); }
std::size_t idle_fast_relay_buffer_pairs() noexcept {
  Pools& p = pools();
  std::lock_guard g(p.fast_lock);
  return p.fast.size();
}
std::size_t allocated_system_direct_relay_buffer_pairs() noexcept {
  return g_system_direct_pairs.load(std::memory_order_relaxed);
}

std::uint64_t trim_relay_buffer_pools() {
  Pools& p = pools();
  std::uint64_t released = 0;
  {
    std::lock_guard g(p.fast_lock);
    for (auto* b : p.fast) ::munmap(b, kFastRelayTotal);
    released += p.fast.size() * kFastRelayTotal;
    g_fast_pairs.fetch_sub(p.fast.size(), std::memory_order_acq_rel);
    p.fast.clear();
    p.fast.shrink_to_fit();
  }
  {
    std::lock_guard g(p.system_direct_lock);
    for (const auto& m : p.system_direct) {
      ::munmap(m.base, m.total);
      released += m.total;
    }
    g_system_direct_pairs.fetch_sub(p.system_direct.size(), std::memory_order_acq_rel);
    p.system_direct.clear();
    p.system_direct.shrink_to_fit();
  }
  {
    std::lock_guard g(p.compact_lock);
    for (auto* b : p.compact) std::free(b);
    released += p.compact.size() * 2 * kCompactRelayHalf;
    p.compact.clear();
    p.compact.shrink_to_fit();
  }
#if defined(__linux__) && defined(__GLIBC__)
  const int trimmed = ::malloc_trim(0);
  log::emit(log::Level::Info, kRelayLogTarget, "allocator pressure relief completed",
            {log::field("released", trimmed)});
#endif
  return released;
}

// ---- environment switches -------------------------------------------------------------

namespace {

std::optional<std::string_view> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

bool canonical_digits(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
  }
  return !(v.size() > 1 && v[0] == '0');
}

constexpr std::string_view kDirectKibVar = "QUARN_DIRECT_RELAY_BUFFER_KIB";
constexpr std::string_view kUploadKibVar = "QUARN_DARWIN_SYSTEM_DIRECT_RELAY_UPLOAD_BUFFER_KIB";
constexpr std::string_view kFairnessVar = "QUARN_DARWIN_RELAY_FAIRNESS";
constexpr std::string_view kSystemOrderVar = "QUARN_DARWIN_SYSTEM_RELAY_ORDER";

}  // namespace

Result<std::size_t, std::string> parse_system_direct_relay_buffer_kib(std::string_view variable,
                                                                      std::optional<std::string_view> value,
                                                                      std::size_t default_bytes) {
  if (!value) return default_bytes;
  const std::string_view v = *value;
  if (canonical_digits(v) && v.size() <= 4) {
    const std::size_t n = std::stoul(std::string(v));
    if (n >= 4 && n <= 1024) return n * 1024;
  }
  return Unexpected<std::string>{fmt::format("{} must be a canonical integer number of KiB from {} through {}, got {}",
                                             variable, 4, 1024, quote_debug(v))};
}

Result<SystemDirectRelayBufferSizes, std::string> initialize_system_direct_relay_buffer_sizes() {
  static const Result<SystemDirectRelayBufferSizes, std::string> cell =
      []() -> Result<SystemDirectRelayBufferSizes, std::string> {
    auto download = parse_system_direct_relay_buffer_kib(kDirectKibVar, env_value(kDirectKibVar.data()), 131072);
    if (!download) return Unexpected<std::string>{download.error()};
    auto upload = parse_system_direct_relay_buffer_kib(kUploadKibVar, env_value(kUploadKibVar.data()), *download);
    if (!upload) return Unexpected<std::string>{upload.error()};
    log::emit(log::Level::Info, kRelayLogTarget, "configured kernel-stack plain-DIRECT relay buffers",
              {log::field("upload_buffer_bytes", *upload), log::field("download_buffer_bytes", *download),
               log::field("active_pair_budget", kMaxSystemDirectRelayPairs),
               log::field("idle_pair_capacity", kMaxIdleSystemDirectRelayPairs),
               log::field("base_variable", kDirectKibVar), log::field("upload_variable", kUploadKibVar)});
    return SystemDirectRelayBufferSizes{*upload, *download};
  }();
  return cell;
}

Result<DarwinRelayFairness, std::string> parse_darwin_relay_fairness(std::string_view variable,
                                                                     std::optional<std::string_view> value) {
  if (!value) return DarwinRelayFairness{DarwinRelayFairness::Mode::Alternate, 8};
  const std::string_view v = *value;
  if (v == "current") return DarwinRelayFairness{DarwinRelayFairness::Mode::Current, 0};
  if (v == "rotate") return DarwinRelayFairness{DarwinRelayFairness::Mode::Rotate, 0};
  constexpr std::string_view kPrefix = "alternate-";
  if (v.substr(0, kPrefix.size()) == kPrefix) {
    const std::string_view num = v.substr(kPrefix.size());
    if (canonical_digits(num) && num.size() <= 2) {
      const std::uint64_t n = std::stoull(std::string(num));
      if (n >= 1 && n <= 64) return DarwinRelayFairness{DarwinRelayFairness::Mode::Alternate, n};
    }
  }
  return Unexpected<std::string>{
      fmt::format("{} must be current, rotate, or alternate-N with canonical integer N from {} through {}, got {}",
                  variable, 1, 64, quote_debug(v))};
}

namespace {
std::mutex g_switch_lock;
std::optional<DarwinRelayFairness> g_fairness;
std::optional<DarwinSystemRelayOrder> g_system_order;
}  // namespace

Result<void, std::string> initialize_darwin_relay_fairness() {
  std::lock_guard g(g_switch_lock);
  if (!g_fairness) {
    auto parsed = parse_darwin_relay_fairness(kFairnessVar, env_value(kFairnessVar.data()));
    if (!parsed) return Unexpected<std::string>{parsed.error()};
    g_fairness = *parsed;
  }
  const char* mode = g_fairness->mode == DarwinRelayFairness::Mode::Current  ? "current"
                     : g_fairness->mode == DarwinRelayFairness::Mode::Rotate ? "rotate"
                                                                             : "alternate";
  if (g_fairness->mode == DarwinRelayFairness::Mode::Alternate) {
    log::emit(log::Level::Info, kRelayLogTarget, "configured Linux TUN relay fairness",
              {log::field("mode", mode), log::field("quantum", g_fairness->quantum),
               log::field("variable", kFairnessVar)});
  } else {
    log::emit(log::Level::Info, kRelayLogTarget, "configured Linux TUN relay fairness",
              {log::field("mode", mode), log::field("variable", kFairnessVar)});
  }
  return {};
}

std::optional<DarwinRelayFairness> darwin_relay_fairness() {
  std::lock_guard g(g_switch_lock);
  return g_fairness;
}

RelayPolicy configured_relay_policy() {
  RelayPolicy p;
  if (const auto fairness = darwin_relay_fairness()) {
    switch (fairness->mode) {
      case DarwinRelayFairness::Mode::Current: p.schedule = UnboundedDarwinRelaySchedule{true, false}; break;
      case DarwinRelayFairness::Mode::Rotate: p.schedule = UnboundedDarwinRelaySchedule{true, true}; break;
      case DarwinRelayFairness::Mode::Alternate: p.budget = static_cast<std::size_t>(fairness->quantum); break;
    }
  }
  return p;
}

Result<void, std::string> initialize_darwin_system_relay_order() {
  std::lock_guard g(g_switch_lock);
  if (!g_system_order) {
    const auto v = env_value(kSystemOrderVar.data());
    if (!v || *v == "current") {
      g_system_order = DarwinSystemRelayOrder::Current;
    } else if (*v == "upload-first") {
      g_system_order = DarwinSystemRelayOrder::UploadFirst;
    } else if (*v == "alternate") {
      g_system_order = DarwinSystemRelayOrder::Alternate;
    } else {
      return Unexpected<std::string>{fmt::format("{} must be current, upload-first, or alternate, got {}",
                                                 kSystemOrderVar, quote_debug(*v))};
    }
  }
  const char* mode = *g_system_order == DarwinSystemRelayOrder::Current       ? "current"
                     : *g_system_order == DarwinSystemRelayOrder::UploadFirst ? "upload-first"
                                                                              : "alternate";
  log::emit(log::Level::Info, kRelayLogTarget, "configured Linux system-stack TCP relay poll order",
            {log::field("mode", mode), log::field("variable", kSystemOrderVar)});
  return {};
}

std::optional<DarwinSystemRelayOrder> darwin_system_relay_order() {
  std::lock_guard g(g_switch_lock);
  return g_system_order;
}

// ---- one direction ---------------------------------------------------------------------

namespace {

std::int64_t mono_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The writer side handed to a reader's gather write.
class PinnedWriter final : public GatherSink {
 public:
  explicit PinnedWriter(ProxyConn& writer) : writer_(writer) {}
  Task<IoResult<std::size_t>> write(ConstByteSpan data) override { return writer_.poll_write(data); }
  Task<IoResult<std::size_t>> write_vectored(std::span<const ConstByteSpan> bufs) override {
    return writer_.poll_write_vectored(bufs);
  }

 private:
  ProxyConn& writer_;
};

Task<void> yield_now() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

// The write step: writes what the buffer holds. A budgeted direction yields
// after `budget` writes (counted in `writes` across refills).
Task<IoResult<void>> write_buffered(RelayDirectionState& st, ProxyConn& writer, std::size_t budget,
                                    std::size_t& writes) {
  while (st.position < st.filled) {
    auto w = co_await writer.poll_write(ConstByteSpan(st.buffer.data() + st.position, st.filled - st.position));
    if (!w) co_return Unexpected<IoError>{w.error()};
    if (*w == 0) co_return Unexpected<IoError>{IoError(IoErrorKind::WriteZero, "write zero bytes to writer")};
    st.position += *w;
    st.transferred += *w;
    st.flush_needed = true;
    st.last_progress_ns = mono_ns();
    if (budget != 0 && ++writes >= budget) {
      writes = 0;
      co_await yield_now();
    }
  }
  co_return IoResult<void>{};
}

}  // namespace

Task<IoResult<void>> poll_one_direction(RelayDirectionState& st, ProxyConn& reader, ProxyConn& writer,
                                        std::size_t budget, bool gather) {
  std::size_t writes = 0;
  if (!gather) st.gather_allowed = false;
  while (!st.done) {
    if (st.gather_allowed && st.position == st.filled && !st.read_finished) {
      PinnedWriter sink(writer);
      GatherResult g = co_await reader.poll_gather_write(sink);
      switch (g.status) {
        case GatherResult::Status::NotHandled:
          st.gather_allowed = false;
          break;
        case GatherResult::Status::Failed:
          co_return Unexpected<IoError>{std::move(g.error)};
        case GatherResult::Status::Written:
          if (g.written == 0) {
            st.read_finished = true;
          } else {
            st.transferred += g.written;
            st.flush_needed = true;
            st.last_progress_ns = mono_ns();
            if (budget != 0 && ++writes >= budget) {
              writes = 0;
              co_await yield_now();
            }
          }
          continue;
      }
    }
    if (st.position == st.filled && !st.read_finished) {
      if (st.flush_needed) {
        auto f = co_await writer.poll_flush();
        if (!f) co_return Unexpected<IoError>{f.error()};
        st.flush_needed = false;
      }
      auto r = co_await reader.poll_read(st.buffer);
      if (!r) co_return Unexpected<IoError>{r.error()};
      if (*r == 0) {
        st.read_finished = true;
      } else {
        st.position = 0;
        st.filled = *r;
      }
    }
    if (auto w = co_await write_buffered(st, writer, budget, writes); !w) co_return w;
    if (st.position == st.filled && st.read_finished) {
      auto s = co_await writer.poll_shutdown();
      if (!s) co_return Unexpected<IoError>{s.error()};
      st.done = true;
    }
  }
  co_return IoResult<void>{};
}

// ---- kernel splice ------------------------------------------------------------------------

namespace {

struct Endpoint {
  transport::SocketConn* socket = nullptr;
  TrafficCountingIo* counting = nullptr;
  OwnedTrafficCountingIo* owned = nullptr;
};

Endpoint unwrap(ProxyConn& c) {
  Endpoint e;
  ProxyConn* inner = &c;
  if (auto* t = dynamic_cast<TrafficCountingIo*>(inner)) {
    e.counting = t;
    inner = &t->inner();
  } else if (auto* o = dynamic_cast<OwnedTrafficCountingIo*>(inner)) {
    e.owned = o;
    inner = &o->inner();
  }
  e.socket = dynamic_cast<transport::SocketConn*>(inner);
  return e;
}

// Counts n bytes moved from `src` into `dst`, as the buffered path would.
void count_moved(const Endpoint& src, const Endpoint& dst, std::uint64_t n) {
  if (dst.counting) {
    dst.counting->count_written(n);
  } else if (dst.owned) {
    dst.owned->count_written(n);
  } else if (src.owned) {
    src.owned->count_read(n);
  }
}

LinuxDirectSplice splice_mode() { return runtime_tuning_field(&RuntimeTuning::linux_direct_splice); }

class Pipe {
 public:
  Pipe() {
#if defined(__linux__)
    if (::pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    const int want = 1 << 20;
    const int got = ::fcntl(fds_[1], F_SETPIPE_SZ, want);
    capacity_ = got > 0 ? static_cast<std::size_t>(got) : 65536;
#endif
  }
  ~Pipe() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  bool ok() const noexcept { return fds_[0] >= 0; }
  int rd() const noexcept { return fds_[0]; }
  int wr() const noexcept { return fds_[1]; }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  int fds_[2] = {-1, -1};
  std::size_t capacity_ = 65536;
};

#if defined(__linux__)
// One direction through a pipe: as much as the source holds moves into the
// pipe and out to the destination per round, and the direction waits only
// when neither end can move a byte. A budget (bytes, 0 for none) makes the
// direction yield to the other tasks of its thread after that many bytes.
Task<IoResult<void>> splice_direction(RelayDirectionState& st, const Endpoint& src, const Endpoint& dst,
                                      std::size_t budget) {
  Pipe pipe;
  if (!pipe.ok()) co_return Unexpected<IoError>{IoError::last_os_error()};
  auto& in = src.socket->socket();
  auto& out = dst.socket->socket();
  const int in_fd = in.native_handle();
  const int out_fd = out.native_handle();
  std::size_t in_pipe = 0;
  std::size_t since_yield = 0;
  while (!st.done) {
    bool progressed = false;
    if (!st.read_finished && in_pipe < pipe.capacity()) {
      const ssize_t n =
          ::splice(in_fd, nullptr, pipe.wr(), nullptr, pipe.capacity() - in_pipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        in_pipe += static_cast<std::size_t>(n);
        progressed = true;
      } else if (n == 0) {
        st.read_finished = true;
        progressed = true;
      } else if (errno == EINTR) {
        continue;
      } else if (errno != EAGAIN) {
        co_return Unexpected<IoError>{IoError::last_os_error()};
      }
    }
    if (in_pipe > 0) {
      // splice(2) takes no MSG_NOSIGNAL: into a socket the peer has reset it
      // raises SIGPIPE. (The splice into the pipe cannot: this direction holds
      // the pipe's read end open.)
      const ssize_t m = [&] {
        const SigpipeGuard guard;
        return ::splice(pipe.rd(), nullptr, out_fd, nullptr, in_pipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      }();
      if (m > 0) {
        in_pipe -= static_cast<std::size_t>(m);
        since_yield += static_cast<std::size_t>(m);
        st.transferred += static_cast<std::uint64_t>(m);
        st.last_progress_ns = mono_ns();
        count_moved(src, dst, static_cast<std::uint64_t>(m));
        progressed = true;
      } else if (m == 0) {
        co_return Unexpected<IoError>{IoError(IoErrorKind::WriteZero, "write zero bytes to writer")};
      } else if (errno == EINTR) {
        continue;
      } else if (errno != EAGAIN) {
        co_return Unexpected<IoError>{IoError::last_os_error()};
      }
    }
    if (st.read_finished && in_pipe == 0) {
      auto s = co_await dst.socket->poll_shutdown();
      if (!s) co_return Unexpected<IoError>{s.error()};
      st.done = true;
      break;
    }
    if (progressed) {
      if (budget != 0 && since_yield >= budget) {
        since_yield = 0;
        co_await yield_now();
      }
      continue;
    }
    since_yield = 0;
    // Nothing moved: wait for the side that blocks.
    if (in_pipe > 0) {
      auto [ec] = co_await out.async_wait(asio::ip::tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Unexpected<IoError>{IoError(IoErrorKind::Other, ec.message())};
    } else {
      auto [ec] = co_await in.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Unexpected<IoError>{IoError(IoErrorKind::Other, ec.message())};
    }
  }
  co_return IoResult<void>{};
}
#endif

// One direction reading straight from a kernel socket into a lent buffer:
// the buffer is borrowed when the socket has bytes to give and given back
// once everything read was written and the socket has no more, so a relay
// that waits for its peers holds no buffer. Writes go through `writer` (the
// counting wrapper) as in poll_one_direction.
Task<IoResult<void>> lent_direction(RelayDirectionState& st, transport::SocketConn& source, ProxyConn& writer,
                                    std::size_t budget) {
  LentRelayBuffer buf;
  std::size_t writes = 0;
  auto& in = source.socket();
  while (!st.done) {
    if (st.position == st.filled && !st.read_finished) {
      // A compact block goes back before every refill, so that a fast half
      // freed in the meantime is taken instead.
      if (buf.kind() == LentRelayBuffer::Kind::Compact) buf.give_back();
      if (!buf) {
        buf = LentRelayBuffer::borrow();
        st.buffer = buf.span();
      }
      if (!in.is_open()) co_return Unexpected<IoError>{io_error_from(asio::error::bad_descriptor)};
      const ssize_t n = ::recv(in.native_handle(), st.buffer.data(), st.buffer.size(), MSG_DONTWAIT);
      if (n < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) co_return Unexpected<IoError>{IoError::from_errno(err)};
        buf.give_back();
        st.buffer = {};
        if (st.flush_needed) {
          auto f = co_await writer.poll_flush();
          if (!f) co_return Unexpected<IoError>{f.error()};
          st.flush_needed = false;
        }
        auto [ec] = co_await in.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return Unexpected<IoError>{io_error_from(ec)};
        continue;
      }
      if (n == 0) {
        st.read_finished = true;
      } else {
        st.position = 0;
        st.filled = static_cast<std::size_t>(n);
      }
    }
    if (auto w = co_await write_buffered(st, writer, budget, writes); !w) co_return w;
    if (st.position == st.filled && st.read_finished) {
      buf.give_back();
      st.buffer = {};
      auto s = co_await writer.poll_shutdown();
      if (!s) co_return Unexpected<IoError>{s.error()};
      st.done = true;
    }
  }
  co_return IoResult<void>{};
}

// A plain kernel socket, read without counting: a lent buffer can be filled
// from it directly.
bool lendable(const Endpoint& e) { return e.socket != nullptr && e.owned == nullptr && e.socket->socket().is_open(); }

// ---- the two-way relay -----------------------------------------------------------------------

// Why the relay ended early: the half-close timeout, or a direction's error.
struct RelayStop {
  bool expired = false;
  IoError error;
};

// Thrown by a direction that ends the relay, so that the join cancels the
// other direction. The reason itself is kept in Relay::stop.
struct DirectionStopped {};

struct Relay {
  ProxyConn& client;
  ProxyConn& outbound;
  RelayDirectionState up;
  RelayDirectionState down;
  std::size_t budget;
  bool gather;
  Duration half_close;
  std::optional<asio::steady_timer> watchdog;
  bool splice_up = false;
  bool splice_down = false;
  // Directions not spliced read into lent buffers.
  bool lend = false;
  Endpoint client_ep;
  Endpoint outbound_ep;
  // The first reason a direction gave for ending the relay. The direction
  // cancelled because of it usually fails too (with "operation aborted", or
  // with the cancellation thrown at its next wait); the first reason wins.
  std::optional<RelayStop> stop;
  // Bytes a spliced direction moves before it yields (0: no budget).
  std::size_t splice_budget = 0;
};

[[noreturn]] void stop_relay(Relay& r, RelayStop why) {
  if (!r.stop) r.stop = std::move(why);
  throw DirectionStopped{};
}

Task<void> run_direction(Relay& r, bool upload) {
  RelayDirectionState& mine = upload ? r.up : r.down;
  RelayDirectionState& other = upload ? r.down : r.up;
  IoResult<void> res;
#if defined(__linux__)
  if (upload ? r.splice_up : r.splice_down) {
    if (upload) {
      res = co_await splice_direction(mine, r.client_ep, r.outbound_ep, r.splice_budget);
    } else {
      res = co_await splice_direction(mine, r.outbound_ep, r.client_ep, r.splice_budget);
    }
  } else
#endif
  if (r.lend) {
    if (upload) {
      res = co_await lent_direction(mine, *r.client_ep.socket, r.outbound, r.budget);
    } else {
      res = co_await lent_direction(mine, *r.outbound_ep.socket, r.client, r.budget);
    }
  } else {
    if (upload) {
      res = co_await poll_one_direction(mine, r.client, r.outbound, r.budget, r.gather);
    } else {
      res = co_await poll_one_direction(mine, r.outbound, r.client, r.budget, r.gather);
    }
  }
  if (!res) stop_relay(r, RelayStop{false, res.error()});
  if (!r.watchdog) r.watchdog.emplace(co_await asio::this_coro::executor);
  if (other.done) {
    // The other side finished first and is watching us: wake it.
    r.watchdog->cancel();
    co_return;
  }
  // Half-close: the other side is cut once it has made no progress for the
  // configured time.
  if (other.last_progress_ns == 0) other.last_progress_ns = mono_ns();
  for (;;) {
    const std::uint64_t recorded = other.transferred;
    const std::int64_t deadline = other.last_progress_ns + r.half_close.count();
    const std::int64_t now = mono_ns();
    if (now >= deadline) {
      if (other.done) co_return;
      stop_relay(r, RelayStop{true, {}});
    }
    r.watchdog->expires_after(std::chrono::nanoseconds(deadline - now));
    co_await r.watchdog->async_wait(asio::as_tuple(asio::use_awaitable));
    if (other.done) co_return;
    if (other.transferred != recorded) continue;
  }
}

Task<IoResult<RelayTotals>> run_relay(Relay& r, bool download_first) {
  using namespace asio::experimental::awaitable_operators;
  // Nothing may escape from here. A direction cancelled because the other
  // one stopped throws whatever its next wait throws (the cancellation
  // itself, not necessarily DirectionStopped), and an exception leaving the
  // relay would leave the caller's race against the controller close waiting
  // for ever, with both sockets and the buffers held.
  bool interrupted = false;
  try {
    if (download_first) {
      co_await (run_direction(r, false) && run_direction(r, true));
    } else {
      co_await (run_direction(r, true) && run_direction(r, false));
    }
  } catch (...) {
    interrupted = true;
  }
  if (r.stop) {
    if (!r.stop->expired) co_return Unexpected<IoError>{std::move(r.stop->error)};
  } else if (interrupted) {
    // Cancelled from outside (the connection was closed through the
    // statistics, or the task is being torn down).
    co_return Unexpected<IoError>{IoError(IoErrorKind::Interrupted, "relay cancelled")};
  }
  co_return RelayTotals{r.up.transferred, r.down.transferred};
}

}  // namespace

bool relay_can_splice(ProxyConn& client, ProxyConn& outbound) {
#if defined(__linux__)
  if (splice_mode() == LinuxDirectSplice::Off) return false;
  const Endpoint a = unwrap(client);
  const Endpoint b = unwrap(outbound);
  return a.socket != nullptr && b.socket != nullptr && a.socket->socket().is_open() && b.socket->socket().is_open();
#else
  (void)client;
  (void)outbound;
  return false;
#endif
}

Task<IoResult<RelayTotals>> copy_bidirectional_buf_with_fairness(ProxyConn& client, ProxyConn& outbound,
                                                                ByteSpan upload_buffer, ByteSpan download_buffer,
                                                                RelaySchedule schedule, std::size_t budget,
                                                                bool gather) {
  Relay r{client,
          outbound,
          {},
          {},
          budget,
          gather,
          runtime_tuning_field(&RuntimeTuning::half_close_timeout),
          std::nullopt,
          false,
          false,
          false,
          {},
          {},
          std::nullopt};
  r.up.buffer = upload_buffer;
  r.down.buffer = download_buffer;
  bool download_first = true;
  if (const auto* alt = std::get_if<AlternateRelaySchedule>(&schedule)) {
    download_first = alt->download_first;
  } else {
    const auto& un = std::get<UnboundedDarwinRelaySchedule>(schedule);
    download_first = un.download_first;
    r.budget = 0;
  }
#if defined(__linux__)
  if (relay_can_splice(client, outbound)) {
    r.client_ep = unwrap(client);
    r.outbound_ep = unwrap(outbound);
    boost::system::error_code ec1, ec2;
    r.client_ep.socket->socket().non_blocking(true, ec1);
    r.outbound_ep.socket->socket().non_blocking(true, ec2);
    if (!ec1 && !ec2) {
      const auto mode = splice_mode();
      r.splice_down = true;
      r.splice_up = mode == LinuxDirectSplice::Bidirectional;
      // Budgeted schedules count spliced bytes, as `tcp.linux-direct-splice-poll-budget-kib` sets.
      if (r.budget != 0) r.splice_budget = runtime_tuning_field(&RuntimeTuning::splice_poll_budget_bytes);
    }
  }
#endif
  // Buffers left to the relay: lent per fill between two kernel sockets,
  // else one pair for the whole relay.
  std::optional<RelayBuffers> own;
  if (upload_buffer.empty() && download_buffer.empty() && !(r.splice_up && r.splice_down)) {
    const Endpoint a = unwrap(client);
    const Endpoint b = unwrap(outbound);
    if (lendable(a) && lendable(b)) {
      r.client_ep = a;
      r.outbound_ep = b;
      r.lend = true;
    } else {
      own.emplace(RelayBuffers::acquire());
      auto halves = own->split();
      r.up.buffer = halves->first;
      r.down.buffer = halves->second;
    }
  }
  // Both directions run as coroutines of the caller's strand, so their
  // shared state needs no lock.
  co_return co_await run_relay(r, download_first);
}

}  // namespace quarn::tunnel
