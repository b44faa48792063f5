#pragma once
// Provider files on disk: where they may live and how they are written.
//
// A provider's file name or path comes from the configuration (and may come
// from remote input through the controller). Names used as file names must
// be plain names and paths must not climb out of the directory they are
// joined to, so that a provider can never place a file outside the engine's
// home directory by a relative path. Cache files are written privately
// (mode 0600) to a unique temporary file in the target directory and renamed
// over the old file, so that a reader sees the old or the new content,
// never a torn write.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quarn::config {

// Whether the text can be used as one file name: not empty, not "." or
// "..", no "/", "\" or NUL.
bool safe_file_name(std::string_view name) noexcept;

// Whether a configured path has a ".." component (or a NUL byte).
bool path_climbs(std::string_view path) noexcept;

// Writes the bytes atomically with mode 0600, creating missing parent
// directories (mode 0700). The error names the step and the OS reason.
Result<void, std::string> write_file_atomic_private(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> bytes);

// Reads a whole file, up to `max_bytes` ("file is larger than {} bytes").
Result<std::string, std::string> read_file_capped(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace quarn::config
