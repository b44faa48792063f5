// The sniffer's parsers over client bytes: TLS records and handshake
// messages, server_name extension bodies, HTTP request heads and QUIC
// Initial datagrams. No crash and no read past the input on any bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "listener/sniffer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn::listener;
  const quarn::ConstByteSpan in(data, size);
  (void)sniff_tls_record(in);
  (void)sniff_tls_handshake(in);
  (void)parse_sni_extension(in);
  (void)sniff_http_host(in);
  (void)parse_initial_header(in);
  if (size < 4096) {
    std::vector<std::vector<std::uint8_t>> one{std::vector<std::uint8_t>(data, data + size)};
    (void)sniff_quic_datagrams(one);
  }
  return 0;
}
