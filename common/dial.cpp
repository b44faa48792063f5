/*
 * Opens sockets, protects them and connects or binds them, after turning host names into
 * addresses. Process-wide slots hold the protector and the resolvers; readers take a shared copy,
 * so a replaced object lives on until its last user lets go. A TCP dial by name resolves first,
 * then races or walks the candidates, and both ways share start_connect for the setup and
 * connect_outcome for the verdict. UDP binds meet in open_udp. Work that suspends is wrapped in
 * errors_as_values, so a cancelled wait comes back as an error value. The order on a socket
 * matters: create, protect, then connect or bind.
 */
#include "common/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "common/asio_glue.h"
#include "common/blocking.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/tuning.h"

// Linux has no SO_NOSIGPIPE: sockets here are created close-on-exec, and
// SIGPIPE is kept off by the send path instead (Asio passes MSG_NOSIGNAL on
// every socket send on Linux; the writes that cannot, common/sigpipe.h).

namespace quarn {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// ---- Slots ----------------------------------------------------------------

template <class T>
class Slot {
 public:
  // The copy gives the caller its own share of the object, so a set() that runs right after does
  // not invalidate what the caller holds.
  std::shared_ptr<T> get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(std::shared_ptr<T> value) {
    {
      std::unique_lock lock(mutex_);
      // A swap, not an assignment: the old value moves into the parameter, which outlives the
      // inner block. Assigning could run the old object's destructor with the lock held, and a
      // destructor that touched this slot would then deadlock.
      value_.swap(value);
    }
    // The previous value, if this was its last owner, is destroyed here,
    // outside the lock.
  }

 private:
  mutable std::shared_mutex mutex_;
  // Null means that nothing is installed; get() passes the null on and callers test for it.
  std::shared_ptr<T> value_;
};

// The slot is a function-local static, built on first use (thread-safe by the language rules), so
// code that runs during static initialisation of another unit can already use it. The same holds
// for the two slots below.
Slot<const SocketProtector>& protector_slot() {
  static Slot<const SocketProtector> slot;
  return slot;
}
Slot<HostResolver>& resolver_slot() {
  static Slot<HostResolver> slot;
  return slot;
}
Slot<HostResolver>& proxy_server_resolver_slot() {
  static Slot<HostResolver> slot;
  return slot;
}

constinit std::atomic<bool> g_tcp_concurrent{false};
// Held as the enum's underlying byte; find_process_mode() checks the range when it converts back.
constinit std::atomic<std::uint8_t> g_find_process_mode{static_cast<std::uint8_t>(FindProcessMode::Strict)};
constinit std::atomic<bool> g_unified_delay{true};

// ---- Helpers --------------------------------------------------------------

// Turns the exception with which Asio ends an await in a cancelled coroutine
// into the error value that the operations here return.
template <class T>
Task<IoResult<T>> errors_as_values(Task<IoResult<T>> inner) {
  // Catches system_error alone; exceptions of other types pass through to the awaiting coroutine.
  try {
    co_return co_await std::move(inner);
  } catch (const boost::system::system_error& e) {
    co_return Unexpected<IoError>{io_error_from(e.code())};
  }
}

IoError no_address(const std::string& host, std::uint16_t port) {
  return IoError(IoErrorKind::InvalidInput, fmt::format("resolve: no address for {}:{}", host, port));
}

// The system resolver. Blocking: only ever called on the blocking pool.
// Returns the addresses in the system's order, possibly none.
IoResult<std::vector<SocketAddr>> system_lookup(const std::string& host, std::uint16_t port) {
  // c_str() ends at the first NUL, so without this check a name such as "a\0b" would be looked up
  // as "a".
  if (host.find('\0') != std::string::npos) {
    return io_fail(IoErrorKind::InvalidInput, "host name contains a NUL byte");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing an address once per type. UDP binds use
  // the result too, which works because just the address is taken from it.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // No service name is passed, so the returned addresses carry no port; the loop below fills it
  // in.
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means that the real reason is in errno, which has to be read before another call
    // can overwrite it. With errno at 0 there is nothing to report from it, and the general
    // message below is used.
    if (rc == EAI_SYSTEM) {
      int err = errno;
      if (err != 0) return io_fail_errno(err);
    }
    return io_fail(IoErrorKind::Other, fmt::format("failed to lookup address information: {}", ::gai_strerror(rc)));
  }
  std::vector<SocketAddr> out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    // Entries that from_sockaddr cannot convert are skipped, which is one way for the list to end
    // up empty without an error.
    if (auto sa = SocketAddr::from_sockaddr(p->ai_addr)) {
      sa->set_port(port);
      out.push_back(*sa);
    }
  }
  ::freeaddrinfo(res);
  return out;
}

