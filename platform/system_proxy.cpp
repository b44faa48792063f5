/*
 * Writes the desktop's proxy settings to GSettings and reports the result per network service.
 * apply() checks the text, turns it into an ordered key list with plan(), holds that against the
 * installed schemas and lists the services; only then does commit() write. The settings are one
 * store for the whole desktop, so the services only decide whether anything is written and which
 * names are reported. commit() also gathers GLib warnings through LogCapture, which shares one
 * process-wide pointer with log_writer.
 */
#include "platform/system_proxy.h"

#include <gio/gio.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace quarn::system_proxy {

std::string Report::text() const {
  std::string out = fmt::format("System proxy {}: {} succeeded, {} failed\n", operation, succeeded.size(), failed.size());
  for (const auto& target : succeeded) out += fmt::format("  [OK] {}: {}\n", target.scope, target.name);
  for (const auto& failure : failed) {
    out += fmt::format("  [FAILED] {}: {}: {}\n", failure.scope, failure.name, failure.error);
  }
  // The status block ends without a line break, unlike the lines above it; absent values print as
  // empty text.
  if (status) {
    out += fmt::format("  flags: {}\n  proxy server: {}\n  bypass: {}\n  PAC URL: {}", status->flags,
                       status->proxy_server.value_or(""), status->bypass.value_or(""), status->pac_url.value_or(""));
  }
  return out;
}

