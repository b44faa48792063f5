#include "platform/tun/tun_tasks.h"

#include <fcntl.h>

#include <atomic>
#include <bit>
#include <system_error>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include "common/asio_glue.h"
#include "common/log.h"
#include "platform/tun/jumbo_guard.h"
#include "platform/tun/tun_batch.h"
#include "platform/tun/tun_io.h"

namespace quarn::platform {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kBatchLog = "quarn::desktop_tun::linux_batch";
constexpr std::size_t kWriterList = 128;
// Batches a reader forwards in a row without waiting before it lets the
// other work of its event loop run; the bytes of so many batches of frames
// of the MTU, when super-segments fill them sooner.
constexpr std::size_t kBatchesBeforeYield = 8;

std::atomic<std::uint64_t> g_fallbacks{0};
std::atomic<std::uint64_t> g_bad_packets{0};
std::atomic<bool> g_hairpin_offload_refusal_logged{false};

// Cancels the task's end token however its frame goes (returned, or
// destroyed with its event loop).
struct EndSignal {
  CancelToken token;
  ~EndSignal() { token.cancel(); }
};

IoError register_error(const boost::system::system_error& e, std::string_view what) {
  return IoError(io_error_from(e.code()).kind(), fmt::format("{}: {}", what, io_error_from(e.code()).to_string()));
}

IoError short_write(std::string_view text, std::size_t written, std::size_t expected) {
  return IoError(IoErrorKind::WriteZero, fmt::format("{}: wrote {} of {} bytes", text, written, expected));
}

// ---- reader -------------------------------------------------------------------------

// A packet of this batch to write back (a slot the stack does not take),
// with the offload it still needs.
struct Hairpin {
  std::span<std::uint8_t> bytes;
  VnetHeader offload;
  bool whole = true;
};

struct ReaderState {
  ReaderState(const asio::any_io_executor& ex, int fd, DarwinTunBatch b) : sd(ex, fd), batch(std::move(b)) {}
  std::shared_ptr<DesktopTunDevice> device;
  CancelToken cancel;
  CancelToken ended;
  Sender<tun::FrameBatch> ingress;
  asio::posix::stream_descriptor sd;
  DarwinTunBatch batch;
  std::vector<Hairpin> hairpins;
  // Hairpins with an offload that go back finished: the cut of a
  // super-segment, piece by piece.
  SegmentCutter cutter;
  std::vector<std::uint8_t> piece;
  // Set once the device refused a hairpin behind its offload header: every
  // later one goes back finished.
  bool offload_refused = false;
  ReaderOptions options;
};

// False when cancelled (or the wait failed, which ends the reader too).
Task<bool> wait_ready(asio::posix::stream_descriptor& sd, asio::posix::descriptor_base::wait_type what,
                      const CancelToken& cancel) {
  auto r = co_await (sd.async_wait(what, kAwait) || cancel.cancelled());
  if (r.index() == 1) co_return false;
  auto [ec] = std::get<0>(r);
  co_return !ec;
}

// Writes one packet (behind `offload`, when given), waiting for room
// (against the token) while the device would block: the bytes written, the
// packet's length when the device refused it (counted and dropped; with
// `refused` given, set instead of counted), or nothing when the task must
// end (cancelled, or the device gone: `gone` is logged with the error).
Task<std::optional<std::size_t>> write_awaiting_room(asio::posix::stream_descriptor& sd, TunFraming framing,
                                                     std::span<const std::uint8_t> bytes, const CancelToken& cancel,
                                                     std::string_view writer, std::string_view gone,
                                                     const VnetBytes* offload = nullptr, bool* refused = nullptr) {
  for (;;) {
    auto r = write_tun_packet(sd.native_handle(), bytes, framing, offload);
    if (r) co_return *r;
    const int code = r.error().raw_os_error();
    const TunWriteError kind = classify_tun_write_errno(code);
    if (kind == TunWriteError::WouldBlock) {
      const bool room = co_await wait_ready(sd, asio::posix::descriptor_base::wait_write, cancel);
      if (!room) co_return std::nullopt;
      continue;
    }
    // The device refusing one packet drops that packet; any other failure
    // ends the task.
    if (kind != TunWriteError::PacketRefused) {
      log::emit(log::Level::Error, kBatchLog, gone, {log::field("error", r.error().to_string())});
      co_return std::nullopt;
    }
    if (refused) {
      *refused = true;
    } else {
      count_refused_packet(writer, code);
    }
    co_return bytes.size();
  }
}

void note_bad_packet(const IoError& error) {
  const std::uint64_t total = g_bad_packets.fetch_add(1, std::memory_order_relaxed) + 1;
  if (std::has_single_bit(total)) {
    log::emit(log::Level::Warn, kBatchLog, "Linux TUN readv dropped a bad packet",
              {log::field("error", error.to_string()), log::field("dropped", total)});
  }
}

enum class HairpinWrite : std::uint8_t { Written, Refused, End };

// One packet back into the device, behind `offload` when given. A packet
// the device refuses is dropped and counted, or with an offload header
// reported as Refused; End ends the reader.
Task<HairpinWrite> write_hairpin(ReaderState& st, std::span<const std::uint8_t> bytes,
                                 const VnetBytes* offload = nullptr) {
  const std::size_t len = bytes.size();
  bool fallback = false;
  std::uint64_t fallback_value = 0;
  std::chrono::steady_clock::time_point started;
  if (st.options.direct_inject) {
    auto r = st.device->try_send(bytes, offload);
    if (r && *r == len) co_return HairpinWrite::Written;
    if (r) {
      log::emit(log::Level::Error, kBatchLog, "Linux TUN direct hairpin write failed",
                {log::field("error", short_write("Linux TUN hairpin short write", *r, len).to_string())});
      co_return HairpinWrite::End;
    }
    const int code = r.error().raw_os_error();
    const TunWriteError kind = classify_tun_write_errno(code);
    if (kind == TunWriteError::PacketRefused) {
      if (offload) co_return HairpinWrite::Refused;
      count_refused_packet("hairpin", code);
      co_return HairpinWrite::Written;
    }
    if (kind != TunWriteError::WouldBlock) {
      log::emit(log::Level::Error, kBatchLog, "Linux TUN direct hairpin write failed",
                {log::field("error", r.error().to_string())});
      co_return HairpinWrite::End;
    }
    if (!frame_allowed(len + kTunHeaderLen)) {
      count_guard_drop();
      co_return HairpinWrite::Written;
    }
    fallback = true;
    fallback_value = g_fallbacks.fetch_add(1, std::memory_order_relaxed) + 1;
    started = std::chrono::steady_clock::now();
  } else if (!frame_allowed(len + kTunHeaderLen)) {
    count_guard_drop();
    co_return HairpinWrite::Written;
  }
  // The awaited send.
  bool refused = false;
  const auto written = co_await write_awaiting_room(st.sd, st.device->framing(), bytes, st.cancel, "hairpin",
                                                    "Linux TUN hairpin write failed", offload,
                                                    offload ? &refused : nullptr);
  if (!written) co_return HairpinWrite::End;
  if (refused) co_return HairpinWrite::Refused;
  if (*written != len) {
    log::emit(log::Level::Error, kBatchLog, "Linux TUN hairpin write failed",
              {log::field("error", short_write("Linux TUN hairpin short write", *written, len).to_string())});
    co_return HairpinWrite::End;
  }
  if (fallback && std::has_single_bit(fallback_value)) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    log::emit(log::Level::Debug, kBatchLog, "Linux TUN direct hairpin write awaited TUN backpressure",
              {log::field("fallback", fallback_value), log::field("elapsed_us", us.count())});
  }
  co_return HairpinWrite::Written;
}

