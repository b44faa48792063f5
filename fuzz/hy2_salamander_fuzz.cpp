// Salamander decoding of received datagrams. No crash on any input; a
// datagram decodes exactly when it carries something and fits the buffer,
// and what it decodes to encodes back to the same bytes under its salt.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "proxy/hy2_socket.h"

namespace hy2 = quarn::proxy::hy2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const hy2::Salamander salamander("fuzz-obfs-password");
  const quarn::ConstByteSpan wire(data, size);
  std::vector<std::uint8_t> small(64), large(65535);
  for (auto* out : {&small, &large}) {
    auto n = salamander.decode(wire, *out);
    const bool fits = size > hy2::kSalamanderSalt && size - hy2::kSalamanderSalt <= out->size();
    if (n.has_value() != fits) std::abort();
    if (!n) continue;
    if (*n != size - hy2::kSalamanderSalt) std::abort();
    hy2::SalamanderSalt salt;
    std::memcpy(salt.data(), data, salt.size());
    std::vector<std::uint8_t> again(size);
    salamander.encode(salt, quarn::ConstByteSpan(out->data(), *n), again);
    if (std::memcmp(again.data(), data, size) != 0) std::abort();
  }
  return 0;
}
