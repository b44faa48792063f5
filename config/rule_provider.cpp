/*
 * Loads rule providers from inline lists, local files or HTTP downloads and keeps the rule set of
 * each one replaceable at run time. load_providers_with_tuning passes each entry to load_one,
 * which obtains and decodes the rules and wraps them in a RuleProvider. HTTP entries go through
 * load_http_rule_set_with_cache, which chooses between cache file and download; its blocking fetch
 * runs a coroutine on one process-wide loop and waits for it. Readers take the set through
 * rule_set() while install_snapshot() swaps it under the same mutex.
 */
#include "config/rule_provider.h"

#include <chrono>
#include <exception>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "common/unicode.h"
#include "config/cache_file.h"
#include "config/rule_payload.h"
#include "proxy/direct.h"

namespace quarn::config {

namespace asio = boost::asio;

std::string_view to_string(ProviderType type) noexcept {
  switch (type) {
    case ProviderType::Http: return "http";
    case ProviderType::File: return "file";
    case ProviderType::Inline: return "inline";
  }
  return "http";
}

// A clock set before 1970 gives 0; the cast to unsigned would otherwise turn the negative count
// into a huge one.
std::uint64_t unix_now() noexcept {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

RuleProvider::RuleProvider(std::string name, ProviderType type, RuleSetBehavior behavior, std::string source,
                           std::uint64_t interval, RuleSetPtr set, std::shared_ptr<Proxy> proxy,
                           std::optional<RuleSetFormat> format, std::optional<std::filesystem::path> cache_path)
    : name_(std::move(name)),
      type_(type),
      behavior_(behavior),
      source_(std::move(source)),
      interval_(interval),
      proxy_(std::move(proxy)),
      format_(format),
      cache_path_(std::move(cache_path)),
      set_(std::move(set)),
      updated_at_(unix_now()) {}

// Hands out a copy of the pointer, so the lock is held only for the copy and a caller can go on
// using its set after a newer one is installed.
RuleSetPtr RuleProvider::rule_set() const {
  std::shared_lock lock(mu_);
  return set_;
}

// Replaces the set for later rule_set() calls. The count is taken first because the candidate is
// moved from below; a null candidate is accepted and logged as 0 rules.
void RuleProvider::install_snapshot(RuleSetPtr candidate) {
  const std::size_t count = candidate ? candidate->len() : 0;
  // Declared outside the locked block so that the old set, if this was its last reference, is
  // destroyed after the mutex is released. Freeing a large set under the lock would hold up
  // readers.
  RuleSetPtr previous;
  {
    std::unique_lock lock(mu_);
    previous = std::exchange(set_, std::move(candidate));
  }
  // Stored after the unlock, so a reader may briefly see the new set together with the old time.
  updated_at_.store(unix_now(), std::memory_order_relaxed);
  log::emit(log::Level::Debug, kRuleProviderLogTarget, fmt::format("rule-provider refreshed: {} rules", count),
            {log::field("provider", name_)});
}

std::shared_ptr<RuleProvider> make_provider(std::string name, ProviderType type, RuleSetBehavior behavior,
                                            std::string source, std::uint64_t interval, std::unique_ptr<RuleSet> set,
                                            std::shared_ptr<Proxy> proxy, std::optional<RuleSetFormat> format,
                                            std::optional<std::filesystem::path> cache_path) {
  RuleSetPtr shared(std::move(set));
  return std::make_shared<RuleProvider>(std::move(name), type, behavior, std::move(source), interval,
                                        std::move(shared), std::move(proxy), format, std::move(cache_path));
}

// Picks the file that belongs to a provider. With base /b and name ads, no path gives
// /b/rule-providers/ads.yaml and the path x/y.yaml gives /b/x/y.yaml; without a base the given
// path is used as it stands. An empty optional is a success: neither a path nor a base was there,
// and the caller decides whether that matters.
Result<std::optional<std::filesystem::path>, std::string> resolve_path(
    const RawRuleProvider& raw, const std::optional<std::filesystem::path>& base, std::string_view name,
    bool allow_absolute) {
  if (!raw.path) {
    if (!base) return std::optional<std::filesystem::path>{};
    // The name becomes part of a path here, so it has to pass the file name check first. An
    // explicit path makes the name irrelevant and skips this.
    if (!safe_file_name(name)) {
      return unexpected(fmt::format("rule-provider '{}': the name cannot be used as a file name; set 'path'",
                                    lossy_utf8(name)));
    }
    return std::optional<std::filesystem::path>(*base / "rule-providers" / (std::string(name) + ".yaml"));
  }
  const std::string& p = *raw.path;
  if (path_climbs(p)) {
    return unexpected(fmt::format("rule-provider '{}': path '{}' must not contain '..'", lossy_utf8(name),
                                  lossy_utf8(p)));
  }
  // Has to come before the join below: joining an absolute path to the base with `/` discards the
  // base, so /etc/x would be used even where absolute paths are refused.
  if (!p.empty() && p.front() == '/') {
    if (!allow_absolute) {
      return unexpected(fmt::format("rule-provider '{}': absolute path '{}' is not allowed here", lossy_utf8(name),
                                    lossy_utf8(p)));
    }
    return std::optional<std::filesystem::path>(std::filesystem::path(p));
  }
  if (base) return std::optional<std::filesystem::path>(*base / p);
  return std::optional<std::filesystem::path>(std::filesystem::path(p));
}

// Each set is fetched under its own provider's lock, so the map does not show one single instant
// across providers. A later install_snapshot() is visible only in a newly built map.
RuleSetMap snapshot_ruleset_map(const RuleProviderMap& providers) {
  RuleSetMap out;
  out.reserve(providers.size());
  for (const auto& [name, provider] : providers) out.emplace(name, provider->rule_set());
  return out;
}

// The parameters are taken by value because the coroutine can suspend, and references to a
// caller's arguments could dangle by the time it resumes. With a proxy the whole fetch is handed
// over; otherwise a DirectAdapter carries it, and only the message of a failure is kept.
Task<Result<std::vector<std::uint8_t>, std::string>> fetch_http_async_with_tuning(std::string url,
                                                                                 std::shared_ptr<Proxy> proxy,
                                                                                 DownloadTuning tuning) {
  if (proxy) co_return co_await fetch_via_proxy_with_tuning(tuning, std::move(url), std::move(proxy));
  FetchOptions opt;
  opt.read_timeout = tuning.read_timeout;
  opt.max_body_bytes = tuning.max_body_bytes;
  opt.max_redirects = 10;
  opt.total_timeout = tuning.provider_timeout;
  opt.status_error_with_body = true;
  std::shared_ptr<ProxyAdapter> direct = std::make_shared<DirectAdapter>();
  auto r = co_await fetch_url(std::move(url), std::move(direct), std::move(opt));
  if (!r) co_return unexpected(std::move(r).error().message);
  co_return std::move(*r);
}

namespace {

// The loop that runs downloads asked for by blocking code. A download
// through a proxy may open the proxy's pooled session (a multiplexer, an
// HTTP/2 or QUIC connection), which stays on the loop it was dialed from and
// serves later connections too: that loop must live as long as the process,
// never a private one that ends with the download (its run would also never
// return while the session reads on). Started at first use; never stopped.
asio::any_io_executor download_loop() {
  // The static initialiser runs once, even when several threads ask for the loop at the same
  // moment.
  static asio::io_context* const loop = [] {
    auto* io = new asio::io_context(1);
    std::thread([io] {
      // Without the guard, run() would return as soon as the loop had nothing to do, and later
      // downloads would be queued but never run.
      auto keep = asio::make_work_guard(*io);
      io->run();
    }).detach();
    return io;
  }();
  return loop->get_executor();
}

}  // namespace

// Blocks the calling thread until the download ends. It must not be called from the download
// loop's own thread, which would then wait for a task that only it can run.
Result<std::vector<std::uint8_t>, std::string> fetch_http_blocking(std::string url, std::shared_ptr<Proxy> proxy,
                                                                   DownloadTuning tuning) {
  // Taken before the URL is moved into the task, and redacted because it ends up in the error
  // texts.
  const std::string shown = redact_url(url);
  try {
    auto task = fetch_http_async_with_tuning(std::move(url), std::move(proxy), tuning);
    auto done = asio::co_spawn(download_loop(), std::move(task), asio::use_future);
    // get() rethrows whatever escaped the coroutine; the handlers below turn that into an ordinary
    // error, so callers have one failure path to deal with.
    return done.get();
  } catch (const std::exception& e) {
    return unexpected(fmt::format("rule-provider HTTP fetch thread panicked while fetching {}: {}", shown, e.what()));
  } catch (...) {
    return unexpected(fmt::format("rule-provider HTTP fetch thread panicked while fetching {}: unknown panic", shown));
  }
}

// Best effort: a failed write is logged and not returned, since the download itself is still
// usable without a cached copy.
void write_cache(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  auto written = write_file_atomic_private(path, bytes);
  if (!written) {
    log::warn(kRuleProviderLogTarget, "rule-provider cache: {}", written.error());
    return;
  }
  log::debug(kRuleProviderLogTarget, "rule-provider cache updated: {}", path.string());
}

namespace {

// This is a view, not a copy: the string must outlive the span.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The error_code overload reports failures without throwing; a path that cannot be examined counts
// as absent.
bool file_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

Result<std::string, ChainError> read_cached(const std::filesystem::path& p, std::uint64_t max_bytes) {
  auto data = read_file_capped(p, max_bytes);
  if (!data) return unexpected(ChainError::with_causes(fmt::format("reading cached provider {}", p.string()),
                                                       {std::move(data).error()}));
  return std::move(*data);
}

}  // namespace

// The interval decides the order of the sources. When it is not zero, an existing cache file is
// tried first, whatever its age, and one that decodes ends the call with no network use. When it
// is zero, the download comes first and the cache is only a fallback. So with a good cache file,
// interval 3600 does not download here, while interval 0 does.
Result<std::unique_ptr<RuleSet>, ChainError> load_http_rule_set_with_cache(
    const std::string& url, const std::optional<std::filesystem::path>& cache_path, std::uint64_t interval,
    const std::shared_ptr<Proxy>& proxy, const DownloadTuning& tuning, const PayloadDecoder& decode) {
  const bool have_cache = cache_path && file_exists(*cache_path);
  if (have_cache && interval != 0) {
    log::debug(kRuleProviderLogTarget, "rule-provider cache hit: {}", cache_path->string());
    auto cached = read_cached(*cache_path, tuning.max_body_bytes);
    if (!cached) return unexpected(std::move(cached).error());
    auto set = decode(as_bytes(*cached));
    if (set) return set;
    log::warn(kRuleProviderLogTarget, "rule-provider cache {} does not decode ({}); downloading",
              cache_path->string(), set.error().to_string_alternate());
  }
  // Keeps the reason the download was unusable, whether the fetch or the decoding failed, for the
  // log line or the returned error below.
  ChainError failure;
  auto downloaded = fetch_http_blocking(url, proxy, tuning);
  if (downloaded) {
    auto set = decode(*downloaded);
    if (set) {
      // Written only after decoding succeeded, so a reply that does not decode cannot replace a
      // good cache file.
      if (cache_path) write_cache(*cache_path, *downloaded);
      return set;
    }
    failure = std::move(set).error();
  } else {
    failure = ChainError(std::move(downloaded).error());
  }
  // Last resort. The outcome of this second read is returned as it is: if the cache is unusable
  // too, the caller gets the cache's error and the download failure appears only in the log.
  if (have_cache) {
    log::warn(kRuleProviderLogTarget, "rule-provider fetch failed ({}); falling back to cache {}", failure.to_string(),
              cache_path->string());
    auto cached = read_cached(*cache_path, tuning.max_body_bytes);
    if (!cached) return unexpected(std::move(cached).error());
    return decode(as_bytes(*cached));
  }
  return unexpected(std::move(failure));
}

namespace {

// Builds one provider or returns the reason it cannot. The behavior is checked first, for all
// types. Type names are compared exactly, so `HTTP` ends in the unknown-type error at the bottom.
Result<RuleProviderPtr, ChainError> load_one(const std::string& name, const RawRuleProvider& raw,
                                             const std::optional<std::filesystem::path>& base,
                                             const ParserContext& context, const std::shared_ptr<Proxy>& proxy,
                                             const DownloadTuning& tuning) {
  auto behavior = parse_rule_set_behavior(raw.behavior);
  if (!behavior) return unexpected(ChainError(fmt::format("unknown rule-set behavior: {}", ascii_lower(raw.behavior))));
  if (raw.type == "inline") {
    if (raw.interval && *raw.interval != 0) {
      return unexpected(ChainError(fmt::format(
          "rule-provider '{}': inline providers cannot refresh; remove the `interval:` field (Class A per ADR-0002)", name)));
    }
    if (!raw.payload) return unexpected(ChainError(fmt::format("rule-provider '{}': inline type requires `payload:`", name)));
    // The entries go straight to the set builder, without the trimming done by the text and YAML
    // readers, and `format` is not looked at.
    auto set = build_rule_set(*behavior, *raw.payload, context);
    return make_provider(name, ProviderType::Inline, *behavior, {}, 0, std::move(set), nullptr);
  }
  if (raw.type == "file") {
    if (raw.interval && *raw.interval != 0) {
      log::emit(log::Level::Warn, kRuleProviderLogTarget, "rule-provider 'interval' is ignored for file providers in M1 (Class B per ADR-0002)",
                {log::field("provider", name)});
    }
    auto path = resolve_path(raw, base, name);
    if (!path) return unexpected(ChainError(std::move(path).error()));
    // Empty only when the entry has no path and there is no base; with a base alone, the default
    // file under it is read.
    if (!*path) return unexpected(ChainError(fmt::format("file provider '{}' requires a 'path'", name)));
    auto data = read_file_capped(**path, tuning.max_body_bytes);
    if (!data) {
      return unexpected(ChainError::with_causes(fmt::format("reading provider file {}", (*path)->string()),
                                                {std::move(data).error()}));
    }
    auto format = parse_explicit_format(raw.format);
    if (!format) return unexpected(std::move(format).error());
    auto set = parse_bytes_to_ruleset_with_format(as_bytes(*data), *behavior, *format, context);
    if (!set) return unexpected(std::move(set).error());
    // The interval is stored as 0 whatever the entry says, in line with the warning above.
    return make_provider(name, ProviderType::File, *behavior, (*path)->string(), 0, std::move(*set), nullptr, *format,
                         *path);
  }
  if (raw.type == "http") {
    if (!raw.url) return unexpected(ChainError(fmt::format("http provider '{}' requires a 'url'", name)));
    auto cache = resolve_path(raw, base, name);
    if (!cache) return unexpected(ChainError(std::move(cache).error()));
    // Checked before anything is fetched, so a misspelt format fails without using the network or
    // the cache.
    auto format = parse_explicit_format(raw.format);
    if (!format) return unexpected(std::move(format).error());
    const std::uint64_t interval = raw.interval.value_or(0);
    const RuleSetBehavior b = *behavior;
    const std::optional<RuleSetFormat> f = *format;
    // The context is captured by reference, which holds because the decoder is used only during
    // the call below and ends with this function.
    PayloadDecoder decode = [b, f, &context](std::span<const std::uint8_t> bytes) {
      return parse_bytes_to_ruleset_with_format(bytes, b, f, context);
    };
    auto set = load_http_rule_set_with_cache(*raw.url, *cache, interval, proxy, tuning, decode);
    if (!set) return unexpected(std::move(set).error());
    return make_provider(name, ProviderType::Http, b, *raw.url, interval, std::move(*set), proxy, f, *cache);
  }
  return unexpected(ChainError(fmt::format("unknown rule-provider type: {}", raw.type)));
}

}  // namespace

// Loads the entries one after another, and each HTTP download blocks, so slow providers add up. An
// entry that fails is logged and left out while the rest still load; callers must expect names
// from `raw` to be missing in the result.
RuleProviderMap load_providers_with_tuning(const std::unordered_map<std::string, RawRuleProvider>& raw,
                                           const std::optional<std::filesystem::path>& base,
                                           const ParserContext& context, const std::shared_ptr<Proxy>& proxy,
                                           const DownloadTuning& tuning) {
  RuleProviderMap out;
  for (const auto& [name, entry] : raw) {
    auto provider = load_one(name, entry, base, context, proxy, tuning);
    if (!provider) {
      log::warn(kRuleProviderLogTarget, "Failed to load rule-provider '{}': {}", name,
                provider.error().to_string_alternate());
      continue;
    }
    const RuleSetPtr set = (*provider)->rule_set();
    log::debug(kRuleProviderLogTarget, "Loaded rule-provider '{}' ({}/{}): {} entries", name,
               to_string((*provider)->provider_type()), to_string((*provider)->behavior()), set ? set->len() : 0);
    out[name] = std::move(*provider);
  }
  return out;
}

}  // namespace quarn::config
