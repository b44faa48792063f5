#include "config/build_ech.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/base64.h"
#include "common/log.h"
#include "common/text.h"
#include "dns/client.h"
#include "dns/message.h"
#include "dns/system.h"

namespace quarn::config {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kDohHost = "cloudflare-dns.com";
constexpr std::string_view kDohAddresses[] = {"104.16.248.249", "104.16.249.249"};
constexpr std::string_view kPublicResolvers[] = {"1.1.1.1", "8.8.8.8"};
constexpr std::uint16_t kEchConfigKey = 5;


const yaml::Node* value_of(const ProxyEntry& e, std::string_view key) {
  auto it = e.find(std::string(key));
  return it == e.end() ? nullptr : &it->second;
}

Task<Result<std::vector<std::uint8_t>, std::string>> lookup_ech(std::string name, Duration timeout,
                                                               const EchLookupTargets& targets) {
  // An unreadable file counts as one without nameservers.
  std::vector<SocketAddr> servers;
  try {
    auto read = co_await dns::read_resolv_conf_nameservers(targets.resolv_conf, dns::NameserverRules{});
    if (read) servers = std::move(*read);
  } catch (...) {
    servers.clear();
  }
  if (servers.empty()) servers = targets.public_resolvers;

  dns::DnsClientOptions options;
  options.timeout = timeout;
  std::vector<std::shared_ptr<dns::DnsClient>> clients;
  for (const SocketAddr& s : servers) clients.push_back(dns::DnsClient::udp(s, options));
  for (const SocketAddr& a : targets.doh) clients.push_back(dns::DnsClient::doh(a, targets.doh_host, "/dns-query"));

  std::string last_error = "no nameserver";
  for (const auto& client : clients) {
    // The DoH clients carry no time-out of their own; bound each query here.
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto query = client->query(name, dns::RecordType::HTTPS);
    auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto raced_op = std::move(query) || std::move(wait);
    auto raced = co_await std::move(raced_op);
    if (raced.index() == 1) {
      last_error = fmt::format("query timed out after {}", format_duration(timeout));
      continue;
    }
    auto reply = std::get<0>(std::move(raced));
    if (!reply) {
      last_error = reply.error().to_string();
      continue;
    }
    for (const dns::Record& r : reply->answers) {
      if (r.type != dns::RecordType::HTTPS) continue;
      const auto* svcb = std::get_if<dns::Svcb>(&r.data);
      if (svcb == nullptr) continue;
      if (auto v = svcb->params.get(kEchConfigKey); v && !v->empty())
        co_return std::vector<std::uint8_t>(v->begin(), v->end());
    }
    co_return unexpected(fmt::format("ech-dns: no ECH config (SvcParam key 5) in HTTPS record for {}", name));
  }
  co_return unexpected(fmt::format("ech-dns: HTTPS lookup for {} failed via all nameservers (system + DoH {}): {}",
                                   name, targets.doh_host, last_error));
}

// ECH is enabled for the entry and no config is given inline: its config
// must be looked up.
bool needs_ech_lookup(const ProxyEntry& entry) {
  const yaml::Node* opts = value_of(entry, "ech-opts");
  if (opts == nullptr || !opts->is_mapping()) return false;
  const yaml::Node* enable = opts->find("enable");
  if (enable == nullptr || enable->as_bool() != true) return false;
  const yaml::Node* config = opts->find("config");
  return config == nullptr || !config->is_string();
}

Task<void> preresolve_all(Duration timeout, std::vector<ProxyEntry>& entries, const EchLookupTargets& targets) {
  for (ProxyEntry& entry : entries) {
    if (!needs_ech_lookup(entry)) continue;
    const yaml::Node* opts = value_of(entry, "ech-opts");
    const yaml::Node* name_node = value_of(entry, "name");
    const std::string label = name_node && name_node->is_string() ? name_node->text() : std::string("<unnamed>");
    std::optional<std::string> query;
    if (const yaml::Node* q = opts->find("query-server-name"); q && q->is_string()) query = q->text();
    else if (const yaml::Node* s = value_of(entry, "server"); s && s->is_string()) query = s->text();
    if (!query) {
      log::emit(log::Level::Warn, kEchTarget,
                "ech-opts.enable=true with no `config:`, no `query-server-name:`, and no `server:` to fall back on; "
                "skipping ECH",
                {log::field("proxy", label)});
      continue;
    }
    auto found = co_await lookup_ech(*query, timeout, targets);
    if (!found) {
      log::emit(log::Level::Warn, kEchTarget, "ech-opts: DNS lookup failed; continuing without ECH",
                {log::field("proxy", label), log::field("query", *query), log::field("error", found.error())});
      continue;
    }
    // The entry may have been looked up again meanwhile; write into it now.
    auto it = entry.find("ech-opts");
    if (it == entry.end() || !it->second.is_mapping()) continue;
    it->second.set("config", yaml::Node::string(base64_encode(*found)));
    log::emit(log::Level::Info, kEchTarget, "ech-opts: fetched ECH config from DNS HTTPS record",
              {log::field("proxy", label), log::field("query", *query), log::field("len", found->size())});
  }
}

bool any_needs_lookup(const std::vector<ProxyEntry>& entries) {
  for (const ProxyEntry& entry : entries) {
    if (needs_ech_lookup(entry)) return true;
  }
  return false;
}

}  // namespace

EchLookupTargets EchLookupTargets::system_default() {
  EchLookupTargets t;
  for (std::string_view ip : kPublicResolvers) t.public_resolvers.emplace_back(*IpAddr::parse(ip), 53);
  for (std::string_view ip : kDohAddresses) t.doh.emplace_back(*IpAddr::parse(ip), 443);
  t.doh_host = std::string(kDohHost);
  return t;
}

Task<void> preresolve_ech_with_timeout(Duration timeout, std::vector<ProxyEntry>& entries) {
  co_await preresolve_ech_with_targets(timeout, entries, EchLookupTargets::system_default());
}

Task<void> preresolve_ech_with_targets(Duration timeout, std::vector<ProxyEntry>& entries, EchLookupTargets targets) {
  if (entries.empty() || !any_needs_lookup(entries)) co_return;
  using namespace asio::experimental::awaitable_operators;
  const Duration overall = timeout * kEchOverallTimeoutFactor;
  asio::steady_timer timer(co_await asio::this_coro::executor, overall);
  auto work = preresolve_all(timeout, entries, targets);
  auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto raced_op = std::move(work) || std::move(wait);
  auto raced = co_await std::move(raced_op);
  if (raced.index() == 1)
    log::warn(kEchTarget, "ech-opts: pre-resolution stopped after {}; remaining entries continue without ECH",
              format_duration(overall));
}

}  // namespace quarn::config
