#pragma once
// One DNS upstream of the engine: the system resolver, a UDP, TCP,
// DNS-over-TLS or DNS-over-HTTPS server, or a local answer with a fixed
// response code.
//
// The resolver builds one client per nameserver entry and binds the clients
// whose entry names a proxy to that proxy. A query runs under the client's
// timeout (else the runtime tuning's DNS query timeout) and goes:
//   - without a proxy binding, straight to the upstream;
//   - for an encrypted upstream (DoT, DoH) with a binding, through the proxy
//     with a head start, the direct exchange joining the race after it; an
//     answer through the proxy always wins, a direct answer is used only
//     when the proxied exchange failed;
//   - for any other upstream with a binding, only through the proxy (UDP
//     upstreams are asked over TCP there).
// Nothing is spawned: the exchanges of a race and the two lookups of
// lookup_ip run inside the caller's task, and abandoning the query cancels
// them (their sockets are closed).
//
// Clients are shared through std::shared_ptr; callers keep the client alive
// while they await its operations. After construction only the proxy host
// resolver slot and the adapter inside the proxy binding change, both under
// read-write locks.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/async.h"
#include "common/net.h"
#include "common/proxy.h"
#include "common/resolver.h"
#include "common/tuning.h"
#include "dns/exchange.h"
#include "dns/message.h"
#include "dns/types.h"

namespace quarn::transport {
class GeneralTlsConfig;
}

namespace quarn::dns {

class SystemNameserverProvider;
class DohRoutePools;

// Log target of the client.
inline constexpr std::string_view kDnsClientTarget = "quarn_dns::client";

// The warning logged when a direct answer replaces a failed proxied one.
inline constexpr std::string_view kProxyPathFailedWarning =
    "encrypted DNS proxy path failed; returning direct encrypted DNS result";

// ---- Transports ----------------------------------------------------------------

struct SystemTransport {
  std::shared_ptr<SystemNameserverProvider> provider;
};
struct UdpTransport {
  SocketAddr server;
};
struct TcpTransport {
  SocketAddr server;
};
struct DotTransport {
  SocketAddr server;
  std::shared_ptr<const std::string> server_name;
  std::shared_ptr<const transport::GeneralTlsConfig> config;
};
struct DohTransport {
  SocketAddr server;
  std::shared_ptr<const std::string> server_name;
  std::shared_ptr<const std::string> path;
  std::shared_ptr<const transport::GeneralTlsConfig> config;
  std::shared_ptr<DohRoutePools> pools;
};
struct RcodeTransport {
  Rcode code = Rcode::NoError;
};

// In declaration order: system, udp, tcp, dot, doh, rcode.
using DnsTransport =
    std::variant<SystemTransport, UdpTransport, TcpTransport, DotTransport, DohTransport, RcodeTransport>;

// ---- Proxy binding -------------------------------------------------------------

// The proxy that carries an upstream's traffic, by the name the nameserver
// entry gave.
class ProxyBinding {
 public:
  ProxyBinding(std::string proxy_name, std::shared_ptr<ProxyAdapter> adapter);

  const std::string& proxy_name() const noexcept { return *proxy_name_; }
  // A clone of the adapter handle, taken under the read lock.
  std::shared_ptr<ProxyAdapter> adapter() const;
  void set_adapter(std::shared_ptr<ProxyAdapter> adapter);

 private:
  std::shared_ptr<const std::string> proxy_name_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<ProxyAdapter> adapter_;
};

// ---- Client ----------------------------------------------------------------------

struct LookupResult {
  std::vector<IpAddr> addresses;  // A records first, then AAAA, in answer order
  std::uint32_t ttl = 0;          // smallest TTL among them; 0 when empty
  bool no_such_name = false;      // an answer said NXDOMAIN
};

struct DnsClientOptions {
  std::optional<Duration> timeout{};  // absent: the runtime tuning's DNS query timeout
  bool disable_ipv6 = false;          // lookup_ip asks for A only
};

class DnsClient {
 public:
  using Options = DnsClientOptions;

  // Prefer the constructors below; public for std::make_shared.
  DnsClient(DnsTransport transport, Options options);

  static std::shared_ptr<DnsClient> make(DnsTransport transport, Options options = {});
  // A system client with a provider of its own.
  static std::shared_ptr<DnsClient> system(Options options = {});
  static std::shared_ptr<DnsClient> udp(SocketAddr server, Options options = {});
  static std::shared_ptr<DnsClient> tcp(SocketAddr server, Options options = {});
  static std::shared_ptr<DnsClient> rcode(Rcode code, Options options = {});
  // Encrypted upstreams with the shared "dot" and "doh" TLS configurations,
  // no timeout of their own, no binding, IPv6 lookups allowed.
  static std::shared_ptr<DnsClient> dot(SocketAddr server, std::string server_name);
  static std::shared_ptr<DnsClient> doh(SocketAddr server, std::string server_name, std::string path);

