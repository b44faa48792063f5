// What the TUN device code reads from outside: frames from the device (the
// packet-information header and the IP packet, through the batch checks and
// the engine lane's TCP test), route netlink messages and their attributes,
// and the jumbo-cluster statistics record. The first byte picks the reader.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/fd.h"
#include "platform/netlink.h"
#include "platform/tun/jumbo_guard.h"
#include "platform/tun/tun_batch.h"
#include "platform/tun/tun_lanes.h"

namespace {

void device_frame(std::span<const std::uint8_t> frame) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return;
  quarn::UniqueFd device(fds[0]), peer(fds[1]);
  if (::send(peer.get(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) return;
  auto batch = quarn::platform::DarwinTunBatch::create(1500);
  auto n = batch->receive_into_buffers(device.get());
  if (!n) return;
  for (std::size_t i = 0; i < *n; ++i) {
    (void)quarn::platform::is_engine_tcp_frame(batch->packet(i), true);
    (void)quarn::platform::is_engine_tcp_frame(batch->packet(i), false);
  }
}

void netlink_messages(std::span<const std::uint8_t> datagram) {
  quarn::platform::netlink::for_each_message(datagram, [](const quarn::platform::netlink::Message& m) {
    for (std::size_t header : {0, 4, 8, 12, 16}) {
      auto attrs = quarn::platform::netlink::Attributes(m.body, header);
      for (std::uint16_t type = 0; type < 40; ++type) {
        (void)attrs.u32(type);
        (void)attrs.address(type);
        (void)attrs.string(type);
        if (auto nested = attrs.get(type)) (void)quarn::platform::netlink::Attributes::nested(*nested).u32(1);
      }
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      device_frame(rest);
      break;
    case 1:
      netlink_messages(rest);
      break;
    default:
      (void)quarn::platform::sample_jumbo_free(rest, 1000);
      break;
  }
  return 0;
}
