// The endpoints that edit the running document through the transaction:
// proxy groups and rules; and the rule providers.

#include <algorithm>
#include <charconv>
#include <shared_mutex>

#include "api/routes.h"
#include "api/server.h"
#include "common/log.h"
#include "common/rule.h"
#include "common/text.h"
#include "config/json_codec.h"
#include "config/rule_provider.h"
#include "tunnel/rule_ir.h"

namespace quarn::api {

using config::Cursor;
using config::ReadStatus;

Task<Result<void, ApiResponse>> run_edit(const ApiState& state, RawEdit edit) {
  auto done = co_await mutate_raw_config(state.shared, std::move(edit));
  if (!done) co_return unexpected(text_reply(done.error().status, done.error().text));
  co_return Result<void, ApiResponse>{};
}

ReadStatus read_required_string(const Cursor& v, std::optional<std::string>& out) {
  std::string s;
  auto st = v.req(s, &Cursor::read_string);
  if (st) out = std::move(s);
  return st;
}

namespace {

EditFailure refuse(std::uint16_t status, std::string_view text) { return EditFailure{status, std::string(text)}; }

ReadStatus read_required_strings(const Cursor& v, std::optional<std::vector<std::string>>& out) {
  std::vector<std::string> s;
  auto st = v.req(s, &Cursor::read_string_list);
  if (st) out = std::move(s);
  return st;
}

ReadStatus read_required_u64(const Cursor& v, std::optional<std::uint64_t>& out) {
  std::uint64_t n = 0;
  auto st = v.req(n, &Cursor::read_u64);
  if (st) out = n;
  return st;
}

}  // namespace

// ---- Proxy groups --------------------------------------------------------------------------

namespace {

struct CreateProxyGroupRequest {
  std::optional<std::string> name;
  std::optional<std::string> type;
  std::optional<std::vector<std::string>> proxies;
  std::optional<std::string> url;
  std::optional<std::uint64_t> interval;
  std::optional<std::uint16_t> tolerance;

  static constexpr std::string_view kStructName = "struct CreateProxyGroupRequest";
  static constexpr std::array<std::string_view, 6> kKeys = {"name", "type", "proxies", "url", "interval",
                                                            "tolerance"};
  static constexpr config::UnknownKeys kUnknownKeys = config::UnknownKeys::Skip;
  ReadStatus read_field(std::size_t index, const Cursor& v, const Cursor&) {
    switch (index) {
      case 0: return read_required_string(v, name);
      case 1: return read_required_string(v, type);
      case 2: return read_required_strings(v, proxies);
      case 3: return v.opt_string(url);
      case 4: return v.opt_u64(interval);
      default: return v.opt_u16(tolerance);
    }
  }
  std::optional<std::string_view> missing() const {
    if (!name) return "name";
    if (!type) return "type";
    if (!proxies) return "proxies";
    return std::nullopt;
  }
};

}  // namespace

Task<ApiResponse> create_proxy_group(std::shared_ptr<const ApiState> state, ApiRequest& request) {
  auto body = read_body_record<CreateProxyGroupRequest>(request);
  if (!body) co_return std::move(body).error();
  CreateProxyGroupRequest req = std::move(*body);
  const std::string name = *req.name;
  auto done = co_await run_edit(*state, [&](config::RawConfig& doc) -> Result<void, EditFailure> {
    if (!doc.proxy_groups) doc.proxy_groups.emplace();
    for (const auto& g : *doc.proxy_groups) {
      if (g.name == name) return unexpected(refuse(409, "group name already exists"));
    }
    config::RawProxyGroup g;
    g.name = name;
    g.type = *req.type;
    g.proxies = *req.proxies;
    g.url = req.url;
    g.interval = req.interval;
    g.tolerance = req.tolerance;
    doc.proxy_groups->push_back(std::move(g));
    return {};
  });
  if (!done) co_return std::move(done).error();
  config::json::ObjectWriter w;
  w.member("message", "group created").member("name", name);
  co_return json_reply(200, std::move(w).finish());
}

Task<ApiResponse> update_proxy_group(std::shared_ptr<const ApiState> state, ApiRequest& request) {
  auto body = read_body_record<CreateProxyGroupRequest>(request);
  if (!body) co_return std::move(body).error();
  CreateProxyGroupRequest req = std::move(*body);
  const std::string& name = request.params.at(0);
  auto done = co_await run_edit(*state, [&](config::RawConfig& doc) -> Result<void, EditFailure> {
    if (!doc.proxy_groups) return unexpected(refuse(404, "group not found"));
    auto it = std::find_if(doc.proxy_groups->begin(), doc.proxy_groups->end(),
                           [&](const config::RawProxyGroup& g) { return g.name == name; });
    if (it == doc.proxy_groups->end()) return unexpected(refuse(404, "group not found"));
    it->type = *req.type;
    it->proxies = *req.proxies;
    it->url = req.url;
    it->interval = req.interval;
    it->tolerance = req.tolerance;
    return {};
  });
  if (!done) co_return std::move(done).error();
  co_return empty_reply(204);
}

namespace {

// The last comma-separated field of a rule line, trimmed.
std::string_view rule_target(std::string_view line) {
  const std::size_t comma = line.rfind(',');
  return trim(comma == std::string_view::npos ? line : line.substr(comma + 1));
}

}  // namespace

Task<ApiResponse> delete_proxy_group(std::shared_ptr<const ApiState> state, std::string name) {
  auto done = co_await run_edit(*state, [&](config::RawConfig& doc) -> Result<void, EditFailure> {
    if (!doc.proxy_groups) return unexpected(refuse(404, "no groups"));
    const auto removed = std::erase_if(*doc.proxy_groups, [&](const config::RawProxyGroup& g) { return g.name == name; });
    if (removed == 0) return unexpected(refuse(404, "group not found"));
    if (doc.rules) std::erase_if(*doc.rules, [&](const std::string& line) { return rule_target(line) == name; });
    return {};
  });
  if (!done) co_return std::move(done).error();
  co_return empty_reply(204);
}

// ---- Rules ---------------------------------------------------------------------------------

ApiResponse get_rules(const ApiState& state) {
  std::string out = R"({"rules":[)";
  auto routes = state.shared->tunnel->route_table();
  if (routes && routes->compiled) {
    const auto& adapters = routes->compiled->adapters();
    bool first = true;
    for (const auto& e : routes->compiled->entries()) {
      if (!first) out += ',';
      first = false;
      config::json::ObjectWriter w;
      w.member("type", to_string(e.rule_type))
          .member("payload", e.payload)
          .member("proxy", e.adapter_index < adapters.size() ? adapters[e.adapter_index] : std::string());
      out += std::move(w).finish();
    }
  }
  out += "]}";
  return json_reply(200, std::move(out));
}

namespace {

struct ReplaceRulesRequest {
  std::optional<std::vector<std::string>> rules;

