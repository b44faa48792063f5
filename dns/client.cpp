#include "dns/client.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "dns/doh.h"
#include "dns/nameserver_url.h"
#include "dns/system.h"
#include "common/asio_glue.h"

namespace quarn::dns {
namespace {

namespace asio = boost::asio;
constexpr std::size_t kInitialQueryCapacity = 512;
constexpr std::size_t kMaxQuerySize = 65535;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Decodes an exchange's bytes; a response code other than NOERROR and
// NXDOMAIN is a failure.
ClientResult<Message> decode_answer(ClientResult<Bytes> bytes) {
  if (!bytes) return client_fail(std::move(bytes).error());
  auto msg = decode(*bytes);
  if (!msg) return client_fail(ClientError::decode(msg.error()));
  const Rcode rcode = msg->header.rcode;
  if (rcode != Rcode::NoError && rcode != Rcode::NXDomain) return client_fail(ClientError::upstream_rcode(rcode));
  return std::move(*msg);
}

// Runs `exchange` with a deadline of now plus `timeout`. When the deadline
// passes first the exchange is cancelled (its socket closed) and the result
// is Timeout carrying `timeout`.
Task<ClientResult<Message>> with_timeout(Task<ClientResult<Bytes>> exchange, Duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto wait = timer.async_wait(kAwait);
  auto raced_op = std::move(exchange) || std::move(wait);
  auto raced = co_await std::move(raced_op);
  if (raced.index() == 1) co_return client_fail(ClientError::timeout(timeout));
  co_return decode_answer(std::get<0>(std::move(raced)));
}

// ---- The preferred-proxy race --------------------------------------------------

struct ProxiedOutcome {
  ClientResult<Message> result;
};
struct DirectOutcome {
  std::optional<ClientResult<Message>> result;  // nothing: never ran
};

// The race ends early only when the proxied exchange answers; otherwise it
// waits for both sides.
struct RaceCondition {
  asio::cancellation_type_t operator()(const std::exception_ptr& e, const ProxiedOutcome& outcome) const {
    return (!e && outcome.result) ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
  asio::cancellation_type_t operator()(const std::exception_ptr&, const DirectOutcome&) const {
    return asio::cancellation_type::none;
  }
};

// The proxied side: a failure ends the head start at once.
Task<ProxiedOutcome> run_proxied(Task<ClientResult<Message>> exchange, asio::steady_timer* headstart) {
  ProxiedOutcome out;
  out.result = co_await std::move(exchange);
  if (!out.result) headstart->cancel();
  co_return out;
}

// The direct side: starts when the head start has passed or the proxied
// exchange has failed. When the proxied exchange answered first, this task
// has been cancelled and the co_await below throws instead of starting the
// exchange.
Task<DirectOutcome> run_direct(Task<ClientResult<Message>> exchange, asio::steady_timer* headstart) {
  if (headstart != nullptr) {
    auto [ec] = co_await headstart->async_wait(kAwait);
    (void)ec;  // expired, or cut short by a proxied failure or a cancellation
  }
  DirectOutcome out;
  out.result = co_await std::move(exchange);
  co_return out;
}

}  // namespace

// ---- ProxyBinding ------------------------------------------------------------------

ProxyBinding::ProxyBinding(std::string proxy_name, std::shared_ptr<ProxyAdapter> adapter)
    : proxy_name_(std::make_shared<const std::string>(std::move(proxy_name))), adapter_(std::move(adapter)) {}

std::shared_ptr<ProxyAdapter> ProxyBinding::adapter() const {
  std::shared_lock lock(mu_);
  return adapter_;
}

void ProxyBinding::set_adapter(std::shared_ptr<ProxyAdapter> adapter) {
  std::unique_lock lock(mu_);
  adapter_ = std::move(adapter);
}

// ---- Construction ------------------------------------------------------------------

DnsClient::DnsClient(DnsTransport transport, Options options)
    : timeout_(options.timeout), transport_(std::move(transport)), disable_ipv6_(options.disable_ipv6) {}

std::shared_ptr<DnsClient> DnsClient::make(DnsTransport transport, Options options) {
  return std::make_shared<DnsClient>(std::move(transport), options);
}

std::shared_ptr<DnsClient> DnsClient::system(Options options) {
  return make(SystemTransport{SystemNameserverProvider::create()}, options);
}

std::shared_ptr<DnsClient> DnsClient::udp(SocketAddr server, Options options) {
  return make(UdpTransport{server}, options);
}

std::shared_ptr<DnsClient> DnsClient::tcp(SocketAddr server, Options options) {
  return make(TcpTransport{server}, options);
}

std::shared_ptr<DnsClient> DnsClient::rcode(Rcode code, Options options) { return make(RcodeTransport{code}, options); }

std::shared_ptr<DnsClient> DnsClient::dot(SocketAddr server, std::string server_name) {
  DotTransport t{server, std::make_shared<const std::string>(std::move(server_name)), tls_client_config("dot")};
  return make(std::move(t));
}

std::shared_ptr<DnsClient> DnsClient::doh(SocketAddr server, std::string server_name, std::string path) {
  DohTransport t{server, std::make_shared<const std::string>(std::move(server_name)),
                 std::make_shared<const std::string>(std::move(path)), tls_client_config("doh"),
                 make_doh_route_pools()};
  return make(std::move(t));
}

std::shared_ptr<DnsClient> DnsClient::with_named_proxy(std::string proxy_name,
                                                       std::shared_ptr<ProxyAdapter> adapter) const {
  auto client = make(transport_, Options{timeout_, disable_ipv6_});
  client->proxy_binding_ = std::make_shared<ProxyBinding>(std::move(proxy_name), std::move(adapter));
  client->proxy_host_resolver_ = proxy_host_resolver();
  return client;
}

void DnsClient::set_proxy_host_resolver(std::shared_ptr<HostResolver> resolver) {
  std::unique_lock lock(resolver_mu_);
  proxy_host_resolver_ = std::move(resolver);
}

std::shared_ptr<HostResolver> DnsClient::proxy_host_resolver() const {
  std::shared_lock lock(resolver_mu_);
  return proxy_host_resolver_;
}

Duration DnsClient::effective_timeout() const {
  if (timeout_) return *timeout_;
  return runtime_tuning_field(&RuntimeTuning::dns_query_timeout);
}

// ---- Labels ------------------------------------------------------------------------

std::string DnsClient::upstream_label() const {
  std::string label = std::visit(
      Overloaded{
          [](const SystemTransport&) { return std::string("system"); },
          [](const UdpTransport& t) { return socket_label(t.server, 53); },
          [](const TcpTransport& t) { return socket_label(t.server, 53); },
          [](const DotTransport& t) {
            if (t.server_name == nullptr || t.server_name->empty()) return socket_label(t.server, 853);
            return *t.server_name;
          },
          [](const DohTransport& t) {
            if (t.server_name == nullptr || t.server_name->empty()) return socket_label(t.server, 443);
            const std::string& path = t.path ? *t.path : std::string();
            if (path == "/dns-query") return *t.server_name;
            // Paths may carry an account token: the label shows their log form.
            return *t.server_name + doh_path_for_log(path);
          },
          [](const RcodeTransport& t) { return "rcode:" + to_string(t.code); },
      },
      transport_);
  if (proxy_binding_) {
    label += '#';
    label += proxy_binding_->proxy_name();
  }
  return label;
}

// ---- Direct exchange ---------------------------------------------------------------

Task<ClientResult<Bytes>> DnsClient::direct_exchange(ConstByteSpan query) const {
  if (const auto* t = std::get_if<SystemTransport>(&transport_)) {
    auto exchange = system_direct_exchange(effective_timeout(), t->provider, query);
    co_return co_await std::move(exchange);
  }
  if (const auto* t = std::get_if<UdpTransport>(&transport_)) co_return co_await udp_exchange(t->server, query);
  if (const auto* t = std::get_if<TcpTransport>(&transport_)) co_return co_await tcp_exchange(t->server, query);
  if (const auto* t = std::get_if<DotTransport>(&transport_)) {
    auto exchange = dot_exchange(t->server, *t->server_name, t->config, query);
    co_return co_await std::move(exchange);
  }
  if (const auto* t = std::get_if<DohTransport>(&transport_)) {
    auto exchange = doh_exchange(t->server, t->pools, *t->server_name, *t->path, t->config, query);
    co_return co_await std::move(exchange);
  }
  co_return client_fail(ClientError::invalid_response("rcode transport should not perform network exchange"));
}

// ---- Query -------------------------------------------------------------------------

Task<ClientResult<Message>> DnsClient::exchange_with_timeout(std::shared_ptr<ProxyAdapter> proxy, ConstByteSpan query,
                                                             Duration timeout) const {
  auto exchange = proxy ? proxy_exchange(std::move(proxy), query) : direct_exchange(query);
  auto bounded = with_timeout(std::move(exchange), timeout);
  co_return co_await std::move(bounded);
}

Task<ClientResult<Message>> DnsClient::prefer_proxy(std::shared_ptr<ProxyAdapter> proxy, ConstByteSpan query,
                                                    Duration timeout) const {
  // Both sides share the head-start timer: they run on one strand, so that
  // a multi-threaded executor never touches it from two threads at once.
  auto executor = asio::make_strand(co_await asio::this_coro::executor);
  const Duration headstart = runtime_tuning_field(&RuntimeTuning::dns_headstart);
  asio::steady_timer headstart_timer(executor, headstart);
  const std::string proxy_name(proxy->name());

  // Both prepared now; each deadline starts when its exchange starts.
  auto proxied = exchange_with_timeout(proxy, query, timeout);
  auto direct = exchange_with_timeout(nullptr, query, timeout);
  auto proxied_side = run_proxied(std::move(proxied), &headstart_timer);
  auto direct_side = run_direct(std::move(direct), headstart > Duration::zero() ? &headstart_timer : nullptr);

  auto group = asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(proxied_side), asio::deferred),
                                                       asio::co_spawn(executor, std::move(direct_side), asio::deferred));
  RaceCondition condition;
  auto [order, proxied_error, proxied_outcome, direct_error, direct_outcome] =
      co_await group.async_wait(condition, asio::use_awaitable);
  (void)order;
  // Only the cancellation of the whole query (or an allocation failure)
  // escapes an exchange as an exception.
  if (proxied_error) std::rethrow_exception(proxied_error);
  if (proxied_outcome.result) co_return std::move(proxied_outcome.result);

