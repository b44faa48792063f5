#pragma once
// Reading a whole file in one call (blocking: off the runtime threads).

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "common/result.h"

namespace quarn {

// The bytes of the file at `path`, or the errno of the failed open or read;
// EFBIG when it holds more than `max_bytes`.
Result<std::string, int> read_whole_file(const std::filesystem::path& path,
                                         std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

}  // namespace quarn