  static constexpr std::string_view kStructName = "struct ReplaceRulesRequest";
  static constexpr std::array<std::string_view, 1> kKeys = {"rules"};
  static constexpr config::UnknownKeys kUnknownKeys = config::UnknownKeys::Skip;
  ReadStatus read_field(std::size_t, const Cursor& v, const Cursor&) { return read_required_strings(v, rules); }
  std::optional<std::string_view> missing() const {
    return rules ? std::nullopt : std::optional<std::string_view>("rules");
  }
};

struct UpdateRuleRequest {
  std::optional<std::uint64_t> index;
  std::optional<std::string> rule;

  static constexpr std::string_view kStructName = "struct UpdateRuleRequest";
  static constexpr std::array<std::string_view, 2> kKeys = {"index", "rule"};
  static constexpr config::UnknownKeys kUnknownKeys = config::UnknownKeys::Skip;
  ReadStatus read_field(std::size_t i, const Cursor& v, const Cursor&) {
    return i == 0 ? read_required_u64(v, index) : read_required_string(v, rule);
  }
  std::optional<std::string_view> missing() const {
    if (!index) return "index";
    if (!rule) return "rule";
    return std::nullopt;
  }
};

struct ReorderRulesRequest {
  std::optional<std::uint64_t> from;
  std::optional<std::uint64_t> to;

  static constexpr std::string_view kStructName = "struct ReorderRulesRequest";
  static constexpr std::array<std::string_view, 2> kKeys = {"from", "to"};
  static constexpr config::UnknownKeys kUnknownKeys = config::UnknownKeys::Skip;
  ReadStatus read_field(std::size_t i, const Cursor& v, const Cursor&) {
    return read_required_u64(v, i == 0 ? from : to);
  }
  std::optional<std::string_view> missing() const {
    if (!from) return "from";
    if (!to) return "to";
    return std::nullopt;
  }
};

constexpr std::string_view kOutOfRange = "index out of range";

// The document's rules for an index edit: taken as empty when missing
// (the copy is dropped when the edit is refused).
std::vector<std::string>& rules_of(config::RawConfig& doc) {
  if (!doc.rules) doc.rules.emplace();
  return *doc.rules;
}

Task<ApiResponse> edit_rules(const ApiState& state, RawEdit edit) {
  auto done = co_await run_edit(state, std::move(edit));
  if (!done) co_return std::move(done).error();
  co_return empty_reply(204);
}

}  // namespace

Task<ApiResponse> replace_rules(std::shared_ptr<const ApiState> state, ApiRequest& request) {
  auto body = read_body_record<ReplaceRulesRequest>(request);
  if (!body) co_return std::move(body).error();
  auto rules = std::move(*body->rules);
  co_return co_await edit_rules(*state, [&](config::RawConfig& doc) -> Result<void, EditFailure> {
    doc.rules = rules;
    return {};
  });
}

Task<ApiResponse> update_rule(std::shared_ptr<const ApiState> state, ApiRequest& request) {
  auto body = read_body_record<UpdateRuleRequest>(request);
  if (!body) co_return std::move(body).error();
  const UpdateRuleRequest req = std::move(*body);
  co_return co_await edit_rules(*state, [&](config::RawConfig& doc) -> Result<void, EditFailure> {
    auto& rules = rules_of(doc);
    if (*req.index >= rules.size()) return unexpected(refuse(400, kOutOfRange));
    rules[*req.index] = *req.rule;
    return {};
  });
}

Task<ApiResponse> delete_rule(std::shared_ptr<const ApiState> state, const ApiRequest& request) {
  std::string_view text = request.params.at(0);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint64_t index = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    co_return text_reply(400, "Invalid URL: Cannot parse `" + request.params.at(0) +
                                  "` to a `u64`");
  }
  co_return co_await edit_rules(*state, [&](config::RawConfig& doc) -> Result<void, EditFailure> {
    auto& rules = rules_of(doc);
    if (index >= rules.size()) return unexpected(refuse(400, kOutOfRange));
    rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(index));
    return {};
  });
}

