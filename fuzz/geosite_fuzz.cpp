// Geosite reader on arbitrary bytes: both layouts, every category wanted by
// name, with a small size limit so decompression bombs end quickly.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rules/geosite.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const quarn::GeositeWanted wanted = {"cn", "a", "google", "x"};
  auto db = quarn::GeositeDB::from_bytes(std::span<const std::uint8_t>(data, size), wanted,
                                         quarn::GeositeLimits{1u << 22});
  if (db) {
    (void)db->lookup("cn", "www.example.cn");
    (void)db->lookup("CN@ads@x", "a.b");
    (void)db->resolve_keys("google@ads");
  }
  return 0;
}
