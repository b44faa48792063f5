#pragma once
// The decoy spider. A REALITY server forwards a client it does not recognise
// to a real site, so the client meets that site's genuine certificate. Both
// REALITY engines then hand the finished TLS stream to the spider, which
// browses the site over HTTP/2 like a visitor (pages of the configured path,
// then links found on earlier pages, remembered per server name for the
// whole process), while the proxy connection fails with one fixed error
// after the drawn return delay.
//
// Bounds: the ranges are capped when the settings are read, and the return
// delay stays below half the dial deadline; a run ends
// within kSpiderRunLimit, at most kMaxSpiderRuns run at once (a connection
// beyond that is closed without browsing), and the remembered paths are
// limited to kMaxSpiderNames names of kMaxSpiderPaths paths each.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.h"
#include "common/proxy.h"
#include "transport/error.h"
#include "transport/tls_config.h"

namespace quarn::transport {

inline constexpr std::string_view kSpiderRejected =
    "REALITY received a genuine decoy certificate; spider traffic was sent and the proxy connection was rejected";
inline constexpr std::chrono::seconds kSpiderRunLimit{60};
inline constexpr std::size_t kMaxSpiderRuns = 4;
inline constexpr std::size_t kMaxSpiderNames = 256;
inline constexpr std::size_t kMaxSpiderPaths = 1024;
inline constexpr std::size_t kMaxSpiderBody = 4u << 20;
inline constexpr std::size_t kMaxSpiderPadding = 65536;

// Starts the spider on `stream` in the background and fails, after the
// drawn return delay, with the fixed Tls error above.
Task<TResult<ConnPtr>> reject_with_spider(ConnPtr stream, std::string server_name, RealityConfig config);

// A draw from a range: uniform in [min, max) when min < max, else min.
std::uint64_t draw_spider_range(const SpiderRange& range) noexcept;

// The paths of `page`: each double-quoted href value, `prefix` dropped from
// its front, kept when it is non-empty, starts with '/' and holds no dot.
std::vector<std::string> extract_paths(std::string_view page, std::string_view prefix);

// The process-wide memory of paths, within its bounds: `name`'s entry
// created with `first` unless it exists (the start of a run), and the links
// of a page fetched from `name` added to its entry.
void remember_spider_start(const std::string& name, const std::string& first);
void remember_spider_page(const std::string& name, std::string_view page);

// The path the next request of `server_name` takes ("/" when none is known).
std::string choose_path(const std::string& server_name);

// Spider runs now in progress.
std::size_t spider_runs_in_progress() noexcept;

}  // namespace quarn::transport
