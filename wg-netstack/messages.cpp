#include "wg-netstack/messages.h"

#include <fmt/format.h>

#include "common/overload.h"

namespace quarn::wgnet {

namespace {

std::string opt_size(const std::optional<std::size_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

std::string_view reason_name(BadRequestReason r) {
  switch (r) {
    case BadRequestReason::Unaddressable:
      return "Unaddressable";
    case BadRequestReason::BigPacket:
      return "BigPacket";
    case BadRequestReason::ZeroSizeBuffer:
      return "ZeroSizeBuffer";
    case BadRequestReason::WrongIpVersion:
      return "WrongIpVersion";
  }
  return "?";
}

std::string_view kind_name(InternalErrorKind k) {
  switch (k) {
    case InternalErrorKind::InvalidSocketState:
      return "InvalidSocketState";
    case InternalErrorKind::InternalResponseMismatch:
      return "InternalResponseMismatch";
    case InternalErrorKind::InternalChannelClosed:
      return "InternalChannelClosed";
    case InternalErrorKind::BadListenerHandle:
      return "BadListenerHandle";
    case InternalErrorKind::BadSocketHandle:
      return "BadSocketHandle";
    case InternalErrorKind::BufferFull:
      return "BufferFull";
  }
  return "?";
}

}  // namespace

std::string_view to_string(BadRequestReason r) noexcept {
  switch (r) {
    case BadRequestReason::Unaddressable:
      return "packet unaddressable";
    case BadRequestReason::BigPacket:
      return "packet is too large to ever fit in socket buffer";
    case BadRequestReason::ZeroSizeBuffer:
      return "the size of a user-supplied buffer is zero";
    case BadRequestReason::WrongIpVersion:
      return "wrong ip version";
  }
  return "?";
}

std::string_view to_string(InternalErrorKind k) noexcept {
  switch (k) {
    case InternalErrorKind::InvalidSocketState:
      return "invalid socket state";
    case InternalErrorKind::InternalResponseMismatch:
      return "response type mismatched to request type";
    case InternalErrorKind::InternalChannelClosed:
      return "channel closed";
    case InternalErrorKind::BadListenerHandle:
      return "handle to invalid TCP listener";
    case InternalErrorKind::BadSocketHandle:
      return "handle to invalid socket";
    case InternalErrorKind::BufferFull:
      return "buffer full";
  }
  return "?";
}

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::BadRequest:
      return fmt::format("invalid request ({})", wgnet::to_string(reason()));
    case Kind::Internal:
      return fmt::format("an internal error occurred: {}", wgnet::to_string(internal_kind()));
    case Kind::ConnectionReset:
      return "connection reset";
  }
  return "?";
}

std::string Error::debug_string() const {
  switch (kind_) {
    case Kind::BadRequest:
      return fmt::format("BadRequest({})", reason_name(reason()));
    case Kind::Internal:
      return fmt::format("Internal({})", kind_name(internal_kind()));
    case Kind::ConnectionReset:
      return "ConnectionReset";
  }
  return "?";
}

IoError Error::to_io_error() const {
  switch (kind_) {
    case Kind::BadRequest:
      return IoError(IoErrorKind::InvalidInput);
    case Kind::Internal:
      return IoError(IoErrorKind::Other, to_string());
    case Kind::ConnectionReset:
      return IoError(IoErrorKind::ConnectionReset);
  }
  return IoError();
}

std::string debug_string(const ListenerHandle& h) { return fmt::format("ListenerHandle({})", h.value); }

std::string debug_string(const SocketHandle& h) { return fmt::format("SocketHandle({}#{})", h.index, h.generation); }

std::string debug_string(const std::optional<SocketHandle>& h) {
  return h ? fmt::format("Some({})", debug_string(*h)) : std::string("None");
}

