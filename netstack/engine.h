#pragma once
// One instance of the engine's own TCP/IP stack: a single-threaded `Engine`
// that terminates every TCP flow the TUN device carries as the server side,
// answers ICMP and ICMPv6 Echo itself, reassembles fragments and hands UDP
// datagrams on, plus `EngineShared`, the record everything on other threads
// reaches it through (control queue, wake, clock, egress).
//
// Exactly one party drives an engine at a time (a service task or an
// engine thread): it feeds device frames in (`StackIngress::input`) and
// runs the housekeeping pass (`StackIngress::service`) whenever its wait
// ends. Every other thread only posts control messages, which wake the
// driver when it is idle: the poster appends, fences and reads the state
// word; the pass sets the state idle, fences and reads the queue length, so
// a message posted while a pass ends is either seen by it or wakes the
// driver.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/channel.h"
#include "common/heap_trim.h"
#include "common/result.h"
#include "common/wake_signal.h"
#include "netstack/conn.h"
#include "netstack/io.h"
#include "netstack/packet.h"
#include "netstack/ring.h"
#include "netstack/splice.h"
#include "netstack/wheel.h"
#include "netstack/wire.h"

namespace quarn::netstack {

// ---- UDP ingress -------------------------------------------------------------------

struct Datagram {
  Packet payload;
  SocketAddr source;
  SocketAddr destination;
};

class UdpIngress {
 public:
  UdpIngress(Sender<Datagram> tx, std::size_t pool_count);
  // Queues one datagram (a full queue drops it and logs at 1, 2, 4, 8 ...
  // drops), then wakes the stored waker.
  void deliver(Datagram datagram);
  void set_waker(const Waker& waker) { waker_.register_waker(waker); }
  PacketPool& pool() noexcept { return *pool_; }
  std::uint64_t dropped() const noexcept { return dropped_.load(); }

 private:
  Sender<Datagram> tx_;
  std::shared_ptr<PacketPool> pool_;
  std::atomic<std::uint64_t> dropped_{0};
  AtomicWaker waker_;
};

// ---- shared record ---------------------------------------------------------------

struct ControlMessage {
  std::shared_ptr<Conn> conn;
  ControlKind kind;
};

enum EngineState : std::uint32_t { kPassRunning = 0, kIdle = 1, kExited = 2 };

class EngineShared {
 public:
  static constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::min();

  EngineShared(std::uint16_t mtu, std::unique_ptr<EgressSink> egress,
               boost::asio::any_io_executor executor = boost::asio::any_io_executor());
  // The loop that built the stack; transmitter tasks run there.
  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }
  std::shared_ptr<SlabPool> slab_pool() const noexcept { return slabs_; }
  std::shared_ptr<DescriptorPool> descriptor_pool() const noexcept { return descriptors_; }
  // Whether the engine coalesces ACKs (set by its load accounting).
  std::atomic<bool> ack_coalescing{false};
  // Set while the service task's poll of the splice poller keeps returning
  // full batches: the driver then does not sleep.
  std::atomic<bool> splice_backlog{false};

  // The engine's poller, created on first use and kept for the engine's
  // life.
  Result<std::shared_ptr<SplicePoller>, std::error_code> get_or_create_splice_poller();
  // The poller, or null while none was created.
  SplicePoller* splice_poller() const noexcept;

  // Queues one message and wakes the driver when it is idle. The caller has
  // set the kind's bit in the connection's pending mask; the message owns
  // the reference. On an exited engine the work is dropped at once.
  void post(std::shared_ptr<Conn> conn, ControlKind kind);
  // Sets the kind's bit and posts only when it was clear; false when a
  // message of that kind was already queued.
  bool post_once(const std::shared_ptr<Conn>& conn, ControlKind kind);

  // Nanoseconds since the engine's epoch (the injected clock when set).
  std::int64_t elapsed_nanos() const;
  // Replaces the engine clock (tests); set before the engine runs.
  void set_clock(std::function<std::int64_t()> clock) { clock_ = std::move(clock); }
  std::chrono::steady_clock::time_point epoch() const noexcept { return epoch_; }

  std::int64_t now() const noexcept { return now_.load(std::memory_order_acquire); }
  void set_now(std::int64_t n) noexcept { now_.store(n, std::memory_order_release); }
  std::optional<std::int64_t> next_deadline() const noexcept;
  std::int64_t sleep_until() const noexcept { return sleep_until_.load(std::memory_order_acquire); }
  void set_sleep_until(std::int64_t t) noexcept { sleep_until_.store(t, std::memory_order_release); }

