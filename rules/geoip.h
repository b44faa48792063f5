#pragma once
// Country and ASN indexes: for every country code or AS number the rules
// reference, one IPv4 and one IPv6 range set, filled once per configuration
// build by enumerating a MaxMind DB file. GEOIP / SRC-GEOIP and IP-ASN /
// SRC-IP-ASN rules keep shared handles to the two sets and test addresses
// against them; no database is read per connection.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "rules/ip_ranges.h"

struct MMDB_s;

namespace quarn {

// Wanted-code lists hold at most this many distinct entries (16-bit indices).
inline constexpr std::size_t kGeoAllowlistMax = 65535;

// The two range sets of one country code. A default value holds the shared
// empty sets.
struct CountryRanges {
  IpRangeSet::Ptr v4 = IpRangeSet::empty_set(IpAddr::Family::V4);
  IpRangeSet::Ptr v6 = IpRangeSet::empty_set(IpAddr::Family::V6);

  // Tests the address against the set of its family.
  bool contains(const IpAddr& ip) const noexcept { return ip.is_v4() ? v4->contains(ip) : v6->contains(ip); }
  bool empty() const noexcept { return v4->empty() && v6->empty(); }
};

// The two range sets of one AS number.
struct AsnRanges {
  IpRangeSet::Ptr v4 = IpRangeSet::empty_set(IpAddr::Family::V4);
  IpRangeSet::Ptr v6 = IpRangeSet::empty_set(IpAddr::Family::V6);

  bool contains(const IpAddr& ip) const noexcept { return ip.is_v4() ? v4->contains(ip) : v6->contains(ip); }
  bool empty() const noexcept { return v4->empty() && v6->empty(); }
};

// A memory-mapped MaxMind DB file.
class MmdbReader {
 public:
  // Opens the file (MMDB_MODE_MMAP); the error is the reader's text.
  static Result<std::unique_ptr<MmdbReader>, std::string> open(const std::filesystem::path& path);
  ~MmdbReader();
  MmdbReader(const MmdbReader&) = delete;
  MmdbReader& operator=(const MmdbReader&) = delete;

  // The metadata's database_type ("GeoIP2-Country", "sing-geoip", ...).
  std::string database_type() const;
  // 4 or 6.
  unsigned ip_version() const noexcept;

  // One enumerated network: an IPv4 network (prefix at most 32) or an IPv6
  // one, and the data-section offset of its record.
  struct Network {
    IpNet net;
    std::uint64_t data_offset;
  };
  // Calls `visit` for every network that has a record. In an IPv6 database
  // the IPv4 subtree (::/96) is reported once, as IPv4 networks; its aliases
  // (::ffff:0:0/96, 2001::/32, 2002::/16) are not walked. The error is the
  // reader's text.
  Result<void, std::string> for_each_network(const std::function<void(const Network&)>& visit) const;

  MMDB_s* handle() const noexcept { return mmdb_.get(); }

 private:
  MmdbReader();
  std::unique_ptr<MMDB_s> mmdb_;
};

// Codes captured from rule lines by "(?i)\bGEOIP\s*,\s*([A-Za-z0-9]+)"
// (SRC-GEOIP included), upper-cased, first-seen order, each once. Empty lines
// and lines starting with "#" are skipped. More than 65535 distinct codes:
// "GeoIP allowlist has {} entries, exceeds {}".
Result<std::vector<std::string>, std::string> geoip_codes_from_rules(std::span<const std::string> rule_lines);

// Numbers captured by "(?i)\b(?:SRC-)?IP-ASN\s*,\s*(\d+)", each once. More
// than 65535: "ASN allowlist has {} entries, exceeds {}".
Result<std::vector<std::uint32_t>, std::string> asn_numbers_from_rules(std::span<const std::string> rule_lines);

class CountryIndex {
 public:
  using Map = std::unordered_map<std::string, CountryRanges>;

  CountryIndex() = default;
  // An index over ready-made entries (keys upper-case).
  explicit CountryIndex(Map entries) : entries_(std::move(entries)) {}

  // Enumerates the database once and collects the networks of the wanted
  // codes (compared case-insensitively). Records are a bare string when the
  // database type is "sing-geoip" or "Meta-geoip0", else a map with
  // country -> iso_code. Error: "failed to iterate GeoIP networks: {}".
  static Result<CountryIndex, std::string> build(const MmdbReader& db, std::span<const std::string> wanted_codes);

  // The ranges of a code (upper-cased first); the shared empty ranges when it
  // has no entry.
  CountryRanges ranges_for(std::string_view code) const;

  std::size_t size() const noexcept { return entries_.size(); }
  const Map& entries() const noexcept { return entries_; }

  // The shared empty ranges every miss returns.
  static const CountryRanges& empty_ranges();

 private:
  Map entries_;
};

class AsnIndex {
 public:
  using Map = std::unordered_map<std::uint32_t, AsnRanges>;

  AsnIndex() = default;
  explicit AsnIndex(Map entries) : entries_(std::move(entries)) {}

  // Records are maps whose "autonomous_system_number" is the number. Error:
  // "failed to iterate ASN networks: {}".
  static Result<AsnIndex, std::string> build(const MmdbReader& db, std::span<const std::uint32_t> wanted_numbers);

  AsnRanges ranges_for(std::uint32_t asn) const;

  std::size_t size() const noexcept { return entries_.size(); }
  const Map& entries() const noexcept { return entries_; }

  static const AsnRanges& empty_ranges();

 private:
  Map entries_;
};

}  // namespace quarn
