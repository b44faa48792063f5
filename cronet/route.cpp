// Request routes, their registry and ports, the dialers Cronet calls and
// the REALITY registrations of routes.

#include "cronet/route.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/dial.h"
#include "common/log.h"
#include "common/resolver.h"
#include "transport/reality_registry.h"

namespace quarn::cronet {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t kConnectionFailed = -104;
constexpr std::chrono::seconds kConnectDeadline{5};

namespace {

bool is_route_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Ports: fresh ones from 10000 to 65535 first, then ended routes' ports
// whose quarantine has passed, oldest first.
struct PortPool {
  std::mutex mutex;
  std::uint32_t next = 10000;
  std::deque<std::pair<std::uint16_t, Clock::time_point>> resting;
  std::chrono::milliseconds quarantine{std::chrono::minutes(10)};
};

PortPool& ports() {
  static auto* p = new PortPool();  // outlives every route, even at exit
  return *p;
}

std::optional<std::uint16_t> take_port() {
  auto& p = ports();
  std::lock_guard lock(p.mutex);
  if (p.next <= 65535) return static_cast<std::uint16_t>(p.next++);
  const auto now = Clock::now();
  const auto rested = std::find_if(p.resting.begin(), p.resting.end(), [now](const auto& r) { return r.second <= now; });
  if (rested == p.resting.end()) return std::nullopt;
  const std::uint16_t port = rested->first;
  p.resting.erase(rested);
  return port;
}

void rest_port(std::uint16_t port) {
  auto& p = ports();
  std::lock_guard lock(p.mutex);
  p.resting.emplace_back(port, Clock::now() + p.quarantine);
}

struct RouteRegistry {
  std::mutex mutex;
  std::map<std::uint16_t, std::weak_ptr<RequestRoute::Inner>> routes;
  std::function<void(const std::string&)> end_hook;
};

RouteRegistry& route_registry() {
  static auto* r = new RouteRegistry();  // outlives every route, even at exit
  return *r;
}

std::string route_url(const std::string& server_name, std::uint16_t port) {
  const auto ip = IpAddr::parse(server_name);
  if (ip && ip->is_v6()) return fmt::format("https://[{}]:{}/", server_name, port);
  return fmt::format("https://{}:{}/", server_name, port);
}

std::int32_t net_error_of_connect(const IoError& e) {
  switch (e.kind()) {
    case IoErrorKind::ConnectionRefused: return -102;
    case IoErrorKind::HostUnreachable:
    case IoErrorKind::NetworkUnreachable:
    case IoErrorKind::AddrNotAvailable: return -109;
    case IoErrorKind::TimedOut: return -118;
    default: return kConnectionFailed;
  }
}

}  // namespace

struct RequestRoute::Inner {
  std::string server_name;
  RouteDialer dialer;
  std::optional<SocketAddr> udp_target;
  bool reality = false;
  std::uint16_t port = 0;

