// Device frames through the runner's steering: the input is a sequence of
// frames, each behind a 16-bit big-endian length (a short tail is one more
// frame). Every frame meets the TCP header walk and the shard hash; TCP
// fragments go to one fragment joiner kept across the input, and whatever
// it joins is steered as a whole packet.

#include <cstddef>
#include <cstdint>
#include <span>

#include "tun/flow.h"
#include "tun/steering.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn::tun;
  FragmentJoiner joiner;
  std::uint64_t now = 0;
  std::size_t i = 0;
  while (i < size) {
    std::size_t len = size - i;
    if (size - i >= 2) {
      len = std::min<std::size_t>((std::size_t(data[i]) << 8) | data[i + 1], size - i - 2);
      i += 2;
    }
    const std::span<const std::uint8_t> frame(data + i, len);
    i += len;
    now += 7'000;  // some packets outlive the joiner's lifetime
    if (const auto at = tcp_header_offset(frame)) {
      if (*at + 4 > frame.size()) __builtin_trap();
    }
    for (std::size_t shards = 1; shards <= 16; shards *= 2) {
      if (tcp_flow_shard(frame, shards) >= shards) __builtin_trap();
    }
    if (!is_tcp_fragment(frame)) continue;
    if (auto whole = joiner.add(frame, now)) {
      if (is_tcp_fragment(whole->bytes())) __builtin_trap();
      (void)tcp_flow_shard(whole->bytes(), 4);
    }
  }
  return 0;
}
