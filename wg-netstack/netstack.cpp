#include "wg-netstack/netstack.h"

#include <pthread.h>

#include <cstring>
#include <deque>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "common/strand.h"
#include "common/wake_signal.h"

namespace quarn::wgnet {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNetstackTarget = "quarn_wg_netstack::netstack";

using Clock = std::chrono::steady_clock;

Clock::time_point clock_origin() noexcept {
  static const Clock::time_point origin = Clock::now();
  return origin;
}

Error channel_closed() { return Error::internal(InternalErrorKind::InternalChannelClosed); }
Error mismatch() { return Error::internal(InternalErrorKind::InternalResponseMismatch); }

// The reply's value when it is `V` of family `F`.
template <class F, class V>
Result<V, Error> expect(Response r, bool log_wrong_variant) {
  if (auto* e = std::get_if<Error>(&r)) return Unexpected<Error>{*e};
  if (auto* fam = std::get_if<F>(&r)) {
    if (auto* v = std::get_if<V>(fam)) return std::move(*v);
    if (log_wrong_variant) log::error(kNetstackTarget, "invalid response type");
    return Unexpected<Error>{mismatch()};
  }
  return Unexpected<Error>{mismatch()};
}

// ---- the overflow thread ----

struct OverflowRequest {
  Request request;
  Sender<Request> target;
};

struct OverflowDispatcher {
  Sender<OverflowRequest> tx;
};

std::atomic<bool> g_overflow_started{false};

void run_overflow_dispatcher(Receiver<OverflowRequest> rx) {
  std::deque<OverflowRequest> pending;
  for (;;) {
    std::optional<OverflowRequest> next;
    if (pending.empty()) {
      TryRecv r;
      do {
        r = rx.recv_blocking_for(next, std::chrono::hours(1));
      } while (r == TryRecv::Empty);
      if (r == TryRecv::Disconnected) break;
      pending.push_back(std::move(*next));
      next.reset();
    }
    for (int i = 0; i < 64 && rx.try_recv(next) == TryRecv::Got; ++i) {
      pending.push_back(std::move(*next));
      next.reset();
    }
    bool delivered = false;
    for (std::size_t n = pending.size(); n > 0; --n) {
      OverflowRequest o = std::move(pending.front());
      pending.pop_front();
      switch (o.target.try_send(o.request)) {
        case TrySend::Sent:
          delivered = true;
          break;
        case TrySend::Full:
          pending.push_back(std::move(o));
          break;
        case TrySend::Closed:
          log::debug(kNetstackTarget, "netstack went away before overflow command was delivered");
          break;
      }
    }
    if (pending.empty() || delivered) continue;
    // Every target is full: back off a millisecond, taking new arrivals.
    const TryRecv r = rx.recv_blocking_for(next, std::chrono::milliseconds(1));
    if (r == TryRecv::Got) {
      pending.push_back(std::move(*next));
    } else if (r == TryRecv::Disconnected) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

void* overflow_thread_main(void* arg) {
  ::pthread_setname_np(::pthread_self(), "qv-netstack-cmd");
  std::unique_ptr<Receiver<OverflowRequest>> rx(static_cast<Receiver<OverflowRequest>*>(arg));
  run_overflow_dispatcher(std::move(*rx));
  return nullptr;
}

OverflowDispatcher* overflow_dispatcher() {
  static OverflowDispatcher* const dispatcher = []() -> OverflowDispatcher* {
    auto [tx, rx] = make_channel<OverflowRequest>(kUnbounded);
    auto* arg = new Receiver<OverflowRequest>(std::move(rx));
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, 256 * 1024);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = ::pthread_create(&thread, &attr, overflow_thread_main, arg);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) {
      delete arg;
      log::emit(log::Level::Error, kNetstackTarget, "dropping command: overflow dispatcher could not be spawned",
                {log::field("error", std::string(std::strerror(rc)))});
      return nullptr;
    }
    ::pthread_setname_np(thread, "qv-netstack-cmd");
    g_overflow_started = true;
    // Lives for the whole process; the thread ends only with it.
    return new OverflowDispatcher{std::move(tx)};
  }();
  return dispatcher;
}

}  // namespace

ipstack::Instant netstack_now() noexcept {
  const auto origin = clock_origin();
  const auto now = Clock::now();
  if (now < origin) return 0;
  return std::chrono::duration_cast<std::chrono::microseconds>(now - origin).count();
}

bool overflow_dispatcher_started() noexcept { return g_overflow_started.load(); }

// ---- the task -----------------------------------------------------------------------

struct NetstackTask::Control {
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
  Waker waker;
};

void NetstackTask::abort() const noexcept {
  if (!control_) return;
  control_->stop = true;
  control_->waker.wake();
}