  std::uint32_t state() const noexcept { return state_.load(std::memory_order_seq_cst); }
  bool exit_requested() const noexcept { return exit_requested_.load(std::memory_order_acquire); }
  // Asks the next pass to shut the engine down and wakes the driver.
  void request_exit();

  EgressSink& egress() noexcept { return *egress_; }
  std::uint16_t mtu() const noexcept { return mtu_; }
  // The stack's slab and descriptor pools, shared by all its flows.
  SlabPool& slabs() noexcept { return *slabs_; }
  DescriptorPool& descriptors() noexcept { return *descriptors_; }
  WakeSignal& wake_notification() noexcept { return wake_; }
  // Installs the engine thread's waker once; it replaces the notification.
  bool set_park_waker(std::function<void()> waker);
  void wake_driver();
  // Places in the egress channel came free: writers blocked on it are
  // released by the next pass, for which the driver is woken.
  void egress_room_freed();
  std::size_t queued_messages() const;

 private:
  friend class Engine;
  std::vector<ControlMessage> take_queue();
  // The same into `into` (empty), which hands its room to the queue in
  // exchange: a caller that keeps its vector takes no heap block per call.
  void take_queue(std::vector<ControlMessage>& into);
  static void drop_messages(std::vector<ControlMessage>& messages);

  const std::chrono::steady_clock::time_point epoch_;
  boost::asio::any_io_executor executor_;
  std::function<std::int64_t()> clock_;
  std::unique_ptr<EgressSink> egress_;
  std::shared_ptr<SlabPool> slabs_;
  std::shared_ptr<DescriptorPool> descriptors_;
  std::atomic<std::int64_t> now_{0};
  std::atomic<std::int64_t> next_deadline_{kNoDeadline};
  std::atomic<std::int64_t> sleep_until_{std::numeric_limits<std::int64_t>::min()};
  mutable std::mutex control_mutex_;
  std::vector<ControlMessage> control_;
  WakeSignal wake_;
  mutable std::mutex poller_mutex_;
  std::shared_ptr<SplicePoller> splice_poller_;
  std::atomic<bool> poller_set_{false};
  std::once_flag park_once_;
  std::function<void()> park_waker_;
  std::atomic<bool> park_installed_{false};
  std::atomic<std::uint32_t> state_{kPassRunning};
  const std::uint16_t mtu_;
  std::atomic<bool> exit_requested_{false};
};

// The current thread's name for the engine's log lines (their `engine`
// field): "main" on the process's main thread, "unnamed" for a thread
// without a name.
std::string engine_thread_name();

// ---- the engine -------------------------------------------------------------------

// The keyed initial sequence number of a flow (RFC 6528): SipHash-1-3 under
// a 128-bit key drawn from the system's random source at process start,
// over the flow's protocol, addresses and ports and the engine's epoch,
// plus the engine clock in 4,096 ns units.
std::uint32_t initial_sequence(const FlowKey& key, std::chrono::steady_clock::time_point epoch, std::int64_t now);
// SipHash with `c` compression and `d` finalisation rounds (exposed for
// its known-answer tests).
std::uint64_t siphash(std::uint32_t c, std::uint32_t d, const std::array<std::uint8_t, 16>& key,
                      std::span<const std::uint8_t> message) noexcept;

// SYN cookies: the ISS of a SYN-ACK the engine keeps no state for, from
// which the peer's ACK rebuilds the flow. The top 24 bits are SipHash-2-4,
// under a 128-bit key drawn at process start, over the flow, the peer's
// initial sequence number, the 64-second time slot, the MSS class and the
// options byte; then come the slot's low five bits and the MSS class.
inline constexpr std::int64_t kSynCookieSlotNanos = 64'000'000'000;
std::uint32_t syn_cookie(const FlowKey& key, std::uint32_t irs, std::uint64_t slot, std::uint8_t mss_class,
                         std::uint8_t options) noexcept;

// The flows still in their handshake, oldest first, linked through their
// connection records (engine thread only). A record leaves the list when
// its handshake completes or it is detached, always before it can go.
class HalfOpenList {
 public:
  void push_back(Conn& c) noexcept;
  // Nothing when `c` is not listed.
  void remove(Conn& c) noexcept;
  Conn* oldest() const noexcept { return head_; }
  std::size_t size() const noexcept { return size_; }