std::string debug_string(const Command& c) {
  return std::visit(
      Overload{
          [](const StackControlCommand& f) {
            return std::visit(Overload{[](const SetIps& s) {
                                std::string ips;
                                for (const auto& a : s.new_ips) ips += (ips.empty() ? "" : ", ") + a.to_string();
                                return fmt::format("StackControl(SetIps {{ new_ips: [{}] }})", ips);
                              }},
                              f);
          },
          [](const TcpListenCommand& f) {
            return std::visit(
                Overload{[](const TcpListenListen& l) {
                           return fmt::format("TcpListen(Listen {{ local_endpoint: {} }})", l.local_endpoint.to_string());
                         },
                         [](const TcpListenAccept& a) {
                           return fmt::format("TcpListen(Accept {{ handle: {} }})", debug_string(a.handle));
                         },
                         [](const TcpListenClose& a) {
                           return fmt::format("TcpListen(Close {{ handle: {} }})", debug_string(a.handle));
                         }},
                f);
          },
          [](const TcpStreamCommand& f) {
            return std::visit(Overload{[](const TcpConnect& c) {
                                         return fmt::format(
                                             "TcpStream(Connect {{ local_endpoint: {}, remote_endpoint: {} }})",
                                             c.local_endpoint.to_string(), c.remote_endpoint.to_string());
                                       },
                                       [](const TcpRecv& r) {
                                         return fmt::format("TcpStream(Recv {{ max_len: {} }})", opt_size(r.max_len));
                                       },
                                       [](const TcpSend& s) {
                                         return fmt::format("TcpStream(Send {{ buf_len: {} }})", s.buf.size());
                                       },
                                       [](const TcpClose&) { return std::string("TcpStream(Close)"); },
                                       [](const TcpShutdown&) { return std::string("TcpStream(Shutdown)"); }},
                              f);
          },
          [](const UdpCommand& f) {
            return std::visit(
                Overload{[](const UdpBind& b) {
                           return fmt::format("Udp(Bind {{ endpoint: {} }})", b.endpoint.to_string());
                         },
                         [](const UdpSend& s) {
                           return fmt::format("Udp(Send {{ endpoint: {}, buf_len: {} }})", s.endpoint.to_string(),
                                              s.buf.size());
                         },
                         [](const UdpRecv& r) { return fmt::format("Udp(Recv {{ max_len: {} }})", opt_size(r.max_len)); },
                         [](const UdpClose&) { return std::string("Udp(Close)"); }},
                f);
          },
          [](const RawCommand& f) {
            return std::visit(
                Overload{[](const RawOpen& o) {
                           return fmt::format("Raw(Open {{ ip_version: Ipv{}, protocol: {} }})", o.ip_version,
                                              o.protocol);
                         },
                         [](const RawSend& s) { return fmt::format("Raw(Send {{ buf_len: {} }})", s.buf.size()); },
                         [](const RawRecv& r) { return fmt::format("Raw(Recv {{ max_len: {} }})", opt_size(r.max_len)); },
                         [](const RawClose&) { return std::string("Raw(Close)"); }},
                f);
          }},
      c);
}

std::string debug_string(const Response& r) {
  return std::visit(
      Overload{
          [](const Ok&) { return std::string("Ok"); },
          [](const Error& e) { return fmt::format("Error({})", e.debug_string()); },
          [](const WouldBlock& w) {
            return fmt::format("WouldBlock {{ handle: {}, command: {} }}", debug_string(w.handle),
                               debug_string(w.command));
          },
          [](const UdpResponse& u) {
            return std::visit(Overload{[](const UdpBound& b) {
                                         return fmt::format("Udp(Bound {{ handle: {}, local: {} }})",
                                                            debug_string(b.handle), b.local.to_string());
                                       },
                                       [](const UdpRecvFrom& f) {
                                         return fmt::format("Udp(RecvFrom {{ remote: {}, buf_len: {}, truncated: {} }})",
                                                            f.remote.to_string(), f.buf.size(), opt_size(f.truncated));
                                       }},
                              u);
          },
          [](const TcpListenResponse& t) {
            return std::visit(Overload{[](const TcpListening& l) {
                                         return fmt::format("TcpListen(Listening {{ handle: {} }})",
                                                            debug_string(l.handle));
                                       },
                                       [](const TcpAccepted& a) {
                                         return fmt::format("TcpListen(Accepted {{ remote: {}, handle: {} }})",
                                                            a.remote.to_string(), debug_string(a.handle));
                                       }},
                              t);
          },
          [](const TcpStreamResponse& t) {
            return std::visit(
                Overload{[](const TcpConnected& c) {
                           return fmt::format("TcpStream(Connected {{ handle: {} }})", debug_string(c.handle));
                         },
                         [](const TcpSent& s) { return fmt::format("TcpStream(Sent {{ n: {} }})", s.n); },
                         [](const TcpReceived& r) { return fmt::format("TcpStream(Recv {{ buf_len: {} }})", r.buf.size()); },
                         [](const TcpFinished&) { return std::string("TcpStream(Finished)"); }},
                t);
          },
          [](const RawResponse& t) {
            return std::visit(
                Overload{[](const RawOpened& o) {
                           return fmt::format("Raw(Opened {{ handle: {} }})", debug_string(o.handle));
                         },
                         [](const RawReceived& r) {
                           return fmt::format("Raw(Recv {{ buf_len: {}, truncated: {} }})", r.buf.size(),
                                              opt_size(r.truncated));
                         }},
                t);
          }},
      r);
}

}  // namespace quarn::wgnet
