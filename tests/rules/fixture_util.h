/*
 * Gives the rules tests a scratch directory and turns fixture sources into binary databases by
 * running protoc and Perl through the shell. The encoders write into a TempDir owned by the
 * caller, so their output lasts only as long as that object.
 */
#pragma once
// Temporary directories and fixture tools (protoc, the MaxMind DB writer)
// for the rules tests.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "tests/support/required_peer.h"
#include "tests/support/run_command.h"
#include "tests/support/files.h"

namespace quarn::rules_test {

// A directory removed with its contents at scope end.
class TempDir {
 public:
  // mkdtemp replaces the X characters in place, hence the mutable string. On failure path_ stays
  // empty.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quarn-rules-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the same directory twice.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& p) {
  return quarn::test_support::slurp_file(p);
}

using test_support::shell_quote;

// Encodes a text-format GeoSiteList with protoc; empty on failure.
inline std::string encode_geosite(const TempDir& dir, std::string_view text_format) {
  // The names are fixed, so a second call on the same directory overwrites the first result.
  const auto in = dir / "geosite.txt";
  const auto out = dir / "geosite.dat";
  write_file(in, text_format);
  const std::string cmd = std::string(QUARN_PROTOC) + " --encode=quarn.test.GeoSiteList --proto_path=" +
                          shell_quote(QUARN_RULES_FIXTURE_DIR) + " geosite_fixture.proto < " +
                          shell_quote(in.string()) + " > " + shell_quote(out.string());
  // The shell creates the output file even when protoc fails, so the exit status has to decide.
  if (std::system(cmd.c_str()) != 0) return {};
  return read_file(out);
}

// Writes country.mmdb, sing.mmdb and asn.mmdb into the directory.
inline bool write_mmdb_fixtures(const TempDir& dir) {
  const std::string cmd = std::string(QUARN_PERL) + " " +
                          shell_quote(std::string(QUARN_RULES_FIXTURE_DIR) + "/write_mmdb.pl") + " " +
                          shell_quote(dir.path().string());
  return std::system(cmd.c_str()) == 0;
}

}  // namespace quarn::rules_test