bool NetstackTask::finished() const noexcept { return control_ && control_->finished.load(); }

struct Netstack::State {
  State(const NetstackConfig& config, std::unique_ptr<netstack::PacketDevice> d)
      : core(config), device(std::move(d)) {}

  netcore::Netstack core;
  std::unique_ptr<netstack::PacketDevice> device;
  WakeSignal signal;
};

Netstack::Netstack(const NetstackConfig& config, std::unique_ptr<netstack::PacketDevice> device)
    : state_(std::make_unique<State>(config, std::move(device))) {
  state_->core.set_now(netstack_now());
}

Netstack::~Netstack() = default;
Netstack::Netstack(Netstack&&) noexcept = default;

NetstackHandle Netstack::handle() const { return state_->core.weak_sender(); }

namespace {

// Ingress and egress until both are quiet or the device blocks. True when
// the device had no room for outbound packets at the end: what the stack
// wants to send then waits for the device's wake, not for a timer.
bool poll_device(netcore::Netstack& core, netstack::PacketDevice& dev, ipstack::Instant now, const Waker& w) {
  core.pump_waiters();
  bool tx_blocked = false;
  for (int pass = 0; pass < 4096; ++pass) {
    bool did = false;
    bool changed = false;
    while (dev.poll_rx(w)) {
      const auto r = core.stack().ingress_one(dev, now);
      if (r == ipstack::Stack::Ingress::Nothing) break;
      did = true;
      if (r == ipstack::Stack::Ingress::SocketChanged) {
        core.pump_tcp_accept();
        changed = true;
      }
    }
    if (changed) core.pump_waiters();
    // A pass may overshoot the device's bound; the next one waits for room.
    tx_blocked = !dev.poll_tx(w);
    if (!tx_blocked && core.stack().egress(dev, now)) {
      did = true;
      core.pump_waiters();
    }
    if (!did) break;
  }
  if (!core.pending_closes().empty()) core.drain_tcp_closes();
  return tx_blocked;
}

Task<void> run_loop(std::unique_ptr<Netstack::State> st, std::shared_ptr<NetstackTask::Control> ctl) {
  const Waker w = st->signal.waker();
  netcore::Netstack& core = st->core;
  netstack::PacketDevice& dev = *st->device;
  while (!ctl->stop.load()) {
    const ipstack::Instant now = netstack_now();
    core.set_now(now);
    const bool tx_blocked = poll_device(core, dev, now, w);
    core.commands().register_waker(w);
    if (!core.commands().empty()) {
      core.process_cmds();
      core.pump_waiters();
      // Others on this thread get their turn between batches of commands.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      continue;
    }
    // While the device is full, whatever is due now waits for its wake (it
    // registered the waker in poll_tx); a timer due now could send nothing.
    auto at = core.stack().poll_at(now);
    if (tx_blocked && at && *at <= now) at.reset();
    if (at && *at <= now) {
      // Due at once: the next pass comes after others on this thread had
      // their turn, never in a loop that keeps the thread.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      continue;
    }
    const auto deadline =
        at ? clock_origin() + std::chrono::microseconds(*at) : Clock::now() + std::chrono::hours(24);
    if (co_await st->signal.wait_until(deadline) == WakeSignal::Outcome::Cancelled) break;
  }
  ctl->finished = true;
  log::debug(kNetstackTarget, "netstack task ended");
  // The core, its sockets and parked requests and the device go here, on
  // the task's strand; waiting requesters see the channel closed.
}

}  // namespace

NetstackTask Netstack::spawn(const asio::any_io_executor& executor) && {
  NetstackTask task;
  task.control_ = std::make_shared<NetstackTask::Control>();
  task.control_->waker = state_->signal.waker();
  asio::co_spawn(fresh_strand(executor), run_loop(std::move(state_), task.control_), asio::detached);
  return task;
}

// ---- requests -------------------------------------------------------------------------

namespace {

Task<Response> await_reply(Sender<Request> tx, std::unique_ptr<Request> req, OneshotReceiver<Response> rx) {
  const bool sent = co_await tx.send(std::move(*req));
  req.reset();
  {
    // The upgraded end goes as soon as the request is queued.
    Sender<Request> drop = std::move(tx);
  }
  if (!sent) co_return channel_closed();
  auto r = co_await rx.recv();
  if (!r) co_return channel_closed();
  co_return std::move(*r);
}

Task<Response> closed_now() { co_return channel_closed(); }

}  // namespace

// Not a coroutine: the request is built and handed to the channel's send
// before anything waits, so the caller's command never crosses a
// suspension as a temporary.
Task<Response> request(const NetstackHandle& netstack, std::optional<SocketHandle> handle, Command&& command) {
  auto up = netstack.upgrade();
  if (!up) return closed_now();
  auto [tx, rx] = make_oneshot<Response>();
  auto req = std::make_unique<Request>(Request{handle, std::move(command), std::move(tx)});
  return await_reply(std::move(*up), std::move(req), std::move(rx));
}