// Not a coroutine: the lookup function is built here and handed over whole.
Task<IoResult<std::vector<SocketAddr>>> system_lookup_async(std::string host, std::uint16_t port) {
  // The closure owns its copy of the host, because the lookup does not run within this call's
  // lifetime.
  return run_blocking([host = std::move(host), port] { return system_lookup(host, port); });
}

// The protector for a socket towards `destination`: none for loopback or when
// none is installed, else the one for_destination names, else the installed.
std::shared_ptr<const SocketProtector> protector_for(const IpAddr& destination) {
  if (destination.is_loopback()) return nullptr;
  auto installed = installed_protector();
  if (!installed) return nullptr;
  if (auto specific = installed->for_destination(destination)) return specific;
  return installed;
}

// A null protector means that the socket was not protected, and the error then goes back as it
// came.
IoError maybe_tag(IoError error, const SocketProtector* protector) {
  return protector ? tag_protected_error(error, *protector) : error;
}

int family_of(const SocketAddr& addr) noexcept { return addr.is_v4() ? AF_INET : AF_INET6; }

// Hands a descriptor made non-blocking to the event loop.
template <class Socket, class Protocol>
IoResult<Socket> adopt(const asio::any_io_executor& ex, const Protocol& protocol, UniqueFd& fd) {
  auto socket = adopt_nonblocking<Socket>(ex, protocol, fd.get());
  // On success the socket owns the descriptor, so `fd` has to let go or it would be closed twice.
  // On failure `fd` keeps it.
  if (socket) fd.release();
  return socket;
}

// ---- TCP ------------------------------------------------------------------

struct StartedConnect {
  tcp::socket socket;
  std::shared_ptr<const SocketProtector> protector;  // null: unprotected
};