bool has_offload(const VnetHeader& h) noexcept { return h.flags != 0 || h.gso_type != kGsoNone; }

// One hairpin of the batch back into the device: behind its offload header
// when it goes whole, else finished here (its checksum completed, a
// super-segment cut into frames of the MTU); false ends the reader.
Task<bool> write_back(ReaderState& st, const Hairpin& h) {
  if (!has_offload(h.offload)) co_return co_await write_hairpin(st, h.bytes) != HairpinWrite::End;
  if (h.whole && !st.offload_refused) {
    const VnetBytes header = encode_vnet_header(h.offload);
    const HairpinWrite w = co_await write_hairpin(st, h.bytes, &header);
    if (w != HairpinWrite::Refused) co_return w == HairpinWrite::Written;
    // The kernel takes no offloaded writes: this hairpin and every later
    // one go back finished.
    st.offload_refused = true;
    if (!g_hairpin_offload_refusal_logged.exchange(true, std::memory_order_relaxed)) {
      log::emit(log::Level::Warn, kBatchLog,
                "TUN device refused a super-segment written back; the kernel stacks' frames are finished and cut "
                "before they go back");
    }
  }
  if ((h.offload.gso_type & static_cast<std::uint8_t>(~kGsoEcn)) == kGsoNone) {
    (void)complete_partial_checksum(h.bytes, h.offload);  // its offsets were checked on reading
    co_return co_await write_hairpin(st, h.bytes) != HairpinWrite::End;
  }
  if (!st.cutter.start(h.offload, h.bytes, {}, st.options.mtu).empty()) co_return true;  // checked on reading too
  while (!st.cutter.done()) {
    const std::size_t n = st.cutter.next(st.piece);
    if (co_await write_hairpin(st, std::span<const std::uint8_t>(st.piece.data(), n)) == HairpinWrite::End) {
      co_return false;
    }
  }
  co_return true;
}