  ~Inner() {
    std::function<void(const std::string&)> hook;
    {
      auto& r = route_registry();
      std::lock_guard lock(r.mutex);
      if (auto it = r.routes.find(port); it != r.routes.end() && it->second.expired()) r.routes.erase(it);
      hook = r.end_hook;
    }
    const std::string url = route_url(server_name, port);
    dialer = nullptr;
    if (reality) {
      if (auto cleared = set_reality_for_authority(server_name, port, nullptr); !cleared) {
        log::emit(log::Level::Error, kLogTarget, "failed to clear Cronet REALITY authority entry",
                  {log::field("sni", server_name), log::field("port", port),
                   log::field("error", cleared.error().display())});
      }
    }
    if (hook) hook(url);
    rest_port(port);
  }
};

Result<RequestRoute, CronetError> RequestRoute::create(std::string server_name, RouteDialer dialer,
                                                       std::optional<SocketAddr> udp_target,
                                                       const CronetRealityParams* reality) {
  if (server_name.empty()) return unexpected(CronetError::config("server_name must not be empty"));
  for (const char c : server_name) {
    if (is_route_space(c)) return unexpected(CronetError::config("server_name must not contain whitespace"));
  }
  const auto port = take_port();
  if (!port) return unexpected(CronetError::route_exhausted());
  if (reality != nullptr) {
    if (reality->short_id.size() > 8) {
      rest_port(*port);
      return unexpected(CronetError::config("REALITY short-id must be at most 8 bytes"));
    }
    if (auto registered = set_reality_for_authority(server_name, *port, reality); !registered) {
      rest_port(*port);
      return unexpected(std::move(registered).error());
    }
  }
  auto inner = std::make_shared<Inner>();
  inner->server_name = std::move(server_name);
  inner->dialer = std::move(dialer);
  inner->udp_target = udp_target;
  inner->reality = reality != nullptr;
  inner->port = *port;
  {
    auto& r = route_registry();
    std::lock_guard lock(r.mutex);
    r.routes[*port] = inner;
  }
  return RequestRoute(std::move(inner));
}

std::string RequestRoute::url() const { return route_url(inner_->server_name, inner_->port); }
std::uint16_t RequestRoute::port() const noexcept { return inner_->port; }
const std::string& RequestRoute::server_name() const noexcept { return inner_->server_name; }
const std::optional<SocketAddr>& RequestRoute::udp_target() const noexcept { return inner_->udp_target; }
const RouteDialer& RequestRoute::dialer() const noexcept { return inner_->dialer; }

std::optional<RequestRoute> request_route(std::uint16_t port) {
  auto& r = route_registry();
  std::lock_guard lock(r.mutex);
  auto it = r.routes.find(port);
  if (it == r.routes.end()) return std::nullopt;
  if (auto live = it->second.lock()) return RequestRoute(std::move(live));
  r.routes.erase(it);
  return std::nullopt;
}

void set_route_end_hook(std::function<void(const std::string& url)> hook) {
  auto& r = route_registry();
  std::lock_guard lock(r.mutex);
  r.end_hook = std::move(hook);
}

void set_route_port_quarantine(std::chrono::milliseconds quarantine) {
  auto& p = ports();
  std::lock_guard lock(p.mutex);
  p.quarantine = quarantine;
}

Result<void, CronetError> set_reality_for_authority(const std::string& host, std::uint16_t port,
                                                    const CronetRealityParams* params) {
  if (host.find('\0') != std::string::npos) return unexpected(CronetError::config("REALITY server name contains NUL"));
  int ok = 0;
  if (params != nullptr) {
    const std::uint32_t version = kCronetRealityClientVersion;
    ok = set_reality_config_for_authority(host.c_str(), port, params->public_key.data(),
                                          params->short_id.empty() ? nullptr : params->short_id.data(),
                                          params->short_id.size(), &version);
  } else {
    ok = set_reality_config_for_authority(host.c_str(), port, nullptr, nullptr, 0, nullptr);
  }
  if (ok != 1) return unexpected(CronetError::reality_registration(fmt::format("{}:{}", host, port)));
  return {};
}

Task<std::int32_t> connect_tcp_socket(std::vector<SocketAddr> candidates) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, kConnectDeadline);
  auto raced = co_await (connect_tcp_candidates(std::move(candidates)) ||
                         deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) co_return -118;
  auto& socket = std::get<0>(raced);
  if (!socket) co_return net_error_of_connect(socket.error());
  boost::system::error_code ec;
  socket->non_blocking(true, ec);
  if (ec) co_return kConnectionFailed;
  co_return static_cast<std::int32_t>(socket->release());
}

RouteDialer RequestRoute::direct(std::string host, std::uint16_t port) {
  return [host = std::move(host), port](std::string, std::uint16_t) -> Task<std::int32_t> {
    auto addresses = co_await resolve_proxy_host_all(DialContext{}, host, port);
    if (!addresses || addresses->empty()) co_return -105;
    co_return co_await connect_tcp_socket(std::move(*addresses));
  };
}

Task<std::int32_t> dial_route(std::string, std::uint16_t port) {
  auto route = request_route(port);
  if (!route) co_return kConnectionFailed;
  // The route stays alive until its dialer has answered.
  const RouteDialer dialer = route->dialer();
  if (!dialer) co_return kConnectionFailed;
  co_return co_await dialer("127.0.0.1", port);
}

extern "C" void custom_tcp_dialer(void* context, const char* ip, std::uint16_t port, void (*complete)(void*, int),
                                  void* completion_context) {
  if (complete == nullptr) return;
  auto* ctx = static_cast<TcpDialerContext*>(context);
  if (ctx == nullptr || ip == nullptr || !ctx->dial) {
    complete(completion_context, kConnectionFailed);
    return;
  }
  try {
    asio::co_spawn(ctx->executor, ctx->dial(c_string_lossy(ip), port),
                   [complete, completion_context](std::exception_ptr e, std::int32_t result) {
                     complete(completion_context, e ? kConnectionFailed : result);
                   });
  } catch (...) {
    complete(completion_context, kConnectionFailed);
  }
}

extern "C" int request_route_udp_dialer(void*, const char*, std::uint16_t port, char* local_ip,
                                        std::uint16_t* local_port) {
  std::optional<SocketAddr> target;
  if (auto route = request_route(port)) target = route->udp_target();
  if (!target || local_ip == nullptr || local_port == nullptr) return kConnectionFailed;
  const int family = target->ip().is_v6() ? AF_INET6 : AF_INET;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return kConnectionFailed;
  auto fail_closed = [fd] {
    ::close(fd);
    return kConnectionFailed;
  };
  if (auto protector = installed_protector()) {
    if (!protector->protect(fd)) return fail_closed();
  }
  sockaddr_storage dest{};
  const socklen_t dest_len = target->to_sockaddr(dest);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&dest), dest_len) != 0) return fail_closed();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)) return fail_closed();
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return fail_closed();
  const auto addr = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&local));
  if (!addr) return fail_closed();
  const std::string text = addr->ip().to_string();
  if (text.size() + 1 > 40) return fail_closed();
  std::memcpy(local_ip, text.c_str(), text.size() + 1);
  *local_port = addr->port();
  return fd;
}

}  // namespace quarn::cronet
