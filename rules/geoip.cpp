#include "rules/geoip.h"

#include <maxminddb.h>
#include <re2/re2.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "common/text.h"

namespace quarn {

namespace {

using Value = IpRangeSet::Value;

IpAddr addr_from_value(bool v4, Value v) noexcept {
  if (v4) return IpAddr::v4_from_u32(static_cast<std::uint32_t>(v));
  std::array<std::uint8_t, 16> b{};
  for (int i = 15; i >= 0; --i) {
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
  return IpAddr::v6(b);
}

bool has_ascii_lower(std::string_view s) noexcept {
  for (char c : s) {
    if (c >= 'a' && c <= 'z') return true;
  }
  return false;
}

bool is_rule_line(std::string_view line) {
  line = trim(line);
  return !line.empty() && line.front() != '#';
}

// Per-network step shared by both indexes: the record of each data offset is
// decoded once and its wanted-entry index remembered.
template <class Decode>
Result<std::vector<std::pair<IpRangeSetBuilder, IpRangeSetBuilder>>, std::string> collect(
    const MmdbReader& db, std::size_t wanted_count, Decode&& decode) {
  std::vector<std::pair<IpRangeSetBuilder, IpRangeSetBuilder>> sets;
  sets.reserve(wanted_count);
  for (std::size_t i = 0; i < wanted_count; ++i) {
    sets.emplace_back(IpRangeSetBuilder(IpAddr::Family::V4), IpRangeSetBuilder(IpAddr::Family::V6));
  }
  std::unordered_map<std::uint64_t, std::optional<std::uint16_t>> by_offset;
  auto walked = db.for_each_network([&](const MmdbReader::Network& n) {
    auto it = by_offset.find(n.data_offset);
    if (it == by_offset.end()) {
      MMDB_entry_s entry{db.handle(), static_cast<std::uint32_t>(n.data_offset)};
      it = by_offset.emplace(n.data_offset, decode(entry)).first;
    }
    if (!it->second) return;
    auto& [v4, v6] = sets[*it->second];
    if (n.net.addr().is_v4()) {
      v4.add(n.net);
    } else {
      v6.add(n.net);
    }
  });
  if (!walked) return unexpected(std::move(walked).error());
  return sets;
}

}  // namespace

// ---------------------------------------------------------------------------
// MmdbReader

MmdbReader::MmdbReader() : mmdb_(std::make_unique<MMDB_s>()) {}

MmdbReader::~MmdbReader() {
  if (mmdb_) MMDB_close(mmdb_.get());
}

Result<std::unique_ptr<MmdbReader>, std::string> MmdbReader::open(const std::filesystem::path& path) {
  std::unique_ptr<MmdbReader> r(new MmdbReader());
  const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, r->mmdb_.get());
  if (status != MMDB_SUCCESS) {
    r->mmdb_.reset();  // MMDB_open cleans up after itself on failure
    std::string text = MMDB_strerror(status);
    if (status == MMDB_IO_ERROR) text += fmt::format(" ({})", std::strerror(errno));
    return unexpected(std::move(text));
  }
  return r;
}

std::string MmdbReader::database_type() const {
  const char* t = mmdb_->metadata.database_type;
  return t ? std::string(t) : std::string();
}

unsigned MmdbReader::ip_version() const noexcept { return mmdb_->metadata.ip_version; }

Result<void, std::string> MmdbReader::for_each_network(const std::function<void(const Network&)>& visit) const {
  const MMDB_s* mmdb = mmdb_.get();
  const std::uint64_t node_count = mmdb->metadata.node_count;
  const bool v6_db = mmdb->metadata.ip_version == 6;
  const auto corrupt = [] { return std::string(MMDB_strerror(MMDB_CORRUPT_SEARCH_TREE_ERROR)); };
  if (node_count == 0) return {};

  // The node of ::/96, where an IPv6 database keeps its IPv4 subtree. The
  // aliases (::ffff:0:0/96, 2001::/32, 2002::/16) point at this same node.
  std::optional<std::uint64_t> ipv4_start;
  // A record reached on the ::/96 path above depth 96 (it covers all of IPv4).
  std::optional<std::uint64_t> ipv4_cover_offset;
  if (v6_db) {
    std::uint64_t cur = 0;
    for (int depth = 0; depth < 96; ++depth) {
      MMDB_search_node_s n;
      if (int s = MMDB_read_node(mmdb, static_cast<std::uint32_t>(cur), &n); s != MMDB_SUCCESS) {
        return unexpected(std::string(MMDB_strerror(s)));
      }
      if (n.left_record_type == MMDB_RECORD_TYPE_SEARCH_NODE) {
        cur = n.left_record;
        if (depth == 95) ipv4_start = cur;
        continue;
      }
      if (n.left_record_type == MMDB_RECORD_TYPE_DATA) ipv4_cover_offset = n.left_record_entry.offset;
      if (n.left_record_type == MMDB_RECORD_TYPE_INVALID) return unexpected(corrupt());
      break;
    }
  }

  struct Item {
    std::uint64_t node;
    unsigned depth;
    Value bits;  // the first `depth` bits of the network, right-aligned
  };
  std::vector<Item> stack;
  std::uint64_t visited = 0;

  // Depth-first walk of the subtree under `start`, `width` bits wide. When
  // `skip` is set, records pointing at that node are passed over, except at
  // the position `keep_depth` / all-zero bits where `on_keep` is called.
  const auto walk = [&](std::uint64_t start, unsigned width, bool as_v4,
                        std::optional<std::uint64_t> skip) -> Result<void, std::string> {
    stack.clear();
    stack.push_back({start, 0, 0});
    while (!stack.empty()) {
      const Item it = stack.back();
      stack.pop_back();
      // A well-formed tree reaches every node once; more visits mean a cycle.
      if (++visited > node_count) return unexpected(corrupt());
      MMDB_search_node_s n;
      if (int s = MMDB_read_node(mmdb, static_cast<std::uint32_t>(it.node), &n); s != MMDB_SUCCESS) {
        return unexpected(std::string(MMDB_strerror(s)));
      }
      // Right first, so the left branch is visited first.
      for (int side = 1; side >= 0; --side) {
        const std::uint64_t rec = side ? n.right_record : n.left_record;
        const std::uint8_t type = side ? n.right_record_type : n.left_record_type;
        const MMDB_entry_s& entry = side ? n.right_record_entry : n.left_record_entry;
        const unsigned depth = it.depth + 1;
        const Value bits = (it.bits << 1) | static_cast<Value>(side);
        switch (type) {
          case MMDB_RECORD_TYPE_SEARCH_NODE:
            if (skip && rec == *skip) break;  // the IPv4 subtree or one of its aliases
            if (depth >= width) return unexpected(corrupt());
            stack.push_back({rec, depth, bits});
            break;
          case MMDB_RECORD_TYPE_DATA: {
            const Value addr = width - depth >= 128 ? 0 : bits << (width - depth);
            auto net = IpNet::make(addr_from_value(as_v4, addr), static_cast<std::uint8_t>(depth));
            if (!net) return unexpected(corrupt());
            visit(Network{*net, entry.offset});
            break;
          }
          case MMDB_RECORD_TYPE_EMPTY: break;
          default: return unexpected(corrupt());
        }
      }
    }
    return {};
  };

  if (!v6_db) return walk(0, 32, true, std::nullopt);
  if (auto r = walk(0, 128, false, ipv4_start); !r) return r;
  if (ipv4_start) return walk(*ipv4_start, 32, true, std::nullopt);
  if (ipv4_cover_offset) visit(Network{*IpNet::make(IpAddr::v4(0, 0, 0, 0), 0), *ipv4_cover_offset});
  return {};
}

// ---------------------------------------------------------------------------
// Wanted lists

Result<std::vector<std::string>, std::string> geoip_codes_from_rules(std::span<const std::string> rule_lines) {
  static const re2::RE2 re(R"((?i)\bGEOIP\s*,\s*([A-Za-z0-9]+))");
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& line : rule_lines) {
    if (!is_rule_line(line)) continue;
    re2::StringPiece input(line);
    std::string code;
    while (re2::RE2::FindAndConsume(&input, re, &code)) {
      std::string upper = ascii_upper(code);
      if (seen.insert(upper).second) out.push_back(std::move(upper));
    }
  }
  if (out.size() > kGeoAllowlistMax) {
    return unexpected(fmt::format("GeoIP allowlist has {} entries, exceeds {}", out.size(), kGeoAllowlistMax));
  }
  return out;
}