  if (!direct_error && direct_outcome.result && *direct_outcome.result) {
    if (log::enabled(log::Level::Warn, kDnsClientTarget)) {
      const std::string error = proxied_outcome.result.error().to_string();
      const std::string upstream = upstream_label();
      log::emit(log::Level::Warn, kDnsClientTarget, kProxyPathFailedWarning,
                {log::field("proxy", proxy_name), log::field("upstream", upstream), log::field("error", error)});
    }
    co_return std::move(*direct_outcome.result);
  }
  co_return std::move(proxied_outcome.result);
}

Task<ClientResult<Message>> DnsClient::query(std::string name, RecordType type) const {
  auto parsed = Name::parse(name);
  if (!parsed) co_return client_fail(ClientError::invalid_response("invalid query name"));
  QueryOptions options;
  options.id = random_id();
  Message msg = make_query(*parsed, type, options);

  if (const auto* t = std::get_if<RcodeTransport>(&transport_)) {
    Message reply = make_reply(msg, t->code);
    if (t->code == Rcode::NoError || t->code == Rcode::NXDomain) co_return reply;
    co_return client_fail(ClientError::upstream_rcode(t->code));
  }

  Bytes wire;
  wire.reserve(kInitialQueryCapacity);
  EncodeOptions encode_options;
  encode_options.max_size = kMaxQuerySize;
  if (auto encoded = encode_into(msg, wire, encode_options); !encoded) {
    co_return client_fail(ClientError::proto(encoded.error()));
  }

  const Duration timeout = effective_timeout();
  std::shared_ptr<ProxyAdapter> adapter = proxy_binding_ ? proxy_binding_->adapter() : nullptr;
  if (proxy_binding_ && adapter == nullptr) {
    co_return client_fail(ClientError::io(IoError(IoErrorKind::Other, "dns-via-proxy dial: no proxy adapter")));
  }
  if (adapter && is_encrypted()) {
    auto race = prefer_proxy(std::move(adapter), wire, timeout);
    co_return co_await std::move(race);
  }
  auto exchange = exchange_with_timeout(std::move(adapter), wire, timeout);
  co_return co_await std::move(exchange);
}

Task<ClientResult<LookupResult>> DnsClient::lookup_ip(std::string host) const {
  using namespace asio::experimental::awaitable_operators;
  std::vector<ClientResult<Message>> results;
  if (disable_ipv6_) {
    auto a = query(host, RecordType::A);
    results.push_back(co_await std::move(a));
  } else {
    auto a = query(host, RecordType::A);
    auto aaaa = query(host, RecordType::AAAA);
    auto both_op = std::move(a) && std::move(aaaa);
    auto both = co_await std::move(both_op);
    results.push_back(std::move(std::get<0>(both)));
    results.push_back(std::move(std::get<1>(both)));
  }

  LookupResult out;
  std::optional<std::uint32_t> min_ttl;
  bool answered = false;
  for (const auto& r : results) {
    if (!r) continue;
    answered = true;
    if (r->header.rcode == Rcode::NXDomain) out.no_such_name = true;
    if (auto ttl = collect_answer_addresses(*r, out.addresses)) min_ttl = std::min(min_ttl.value_or(*ttl), *ttl);
  }
  if (!answered) co_return client_fail(results.back().error());
  out.ttl = out.addresses.empty() ? 0 : min_ttl.value_or(0);
  co_return out;
}

}  // namespace quarn::dns
