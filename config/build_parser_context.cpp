#include "config/build_parser_context.h"

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/log.h"
#include "common/text.h"

namespace quarn::config {

namespace fs = std::filesystem;

namespace {

const std::vector<std::string>& rule_lines(const RawConfig& raw) {
  static const std::vector<std::string> kNone;
  return raw.rules ? *raw.rules : kNone;
}

template <class Pred>
const std::string* first_line(const RawConfig& raw, Pred pred) {
  for (const std::string& line : rule_lines(raw))
    if (pred(line)) return &line;
  return nullptr;
}

void warn_on_empty_geoip_countries(const CountryIndex& index, const std::vector<std::string>& codes,
                                   const fs::path& path, const std::string& db_type) {
  std::vector<std::string> empty;
  for (const std::string& code : codes)
    if (index.ranges_for(code).empty()) empty.push_back(code);
  if (empty.empty()) return;
  std::sort(empty.begin(), empty.end());
  std::string joined;
  for (const std::string& c : empty) {
    if (!joined.empty()) joined += ", ";
    joined += c;
  }
  log::warn(kConfigTarget,
            "GeoIP database {} (type {}) has no networks for {} — every GEOIP rule naming {} will never match and "
            "those connections fall through to the final rule. Check that the file is a supported database "
            "(GeoLite2/GeoIP2, Meta-geoip0, sing-geoip) and covers the country.",
            path.string(), db_type, joined, empty.size() == 1 ? "it" : "them");
}

}  // namespace

BuildResult<std::unique_ptr<MmdbReader>> load_mmdb_mmap(const fs::path& path, std::string_view name,
                                                        std::string_view rule_line) {
  auto reader = MmdbReader::open(path);
  if (!reader)
    return chain_fail(fmt::format("Failed to load {} database at {}\n  required by rule: {}\n  underlying error: {}", name,
                            path.string(), trim(rule_line), reader.error()));
  log::info(kConfigTarget, "Loaded {} database from {} (mmap)", name, path.string());
  return std::move(*reader);
}

GeositeWanted collect_geosite_categories(const RawConfig& raw) {
  static const re2::RE2 kPattern(R"((?i)\bGEOSITE\s*,\s*([A-Za-z0-9_!\-]+)(?:@[A-Za-z0-9_!\-]+)*)");
  GeositeWanted out;
  for (const std::string& line : rule_lines(raw)) {
    const std::string_view t = trim(line);
    if (t.empty() || t.front() == '#') continue;
    re2::StringPiece input(t.data(), t.size());
    std::string category;
    while (re2::RE2::FindAndConsume(&input, kPattern, &category)) out.insert(ascii_lower(category));
  }
  if (raw.dns && raw.dns->nameserver_policy) {
    for (const auto& [key, value] : *raw.dns->nameserver_policy) {
      const std::string_view k = trim(key);
      if (k.size() < 8 || !ascii_lower(k.substr(0, 8)).starts_with("geosite:")) continue;
      std::string_view rest = k.substr(8);
      while (true) {
        const auto comma = rest.find(',');
        std::string_view piece = trim(rest.substr(0, comma));
        piece = piece.substr(0, piece.find('@'));
        if (!piece.empty()) out.insert(ascii_lower(piece));
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
      }
    }
  }
  return out;
}

BuildResult<ParserContext> build_parser_context_at(const RawConfig& raw, const fs::path& country_path,
                                                   const fs::path& asn_path,
                                                   const std::vector<fs::path>& geosite_candidates,
                                                   const std::optional<fs::path>& geosite_path) {
  ParserContext ctx;
  const auto& lines = rule_lines(raw);

  if (const std::string* trigger = first_line(raw, line_is_geoip_rule)) {
    auto reader = load_mmdb_mmap(country_path, "GeoIP", *trigger);
    if (!reader) return unexpected(reader.error());
    auto codes = geoip_codes_from_rules(lines);
    if (!codes) return chain_fail(fmt::format("failed to build GeoIP country index: {}", codes.error()));
    if (codes->size() >= kGeoAllowlistMax)
      return chain_fail(fmt::format("failed to build GeoIP country index: GeoIP allowlist has {} entries, exceeds {}",
                              codes->size(), kGeoAllowlistMax));
    if (codes->empty()) {
      ctx.country = std::make_shared<const CountryIndex>();
    } else {
      auto index = CountryIndex::build(**reader, *codes);
      if (!index) return chain_fail(fmt::format("failed to build GeoIP country index: {}", index.error()));
      const std::string db_type = (*reader)->database_type();
      reader->reset();
      warn_on_empty_geoip_countries(*index, *codes, country_path, db_type);
      ctx.country = std::make_shared<const CountryIndex>(std::move(*index));
    }
  }

  if (const std::string* trigger = first_line(raw, line_is_asn_rule)) {
    auto reader = load_mmdb_mmap(asn_path, "GeoLite2-ASN", *trigger);
    if (!reader) return unexpected(reader.error());
    auto numbers = asn_numbers_from_rules(lines);
    if (!numbers) return chain_fail(fmt::format("failed to build ASN index: {}", numbers.error()));
    if (numbers->size() >= kGeoAllowlistMax)
      return chain_fail(fmt::format("failed to build ASN index: ASN allowlist has {} entries, exceeds {}", numbers->size(),
                              kGeoAllowlistMax));
    if (numbers->empty()) {
      ctx.asn = std::make_shared<const AsnIndex>();
    } else {
      auto index = AsnIndex::build(**reader, *numbers);
      if (!index) return chain_fail(fmt::format("failed to build ASN index: {}", index.error()));
      ctx.asn = std::make_shared<const AsnIndex>(std::move(*index));
    }
  }

  if (first_line(raw, line_is_geosite_rule) != nullptr || dns_policy_uses_geosite(raw)) {
    GeositeWanted wanted = collect_geosite_categories(raw);
    log::info(kConfigTarget, "Loading geosite database for {} referenced categories", wanted.size());
    std::vector<fs::path> candidates = geosite_path ? std::vector<fs::path>{*geosite_path} : geosite_candidates;
    if (auto db = discover_and_load_from(candidates, wanted)) {
      log::info(kConfigTarget, "Loaded geosite database");
      ctx.geosite = std::move(db);
    }
  }
  return ctx;
}

BuildResult<ParserContext> build_parser_context_with_geo(const RawConfig& raw, const GeoDataConfig& geo) {
  const fs::path country = geo.mmdb_path ? fs::path(*geo.mmdb_path) : default_geoip_path();
  const fs::path asn = geo.asn_path ? fs::path(*geo.asn_path) : default_asn_path();
  std::optional<fs::path> geosite;
  if (geo.geosite_path) geosite = fs::path(*geo.geosite_path);
  return build_parser_context_at(raw, country, asn, default_geosite_candidates(), geosite);
}

BuildResult<ParserContext> build_parser_context_from_raw(const RawConfig& raw) {
  auto geo = parse_geodata(raw.geodata);
  if (!geo) return unexpected(geo.error());
  return build_parser_context_with_geo(raw, *geo);
}

Task<BuildResult<ParserContext>> build_parser_context_with_geo_async(std::shared_ptr<const RawConfig> raw,
                                                                    GeoDataConfig geo) {
  auto job = [raw = std::move(raw), geo = std::move(geo)]() { return build_parser_context_with_geo(*raw, geo); };
  co_return co_await spawn_blocking_with_current_dispatcher("parser context build", std::move(job));
}

}  // namespace quarn::config
