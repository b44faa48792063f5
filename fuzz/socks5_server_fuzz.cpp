// What SOCKS5 clients send to the inbound: the request after the greeting,
// the username/password sub-negotiation and UDP ASSOCIATE datagram headers.
// No crash on any input; a finished parse stays inside the buffer, the same
// bytes cut one short ask for more, and "need more" always asks for more
// than was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "listener/socks5_wire.h"

namespace {

using quarn::ConstByteSpan;
namespace w = quarn::listener::socks5_wire;

void check_request(ConstByteSpan data) {
  const auto r = w::parse_request(data);
  switch (r.status) {
    case w::Status::Done:
      if (r.size > data.size() || r.size < 7) std::abort();
      if (w::parse_request(data.first(r.size - 1)).status != w::Status::NeedMore) std::abort();
      if (r.destination.ip && !r.destination.host.view().empty()) std::abort();
      break;
    case w::Status::NeedMore:
      if (r.size <= data.size() || r.size > 4 + 1 + 255 + 2) std::abort();
      break;
    case w::Status::Failed:
      if (r.error.empty()) std::abort();
      break;
  }
}

void check_auth(ConstByteSpan data) {
  const auto r = w::parse_auth(data);
  switch (r.status) {
    case w::Status::Done:
      if (r.size > data.size() || r.user.size() + r.password.size() + 3 != r.size) std::abort();
      if (w::parse_auth(data.first(r.size - 1)).status != w::Status::NeedMore) std::abort();
      break;
    case w::Status::NeedMore:
      if (r.size <= data.size()) std::abort();
      break;
    case w::Status::Failed:
      if (r.error.empty()) std::abort();
      break;
  }
}

void check_udp(ConstByteSpan data) {
  const auto r = w::parse_udp_request(data);
  if (!r) return;
  if (r->payload_offset > data.size()) std::abort();
  if (r->destination.ip) {
    std::uint8_t out[22];
    const std::size_t n = w::encode_udp_reply_header(out, quarn::SocketAddr(*r->destination.ip, r->destination.port));
    if (n != 10 && n != 22) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ConstByteSpan in(data, size);
  check_request(in);
  check_auth(in);
  check_udp(in);
  return 0;
}