// The synchronous half of a connect: socket, protect, non-blocking, connect
// start. Succeeds with the connect under way (or already done).
IoResult<StartedConnect> start_connect(const asio::any_io_executor& ex, const SocketAddr& destination) {
  auto protector = protector_for(destination.ip());
  const int family = family_of(destination);
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return Unexpected<IoError>{IoError::last_os_error()};
  // Has to precede connect(), which picks the route and source address; protecting the socket
  // afterwards would come too late for the first packet.
  if (protector) {
    if (auto r = protector->protect(fd.get()); !r) {
      return Unexpected<IoError>{tag_protected_error(r.error(), *protector)};
    }
  }
  auto socket = adopt<tcp::socket>(ex, family == AF_INET ? tcp::v4() : tcp::v6(), fd);
  if (!socket) return Unexpected<IoError>{std::move(socket).error()};
  sockaddr_storage ss;
  unsigned len = destination.to_sockaddr(ss);
  // On a non-blocking TCP socket this normally returns -1 with EINPROGRESS. A return of 0 is
  // handled the same way by the callers: the socket is then writable at once and SO_ERROR reads 0.
  if (::connect(socket->native_handle(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    IoError e = IoError::last_os_error();
    // The untagged error is tested, since tagging drops the OS error number by which EINPROGRESS
    // is recognised. On a real failure the local socket closes on return.
    if (!connect_is_pending(e)) return Unexpected<IoError>{maybe_tag(std::move(e), protector.get())};
  }
  return StartedConnect{std::move(*socket), std::move(protector)};
}

// Reads the outcome of a connect that has become writable.
IoResult<void> connect_outcome(tcp::socket& socket, const SocketProtector* protector) {
  // Reading SO_ERROR also clears it, so the outcome can be read once per connect; a second call on
  // a refused socket would report success.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    return Unexpected<IoError>{IoError::last_os_error()};
  }
  if (err == 0) return {};
  return Unexpected<IoError>{maybe_tag(IoError::from_errno(err), protector)};
}

Task<IoResult<tcp::socket>> connect_tcp_impl(SocketAddr destination) {
  auto ex = co_await asio::this_coro::executor;
  auto started = start_connect(ex, destination);
  if (!started) co_return Unexpected<IoError>{std::move(started).error()};
  // Refers into `started`, which stays in the coroutine frame across the wait together with the
  // protector whose label may be needed afterwards.
  tcp::socket& socket = started->socket;

  // The socket turns writable when the connect succeeds and also when it fails, so completion of
  // the wait says nothing about the result; connect_outcome decides. as_tuple delivers a failed or
  // cancelled wait as `ec` instead of throwing.
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Unexpected<IoError>{io_error_from(ec)};
  if (auto r = connect_outcome(socket, started->protector.get()); !r) co_return Unexpected<IoError>{r.error()};
  co_return std::move(socket);
}

// One attempt of a concurrent race.
struct RaceAttempt {
  tcp::socket socket;
  std::shared_ptr<const SocketProtector> protector;
  // Set when the wait failed or was cancelled, or when the connect itself failed; empty after a
  // success.
  std::optional<IoError> error;
};

// All candidates at once, inside the calling coroutine: the connects are
// started in list order, then one parallel group waits for the sockets to
// become writable. An attempt succeeds when its socket is writable with no
// pending error; the first success cancels the other waits, and the losing
// sockets close when the attempts go out of scope.
Task<IoResult<tcp::socket>> connect_race(std::vector<SocketAddr> candidates) {
  auto ex = co_await asio::this_coro::executor;

  // Failures while starting happen before any wait completes, so they are
  // the earliest errors in time.
  std::optional<IoError> last_error;
  std::vector<RaceAttempt> attempts;
  attempts.reserve(candidates.size());
  for (const SocketAddr& candidate : candidates) {
    auto started = start_connect(ex, candidate);
    if (!started) {
      // A candidate that cannot even start does not end the race; its error is kept in case no
      // attempt gets under way.
      last_error = std::move(started).error();
      continue;
    }
    attempts.push_back(RaceAttempt{std::move(started->socket), std::move(started->protector), std::nullopt});
  }
  // Has to be settled before the group is built, as a group without operations would have no
  // result to give.
  if (attempts.empty()) {
    if (last_error) co_return Unexpected<IoError>{std::move(*last_error)};
    co_return io_fail(IoErrorKind::InvalidInput, "no connection attempts");
  }

  // `attempts` is not resized from here on, so the references stay valid.
  auto wait_attempt = [](RaceAttempt& a) {
    // asio::deferred makes this a description of the wait; nothing runs until the group is
    // awaited. The inner handler holds a reference to `a`, so the attempt must stay in place until
    // the group completes.
    return a.socket.async_wait(tcp::socket::wait_write, asio::deferred([&a](boost::system::error_code ec) {
      if (ec) {
        a.error = io_error_from(ec);
      } else if (auto r = connect_outcome(a.socket, a.protector.get()); !r) {
        a.error = std::move(r).error();
        // The group judges by `ec` alone. Left clear, a refused connect would count as the first
        // success and cancel attempts that could still get through.
        ec = asio::error::connection_refused;  // any failure: the attempt's own error is in `a.error`
      }
      return asio::deferred.values(ec);
    }));
  };
  // The waits come from one lambda and so share one type, which lets a vector of them form a group
  // whose size is known at run time. The argument inside decltype is not evaluated.
  std::vector<decltype(wait_attempt(attempts.front()))> waits;
  waits.reserve(attempts.size());
  for (RaceAttempt& a : attempts) waits.push_back(wait_attempt(a));

  auto group = asio::experimental::make_parallel_group(std::move(waits));
  // The group completes after all its operations have ended, the cancelled ones included, so no
  // handler still refers to `attempts` afterwards. `order` lists attempt indexes by completion,
  // while `results` is indexed by attempt.
  auto [order, results] = co_await group.async_wait(asio::experimental::wait_for_one_success(), asio::use_awaitable);

  // Two attempts may both succeed if the second was ready before its cancellation took effect;
  // walking in completion order picks the earlier. With order {2, 0, 1}, an error in results[2]
  // and none in results[0], the socket of attempt 0 is returned.
  for (std::size_t idx : order) {
    if (!results[idx]) co_return std::move(attempts[idx].socket);
  }
  // Reached when every attempt failed. Later completions overwrite earlier ones, and the errors
  // from starting, which are older still, are replaced too.
  for (std::size_t idx : order) {
    if (attempts[idx].error) last_error = attempts[idx].error;
  }
  if (last_error) co_return Unexpected<IoError>{std::move(*last_error)};
  co_return io_fail(IoErrorKind::InvalidInput, "no connection attempts");
}

// The list must not be empty: the final return dereferences last_error, which is set by a failed
// candidate. connect_tcp_candidates turns an empty list away first.
Task<IoResult<tcp::socket>> connect_sequential(std::vector<SocketAddr> candidates) {
  std::optional<IoError> last_error;
  for (const SocketAddr& candidate : candidates) {
    auto r = co_await connect_tcp(candidate);
    if (r) co_return r;
    last_error = std::move(r).error();
    // A cancelled caller stops the walk; the cancellation is not a failure
    // of the candidate.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) break;
  }
  co_return Unexpected<IoError>{std::move(*last_error)};
}

Task<IoResult<tcp::socket>> connect_tcp_proxy_host_impl(std::shared_ptr<HostResolver> resolver, std::string host,
                                                        std::uint16_t port) {
  auto addrs = co_await resolve_addrs_with(std::move(resolver), std::move(host), port);
  if (!addrs) co_return Unexpected<IoError>{std::move(addrs).error()};
  // Resolution gives a non-empty list on success, so the connect step has at least one address to
  // try.
  co_return co_await connect_tcp_candidates(std::move(*addrs));
}

// ---- UDP ------------------------------------------------------------------

IoResult<udp::socket> open_udp(const asio::any_io_executor& ex, const SocketAddr& addr,
                               const SocketProtector* protector, V6Only v6_only) {
  int family = family_of(addr);
  UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd) return Unexpected<IoError>{IoError::last_os_error()};
  if (family == AF_INET6) {
    // Set explicitly both ways, because the default comes from a system setting, and before
    // bind(), after which Linux refuses the change.
    const int only = v6_only == V6Only::Yes ? 1 : 0;
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) {
      return Unexpected<IoError>{IoError::last_os_error()};
    }
  }
  // Comes before bind() so that the socket is already tied to its interface when it takes its
  // address.
  if (protector) {
    if (auto r = protector->protect(fd.get()); !r) return Unexpected<IoError>{tag_protected_error(r.error(), *protector)};
  }
  sockaddr_storage ss;
  unsigned len = addr.to_sockaddr(ss);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    return Unexpected<IoError>{maybe_tag(IoError::last_os_error(), protector)};
  }
  return adopt<udp::socket>(ex, family == AF_INET ? udp::v4() : udp::v6(), fd);
}

