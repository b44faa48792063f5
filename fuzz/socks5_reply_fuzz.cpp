// The parsers of what proxy servers send back: SOCKS5 replies, SOCKS5 UDP
// datagrams and Trojan UDP frame heads. No crash on any input; every answer
// stays inside the buffer, asks for more only when more is really needed,
// and a datagram that parses re-encodes to the same header.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "proxy/socks5_addr.h"
#include "proxy/trojan.h"

namespace {

using quarn::ConstByteSpan;

void check_reply(ConstByteSpan data) {
  const auto r = quarn::socks5::parse_reply(data);
  switch (r.status) {
    case quarn::socks5::ParseStatus::Done:
      if (r.size > data.size()) std::abort();
      // The same bytes cut one short must ask for more.
      if (quarn::socks5::parse_reply(data.first(r.size - 1)).status != quarn::socks5::ParseStatus::NeedMore) {
        std::abort();
      }
      break;
    case quarn::socks5::ParseStatus::NeedMore:
      if (r.size <= data.size() || r.size > 3 + quarn::socks5::kMaxAddrLen) std::abort();
      break;
    case quarn::socks5::ParseStatus::Failed: break;
  }
}

void check_datagram(ConstByteSpan data) {
  const auto d = quarn::socks5::parse_udp_datagram(data);
  if (!d) return;
  if (d->payload_offset > data.size()) std::abort();
  std::array<std::uint8_t, quarn::socks5::kMaxUdpHeaderLen> header{};
  const std::size_t n = quarn::socks5::encode_udp_header(header.data(), d->from);
  // RSV is ignored when read; the rest must come back unchanged.
  if (n != d->payload_offset || std::memcmp(header.data() + 2, data.data() + 2, n - 2) != 0) std::abort();
}

void check_frame(ConstByteSpan data) {
  const auto f = quarn::trojan::parse_frame_head(data);
  if (f.status == quarn::trojan::FrameStatus::Done && f.size > data.size()) std::abort();
  if (f.status == quarn::trojan::FrameStatus::NeedMore &&
      (f.size <= data.size() || f.size > quarn::trojan::kMaxFrameHeadLen)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ConstByteSpan bytes(data, size);
  check_reply(bytes);
  check_datagram(bytes);
  check_frame(bytes);
  return 0;
}