bool request_nonblocking(const Sender<Request>& netstack, SocketHandle handle, Command command) {
  auto [tx, rx] = make_oneshot<Response>();
  Request req{handle, std::move(command), std::move(tx)};
  switch (netstack.try_send(req)) {
    case TrySend::Sent:
      return true;
    case TrySend::Closed:
      return false;
    case TrySend::Full:
      break;
  }
  OverflowDispatcher* d = overflow_dispatcher();
  if (!d) return false;
  OverflowRequest o{std::move(req), netstack};
  if (d->tx.try_send(o) != TrySend::Sent) {
    log::error(kNetstackTarget, "dropping command: overflow dispatcher stopped");
    return false;
  }
  return true;
}

namespace {

void close_on_drop(const NetstackHandle& ns, SocketHandle h, Command close) {
  auto up = ns.upgrade();
  if (up && request_nonblocking(*up, h, std::move(close))) return;
  log::emit(log::Level::Warn, kNetstackTarget, "possible socket leak",
            {log::field("err", "the remote end of the channel has closed")});
}

}  // namespace

// ---- UDP ------------------------------------------------------------------------------

Task<Result<std::shared_ptr<UdpSocket>, Error>> UdpSocket::bind(NetstackHandle netstack, SocketAddr local) {
  Command cmd = UdpCommand(UdpBind{local});
  Response resp = co_await wgnet::request(netstack, std::nullopt, std::move(cmd));
  auto r = expect<UdpResponse, UdpBound>(std::move(resp), true);
  if (!r) co_return Unexpected<Error>{r.error()};
  co_return std::make_shared<UdpSocket>(r->local, std::move(netstack), r->handle);
}

UdpSocket::~UdpSocket() { close_on_drop(netstack_, handle_, UdpCommand(UdpClose{})); }

Task<Response> UdpSocket::request(UdpCommand&& command) const {
  Command cmd(std::move(command));
  return wgnet::request(netstack_, handle_, std::move(cmd));
}

Task<Result<void, Error>> UdpSocket::send_to(std::span<const std::uint8_t> data, SocketAddr to) const {
  UdpCommand cmd = UdpSend{to, SharedBytes::copy_of(data)};
  Response r = co_await request(std::move(cmd));
  if (std::holds_alternative<Ok>(r)) co_return Result<void, Error>();
  if (auto* e = std::get_if<Error>(&r)) co_return Unexpected<Error>{*e};
  if (std::holds_alternative<UdpResponse>(r)) log::error(kNetstackTarget, "invalid response type");
  co_return Unexpected<Error>{mismatch()};
}

Task<Result<std::pair<std::size_t, SocketAddr>, Error>> UdpSocket::recv_from(std::span<std::uint8_t> buf) const {
  if (buf.empty()) co_return Unexpected<Error>{Error::bad_request(BadRequestReason::ZeroSizeBuffer)};
  UdpCommand cmd = UdpRecv{buf.size()};
  Response resp = co_await request(std::move(cmd));
  auto r = expect<UdpResponse, UdpRecvFrom>(std::move(resp), true);
  if (!r) co_return Unexpected<Error>{r.error()};
  if (r->truncated) {
    log::emit(log::Level::Warn, kNetstackTarget, "udp recv truncated",
              {log::field("truncated", static_cast<std::uint64_t>(*r->truncated))});
  }
  const std::size_t n = std::min(buf.size(), r->buf.size());
  std::memcpy(buf.data(), r->buf.data(), n);
  co_return std::make_pair(n, r->remote);
}

// ---- TCP ------------------------------------------------------------------------------

Task<Result<std::unique_ptr<TcpStream>, Error>> TcpStream::connect(NetstackHandle netstack, SocketAddr local,
                                                                   SocketAddr remote) {
  Command cmd = TcpStreamCommand(TcpConnect{local, remote});
  Response resp = co_await wgnet::request(netstack, std::nullopt, std::move(cmd));
  auto r = expect<TcpStreamResponse, TcpConnected>(std::move(resp), true);
  if (!r) co_return Unexpected<Error>{r.error()};
  co_return std::make_unique<TcpStream>(local, remote, std::move(netstack), r->handle);
}

TcpStream::~TcpStream() { close_on_drop(netstack_, handle_, TcpStreamCommand(TcpClose{})); }