// What a bind address stands for: itself, the parsed text, or the system
// resolver's answer for "host:port".
Task<IoResult<std::vector<SocketAddr>>> bind_addresses(BindAddr bind) {
  if (const SocketAddr* addr = bind.addr()) co_return std::vector<SocketAddr>{*addr};
  // The variant holds an address or a text, and the address case has returned above, so text() is
  // not null here.
  std::string text = *bind.text();
  if (auto addr = SocketAddr::parse(text)) co_return std::vector<SocketAddr>{*addr};
  // The last colon splits host from port: "localhost:5353" gives "localhost" and "5353". Numeric
  // forms such as "[::]:0" were meant for the parse above and do not depend on this split.
  auto colon = text.rfind(':');
  if (colon == std::string::npos) co_return io_fail(IoErrorKind::InvalidInput, "invalid socket address");
  std::string_view port_text = std::string_view(text).substr(colon + 1);
  std::uint32_t port = 0;
  // Five digits reach at most 99999, so the sum fits and "70000" is caught by the range check
  // below. A longer text is already refused here, and a wrapped unsigned sum in the loop has no
  // effect on the result.
  bool port_ok = !port_text.empty() && port_text.size() <= 5;
  for (char c : port_text) {
    if (c < '0' || c > '9') {
      port_ok = false;
      break;
    }
    port = port * 10 + std::uint32_t(c - '0');
  }
  if (!port_ok || port > 65535) co_return io_fail(IoErrorKind::InvalidInput, "invalid port value");
  co_return co_await system_lookup_async(text.substr(0, colon), static_cast<std::uint16_t>(port));
}