 private:
  Conn* head_ = nullptr;
  Conn* tail_ = nullptr;
  std::size_t size_ = 0;
};

class Engine {
 public:
  static constexpr std::size_t kReassemblySlots = 8;
  static constexpr std::uint32_t kNoFlowResetBudget = 32;
  // What a SYN's options offer (tcp_input.cpp).
  struct SynOffer;

  Engine(std::shared_ptr<EngineShared> shared, std::shared_ptr<AcceptQueue> accept,
         std::shared_ptr<UdpIngress> udp);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- frame input ----
  // Parses, filters, reassembles and dispatches one device frame; every
  // failure is a silent drop.
  void process_frame(std::span<const std::uint8_t> frame);
  // A batch of frames in one pass (input_pass).
  void process_burst(std::span<const Packet> frames);
  // The frames `next` yields, each through feed_frame, outside a pass (no
  // timers, no ACK drain); reader wakes are issued at the end.
  void process_burst_with(const std::function<std::optional<std::span<const std::uint8_t>>()>& next);
  void process_parsed(const wire::ParsedPacket& p);

  // ---- passes ----
  // What a pass feeds in: run() is called once inside the pass, after the
  // control queue and before the timers, with egress flushes deferred; it
  // hands frames to feed_frame.
  class PassInput {
   public:
    virtual void run(Engine& engine) = 0;

   protected:
    ~PassInput() = default;
  };
  // One pass of the engine's driver: the housekeeping pass, with `input`
  // (if any) run in it.
  void pass(PassInput* input);
  // A pass that takes `frames` (the runner's input into the engine).
  void input_pass(std::span<const Packet> frames);
  // One frame inside a pass's input, with the clock refreshed (and the
  // no-flow reset budget cleared) once per mebibyte, and ACKs drained every
  // QUARN_NETSTACK_ACK_EVERY_FRAMES frames.
  void feed_frame(std::span<const std::uint8_t> frame);
  // Whether the frames of the current pass stay valid after it (the
  // device reader's answer).
  void set_frames_outlive_burst(bool outlive) noexcept { frames_outlive_burst_ = outlive; }
  bool frames_outlive_burst() const noexcept { return frames_outlive_burst_; }
  // A spliced socket's event collected by the engine thread's wait.
  void add_splice_event(const PollEvent& event) { splice_events_.push_back(event); }

  // ---- splicing to kernel sockets (splice.cpp) ----
  static constexpr std::uint32_t kSpliceSlotLimit = (1u << 24) - 1;
  // A token for `conn`'s socket events: slot index << 8 | generation.
  std::uint32_t allocate_splice_token(const std::shared_ptr<Conn>& conn);
  void free_splice_token(std::uint32_t token);
  // The flow of a token; null for a stale generation or an empty slot.
  std::shared_ptr<Conn> splice_token_conn(std::uint32_t token) const;
  // A socket's readiness: upload on writable, the download loop on
  // readable.
  void handle_stream_event(const std::shared_ptr<Conn>& conn, bool readable, bool writable);
  // Ends the splice (and a pending request) with `reason` (255: none).
  void splice_detach(const std::shared_ptr<Conn>& conn, std::uint8_t reason);
  std::size_t paused_splice_readers() const noexcept { return splice_paused_.size(); }

  // ---- load ----
  using LoadHook = std::function<void(std::uint8_t)>;
  // Installs the hook that takes the busy percentage of every load period
  // (replacing one installed before).
  void set_load_hook(LoadHook hook) { load_hook_ = std::move(hook); }
  // Adds `idle` to the period's idle time and, once the period is 100 ms
  // long, closes it: ACK coalescing, the load hook, the trim on empty.
  void update_load(std::int64_t now, std::int64_t idle);
  // Tells the heap-trim rule (HeapTrimRule) the flow counts and runs the
  // trim it asks for on the blocking pool: on a large heap it takes
  // milliseconds.
  void note_flow_count();
  // QUARN_NETSTACK_TRIM_ON_EMPTY for this engine (tests set it).
  void set_trim_on_empty(bool on) noexcept { trim_on_empty_ = on; }

