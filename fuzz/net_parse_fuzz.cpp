// Address parsers: no crash on any input, and every accepted value prints
// back to a text that parses to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/net.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto ip = quarn::IpAddr::parse(text)) {
    auto again = quarn::IpAddr::parse(ip->to_string());
    if (!again || *again != *ip) std::abort();
  }
  if (auto sa = quarn::SocketAddr::parse(text)) {
    auto again = quarn::SocketAddr::parse(sa->to_string());
    if (!again || *again != *sa) std::abort();
  }
  if (auto net = quarn::IpNet::parse(text)) {
    auto again = quarn::IpNet::parse(net->to_string());
    if (!again || *again != *net) std::abort();
    (void)net->contains(net->addr());
  }
  return 0;
}
