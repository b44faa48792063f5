#pragma once
// Small file helpers for tests: whole-file reads and writes and the
// permission bits of a path.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quarn::test_support {

// The rest of `in` in one bulk copy (a character-by-character read of a
// large log is a real cost in the unoptimised test build).
inline std::string slurp_stream(std::istream& in) {
  std::stringstream ss;
  if (in.good()) ss << in.rdbuf();
  return ss.str();
}

// The whole file, empty when it cannot be read.
inline std::string slurp_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return slurp_stream(in);
}

// Writes `text` to `p`, making its parent directories first.
inline void put_file(const std::filesystem::path& p, const std::string& text) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The permission bits (07777) of `p`, following links; 0 when it is missing.
inline unsigned file_mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace quarn::test_support