namespace {

Task<std::optional<OneshotReceiver<Response>>> reply_channel_after(Sender<Request> tx, std::unique_ptr<Request> req,
                                                                   OneshotReceiver<Response> rx) {
  const bool sent = co_await tx.send(std::move(*req));
  if (!sent) co_return std::nullopt;
  co_return std::optional<OneshotReceiver<Response>>(std::move(rx));
}

Task<std::optional<OneshotReceiver<Response>>> no_channel() { co_return std::nullopt; }

// Sends one stream request and returns its reply channel (nothing when
// the netstack is gone). Not a coroutine, as `request`.
Task<std::optional<OneshotReceiver<Response>>> start_request(const NetstackHandle& ns, SocketHandle h,
                                                             TcpStreamCommand&& cmd) {
  auto up = ns.upgrade();
  if (!up) return no_channel();
  auto [tx, rx] = make_oneshot<Response>();
  auto req = std::make_unique<Request>(Request{h, Command(std::move(cmd)), std::move(tx)});
  return reply_channel_after(std::move(*up), std::move(req), std::move(rx));
}

IoError closed_io() { return channel_closed().to_io_error(); }

}  // namespace

Task<Result<std::size_t, IoError>> TcpStream::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  if (surplus_off_ < surplus_.size()) {
    const std::size_t n = std::min(buf.size(), surplus_.size() - surplus_off_);
    std::memcpy(buf.data(), surplus_.data() + surplus_off_, n);
    surplus_off_ += n;
    if (surplus_off_ == surplus_.size()) {
      surplus_.clear();
      surplus_off_ = 0;
    }
    co_return n;
  }
  if (!pending_read_) {
    TcpStreamCommand cmd = TcpRecv{buf.size()};
    auto rx = co_await start_request(netstack_, handle_, std::move(cmd));
    if (!rx) co_return Unexpected<IoError>{closed_io()};
    pending_read_ = std::move(*rx);
  }
  co_return co_await finish_read(buf);
}

Task<Result<std::size_t, IoError>> TcpStream::finish_read(std::span<std::uint8_t> buf) {
  auto r = co_await pending_read_->recv();
  if (!r) {
    if (!pending_read_->is_terminated()) {
      // Cancelled: the request stays in flight for the next read.
      co_return Unexpected<IoError>{IoError(IoErrorKind::Interrupted, "read cancelled")};
    }
    pending_read_.reset();
    co_return Unexpected<IoError>{closed_io()};
  }
  pending_read_.reset();
  if (auto* fam = std::get_if<TcpStreamResponse>(&*r)) {
    if (auto* got = std::get_if<TcpReceived>(fam)) {
      const std::size_t n = std::min(buf.size(), got->buf.size());
      std::memcpy(buf.data(), got->buf.data(), n);
      if (n < got->buf.size()) {
        surplus_.assign(got->buf.begin() + static_cast<std::ptrdiff_t>(n), got->buf.end());
        surplus_off_ = 0;
      }
      co_return n;
    }
    if (std::holds_alternative<TcpFinished>(*fam)) co_return std::size_t{0};
    co_return Unexpected<IoError>{mismatch().to_io_error()};
  }
  if (auto* e = std::get_if<Error>(&*r)) co_return Unexpected<IoError>{e->to_io_error()};
  co_return Unexpected<IoError>{mismatch().to_io_error()};
}

Task<Result<std::size_t, IoError>> TcpStream::write(std::span<const std::uint8_t> data) {
  if (!pending_write_) {
    if (data.empty()) co_return std::size_t{0};
    TcpStreamCommand cmd = TcpSend{SharedBytes::copy_of(data)};
    auto rx = co_await start_request(netstack_, handle_, std::move(cmd));
    if (!rx) co_return Unexpected<IoError>{closed_io()};
    pending_write_ = std::move(*rx);
  }
  auto r = co_await pending_write_->recv();
  if (!r) {
    if (!pending_write_->is_terminated()) {
      co_return Unexpected<IoError>{IoError(IoErrorKind::Interrupted, "write cancelled")};
    }
    pending_write_.reset();
    co_return Unexpected<IoError>{closed_io()};
  }
  pending_write_.reset();
  Response resp = std::move(*r);
  auto sent = expect<TcpStreamResponse, TcpSent>(std::move(resp), true);
  if (!sent) co_return Unexpected<IoError>{sent.error().to_io_error()};
  co_return sent->n;
}

Task<Result<void, IoError>> TcpStream::shutdown() {
  if (shut_) co_return Result<void, IoError>();
  Command cmd = TcpStreamCommand(TcpShutdown{});
  Response r = co_await wgnet::request(netstack_, handle_, std::move(cmd));
  if (auto* e = std::get_if<Error>(&r)) co_return Unexpected<IoError>{e->to_io_error()};
  if (!std::holds_alternative<Ok>(r)) co_return Unexpected<IoError>{mismatch().to_io_error()};
  shut_ = true;
  co_return Result<void, IoError>();
}

}  // namespace quarn::wgnet
