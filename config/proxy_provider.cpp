#include "config/proxy_provider.h"

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "common/unicode.h"
#include "config/cache_file.h"
#include "proxy/direct.h"

namespace quarn::config {

namespace {

void warn_event(std::string_view message, std::string_view provider, std::initializer_list<log::Field> more = {}) {
  std::vector<log::Field> fields;
  fields.push_back(log::field("provider", provider));
  for (const auto& f : more) fields.push_back(f);
  // log::emit takes an initializer list; forward up to three fields.
  switch (fields.size()) {
    case 1: log::emit(log::Level::Warn, kProxyProviderLogTarget, message, {fields[0]}); break;
    case 2: log::emit(log::Level::Warn, kProxyProviderLogTarget, message, {fields[0], fields[1]}); break;
    default: log::emit(log::Level::Warn, kProxyProviderLogTarget, message, {fields[0], fields[1], fields[2]}); break;
  }
}

std::string path_debug(const std::filesystem::path& p) { return quote_debug(p.string()); }

}  // namespace

ProxyProvider::ProxyProvider(std::string name, ProviderSource source, std::vector<std::string> exclude_type,
                             std::unordered_map<std::string, std::string> header,
                             std::shared_ptr<const re2::RE2> filter, std::shared_ptr<const re2::RE2> exclude_filter,
                             ProxyProviderServices services)
    : name_(std::move(name)),
      source_(std::move(source)),
      exclude_type_(std::move(exclude_type)),
      header_(std::move(header)),
      filter_(std::move(filter)),
      exclude_filter_(std::move(exclude_filter)),
      services_(std::move(services)) {}

std::string_view ProxyProvider::vehicle_type() const noexcept {
  return std::holds_alternative<HttpSource>(source_) ? "HTTP" : "File";
}

Result<std::string, std::string> ProxyProvider::read_cache() const {
  const auto* http = std::get_if<HttpSource>(&source_);
  if (http == nullptr) return unexpected(fmt::format("proxy-provider '{}': no cache for a file provider", name_));
  auto data = read_file_capped(http->cache_path, DownloadTuning::current().max_body_bytes);
  if (data) {
    if (auto bad = check_utf8(*data)) data = unexpected(bad->to_string());
  }
  if (!data) {
    return unexpected(fmt::format("proxy-provider '{}': no cache at {}: {}", name_, path_debug(http->cache_path),
                                  data.error()));
  }
  return std::move(*data);
}

Task<Result<ProxyProvider::Content, std::string>> ProxyProvider::fetch_content_with_tuning(
    const DownloadTuning& downloads) {
  if (const auto* file = std::get_if<FileSource>(&source_)) {
    auto data = read_file_capped(file->path, downloads.max_body_bytes);
    if (data) {
      if (auto bad = check_utf8(*data)) data = unexpected(bad->to_string());
    }
    if (!data) {
      co_return unexpected(
          fmt::format("proxy-provider '{}': failed to read {}: {}", name_, path_debug(file->path), data.error()));
    }
    co_return Content{std::move(*data), false};
  }
  const auto& http = std::get<HttpSource>(source_);
  FetchOptions opt;
  opt.read_timeout = downloads.read_timeout;
  opt.max_body_bytes = downloads.max_body_bytes;
  opt.max_redirects = 10;
  opt.total_timeout = downloads.provider_timeout;
  for (const auto& [k, v] : header_) opt.headers.emplace_back(k, v);
  std::shared_ptr<ProxyAdapter> outbound = services_.outbound;
  if (!outbound) outbound = std::make_shared<DirectAdapter>();
  auto body = co_await fetch_url(http.url, std::move(outbound), std::move(opt));
  if (body) {
    std::string text = lossy_utf8(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
    co_return Content{std::move(text), true};
  }
  const FetchError& e = body.error();
  switch (e.kind) {
    case FetchError::Kind::Request:
      warn_event("HTTP provider fetch failed, trying cache", name_, {log::field("error", e.message)});
      break;
    case FetchError::Kind::Status:
      warn_event("HTTP provider returned non-2xx, trying cache", name_, {log::field("status", e.status_text)});
      break;
    case FetchError::Kind::Body:
      warn_event("HTTP body read failed, trying cache", name_, {log::field("error", e.message)});
      break;
  }
  auto cached = read_cache();
  if (!cached) co_return unexpected(std::move(cached).error());
  co_return Content{std::move(*cached), false};
}

namespace {

struct ContentError {
  bool not_yaml = false;
  std::string message;
};

Result<std::vector<ProxyEntry>, ContentError> entries_of(std::string_view text, const ProxiesNormalizer& normalize) {
  auto doc = yaml::parse(text);
  if (!doc) return unexpected(ContentError{true, doc.error().to_string()});
  yaml::Node root = std::move(*doc);
  if (root.is_null() && root.text().empty() && !root.has_tag() && trim(text).empty()) {
    return unexpected(ContentError{true, "EOF while parsing a value"});
  }
  yaml::Node taken;
  if (yaml::Node* p = root.is_mapping() ? root.find("proxies") : nullptr) {
    taken = std::move(*p);
  } else {
    taken = std::move(root);
  }
  if (normalize) normalize(taken);
  std::vector<ProxyEntry> out;
  if (taken.is_null()) return out;
  if (!taken.is_sequence()) {
    return unexpected(ContentError{false, fmt::format("invalid type: {}, expected a sequence", yaml::describe(taken))});
  }
  out.reserve(taken.items().size());
  for (auto& item : taken.items()) {
    ProxyEntry entry;
    if (item.is_null()) {
      out.push_back(std::move(entry));
      continue;
    }
    if (!item.is_mapping()) {
      return unexpected(ContentError{false, fmt::format("invalid type: {}, expected a map", yaml::describe(item))});
    }
    for (auto& e : item.entries()) {
      if (!e.key.is_string()) {
        return unexpected(ContentError{false, fmt::format("invalid type: {}, expected a string key",
                                                          yaml::describe(e.key))});
      }
      entry[e.key.text()] = std::move(e.value);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

Result<std::vector<ProxyEntry>, std::string> parse_provider_entries(std::string_view text,
                                                                    const ProxiesNormalizer& normalize) {
  auto r = entries_of(text, normalize);
  if (!r) {
    return unexpected(r.error().not_yaml ? "YAML: " + r.error().message
                                         : "provider content is not a proxy list: " + r.error().message);
  }
  return std::move(*r);
}

Task<std::optional<std::vector<ProxyPtr>>> ProxyProvider::parse_proxies_with_tuning(const std::string& text,
                                                                                    Duration dns_query_timeout) {
  auto entries = entries_of(text, services_.normalize);
  if (!entries) {
    warn_event(entries.error().not_yaml ? "failed to parse provider YAML" : "provider content is not a proxy list",
               name_, {log::field("error", entries.error().message)});
    co_return std::nullopt;
  }
  if (services_.preresolve_ech) co_await services_.preresolve_ech(*entries, dns_query_timeout);
  std::vector<ProxyPtr> out;
  for (const auto& entry : *entries) {
    std::string name;
    if (auto it = entry.find("name"); it != entry.end() && it->second.is_string()) name = it->second.text();
    std::string type;
    if (auto it = entry.find("type"); it != entry.end() && it->second.is_string()) type = ascii_lower(it->second.text());
    if (filter_ && !re2::RE2::PartialMatch(name, *filter_)) continue;
    if (exclude_filter_ && re2::RE2::PartialMatch(name, *exclude_filter_)) continue;
    if (std::find(exclude_type_.begin(), exclude_type_.end(), type) != exclude_type_.end()) continue;
    if (!services_.parse_proxy) {
      warn_event("failed to parse proxy", name_, {log::field("proxy", name), log::field("error", "no proxy parser")});
      continue;
    }
    auto proxy = services_.parse_proxy(entry);
    if (!proxy) {
      warn_event("failed to parse proxy", name_, {log::field("proxy", name), log::field("error", proxy.error())});
      continue;
    }
    out.push_back(std::move(*proxy));
  }
  co_return out;
}

Task<void> ProxyProvider::refresh_with_tuning(DownloadTuning downloads, Duration dns_query_timeout) {
  auto content = co_await fetch_content_with_tuning(downloads);
  if (!content) {
    warn_event("proxy-provider refresh failed", name_, {log::field("error", content.error())});
    co_return;
  }
  auto parsed = co_await parse_proxies_with_tuning(content->text, dns_query_timeout);
  if (content->downloaded) {
    const auto& http = std::get<HttpSource>(source_);
    if (parsed) {
      // Only a list that parsed replaces the cache.
      const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content->text.data()),
                                                content->text.size());
      (void)write_file_atomic_private(http.cache_path, bytes);
    } else if (auto cached = read_cache()) {
      log::emit(log::Level::Warn, kProxyProviderLogTarget, "downloaded list unusable, using cache",
                {log::field("provider", name_), log::field("cache", http.cache_path.string())});
      parsed = co_await parse_proxies_with_tuning(*cached, dns_query_timeout);
    }
  }
  std::vector<ProxyPtr> list = parsed ? std::move(*parsed) : std::vector<ProxyPtr>{};
  log::emit(log::Level::Info, kProxyProviderLogTarget, "proxy-provider refreshed",
            {log::field("provider", name_), log::field("count", list.size())});
  list_->replace(std::move(list));
}

Task<void> ProxyProvider::refresh() {
  const RuntimeTuning t = runtime_tuning();
  co_await refresh_with_tuning(DownloadTuning::from(t), t.dns_query_timeout);
}

Result<std::filesystem::path, std::string> resolve_proxy_provider_path(
    const RawProxyProvider& raw, const std::optional<std::filesystem::path>& base, std::string_view name,
    bool allow_absolute) {
  if (!raw.path) {
    if (!safe_file_name(name)) {
      return unexpected(fmt::format("proxy-provider '{}': the name cannot be used as a file name; set 'path'",
                                    lossy_utf8(name)));
    }
    const std::string file = fmt::format("provider_{}.yaml", name);
    return base ? *base / file : std::filesystem::path(".") / file;
  }
  const std::string& p = *raw.path;
  if (path_climbs(p)) {
    return unexpected(fmt::format("proxy-provider '{}': path '{}' must not contain '..'", lossy_utf8(name),
                                  lossy_utf8(p)));
  }
  if (!p.empty() && p.front() == '/') {
    if (!allow_absolute) {
      return unexpected(fmt::format("proxy-provider '{}': absolute path '{}' is not allowed here", lossy_utf8(name),
                                    lossy_utf8(p)));
    }
    return std::filesystem::path(p);
  }
  return base ? *base / p : std::filesystem::path(p);
}

Result<ProxyProviderPtr, std::string> make_proxy_provider(const std::string& name, const RawProxyProvider& raw,
                                                          const std::optional<std::filesystem::path>& base,
                                                          ProxyProviderServices services) {
  ProviderSource source;
  if (raw.type == "file") {
    if (!raw.path) return unexpected(std::string("file proxy-provider requires 'path'"));
    auto path = resolve_proxy_provider_path(raw, base, name);
    if (!path) return unexpected(std::move(path).error());
    source = FileSource{std::move(*path)};
  } else if (raw.type == "http") {
    if (!raw.url) return unexpected(std::string("http proxy-provider requires 'url'"));
    auto path = resolve_proxy_provider_path(raw, base, name);
    if (!path) return unexpected(std::move(path).error());
    source = HttpSource{*raw.url, std::move(*path)};
  } else {
    return unexpected(fmt::format("unknown proxy-provider type '{}'", raw.type));
  }
  auto compile = [](const std::optional<std::string>& text, std::string_view key,
                    std::shared_ptr<const re2::RE2>& out) -> Result<void, std::string> {
    if (!text) return {};
    re2::RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_shared<const re2::RE2>(*text, options);
    if (!re->ok()) return unexpected(fmt::format("{} regex error: {}", key, re->error()));
    out = std::move(re);
    return {};
  };
  std::shared_ptr<const re2::RE2> filter;
  std::shared_ptr<const re2::RE2> exclude_filter;
  if (auto r = compile(raw.filter, "filter", filter); !r) return unexpected(std::move(r).error());
  if (auto r = compile(raw.exclude_filter, "exclude-filter", exclude_filter); !r) {
    return unexpected(std::move(r).error());
  }
  std::vector<std::string> exclude_type;
  if (raw.exclude_type) {
    for (const auto& t : *raw.exclude_type) exclude_type.push_back(ascii_lower(t));
  }
  std::unordered_map<std::string, std::string> header = raw.header.value_or(std::unordered_map<std::string, std::string>{});
  return std::make_shared<ProxyProvider>(name, std::move(source), std::move(exclude_type), std::move(header),
                                         std::move(filter), std::move(exclude_filter), std::move(services));
}

Task<std::unordered_map<std::string, ProxyProviderPtr>> load_proxy_providers_with_tuning(
    std::optional<std::unordered_map<std::string, RawProxyProvider>> raw, std::optional<std::filesystem::path> base,
    DownloadTuning downloads, Duration dns_query_timeout, ProxyProviderServices services) {
  std::unordered_map<std::string, ProxyProviderPtr> out;
  if (!raw) co_return out;
  for (const auto& [name, entry] : *raw) {
    auto provider = make_proxy_provider(name, entry, base, services);
    if (!provider) {
      log::emit(log::Level::Warn, kProxyProviderLogTarget, "failed to create proxy-provider, skipping",
                {log::field("provider", name), log::field("error", provider.error())});
      continue;
    }
    co_await (*provider)->refresh_with_tuning(downloads, dns_query_timeout);
    out[name] = std::move(*provider);
  }
  co_return out;
}

}  // namespace quarn::config