  // ---- housekeeping ----
  void service() { pass(nullptr); }
  // ACKs due now (all of them without coalescing).
  void drain_ack_list(std::int64_t now, bool coalesce);
  void flush_reader_wakes();
  void advance_wheel(std::int64_t now);
  void exit();
  bool exited() const noexcept { return exited_; }
  void clear_reset_budget() noexcept { reset_budget_ = 0; }

  // ---- inspection (tests, statistics) ----
  std::size_t flow_count() const noexcept { return flows_.size(); }
  std::shared_ptr<Conn> find_flow(const FlowKey& key) const;
  std::uint64_t resets_total() const noexcept { return resets_total_; }
  // Frames dropped by the destination filter (multicast, link-local, ...).
  std::uint64_t filtered_frames() const noexcept { return filtered_; }
  std::size_t dying_count() const noexcept { return dying_.size(); }
  std::size_t ack_list_size() const noexcept { return ack_list_.size(); }
  // Loss-recovery counters since the engine started.
  struct RecoveryCounters {
    std::uint64_t fast_retransmits = 0;
    std::uint64_t timeout_retransmits = 0;
    std::uint64_t tail_loss_probes = 0;
    std::uint64_t undos = 0;
    std::uint64_t frto_spurious = 0;
    std::uint64_t frto_abandoned = 0;
    std::uint64_t retransmitted_segments = 0;
    std::uint64_t persist_probes = 0;
    std::uint64_t keepalive_probes = 0;
  };
  const RecoveryCounters& recovery_counters() const noexcept { return counters_; }
  std::size_t active_reassemblies() const noexcept;
  std::size_t flow_capacity() const noexcept { return flow_capacity_; }
  void set_flow_capacity(std::size_t n) noexcept { flow_capacity_ = n; }
  // Flows in their handshake, and how many may hold state: beyond that,
  // connection requests are answered with SYN cookies. A quarter of the
  // flow capacity (at least 1) unless set (tests; 0 sends only cookies).
  std::size_t half_open_count() const noexcept { return half_open_.size(); }
  std::size_t half_open_limit() const noexcept {
    return half_open_limit_ ? *half_open_limit_ : std::max<std::size_t>(1, flow_capacity_ / 4);
  }
  void set_half_open_limit(std::size_t n) noexcept { half_open_limit_ = n; }
  std::uint64_t syn_cookies_sent() const noexcept { return syn_cookies_.total(); }
  const Wheel& wheel() const noexcept { return wheel_; }
  EngineShared& shared() noexcept { return *shared_; }
  const std::shared_ptr<EngineShared>& shared_handle() const noexcept { return shared_; }

  struct ReassemblyEntry {
    std::vector<std::uint8_t> buffer;
    std::size_t header_room = 64;
    std::size_t header_len = 0;
    bool header_stored = false;
    std::uint8_t version = 0;
    std::uint8_t protocol = 0;
    std::uint32_t ident = 0;
    IpAddr source;
    IpAddr destination;
    std::int64_t total = -1;
    std::array<std::pair<std::uint32_t, std::uint32_t>, 8> ranges{};
    std::size_t range_count = 0;
    bool active = false;
    std::int64_t deadline = 0;
  };
  std::size_t reassembly_entry(std::uint8_t version, std::uint8_t protocol, const IpAddr& source,
                               const IpAddr& destination, std::uint32_t ident);
  void reassembly_add(std::size_t entry, std::size_t offset, std::span<const std::uint8_t> bytes,
                      bool more_fragments);
  void complete_reassembly(std::size_t entry);
  const ReassemblyEntry& reassembly(std::size_t i) const { return reassembly_[i]; }