Task<IoResult<udp::socket>> bind_udp_with(BindAddr bind, std::shared_ptr<const SocketProtector> protector,
                                          V6Only v6_only) {
  auto ex = co_await asio::this_coro::executor;
  auto addrs = co_await bind_addresses(std::move(bind));
  if (!addrs) co_return Unexpected<IoError>{std::move(addrs).error()};

  // Without a protector a failed address leads on to the next one; with one, the first address
  // alone is used and its failure is final.
  if (!protector) {
    std::optional<IoError> last_error;
    for (const SocketAddr& addr : *addrs) {
      auto r = open_udp(ex, addr, nullptr, v6_only);
      if (r) co_return r;
      last_error = std::move(r).error();
    }
    // No error here means that the loop had nothing to try, which gets a message of its own.
    if (last_error) co_return Unexpected<IoError>{std::move(*last_error)};
    co_return io_fail(IoErrorKind::InvalidInput, "could not resolve to any address");
  }

  if (addrs->empty()) co_return io_fail(IoErrorKind::InvalidInput, "bind_udp: no address resolved");
  // The call finishes without suspending, and this coroutine's own share keeps the protector alive
  // through it.
  co_return bind_udp_protected(ex, addrs->front(), *protector, v6_only);
}

}  // namespace

// ---- Slots and switches ---------------------------------------------------

void set_protector(std::shared_ptr<const SocketProtector> protector) { protector_slot().set(std::move(protector)); }
std::shared_ptr<const SocketProtector> installed_protector() { return protector_slot().get(); }

void set_resolver(std::shared_ptr<HostResolver> resolver) { resolver_slot().set(std::move(resolver)); }
std::shared_ptr<HostResolver> installed_resolver() { return resolver_slot().get(); }

void set_proxy_server_resolver(std::shared_ptr<HostResolver> resolver) {
  proxy_server_resolver_slot().set(std::move(resolver));
}
std::shared_ptr<HostResolver> proxy_server_resolver() { return proxy_server_resolver_slot().get(); }
void clear_proxy_server_host_resolver() { proxy_server_resolver_slot().set(nullptr); }

// Relaxed order is enough, as the flag stands alone and publishes no other data.
void set_tcp_concurrent(bool on) noexcept { g_tcp_concurrent.store(on, std::memory_order_relaxed); }
bool tcp_concurrent() noexcept { return g_tcp_concurrent.load(std::memory_order_relaxed); }

std::optional<FindProcessMode> parse_find_process_mode(std::string_view text) noexcept {
  if (text == "strict") return FindProcessMode::Strict;
  if (text == "always") return FindProcessMode::Always;
  if (text == "off") return FindProcessMode::Off;
  return std::nullopt;
}

std::string_view find_process_mode_name(FindProcessMode mode) noexcept {
  switch (mode) {
    case FindProcessMode::Strict: return "strict";
    case FindProcessMode::Always: return "always";
    case FindProcessMode::Off: return "off";
  }
  // Reached for a value outside the three enumerators, which a cast can produce;
  // find_process_mode() falls back to Strict in the same way.
  return "strict";
}

