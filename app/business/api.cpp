#include "app/business/api.h"

#include <cstdlib>

#include <fmt/format.h>

#include "common/version.h"
#include "config/codec.h"
#include "config/json_codec.h"
#include "transport/tls_config.h"

#ifndef QUARN_VELTRIP_API_BASE_DEFAULT
#define QUARN_VELTRIP_API_BASE_DEFAULT "https://api.veltrip.com/api/"
#endif
#ifndef QUARN_VELTRIP_EVENT_BASE_DEFAULT
#define QUARN_VELTRIP_EVENT_BASE_DEFAULT "https://event.veltrip.com/"
#endif
#ifndef QUARN_VELTRIP_SITE_HOST_DEFAULT
#define QUARN_VELTRIP_SITE_HOST_DEFAULT "veltrip.com"
#endif

namespace quarn::business {

namespace {

// An https URL with a host; its path made to end in "/", so that relative
// paths resolve below it.
Result<config::Url, std::string> parse_https_base(std::string_view text) {
  auto url = config::Url::parse(text);
  if (!url) return unexpected(std::move(url).error());
  if (url->scheme != "https") return unexpected(fmt::format("expected an https URL, found scheme '{}'", url->scheme));
  if (url->host.empty()) return unexpected(std::string("URL has no host"));
  if (url->has_credentials) return unexpected(std::string("URL must not carry credentials"));
  if (!url->path.ends_with('/')) url->path += '/';
  return std::move(*url);
}

Result<std::string, std::string> parse_site_host(std::string_view text) {
  auto name = transport::ServerName::parse(text);
  if (!name) return unexpected(std::move(name).error());
  return std::string(text);
}

// A reply that must be a JSON array: else the reader's type error, at the
// reply's place.
Result<void, ChainError> require_sequence(const yaml::Node& value, std::string_view label) {
  if (value.is_sequence()) return {};
  const config::Cursor c(value, config::Source::ValueTree);
  config::DocError e = c.invalid_type("a sequence");
  e.mark = value.mark();
  return unexpected(ChainError::with_causes(fmt::format("invalid JSON returned by {}", label), {e.to_string()}));
}

template <class T, class F>
Result<T, ChainError> setting(const char* variable, std::string_view built_in, F&& parse) {
  const char* env = std::getenv(variable);
  const std::string_view text = env != nullptr ? std::string_view(env) : built_in;
  auto r = parse(text);
  if (!r) {
    return unexpected(ChainError::with_causes(fmt::format("invalid {} {}", variable, quote_debug(text)), {r.error()}));
  }
  return std::move(*r);
}

}  // namespace

std::string_view build_arch() noexcept {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

Result<Endpoints, ChainError> endpoints_from_env() {
  Endpoints e;
  auto api = setting<config::Url>("QUARN_VELTRIP_API_BASE", QUARN_VELTRIP_API_BASE_DEFAULT, parse_https_base);
  if (!api) return unexpected(std::move(api).error().context("invalid Veltrip API base URL"));
  auto event = setting<config::Url>("QUARN_VELTRIP_EVENT_BASE", QUARN_VELTRIP_EVENT_BASE_DEFAULT, parse_https_base);
  if (!event) return unexpected(std::move(event).error());
  auto site = setting<std::string>("QUARN_VELTRIP_SITE_HOST", QUARN_VELTRIP_SITE_HOST_DEFAULT, parse_site_host);
  if (!site) return unexpected(std::move(site).error());
  e.api_base = std::move(*api);
  e.event_base = std::move(*event);
  e.site_host = std::move(*site);
  return e;
}

Result<QuarnApiClient, ChainError> QuarnApiClient::create(const Endpoints& endpoints, std::string_view device_id,
                                                          const std::optional<std::string>& token) {
  QuarnApiClient c;
  c.base_ = endpoints.api_base;
  if (!c.base_.path.ends_with('/')) c.base_.path += '/';
  auto& h = c.headers_;
  h.emplace_back("x-quarn-project", std::string(kProgramName));
  h.emplace_back("x-quarn-app", fmt::format("CLI-{}", kProgramVersion));
  h.emplace_back("x-quarn-device", std::string(device_id));
  h.emplace_back("x-quarn-device-uuid", std::string(device_id));
  h.emplace_back("x-quarn-os", fmt::format("{}-linux", build_arch()));
  if (token && !trim(*token).empty()) h.emplace_back("x-quarn-authorization", *token);
  h.emplace_back("content-type", "application/json");
  for (const auto& [name, value] : h) {
    for (const char ch : value) {
      const auto b = static_cast<unsigned char>(ch);
      if ((b < 0x20 && b != '\t') || b == 0x7f) return chain_fail(fmt::format("invalid HTTP header value for {}", name));
    }
  }
  return c;
}

Result<HttpsRequest, ChainError> QuarnApiClient::request(std::string method, std::string_view relative,
                                                         std::string body) const {
  auto url = base_.join(relative);
  if (!url) {
    return unexpected(ChainError::with_causes(fmt::format("invalid API path {}", relative), {std::move(url).error()}));
  }
  HttpsRequest r;
  r.method = std::move(method);
  r.url = std::move(*url);
  r.headers = headers_;
  r.body = std::move(body);
  return r;
}

Task<Result<std::string, ChainError>> QuarnApiClient::send(HttpsRequest request, std::string label) const {
  auto reply = co_await https_exchange(std::move(request), limits);
  if (!reply) {
    std::string failed = reply.error().reading_body ? fmt::format("failed to read {} response", label)
                                                    : fmt::format("failed to {}", label);
    co_return unexpected(ChainError::with_causes(std::move(failed), {std::move(reply).error().text}));
  }
  if (reply->status < 200 || reply->status > 299) {
    const std::string status = config::status_text(reply->status, reply->reason);
    const std::string body = printable_body(reply->body);
    if (body.empty()) co_return chain_fail(fmt::format("{} failed with HTTP {}", label, status));
    co_return chain_fail(fmt::format("{} failed with HTTP {}: {}", label, status, body));
  }
  co_return std::move(reply->body);
}

Task<Result<yaml::Node, ChainError>> QuarnApiClient::send_json(HttpsRequest request, std::string label) const {
  auto body = co_await send(std::move(request), label);
  if (!body) co_return unexpected(std::move(body).error());
  auto value = config::json::parse(*body);
  if (!value) {
    config::DocError e = std::move(value).error();
    e.path.clear();
    co_return unexpected(ChainError::with_causes(fmt::format("invalid JSON returned by {}", label), {e.to_string()}));
  }
  co_return std::move(*value);
}

Task<Result<AccountSession, ChainError>> QuarnApiClient::refresh_session() const {
  auto req = request("GET", "sessions");
  if (!req) co_return unexpected(std::move(req).error());
  const std::string label = "refresh session";
  auto body = co_await send(std::move(*req), label);
  if (!body) co_return unexpected(std::move(body).error());
  auto session = read_account_session(*body);
  if (!session) {
    co_return unexpected(
        ChainError::with_causes(fmt::format("invalid JSON returned by {}", label), {session.error().to_string()}));
  }
  co_return std::move(*session);
}

Task<Result<yaml::Node, ChainError>> QuarnApiClient::services(std::uint64_t user_id) const {
  auto req = request("GET", fmt::format("users/{}/services", user_id));
  if (!req) co_return unexpected(std::move(req).error());
  const std::string label = "load services";
  auto value = co_await send_json(std::move(*req), label);
  if (!value) co_return unexpected(std::move(value).error());
  if (auto list = require_sequence(*value, label); !list) co_return unexpected(std::move(list).error());
  co_return std::move(*value);
}

Task<Result<yaml::Node, ChainError>> QuarnApiClient::service(std::uint64_t user_id, std::uint64_t service_id) const {
  auto req = request("GET", fmt::format("users/{}/services/{}", user_id, service_id));
  if (!req) co_return unexpected(std::move(req).error());
  auto value = co_await send_json(std::move(*req), "load service");
  if (!value) co_return unexpected(std::move(value).error());
  if (!value->is_mapping()) co_return chain_fail("service response is not a JSON object");
  co_return std::move(*value);
}

Task<Result<std::vector<yaml::Node>, ChainError>> QuarnApiClient::lines(std::uint64_t user_id,
                                                                        std::uint64_t service_id) const {
  auto req = request("GET", fmt::format("users/{}/services/{}/lines", user_id, service_id));
  if (!req) co_return unexpected(std::move(req).error());
  const std::string label = "load service lines";
  auto value = co_await send_json(std::move(*req), label);
  if (!value) co_return unexpected(std::move(value).error());
  if (auto list = require_sequence(*value, label); !list) co_return unexpected(std::move(list).error());
  std::vector<yaml::Node> out;
  for (yaml::Node& item : value->items()) {
    if (!item.is_mapping()) co_return chain_fail("service lines response contains a non-object item");
    out.push_back(std::move(item));
  }
  co_return out;
}

}  // namespace quarn::business