 private:
  std::int64_t now() const noexcept { return shared_->now(); }
  std::int64_t now_us() const noexcept;
  void handle_fragment(const wire::ParsedPacket& p);
  void answer_echo(const wire::ParsedPacket& p);
  void deliver_udp(const wire::ParsedPacket& p);
  void answer_no_flow(const wire::ParsedPacket& p);
  void handle_tcp_syn(const wire::ParsedPacket& p);
  void handle_segment(const std::shared_ptr<Conn>& conn, const wire::ParsedPacket& p);
  bool complete_handshake(const std::shared_ptr<Conn>& conn);
  void late_segment(const std::shared_ptr<Conn>& conn, const wire::TcpSegment& seg);
  // ---- passive open (tcp_input.cpp) ----
  // A record for a flow whose SYN offered `offer`, not yet in the table.
  std::shared_ptr<Conn> new_conn(const wire::ParsedPacket& p, std::uint32_t irs, std::uint32_t iss,
                                 const SynOffer& offer, std::uint16_t syn_window, std::int64_t now);
  // Puts a new record into the flow table and gives it its timer node.
  void insert_flow(const std::shared_ptr<Conn>& conn);
  // The SYN-ACK of a flow into `out` (syn_ack_size bytes); `ts` is the
  // timestamps option's (TSval, TSecr) when the SYN carried one.
  std::size_t syn_ack_size(std::uint8_t version, const SynOffer& offer) const;
  void encode_syn_ack(std::uint8_t* out, const wire::ParsedPacket& p, std::uint32_t iss, std::uint32_t irs,
                      std::uint8_t rcv_wscale, std::uint64_t rcv_wnd, const SynOffer& offer,
                      std::optional<std::pair<std::uint32_t, std::uint32_t>> ts, std::uint16_t ident) const;
  // Answers a SYN with a cookie instead of a record.
  void send_syn_cookie(const wire::ParsedPacket& p, std::uint32_t irs, const SynOffer& offer);
  // The flow of an ACK that brings a valid cookie back, opened and given the
  // segment; false when the ACK holds none.
  bool open_from_cookie(const wire::ParsedPacket& p);
  // Room in a full table: a flow that is closed already (phase 3 or more)
  // among the first 64; then, for a peer that proved its address, the
  // oldest half-open flow. Never a flow that completed its handshake.
  bool remove_closed_flow();
  bool evict_oldest_half_open();

  // ---- receive side ----
  void deliver_segment(const std::shared_ptr<Conn>& conn, std::uint64_t offset, std::span<const std::uint8_t> payload,
                       bool fin);
  void accept_fin(const std::shared_ptr<Conn>& conn);
  void mark_ack(const std::shared_ptr<Conn>& conn);
  void wake_reader(const std::shared_ptr<Conn>& conn);
  void update_right_edge(Conn& c);
  void handle_window_update(const std::shared_ptr<Conn>& conn);
  void moderate_receive_capacity(Conn& c);
  std::uint64_t ack_threshold(const Conn& c) const;
  // The most open receive window (bytes beyond `rcv_nxt`) the flow may
  // advertise: its part of the engine's receive budget.
  std::uint64_t window_share(const Conn& c) const;
  // Counts the flow among this period's receiving flows.
  void note_receiving(Conn& c);

  // ---- ACK processing, recovery, retransmission ----
  bool process_ack(const std::shared_ptr<Conn>& conn, const wire::TcpSegment& seg, std::int64_t offset);
  void scoreboard_drain(Conn& c);
  // Marks [start, end) SACKed; the number of newly marked descriptors.
  std::size_t mark_sacked(Conn& c, std::uint64_t start, std::uint64_t end);
  void enter_recovery(Conn& c);
  void retransmit_holes(Conn& c);
  // RACK's loss detection, with its reorder timer; the timer's expiry.
  void rack_detect(Conn& c);
  void expire_reorder(Conn& c);
  void abandon_frto(Conn& c, std::uint32_t factor);
  void go_back_n(Conn& c);
  void undo_episode(Conn& c);
  std::uint64_t transmit_retransmit(Conn& c, std::uint64_t offset, std::uint64_t length);
  // Feeds `newly` acknowledged bytes to the congestion controller.
  void ack_segments(Conn& c, std::uint64_t newly);
  // The segment at send_unacked, or the FIN when only the FIN is out.
  void retransmit_first(Conn& c);
  void update_persist(Conn& c);
  void rearm_retransmit(Conn& c);
  void update_send_permit(Conn& c, std::uint64_t ack_base);
  void after_send_side_change(const std::shared_ptr<Conn>& conn);
  void expire_retransmit(const std::shared_ptr<Conn>& conn);
  void keepalive(std::int64_t now);