void set_find_process_mode(FindProcessMode mode) noexcept {
  g_find_process_mode.store(static_cast<std::uint8_t>(mode), std::memory_order_relaxed);
}
FindProcessMode find_process_mode() noexcept {
  std::uint8_t v = g_find_process_mode.load(std::memory_order_relaxed);
  // A stored byte above Off, for example 3, reads as Strict, so callers always get a declared
  // enumerator.
  return v <= static_cast<std::uint8_t>(FindProcessMode::Off) ? static_cast<FindProcessMode>(v)
                                                              : FindProcessMode::Strict;
}

void set_unified_delay(bool on) noexcept { g_unified_delay.store(on, std::memory_order_relaxed); }
bool unified_delay() noexcept { return g_unified_delay.load(std::memory_order_relaxed); }

// ---- Resolution -----------------------------------------------------------

std::shared_ptr<HostResolver> host_resolver_for(const DialContext& ctx) {
  if (ctx.scoped_resolver) return ctx.scoped_resolver;
  // May be null, in which case resolve_addrs_impl turns to the system resolver.
  return installed_resolver();
}

std::shared_ptr<HostResolver> proxy_host_resolver_for(const DialContext& ctx) {
  if (ctx.scoped_resolver) return ctx.scoped_resolver;
  // One read serves both the test and the result, so a clear in between cannot turn the answer
  // into null.
  if (auto r = proxy_server_resolver()) return r;
  return installed_resolver();
}

namespace {

Task<IoResult<std::vector<SocketAddr>>> resolve_addrs_impl(std::shared_ptr<HostResolver> resolver, std::string host,
                                                           std::uint16_t port) {
  // A literal address needs no lookup: it returns before a resolver is asked and before the
  // warning below can be logged.
  if (auto ip = IpAddr::parse(host)) co_return std::vector<SocketAddr>{SocketAddr(*ip, port)};

  if (resolver) {
    auto answer = co_await resolver->resolve_all(host);
    // A failing resolver ends the resolution; the system resolver is used when none was given, not
    // as a second try.
    if (!answer) co_return Unexpected<IoError>{std::move(answer).error()};
    if (answer->empty()) co_return Unexpected<IoError>{no_address(host, port)};
    std::vector<SocketAddr> out;
    out.reserve(answer->size());
    // Keeps the resolver's order, which is the order in which candidates are later started or
    // tried.
    for (const IpAddr& ip : *answer) out.emplace_back(ip, port);
    co_return out;
  }

  if (installed_protector()) {
    log::emit(log::Level::Warn, kSocketProtectTarget,
              "resolve: protector installed but no HostResolver \u2014 falling back to system resolver, which may "
              "loop DNS through the VPN",
              {{"host", host}});
  }
  // The host is copied, not moved, because the message for an empty answer still needs it.
  auto addrs = co_await system_lookup_async(host, port);
  if (!addrs) co_return Unexpected<IoError>{std::move(addrs).error()};
  if (addrs->empty()) co_return Unexpected<IoError>{no_address(host, port)};
  co_return addrs;
}

Task<IoResult<SocketAddr>> first_of(Task<IoResult<std::vector<SocketAddr>>> all) {
  auto addrs = co_await std::move(all);
  if (!addrs) co_return Unexpected<IoError>{std::move(addrs).error()};
  // front() relies on the rule that resolve_addrs_impl keeps: a successful answer holds at least
  // one address.
  co_return addrs->front();
}

}  // namespace

Task<IoResult<std::vector<SocketAddr>>> resolve_addrs_with(std::shared_ptr<HostResolver> resolver, std::string host,
                                                           std::uint16_t port) {
  // An ordinary function, not a coroutine: the arguments move straight into the inner coroutine's
  // frame, so nothing refers back to the caller's stack.
  return errors_as_values(resolve_addrs_impl(std::move(resolver), std::move(host), port));
}

Task<IoResult<std::vector<SocketAddr>>> resolve_host_all(const DialContext& ctx, std::string host, std::uint16_t port) {
  return resolve_addrs_with(host_resolver_for(ctx), std::move(host), port);
}

