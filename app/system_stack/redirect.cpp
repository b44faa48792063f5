#include "app/system_stack/redirect.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>


#include <fmt/format.h>

#include "common/asio_glue.h"
#include "common/log.h"
#include "common/sleep.h"

namespace quarn::system_stack {

namespace asio = boost::asio;

namespace {

ChainError chain(const IoError& error) { return ChainError(error.to_string()); }

}  // namespace

RetryTiming RetryTiming::system() {
  RetryTiming t;
  t.now = [] { return std::chrono::steady_clock::now(); };
  t.wait = [](std::chrono::milliseconds d) { return sleep_for(d); };
  return t;
}

BindHooks BindHooks::system() {
  BindHooks h;
  h.bind_socket = [](const SocketAddr& a, bool udp, const std::string& device) {
    return bind_redirect_socket(a, udp, device);
  };
  h.timing = RetryTiming::system();
  return h;
}

Task<Result<UniqueFd, ChainError>> retry_addr_not_available(std::string label, BindAttempt attempt,
                                                            RetryTiming timing) {
  const auto deadline = timing.now() + kBindRetryLimit;
  bool retried = false;
  for (;;) {
    auto bound = attempt();
    if (bound) {
      if (retried) {
        log::emit(log::Level::Debug, kListenerTarget,
                  fmt::format("{} succeeded once the address left the tentative state", label));
      }
      co_return std::move(*bound);
    }
    if (bound.error().kind() != IoErrorKind::AddrNotAvailable) co_return unexpected(chain(bound.error()).context(label));
    if (timing.now() >= deadline) {
      co_return unexpected(chain(bound.error())
                               .context(fmt::format("{} (address still unusable after {}s; duplicate address "
                                                    "detection may not have completed)",
                                                    label, kBindRetryLimit.count())));
    }
    retried = true;
    co_await timing.wait(kBindRetryWait);
  }
}

Task<Result<RedirectSockets, ChainError>> bind_family(BindRequest request, BindHooks hooks) {
  RedirectSockets out;
  out.listen_address = request.listen_address;
  out.alias_address = request.alias_address;
  const SocketAddr address(request.listen_address, 0);
  const std::string text = request.listen_address.to_string();

  auto bind_one = [&](bool udp) -> BindAttempt {
    return [&hooks, address, udp, device = request.device] { return hooks.bind_socket(address, udp, device); };
  };

  // Each task is built before it is awaited: GCC 12 destroys closures and
  // aggregates made inside a co_await expression twice.
  auto binding_tcp =
      retry_addr_not_available(fmt::format("bind system-stack redirect listener on {}", text), bind_one(false), hooks.timing);
  auto tcp = co_await std::move(binding_tcp);
  if (!tcp) co_return unexpected(std::move(tcp).error());
  out.tcp = std::move(*tcp);
  auto tcp_local = local_address(out.tcp.get());
  if (!tcp_local) co_return unexpected(chain(tcp_local.error()).context("read system-stack listener address"));
  out.tcp_port = tcp_local->port();
  if (!request.bind_udp) co_return out;

  // A UDP failure drops `out`, and with it the TCP listener.
  auto binding_udp =
      retry_addr_not_available(fmt::format("bind system-stack UDP redirect socket on {}", text), bind_one(true), hooks.timing);
  auto udp = co_await std::move(binding_udp);
  if (!udp) co_return unexpected(std::move(udp).error());
  out.udp = std::move(*udp);
  auto udp_local = local_address(out.udp.get());
  if (!udp_local) co_return unexpected(chain(udp_local.error()).context("read system-stack UDP socket address"));
  out.udp_port = udp_local->port();
  co_return out;
}

IoResult<UniqueFd> bind_redirect_socket(const SocketAddr& address, bool udp, const std::string& device) {
  const int family = address.is_v6() ? AF_INET6 : AF_INET;
  UniqueFd fd(::socket(family, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Unexpected<IoError>{IoError::last_os_error()};
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return Unexpected<IoError>{IoError::last_os_error()};
  }
  if (family == AF_INET6 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
    return Unexpected<IoError>{IoError::last_os_error()};
  }
  if (!device.empty()) {
    if (device.size() >= IFNAMSIZ) return io_fail(IoErrorKind::InvalidInput, "TUN device name too long: " + device);
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                     static_cast<socklen_t>(device.size() + 1)) != 0) {
      return Unexpected<IoError>{IoError::last_os_error()};
    }
  }
  sockaddr_storage ss{};
  const unsigned len = address.to_sockaddr(ss);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    return Unexpected<IoError>{IoError::last_os_error()};
  }
  if (!udp && ::listen(fd.get(), kRedirectBacklog) != 0) return Unexpected<IoError>{IoError::last_os_error()};
  return fd;
}

IoResult<SocketAddr> local_address(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Unexpected<IoError>{IoError::last_os_error()};
  }
  const auto addr = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
  if (!addr) return io_fail(IoErrorKind::InvalidData, "the socket's local address is not an IP address");
  return *addr;
}

IoResult<void> allow_inbound_through_firewall() { return {}; }

}  // namespace quarn::system_stack