  // Output of one flow's bare segment (RST, ACK, FIN) as a control frame.
  ControlOutcome send_flow_segment(Conn& c, std::uint8_t flags, std::uint64_t send_offset);
  void send_reset(Conn& c) { send_flow_segment(c, wire::kTcpRst | wire::kTcpAck, c.current_send_offset()); }
  // One ACK with window and SACK blocks; true when the egress took it.
  bool send_ack(Conn& c);
  void maybe_send_fin(const std::shared_ptr<Conn>& conn);
  // A writer whose frame the egress refused: listed for release, and
  // released at once when the egress has room again by now.
  void handle_transmit_blocked(const std::shared_ptr<Conn>& conn);
  // The same with the connection's lock held (the release waits for the
  // next pass).
  void transmit_blocked_locked(const std::shared_ptr<Conn>& conn);
  void recheck_egress_room(bool deferred);
  void release_blocked_writers();
  void report_stalled_flows(std::int64_t now);
  void handle_control(const std::shared_ptr<Conn>& conn, ControlKind kind);
  enum class SynAckWrite { Written, Dropped, Failed };
  SynAckWrite write_syn_ack(Conn& c);

  // ---- timers and teardown ----
  void rearm_timer(Conn& c);
  void expire_connection(const std::shared_ptr<Conn>& conn);
  void detach_conn(const std::shared_ptr<Conn>& conn, std::uint8_t reason, std::uint8_t linger_mode);
  void remove_flow_key(const std::shared_ptr<Conn>& conn);
  void reap_dying();
  void drain_control_queue();
  void drain_splice_sockets();
  void flush_splice_dirty();
  // The rest of the splice; the connection's lock is held unless noted.
  void splice_attach(const std::shared_ptr<Conn>& conn);  // lock not held
  void splice_flush_upload(const std::shared_ptr<Conn>& conn);
  bool splice_transmit(const std::shared_ptr<Conn>& conn);
  void splice_resume(const std::shared_ptr<Conn>& conn);
  void splice_set_interest(const std::shared_ptr<Conn>& conn, std::uint8_t interest);
  void splice_after_input(const std::shared_ptr<Conn>& conn);
  void splice_abort(const std::shared_ptr<Conn>& conn, std::uint8_t reason);
  void splice_abort_io(const std::shared_ptr<Conn>& conn, int error);
  void splice_retry_held(const std::shared_ptr<Conn>& conn);  // lock not held
  void queue_splice_dirty(const std::shared_ptr<Conn>& conn);
  // Bytes the download loop may read now (below 1: none).
  static std::int64_t splice_room(const Conn& c) noexcept;
  void list_blocked_writer(const std::shared_ptr<Conn>& conn);
  void window_update_locked(const std::shared_ptr<Conn>& conn);
  void queue_ack(const std::shared_ptr<Conn>& conn);
  void expire_reassembly(std::int64_t now);
  void reclaim();

  std::shared_ptr<EngineShared> shared_;
  std::shared_ptr<AcceptQueue> accept_;
  std::shared_ptr<UdpIngress> udp_;
  std::unordered_map<FlowKey, std::shared_ptr<Conn>, FlowKeyHash> flows_;
  std::size_t flow_capacity_;
  HalfOpenList half_open_;
  std::optional<std::size_t> half_open_limit_;
  // When the last cookie left (engine time), if one did: only then may an
  // ACK of an unknown flow be one.
  std::optional<std::int64_t> last_cookie_at_;
  std::uint16_t cookie_ident_ = 0;
  DropCounter syn_cookies_;
  DropCounter full_table_drops_;
  std::vector<std::shared_ptr<Conn>> dying_;
  std::vector<std::shared_ptr<Conn>> ack_list_;
  // drain_ack_list's working lists, kept with their room.
  std::vector<std::shared_ptr<Conn>> ack_work_;
  // drain_control_queue's list of messages, kept with its room.
  std::vector<ControlMessage> control_work_;
  std::vector<std::shared_ptr<Conn>> ack_kept_;
  Wheel wheel_;
  std::vector<std::uint32_t> expired_;
  std::uint32_t ack_node_;
  std::uint32_t reassembly_node_;
  std::uint32_t scan_node_;
  std::uint32_t reclaim_node_;
  std::array<ReassemblyEntry, kReassemblySlots> reassembly_;
  std::uint32_t reset_budget_ = 0;
  std::uint64_t resets_total_ = 0;
  std::uint64_t filtered_ = 0;
  std::uint16_t reset_ident_ = 0;
  std::int64_t burst_budget_ = 0;
  std::int64_t inline_budget_ = 0;
  std::vector<std::shared_ptr<Conn>> reader_wakes_;
  std::vector<std::shared_ptr<Conn>> blocked_writers_;
  // The blocked writers are to be released at the next pass's start.
  bool release_pending_ = false;
  bool releasing_writers_ = false;
  std::int64_t last_stall_check_ = 0;
  RecoveryCounters counters_;
  std::uint64_t ack_every_count_ = 0;
  bool frames_outlive_burst_ = false;
  std::vector<PollEvent> splice_events_;
  struct SpliceSlot {
    std::shared_ptr<Conn> conn;
    std::uint8_t generation = 0;
  };
  std::vector<SpliceSlot> splice_slots_;
  std::vector<std::uint32_t> splice_free_;
  std::vector<std::shared_ptr<Conn>> splice_dirty_;
  // The flush's own list and the upload's receive-chain runs: kept with
  // their room, so that a pass takes no heap block for them.
  std::vector<std::shared_ptr<Conn>> splice_dirty_work_;
  std::vector<std::span<const std::uint8_t>> splice_pieces_;
  std::vector<std::shared_ptr<Conn>> splice_paused_;
  // Load accounting.
  std::int64_t last_pass_end_ = 0;
  std::int64_t idle_accum_ = 0;
  std::int64_t load_start_ = 0;
  bool flows_present_ = false;
  // The flows that took data in the current and in the last load period.
  std::uint32_t rx_period_ = 1;
  std::uint32_t receiving_now_ = 0;
  std::uint32_t receiving_last_ = 0;
  bool trim_on_empty_ = false;
  HeapTrimRule heap_trim_;
  LoadHook load_hook_;
  bool exited_ = false;
};