// Starts from the fixed local entries and appends the comma-separated parts of `bypass`, skipping
// empty parts and those already in the list. "localhost,,example.org,example.org" adds just
// example.org, for seven entries in all.
std::vector<std::string> exception_list(std::optional<std::string_view> bypass) {
  std::vector<std::string> list{"192.168.0.0/16", "10.0.0.0/8", "172.16.0.0/12", "127.0.0.1", "localhost", "*.local"};
  if (!bypass) return list;
  std::string_view rest = *bypass;
  for (;;) {
    auto comma = rest.find(',');
    // Without a comma the count is npos and the part is all that remains, so the last part is
    // handled before the loop ends.
    std::string_view part = rest.substr(0, comma);
    if (!part.empty() && std::find(list.begin(), list.end(), part) == list.end()) list.emplace_back(part);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return list;
}

namespace platform {

namespace {

constexpr const char* kProxySchema = "org.gnome.system.proxy";

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct SchemaUnref {
  void operator()(GSettingsSchema* s) const { g_settings_schema_unref(s); }
};
struct KeyUnref {
  void operator()(GSettingsSchemaKey* k) const { g_settings_schema_key_unref(k); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
using SettingsPtr = std::unique_ptr<GSettings, ObjectUnref>;
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaUnref>;
using KeyPtr = std::unique_ptr<GSettingsSchemaKey, KeyUnref>;

// g_variant_new_* returns a floating reference. Sinking it makes it ours, so the deleter's unref
// balances and g_settings_set_value doesn't consume it; commit() still needs the value for its
// comparison afterwards.
VariantPtr own(GVariant* floating) { return VariantPtr(g_variant_ref_sink(floating)); }

// One key to write.
struct Entry {
  std::string schema;
  const char* key;
  VariantPtr value;
};

// GVariant strings must be valid UTF-8. With an explicit length the check also rejects an embedded
// NUL, which would cut the host short at c_str().
bool valid_utf8(std::string_view text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) != FALSE;
}

// The keys in write order: the server schemas first, the mode last, so that
// desktop programs never see "manual" with stale hosts.
std::vector<Entry> plan(std::string_view host, std::optional<std::uint16_t> port, bool enabled,
                        const std::vector<std::string>& exceptions) {
  std::vector<Entry> entries;
  // Turning the proxy off blanks the hosts, while a given port and the exceptions are still
  // written.
  const std::string host_text = enabled ? std::string(host) : std::string();
  for (const char* child : {"http", "https", "socks"}) {
    std::string schema = fmt::format("{}.{}", kProxySchema, child);
    entries.push_back({schema, "host", own(g_variant_new_string(host_text.c_str()))});
    // Without a port the stored one stays as it is. With a port the plan has eight entries (three
    // hosts, three ports, ignore-hosts, mode), without one five.
    if (port) entries.push_back({schema, "port", own(g_variant_new_int32(*port))});
  }
  std::vector<const gchar*> strv;
  for (const auto& e : exceptions) strv.push_back(e.c_str());
  // The array only borrows the pointers and the variant copies the strings, so neither has to
  // outlive this call. The explicit length replaces a terminating null.
  entries.push_back({kProxySchema, "ignore-hosts", own(g_variant_new_strv(strv.data(), static_cast<gssize>(strv.size())))});
  entries.push_back({kProxySchema, "mode", own(g_variant_new_string(enabled ? "manual" : "none"))});
  return entries;
}

// Checks that every key exists with the type and range of its value, so that
// writing cannot trip GSettings' own assertions.
Result<void, ChainError> check_schemas(const std::vector<Entry>& entries) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return unexpected(ChainError("no GSettings schemas are installed"));
  std::map<std::string, SchemaPtr> schemas;
  for (const auto& entry : entries) {
    auto found = schemas.find(entry.schema);
    if (found == schemas.end()) {
      // TRUE searches the parent sources too. The lookup must come before g_settings_new, which
      // aborts the process when a schema is missing.
      SchemaPtr schema(g_settings_schema_source_lookup(source, entry.schema.c_str(), TRUE));
      if (!schema) return unexpected(ChainError(fmt::format("GSettings schema {} is not installed", entry.schema)));
      found = schemas.emplace(entry.schema, std::move(schema)).first;
    }
    GSettingsSchema* schema = found->second.get();
    if (!g_settings_schema_has_key(schema, entry.key)) {
      return unexpected(ChainError(fmt::format("GSettings schema {} has no key {}", entry.schema, entry.key)));
    }
    KeyPtr key(g_settings_schema_get_key(schema, entry.key));
    // The type is compared first because the range check may only be given a value of the key's
    // own type.
    if (!g_variant_type_equal(g_settings_schema_key_get_value_type(key.get()), g_variant_get_type(entry.value.get())) ||
        !g_settings_schema_key_range_check(key.get(), entry.value.get())) {
      return unexpected(
          ChainError(fmt::format("GSettings key {} {} does not take the value to write", entry.schema, entry.key)));
    }
  }
  return {};
}

// GLib warnings raised while the settings are written (dconf reports a
// failed commit only this way). This module installs the process's GLib log
// writer once; outside a capture it hands everything to GLib's default writer.
std::mutex g_capture_mutex;
// Points at the messages of the live LogCapture and is null outside one; read and changed only
// under g_capture_mutex.
std::vector<std::string>* g_capture = nullptr;

// GLib may call this from any thread, so during a capture warnings raised elsewhere in the process
// are collected as well. Messages below warning level go straight to the default writer.
GLogWriterOutput log_writer(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer user_data) {
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    if (g_capture != nullptr) {
      for (gsize i = 0; i < n_fields; ++i) {
        if (std::string_view(fields[i].key) != "MESSAGE" || fields[i].value == nullptr) continue;
        const char* text = static_cast<const char*>(fields[i].value);
        // A negative length marks a NUL-terminated value; otherwise the length counts the bytes.
        g_capture->push_back(fields[i].length < 0 ? std::string(text)
                                                  : std::string(text, static_cast<std::size_t>(fields[i].length)));
      }
      // Reporting it as handled keeps a captured warning out of the default log; it reaches the
      // user through commit()'s error text.
      return G_LOG_WRITER_HANDLED;
    }
  }
  return g_log_writer_default(level, fields, n_fields, user_data);
}

// Collects warnings for as long as it lives. There is a single g_capture pointer, so two captures
// must not overlap: the second would take over the first one's messages.
class LogCapture {
 public:
  LogCapture() {
    static std::once_flag installed;
    // GLib allows the writer to be set only once per process, so it stays installed and the
    // pointer alone switches capturing on and off.
    std::call_once(installed, [] { g_log_set_writer_func(log_writer, nullptr, nullptr); });
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    g_capture = &messages_;
  }
  ~LogCapture() {
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    g_capture = nullptr;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    return std::move(messages_);
  }

 private:
  std::vector<std::string> messages_;
};

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Writes the keys; an error text when the store refused or lost them.
std::optional<std::string> commit(const std::vector<Entry>& entries) {
  // Declared before the settings objects, so warnings raised while they are created are caught
  // too.
  LogCapture capture;
  // A vector and not a map, because the apply loop below follows this order: the http, https and
  // socks hosts reach the store before the object that holds the mode.
  std::vector<std::pair<std::string, SettingsPtr>> objects;  // in first-use order
  auto settings_for = [&](const std::string& schema) -> GSettings* {
    for (auto& [id, object] : objects)
      if (id == schema) return object.get();
    SettingsPtr object(g_settings_new(schema.c_str()));
    // Holds changes back in the object until g_settings_apply, which lets a refusal at a later key
    // drop everything with nothing written.
    g_settings_delay(object.get());
    objects.emplace_back(schema, std::move(object));
    return objects.back().second.get();
  };

  std::optional<std::string> refused;
  for (const auto& entry : entries) {
    GSettings* settings = settings_for(entry.schema);
    if (!g_settings_is_writable(settings, entry.key)) {
      refused = fmt::format("GSettings key {} {} is not writable", entry.schema, entry.key);
    } else if (!g_settings_set_value(settings, entry.key, entry.value.get())) {
      refused = fmt::format("GSettings refused the key {} {}", entry.schema, entry.key);
    }
    if (refused) break;
  }
  if (refused) {
    for (auto& [id, object] : objects) g_settings_revert(object.get());
    return refused;
  }
  for (auto& [id, object] : objects) g_settings_apply(object.get());
  // Waits for the pending writes; the read-back below would otherwise run ahead of them.
  g_settings_sync();

  // Read back through fresh objects: a store that could not save the change
  // (dconf without its service) answers with the old values.
  bool kept = true;
  for (const auto& entry : entries) {
    SettingsPtr fresh(g_settings_new(entry.schema.c_str()));
    VariantPtr now(g_settings_get_value(fresh.get(), entry.key));
    kept = kept && g_variant_equal(now.get(), entry.value.get());
  }
  std::vector<std::string> warnings;
  for (auto& message : capture.take()) {
    // The same warning raised several times is reported once.
    if (std::find(warnings.begin(), warnings.end(), message) == warnings.end()) warnings.push_back(std::move(message));
  }
  // Both signs must be good: a warning alone makes this a failure even when the values read back
  // as written.
  if (kept && warnings.empty()) return std::nullopt;
  std::string error = "GSettings did not keep the proxy settings";
  if (!warnings.empty()) error += ": " + join(warnings, "; ");
  return error;
}

}  // namespace

Result<Report, ChainError> apply(std::string_view operation, std::string_view host, std::optional<std::uint16_t> port,
                                 bool enabled, std::optional<std::string_view> bypass, const ApplyOptions& options) {
  // These checks come before plan(), which builds GVariant strings from the text.
  if (!valid_utf8(host)) return unexpected(ChainError("the proxy host is not valid UTF-8 text"));
  if (bypass && !valid_utf8(*bypass)) return unexpected(ChainError("the bypass list is not valid UTF-8 text"));
  const auto exceptions = exception_list(bypass);
  const auto entries = plan(host, port, enabled, exceptions);
  if (auto checked = check_schemas(entries); !checked) return unexpected(std::move(checked).error());

  // Listed before the commit, so a failed listing or an empty one leaves the stored settings
  // untouched.
  auto services = quarn::platform::list_services(options.links, options.rule);
  if (!services) return unexpected(std::move(services).error());

  Report report;
  report.operation = std::string(operation);
  if (services->empty()) {
    report.failed.push_back({std::string(kConfigurationScope), std::string(kServicesName), std::string(kNoServicesError)});
    return report;
  }
  if (auto error = commit(entries)) {
    report.failed.push_back({std::string(kConfigurationScope), std::string(kStoreName), std::move(*error)});
    return report;
  }
  // One commit covers all services, so each listed name counts as succeeded.
  for (const auto& service : *services) report.succeeded.push_back({std::string(kNetworkServiceScope), service.name});
  return report;
}

// Gives a bare error the same shape as a refused commit: one failed entry under the store's name.
Report setup_failure(std::string_view operation, const ChainError& error) {
  Report report;
  report.operation = std::string(operation);
  report.failed.push_back({std::string(kConfigurationScope), std::string(kStoreName), error.to_string_alternate()});
  return report;
}

}  // namespace platform
}  // namespace quarn::system_proxy