// The end token fires after the state (and the device it holds) is gone.
Task<void> run_reader(std::unique_ptr<ReaderState> owned) {
  EndSignal end{owned->ended};
  std::unique_ptr<ReaderState> st = std::move(owned);
  DarwinTunBatch& batch = st->batch;
  std::size_t in_a_row = 0;
  std::size_t bytes_in_a_row = 0;
  const std::size_t bytes_before_yield = kBatchesBeforeYield * batch.size() * batch.mtu();
  for (;;) {
    if (st->cancel.is_cancelled()) co_return;
    auto got = batch.receive_into_buffers(st->sd.native_handle());
    if (!got) {
      const IoError& e = got.error();
      if (e.kind() == IoErrorKind::WouldBlock) {
        in_a_row = 0;
        bytes_in_a_row = 0;
        const bool ready = co_await wait_ready(st->sd, asio::posix::descriptor_base::wait_read, st->cancel);
        if (!ready) co_return;
        continue;
      }
      if (!e.is_os_error()) {  // a bad packet: dropped
        note_bad_packet(e);
        continue;
      }
      log::emit(log::Level::Error, kBatchLog, "Linux TUN readv batch read failed", {log::field("error", e.to_string())});
      co_return;
    }
    const std::size_t n = *got;
    if (n == 0) co_return;  // end of stream

    tun::FrameBatch stack;
    stack.reserve(n);
    st->hairpins.clear();
    if (st->options.classifier) {
      const auto batch_time = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < n; ++i) {
        ReadPacket packet{batch.packet(i), batch.offload(i), true};
        switch (st->options.classifier(packet, batch_time)) {
          case PacketVerdict::Stack:
            batch.take(i, stack);
            break;
          case PacketVerdict::Hairpin:
            st->hairpins.push_back(Hairpin{packet.bytes, packet.offload, packet.whole});
            break;
          case PacketVerdict::Drop:
            break;
        }
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) batch.take(i, stack);
    }
    for (const Hairpin& h : st->hairpins) {
      const bool written = co_await write_back(*st, h);
      if (!written) co_return;
      // A super-segment written back costs the kernel what its frames
      // would: the loop's other work gets its turn after as many bytes as
      // with frames of the MTU.
      bytes_in_a_row += h.bytes.size();
      if (bytes_in_a_row >= bytes_before_yield) {
        in_a_row = 0;
        bytes_in_a_row = 0;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    }
    for (const auto& p : stack) bytes_in_a_row += p.size();
    if (!stack.empty()) {
      const TrySend sent = st->ingress.try_send(stack);
      if (sent == TrySend::Closed) co_return;
      if (sent == TrySend::Full) {
        in_a_row = 0;
        bytes_in_a_row = 0;
        auto r = co_await (st->ingress.send(std::move(stack)) || st->cancel.cancelled());
        if (r.index() == 1 || !std::get<0>(r)) co_return;
      }
    }
    if (++in_a_row >= kBatchesBeforeYield || bytes_in_a_row >= bytes_before_yield) {
      in_a_row = 0;
      bytes_in_a_row = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
}

// ---- writer -------------------------------------------------------------------------

struct WriterState {
  WriterState(const asio::any_io_executor& ex, int fd) : sd(ex, fd) {}
  std::shared_ptr<DesktopTunDevice> device;  // kept alive with the writer
  TunFraming framing = TunFraming::Plain;
  Receiver<tun::IpPacket> egress;
  CancelToken cancel;
  CancelToken ended;
  asio::posix::stream_descriptor sd;
};

// False ends the writer.
Task<bool> write_one(WriterState& st, const tun::IpPacket& packet) {
  const std::size_t len = packet.bytes().size();
  if (!frame_allowed(len + kTunHeaderLen)) {
    count_guard_drop();
    co_return true;
  }
  const auto written =
      co_await write_awaiting_room(st.sd, st.framing, packet.bytes(), st.cancel, "writer", "Linux TUN write failed");
  if (!written) co_return false;
  if (*written != len) {
    log::emit(log::Level::Error, kBatchLog, "Linux TUN partial write",
              {log::field("count", *written), log::field("expected", len)});
    co_return false;
  }
  co_return true;
}

Task<void> run_writer(std::unique_ptr<WriterState> owned) {
  EndSignal end{owned->ended};
  std::unique_ptr<WriterState> st = std::move(owned);
  std::vector<tun::IpPacket> list;
  list.reserve(kWriterList);
  for (;;) {
    if (st->cancel.is_cancelled()) co_return;
    list.clear();
    std::optional<tun::IpPacket> item;
    TryRecv r = TryRecv::Empty;
    while (list.size() < kWriterList && (r = st->egress.try_recv(item)) == TryRecv::Got) {
      list.push_back(std::move(*item));
      item.reset();
    }
    if (list.empty()) {
      if (r == TryRecv::Disconnected) co_return;
      auto waited = co_await (st->egress.ready() || st->cancel.cancelled());
      if (waited.index() == 1) co_return;
      // The wait ends with a packet or the last sender's drop, both taken at
      // the top, or because it was cancelled.
      if (st->egress.empty() && !st->egress.is_disconnected()) co_return;
      continue;
    }
    for (auto& packet : list) {
      const bool written = co_await write_one(*st, packet);
      if (!written) co_return;
      packet.release();  // back to its pool at once
    }
  }
}

}  // namespace

std::uint64_t direct_inject_fallbacks() noexcept { return g_fallbacks.load(std::memory_order_relaxed); }
std::uint64_t reader_bad_packets() noexcept { return g_bad_packets.load(std::memory_order_relaxed); }

IoResult<CancelToken> spawn_reader(const asio::any_io_executor& executor, std::shared_ptr<DesktopTunDevice> device,
                                   CancelToken cancel, Sender<tun::FrameBatch> ingress, ReaderOptions options) {
  auto batch = DarwinTunBatch::create(options.mtu, device->framing(),
                                      options.keep_offload ? SuperSegments::KeepAsRead : SuperSegments::Cut);
  if (!batch) return Unexpected<IoError>{std::move(batch).error()};
  PendingPacketsConfig pending{DarwinTunBatch::kBatchBytes, batch->pending_packets(), false};
  if (options.configure_pending_packets) {
    auto configured = batch->configure_pending_packets(device->fd());
    if (!configured) return Unexpected<IoError>{std::move(configured).error()};
    pending = *configured;
  }
  auto dup = device->duplicate();
  if (!dup) return Unexpected<IoError>{std::move(dup).error()};
  std::unique_ptr<ReaderState> st;
  try {
    st = std::make_unique<ReaderState>(executor, dup->get(), std::move(*batch));
    (void)dup->release();
  } catch (const boost::system::system_error& e) {
    return Unexpected<IoError>{io_error_from(e.code())};
  }
  st->device = std::move(device);
  st->cancel = std::move(cancel);
  st->ingress = std::move(ingress);
  st->hairpins.reserve(st->batch.size());
  if (st->batch.framing() == TunFraming::VnetHeader && options.keep_offload) st->piece.resize(options.mtu);
  st->options = std::move(options);
  log::emit(log::Level::Info, kBatchLog, "Linux TUN readv batching enabled",
            {log::field("batch_size", st->batch.size()), log::field("receive_buffer_bytes", pending.receive_buffer_bytes),
             log::field("pending_packets", pending.pending_packets),
             log::field("receive_buffer_raised", pending.raised)});
  CancelToken ended = st->ended;
  asio::co_spawn(executor, run_reader(std::move(st)), asio::detached);
  return ended;
}

WriterDevice WriterDevice::shared(std::shared_ptr<DesktopTunDevice> device) {
  WriterDevice w;
  w.device_ = std::move(device);
  return w;
}

IoResult<WriterDevice> WriterDevice::duplicate(const DesktopTunDevice& device) {
  auto dup = device.duplicate();
  if (!dup) return io_fail(dup.error().kind(), "dup the TUN device for the egress writer: " + dup.error().to_string());
  return own(std::move(*dup), device.framing());
}

WriterDevice WriterDevice::own(UniqueFd fd, TunFraming framing) {
  WriterDevice w;
  w.owned_ = std::move(fd);
  w.owned_framing_ = framing;
  return w;
}

IoResult<CancelToken> spawn_writer(const asio::any_io_executor& executor, WriterDevice device,
                                   Receiver<tun::IpPacket> egress, CancelToken cancel) {
  // The writer writes and waits on a descriptor of its own: the owned one,
  // or a duplicate of the shared device's.
  UniqueFd fd;
  std::shared_ptr<DesktopTunDevice> keep;
  const TunFraming framing = device.framing();
  if (device.fd() < 0) return io_fail(IoErrorKind::InvalidInput, "the egress writer has no device");
  {
    WriterDevice moved = std::move(device);
    const int d = ::fcntl(moved.fd(), F_DUPFD_CLOEXEC, 0);
    if (d < 0) {
      IoError os = IoError::last_os_error();
      return io_fail(os.kind(), "dup the TUN device for the egress writer: " + os.to_string());
    }
    fd.reset(d);
    keep = moved.device();
  }
  std::unique_ptr<WriterState> st;
  try {
    st = std::make_unique<WriterState>(executor, fd.get());
    (void)fd.release();
  } catch (const boost::system::system_error& e) {
    return Unexpected<IoError>{register_error(e, "register the egress writer's TUN device dup")};
  }
  st->device = std::move(keep);
  st->framing = framing;
  st->egress = std::move(egress);
  st->cancel = std::move(cancel);
  CancelToken ended = st->ended;
  asio::co_spawn(executor, run_writer(std::move(st)), asio::detached);
  return ended;
}

}  // namespace quarn::platform
