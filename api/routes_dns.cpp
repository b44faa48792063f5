// The DNS endpoints: a lookup through the engine's resolver, the cache
// listing and the two flushes.

#include <algorithm>

#include "api/routes.h"
#include "common/text.h"
#include "config/json_codec.h"
#include "dns/cache.h"
#include "dns/resolver.h"

namespace quarn::api {

namespace {

constexpr std::size_t kDefaultResultsLimit = 256;
constexpr std::size_t kMaxResultsLimit = 1024;

std::shared_ptr<dns::Resolver> resolver_of(const ApiState& state) { return state.shared->tunnel->resolver(); }

ApiResponse query_reply(const std::optional<IpAddr>& answer, const std::string& name) {
  config::json::ObjectWriter w;
  if (answer) {
    w.member("answer", answer->to_string());
  } else {
    w.member_node("answer", yaml::Node::null());
  }
  w.member("name", name);
  return json_reply(200, std::move(w).finish());
}

}  // namespace

Task<ApiResponse> dns_query(std::shared_ptr<const ApiState> state, ApiRequest& request, bool json_body) {
  std::string name;
  if (json_body) {
    auto root = read_json_body(request);
    if (!root) co_return std::move(root).error();
    static constexpr std::array<std::string_view, 2> kKeys = {"name", "type"};
    std::optional<std::string> got_name;
    std::optional<std::string> type;
    config::Cursor c(*root, config::Source::ValueTree);
    if (root->is_null()) co_return json_shape_error(c.invalid_type("struct DnsQueryRequest"));
    auto st = c.read_record(
        "struct DnsQueryRequest", kKeys,
        [&](std::size_t i, const config::Cursor& v) { return i == 0 ? v.req(got_name.emplace(), &config::Cursor::read_string) : v.opt_string(type); },
        config::UnknownKeys::Skip);
    if (!st) co_return json_shape_error(st.error());
    if (!got_name) co_return json_shape_error(c.missing_field("name"));
    name = std::move(*got_name);
  } else {
    std::string error;
    auto query = parse_query(request.query, &error);
    if (!query) co_return text_reply(400, error);
    const std::string* n = query->find("name");
    if (n == nullptr) co_return text_reply(400, "Failed to deserialize query string: missing field `name`");
    name = *n;
  }
  std::optional<IpAddr> answer;
  if (auto resolver = resolver_of(*state)) answer = co_await resolver->resolve_ip(name);
  co_return query_reply(answer, name);
}

ApiResponse get_dns_results(const ApiState& state, const ApiRequest& request) {
  std::string error;
  auto query = parse_query(request.query, &error);
  if (!query) return text_reply(400, error);
  std::size_t limit = kDefaultResultsLimit;
  if (const std::string* l = query->find("limit")) {
    auto n = parse_int<std::uint64_t>(*l);
    if (!n) return text_reply(400, "Failed to deserialize query string: limit: invalid digit found in string");
    limit = static_cast<std::size_t>(std::min<std::uint64_t>(*n, kMaxResultsLimit));
  }
  std::string filter;
  if (const std::string* s = query->find("search")) filter = ascii_lower(trim(*s));

  yaml::Node list = yaml::Node::sequence();
  auto resolver = resolver_of(state);
  if (resolver && limit > 0) {
    for (const auto& e : resolver->cache()->snapshot()) {
      if (!filter.empty()) {
        bool match = ascii_lower(e.domain).find(filter) != std::string::npos ||
                     (e.source && ascii_lower(*e.source).find(filter) != std::string::npos);
        for (const auto& ip : e.addresses) {
          if (!match && ip.to_string().find(filter) != std::string::npos) match = true;
        }
        if (!match) continue;
      }
      config::MapBuilder b;
      std::vector<std::string> ips;
      ips.reserve(e.addresses.size());
      for (const auto& ip : e.addresses) ips.push_back(ip.to_string());
      b.put("name", e.domain).put("ips", ips).put_if("from_server", e.source);
      b.put("ttl", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(e.ttl).count()));
      list.push_back(std::move(b).take());
      if (list.items().size() >= limit) break;
    }
  }
  return json_reply(200, config::json::to_compact(list));
}

ApiResponse flush_dns_cache(const ApiState& state) {
  if (auto resolver = resolver_of(state)) resolver->cache()->clear();
  return empty_reply(204);
}

ApiResponse flush_fakeip_cache(const ApiState& state) {
  if (auto resolver = resolver_of(state)) {
    if (const auto& v4 = resolver->fakeip_v4()) v4->flush();
    if (const auto& v6 = resolver->fakeip_v6()) v6->flush();
  }
  return empty_reply(204);
}

}  // namespace quarn::api
