#pragma once
// DNS over HTTPS (RFC 8484): the query is the body of a POST request, sent
// as one stream of a long-lived HTTP/2 connection shared by every query of
// an upstream, with one-shot HTTP/1.1 exchanges for upstreams that do not
// negotiate HTTP/2. The same pools run over a direct TCP connection or a
// stream dialled through the upstream's named proxy.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/async.h"
#include "common/net.h"
#include "common/proxy.h"
#include "common/resolver.h"
#include "dns/exchange.h"
#include "http/body.h"
#include "http/codec.h"

namespace quarn::dns {

// One upstream's HTTP/2 connection (at most one at a time) and its
// HTTP/1.1-only flag. Defined in doh.cpp.
class DohConnectionPool;

// The pools of one DNS-over-HTTPS client: the direct pool, and the single
// pool for queries through a named proxy, tagged with the proxy object it
// was made for.
class DohRoutePools;

std::shared_ptr<DohRoutePools> make_doh_route_pools();

// The proxied pool of `pools` for `dialer`: the current one when it was made
// for this very adapter object, else a fresh pool that replaces it.
Task<std::shared_ptr<DohConnectionPool>> proxied_pool(std::shared_ptr<DohRoutePools> pools,
                                                      std::shared_ptr<ProxyAdapter> dialer);

// One query straight to the upstream, on the direct pool.
Task<ClientResult<Bytes>> doh_exchange(SocketAddr server, std::shared_ptr<DohRoutePools> pools,
                                       std::string server_name, std::string path,
                                       std::shared_ptr<const transport::GeneralTlsConfig> config,
                                       ConstByteSpan query);

// One query through `dialer` on `pool` (from proxied_pool); new connections
// are dialled with dial_proxy_tcp under `ctx`.
Task<ClientResult<Bytes>> proxy_doh_exchange(SocketAddr server, std::shared_ptr<DohConnectionPool> pool,
                                             std::shared_ptr<ProxyAdapter> dialer, DialContext ctx,
                                             std::string server_name, std::string path,
                                             std::shared_ptr<const transport::GeneralTlsConfig> config,
                                             ConstByteSpan query);

// The HTTP authority: "[v6]" for an IPv6 literal, the host text otherwise,
// followed by ":port" unless the port is 443.
std::string doh_authority(std::string_view host, std::uint16_t port);

// Lowest index at which the four pattern bytes occur in `data`.
std::optional<std::size_t> find_subseq(ConstByteSpan data, ConstByteSpan pattern);

// "application/dns-message" before any ";", trimmed, ignoring ASCII case.
bool is_dns_message_content_type(std::string_view value) noexcept;

// The largest answer body either HTTP version accepts, and the largest
// HTTP/1.1 response head (and trailer section).
inline constexpr std::size_t kDohMaxBody = 65535;
inline constexpr std::size_t kDohMaxHttp1Head = 16384;

// The direct pool of `pools`.
std::shared_ptr<DohConnectionPool> doh_direct_pool(const DohRoutePools& pools);
// The id of the HTTP/2 connection the pool holds now, if any.
std::optional<std::uint64_t> doh_pooled_connection_id(DohConnectionPool& pool);
// Whether the pool found an upstream without HTTP/2 and only speaks HTTP/1.1.
bool doh_http11_only(const DohConnectionPool& pool) noexcept;
// Empties the pool's connection slot when it holds connection `connection_id`.
void invalidate_sender(DohConnectionPool& pool, std::uint64_t connection_id);

// The HTTP/1.1 answer to one DoH POST, parsed as its bytes arrive. The head
// ends at the first CR LF CR LF and must be UTF-8; the status is the second
// token of the first line; a content-type line must name a DNS message. The
// body follows Transfer-Encoding: chunked, else Content-Length, else runs
// to the end of the stream. Errors are InvalidResponse with the reasons
// "doh: missing header terminator", "doh: bad headers", "doh: empty
// response", "doh: non-200 status", "doh: invalid content-type", "doh:
// response head too large", "doh: response body too large", "doh: invalid
// content-length", "doh: invalid chunked body", "doh: truncated response body".
// The network path reads the same answer through http::BufferedConn and the
// shared head and body readers, judging the head and body the same way.
class DohHttp1Response {
 public:
  enum class State : std::uint8_t { NeedMore, Done, Failed };

  // Takes the next bytes of the stream.
  State feed(ConstByteSpan data);
  // The stream ended.
  State finish();

  State state() const noexcept { return state_; }
  // For Failed.
  const ClientError& error() const noexcept { return error_; }
  // For Done.
  Bytes take_body() { return std::move(body_); }

 private:
  State fail(std::string reason);
  State advance();

  State state_ = State::NeedMore;
  bool head_done_ = false;
  Bytes pending_;               // received, not yet consumed
  std::size_t scanned_ = 0;     // head bytes already searched for a line end
  quarn::http::BodyDecoder decoder_{quarn::http::BodyFraming{}, kDohMaxBody};
  Bytes body_;
  ClientError error_;
};

}  // namespace quarn::dns