  // A client like this one bound to the named proxy (replacing any earlier
  // binding). The transport state (system provider, DoH pools) is shared
  // with this client, and the installed proxy host resolver is carried over.
  std::shared_ptr<DnsClient> with_named_proxy(std::string proxy_name, std::shared_ptr<ProxyAdapter> adapter) const;

  // One question of class IN. Fails with InvalidResponse "invalid query
  // name" for a name that does not parse, UpstreamRcode for a response code
  // other than NOERROR and NXDOMAIN, Timeout when the exchange outlives the
  // timeout. The name is copied before the first suspension.
  Task<ClientResult<Message>> query(std::string name, RecordType type) const;

  // A and (unless disable_ipv6) AAAA concurrently; fails only when every
  // query failed, then with the error of the last one (AAAA).
  Task<ClientResult<LookupResult>> lookup_ip(std::string host) const;

  // "system", "192.0.2.1", "192.0.2.1:5353", "dns.example", "dns.example/resolve",
  // "rcode:Refused", with "#proxy" appended for a bound client.
  std::string upstream_label() const;

  // One exchange without a proxy, no timeout, no decoding.
  Task<ClientResult<Bytes>> direct_exchange(ConstByteSpan query) const;
  // One exchange through `proxy`, with the installed proxy host resolver
  // scoped to it; no timeout, no decoding.
  Task<ClientResult<Bytes>> proxy_exchange(std::shared_ptr<ProxyAdapter> proxy, ConstByteSpan query) const;
  // The dispatch of proxy_exchange by transport kind.
  Task<ClientResult<Bytes>> proxy_exchange_inner(std::shared_ptr<ProxyAdapter> proxy, DialContext ctx,
                                                 ConstByteSpan query) const;

  // The resolver for the proxy's own server name during proxied exchanges.
  void set_proxy_host_resolver(std::shared_ptr<HostResolver> resolver);
  std::shared_ptr<HostResolver> proxy_host_resolver() const;

  const DnsTransport& transport() const noexcept { return transport_; }
  const std::optional<Duration>& timeout() const noexcept { return timeout_; }
  bool disable_ipv6() const noexcept { return disable_ipv6_; }
  const std::shared_ptr<ProxyBinding>& proxy_binding() const noexcept { return proxy_binding_; }
  bool is_encrypted() const noexcept {
    return std::holds_alternative<DotTransport>(transport_) || std::holds_alternative<DohTransport>(transport_);
  }
  // The timeout in force: the client's own, else the runtime tuning's.
  Duration effective_timeout() const;

 private:
  Task<ClientResult<Message>> exchange_with_timeout(std::shared_ptr<ProxyAdapter> proxy, ConstByteSpan query,
                                                    Duration timeout) const;
  Task<ClientResult<Message>> prefer_proxy(std::shared_ptr<ProxyAdapter> proxy, ConstByteSpan query,
                                           Duration timeout) const;

  std::optional<Duration> timeout_;
  DnsTransport transport_;
  std::shared_ptr<ProxyBinding> proxy_binding_;
  mutable std::shared_mutex resolver_mu_;
  std::shared_ptr<HostResolver> proxy_host_resolver_;
  bool disable_ipv6_ = false;
};

// ---- Exchanges through a proxy ---------------------------------------------------
// Each opens one TCP stream through the proxy (DNS over UDP never goes
// through a proxy) and closes it after the one exchange. The answer is
// checked against the query as in the direct exchanges.

// The length-prefixed exchange with `server` over a proxied stream.
Task<ClientResult<Bytes>> proxy_tcp_exchange(std::shared_ptr<ProxyAdapter> proxy, SocketAddr server,
                                             ConstByteSpan query, const DialContext& ctx);

// DNS over TLS through the proxy.
Task<ClientResult<Bytes>> proxy_dot_exchange(std::shared_ptr<ProxyAdapter> proxy, const DotTransport& dot,
                                             ConstByteSpan query, const DialContext& ctx);

// The pinned system servers asked one after another over TCP through the
// proxy; without a pinned list "io: the operating system has no active DNS
// servers" (the resolver library is never used through a proxy).
Task<ClientResult<Bytes>> system_proxy_exchange(Duration timeout, std::shared_ptr<SystemNameserverProvider> provider,
                                                std::shared_ptr<ProxyAdapter> proxy, ConstByteSpan query,
                                                const DialContext& ctx);

}  // namespace quarn::dns