// ---- the stack and its halves ----------------------------------------------------------

// The driver's half: only its holder runs the engine.
class StackIngress {
 public:
  explicit StackIngress(std::unique_ptr<Engine> engine);
  ~StackIngress();
  StackIngress(StackIngress&&) noexcept = default;
  StackIngress& operator=(StackIngress&&) noexcept = default;

  void input(std::span<const std::uint8_t> frame) {
    bool given = false;
    engine_->process_burst_with([&]() -> std::optional<std::span<const std::uint8_t>> {
      if (std::exchange(given, true)) return std::nullopt;
      return frame;
    });
  }
  void input_batch(std::span<const Packet> frames) { engine_->process_burst(frames); }
  // One housekeeping pass.
  void service() { engine_->service(); }
  Engine& engine() noexcept { return *engine_; }
  EngineShared& shared() noexcept { return engine_->shared(); }

 private:
  std::unique_ptr<Engine> engine_;
};

// The receiving end of the egress channel.
class StackEgress {
 public:
  StackEgress(Receiver<Packet> rx, std::shared_ptr<EngineShared> shared)
      : rx_(std::move(rx)), shared_(std::move(shared)) {}
  StackEgress(StackEgress&&) noexcept = default;
  StackEgress& operator=(StackEgress&& o) noexcept;
  // The channel closes; senders waiting for its places are let go.
  ~StackEgress();
  // The next frame without waiting.
  std::optional<Packet> try_recv();
  // Registers `waker` for the next frame.
  void register_waker(const Waker& waker) { rx_.register_waker(waker); }
  // Releases blocked writers and leaves spill mode once frames were taken.
  void drained();
  // After taking a frame: releases the writers blocked on a full channel
  // (and wakes the driver), without leaving spill mode.
  void release_writers();
  // The channel's frames.
  std::size_t queued() const { return shared_->egress().queued(); }

 private:
  void close() noexcept;
  Receiver<Packet> rx_;
  std::shared_ptr<EngineShared> shared_;
};

struct NetStack {
  StackIngress ingress;
  StackEgress egress;
  std::shared_ptr<AcceptQueue> listener;
  std::shared_ptr<UdpIngress> udp;
  Receiver<Datagram> udp_rx;
  std::shared_ptr<EngineShared> shared;

  // A stack whose runtime handle is `loop`; buffer_size bounds the UDP
  // ingress queue. Fails for an MTU below 576 ("MTU {} is below the IPv4
  // minimum") and for a missing runtime.
  // `clock` replaces the engine's clock from the start (tests).
  static Result<NetStack, std::string> with_buffer_size_and_mtu(const boost::asio::any_io_executor& loop,
                                                                std::size_t buffer_size, std::uint16_t mtu,
                                                                std::function<std::int64_t()> clock = {});
};

}  // namespace quarn::netstack