Task<IoResult<SocketAddr>> resolve_host(const DialContext& ctx, std::string host, std::uint16_t port) {
  return first_of(resolve_host_all(ctx, std::move(host), port));
}

Task<IoResult<std::vector<SocketAddr>>> resolve_proxy_host_all(const DialContext& ctx, std::string host,
                                                               std::uint16_t port) {
  return resolve_addrs_with(proxy_host_resolver_for(ctx), std::move(host), port);
}

Task<IoResult<SocketAddr>> resolve_proxy_host(const DialContext& ctx, std::string host, std::uint16_t port) {
  return first_of(resolve_proxy_host_all(ctx, std::move(host), port));
}

// ---- TCP ------------------------------------------------------------------

Task<IoResult<tcp::socket>> connect_tcp(SocketAddr destination) { return errors_as_values(connect_tcp_impl(destination)); }

Task<IoResult<tcp::socket>> connect_tcp_candidates(std::vector<SocketAddr> candidates) {
  if (candidates.empty()) {
    // The lambda must stay without captures. Its closure is a temporary that dies with this return
    // statement, while the coroutine may run later, and captured values would dangle.
    return errors_as_values([]() -> Task<IoResult<tcp::socket>> {
      co_return io_fail(IoErrorKind::InvalidInput, "connect_tcp_candidates: no addresses");
    }());
  }
  // The switch is read when this function is called, so a change made before the result is awaited
  // does not affect it. A single candidate takes the sequential path even with the switch on.
  if (candidates.size() >= 2 && tcp_concurrent()) return errors_as_values(connect_race(std::move(candidates)));
  return errors_as_values(connect_sequential(std::move(candidates)));
}

Task<IoResult<tcp::socket>> connect_tcp_proxy_host(const DialContext& ctx, std::string host, std::uint16_t port) {
  return errors_as_values(connect_tcp_proxy_host_impl(proxy_host_resolver_for(ctx), std::move(host), port));
}

// ---- UDP ------------------------------------------------------------------

Task<IoResult<udp::socket>> bind_udp(BindAddr bind, V6Only v6_only) {
  // The protector is fixed at the call; one installed later does not affect this bind, even while
  // its name lookup is still running.
  return errors_as_values(bind_udp_with(std::move(bind), installed_protector(), v6_only));
}

Task<IoResult<udp::socket>> bind_udp_for_destination(BindAddr bind, IpAddr destination, V6Only v6_only) {
  return errors_as_values(bind_udp_with(std::move(bind), protector_for(destination), v6_only));
}

IoResult<udp::socket> bind_udp_protected(const asio::any_io_executor& executor, const SocketAddr& addr,
                                         const SocketProtector& protector, V6Only v6_only) {
  return open_udp(executor, addr, &protector, v6_only);
}

// ---- Errors ---------------------------------------------------------------

IoError tag_protected_error(const IoError& error, const SocketProtector& protector) {
  std::optional<std::string> label = protector.label();
  // Returned whole, so an error without a label keeps its OS error number.
  if (!label) return error;
  std::string text = std::move(*label);
  if (!text.empty() && text.back() == ')') text.pop_back();
  static constexpr std::string_view kFrom = " (ifindex ";
  static constexpr std::string_view kTo = " ifindex ";
  // The search resumes behind the replaced text, so it moves forward on every round. For "en0
  // (ifindex 4)" the trailing bracket is already gone, the match is at 3, the text becomes "en0
  // ifindex 4", and the next search starts at 3 + 9 = 12 and finds nothing.
  for (std::size_t pos = text.find(kFrom); pos != std::string::npos; pos = text.find(kFrom, pos + kTo.size())) {
    text.replace(pos, kFrom.size(), kTo);
  }
  return IoError(error.kind(), fmt::format("{} [via {}]", error.to_string(), text));
}

