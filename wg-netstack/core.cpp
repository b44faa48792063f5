#include "wg-netstack/core.h"

#include <algorithm>

#include "common/log.h"
#include "common/overload.h"

namespace quarn::netcore {

namespace {

constexpr std::string_view kCoreTarget = "quarn_wg_netstack::netcore";

using namespace wgnet;
using ipstack::TcpSocket;
using ipstack::TcpState;

Response error(Error e) { return Response(e); }
Response bad_request(BadRequestReason r) { return error(Error::bad_request(r)); }
Response internal(InternalErrorKind k) { return error(Error::internal(k)); }

Response would_block(std::optional<SocketHandle> h) { return Response(WouldBlock{h, Command{}}); }

std::string handle_text(const std::optional<SocketHandle>& h) { return debug_string(h); }

std::pair<Sender<Request>, Receiver<Request>> command_channel(const NetstackConfig& c) {
  auto [tx, rx] = make_channel<Request>(c.command_capacity.value_or(kDefaultCommandCapacity));
  return {std::move(tx), std::move(rx)};
}

ipstack::StackConfig stack_config(const NetstackConfig& c) {
  ipstack::StackConfig s;
  s.mtu = c.mtu;
  s.tcp = c.tcp;
  return s;
}

}  // namespace

Netstack::Netstack(const NetstackConfig& config) : config_(config), stack_(stack_config(config)) {
  auto [tx, rx] = command_channel(config);
  tx_ = std::move(tx);
  rx_ = std::move(rx);
}

// ---- dispatch ---------------------------------------------------------------------

void Netstack::process_one_cmd(Request request) {
  // Spans cost their field texts: made only when someone listens.
  std::optional<log::Span> span;
  if (log::enabled(log::Level::Info, kCoreTarget)) {
    span.emplace(log::Level::Info, kCoreTarget, "process_one_cmd",
                 std::initializer_list<log::Field>{log::field("command", debug_string(request.command)),
                                                   log::field("handle", handle_text(request.handle))});
  }
  Response resp = std::visit(
      Overload{[&](StackControlCommand& c) { return process_stack_control(c); },
               [&](TcpListenCommand& c) { return process_tcp_listen(c); },
               [&](TcpStreamCommand& c) { return process_tcp_stream(request.handle, c); },
               [&](UdpCommand& c) { return process_udp(request.handle, c); },
               [&](RawCommand& c) { return process_raw(request.handle, c); }},
      request.command);
  if (log::enabled(log::Level::Trace, kCoreTarget)) {
    log::emit(log::Level::Trace, kCoreTarget, "command processed", {log::field("cmd_resp", debug_string(resp))});
  }
  if (auto* wb = std::get_if<WouldBlock>(&resp)) {
    park(Request{wb->handle, std::move(request.command), std::move(request.reply)});
    return;
  }
  if (auto* e = std::get_if<Error>(&resp)) {
    log::emit(log::Level::Debug, kCoreTarget, "command error", {log::field("error", e->to_string())});
  }
  reply(request, std::move(resp));
}

void Netstack::reply(Request& request, Response response) {
  if (auto back = request.reply.send(std::move(response))) {
    log::emit(log::Level::Debug, kCoreTarget, "response channel closed", {log::field("resp", debug_string(*back))});
  }
}

void Netstack::park(Request request) {
  ++parked_count_;
  if (request.handle) {
    parked_by_socket_[*request.handle].push_back(std::move(request));
  } else {
    parked_unbound_.push_back(std::move(request));
  }
}

void Netstack::process_cmds() {
  std::optional<log::Span> span;
  if (log::enabled(log::Level::Info, kCoreTarget)) span.emplace(log::Level::Info, kCoreTarget, "process_cmds");
  std::optional<Request> r;
  while (rx_.try_recv(r) == TryRecv::Got) {
    process_one_cmd(std::move(*r));
    r.reset();
  }
}

// ---- stack control ------------------------------------------------------------------

Response Netstack::process_stack_control(const StackControlCommand& cmd) {
  std::optional<log::Span> span;
  if (log::enabled(log::Level::Debug, kCoreTarget)) {
    span.emplace(log::Level::Debug, kCoreTarget, "process_stack_control", std::initializer_list<log::Field>{log::field("command", debug_string(Command(cmd)))});
  }
  const auto& set = std::get<SetIps>(cmd);
  std::vector<IpAddr> all = set.new_ips;
  if (config_.loopback) {
    all.push_back(IpAddr::v4(127, 0, 0, 1));
    std::array<std::uint8_t, 16> one{};
    one[15] = 1;
    all.push_back(IpAddr::v6(one));
  }
  if (!stack_.set_addresses(all)) {
    std::string ips;
    for (const auto& a : set.new_ips) ips += (ips.empty() ? "" : ", ") + a.to_string();
    log::emit(log::Level::Error, kCoreTarget, "not enough address storage space configured for the new ips",
              {log::field("new_ips", "[" + ips + "]")});
    return internal(InternalErrorKind::BufferFull);
  }
  return Ok{};
}

// ---- listeners ------------------------------------------------------------------------

std::optional<SocketHandle> Netstack::new_listen_socket(const SocketAddr& endpoint) {
  TcpSocket s(config_.tcp_buffer_bytes, config_.tcp_buffer_bytes, config_.tcp);
  if (!s.listen(endpoint)) return std::nullopt;
  return stack_.add(std::move(s));
}

void Netstack::close_onto_pending(SocketHandle h) {
  if (TcpSocket* s = stack_.tcp(h)) s->close();
  if (std::find(pending_closes_.begin(), pending_closes_.end(), h) != pending_closes_.end()) return;
  pending_closes_.push_back(h);
  if (pending_closes_.size() > 10000) log::warn(kCoreTarget, "large number of pending closes");
}

Response Netstack::process_tcp_listen(TcpListenCommand& cmd) {
  std::optional<log::Span> span;
  if (log::enabled(log::Level::Debug, kCoreTarget)) {
    span.emplace(log::Level::Debug, kCoreTarget, "process_tcp_listen", std::initializer_list<log::Field>{log::field("cmd", debug_string(Command(cmd)))});
  }
  return std::visit(
      Overload{
          [&](TcpListenListen& l) -> Response {
            if (stack_.tcp_tuple_in_use(l.local_endpoint, std::nullopt)) {
              log::emit(log::Level::Debug, kCoreTarget, "listen endpoint in use",
                        {log::field("endpoint", l.local_endpoint.to_string())});
              return bad_request(BadRequestReason::Unaddressable);
            }
            auto h = new_listen_socket(l.local_endpoint);
            if (!h) return bad_request(BadRequestReason::Unaddressable);
            const ListenerHandle lh{next_listener_id_++};
            listeners_[lh] = TcpListenerState{{}, {}, l.local_endpoint, *h};
            return TcpListenResponse(TcpListening{lh});
          },
          [&](TcpListenAccept& a) -> Response {
            auto it = listeners_.find(a.handle);
            if (it == listeners_.end()) {
              log::emit(log::Level::Error, kCoreTarget, "listener does not exist",
                        {log::field("handle", debug_string(a.handle))});
              return internal(InternalErrorKind::BadListenerHandle);
            }
            TcpListenerState& st = it->second;
            std::deque<SocketHandle> kept;
            for (SocketHandle h : st.half_open) {
              TcpSocket* s = stack_.tcp(h);
              const TcpState state = s ? s->state() : TcpState::Closed;
              if (state == TcpState::SynReceived) {
                log::trace(kCoreTarget, "half-open socket unchanged, re-queueing");
                kept.push_back(h);
              } else if (state == TcpState::Established) {
                log::trace(kCoreTarget, "half-open socket ready, moving to accept queue");
                st.accept_queue.push_back(h);
              } else {
                // Whatever else it became, it is closed and removed in time,
                // never left behind.
                log::trace(kCoreTarget, "half-open socket moved to {}, closing", ipstack::tcp_state_name(state));
                close_onto_pending(h);
              }
            }
            st.half_open.swap(kept);
            while (!st.accept_queue.empty()) {
              const SocketHandle h = st.accept_queue.front();
              st.accept_queue.pop_front();
              TcpSocket* s = stack_.tcp(h);
              const TcpState state = s ? s->state() : TcpState::Closed;
              if (state == TcpState::Established) {
                log::trace(kCoreTarget, "accept socket accepted, returning");
                return TcpListenResponse(TcpAccepted{s->remote(), h});
              }
              log::emit(log::Level::Trace, kCoreTarget, "accept socket no longer established, closing",
                        {log::field("state", ipstack::tcp_state_name(state))});
              close_onto_pending(h);
            }
            log::trace(kCoreTarget, "accept queue empty");
            return would_block(std::nullopt);
          },
          [&](TcpListenClose& c) -> Response {
            auto it = listeners_.find(c.handle);
            if (it == listeners_.end()) {
              log::emit(log::Level::Error, kCoreTarget, "listener does not exist",
                        {log::field("handle", debug_string(c.handle))});
              return internal(InternalErrorKind::BadListenerHandle);
            }
            TcpListenerState st = std::move(it->second);
            listeners_.erase(it);
            close_onto_pending(st.current_socket);
            for (SocketHandle h : st.half_open) close_onto_pending(h);
            for (SocketHandle h : st.accept_queue) close_onto_pending(h);
            return Ok{};
          }},
      cmd);
}

// ---- TCP streams ------------------------------------------------------------------------

Response Netstack::check_conn(SocketHandle h, TcpStreamCommand& cmd) {
  (void)cmd;
  TcpSocket* s = stack_.tcp(h);
  if (!s) return internal(InternalErrorKind::BadSocketHandle);
  const TcpState state = s->state();
  if (state == TcpState::SynSent || state == TcpState::SynReceived) return would_block(h);
  if (ipstack::is_synchronized(state)) {
    // SYN-ACK, data and FIN may all have come in one burst: still a success.
    log::trace(kCoreTarget, "connection succeeded");
    return TcpStreamResponse(TcpConnected{h});
  }
  log::warn(kCoreTarget, "connecting socket was reset or closed");
  s->abort();
  close_onto_pending(h);
  return error(Error::connection_reset());
}

Response Netstack::process_tcp_stream(std::optional<SocketHandle> handle, TcpStreamCommand& cmd) {
  std::optional<log::Span> span;
  if (log::enabled(log::Level::Debug, kCoreTarget)) {
    span.emplace(log::Level::Debug, kCoreTarget, "process_tcp_stream", std::initializer_list<log::Field>{log::field("cmd", debug_string(Command(cmd))), log::field("handle", handle_text(handle))});
  }
  if (auto* c = std::get_if<TcpConnect>(&cmd)) {
    if (handle) return check_conn(*handle, cmd);
    if (c->local_endpoint.is_v4() != c->remote_endpoint.is_v4()) {
      return bad_request(BadRequestReason::WrongIpVersion);
    }
    if (stack_.tcp_tuple_in_use(c->local_endpoint, c->remote_endpoint)) {
      log::emit(log::Level::Debug, kCoreTarget, "tcp connect: tuple in use",
                {log::field("local", c->local_endpoint.to_string()), log::field("remote", c->remote_endpoint.to_string())});
      return bad_request(BadRequestReason::Unaddressable);
    }
    TcpSocket s(config_.tcp_buffer_bytes, config_.tcp_buffer_bytes, config_.tcp);
    const auto iss = stack_.initial_sequence(c->local_endpoint, c->remote_endpoint, now_);
    if (auto err = s.connect(c->local_endpoint, c->remote_endpoint, iss, config_.mtu)) {
      log::emit(log::Level::Error, kCoreTarget, "tcp connect",
                {log::field("error", *err == TcpSocket::ConnectError::Unaddressable ? "unaddressable" : "invalid state")});
      return *err == TcpSocket::ConnectError::Unaddressable ? bad_request(BadRequestReason::Unaddressable)
                                                              : internal(InternalErrorKind::InvalidSocketState);
    }
    return would_block(stack_.add(std::move(s)));
  }
  if (!handle) {
    log::emit(log::Level::Error, kCoreTarget, "no socket handle", {log::field("handle", handle_text(handle))});
    return internal(InternalErrorKind::BadSocketHandle);
  }
  const SocketHandle h = *handle;
  TcpSocket* s = stack_.tcp(h);
  if (!s) return internal(InternalErrorKind::BadSocketHandle);
  return std::visit(
      Overload{
          [&](TcpConnect&) -> Response { return internal(InternalErrorKind::InvalidSocketState); },
          [&](TcpRecv& r) -> Response {
            const TcpState state = s->state();
            const bool can = state == TcpState::Established || state == TcpState::FinWait1 ||
                             state == TcpState::FinWait2 || s->recv_queue() > 0;
            if (can) {
              auto run = s->recv_contiguous();
              std::size_t n = run.size();
              if (r.max_len) n = std::min(n, *r.max_len);
              if (n == 0) return would_block(h);
              std::vector<std::uint8_t> buf(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(n));
              s->recv_consume(n, now_);
              stack_.mark_changed(h);
              return TcpStreamResponse(TcpReceived{std::move(buf)});
            }
            if (s->fin_received() && !s->was_reset()) return TcpStreamResponse(TcpFinished{});
            if (s->was_reset()) {
              log::emit(log::Level::Debug, kCoreTarget, "recv on a reset connection",
                        {log::field("state", ipstack::tcp_state_name(state))});
              return error(Error::connection_reset());
            }
            log::emit(log::Level::Error, kCoreTarget, "invalid socket state for recv",
                      {log::field("state", ipstack::tcp_state_name(state))});
            return internal(InternalErrorKind::InvalidSocketState);
          },
          [&](TcpSend& snd) -> Response {
            const TcpState state = s->state();
            if (state == TcpState::Established || state == TcpState::CloseWait) {
              const std::size_t n = s->send(snd.buf.bytes());
              if (n == 0) return would_block(h);
              return TcpStreamResponse(TcpSent{n});
            }
            if (s->was_reset()) {
              log::emit(log::Level::Debug, kCoreTarget, "send on a reset connection",
                        {log::field("state", ipstack::tcp_state_name(state))});
              return error(Error::connection_reset());
            }
            log::emit(log::Level::Error, kCoreTarget, "invalid socket state for send",
                      {log::field("state", ipstack::tcp_state_name(state))});
            return internal(InternalErrorKind::InvalidSocketState);
          },
          [&](TcpShutdown&) -> Response {
            s->close();
            stack_.mark_changed(h);
            return Ok{};
          },
          [&](TcpClose&) -> Response {
            close_onto_pending(h);
            stack_.mark_changed(h);
            return Ok{};
          }},
      cmd);
}

// ---- UDP and raw ---------------------------------------------------------------------

Response Netstack::process_udp(std::optional<SocketHandle> handle, UdpCommand& cmd) {
  std::optional<log::Span> span;
  if (log::enabled(log::Level::Debug, kCoreTarget)) {
    span.emplace(log::Level::Debug, kCoreTarget, "process_udp", std::initializer_list<log::Field>{log::field("handle", handle_text(handle)), log::field("cmd", debug_string(Command(cmd)))});
  }
  if (auto* b = std::get_if<UdpBind>(&cmd)) {
    if (b->endpoint.port() == 0) {
      log::emit(log::Level::Error, kCoreTarget, "udp bind: zero port", {log::field("endpoint", b->endpoint.to_string())});
      return bad_request(BadRequestReason::Unaddressable);
    }
    if (stack_.udp_endpoint_in_use(b->endpoint)) {
      log::emit(log::Level::Debug, kCoreTarget, "udp bind: endpoint in use",
                {log::field("endpoint", b->endpoint.to_string())});
      return bad_request(BadRequestReason::Unaddressable);
    }
    const SocketHandle h =
        stack_.add(ipstack::UdpSocket(config_.udp_buffer_bytes, config_.udp_buffer_packets, b->endpoint));
    return UdpResponse(UdpBound{h, b->endpoint});
  }
  if (!handle) {
    log::emit(log::Level::Error, kCoreTarget, "no socket handle", {log::field("handle", handle_text(handle))});
    return internal(InternalErrorKind::BadSocketHandle);
  }
  const SocketHandle h = *handle;
  ipstack::UdpSocket* s = stack_.udp(h);
  if (!s) return internal(InternalErrorKind::BadSocketHandle);
  return std::visit(
      Overload{
          [&](UdpBind&) -> Response { return internal(InternalErrorKind::InvalidSocketState); },
          [&](UdpSend& snd) -> Response {
            if (snd.endpoint.is_v4() != s->local().is_v4()) return bad_request(BadRequestReason::WrongIpVersion);
            if (snd.buf.size() > s->payload_capacity()) {
              log::emit(log::Level::Error, kCoreTarget, "requested message size overflows socket capacity",
                        {log::field("len", snd.buf.size()), log::field("socket_capacity", s->payload_capacity())});
              return bad_request(BadRequestReason::BigPacket);
            }
            if (s->local().port() == 0 || snd.endpoint.port() == 0 || snd.endpoint.ip().is_unspecified()) {
              log::emit(log::Level::Error, kCoreTarget, "invalid endpoint", {log::field("endpoint", snd.endpoint.to_string())});
              return bad_request(BadRequestReason::Unaddressable);
            }
            if (!s->can_send(snd.buf.size())) return would_block(h);
            (void)s->send(snd.endpoint, snd.buf.bytes());
            return Ok{};
          },
          [&](UdpRecv& r) -> Response {
            auto d = s->recv();
            if (!d) return would_block(h);
            std::optional<std::size_t> truncated;
            if (r.max_len && *r.max_len < d->bytes.size()) {
              log::emit(log::Level::Warn, kCoreTarget, "udp read truncated",
                        {log::field("len", d->bytes.size()), log::field("max_len", *r.max_len)});
              truncated = d->bytes.size();
              d->bytes.resize(*r.max_len);
            }
            return UdpResponse(UdpRecvFrom{d->remote, std::move(d->bytes), truncated});
          },
          [&](UdpClose&) -> Response {
            stack_.remove(h);
            fail_blocked_commands(h);
            return Ok{};
          }},
      cmd);
}

Response Netstack::process_raw(std::optional<SocketHandle> handle, RawCommand& cmd) {
  std::optional<log::Span> span;
  if (log::enabled(log::Level::Debug, kCoreTarget)) {
    span.emplace(log::Level::Debug, kCoreTarget, "process_raw", std::initializer_list<log::Field>{log::field("raw", debug_string(Command(cmd))), log::field("handle", handle_text(handle))});
  }
  if (auto* o = std::get_if<RawOpen>(&cmd)) {
    const SocketHandle h = stack_.add(
        ipstack::RawSocket(o->ip_version, o->protocol, config_.raw_buffer_bytes, config_.raw_buffer_packets));
    return RawResponse(RawOpened{h});
  }
  if (!handle) {
    log::emit(log::Level::Error, kCoreTarget, "no socket handle", {log::field("handle", handle_text(handle))});
    return internal(InternalErrorKind::BadSocketHandle);
  }
  const SocketHandle h = *handle;
  ipstack::RawSocket* s = stack_.raw(h);
  if (!s) return internal(InternalErrorKind::BadSocketHandle);
  return std::visit(
      Overload{
          [&](RawOpen&) -> Response { return internal(InternalErrorKind::InvalidSocketState); },
          [&](RawSend& snd) -> Response {
            if (snd.buf.size() > s->payload_capacity()) {
              log::emit(log::Level::Error, kCoreTarget, "send can never succeed, packet size is greater than socket buffer cap",
                        {log::field("len", snd.buf.size()), log::field("capacity", s->payload_capacity())});
              return bad_request(BadRequestReason::BigPacket);
            }
            if (s->send(snd.buf.bytes())) return would_block(h);
            return Ok{};
          },
          [&](RawRecv& r) -> Response {
            auto p = s->recv();
            if (!p) return would_block(h);
            std::optional<std::size_t> truncated;
            if (r.max_len && *r.max_len < p->size()) {
              log::emit(log::Level::Warn, kCoreTarget, "truncating packet",
                        {log::field("max_len", *r.max_len), log::field("pkt_len", p->size())});
              truncated = p->size();
              p->resize(*r.max_len);
            }
            return RawResponse(RawReceived{std::move(*p), truncated});
          },
          [&](RawClose&) -> Response {
            stack_.remove(h);
            fail_blocked_commands(h);
            return Ok{};
          }},
      cmd);
}

// ---- waiters -------------------------------------------------------------------------

void Netstack::pump_waiters() {
  pump_tcp_accept();
  pump_blocked_commands();
}

void Netstack::pump_tcp_accept() {
  for (auto& [lh, st] : listeners_) {
    TcpSocket* s = stack_.tcp(st.current_socket);
    const TcpState state = s ? s->state() : TcpState::Closed;
    if (state == TcpState::Listen) continue;
    if (state == TcpState::SynReceived) {
      log::trace(kCoreTarget, "socket pending, not yet established");
      st.half_open.push_back(st.current_socket);
    } else if (state == TcpState::Established) {
      log::trace(kCoreTarget, "connection established");
      st.accept_queue.push_back(st.current_socket);
    } else {
      log::emit(log::Level::Warn, kCoreTarget, "partially-established listening socket reset or closed",
                {log::field("current_socket", debug_string(st.current_socket)),
                 log::field("current_socket_state", ipstack::tcp_state_name(state)),
                 log::field("half_open_queue_len", st.half_open.size()),
                 log::field("accept_queue_len", st.accept_queue.size()),
                 log::field("listening_on", st.listening_on.to_string())});
      close_onto_pending(st.current_socket);
    }
    if (auto h = new_listen_socket(st.listening_on)) {
      st.current_socket = *h;
      log::emit(log::Level::Trace, kCoreTarget, "replaced active listen socket", {log::field("new_handle", debug_string(*h))});
    }
    // A parked Accept may be answerable now.
    stack_.mark_changed(st.current_socket);
  }
}

bool Netstack::drop_if_abandoned(Request& request) {
  if (!request.reply.is_closed()) return false;
  log::emit(log::Level::Debug, kCoreTarget, "dropping parked request of a requester that left",
            {log::field("command", debug_string(request.command))});
  const auto* stream = std::get_if<TcpStreamCommand>(&request.command);
  if (stream && std::holds_alternative<TcpConnect>(*stream) && request.handle) {
    // Nobody will ever own this socket: end it and let it go.
    if (TcpSocket* s = stack_.tcp(*request.handle)) s->abort();
    close_onto_pending(*request.handle);
  }
  return true;
}

void Netstack::pump_blocked_commands() {
  const std::vector<SocketHandle> changed = stack_.take_changed();
  const bool any = !changed.empty();
  for (const SocketHandle& h : changed) {
    auto it = parked_by_socket_.find(h);
    if (it == parked_by_socket_.end()) continue;
    std::deque<Request> queue = std::move(it->second);
    parked_by_socket_.erase(it);
    parked_count_ -= queue.size();
    for (auto& r : queue) {
      ++retried_;
      if (drop_if_abandoned(r)) continue;
      process_one_cmd(std::move(r));
    }
  }
  if (any && !parked_unbound_.empty()) {
    std::deque<Request> queue = std::move(parked_unbound_);
    parked_unbound_.clear();
    parked_count_ -= queue.size();
    for (auto& r : queue) {
      if (drop_if_abandoned(r)) continue;
      process_one_cmd(std::move(r));
    }
  }
}

void Netstack::fail_blocked_commands(SocketHandle h) {
  auto it = parked_by_socket_.find(h);
  if (it == parked_by_socket_.end()) return;
  std::deque<Request> queue = std::move(it->second);
  parked_by_socket_.erase(it);
  parked_count_ -= queue.size();
  for (auto& r : queue) {
    log::emit(log::Level::Debug, kCoreTarget, "failing blocked command for removed socket",
              {log::field("handle", debug_string(h)), log::field("command", debug_string(r.command))});
    if (auto back = r.reply.send(internal(InternalErrorKind::BadSocketHandle))) {
      log::emit(log::Level::Trace, kCoreTarget, "response channel closed", {log::field("resp", debug_string(*back))});
    }
  }
}

void Netstack::drain_tcp_closes() {
  std::vector<SocketHandle> removed;
  std::deque<SocketHandle> kept;
  for (SocketHandle h : pending_closes_) {
    TcpSocket* s = stack_.tcp(h);
    if (!s || s->state() == TcpState::Closed) {
      stack_.remove(h);
      removed.push_back(h);
    } else {
      kept.push_back(h);
    }
  }
  pending_closes_.swap(kept);
  for (SocketHandle h : removed) fail_blocked_commands(h);
}

}  // namespace quarn::netcore