Task<ApiResponse> reorder_rules(std::shared_ptr<const ApiState> state, ApiRequest& request) {
  auto body = read_body_record<ReorderRulesRequest>(request);
  if (!body) co_return std::move(body).error();
  const std::uint64_t from = *body->from;
  const std::uint64_t to = *body->to;
  co_return co_await edit_rules(*state, [&](config::RawConfig& doc) -> Result<void, EditFailure> {
    auto& rules = rules_of(doc);
    if (from >= rules.size() || to >= rules.size()) return unexpected(refuse(400, kOutOfRange));
    std::string line = std::move(rules[from]);
    rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(from));
    rules.insert(rules.begin() + static_cast<std::ptrdiff_t>(to), std::move(line));
    return {};
  });
}

ApiResponse extract_edit_body(RouteId route, std::string body) {
  ApiRequest r;
  r.body = std::move(body);
  auto status = [](auto read) { return read ? empty_reply(200) : std::move(read).error(); };
  switch (route) {
    case RouteId::CreateProxyGroup:
    case RouteId::UpdateProxyGroup:
      return status(read_body_record<CreateProxyGroupRequest>(r));
    case RouteId::ReplaceRules:
      return status(read_body_record<ReplaceRulesRequest>(r));
    case RouteId::UpdateRule:
      return status(read_body_record<UpdateRuleRequest>(r));
    case RouteId::ReorderRules:
      return status(read_body_record<ReorderRulesRequest>(r));
    default:
      return empty_reply(404);
  }
}

// ---- Rule providers --------------------------------------------------------------------------

namespace {

std::string rule_provider_info(const config::RuleProvider& p) {
  const auto set = p.rule_set();
  config::json::ObjectWriter w;
  w.member("name", p.name())
      .member("type", config::to_string(p.provider_type()))
      .member("behavior", to_string(p.behavior()))
      .member("ruleCount", static_cast<std::uint64_t>(set ? set->len() : 0))
      .member("updatedAt", p.updated_at())
      .member("vehicleType", p.source());
  return std::move(w).finish();
}

}  // namespace

ApiResponse get_rule_providers(const ApiState& state) {
  std::string out = R"({"providers":{)";
  {
    std::shared_lock lock(state.shared->rule_providers_lock);
    bool first = true;
    for (const auto& [name, provider] : state.shared->rule_providers) {
      if (!first) out += ',';
      first = false;
      config::json::append_compact(out, yaml::Node::string(name));
      out += ':';
      out += rule_provider_info(*provider);
    }
  }
  out += "}}";
  return json_reply(200, std::move(out));
}

ApiResponse get_rule_provider(const ApiState& state, std::string_view name) {
  std::shared_lock lock(state.shared->rule_providers_lock);
  auto it = state.shared->rule_providers.find(std::string(name));
  if (it == state.shared->rule_providers.end()) return empty_reply(404);
  return json_reply(200, rule_provider_info(*it->second));
}

Task<ApiResponse> refresh_rule_provider(std::shared_ptr<const ApiState> state, std::string name) {
  {
    std::shared_lock lock(state->shared->rule_providers_lock);
    if (!state->shared->rule_providers.contains(name)) co_return empty_reply(404);
  }
  auto refreshed = co_await refresh_rule_provider_now(state->shared, name);
  if (!refreshed) {
    log::emit(log::Level::Warn, kRoutesTarget,
              fmt::format("rule-provider refresh failed: {}", refreshed.error().to_string_alternate()),
              {log::field("provider", name)});
    co_return empty_reply(503);
  }
  co_return empty_reply(204);
}

}  // namespace quarn::api
