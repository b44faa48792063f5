/*
 * Runs the engine of a user-space TCP and UDP stack in passes. A pass takes posted control
 * messages, feeds input frames, fires expired timers, sends due ACKs, flushes the egress and reaps
 * finished connections, then publishes its next deadline and goes idle. Callers outside a pass
 * queue a message first and read the engine's state second, while a pass goes idle first and
 * checks the queue second, so one of the two notices. A connection that ends joins a dying list
 * and is released once no call is still inside it. Keyed hashes supply initial sequence numbers
 * and SYN cookies.
 */
#include "netstack/engine.h"

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <random>

#include "common/log.h"
#include "netstack/lib.h"
#include "netstack/stats.h"

namespace quarn::netstack {

namespace {

constexpr std::string_view kEngineTarget = "quarn_netstack::engine";
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kSecond = 1'000'000'000;

// ---- SipHash ------------------------------------------------------------------------

struct SipState {
  // The four words are the whole hash state. Each step of a round reads what earlier steps wrote,
  // so the statements cannot be reordered without changing every hash.
  std::uint64_t v0, v1, v2, v3;
  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

std::uint64_t load_le64(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  // Goes from the last byte to the first so that p[0] ends in the lowest bits, whatever the host's
  // byte order: bytes 01 02 followed by six zeros give 0x0201.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The ISS key: 128 bits from the kernel's random source, drawn once when
// the process starts.
std::array<std::uint8_t, 16> draw_iss_key() {
  std::array<std::uint8_t, 16> key{};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked for, so the loop adds up partial reads and repeats
  // after EINTR. Another error ends the loop with the key incomplete.
  while (got < key.size()) {
    const ssize_t n = ::getrandom(key.data() + got, key.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < key.size()) {
    // The fallback overwrites all 16 bytes, including those the kernel had already supplied.
    std::random_device rd;
    for (auto& b : key) b = static_cast<std::uint8_t>(rd());
  }
  return key;
}

const std::array<std::uint8_t, 16> kIssKey = draw_iss_key();
// Drawn by a separate call, so cookies and initial sequence numbers are hashed under different
// keys. Both keys live as long as the process, and values made by one run cannot be recomputed by
// the next.
const std::array<std::uint8_t, 16> kCookieKey = draw_iss_key();

// Writes a fixed 19-byte form: one family byte, 16 address bytes, and the port with its high byte
// first, so port 443 becomes 01 BB. The fixed width keeps neighbouring fields from running into
// each other in the hash input. The caller must provide the 19 bytes and advances by the returned
// count.
std::size_t put_socket_addr(std::uint8_t* out, const SocketAddr& a) {
  out[0] = a.is_v6() ? 6 : 4;
  std::memcpy(out + 1, a.ip().bytes().data(), 16);
  out[17] = static_cast<std::uint8_t>(a.port() >> 8);
  out[18] = static_cast<std::uint8_t>(a.port());
  return 19;
}

}  // namespace

// Mixes the message in 8-byte little-endian words, with c rounds after each word and d rounds at
// the end. initial_sequence uses 1 and 3 rounds, syn_cookie 2 and 4; changing either pair changes
// the values that function yields.
std::uint64_t siphash(std::uint32_t c, std::uint32_t d, const std::array<std::uint8_t, 16>& key,
                      std::span<const std::uint8_t> m) noexcept {
  const std::uint64_t k0 = load_le64(key.data());
  const std::uint64_t k1 = load_le64(key.data() + 8);
  SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
             k1 ^ 0x7465646279746573ull};
  // Bytes covered by whole words. The 53-byte cookie input gives 48 here, which leaves 5 bytes for
  // the final word.
  const std::size_t full = m.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    const std::uint64_t w = load_le64(m.data() + i);
    s.v3 ^= w;
    for (std::uint32_t r = 0; r < c; ++r) s.round();
    s.v0 ^= w;
  }
  // The final word holds the message length modulo 256 in its top byte and the leftover bytes
  // below it. At most 7 bytes are left, so the largest shift is 48 and the length byte is not
  // touched. The word is mixed in even when nothing is left over.
  std::uint64_t last = std::uint64_t(m.size() & 0xff) << 56;
  for (std::size_t i = 0; i < m.size() - full; ++i) last |= std::uint64_t(m[full + i]) << (8 * i);
  s.v3 ^= last;
  for (std::uint32_t r = 0; r < c; ++r) s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  for (std::uint32_t r = 0; r < d; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Hashes the protocol, both endpoints and the stack's epoch under the process key, then adds a
// clock that steps once per 4096 ns. One flow therefore gets growing numbers over time, while
// different flows start at unrelated offsets. After one second the clock part is 1,000,000,000 /
// 4096 = 244,140. The sum wraps modulo 2^32, as sequence numbers do, and a negative time counts as
// zero.
std::uint32_t initial_sequence(const FlowKey& key, std::chrono::steady_clock::time_point epoch, std::int64_t now) {
  std::array<std::uint8_t, 1 + 19 + 19 + 12> in{};
  std::size_t n = 0;
  in[n++] = key.protocol;
  n += put_socket_addr(in.data() + n, key.source);
  n += put_socket_addr(in.data() + n, key.destination);
  const auto since = epoch.time_since_epoch();
  const auto secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  const auto nanos = static_cast<std::uint32_t>((since - std::chrono::seconds(secs)).count());
  for (int i = 0; i < 8; ++i) in[n++] = static_cast<std::uint8_t>(secs >> (8 * i));
  for (int i = 0; i < 4; ++i) in[n++] = static_cast<std::uint8_t>(nanos >> (8 * i));
  const auto h = static_cast<std::uint32_t>(siphash(1, 3, kIssKey, std::span(in.data(), n)));
  return h + static_cast<std::uint32_t>(static_cast<std::uint64_t>(now < 0 ? 0 : now) / 4096);
}

// Packs a cookie into 32 bits: 24 bits of the MAC on top, then the low 5 bits of the slot, then 3
// bits of MSS class. Slot 37 with class 3 gives a low byte of (5 << 3) | 3 = 43. The MAC covers
// the full slot, the class, the options and the peer's sequence number, so a cookie matches just
// when all of these are supplied again. The options are not carried in the value itself.
std::uint32_t syn_cookie(const FlowKey& key, std::uint32_t irs, std::uint64_t slot, std::uint8_t mss_class,
                         std::uint8_t options) noexcept {
  std::array<std::uint8_t, 1 + 19 + 19 + 4 + 8 + 2> in{};
  std::size_t n = 0;
  in[n++] = key.protocol;
  n += put_socket_addr(in.data() + n, key.source);
  n += put_socket_addr(in.data() + n, key.destination);
  for (int i = 0; i < 4; ++i) in[n++] = static_cast<std::uint8_t>(irs >> (8 * i));
  for (int i = 0; i < 8; ++i) in[n++] = static_cast<std::uint8_t>(slot >> (8 * i));
  in[n++] = mss_class;
  in[n++] = options;
  const std::uint64_t mac = siphash(2, 4, kCookieKey, std::span(in.data(), n));
  return (static_cast<std::uint32_t>(mac >> 40) << 8) | static_cast<std::uint32_t>((slot & 31) << 3) |
         (mss_class & 7u);
}

// Appends to an intrusive list whose links live in the connection, so the oldest entry is at the
// head and nothing is allocated. The list holds plain pointers and owns nothing: a connection must
// be removed before it is destroyed. Listing one twice is a no-op.
void HalfOpenList::push_back(Conn& c) noexcept {
  if (c.half_open_listed) return;
  c.half_open_listed = true;
  c.half_open_prev = tail_;
  c.half_open_next = nullptr;
  if (tail_) {
    tail_->half_open_next = &c;
  } else {
    head_ = &c;
  }
  tail_ = &c;
  ++size_;
}

void HalfOpenList::remove(Conn& c) noexcept {
  // Removing an unlisted connection does nothing. detach_conn and remove_flow_key both call this,
  // often for the same connection, and the count must drop once.
  if (!c.half_open_listed) return;
  c.half_open_listed = false;
  if (c.half_open_prev) {
    c.half_open_prev->half_open_next = c.half_open_next;
  } else {
    head_ = c.half_open_next;
  }
  if (c.half_open_next) {
    c.half_open_next->half_open_prev = c.half_open_prev;
  } else {
    tail_ = c.half_open_prev;
  }
  c.half_open_prev = c.half_open_next = nullptr;
  --size_;
}

std::string engine_thread_name() {
  // On Linux the main thread's id equals the process id, so it is reported as "main" and not by
  // the thread name, which would be the program's.
  if (::getpid() == static_cast<pid_t>(::gettid())) return "main";
  char name[32] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) == 0 && name[0] != '\0') return name;
  return "unnamed";
}

// ---- UdpIngress ----------------------------------------------------------------------

UdpIngress::UdpIngress(Sender<Datagram> tx, std::size_t pool_count)
    : tx_(std::move(tx)), pool_(PacketPool::create(pool_count == 0 ? 1 : pool_count, 4096)) {}

void UdpIngress::deliver(Datagram datagram) {
  switch (tx_.try_send(datagram)) {
    case TrySend::Sent:
      break;
    case TrySend::Closed:
      log::warn(kEngineTarget, "quarn-netstack: UDP ingress queue closed; dropping datagram");
      break;
    case TrySend::Full: {
      const std::uint64_t n = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
      // Logs the 1st, 2nd, 4th, 8th drop and so on, so a flood stays readable: 1000 drops produce
      // 10 lines, the last at 512.
      if (std::has_single_bit(n)) {
        log::emit(log::Level::Error, kEngineTarget, "quarn-netstack: UDP ingress queue full",
                  {log::field("dropped", n)});
      }
      break;
    }
  }
  // Reached on every outcome, a dropped datagram included: a full queue also means the reader has
  // work waiting.
  waker_.wake();
}

// ---- EngineShared ------------------------------------------------------------------------

EngineShared::EngineShared(std::uint16_t mtu, std::unique_ptr<EgressSink> egress,
                           boost::asio::any_io_executor executor)
    : epoch_(std::chrono::steady_clock::now()),
      executor_(std::move(executor)),
      egress_(std::move(egress)),
      slabs_(SlabPool::create(pool_low_water(128, 8))),
      descriptors_(DescriptorPool::create(pool_low_water(64, 4))),
      mtu_(mtu) {}

std::int64_t EngineShared::elapsed_nanos() const {
  // An installed clock replaces the steady clock entirely and its value is returned as it is.
  // Either way the result is nanoseconds on the time scale that the engine's deadlines use.
  if (clock_) return clock_();
  const auto d = std::chrono::steady_clock::now() - epoch_;
  const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return n < 0 ? 0 : n;
}

std::optional<std::int64_t> EngineShared::next_deadline() const noexcept {
  const std::int64_t d = next_deadline_.load(std::memory_order_acquire);
  if (d == kNoDeadline) return std::nullopt;
  return d;
}

void EngineShared::post(std::shared_ptr<Conn> conn, ControlKind kind) {
  {
    std::lock_guard g(control_mutex_);
    control_.push_back(ControlMessage{std::move(conn), kind});
  }
  // The message must be queued before the state is read. pass() does the mirror image: it stores
  // idle, fences, then counts the queue. Whichever side comes second sees the other's write, so a
  // message cannot sit unnoticed next to a sleeping driver. During a running pass no wake is sent,
  // because the end of that pass makes the check.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const std::uint32_t s = state_.load(std::memory_order_seq_cst);
  if (s == kIdle) {
    wake_driver();
  } else if (s == kExited) {
    // No pass will come to drain the queue after exit, so the poster empties it here. That
    // releases the connection references the messages hold.
    auto dropped = take_queue();
    drop_messages(dropped);
  }
}

bool EngineShared::post_once(const std::shared_ptr<Conn>& conn, ControlKind kind) {
  const std::uint32_t bit = 1u << static_cast<std::uint32_t>(kind);
  // One pending bit per connection and message kind. If the bit was already set, a message of that
  // kind is still queued and will cover this request, so the caller gets false and the queue does
  // not grow with repeats.
  if ((conn->pending.fetch_or(bit, std::memory_order_acq_rel) & bit) != 0) return false;
  post(conn, kind);
  return true;
}

std::vector<ControlMessage> EngineShared::take_queue() {
  std::vector<ControlMessage> out;
  std::lock_guard g(control_mutex_);
  out.swap(control_);
  return out;
}

void EngineShared::take_queue(std::vector<ControlMessage>& into) {
  std::lock_guard g(control_mutex_);
  // The vector passed in should be empty, because its contents go into the shared queue in
  // exchange. drain_control_queue hands over a cleared one each time, so two buffers alternate and
  // keep their capacity.
  into.swap(control_);
}

void EngineShared::drop_messages(std::vector<ControlMessage>& messages) {
  for (auto& m : messages) {
    // The pending bit goes with its message. Left set, it would make post_once refuse this kind
    // for the connection from then on.
    m.conn->pending.fetch_and(~(1u << static_cast<std::uint32_t>(m.kind)), std::memory_order_acq_rel);
  }
  messages.clear();
}

std::size_t EngineShared::queued_messages() const {
  std::lock_guard g(control_mutex_);
  return control_.size();
}

bool EngineShared::set_park_waker(std::function<void()> waker) {
  bool installed = false;
  // Just the first waker is kept; a later call returns false and leaves the installed one in
  // place. The flag is stored with release order after the function is assigned, so wake_driver,
  // which loads it with acquire, finds a complete function to call.
  std::call_once(park_once_, [&] {
    park_waker_ = std::move(waker);
    installed = true;
  });
  if (installed) park_installed_.store(true, std::memory_order_release);
  return installed;
}

void EngineShared::wake_driver() {
  if (park_installed_.load(std::memory_order_acquire)) {
    park_waker_();
  } else {
    wake_.wake();
  }
}

Result<std::shared_ptr<SplicePoller>, std::error_code> EngineShared::get_or_create_splice_poller() {
  std::lock_guard g(poller_mutex_);
  if (splice_poller_) return splice_poller_;
  auto made = SplicePoller::create();
  // A failed creation stores nothing, so the next caller tries again.
  if (!made) return unexpected(made.error());
  splice_poller_ = std::move(*made);
  // Published after the pointer is in place; splice_poller() reads the pointer without the mutex
  // once it sees this flag.
  poller_set_.store(true, std::memory_order_release);
  return splice_poller_;
}

SplicePoller* EngineShared::splice_poller() const noexcept {
  // Set once and kept: no lock is needed once the flag is seen.
  return poller_set_.load(std::memory_order_acquire) ? splice_poller_.get() : nullptr;
}

void EngineShared::request_exit() {
  // This just asks. The exit itself happens inside a pass, after the control queue has been
  // drained, or in the engine's destructor.
  exit_requested_.store(true, std::memory_order_release);
  wake_driver();
}

// ---- Engine: construction, service pass, exit --------------------------------------------

Engine::Engine(std::shared_ptr<EngineShared> shared, std::shared_ptr<AcceptQueue> accept,
               std::shared_ptr<UdpIngress> udp)
    : shared_(std::move(shared)),
      accept_(std::move(accept)),
      udp_(std::move(udp)),
      flow_capacity_(pool_low_water(16'384, 1'024)) {
  const std::int64_t now = shared_->elapsed_nanos();
  shared_->set_now(now);
  // The wheel counts in milliseconds and must start at the current time, otherwise its first
  // advance would have to cover everything since tick zero.
  wheel_.set_current_tick(static_cast<std::uint64_t>(now) / static_cast<std::uint64_t>(kMs));
  ack_node_ = wheel_.add_node(TimerOwner::AckFlush);
  reassembly_node_ = wheel_.add_node(TimerOwner::Reassembly);
  scan_node_ = wheel_.add_node(TimerOwner::FlowScan);
  reclaim_node_ = wheel_.add_node(TimerOwner::Reclaim);
  // The flow scan and the reclaim repeat for the engine's lifetime, each filing itself again when
  // it fires. The ACK and reassembly nodes stay unfiled until there is something for them to do.
  wheel_.schedule(scan_node_, now + 500 * kMs);
  wheel_.schedule(reclaim_node_, now + 60 * kSecond);
  last_pass_end_ = now;
  load_start_ = now;
  trim_on_empty_ = engine::trim_on_empty();
  // The driver's first wait already knows the engine's own timers.
  const auto next = wheel_.next_deadline();
  shared_->next_deadline_.store(next ? *next : EngineShared::kNoDeadline, std::memory_order_release);
  flows_.reserve(64);
  expired_.reserve(64);
  ack_list_.reserve(64);
}

Engine::~Engine() { exit(); }

std::shared_ptr<Conn> Engine::find_flow(const FlowKey& key) const {
  const auto it = flows_.find(key);
  return it == flows_.end() ? nullptr : it->second;
}

std::size_t Engine::active_reassemblies() const noexcept {
  return static_cast<std::size_t>(
      std::count_if(reassembly_.begin(), reassembly_.end(), [](const ReassemblyEntry& e) { return e.active; }));
}

// One service pass; input may be null for a pass that serves just messages and timers. The order
// matters: messages come first so that closes and splice requests take effect before new frames,
// timers run after input so that an ACK which just arrived can cancel a retransmission, and ACKs
// go last so that one can cover the whole burst. Does nothing after exit.
void Engine::pass(PassInput* input) {
  if (exited_) return;
  const bool timed = stats::enabled();
  const std::uint64_t started = timed ? stats::now_nanos() : 0;
  // While this state is visible, post() queues without waking the driver.
  shared_->state_.store(kPassRunning, std::memory_order_seq_cst);
  const std::int64_t now = shared_->elapsed_nanos();
  shared_->set_now(now);
  const std::int64_t idle = now > last_pass_end_ ? now - last_pass_end_ : 0;
  update_load(now, idle);
  drain_control_queue();
  if (shared_->exit_requested()) {
    // exit() leaves the state at exited, so returning here skips the code below that would mark
    // the engine idle again.
    exit();
    return;
  }
  auto& egress = shared_->egress();
  // The exchange takes the consumer's request exactly once. release_pending_ is the engine's own
  // request, left by a recheck that could not release writers on the spot.
  if (egress.writers_to_release.exchange(false, std::memory_order_acq_rel) || release_pending_) {
    release_blocked_writers();
  }
  clear_reset_budget();
  inline_budget_ = static_cast<std::int64_t>(conn::engine_inline_burst());
  egress.flush();
  bool& deferred = flush_deferred();
  const bool was_deferred = deferred;
  // Held true across input, splices, timers and ACKs, then put back to its earlier value just
  // before the flush that follows them.
  deferred = true;
  if (input != nullptr) {
    burst_budget_ = 1'048'576;
    ack_every_count_ = 0;
    input->run(*this);
  }
  drain_splice_sockets();
  flush_splice_dirty();
  advance_wheel(now);
  drain_ack_list(now, true);
  deferred = was_deferred;
  egress.flush();
  reap_dying();
  note_flow_count();
  // Holds when at least a full second has gone by, however often passes run.
  if (now - last_stall_check_ > 999'999'999) {
    last_stall_check_ = now;
    report_stalled_flows(now);
  }
  flush_reader_wakes();
  const auto next = wheel_.next_deadline();
  shared_->next_deadline_.store(next ? *next : EngineShared::kNoDeadline, std::memory_order_release);
  last_pass_end_ = shared_->elapsed_nanos();
  // The idle state is stored before the queue is counted, which pairs with post(). With the order
  // reversed, a message queued between the two steps would see a running pass, send no wake, and
  // wait for the next unrelated event.
  shared_->state_.store(kIdle, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (shared_->queued_messages() > 0 || release_pending_) {
    // The driver is also woken when its announced sleep would outlast the earliest timer, for
    // example when this pass filed a deadline at 40 ms while the driver means to sleep until 100
    // ms.
    shared_->wake_driver();
  } else if (engine::deadline_wake_enabled() && next && *next < shared_->sleep_until()) {
    shared_->wake_driver();
  }
  if (timed) {
    stats::cycle().record(stats::since(started, stats::now_nanos()));
    stats::maybe_report();
  }
}

// Wraps the frames so that pass() feeds them at its input step. The span is borrowed for the call;
// the pass finishes before this returns. An empty span still runs messages, timers and flushes.
void Engine::input_pass(std::span<const Packet> frames) {
  struct Frames final : PassInput {
    std::span<const Packet> frames;
    void run(Engine& engine) override {
      for (const Packet& f : frames) engine.feed_frame(f.bytes());
    }
  } input;
  input.frames = frames;
  pass(&input);
}

// Measures how busy the engine was over windows of at least 100 ms, where idle is the gap between
// passes. A 120 ms window with 30 ms idle leaves 90 ms busy: 75 percent load, above the 70 percent
// needed for ACK coalescing, which also wants enough flows. Shorter periods just accumulate idle
// time and return.
void Engine::update_load(std::int64_t now, std::int64_t idle) {
  idle_accum_ += idle;
  const std::int64_t period = now - load_start_;
  if (period < 100 * kMs) return;
  const std::int64_t busy = period - idle_accum_;
  // Compares by multiplying, which avoids division; the 128-bit type keeps the products from
  // overflowing.
  const bool coalesce = static_cast<__int128>(busy) * 100 >= static_cast<__int128>(period) * 70 &&
                        flows_.size() >= engine::ack_coalesce_min_flows();
  shared_->ack_coalescing.store(coalesce, std::memory_order_relaxed);
  receiving_last_ = receiving_now_;
  receiving_now_ = 0;
  ++rx_period_;
  idle_accum_ = 0;
  load_start_ = now;
  const std::int64_t positive = busy > 0 ? busy : 0;
  const auto load = static_cast<std::uint8_t>(
      std::min<__int128>(100, static_cast<__int128>(positive) * 100 / static_cast<__int128>(period)));
  if (load_hook_) load_hook_(load);
  const bool flows = !flows_.empty();
  // Trims the pools once, when a window ends without flows and the previous one ended with some.
  // An engine that stays empty does not trim again.
  if (!flows && flows_present_ && trim_on_empty_) {
    shared_->slabs().trim_to_low_water();
    shared_->descriptors().trim_to_low_water();
  }
  flows_present_ = flows;
}


void Engine::note_flow_count() {
  const std::size_t all = flows_.size();
  // A dying connection can have left the flow table already while it still waits to be reaped, so
  // the dying list may be the longer one; the subtraction is held at zero for that case.
  const std::size_t open = all > dying_.size() ? all - dying_.size() : 0;
  if (heap_trim_.observe(open, all)) trim_heap_soon();
}

void Engine::drain_control_queue() {
  std::vector<ControlMessage>& messages = control_work_;
  shared_->take_queue(messages);
  for (auto& m : messages) {
    // The bit is cleared before the message is handled. A request raised while the handler runs
    // then queues a new message instead of being taken for the one in progress.
    m.conn->pending.fetch_and(~(1u << static_cast<std::uint32_t>(m.kind)), std::memory_order_acq_rel);
    handle_control(m.conn, m.kind);
  }
  // The messages' references go here, outside every connection lock.
  messages.clear();
}

void Engine::handle_control(const std::shared_ptr<Conn>& conn, ControlKind kind) {
  Conn& c = *conn;
  switch (kind) {
    case ControlKind::CloseRequest: {
      std::unique_lock g(c.lock);
      const std::uint32_t phase = c.phase.load(std::memory_order_acquire);
      // A close depends on how far the connection has got. A released one is detached with no
      // reason recorded, a live one ends with a reset or a FIN, and one already dying has its
      // remaining hold dropped if the stream is gone or the close is an abort.
      if (phase == kPhaseReleased) {
        detach_conn(conn, kNoCloseReason, 2);
      } else if (phase <= kPhaseAccepted) {
        bool requested;
        {
          std::lock_guard rg(c.splice_request_lock);
          requested = c.splice_request.has_value();
        }
        // A reset is sent instead of a FIN when the flow is spliced, a splice has been requested,
        // or the user asked for an abort.
        if (c.spliced || requested ||
            c.close_mode.load(std::memory_order_acquire) == static_cast<std::uint32_t>(CloseMode::Abort)) {
          send_reset(c);
          detach_conn(conn, static_cast<std::uint8_t>(ConnError::Closed), 2);
        } else {
          c.fin_wanted = true;
          // The FIN may not leave yet: maybe_send_fin declines while written data is still unsent,
          // and fin_wanted makes later calls try again.
          maybe_send_fin(conn);
        }
      } else if (c.stream_dropped.load(std::memory_order_acquire) ||
                 c.close_mode.load(std::memory_order_acquire) == static_cast<std::uint32_t>(CloseMode::Abort)) {
        // With this cleared, reap_dying stops holding the connection for unread data that nobody
        // will read.
        c.unread_at_close.store(false, std::memory_order_seq_cst);
        splice_detach(conn, c.reason());
      }
      break;
    }
    case ControlKind::ReadClosed: {
      if (c.phase.load(std::memory_order_acquire) > kPhaseAccepted) break;
      std::lock_guard g(c.lock);
      c.reader_closed = true;
      c.read_closed.store(true, std::memory_order_seq_cst);
      c.ooo.reset();
      // Counts everything received as consumed, which frees the buffers and lets the receive
      // window move on. An ACK is queued just when that raises the edge beyond what the peer has
      // been told.
      c.consumed.store(c.available.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
      c.release_drained_slabs();
      update_right_edge(c);
      if (c.advertised_edge.load(std::memory_order_seq_cst) < c.rcv_adv) mark_ack(conn);
      c.writer_waker.wake();
      break;
    }
    case ControlKind::ArmRetransmit: {
      if (c.phase.load(std::memory_order_acquire) > kPhaseAccepted) break;
      std::lock_guard g(c.lock);
      rearm_retransmit(c);
      break;
    }
    case ControlKind::WindowUpdate:
      handle_window_update(conn);
      break;
    case ControlKind::TransmitBlocked:
      handle_transmit_blocked(conn);
      break;
    case ControlKind::SpliceRequest:
      splice_attach(conn);
      break;
  }
}

void Engine::list_blocked_writer(const std::shared_ptr<Conn>& conn) {
  // The caller holds the connection's lock.
  if (!conn->blocked_listed) {
    // The flag keeps a connection from being listed twice; release_blocked_writers clears it again
    // under the same lock.
    conn->blocked_listed = true;
    blocked_writers_.push_back(conn);
  }
}

void Engine::handle_transmit_blocked(const std::shared_ptr<Conn>& conn) {
  Conn& c = *conn;
  if (c.phase.load(std::memory_order_acquire) >= kPhaseReleased) {
    // A released or dying connection will not be listed, so its transmitter is woken at once and
    // does not wait for room that no one will announce to it.
    c.transmitter_notify.wake();
    return;
  }
  {
    std::lock_guard g(c.lock);
    list_blocked_writer(conn);
  }
  // Called after the lock is dropped, because releasing writers takes the lock of each listed
  // connection, this one included. transmit_blocked_locked is for callers that hold the lock and
  // therefore asks for the deferred form.
  recheck_egress_room(false);
}

void Engine::transmit_blocked_locked(const std::shared_ptr<Conn>& conn) {
  list_blocked_writer(conn);
  recheck_egress_room(true);
}

void Engine::recheck_egress_room(bool deferred) {
  // The consumer releases blocked writers after it took frames, if it saw
  // the flag: room it freed before the flag was set is found here.
  auto& egress = shared_->egress();
  egress.writers_blocked.store(true, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // With no room the flag stays set, and the consumer's egress_room_freed picks it up after taking
  // frames. With room the flag is taken back and the release is arranged here.
  if (egress.channel_room() == 0) return;
  egress.writers_blocked.store(false, std::memory_order_seq_cst);
  if (deferred || releasing_writers_) {
    // Under a connection lock, or inside the release itself: the release
    // runs at the start of the next pass, which is asked for.
    release_pending_ = true;
    return;
  }
  release_blocked_writers();
}

void Engine::release_blocked_writers() {
  release_pending_ = false;
  releasing_writers_ = true;
  std::vector<std::shared_ptr<Conn>> list;
  // The list is swapped out first, so a writer that blocks again during the loop lands on a fresh
  // list and waits for the next release. The releasing_writers_ mark makes a nested recheck defer
  // to the next pass instead of recursing.
  list.swap(blocked_writers_);
  for (auto& conn : list) {
    {
      std::lock_guard g(conn->lock);
      conn->blocked_listed = false;
    }
    // The engine transmits for a spliced flow itself.
    if (conn->spliced.load(std::memory_order_acquire)) {
      splice_retry_held(conn);
    } else {
      conn->transmitter_notify.wake();
    }
  }
  releasing_writers_ = false;
}

// Sends a pure ACK with the current window; the caller holds the connection's lock. Consumed
// buffers are released and the right edge is updated before the frame is built, so that the peer
// learns of the room at once. False means the frame was dropped and the ACK is still owed.
bool Engine::send_ack(Conn& c) {
  moderate_receive_capacity(c);
  c.release_rx_below_consumed();
  update_right_edge(c);
  SegmentPlan plan;
  plan.offset = c.current_send_offset();
  plan.flags = wire::kTcpAck;
  if (c.sack_permitted) {
    if (c.dsack) {
      // A duplicate report takes the first SACK slot, where the peer looks for it, and
      // out-of-order ranges fill in from slot 1.
      plan.sack[0] = *c.dsack;
      plan.sack_count = c.ooo && c.ooo->count > 0 ? c.ooo->blocks(plan.sack, 1) : 1;
    } else if (c.ooo && c.ooo->count > 0) {
      plan.sack_count = c.ooo->blocks(plan.sack, 0);
    }
  }
  switch (shared_->egress().write_control(c.build_frame(plan), now(), "control frames")) {
    case ControlOutcome::Dropped:
      return false;
    case ControlOutcome::Closed:
      return true;  // the output is gone: nothing to retry
    case ControlOutcome::Sent:
      break;
  }
  // Cleared after a successful write alone: a dropped ACK keeps its pending state and duplicate
  // report for the retry.
  c.unacked_bytes = 0;
  c.ack_pending = false;
  c.dsack.reset();
  c.last_ack_sent = c.rcv_nxt;
  return true;
}

// Sends the queued ACKs. With coalesce set, as at the end of a pass, a connection below its
// threshold keeps waiting; the 25 ms timer calls with it unset and sends them all.
void Engine::drain_ack_list(std::int64_t now, bool coalesce) {
  if (ack_list_.empty()) return;
  // The working lists keep their room from pass to pass.
  std::vector<std::shared_ptr<Conn>>& list = ack_work_;
  std::vector<std::shared_ptr<Conn>>& kept = ack_kept_;
  list.swap(ack_list_);
  for (auto& conn : list) {
    std::lock_guard g(conn->lock);
    Conn& c = *conn;
    if (c.phase.load(std::memory_order_acquire) >= kPhaseDying && c.linger_mode == 2) {
      // Reset already: an ACK would only draw the peer's RST.
      c.ack_queued = false;
      continue;
    }
    // Until a connection has received more than 262,143 bytes its ACKs are not held back, so the
    // sender's window can grow quickly at the start.
    const bool due = !coalesce || c.ack_pending || c.unacked_bytes >= ack_threshold(c) || c.total_received <= 262'143;
    if (!due) {
      kept.push_back(conn);
      continue;
    }
    c.ack_queued = false;
    if (!send_ack(c)) {
      // A dropped ACK goes back on the list and is tried again by a later drain.
      c.ack_queued = true;
      kept.push_back(conn);
    }
  }
  list.clear();
  if (!kept.empty()) {
    // Held entries go ahead of those queued while this loop ran, which keeps the older ones first.
    kept.insert(kept.end(), std::make_move_iterator(ack_list_.begin()), std::make_move_iterator(ack_list_.end()));
    ack_list_.swap(kept);
    kept.clear();
  }
  // A timer already filed is left alone. Filing it anew in each pass would push the deadline ahead
  // of itself, and a held ACK might wait far longer than 25 ms.
  if (!ack_list_.empty() && !wheel_.filed(ack_node_)) wheel_.schedule(ack_node_, now + 25 * kMs);
}

void Engine::maybe_send_fin(const std::shared_ptr<Conn>& conn) {
  // The caller holds the connection's lock.
  Conn& c = *conn;
  // Sends the FIN when one is wanted and all written data has gone out, and otherwise returns
  // without a trace. Callers can therefore try at any time, and the periodic flow scan does.
  if (!c.fin_wanted.load(std::memory_order_seq_cst) || c.fin_sent || c.tcp_state == kSynReceived ||
      c.phase.load(std::memory_order_acquire) > kPhaseAccepted ||
      c.writes_in_flight.load(std::memory_order_seq_cst) != 0) {
    return;
  }
  const std::uint64_t buffered = c.buffered_tail.load(std::memory_order_seq_cst);
  // All three positions must agree. With 5000 bytes buffered and sent but 4000 transmitted, a FIN
  // at 5000 would overtake the last 1000 bytes.
  if (buffered != c.sent_tail.load(std::memory_order_seq_cst) ||
      buffered != c.transmitted_tail.load(std::memory_order_seq_cst)) {
    return;
  }
  c.fin_seq = buffered;
  c.fin_sent = true;
  send_flow_segment(c, wire::kTcpFin | wire::kTcpAck, c.fin_seq);
  // From close-wait the peer has already finished, so just the ACK of this FIN is missing;
  // otherwise this side closes first.
  c.tcp_state = c.tcp_state == kCloseWait ? kLastAck : kFinWait1;
  c.last_activity = now();
  rearm_retransmit(c);
}

void Engine::advance_wheel(std::int64_t now) {
  expired_.clear();
  wheel_.advance(now, expired_);
  for (const std::uint32_t index : expired_) {
    switch (wheel_.node(index).owner) {
      case TimerOwner::AckFlush:
        drain_ack_list(now, false);
        break;
      case TimerOwner::Reassembly:
        expire_reassembly(now);
        break;
      case TimerOwner::FlowScan:
        keepalive(now);
        wheel_.schedule(index, now + 500 * kMs);
        break;
      case TimerOwner::Reclaim:
        reclaim();
        wheel_.schedule(index, now + 60 * kSecond);
        break;
      case TimerOwner::Connection: {
        // A copy of the reference, because expiry can remove the node and with it the reference
        // the node holds.
        const std::shared_ptr<Conn> conn = wheel_.node(index).conn;
        if (conn) expire_connection(conn);
        break;
      }
      case TimerOwner::None:
        break;
    }
  }
  expired_.clear();
}

void Engine::expire_reassembly(std::int64_t now) {
  std::int64_t earliest = 0;
  for (auto& e : reassembly_) {
    if (!e.active) continue;
    if (e.deadline <= now) {
      // The slot becomes free at once but keeps its buffer until the next reclaim. The node is
      // filed again for the earliest remaining deadline, and stays unfiled when zero says there is
      // none.
      e.active = false;
    } else if (earliest == 0 || e.deadline < earliest) {
      earliest = e.deadline;
    }
  }
  if (earliest != 0) wheel_.schedule(reassembly_node_, earliest);
}

void Engine::reclaim() {
  shared_->slabs().reclaim();
  shared_->descriptors().reclaim();
  for (auto& e : reassembly_) {
    // Swapping with an empty vector returns the memory; clear() would keep the capacity.
    if (!e.active) std::vector<std::uint8_t>().swap(e.buffer);
  }
  // Splice reads paused for lack of room are tried again.
  std::vector<std::shared_ptr<Conn>> paused;
  // Works on a swapped-out list, since connections that are still paused after the retry are
  // pushed onto the member again. queued_paused mirrors membership in that list.
  paused.swap(splice_paused_);
  for (auto& conn : paused) {
    std::lock_guard g(conn->lock);
    SpliceState* st = conn->splice.get();
    if (!st || !st->read_paused) {
      if (st) st->queued_paused = false;
      continue;
    }
    st->queued_paused = false;
    splice_resume(conn);
    // Read again because resuming may have replaced or dropped the splice state.
    st = conn->splice.get();
    if (st && st->read_paused) {
      st->queued_paused = true;
      splice_paused_.push_back(conn);
    }
  }
}

// A connection has one wheel node for six deadlines, filed at the earliest one that is set; zero
// means unset. With a probe due at 400 ms and a retransmission at 900 ms the node is filed at 400.
// Call this after changing any of the fields, or the wheel keeps the old time.
void Engine::rearm_timer(Conn& c) {
  if (!c.has_node) return;
  std::int64_t d = 0;
  for (const std::int64_t v : {c.retransmit_deadline, c.probe_deadline, c.persist_deadline, c.linger_deadline,
                               c.handshake_deadline, c.reorder_deadline}) {
    if (v != 0 && (d == 0 || v < d)) d = v;
  }
  if (d == 0) {
    if (wheel_.filed(c.node)) wheel_.unlink(c.node);
    return;
  }
  wheel_.schedule(c.node, d);
}

void Engine::expire_connection(const std::shared_ptr<Conn>& conn) {
  std::lock_guard g(conn->lock);
  Conn& c = *conn;
  const std::int64_t now = this->now();
  // The first due deadline in the chain below is handled and the others keep their values.
  // rearm_timer at the end then files the node for whichever is earliest, even if that time has
  // already passed.
  auto due = [now](std::int64_t d) { return d != 0 && d <= now; };
  if (due(c.linger_deadline)) {
    c.linger_deadline = 0;
    if (c.phase.load(std::memory_order_acquire) < kPhaseDying) {
      detach_conn(conn, static_cast<std::uint8_t>(ConnError::Closed), 0);
    } else {
      if (c.has_node && wheel_.filed(c.node)) wheel_.unlink(c.node);
      // The linger time of a dying connection is over: its key leaves the table and can be used by
      // a new connection.
      remove_flow_key(conn);
    }
  } else if (due(c.handshake_deadline)) {
    ++c.syn_ack_retransmits;
    // Waits double after each repeat: the four retransmissions are followed by 1, 2, 4 and 8
    // seconds, and the fifth expiry gives up.
    if (c.syn_ack_retransmits > 4) {
      c.handshake_deadline = 0;
      detach_conn(conn, static_cast<std::uint8_t>(ConnError::HandshakeTimeout), 2);
    } else {
      if (write_syn_ack(c) == SynAckWrite::Failed) {
        detach_conn(conn, static_cast<std::uint8_t>(ConnError::WriteTun), 0);
        return;
      }
      c.handshake_deadline = now + (500 * kMs << c.syn_ack_retransmits);
    }
  } else if (due(c.persist_deadline)) {
    const bool waiting = c.send_unacked.load() < c.buffered_tail.load() || (c.fin_sent && !c.fin_acked);
    if (c.snd_wnd == 0 && waiting) {
      // A window probe: one byte below what the peer expects, so it answers
      // with its window.
      send_flow_segment(c, wire::kTcpAck, c.send_unacked.load(std::memory_order_seq_cst) - 1);
      ++counters_.persist_probes;
      c.persist_count = static_cast<std::uint8_t>(std::min(c.persist_count + 1, 8));
      // The wait doubles from 1 second up to a cap: count 6 gives 32 s, count 7 would give 64 s
      // and is held at 60. The count stops at 8, which bounds the shift.
      c.persist_deadline = now + std::min<std::int64_t>(500 * kMs << c.persist_count, 60 * kSecond);
    } else {
      c.persist_deadline = 0;
      c.persist_count = 0;
    }
  } else if (due(c.reorder_deadline)) {
    expire_reorder(c);
    after_send_side_change(conn);
  } else if (due(c.probe_deadline)) {
    c.probe_deadline = 0;
    const std::uint64_t una = c.send_unacked.load(std::memory_order_seq_cst);
    const std::uint64_t st = c.sent_tail.load(std::memory_order_seq_cst);
    // Nothing has been acknowledged for a while, so the end of the flight is sent again to draw an
    // ACK that reveals any loss. The probe is the last segment's worth: with 1000 acknowledged,
    // 5000 sent and an MSS of 1460 it covers 3540 to 5000. If just the FIN is outstanding, the FIN
    // is repeated.
    if (c.tcp_state != kSynReceived && (st > una || (c.fin_sent && !c.fin_acked))) {
      ++c.tlp_count;
      ++counters_.tail_loss_probes;
      scoreboard_drain(c);
      if (st <= una) {
        send_flow_segment(c, wire::kTcpFin | wire::kTcpAck, c.fin_seq);
      } else {
        const std::uint64_t from = st - una > c.mss ? st - c.mss : una;
        transmit_retransmit(c, from, st - from);
      }
      // A full timeout is counted from the probe. rto_us is in microseconds and deadlines are in
      // nanoseconds, hence the factor.
      c.retransmit_deadline = now + static_cast<std::int64_t>(c.rto_us) * 1000;
    }
  } else if (due(c.retransmit_deadline)) {
    c.retransmit_deadline = 0;
    expire_retransmit(conn);
    return;
  }
  rearm_timer(c);
}

// Handles a retransmission timeout; the caller holds the lock. It disarms if nothing is
// outstanding, leaves a closed window to the persist timer, and otherwise shrinks the window to
// one segment and resends from the first unacknowledged byte.
void Engine::expire_retransmit(const std::shared_ptr<Conn>& conn) {
  Conn& c = *conn;
  const std::uint64_t una = c.send_unacked.load(std::memory_order_seq_cst);
  const std::uint64_t st = c.sent_tail.load(std::memory_order_seq_cst);
  const bool fin_out = c.fin_sent && !c.fin_acked;
  if (c.tcp_state == kSynReceived || (st <= una && !fin_out)) {
    c.retransmit_deadline = 0;
    c.retransmit_armed.store(false, std::memory_order_seq_cst);
    rearm_timer(c);
    return;
  }
  // Silence under a zero window is not taken as loss, so it does not count towards the attempt
  // limit.
  if (c.snd_wnd == 0 && (una < c.buffered_tail.load(std::memory_order_seq_cst) || fin_out)) {
    update_persist(c);
    return;
  }
  c.probe_deadline = 0;
  c.tlp_count = 0;
  ++c.rto_attempts;
  if (c.rto_attempts >= 8 && c.persist_deadline == 0) {
    c.retransmit_deadline = 0;
    const auto& k = counters_;
    log::emit(log::Level::Warn, kEngineTarget, "quarn-netstack: retransmission limit reached; resetting the connection",
              {log::field("source", c.source.to_string()), log::field("destination", c.destination.to_string()),
               log::field("attempts", c.rto_attempts), log::field("unacked", una), log::field("sent", st),
               log::field("spliced", c.spliced.load()), log::field("fast_retransmits", k.fast_retransmits),
               log::field("timeout_retransmits", k.timeout_retransmits),
               log::field("tail_loss_probes", k.tail_loss_probes), log::field("undos", k.undos),
               log::field("frto_spurious", k.frto_spurious), log::field("frto_abandoned", k.frto_abandoned)});
    send_reset(c);
    detach_conn(conn, static_cast<std::uint8_t>(ConnError::Timeout), 0);
    return;
  }
  ++counters_.timeout_retransmits;
  scoreboard_drain(c);
  const bool data_out = st > una;
  if (data_out) {
    // The state for undoing a timeout is saved at the start of an episode. A repeated timeout must
    // not overwrite it with values that the first one already reduced.
    if (!c.undo_marker) {
      c.undo_marker = una;
      c.episode_end = st;
      c.prior_cwnd = c.cwnd;
      c.prior_ssthresh = c.ssthresh;
      c.undo_retrans = 0;
    }
    controller(c).on_timeout(st - una);
    mirror_window(c);
  }
  // Both conditions are read before the fields they depend on are reset below; afterwards
  // in_recovery is false and gbn_recover points at the new end.
  const bool was_recovery = c.in_recovery;
  const bool below_recover = c.gbn_recover != 0 && una < c.gbn_recover && c.frto != 1;
  set_window(c, c.mss);
  c.in_recovery = false;
  c.dupacks = 0;
  c.high_rxt = una;
  c.pipe = 0;
  c.gbn_recover = st;
  c.gbn_next = una;
  c.high_sacked = una;
  c.scoreboard.forget_marks();
  c.reorder_deadline = 0;
  // Checking for a spurious timeout starts just when data is outstanding, SACK is in use, and this
  // timeout does not fall inside an earlier recovery.
  c.frto = (data_out && c.sack_permitted && !was_recovery && !below_recover) ? 1 : 0;
  if (data_out) {
    go_back_n(c);
  } else {
    retransmit_first(c);
  }
  // Doubles the timeout up to 60 seconds: 200 ms becomes 400 ms, and 40 s becomes 60 s.
  c.rto_us = std::min<std::uint32_t>(2 * c.rto_us, 60'000'000);
  c.rto_us_shared.store(c.rto_us, std::memory_order_relaxed);
  c.retransmit_deadline = this->now() + static_cast<std::int64_t>(c.rto_us) * 1000;
  rearm_timer(c);
  update_send_permit(c, una);
  after_send_side_change(conn);
}

void Engine::keepalive(std::int64_t now) {
  std::vector<std::shared_ptr<Conn>> all;
  all.reserve(flows_.size());
  // Takes its own references, because detach_conn can erase entries from the table while the scan
  // is going on.
  for (auto& [key, conn] : flows_) all.push_back(conn);
  constexpr std::int64_t kIdle = 7'440 * kSecond;
  constexpr std::int64_t kInterval = 75 * kSecond;
  for (auto& conn : all) {
    std::lock_guard g(conn->lock);
    Conn& c = *conn;
    if (c.phase.load(std::memory_order_acquire) >= kPhaseDying) continue;
    const std::uint64_t st = c.sent_tail.load(std::memory_order_seq_cst);
    // Data sent since the last scan counts as activity, which restarts the idle time.
    if (st != c.keepalive_sent_tail) {
      c.keepalive_sent_tail = st;
      c.last_activity = now;
    }
    if (c.tcp_state == kFinWait2 && c.stream_dropped.load(std::memory_order_seq_cst) &&
        now - c.fin_wait2_since > 60 * kSecond) {
      if (log::enabled(log::Level::Debug, kEngineTarget)) {
        log::emit(log::Level::Debug, kEngineTarget, "quarn-netstack: FIN_WAIT2 timeout; resetting the connection",
                  {log::field("source", c.source.to_string()), log::field("destination", c.destination.to_string())});
      }
      send_reset(c);
      detach_conn(conn, static_cast<std::uint8_t>(ConnError::Timeout), 0);
      continue;
    }
    const std::int64_t idle = now - c.last_activity;
    const std::uint64_t una = c.send_unacked.load(std::memory_order_seq_cst);
    if (idle < kIdle) {
      c.keepalive_count = 0;
    } else if (c.tcp_state != kSynReceived && una >= st && !(c.fin_sent && !c.fin_acked) &&
               idle - kIdle >= static_cast<std::int64_t>(c.keepalive_count) * kInterval) {
      if (c.keepalive_count < 9) {
        ++c.keepalive_count;
        ++counters_.keepalive_probes;
        // The sequence number is one below the next expected one, which makes a living peer answer
        // with an ACK without taking it for new data.
        send_flow_segment(c, wire::kTcpAck, c.fin_sent ? c.fin_seq : c.transmitted_tail.load() - 1);
      } else {
        log::emit(log::Level::Warn, kEngineTarget, "quarn-netstack: keepalive probes unanswered; resetting the connection",
                  {log::field("source", c.source.to_string()), log::field("destination", c.destination.to_string()),
                   log::field("probes", c.keepalive_count), log::field("idle_ms", idle / kMs),
                   log::field("spliced", c.spliced.load())});
        send_reset(c);
        detach_conn(conn, static_cast<std::uint8_t>(ConnError::Timeout), 0);
        continue;
      }
    }
    c.release_rx_below_consumed();
    // Send buffers are freed just below the point that is both acknowledged and transmitted.
    const std::uint64_t rel = std::min(una, c.transmitted_tail.load(std::memory_order_seq_cst));
    if (rel > c.released.load(std::memory_order_seq_cst)) {
      c.tx_store->release_below(rel);
      c.released.store(rel, std::memory_order_seq_cst);
    }
    c.release_drained_slabs();
    c.release_idle_descriptors(inline_budget_);
    c.wake_writer();
    maybe_send_fin(conn);
    update_persist(c);
    // A fallback: data or a FIN is outstanding yet neither timer is set, so the retransmission
    // timer is started here.
    if ((c.sent_tail.load() > c.send_unacked.load() || (c.fin_sent && !c.fin_acked)) && c.retransmit_deadline == 0 &&
        c.persist_deadline == 0) {
      rearm_retransmit(c);
    }
  }
}

// Begins the end of a connection; the caller holds its lock. Linger mode 0 drops the flow key at
// once, mode 1 keeps it for 5 seconds and mode 2 for 1 second. Later calls return early, so the
// first call's mode stands.
void Engine::detach_conn(const std::shared_ptr<Conn>& conn, std::uint8_t reason, std::uint8_t linger_mode) {
  Conn& c = *conn;
  if (c.phase.load(std::memory_order_acquire) >= kPhaseDying) return;
  if (reason != kNoCloseReason) c.set_reason(reason);
  if (linger_mode == 1 && c.consumed.load(std::memory_order_seq_cst) < c.available.load(std::memory_order_seq_cst)) {
    // Remembers that the user has data left to read, which makes reap_dying keep the buffers until
    // it is read or the stream is dropped.
    c.unread_at_close.store(true, std::memory_order_seq_cst);
  }
  c.phase.store(kPhaseDying, std::memory_order_seq_cst);
  c.linger_mode = linger_mode;
  c.tcp_state = kTimeWait;
  half_open_.remove(c);
  // A graceful close keeps a splice until it has written the upload through;
  // any other end takes it down with the recorded reason.
  bool keep_splice = false;
  if (linger_mode == 1 && c.splice && !c.splice->upload_closed) {
    keep_splice = true;
    queue_splice_dirty(conn);
  }
  if (!keep_splice) splice_detach(conn, c.reason());
  c.handshake_deadline = c.retransmit_deadline = c.probe_deadline = c.persist_deadline = 0;
  c.fin_wanted = false;
  const std::int64_t now = this->now();
  if (linger_mode == 2) {
    c.linger_deadline = now + kSecond;
    rearm_timer(c);
  } else if (linger_mode == 1) {
    c.linger_deadline = now + 5 * kSecond;
    rearm_timer(c);
  } else {
    c.linger_deadline = 0;
    rearm_timer(c);
    remove_flow_key(conn);
  }
  if (!c.dying_queued) {
    c.dying_queued = true;
    c.dying_since = now;
    dying_.push_back(conn);
  }
  if (c.blocked_listed) c.transmitter_notify.wake();
  // Last, so that a woken user finds the dying phase and the reason already stored.
  c.wake_user();
}

void Engine::remove_flow_key(const std::shared_ptr<Conn>& conn) {
  Conn& c = *conn;
  half_open_.remove(c);
  if (c.in_table) {
    c.in_table = false;
    const auto it = flows_.find(c.key);
    // The entry is erased just when it still refers to this connection; another one may hold the
    // same key by now.
    if (it != flows_.end() && it->second.get() == &c) flows_.erase(it);
  }
  if (c.has_node) {
    c.has_node = false;
    // The caller holds its own reference: the node's may go here.
    wheel_.remove_node(c.node);
  }
}

// Releases dying connections that nothing uses any more. Splices, writes, transmitters and unread
// data each hold one back, and whatever is held back is looked at again in the next pass.
void Engine::reap_dying() {
  if (dying_.empty()) return;
  std::vector<std::shared_ptr<Conn>> list;
  list.swap(dying_);
  std::vector<std::shared_ptr<Conn>> kept;
  const std::int64_t now = this->now();
  for (auto& conn : list) {
    Conn& c = *conn;
    const bool may = !c.spliced && c.writes_in_flight.load(std::memory_order_seq_cst) == 0 &&
                     c.transmitter_spawned.load(std::memory_order_seq_cst) == 0 &&
                     (!c.unread_at_close.load(std::memory_order_seq_cst) ||
                      c.stream_dropped.load(std::memory_order_seq_cst) ||
                      c.consumed.load(std::memory_order_seq_cst) >= c.available.load(std::memory_order_seq_cst));
    if (may) {
      // The mark is raised before readers are counted, and lowered again if one is inside; the
      // connection then waits for a later pass.
      c.reaping.store(true, std::memory_order_seq_cst);
      if (c.reads_in_flight.load(std::memory_order_seq_cst) != 0) {
        c.reaping.store(false, std::memory_order_seq_cst);
        kept.push_back(std::move(conn));
        continue;
      }
      // Declared outside the locked block so that the held packet is destroyed after both locks
      // are released.
      std::optional<Packet> held;
      {
        std::lock_guard g(c.lock);
        if (c.rx_chain) c.rx_chain->release_all();
        if (c.tx_store) c.tx_store->request_reset();
        c.ooo.reset();
        if (c.ring) c.ring->release();
        c.scoreboard.release();
        {
          std::lock_guard t(c.transmit_mutex);
          held = std::move(c.held_frame);
          c.held_frame.reset();
          c.frame_held.store(false, std::memory_order_release);
        }
        c.dying_queued = false;
      }
      held.reset();
      conn.reset();  // outside every lock
      continue;
    }
    if (now - c.dying_since > 30 * kSecond) {
      // Restarting the clock limits the warning to one per connection every 30 seconds.
      c.dying_since = now;
      log::emit(log::Level::Warn, kEngineTarget, "quarn-netstack: connection stuck in teardown",
                {log::field("destination", c.destination.to_string())});
    }
    kept.push_back(std::move(conn));
  }
  list.clear();
  kept.insert(kept.end(), std::make_move_iterator(dying_.begin()), std::make_move_iterator(dying_.end()));
  dying_.swap(kept);
}

// One line a scan (a scan runs once a second) however many flows stall at
// once: the first newly stalled flow's state, and how many flows this scan
// found stalled. Each flow is counted once.
void Engine::report_stalled_flows(std::int64_t now) {
  struct First {
    const Conn* conn = nullptr;
    std::int64_t age = 0;
    bool handed = false;
    std::uint64_t available = 0;
    std::uint64_t consumed = 0;
    bool parked = false;
    bool accepted = false;
    std::uint8_t state = 0;
    std::int64_t rto_deadline = 0;
  } first;
  std::uint64_t stalled_flows = 0;
  for (auto& [key, conn] : flows_) {
    Conn& c = *conn;
    if (c.phase.load(std::memory_order_acquire) != kPhaseAccepted || c.stall_reported.load()) continue;
    const std::int64_t opened = c.opened_at.load(std::memory_order_relaxed);
    const std::int64_t age = now > opened ? now - opened : 0;
    if (age < kSecond) continue;
    const bool handed = c.handed.load(std::memory_order_seq_cst);
    const std::uint64_t available = c.available.load(std::memory_order_seq_cst);
    const std::uint64_t consumed = c.consumed.load(std::memory_order_seq_cst);
    const bool parked = c.reader_parked.load(std::memory_order_seq_cst);
    // Stores this scan's position and fetches the previous one, so the comparison below covers the
    // time between two scans.
    const std::uint64_t previous = c.stall_consumed.exchange(consumed, std::memory_order_seq_cst);
    bool accepted;
    std::uint8_t state;
    std::int64_t rto_deadline;
    {
      std::lock_guard g(c.lock);
      accepted = c.accepted;
      state = c.tcp_state;
      rto_deadline = c.retransmit_deadline;
    }
    // Stalled means either that a flow older than a second was not accepted and handed over, or
    // that data waits while the reader is parked and has consumed nothing since the last scan.
    const bool stalled = !(accepted && handed) || (available > consumed && parked && consumed == previous);
    if (!stalled) continue;
    c.stall_reported.store(true, std::memory_order_seq_cst);
    if (stalled_flows++ == 0) first = First{&c, age, handed, available, consumed, parked, accepted, state, rto_deadline};
  }
  if (stalled_flows == 0) return;
  const Conn& c = *first.conn;
  log::emit(log::Level::Warn, kEngineTarget, "quarn-netstack: stalled flow",
            {log::field("source", c.source.to_string()), log::field("destination", c.destination.to_string()),
             log::field("age_ms", first.age / kMs), log::field("accepted", first.accepted),
             log::field("handed", first.handed), log::field("tcp_state", first.state),
             log::field("available", first.available), log::field("consumed", first.consumed),
             log::field("reader_parked", first.parked), log::field("writer_parked", c.writer_parked.load()),
             log::field("buffered_tail", c.buffered_tail.load()), log::field("sent_tail", c.sent_tail.load()),
             log::field("transmitted_tail", c.transmitted_tail.load()),
             log::field("send_unacked", c.send_unacked.load()), log::field("send_permit", c.send_permit.load()),
             log::field("retransmit_deadline", first.rto_deadline), log::field("accept_queue_closed", accept_->closed()),
             log::field("fast_retransmits", counters_.fast_retransmits),
             log::field("timeout_retransmits", counters_.timeout_retransmits),
             log::field("tail_loss_probes", counters_.tail_loss_probes), log::field("undos", counters_.undos),
             log::field("stalled_flows", stalled_flows)});
}

// Ends the engine once; the destructor calls it too, and a second call returns at once. Live
// connections are reset and detached, the dying list is reaped as far as possible, and then the
// shared side is closed so that late posts are dropped.
void Engine::exit() {
  if (exited_) return;
  exited_ = true;
  flush_reader_wakes();
  for (auto& e : reassembly_) e.active = false;
  std::vector<std::shared_ptr<Conn>> all;
  all.reserve(flows_.size());
  for (auto& [key, conn] : flows_) all.push_back(conn);
  for (auto& conn : all) {
    std::lock_guard g(conn->lock);
    if (conn->phase.load(std::memory_order_acquire) < kPhaseDying) send_reset(*conn);
    detach_conn(conn, static_cast<std::uint8_t>(ConnError::StackClosed), 0);
    // Needed beside detach_conn, which returns early for a connection that was already lingering
    // in the table.
    remove_flow_key(conn);
  }
  for (auto& conn : dying_) {
    std::lock_guard g(conn->lock);
    splice_detach(conn, static_cast<std::uint8_t>(ConnError::StackClosed));
  }
  // Unread data no longer delays the reap below.
  for (auto& conn : dying_) conn->unread_at_close.store(false, std::memory_order_seq_cst);
  reap_dying();
  // What the reap could not release yet (a stream call still inside).
  const std::size_t dying = dying_.size();
  // The resets go out before the counters are read.
  auto& egress = shared_->egress();
  egress.flush();
  const auto& pool = shared_->egress().frame_pool();
  const auto ps = pool.stats();
  log::emit(log::Level::Info, kEngineTarget, "quarn-netstack: engine exit pools",
            {log::field("engine", engine_thread_name()), log::field("flows", flows_.size()),
             log::field("dying", dying), log::field("slabs_free", shared_->slabs().cached()),
             log::field("slabs_in_use", shared_->slabs().outstanding()),
             log::field("descriptors_free", shared_->descriptors().cached()), log::field("egress_cached", ps.cached),
             log::field("egress_cached_bytes", ps.cached_bytes)});
  if (egress.has_direct_writer()) {
    log::emit(log::Level::Info, kEngineTarget, "quarn-netstack: direct egress exit",
              {log::field("flushes", egress.direct_flushes()), log::field("frames", egress.direct_frames()),
               log::field("spills", egress.spills()), log::field("errors", egress.write_errors())});
  }
  // Stored before the queue is taken. A message queued earlier is collected here, and a poster
  // that comes later sees the exited state and drops its own message.
  shared_->state_.store(kExited, std::memory_order_seq_cst);
  shared_->exit_requested_.store(true, std::memory_order_release);
  auto left = shared_->take_queue();
  EngineShared::drop_messages(left);
  accept_->close();
  shared_->slabs().close();
  shared_->next_deadline_.store(EngineShared::kNoDeadline, std::memory_order_release);
  // A sleeping driver has to wake to notice that the engine has ended.
  shared_->wake_driver();
}

// ---- the stack --------------------------------------------------------------------------------

StackIngress::StackIngress(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}

StackIngress::~StackIngress() = default;

StackEgress& StackEgress::operator=(StackEgress&& o) noexcept {
  if (this != &o) {
    close();
    rx_ = std::move(o.rx_);
    shared_ = std::move(o.shared_);
  }
  return *this;
}

StackEgress::~StackEgress() { close(); }

void StackEgress::close() noexcept {
  // The shared pointer doubles as the open mark: it is empty after a close or a move, so closing
  // again or destroying a moved-from object does nothing.
  if (!shared_) return;
  rx_ = Receiver<Packet>();
  shared_->egress().close_slots();
  shared_.reset();
}

std::optional<Packet> StackEgress::try_recv() {
  std::optional<Packet> out;
  // Each frame taken gives its slot back to the sink, which otherwise would go on counting it as
  // queued.
  if (rx_.try_recv(out) == TryRecv::Got) shared_->egress().slots_freed(1);
  return out;
}

void StackEgress::drained() {
  release_writers();
  shared_->egress().direct_drained();
}

void StackEgress::release_writers() { shared_->egress_room_freed(); }

void EngineShared::egress_room_freed() {
  // The other half of recheck_egress_room. The exchange lets one caller pass the request on, and
  // the next pass finds writers_to_release and does the release on the engine's side.
  if (egress_->writers_blocked.exchange(false, std::memory_order_acq_rel)) {
    egress_->writers_to_release.store(true, std::memory_order_release);
    wake_driver();
  }
}

Result<NetStack, std::string> NetStack::with_buffer_size_and_mtu(const boost::asio::any_io_executor& loop,
                                                                 std::size_t buffer_size, std::uint16_t mtu,
                                                                 std::function<std::int64_t()> clock) {
  if (!loop) return unexpected(std::string("the stack requires an async runtime context"));
  if (mtu < 576) return unexpected(fmt::format("MTU {} is below the IPv4 minimum", mtu));
  auto [sink, egress_rx] = EgressSink::create(mtu);
  auto shared = std::make_shared<EngineShared>(mtu, std::move(sink), loop);
  // The clock has to be in place before the engine is built, because its constructor reads the
  // time to set the wheel's tick and file the first timers.
  if (clock) shared->set_clock(std::move(clock));
  auto [udp_tx, udp_rx] = make_channel<Datagram>(buffer_size == 0 ? 1 : buffer_size);
  auto udp = std::make_shared<UdpIngress>(std::move(udp_tx), buffer_size);
  auto accept = std::make_shared<AcceptQueue>();
  auto engine = std::make_unique<Engine>(shared, accept, udp);
  // The initializers run from left to right, so the egress end copies the shared pointer before
  // the last one moves it away.
  return NetStack{StackIngress(std::move(engine)), StackEgress(std::move(egress_rx), shared), std::move(accept),
                  std::move(udp), std::move(udp_rx), std::move(shared)};
}

}  // namespace quarn::netstack
