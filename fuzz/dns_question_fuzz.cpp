// The DNS listener's question parser and hand-built replies over arbitrary
// bytes: parsing never reads past the input, a parsed question ends inside
// it, and every reply holds the header plus exactly the question bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "dns/message.h"
#include "dns/server.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn::dns;
  const std::span<const std::uint8_t> input(data, size);
  auto parsed = DnsServer::parse_question(input);
  const std::uint16_t id = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 0;
  const Bytes nx = DnsServer::build_nxdomain(id, input);
  const Bytes empty = DnsServer::build_noerror_empty(id, input);
  check(nx.size() >= DnsServer::kHeaderSize && nx.size() == empty.size());
  if (size >= DnsServer::kHeaderSize) {
    auto whole = DnsServer::parse_question(input.subspan(DnsServer::kHeaderSize));
    if (whole) {
      check(whole->end <= size - DnsServer::kHeaderSize);
      check(nx.size() == DnsServer::kHeaderSize + whole->end);
      const quarn::IpAddr addr = (whole->qtype & 1) != 0 ? quarn::IpAddr::v4(192, 0, 2, 1)
                                                         : *quarn::IpAddr::parse("2001:db8::1");
      const Bytes reply = DnsServer::build_response(id, input, whole->qtype, addr, 60);
      check(reply.size() == nx.size() + 12 + (addr.is_v4() ? 4 : 16));
      (void)decode(reply);
    } else {
      check(nx.size() == DnsServer::kHeaderSize);
    }
  }
  if (parsed) {
    check(parsed->end <= size);
    check(parsed->end >= 5);
  }
  return 0;
}
