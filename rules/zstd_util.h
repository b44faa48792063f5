#pragma once
// Size-capped zstd decoding shared by the binary rule-set and geosite readers.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"

namespace quarn {

// Decodes one zstd stream (concatenated frames included) to its end. More
// than `max_bytes` of output stops decoding with an error, so a small hostile
// input cannot make the reader hold more than the cap. The error is the
// decoder's reason ("decompressed payload exceeds {} bytes", "incomplete zstd
// stream" or the library's error name), without a prefix.
Result<std::string, std::string> zstd_decompress_capped(std::span<const std::uint8_t> in, std::size_t max_bytes);

}  // namespace quarn
