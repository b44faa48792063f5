// The subscription endpoints: a subscription's document replaces the
// proxies, groups and rules of the running document through the edit
// transaction, and the document is then saved.

#include <algorithm>
#include <chrono>
#include <shared_mutex>

#include "api/routes.h"
#include "api/server.h"
#include "common/log.h"
#include "config/fetcher.h"
#include "config/json_codec.h"
#include "config/save.h"
#include "config/subscription.h"

namespace quarn::api {

using config::Cursor;
using config::ReadStatus;

namespace {

std::int64_t unix_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

template <class T>
std::uint64_t count_of(const std::optional<std::vector<T>>& list) {
  return list ? list->size() : 0;
}

struct AddSubscriptionRequest {
  std::optional<std::string> name;
  std::optional<std::string> url;
  std::optional<std::uint64_t> interval;

  static constexpr std::string_view kStructName = "struct AddSubscriptionRequest";
  static constexpr std::array<std::string_view, 3> kKeys = {"name", "url", "interval"};
  static constexpr config::UnknownKeys kUnknownKeys = config::UnknownKeys::Skip;
  ReadStatus read_field(std::size_t index, const Cursor& v, const Cursor&) {
    switch (index) {
      case 0:
      case 1: {
        std::string s;
        auto st = v.req(s, &Cursor::read_string);
        if (st) (index == 0 ? name : url) = std::move(s);
        return st;
      }
      default:
        return v.opt_u64(interval);
    }
  }
  std::optional<std::string_view> missing() const {
    if (!name) return "name";
    if (!url) return "url";
    return std::nullopt;
  }
};

// The subscription's three lists in place of the document's.
void install_lists(config::RawConfig& doc, const config::ParsedSubscription& fetched) {
  doc.proxies = fetched.proxies;
  doc.proxy_groups = fetched.proxy_groups;
  doc.rules = fetched.rules;
}

// {"group_count", "message", "proxy_count", "rule_count"}.
ApiResponse counts_reply(std::string_view message, const config::ParsedSubscription& fetched) {
  config::json::ObjectWriter w;
  w.member("group_count", static_cast<std::uint64_t>(fetched.proxy_groups.size()))
      .member("message", message)
      .member("proxy_count", static_cast<std::uint64_t>(fetched.proxies.size()))
      .member("rule_count", static_cast<std::uint64_t>(fetched.rules.size()));
  return json_reply(200, std::move(w).finish());
}

// Writes the running document to the configuration file; a failure is
// logged and not answered (the engine keeps the change).
Task<void> save_after_edit(const ApiState& state) {
  const config::RawConfig doc = state.shared->raw_copy();
  auto saved = co_await config::save_raw_config_async(state.shared->config_path, doc);
  if (!saved) {
    log::error(kRoutesTarget, "Failed to save the configuration to {} after a subscription change: {}",
               state.shared->config_path, saved.error().to_string());
  }
}

Task<Result<config::ParsedSubscription, ApiResponse>> fetch(const ApiState& state, std::string url) {
  auto fetched = co_await config::fetch_subscription(std::move(url), nullptr, state.shared->services.normalize_proxies);
  if (!fetched) co_return unexpected(text_reply(400, "fetch failed: " + fetched.error()));
  co_return std::move(*fetched);
}

}  // namespace

ApiResponse extract_subscription_body(std::string body) {
  ApiRequest r;
  r.body = std::move(body);
  auto read = read_body_record<AddSubscriptionRequest>(r);
  return read ? empty_reply(200) : std::move(read).error();
}

ApiResponse get_subscriptions(const ApiState& state) {
  yaml::Node list = yaml::Node::sequence();
  {
    std::shared_lock lock(state.shared->raw_lock);
    const config::RawConfig& doc = state.shared->raw;
    if (doc.subscriptions) {
      for (const auto& s : *doc.subscriptions) {
        config::MapBuilder b;
        b.put("name", s.name)
            .put("url", s.url)
            .put("interval", s.interval)
            .put("last_updated", s.last_updated)
            .put("proxy_count", count_of(doc.proxies))
            .put("group_count", count_of(doc.proxy_groups))
            .put("rule_count", count_of(doc.rules));
        list.push_back(std::move(b).take());
      }
    }
  }
  return json_reply(200, config::json::to_compact(list));
}

Task<ApiResponse> add_subscription(std::shared_ptr<const ApiState> state, ApiRequest& request) {
  auto body = read_body_record<AddSubscriptionRequest>(request);
  if (!body) co_return std::move(body).error();
  const AddSubscriptionRequest req = std::move(*body);
  auto fetched = co_await fetch(*state, *req.url);
  if (!fetched) co_return std::move(fetched).error();
  const std::int64_t now = unix_seconds();
  auto done = co_await run_edit(*state, [&](config::RawConfig& doc) -> Result<void, EditFailure> {
    if (doc.subscriptions) {
      for (const auto& s : *doc.subscriptions) {
        if (s.name == *req.name) return unexpected(EditFailure{409, "subscription name already exists"});
      }
    } else {
      doc.subscriptions.emplace();
    }
    config::RawSubscription entry;
    entry.name = *req.name;
    entry.url = *req.url;
    entry.interval = req.interval;
    entry.last_updated = now;
    doc.subscriptions->push_back(std::move(entry));
    install_lists(doc, *fetched);
    return {};
  });
  if (!done) co_return std::move(done).error();
  log::info(kRoutesTarget, "Subscription '{}' added from {}", *req.name, config::redact_url(*req.url));
  co_await save_after_edit(*state);
  co_return counts_reply("subscription added", *fetched);
}

Task<ApiResponse> delete_subscription(std::shared_ptr<const ApiState> state, std::string name) {
  auto done = co_await run_edit(*state, [&](config::RawConfig& doc) -> Result<void, EditFailure> {
    if (!doc.subscriptions) return unexpected(EditFailure{404, "no subscriptions"});
    if (std::erase_if(*doc.subscriptions, [&](const config::RawSubscription& s) { return s.name == name; }) == 0) {
      return unexpected(EditFailure{404, "subscription not found"});
    }
    doc.proxies.emplace();
    doc.proxy_groups.emplace();
    doc.rules.emplace();
    return {};
  });
  if (!done) co_return std::move(done).error();
  log::info(kRoutesTarget, "Subscription '{}' removed", name);
  co_await save_after_edit(*state);
  co_return empty_reply(204);
}

Task<ApiResponse> refresh_subscription(std::shared_ptr<const ApiState> state, std::string name) {
  std::optional<std::string> url;
  {
    std::shared_lock lock(state->shared->raw_lock);
    const auto& subs = state->shared->raw.subscriptions;
    if (subs) {
      for (const auto& s : *subs) {
        if (s.name == name) {
          url = s.url;
          break;
        }
      }
    }
  }
  if (!url) co_return text_reply(404, "subscription not found");
  auto fetched = co_await fetch(*state, *url);
  if (!fetched) co_return std::move(fetched).error();
  const std::int64_t now = unix_seconds();
  auto done = co_await run_edit(*state, [&](config::RawConfig& doc) -> Result<void, EditFailure> {
    if (doc.subscriptions) {
      for (auto& s : *doc.subscriptions) {
        if (s.name == name) {
          s.last_updated = now;
          break;
        }
      }
    }
    install_lists(doc, *fetched);
    return {};
  });
  if (!done) co_return std::move(done).error();
  log::info(kRoutesTarget, "Subscription '{}' refreshed from {}", name, config::redact_url(*url));
  co_await save_after_edit(*state);
  co_return counts_reply("subscription refreshed", *fetched);
}

}  // namespace quarn::api
