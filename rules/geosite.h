#pragma once
// GeositeDB: category name -> domain list, read from a geosite file (the framed
// "MRS!" layout with a geosite payload, or a V2Ray geosite.dat protocol-buffer
// list). Only the categories the configuration references are loaded. The
// database is immutable once built and is read concurrently without locks.
//
// Keys are lower-cased category codes ("cn") or a code, "@" and a lower-cased
// attribute ("cn@!cn"); an attribute key holds the entries of the category
// that carry the attribute.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/result.h"
#include "trie/domain_trie.h"

namespace re2 {
class RE2;
}

namespace quarn {

// Heterogeneous string hash for the maps and sets below.
struct GeositeTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// The category names the configuration references (compared byte for byte
// with the lower-cased category code).
using GeositeWanted = std::unordered_set<std::string, GeositeTextHash, std::equal_to<>>;

// Upper bound on the bytes a geosite file may make the reader hold: the file
// itself, the decompressed payload of a framed file and the domain text stored
// across all keys. A file beyond it is an error.
inline constexpr std::size_t kGeositeMaxBytes = std::size_t{256} << 20;

struct GeositeLimits {
  std::size_t max_bytes = kGeositeMaxBytes;
};

class GeositeError {
 public:
  enum class Kind : std::uint8_t {
    UnrecognisedFormat,  // neither a framed file nor a parseable .dat
    Io,                  // reading the file (or a size limit) failed
    Mrs,                 // the framed layout is malformed
    HeaderType,          // the framed header's type byte is not 0
  };

  static GeositeError unrecognised_format() { return GeositeError(Kind::UnrecognisedFormat, {}, 0); }
  // `detail` is the I/O error's text.
  static GeositeError io(std::string detail) { return GeositeError(Kind::Io, std::move(detail), 0); }
  // `mrs_text` is the framed-format decoder's full message ("mrs: ...").
  static GeositeError mrs(std::string mrs_text) { return GeositeError(Kind::Mrs, std::move(mrs_text), 0); }
  static GeositeError header_type(std::uint8_t type) { return GeositeError(Kind::HeaderType, {}, type); }

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  std::uint8_t type_byte() const noexcept { return type_byte_; }

  // "geosite: unrecognised format (neither .mrs magic nor a parseable V2Ray .dat)",
  // "geosite: file I/O error: {}", "geosite: mrs parse error: {}",
  // "geosite: mrs header type {} is not 'domain' (expected 0)".
  std::string to_string() const;

 private:
  GeositeError(Kind k, std::string d, std::uint8_t t) : kind_(k), detail_(std::move(d)), type_byte_(t) {}
  Kind kind_;
  std::string detail_;
  std::uint8_t type_byte_;
};

// Splits "name@attr1@attr2": the trimmed name before the first "@" (case
// kept) and the trimmed, non-empty, ASCII-lower-cased attributes.
std::pair<std::string, std::vector<std::string>> split_category_attrs(std::string_view spec);

class GeositeDB {
 public:
  using Regex = std::shared_ptr<const re2::RE2>;
  template <class V>
  using KeyMap = std::unordered_map<std::string, V, GeositeTextHash, std::equal_to<>>;

  GeositeDB() = default;

  // Reads a whole geosite file: a framed file when it starts with "MRS!",
  // otherwise a V2Ray .dat. Only categories in `wanted` are loaded.
  static Result<GeositeDB, GeositeError> from_bytes(std::span<const std::uint8_t> bytes,
                                                    const GeositeWanted& wanted,
                                                    GeositeLimits limits = {});
  static Result<GeositeDB, GeositeError> from_bytes(std::string_view bytes, const GeositeWanted& wanted,
                                                    GeositeLimits limits = {});

  // Whether the domain belongs to the category spec ("cn", "CN", "cn@!cn",
  // "google@ads@cn"). With attributes every attribute key must match and the
  // plain category is not consulted.
  bool lookup(std::string_view spec, std::string_view domain) const;
  // Whether the domain belongs to one key (resolved with category_key). The
  // domain is matched as given (the tries compare case-insensitively, the
  // keywords and regular expressions do not).
  bool lookup_one(std::string_view key, std::string_view domain) const;

  // The stored key the text names: the text itself when it holds no ASCII
  // upper-case letter; otherwise the first stored key (tries, then keywords,
  // then regexes) equal to it under ASCII case folding; none otherwise.
  std::optional<std::string_view> category_key(std::string_view text) const;

  // The stored keys a spec needs (the name alone, or one "name@attr" per
  // attribute), or none when the name is empty or any key is not stored.
  std::optional<std::vector<std::string>> resolve_keys(std::string_view spec) const;

  bool empty() const noexcept { return tries_.empty() && regexes_.empty() && keywords_.empty(); }
  const KeyMap<DomainTrie<void>>& tries() const noexcept { return tries_; }
  const KeyMap<std::vector<Regex>>& regexes() const noexcept { return regexes_; }
  const KeyMap<std::vector<std::string>>& keywords() const noexcept { return keywords_; }

 private:
  friend class GeositeBuilder;
  bool has_key(std::string_view key) const;

  KeyMap<DomainTrie<void>> tries_;
  KeyMap<std::vector<Regex>> regexes_;
  KeyMap<std::vector<std::string>> keywords_;
};

// The four candidate paths, in order: <base>/geosite.mrs, <base>/geosite.dat,
// ./quarn/geosite.mrs, ./quarn/geosite.dat, where base is the home directory
// when set, else $XDG_CONFIG_HOME/quarn, else $HOME/.config/quarn, else ./quarn.
std::vector<std::filesystem::path> default_geosite_candidates();

// Loads the first candidate that exists (later ones are not tried). Logs and
// returns none when it cannot be read or parsed, or when no candidate exists.
std::shared_ptr<const GeositeDB> discover_and_load_from(std::span<const std::filesystem::path> candidates,
                                                        const GeositeWanted& wanted,
                                                        GeositeLimits limits = {});

}  // namespace quarn