bool connect_is_pending(const IoError& error) noexcept {
  // Give this an error as the system call reported it: after tag_protected_error just the kind is
  // left to go by.
  return error.kind() == IoErrorKind::WouldBlock || error.raw_os_error() == EINPROGRESS;
}

// ---- QUIC socket buffers --------------------------------------------------

IoResult<void> configure_socket_buffers(const SocketBufferOps& ops, std::size_t requested) {
  constexpr int kFloor = 262144;
  // Clamped before the cast to int, since a larger size_t could turn negative. A request of 0
  // starts at 262144.
  const int start = requested < std::size_t(kFloor)  ? kFloor
                    : requested > std::size_t(INT_MAX) ? INT_MAX
                                                       : static_cast<int>(requested);

  auto apply = [&](int option) -> IoResult<int> {
    int value = start;
    for (;;) {
      auto r = ops.set(option, value);
      if (r) return value;
      // Any refusal leads to a smaller try, whatever its cause. Halving can step below the floor:
      // 1000000 goes to 500000 and then 250000, and a refusal there is final, as 250000 is no
      // longer above 262144.
      if (value > kFloor) {
        value /= 2;
        continue;
      }
      const IoError& e = r.error();
      return io_fail(e.kind(), fmt::format("QUIC UDP socket buffer set to {} bytes: {}", value, e.to_string()));
    }
  };

  auto recv = apply(SO_RCVBUF);
  if (!recv) return Unexpected<IoError>{std::move(recv).error()};
  // If this fails, the receive size set just before stays in force; nothing is rolled back.
  auto send = apply(SO_SNDBUF);
  if (!send) return Unexpected<IoError>{std::move(send).error()};

  if (log::enabled(log::Level::Debug, kSocketProtectTarget)) {
    // The sizes are read back for the log alone. Linux reports twice the size that was set, to
    // cover its own bookkeeping, so these figures can exceed the accepted ones; 0 also stands for
    // a size that could not be read. `get` may be left empty, `set` may not.
    int actual_recv = ops.get ? ops.get(SO_RCVBUF).value_or(0) : 0;
    int actual_send = ops.get ? ops.get(SO_SNDBUF).value_or(0) : 0;
    log::emit(log::Level::Debug, kSocketProtectTarget, "QUIC UDP socket buffers configured",
              {{"requested", std::to_string(requested)},
               {"accepted_recv", std::to_string(*recv)},
               {"accepted_send", std::to_string(*send)},
               {"actual_recv", std::to_string(actual_recv)},
               {"actual_send", std::to_string(actual_send)}});
  }
  return {};
}

IoResult<void> set_socket_buffer(int fd, int option, int value) {
  // The plain options cap the size silently at net.core.rmem_max and
  // wmem_max; the forcing ones (given CAP_NET_ADMIN) do not, so they go first.
  const int force = option == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
  // A failure here is expected without the capability and is dropped; the plain option's result
  // decides. `option` has to be one of the two buffer options, as anything but SO_RCVBUF selects
  // the forcing option for sending.
  if (::setsockopt(fd, SOL_SOCKET, force, &value, sizeof value) == 0) return {};
  if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) {
    return Unexpected<IoError>{IoError::last_os_error()};
  }
  return {};
}

IoResult<void> configure_quic_socket_buffers(int fd) {
  SocketBufferOps ops;
  // Both closures capture the descriptor by value and do not own it, so it has to stay open for
  // the duration of the call.
  ops.set = [fd](int option, int value) { return set_socket_buffer(fd, option, value); };
  ops.get = [fd](int option) -> std::optional<int> {
    int value = 0;
    socklen_t len = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, option, &value, &len) != 0) return std::nullopt;
    return value;
  };
  return configure_socket_buffers(ops, runtime_tuning_field(&RuntimeTuning::quic_socket_buffer_size));
}

IoResult<void> configure_quic_socket_buffers(udp::socket& socket) {
  // A closed socket has no valid descriptor to pass on, so the error is given here, before any
  // option is tried and halved.
  if (!socket.is_open()) return io_fail_errno(EBADF);
  return configure_quic_socket_buffers(socket.native_handle());
}

}  // namespace quarn
