// Device frames through the runner's Echo and DNS tests: the input is one
// frame. It meets the Echo classification and the DNS datagram test; an
// intercepted Echo request is answered with a built reply, a DNS datagram
// with a reply carrying the query back. The same bytes also go through the
// Echo reply extraction as a received datagram of either family, and
// through the fragment joiner.

#include <cstddef>
#include <cstdint>
#include <span>

#include "netstack/wire.h"
#include "tun/dns.h"
#include "tun/icmp.h"
#include "tun/steering.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn;
  using namespace quarn::tun;
  const std::span<const std::uint8_t> frame(data, size);
  EchoRequest request;
  if (classify_echo(frame, request) == EchoVerdict::Intercept) {
    if (request.message.size() < 8 || request.message.size() > size) __builtin_trap();
    const PendingEcho pending{request.identifier, request.sequence, request.icmpv6, request.source,
                              request.destination, {}};
    std::vector<std::uint8_t> reply = request.message;
    reply[0] = request.icmpv6 ? 129 : 0;
    if (auto built = build_reply(pending, reply, ReplyMeta{64, request.tos})) {
      if (built->bytes().size() < reply.size()) __builtin_trap();
    }
    (void)echo_stays_local(request.destination);
  }
  if (const auto dns = dns_datagram(frame)) {
    if (dns->udp_offset + dns->udp_length > size || dns->payload.size() + 8 > dns->udp_length) __builtin_trap();
    if (auto reply = build_udp_reply(frame, dns->payload)) {
      const auto back = dns_datagram(reply->bytes());
      if (back && back->payload.size() != dns->payload.size()) __builtin_trap();
    }
  }
  for (const bool v6 : {false, true}) {
    auto got = extract_echo_reply(frame, v6, ReplyMeta{64, 0});
    if (got && *got && (*got)->first.size() > size) __builtin_trap();
    (void)extract_echo_reply(frame, v6, ReplyMeta{});
  }
  if (is_joinable_fragment(frame, kJoinIcmp)) {
    FragmentJoiner joiner;
    (void)joiner.add(frame, 0);
  }
  return 0;
}