Result<std::vector<std::uint32_t>, std::string> asn_numbers_from_rules(std::span<const std::string> rule_lines) {
  static const re2::RE2 re(R"((?i)\b(?:SRC-)?IP-ASN\s*,\s*(\d+))");
  std::vector<std::uint32_t> out;
  std::unordered_set<std::uint32_t> seen;
  for (const std::string& line : rule_lines) {
    if (!is_rule_line(line)) continue;
    re2::StringPiece input(line);
    std::string digits;
    while (re2::RE2::FindAndConsume(&input, re, &digits)) {
      auto n = parse_int<std::uint32_t>(digits);
      if (n && seen.insert(*n).second) out.push_back(*n);
    }
  }
  if (out.size() > kGeoAllowlistMax) {
    return unexpected(fmt::format("ASN allowlist has {} entries, exceeds {}", out.size(), kGeoAllowlistMax));
  }
  return out;
}

// ---------------------------------------------------------------------------
// CountryIndex

const CountryRanges& CountryIndex::empty_ranges() {
  static const CountryRanges empty{};
  return empty;
}

CountryRanges CountryIndex::ranges_for(std::string_view code) const {
  const auto it = has_ascii_lower(code) ? entries_.find(ascii_upper(code)) : entries_.find(std::string(code));
  return it == entries_.end() ? empty_ranges() : it->second;
}

