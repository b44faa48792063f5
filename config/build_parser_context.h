#pragma once
// The rule parser context of a configuration: the country index, the ASN
// index and the geosite database, each loaded only for the codes,
// numbers and categories the document's rules (and DNS policy keys, for
// geosite) reference, and only when a rule of that kind exists.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.h"
#include "config/build_tuning.h"
#include "config/geodata.h"
#include "config/raw_config.h"
#include "rules/geoip.h"
#include "rules/geosite.h"
#include "rules/rule_parser.h"

namespace quarn::config {

// Opens a MaxMind database; the error names the database, the path and the
// rule that needs it on three lines.
BuildResult<std::unique_ptr<MmdbReader>> load_mmdb_mmap(const std::filesystem::path& path, std::string_view name,
                                                        std::string_view rule_line);

// Lower-case geosite categories of the rules and the DNS policy keys.
GeositeWanted collect_geosite_categories(const RawConfig& raw);

BuildResult<ParserContext> build_parser_context_at(const RawConfig& raw, const std::filesystem::path& country_path,
                                                   const std::filesystem::path& asn_path,
                                                   const std::vector<std::filesystem::path>& geosite_candidates,
                                                   const std::optional<std::filesystem::path>& geosite_path);
BuildResult<ParserContext> build_parser_context_with_geo(const RawConfig& raw, const GeoDataConfig& geo);
BuildResult<ParserContext> build_parser_context_from_raw(const RawConfig& raw);
// On the blocking pool; "parser context build task failed: {}" when the task
// itself fails.
Task<BuildResult<ParserContext>> build_parser_context_with_geo_async(std::shared_ptr<const RawConfig> raw,
                                                                    GeoDataConfig geo);

// Runs blocking work of the configuration build on the blocking pool; a
// task that throws becomes "{name} task failed: {what}".
template <class F>
auto spawn_blocking_with_current_dispatcher(std::string_view name, F fn)
    -> Task<std::invoke_result_t<F&>>;

}  // namespace quarn::config

#include "common/blocking.h"

namespace quarn::config {

template <class F>
auto spawn_blocking_with_current_dispatcher(std::string_view name, F fn) -> Task<std::invoke_result_t<F&>> {
  std::string task_name(name);
  std::string failure;
  try {
    co_return co_await run_blocking(std::move(fn));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  co_return unexpected(ChainError(task_name + " task failed: " + failure));
}

}  // namespace quarn::config