Result<CountryIndex, std::string> CountryIndex::build(const MmdbReader& db, std::span<const std::string> wanted_codes) {
  if (wanted_codes.size() > kGeoAllowlistMax) {
    return unexpected(fmt::format("GeoIP allowlist has {} entries, exceeds {}", wanted_codes.size(), kGeoAllowlistMax));
  }
  std::unordered_map<std::string, std::uint16_t> index;
  for (std::size_t i = 0; i < wanted_codes.size(); ++i) {
    index.emplace(ascii_upper(wanted_codes[i]), static_cast<std::uint16_t>(i));
  }
  const std::string type = db.database_type();
  const bool bare_string = type == "sing-geoip" || type == "Meta-geoip0";

  auto decode = [&](MMDB_entry_s& entry) -> std::optional<std::uint16_t> {
    MMDB_entry_data_s data{};
    int status;
    if (bare_string) {
      const char* const path[] = {nullptr};
      status = MMDB_aget_value(&entry, &data, path);
    } else {
      status = MMDB_get_value(&entry, &data, "country", "iso_code", nullptr);
    }
    if (status != MMDB_SUCCESS || !data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) return std::nullopt;
    const auto it = index.find(ascii_upper(std::string_view(data.utf8_string, data.data_size)));
    if (it == index.end()) return std::nullopt;
    return it->second;
  };
  auto sets = collect(db, wanted_codes.size(), decode);
  if (!sets) return unexpected(fmt::format("failed to iterate GeoIP networks: {}", sets.error()));

  Map entries;
  for (std::size_t i = 0; i < wanted_codes.size(); ++i) {
    auto& [v4, v6] = (*sets)[i];
    if (v4.empty() && v6.empty()) continue;
    entries.insert_or_assign(ascii_upper(wanted_codes[i]), CountryRanges{v4.build(), v6.build()});
  }
  return CountryIndex(std::move(entries));
}

// ---------------------------------------------------------------------------
// AsnIndex

const AsnRanges& AsnIndex::empty_ranges() {
  static const AsnRanges empty{};
  return empty;
}

AsnRanges AsnIndex::ranges_for(std::uint32_t asn) const {
  const auto it = entries_.find(asn);
  return it == entries_.end() ? empty_ranges() : it->second;
}

Result<AsnIndex, std::string> AsnIndex::build(const MmdbReader& db, std::span<const std::uint32_t> wanted_numbers) {
  if (wanted_numbers.size() > kGeoAllowlistMax) {
    return unexpected(fmt::format("ASN allowlist has {} entries, exceeds {}", wanted_numbers.size(), kGeoAllowlistMax));
  }
  std::unordered_map<std::uint32_t, std::uint16_t> index;
  for (std::size_t i = 0; i < wanted_numbers.size(); ++i) {
    index.emplace(wanted_numbers[i], static_cast<std::uint16_t>(i));
  }
  auto decode = [&](MMDB_entry_s& entry) -> std::optional<std::uint16_t> {
    MMDB_entry_data_s data{};
    const int status = MMDB_get_value(&entry, &data, "autonomous_system_number", nullptr);
    if (status != MMDB_SUCCESS || !data.has_data) return std::nullopt;
    std::uint64_t n;
    switch (data.type) {
      case MMDB_DATA_TYPE_UINT16: n = data.uint16; break;
      case MMDB_DATA_TYPE_UINT32: n = data.uint32; break;
      case MMDB_DATA_TYPE_UINT64: n = data.uint64; break;
      default: return std::nullopt;
    }
    if (n > UINT32_MAX) return std::nullopt;
    const auto it = index.find(static_cast<std::uint32_t>(n));
    if (it == index.end()) return std::nullopt;
    return it->second;
  };
  auto sets = collect(db, wanted_numbers.size(), decode);
  if (!sets) return unexpected(fmt::format("failed to iterate ASN networks: {}", sets.error()));

  Map entries;
  for (std::size_t i = 0; i < wanted_numbers.size(); ++i) {
    auto& [v4, v6] = (*sets)[i];
    if (v4.empty() && v6.empty()) continue;
    entries.insert_or_assign(wanted_numbers[i], AsnRanges{v4.build(), v6.build()});
  }
  return AsnIndex(std::move(entries));
}

}  // namespace quarn
