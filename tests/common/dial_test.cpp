/*
 * Exercises name resolution, protected TCP and UDP socket creation, QUIC buffer sizing, the
 * blocking pool and the Asio conversions, using fakes together with real local sockets. A test
 * installs fake resolvers or protectors in process-wide slots, or passes a resolver in a
 * DialContext, then drives the coroutine under test on an io_context until it completes. The calls
 * the fakes recorded then show which path was taken, not just what came back. Because the slots,
 * switches and log sink are shared by the whole process, the fixture resets them around its tests.
 * IPv4-mapped loopback destinations recur because the dial code does not treat them as loopback,
 * yet the kernel still delivers them to a local IPv4 listener, so the protected path runs without
 * an outside network. Tests that need addresses which do not answer run in a network namespace.
 */
#include "common/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/asio_glue.h"
#include "common/blocking.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/tuning.h"
#include "platform/interface_protector.h"
#include "tests/platform/netns.h"
#include "tests/support/wait.h"

#ifndef SO_BINDTOIFINDEX
// Headers may lack this Linux option even where the kernel knows it, and the reverse can hold too,
// so the test that reads the option back tolerates a getsockopt failure.
#define SO_BINDTOIFINDEX 62
#endif

namespace quarn {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// ---- Fakes -------------------------------------------------------------------

class FakeResolver final : public HostResolver {
 public:
  // Taking an IoResult lets one fake stand for three cases: a list of addresses, a successful but
  // empty list, or an error.
  explicit FakeResolver(IoResult<std::vector<IpAddr>> answer) : answer_(std::move(answer)) {}

  // Built on resolve_all, so either entry point adds exactly one entry to calls_ and both draw on
  // the same stored answer.
  Task<IoResult<IpAddr>> resolve(std::string host) override {
    auto all = co_await resolve_all(std::move(host));
    if (!all) co_return Unexpected<IoError>{all.error()};
    // front() on an empty vector is undefined, so an empty success has to become an error before
    // the last line.
    if (all->empty()) co_return io_fail(IoErrorKind::NotFound, "no address");
    co_return all->front();
  }
  // The host is recorded but does not influence the answer: any name gets the same result.
  // Recording comes first, so lookups that end in an error are counted as well.
  Task<IoResult<std::vector<IpAddr>>> resolve_all(std::string host) override {
    {
      // The inner block releases the lock before co_return. answer_ is set in the constructor and
      // not changed afterwards, so it can be copied without the lock.
      std::lock_guard lock(mutex_);
      calls_.push_back(host);
    }
    co_return answer_;
  }
  // Preloaded entries are dropped and not recorded, so calls() reflects lookups alone.
  void preload(std::string_view, std::vector<IpAddr>, Duration) override {}

  // Returns a copy made under the lock, so an assertion can walk it while lookups on another
  // thread keep appending.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  IoResult<std::vector<IpAddr>> answer_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// An empty list here still means success with no addresses. Tests that want a failing resolver
// build a FakeResolver from an Unexpected error instead.
std::shared_ptr<FakeResolver> answering(std::vector<IpAddr> ips) { return std::make_shared<FakeResolver>(std::move(ips)); }

// Records what it is asked; can fail every protect, and can hand out other
// protectors for chosen destinations.
class RecordingProtector final : public SocketProtector {
 public:
  // The label is the text that ends up in tagged error messages; nullopt stands for a protector
  // without one. A failure, when given, is returned from every protect call.
  explicit RecordingProtector(std::optional<std::string> label, std::optional<IoError> failure = std::nullopt)
      : label_(std::move(label)), failure_(std::move(failure)) {}

  // The descriptor is recorded before the failure check, so a refused protect also counts as a
  // call. The recorded numbers are not owned: the socket may be closed by the time a test looks at
  // them, and some tests check precisely that.
  IoResult<void> protect(int fd) const override {
    std::lock_guard lock(mutex_);
    fds_.push_back(fd);
    if (failure_) return Unexpected<IoError>{*failure_};
    return {};
  }
  // Records the question even when no route matches, which lets tests count connection attempts
  // through destinations(). A null return means there is no special protector for this address,
  // and the caller then uses the one it asked.
  std::shared_ptr<const SocketProtector> for_destination(const IpAddr& destination) const override {
    std::lock_guard lock(mutex_);
    destinations_.push_back(destination);
    auto it = routes_.find(destination);
    return it == routes_.end() ? nullptr : it->second;
  }
  std::optional<std::string> label() const override { return label_; }

  // A second route for the same destination replaces the first. Destinations without a route keep
  // yielding null from for_destination.
  void route(IpAddr destination, std::shared_ptr<const SocketProtector> protector) {
    std::lock_guard lock(mutex_);
    routes_[destination] = std::move(protector);
  }
  std::vector<int> fds() const {
    std::lock_guard lock(mutex_);
    return fds_;
  }
  std::vector<IpAddr> destinations() const {
    std::lock_guard lock(mutex_);
    return destinations_;
  }

 private:
  std::optional<std::string> label_;
  std::optional<IoError> failure_;
  mutable std::mutex mutex_;
  // Mutable, like the mutex and destinations_, because the interface declares protect and
  // for_destination const while this fake has to log inside them.
  mutable std::vector<int> fds_;
  mutable std::vector<IpAddr> destinations_;
  std::map<IpAddr, std::shared_ptr<const SocketProtector>> routes_;
};

// Keeps log events in memory so tests can count them and read their fields. The logger is given a
// plain pointer to it, so it must be uninstalled before the object dies; the fixture's TearDown
// does that.
class CaptureSink final : public log::Sink {
 public:
  // Owns its strings, so a record stays valid after write has returned, whatever the event's own
  // text refers to.
  struct Record {
    log::Level level;
    std::string target;
    std::string message;
    std::map<std::string, std::string> fields;
  };

  // Accepting every level matters for the buffer tests, which look for a Debug event.
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Event& event) override {
    Record r{event.level, std::string(event.target), std::string(event.message), {}};
    // emplace keeps the first value if an event carries the same key twice.
    for (const auto& f : event.fields) r.fields.emplace(std::string(f.key), f.value);
    // The record is built before the lock is taken, so only the append is serialised.
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(r));
  }
  // Compares the whole message for equality, not as a substring, and returns copies so the caller
  // needs no lock.
  std::vector<Record> with_message(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::vector<Record> out;
    for (const auto& r : records_) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

// Must match the logged text byte for byte, dash included, because with_message looks for
// equality. Change it together with the message in the dial code, or lookups come back empty.
constexpr std::string_view kNoResolverWarning =
    "resolve: protector installed but no HostResolver \u2014 falling back to system resolver, which may loop DNS "
    "through the VPN";

// ---- Sockets -------------------------------------------------------------------

SocketAddr local_address_of(int fd) {
  // sockaddr_storage is large enough for both IPv4 and IPv6; getsockname sets the family that
  // from_sockaddr needs to tell them apart.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) throw std::runtime_error("getsockname failed");
  return SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss)).value();
}

// A TCP socket bound to a local address. Listening, connects to it succeed
// (the kernel completes them from the backlog); not listening, they are
// refused, and the port stays ours so nothing else can take it.
class LocalTcp {
 public:
  // Leaves the object holding a bound socket whose real address is in addr_, or throws. Because of
  // the throws, a test that gets past construction can rely on the port.
  LocalTcp(const char* ip, bool listening) {
    auto addr = SocketAddr::parse(std::string(ip).find(':') == std::string::npos ? std::string(ip) + ":0"
                                                                                 : "[" + std::string(ip) + "]:0");
    if (!addr) throw std::runtime_error("bad test address");
    // SOCK_NONBLOCK is what lets drain_accepted finish: with an empty queue accept4 fails at once
    // instead of blocking the test.
    fd_.reset(::socket(addr->is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_storage ss;
    unsigned len = addr->to_sockaddr(ss);
    // The descriptor is tested first, so bind is not tried on a failed socket and errno still
    // belongs to the call that failed.
    if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      throw std::runtime_error(std::string("bind failed: ") + std::strerror(errno));
    }
    if (listening && ::listen(fd_.get(), 16) != 0) throw std::runtime_error("listen failed");
    // Read back after bind, since the parsed address still says port 0 and only the kernel knows
    // the port it assigned.
    addr_ = local_address_of(fd_.get());
  }
  std::uint16_t port() const { return addr_.port(); }
  const SocketAddr& addr() const { return addr_; }
  // Connections the kernel has completed and that wait to be accepted.
  int drain_accepted() {
    int n = 0;
    // Any accept failure ends the count, normally the one reporting an empty queue. Accepted
    // connections are closed and removed, so a second call counts just those that arrived in
    // between.
    for (;;) {
      int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return n;
      ::close(c);
      ++n;
    }
  }

 private:
  // Holds the port for as long as the object lives. Tests keep a closed LocalTcp in scope so that
  // connects to its port are refused rather than answered by some other program.
  UniqueFd fd_;
  SocketAddr addr_;
};

// Binding to ::1 tests more than creating the socket: a kernel may support AF_INET6 while no
// loopback address is configured, and the IPv6 tests need the address.
bool ipv6_loopback_available() {
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_addr = in6addr_loopback;
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sin6), sizeof sin6) == 0;
}

// Meant for literals in test code: the parse result is unwrapped without a check, so the text has
// to be well formed.
IpAddr ip(const char* text) { return IpAddr::parse(text).value(); }
SocketAddr sa(const char* text, std::uint16_t port) { return SocketAddr(ip(text), port); }

// ---- Running coroutines ----------------------------------------------------------

// co_spawn needs default-constructible results.
template <class T>
Task<std::optional<T>> optional_of(Task<T> task) {
  // An exception from the task passes through this await and reaches the completion handler as its
  // exception_ptr, with an empty optional beside it.
  co_return co_await std::move(task);
}

// Per-run settings for run_on. Leaving cancel_after empty means the task is not cancelled and only
// the limit bounds it.
struct RunOptions {
  // A guard against hanging tests, not an expected duration: reaching it makes run_on throw.
  std::chrono::milliseconds limit = 5s;
  // Emits a terminal cancellation into the task after this long.
  std::optional<std::chrono::milliseconds> cancel_after;
};

// Spawns the task on io and runs the loop on the calling thread until the completion handler sets
// done or the limit passes. The task's value is returned and its exception is rethrown here. Since
// the loop runs on this thread, tests can touch their locals from handlers without locking.
template <class T>
T run_on(asio::io_context& io, Task<T> task, RunOptions options = {}) {
  // The outer optional is filled when the completion handler runs; the inner one is what
  // optional_of produced and is empty if the task threw.
  std::optional<std::optional<T>> out;
  std::exception_ptr error;
  bool done = false;
  asio::cancellation_signal cancel;
  asio::steady_timer cancel_timer(io);
  if (options.cancel_after) {
    cancel_timer.expires_after(*options.cancel_after);
    cancel_timer.async_wait([&](boost::system::error_code ec) {
      // ec is set when the timer was cancelled rather than expired, and done covers a task that
      // finished just before expiry. In neither case should a signal be sent.
      if (!ec && !done) cancel.emit(asio::cancellation_type::terminal);
    });
  }
  // Binding the slot to the completion handler is how co_spawn learns of it: a signal emitted on
  // cancel then reaches whatever operation the coroutine is awaiting. Coroutines started by
  // co_spawn react to terminal cancellation by default.
  asio::co_spawn(io, optional_of(std::move(task)),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::optional<T> v) {
                   done = true;
                   error = e;
                   out.emplace(std::move(v));
                 }));
  // A previous run may have left the context stopped after it ran out of work. Without restart,
  // run_one_for would return immediately and the second run on the same context would make no
  // progress.
  io.restart();
  auto deadline = std::chrono::steady_clock::now() + options.limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    // Runs at most one handler per pass so done is checked again between handlers, and waits no
    // longer than the time left until the deadline.
    io.run_one_for(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  }
  // A timer that is still pending gets its handler queued with operation_aborted. The poll below
  // runs it while the locals it captured by reference still exist.
  cancel_timer.cancel();
  if (!done) throw std::runtime_error("task did not finish in time");
  io.poll();
  // This has to come before the result is unwrapped: after an exception the inner optional is
  // empty.
  if (error) std::rethrow_exception(error);
  return std::move(**out);
}

// Puts back the same values that the InitialValues test expects at process start. A switch added
// to the dial code needs a line here, or its value would carry over from one test to the next.
void reset_dial_state() {
  set_protector(nullptr);
  set_resolver(nullptr);
  set_proxy_server_resolver(nullptr);
  set_tcp_concurrent(false);
  set_find_process_mode(FindProcessMode::Strict);
  set_unified_delay(true);
}

// Gives each test reset dial state, a log sink that is installed on request, and a loop of its
// own.
class DialTest : public ::testing::Test {
 protected:
  // Resetting here as well as in TearDown means a test does not depend on what ran before it,
  // including tests outside this fixture.
  void SetUp() override { reset_dial_state(); }
  void TearDown() override {
    reset_dial_state();
    // sink_ is destroyed with the fixture, so the process-wide logger must let go of it first.
    log::set_sink(nullptr);
  }

  template <class T>
  T run(Task<T> task, RunOptions options = {}) {
    return run_on(io_, std::move(task), options);
  }

  CaptureSink sink_;
  // Sockets returned by run stay tied to this context. As a fixture member it outlives the locals
  // of the test body, so those sockets are destroyed first.
  asio::io_context io_;
};

// ---- Switches ---------------------------------------------------------------------

// Runs first: the switches as the process starts.
TEST(DialSwitches, InitialValues) {
  // Uses no fixture on purpose: DialTest::SetUp would write these very values and hide what the
  // process started with.
  EXPECT_FALSE(tcp_concurrent());
  EXPECT_EQ(find_process_mode(), FindProcessMode::Strict);
  EXPECT_TRUE(unified_delay());
  EXPECT_EQ(installed_protector(), nullptr);
  EXPECT_EQ(installed_resolver(), nullptr);
  EXPECT_EQ(proxy_server_resolver(), nullptr);
}

// The first value given to each switch differs from the one SetUp installs, so a setter that did
// nothing would be noticed.
TEST_F(DialTest, SwitchesStoreWhatIsSet) {
  set_tcp_concurrent(true);
  EXPECT_TRUE(tcp_concurrent());
  set_unified_delay(false);
  EXPECT_FALSE(unified_delay());
  set_find_process_mode(FindProcessMode::Off);
  EXPECT_EQ(find_process_mode(), FindProcessMode::Off);
  set_find_process_mode(FindProcessMode::Always);
  EXPECT_EQ(find_process_mode(), FindProcessMode::Always);
}

TEST_F(DialTest, FindProcessModeWords) {
  EXPECT_EQ(parse_find_process_mode("strict"), FindProcessMode::Strict);
  EXPECT_EQ(parse_find_process_mode("always"), FindProcessMode::Always);
  EXPECT_EQ(parse_find_process_mode("off"), FindProcessMode::Off);
  // Matching is exact: a capital letter, a trailing space or a mere prefix of a valid word gives
  // nullopt rather than a default mode.
  for (std::string_view bad : {"", "Strict", "on", "always ", "of"}) {
    EXPECT_EQ(parse_find_process_mode(bad), std::nullopt) << bad;
  }
  // Name and parser must be inverses, so a word changed on one side alone fails here.
  for (auto mode : {FindProcessMode::Strict, FindProcessMode::Always, FindProcessMode::Off}) {
    EXPECT_EQ(parse_find_process_mode(find_process_mode_name(mode)), mode);
  }
  // Pins the numeric values, so reordering the enumerators does not go unnoticed.
  EXPECT_EQ(static_cast<int>(FindProcessMode::Strict), 0);
  EXPECT_EQ(static_cast<int>(FindProcessMode::Always), 1);
  EXPECT_EQ(static_cast<int>(FindProcessMode::Off), 2);
}

TEST_F(DialTest, SlotsHoldAndClear) {
  auto p = std::make_shared<RecordingProtector>("eth0 (ifindex 2)");
  // Two separate resolvers, because the checks below compare pointers: a mix-up between the two
  // slots would show.
  auto r = answering({});
  auto pr = answering({});
  set_protector(p);
  set_resolver(r);
  set_proxy_server_resolver(pr);
  EXPECT_EQ(installed_protector(), p);
  EXPECT_EQ(installed_resolver(), r);
  EXPECT_EQ(proxy_server_resolver(), pr);
  // Clears one slot out of three; the checks that follow make sure the other two survive.
  clear_proxy_server_host_resolver();
  EXPECT_EQ(proxy_server_resolver(), nullptr);
  EXPECT_EQ(installed_resolver(), r);
  EXPECT_EQ(installed_protector(), p);
}

// ---- Resolution -----------------------------------------------------------------

TEST_F(DialTest, LiteralAddressesNeverReachAResolver) {
  // Every resolver answers with a different address, so a wrong result would also tell which one
  // had been asked.
  auto scoped = answering({ip("10.0.0.1")});
  auto proxy = answering({ip("10.0.0.2")});
  auto plain = answering({ip("10.0.0.3")});
  set_resolver(plain);
  set_proxy_server_resolver(proxy);
  DialContext ctx{scoped};

  auto v4 = run(resolve_host_all(ctx, "1.2.3.4", 80));
  ASSERT_TRUE(v4);
  EXPECT_THAT(*v4, ElementsAre(sa("1.2.3.4", 80)));
  auto v6 = run(resolve_proxy_host_all(ctx, "2001:db8::1", 443));
  ASSERT_TRUE(v6);
  EXPECT_THAT(*v6, ElementsAre(sa("2001:db8::1", 443)));
  auto one = run(resolve_proxy_host(DialContext{}, "::1", 53));
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, sa("::1", 53));

  // The call logs catch a needless lookup even if its answer was thrown away and the literal
  // returned correctly.
  EXPECT_THAT(scoped->calls(), IsEmpty());
  EXPECT_THAT(proxy->calls(), IsEmpty());
  EXPECT_THAT(plain->calls(), IsEmpty());
}

TEST_F(DialTest, TextThatIsNotABareLiteralGoesToTheResolver) {
  auto resolver = answering({ip("192.0.2.7")});
  // None of these counts as a literal: brackets, a leading zero, three parts, a zone suffix and a
  // trailing space each send the text to the resolver.
  for (const char* host : {"[::1]", "01.2.3.4", "1.2.3", "fe80::1%eth0", "1.2.3.4 "}) {
    auto r = run(resolve_addrs_with(resolver, host, 8080));
    ASSERT_TRUE(r) << host;
    EXPECT_THAT(*r, ElementsAre(sa("192.0.2.7", 8080))) << host;
  }
  // The resolver receives the text as it was given, trailing space and brackets included; nothing
  // is trimmed or normalised on the way.
  EXPECT_THAT(resolver->calls(), ElementsAre("[::1]", "01.2.3.4", "1.2.3", "fe80::1%eth0", "1.2.3.4 "));
}

TEST_F(DialTest, ResolverAnswerKeepsItsOrderAndGetsThePort) {
  // IPv6 is placed first and then two IPv4 addresses, so sorting by family or by value would
  // change the list.
  auto resolver = answering({ip("2001:db8::5"), ip("192.0.2.5"), ip("192.0.2.6")});
  auto r = run(resolve_addrs_with(resolver, "multi.test", 8443));
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, ElementsAre(sa("2001:db8::5", 8443), sa("192.0.2.5", 8443), sa("192.0.2.6", 8443)));
  EXPECT_EQ((*r)[0].flowinfo(), 0u);
  EXPECT_EQ((*r)[0].scope_id(), 0u);

  set_resolver(resolver);
  // The single-address form takes the front of the same list: here the IPv6 address, with no
  // preference for IPv4.
  auto first = run(resolve_host(DialContext{}, "multi.test", 1));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, sa("2001:db8::5", 1));
}

TEST_F(DialTest, EmptyResolverAnswerFailsWithoutTheSystemResolver) {
  // "localhost" would resolve through the system: the resolver's empty answer
  // must be final.
  auto resolver = answering({});
  auto r = run(resolve_addrs_with(resolver, "localhost", 443));
  ASSERT_FALSE(r);
  // The error is made by the dial code, names host and port, and carries no errno, which the
  // is_os_error check below confirms.
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(r.error().to_string(), "resolve: no address for localhost:443");
  EXPECT_FALSE(r.error().is_os_error());
}

TEST_F(DialTest, ResolverErrorIsReturnedUnchanged) {
  // Two forms are tried, an error with a message and one made from an errno. Comparing whole
  // errors shows that neither is wrapped, tagged or given another kind.
  IoError failure(IoErrorKind::TimedOut, "dns: query timed out");
  auto resolver = std::make_shared<FakeResolver>(Unexpected<IoError>{failure});
  auto r = run(resolve_addrs_with(resolver, "slow.test", 80));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), failure);

  auto os = std::make_shared<FakeResolver>(Unexpected<IoError>{IoError::from_errno(ECONNREFUSED)});
  auto r2 = run(resolve_addrs_with(os, "refused.test", 80));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), IoError::from_errno(ECONNREFUSED));
}

TEST_F(DialTest, DestinationResolverOrder) {
  auto scoped = answering({ip("10.0.0.1")});
  auto proxy = answering({ip("10.0.0.2")});
  auto plain = answering({ip("10.0.0.3")});
  set_proxy_server_resolver(proxy);
  set_resolver(plain);

  // The scoped resolver wins.
  auto a = run(resolve_host_all(DialContext{scoped}, "dest.test", 1));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->front().ip(), ip("10.0.0.1"));
  // Then RESOLVER; PROXY_SERVER_RESOLVER is never asked for destinations.
  auto b = run(resolve_host(DialContext{}, "dest.test", 1));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ip(), ip("10.0.0.3"));
  EXPECT_THAT(proxy->calls(), IsEmpty());

  // Only PROXY_SERVER_RESOLVER installed: destinations go to the system.
  set_resolver(nullptr);
  // Null here means that no installed resolver applies, so the lookup that follows is left to the
  // system.
  EXPECT_EQ(host_resolver_for(DialContext{}), nullptr);
  auto c = run(resolve_host_all(DialContext{}, "localhost", 7));
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_TRUE(c->front().ip().is_loopback());
  EXPECT_THAT(proxy->calls(), IsEmpty());
}

TEST_F(DialTest, ProxyServerResolverOrder) {
  auto scoped = answering({ip("10.0.0.1")});
  auto proxy = answering({ip("10.0.0.2")});
  auto plain = answering({ip("10.0.0.3")});
  set_proxy_server_resolver(proxy);
  set_resolver(plain);

  // Inside a scoped operation, the scoped resolver beats PROXY_SERVER_RESOLVER.
  auto a = run(resolve_proxy_host(DialContext{scoped}, "proxy.test", 1));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ip(), ip("10.0.0.1"));
  // Outside it, PROXY_SERVER_RESOLVER beats RESOLVER.
  auto b = run(resolve_proxy_host_all(DialContext{}, "proxy.test", 1));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->front().ip(), ip("10.0.0.2"));
  // Emptied at engine stop: RESOLVER answers.
  clear_proxy_server_host_resolver();
  auto c = run(resolve_proxy_host(DialContext{}, "proxy.test", 1));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ip(), ip("10.0.0.3"));
  // Three lookups were made and each resolver saw one: the scoped one first, the proxy one second,
  // and the plain one after the proxy slot was cleared. Any extra entry would mean that a
  // lower-ranked resolver was consulted too.
  EXPECT_THAT(plain->calls(), ElementsAre("proxy.test"));
  EXPECT_THAT(proxy->calls(), ElementsAre("proxy.test"));
  EXPECT_THAT(scoped->calls(), ElementsAre("proxy.test"));
}

TEST_F(DialTest, ProtectorWithoutResolverWarnsAndUsesTheSystemResolver) {
  log::set_sink(&sink_);
  set_protector(std::make_shared<RecordingProtector>("eth0 (ifindex 2)"));
  auto r = run(resolve_host_all(DialContext{}, "localhost", 80));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_FALSE(r->empty());
  for (const auto& a : *r) {
    EXPECT_TRUE(a.ip().is_loopback()) << a.to_string();
    EXPECT_EQ(a.port(), 80);
  }
  // The count matters as much as the text: one call gives one warning, however many addresses
  // localhost resolves to.
  auto warnings = sink_.with_message(kNoResolverWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_EQ(warnings[0].target, "quarn_common::socket_protect");
  EXPECT_EQ(warnings[0].fields.at("host"), "localhost");

  // Once per call.
  (void)run(resolve_proxy_host(DialContext{}, "localhost", 80));
  // resolve_proxy_host reaches the same fallback, so the total goes from one to two. The literal
  // and the scoped lookup after it leave it there.
  EXPECT_EQ(sink_.with_message(kNoResolverWarning).size(), 2u);
  // Literals and resolved names do not warn.
  (void)run(resolve_host(DialContext{}, "127.0.0.1", 80));
  (void)run(resolve_host(DialContext{answering({ip("10.0.0.1")})}, "x.test", 80));
  EXPECT_EQ(sink_.with_message(kNoResolverWarning).size(), 2u);
}

// The same system lookup as in the previous test but with no protector installed, which shows that
// the warning depends on the protector and not on the missing resolver alone.
TEST_F(DialTest, NoWarningWithoutProtector) {
  log::set_sink(&sink_);
  auto r = run(resolve_host_all(DialContext{}, "localhost", 80));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_THAT(sink_.with_message(kNoResolverWarning), IsEmpty());
}

TEST_F(DialTest, SystemResolverRejectsEmbeddedNul) {
  // The explicit length of 10 (5 + 1 + 4) keeps the NUL inside the string. The system lookup takes
  // a C string, which would end at the NUL and silently look up "local" instead. The null resolver
  // selects that system path.
  auto r = run(resolve_addrs_with(nullptr, std::string("local\0host", 10), 80));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
}

// ---- tag_protected_error and connect_is_pending ------------------------------------

TEST(TagProtectedError, EditsTheLabel) {
  IoError refused = IoError::from_errno(ECONNREFUSED);
  struct Case {
    std::optional<std::string> label;
    std::string suffix;
  };
  // The edit is textual: opening parentheses disappear and at most one closing one is dropped,
  // from the very end. So "a (ifindex 1) b (ifindex 2)" keeps its inner ")" and gives "a ifindex
  // 1) b ifindex 2".
  const Case cases[] = {
      {"en0 (ifindex 4)", " [via en0 ifindex 4]"},
      {"wlan0 (ifindex 7", " [via wlan0 ifindex 7]"},  // no ")" to drop
      {"utun3", " [via utun3]"},
      {"eth0 (ifindex 2))", " [via eth0 ifindex 2)]"},  // only one ")" dropped
      {"a (ifindex 1) b (ifindex 2)", " [via a ifindex 1) b ifindex 2]"},
      {"", " [via ]"},
  };
  for (const auto& c : cases) {
    RecordingProtector p(c.label);
    IoError tagged = tag_protected_error(refused, p);
    EXPECT_EQ(tagged.to_string(), refused.to_string() + c.suffix) << *c.label;
    // Tagging keeps the kind but turns the error into a message error. Code that handles a tagged
    // error has to test kind(), because there is no errno left to compare.
    EXPECT_EQ(tagged.kind(), IoErrorKind::ConnectionRefused);
    EXPECT_FALSE(tagged.is_os_error());
  }
  EXPECT_EQ(tag_protected_error(refused, RecordingProtector("en0 (ifindex 4)")).to_string(),
            "Connection refused (os error 111) [via en0 ifindex 4]");
}

TEST(TagProtectedError, WithoutLabelTheErrorIsUnchanged) {
  RecordingProtector p(std::nullopt);
  IoError e = IoError::from_errno(EHOSTUNREACH);
  // Equality covers the errno as well, so without a label even an OS error stays an OS error.
  EXPECT_EQ(tag_protected_error(e, p), e);
  IoError m(IoErrorKind::TimedOut, "slow");
  EXPECT_EQ(tag_protected_error(m, p), m);
}

TEST(TagProtectedError, MessageErrorsKeepTheirKind) {
  RecordingProtector p("eth1 (ifindex 3)");
  IoError tagged = tag_protected_error(IoError(IoErrorKind::TimedOut, "slow"), p);
  EXPECT_EQ(tagged.kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(tagged.to_string(), "slow [via eth1 ifindex 3]");
}

TEST(ConnectIsPending, WouldBlockAndInProgress) {
  EXPECT_TRUE(connect_is_pending(IoError::from_errno(EINPROGRESS)));
  EXPECT_TRUE(connect_is_pending(IoError::from_errno(EAGAIN)));
  EXPECT_TRUE(connect_is_pending(IoError(IoErrorKind::WouldBlock, "later")));
  EXPECT_FALSE(connect_is_pending(IoError::from_errno(ECONNREFUSED)));
  // An errno close in meaning is not enough, and in the next check neither is wording: the
  // decision rests on the error's kind or code, so a message saying "in progress" does not count.
  EXPECT_FALSE(connect_is_pending(IoError::from_errno(EALREADY)));
  EXPECT_FALSE(connect_is_pending(IoError(IoErrorKind::Other, "in progress")));
  EXPECT_FALSE(connect_is_pending(IoError()));
}

// ---- connect_tcp --------------------------------------------------------------------

TEST_F(DialTest, LoopbackConnectIsNotProtected) {
  auto protector = std::make_shared<RecordingProtector>("eth0 (ifindex 2)");
  set_protector(protector);
  LocalTcp listener("127.0.0.1", true);
  auto s = run(connect_tcp(listener.addr()));
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(from_endpoint(s->remote_endpoint()), listener.addr());
  // An empty list means that protect was not called at all, not just that its result was ignored.
  EXPECT_THAT(protector->fds(), IsEmpty());
  // Close-on-exec keeps child processes from inheriting the connection.
  EXPECT_EQ(::fcntl(s->native_handle(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  // Unprotected errors carry no label.
  LocalTcp closed("127.0.0.1", false);
  auto refused = run(connect_tcp(closed.addr()));
  ASSERT_FALSE(refused);
  // Full equality with the plain errno error proves that there is no tag, since a tagged error
  // would no longer be an OS error.
  EXPECT_EQ(refused.error(), IoError::from_errno(ECONNREFUSED));
  EXPECT_THAT(protector->fds(), IsEmpty());
}

TEST_F(DialTest, Ipv6LoopbackConnectIsNotProtected) {
  if (!ipv6_loopback_available()) QUARN_MISSING("no IPv6 loopback (::1) on this machine");
  auto protector = std::make_shared<RecordingProtector>("eth0 (ifindex 2)");
  set_protector(protector);
  LocalTcp listener("::1", true);
  auto s = run(connect_tcp(listener.addr()));
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_THAT(protector->fds(), IsEmpty());
  // For loopback the installed protector is not even asked for a destination-specific one.
  EXPECT_THAT(protector->destinations(), IsEmpty());
}

TEST_F(DialTest, V4MappedLoopbackIsProtected) {
  if (!ipv6_loopback_available()) QUARN_MISSING("no IPv6 loopback (::1) on this machine");
  auto protector = std::make_shared<RecordingProtector>("eth0 (ifindex 2)");
  set_protector(protector);
  LocalTcp listener("127.0.0.1", true);
  auto s = run(connect_tcp(SocketAddr(ip("::ffff:127.0.0.1"), listener.port())));
  ASSERT_TRUE(s) << s.error().to_string();
  ASSERT_EQ(protector->fds().size(), 1u);
  // The protected descriptor must be the very socket handed back; protecting one socket and
  // connecting another would leave the connection unprotected.
  EXPECT_EQ(protector->fds()[0], s->native_handle());
  EXPECT_THAT(protector->destinations(), ElementsAre(ip("::ffff:127.0.0.1")));
  EXPECT_EQ(listener.drain_accepted(), 1);
}

TEST_F(DialTest, ConnectWithoutProtectorWorks) {
  LocalTcp listener("127.0.0.1", true);
  auto s = run(connect_tcp(SocketAddr(ip("::ffff:127.0.0.1"), listener.port())));
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(listener.drain_accepted(), 1);
}

TEST_F(DialTest, ProtectFailureIsTaggedAndNothingIsConnected) {
  set_protector(std::make_shared<RecordingProtector>("en0 (ifindex 4)", IoError::from_errno(EPERM)));
  LocalTcp listener("127.0.0.1", true);
  auto s = run(connect_tcp(SocketAddr(ip("::ffff:127.0.0.1"), listener.port())));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), IoErrorKind::PermissionDenied);
  EXPECT_EQ(s.error().to_string(), "Operation not permitted (os error 1) [via en0 ifindex 4]");
  // Shows the order of the steps. Had connect run before protect, the kernel would have completed
  // the connection and it would be waiting in the backlog.
  EXPECT_EQ(listener.drain_accepted(), 0);
}

TEST_F(DialTest, ProtectorForTheDestinationIsUsedForProtectAndLabel) {
  auto outer = std::make_shared<RecordingProtector>("outer (ifindex 1)");
  auto inner = std::make_shared<RecordingProtector>("inner (ifindex 9)");
  // The installed protector only points to another one here. The descriptor and the label in the
  // error must both come from inner, while outer's protect stays unused.
  outer->route(ip("::ffff:127.0.0.1"), inner);
  set_protector(outer);
  LocalTcp closed("127.0.0.1", false);
  auto s = run(connect_tcp(SocketAddr(ip("::ffff:127.0.0.1"), closed.port())));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), IoErrorKind::ConnectionRefused);
  EXPECT_EQ(s.error().to_string(), "Connection refused (os error 111) [via inner ifindex 9]");
  EXPECT_EQ(inner->fds().size(), 1u);
  EXPECT_THAT(outer->fds(), IsEmpty());
}

// ---- connect_tcp_candidates -----------------------------------------------------------

TEST_F(DialTest, NoCandidatesFailsAtOnce) {
  // An empty list leaves no attempt whose error could be reported, so both dialing modes need this
  // check up front and must give the same answer.
  for (bool concurrent : {false, true}) {
    set_tcp_concurrent(concurrent);
    auto s = run(connect_tcp_candidates({}));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(s.error().to_string(), "connect_tcp_candidates: no addresses");
  }
}

TEST_F(DialTest, SingleCandidateWithConcurrentDialing) {
  // With one address there is nothing to race, and the result must equal that of a plain connect,
  // including the untouched error.
  set_tcp_concurrent(true);
  LocalTcp listener("127.0.0.1", true);
  auto s = run(connect_tcp_candidates({listener.addr()}));
  ASSERT_TRUE(s) << s.error().to_string();
  LocalTcp closed("127.0.0.1", false);
  auto r = run(connect_tcp_candidates({closed.addr()}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), IoError::from_errno(ECONNREFUSED));
}

TEST_F(DialTest, SequentialWalkInListOrder) {
  auto protector = std::make_shared<RecordingProtector>("rec (ifindex 1)");
  set_protector(protector);
  LocalTcp closed("127.0.0.1", false);
  LocalTcp listener("127.0.0.1", true);
  // Mapped addresses make each attempt ask the protector about its destination, which turns
  // destinations() into a counter of attempts.
  const IpAddr mapped = ip("::ffff:127.0.0.1");

  // The first success ends the walk.
  auto s = run(connect_tcp_candidates({SocketAddr(mapped, closed.port()), SocketAddr(mapped, listener.port()),
                                       SocketAddr(mapped, closed.port())}));
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->remote_endpoint().port(), listener.port());
  // Two destinations for three candidates: the first was refused, the second connected, and the
  // third was not started.
  EXPECT_EQ(protector->destinations().size(), 2u);
  EXPECT_EQ(listener.drain_accepted(), 1);
}

TEST_F(DialTest, SequentialWalkReturnsTheLastCandidatesError) {
  auto protector = std::make_shared<RecordingProtector>("rec (ifindex 1)");
  auto failing = std::make_shared<RecordingProtector>("deny (ifindex 5)", IoError::from_errno(EACCES));
  protector->route(ip("::ffff:127.0.0.2"), failing);
  set_protector(protector);
  LocalTcp closed("127.0.0.1", false);

  // Here the denied address comes last, so its tagged error is returned. The next call swaps the
  // two candidates and gets the plain refusal, so position decides and not the kind of failure.
  auto a = run(connect_tcp_candidates({sa("127.0.0.1", closed.port()), sa("::ffff:127.0.0.2", closed.port())}));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind(), IoErrorKind::PermissionDenied);
  EXPECT_THAT(a.error().to_string(), EndsWith("[via deny ifindex 5]"));

  auto b = run(connect_tcp_candidates({sa("::ffff:127.0.0.2", closed.port()), sa("127.0.0.1", closed.port())}));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), IoError::from_errno(ECONNREFUSED));
}

TEST_F(DialTest, ConcurrentRaceReturnsTheErrorThatArrivedLast) {
  // The protect failure happens while the attempt starts; the refusal of the
  // loopback connect arrives afterwards, so it is the one reported, although
  // it is first in the list.
  auto protector = std::make_shared<RecordingProtector>("rec (ifindex 1)");
  auto failing = std::make_shared<RecordingProtector>("deny (ifindex 5)", IoError::from_errno(EACCES));
  protector->route(ip("::ffff:127.0.0.2"), failing);
  set_protector(protector);
  set_tcp_concurrent(true);
  LocalTcp closed("127.0.0.1", false);

  auto a = run(connect_tcp_candidates({sa("127.0.0.1", closed.port()), sa("::ffff:127.0.0.2", closed.port())}));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), IoError::from_errno(ECONNREFUSED));
  // Confirms that the denied candidate was really attempted, so the error above was chosen between
  // two failures.
  EXPECT_EQ(failing->fds().size(), 1u);

  // Only start failures: the last one started.
  auto failing2 = std::make_shared<RecordingProtector>("deny2 (ifindex 6)", IoError::from_errno(EPERM));
  protector->route(ip("::ffff:127.0.0.3"), failing2);
  // The port does not matter because both attempts fail in protect, before any connect. Starts
  // follow list order, so the second candidate's error is the later one.
  auto b = run(connect_tcp_candidates({sa("::ffff:127.0.0.2", 1), sa("::ffff:127.0.0.3", 1)}));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind(), IoErrorKind::PermissionDenied);
  EXPECT_THAT(b.error().to_string(), EndsWith("[via deny2 ifindex 6]"));
}

TEST_F(DialTest, ConcurrentRaceReturnsTheWinner) {
  set_tcp_concurrent(true);
  auto protector = std::make_shared<RecordingProtector>("rec (ifindex 1)");
  protector->route(ip("::ffff:127.0.0.2"),
                   std::make_shared<RecordingProtector>("deny (ifindex 5)", IoError::from_errno(EACCES)));
  set_protector(protector);
  LocalTcp closed("127.0.0.1", false);
  LocalTcp listener("127.0.0.1", true);
  // The working address is last, behind a refused connect and a protect failure. Neither failure
  // may end the race while another attempt can still succeed.
  auto s = run(connect_tcp_candidates(
      {sa("127.0.0.1", closed.port()), sa("::ffff:127.0.0.2", 1), sa("127.0.0.1", listener.port())}));
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->remote_endpoint().port(), listener.port());
  EXPECT_EQ(listener.drain_accepted(), 1);
}

TEST_F(DialTest, ProxyHostConnectUsesTheProxyResolverOrder) {
  LocalTcp listener("127.0.0.1", true);
  auto proxy = answering({ip("127.0.0.1")});
  auto plain = answering({ip("127.0.0.2")});
  set_proxy_server_resolver(proxy);
  set_resolver(plain);
  auto s = run(connect_tcp_proxy_host(DialContext{}, "proxy.test", listener.port()));
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(from_endpoint(s->remote_endpoint()), listener.addr());
  EXPECT_THAT(proxy->calls(), ElementsAre("proxy.test"));
  EXPECT_THAT(plain->calls(), IsEmpty());

  IoError failure(IoErrorKind::TimedOut, "dns: query timed out");
  auto broken = std::make_shared<FakeResolver>(Unexpected<IoError>{failure});
  // The scoped resolver outranks the working proxy one, and its failure is final: the dial does
  // not move on to the next resolver.
  auto e = run(connect_tcp_proxy_host(DialContext{broken}, "proxy.test", listener.port()));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), failure);

  auto literal = run(connect_tcp_proxy_host(DialContext{broken}, "127.0.0.1", listener.port()));
  ASSERT_TRUE(literal) << literal.error().to_string();
  // Two of the three dials connected, the resolved one and the literal. The one with the failing
  // resolver did not reach the listener.
  EXPECT_EQ(listener.drain_accepted(), 2);
}

// ---- UDP ------------------------------------------------------------------------------

TEST_F(DialTest, BindUdpWithoutProtector) {
  auto a = run(bind_udp("127.0.0.1:0"));
  ASSERT_TRUE(a) << a.error().to_string();
  auto local = from_endpoint(a->local_endpoint());
  EXPECT_EQ(local.ip(), ip("127.0.0.1"));
  EXPECT_NE(local.port(), 0);
  EXPECT_EQ(::fcntl(a->native_handle(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  auto b = run(bind_udp(SocketAddr(ip("127.0.0.1"), 0)));
  ASSERT_TRUE(b) << b.error().to_string();

  auto c = run(bind_udp("localhost:0"));
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_TRUE(from_endpoint(c->local_endpoint()).ip().is_loopback());

  // The last failure is reported, unlabelled.
  auto taken = run(bind_udp(from_endpoint(a->local_endpoint())));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), IoError::from_errno(EADDRINUSE));
}

TEST_F(DialTest, BindUdpRejectsBadText) {
  auto a = run(bind_udp("no-port-here"));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind(), IoErrorKind::InvalidInput);
  // Port text must be complete and in range: a number above 65535, a missing number and trailing
  // letters are all refused as bad input.
  for (const char* bad : {"localhost:99999", "localhost:", "localhost:8x"}) {
    auto b = run(bind_udp(bad));
    ASSERT_FALSE(b) << bad;
    EXPECT_EQ(b.error().kind(), IoErrorKind::InvalidInput) << bad;
  }
}

TEST_F(DialTest, BindUdpWithProtector) {
  auto protector = std::make_shared<RecordingProtector>("eth0 (ifindex 2)");
  set_protector(protector);
  auto a = run(bind_udp("127.0.0.1:0"));
  ASSERT_TRUE(a) << a.error().to_string();
  // The local address is loopback and the socket is protected all the same: bind_udp knows no
  // destination, so the loopback exemption of the connect path does not apply.
  ASSERT_EQ(protector->fds().size(), 1u);
  EXPECT_EQ(protector->fds()[0], a->native_handle());
  // bind_udp does not ask for a destination protector.
  EXPECT_THAT(protector->destinations(), IsEmpty());

  // A bind failure on the protected path is labelled.
  auto taken = run(bind_udp(from_endpoint(a->local_endpoint())));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind(), IoErrorKind::AddrInUse);
  EXPECT_THAT(taken.error().to_string(), EndsWith("[via eth0 ifindex 2]"));
}

TEST_F(DialTest, BindUdpForDestination) {
  auto outer = std::make_shared<RecordingProtector>("outer (ifindex 1)");
  auto inner = std::make_shared<RecordingProtector>("inner (ifindex 9)");
  outer->route(ip("::ffff:127.0.0.1"), inner);
  set_protector(outer);

  // Loopback destinations are never protected.
  auto a = run(bind_udp_for_destination("0.0.0.0:0", ip("127.0.0.1")));
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_THAT(outer->fds(), IsEmpty());
  EXPECT_THAT(outer->destinations(), IsEmpty());

  // The destination's protector is used...
  auto b = run(bind_udp_for_destination("0.0.0.0:0", ip("::ffff:127.0.0.1")));
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(inner->fds().size(), 1u);
  EXPECT_THAT(outer->fds(), IsEmpty());

  // ...or else the installed one.
  if (ipv6_loopback_available()) {
    auto c = run(bind_udp_for_destination("[::]:0", ip("::ffff:127.0.0.2")));
    ASSERT_TRUE(c) << c.error().to_string();
    // Exactly one, since the two binds above left outer's list empty: the first was exempt and the
    // second went to inner.
    EXPECT_EQ(outer->fds().size(), 1u);
  }
}

// [::] with V6Only::Yes takes IPv6 alone: an IPv4 socket shares its port,
// and it cannot send to an IPv4 (mapped) address. Without it the socket is
// dual-stack whatever the system's default, on every bind path.
TEST_F(DialTest, BindUdpV6Only) {
  if (!ipv6_loopback_available()) QUARN_MISSING("no IPv6 loopback (::1) on this machine");
  auto v6_only = [](udp::socket& s) {
    // Starts at -1 so that a failed getsockopt cannot pass for either valid setting, 0 or 1.
    int on = -1;
    socklen_t len = sizeof on;
    ::getsockopt(s.native_handle(), IPPROTO_IPV6, IPV6_V6ONLY, &on, &len);
    return on;
  };
  auto only = run(bind_udp("[::]:0", V6Only::Yes));
  ASSERT_TRUE(only) << only.error().to_string();
  EXPECT_EQ(v6_only(*only), 1);
  const std::uint16_t port = only->local_endpoint().port();
  // Binding the IPv4 wildcard to the same port works only because the IPv6 socket did not claim
  // IPv4 as well. The dual-stack case below expects the opposite.
  auto v4 = run(bind_udp(SocketAddr(ip("0.0.0.0"), port)));
  EXPECT_TRUE(v4) << v4.error().to_string();
  boost::system::error_code ec;
  const std::uint8_t byte = 1;
  // The error_code overload reports the refusal in ec instead of throwing, so the test can assert
  // on it.
  only->send_to(asio::buffer(&byte, 1), udp::endpoint(asio::ip::make_address("::ffff:127.0.0.1"), 9), 0, ec);
  EXPECT_TRUE(ec);

  auto dual = run(bind_udp("[::]:0"));
  ASSERT_TRUE(dual) << dual.error().to_string();
  EXPECT_EQ(v6_only(*dual), 0);
  auto taken = run(bind_udp(SocketAddr(ip("0.0.0.0"), dual->local_endpoint().port())));
  EXPECT_FALSE(taken);

  RecordingProtector ok("lo (ifindex 1)");
  // The remaining bind paths take the same flag and are checked one by one, since a path that
  // dropped it would still bind successfully and only the option value would show it. This
  // function is not a coroutine, so it is called without run.
  auto protected_only = bind_udp_protected(io_.get_executor(), sa("::", 0), ok, V6Only::Yes);
  ASSERT_TRUE(protected_only) << protected_only.error().to_string();
  EXPECT_EQ(v6_only(*protected_only), 1);
  auto for_destination = run(bind_udp_for_destination("[::]:0", ip("::1"), V6Only::Yes));
  ASSERT_TRUE(for_destination) << for_destination.error().to_string();
  EXPECT_EQ(v6_only(*for_destination), 1);
}

TEST_F(DialTest, BindUdpProtectedTagsFailures) {
  RecordingProtector deny("en0 (ifindex 4)", IoError::from_errno(EPERM));
  auto a = bind_udp_protected(io_.get_executor(), sa("127.0.0.1", 0), deny);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().to_string(), "Operation not permitted (os error 1) [via en0 ifindex 4]");

  RecordingProtector ok("en0 (ifindex 4)");
  auto b = bind_udp_protected(io_.get_executor(), sa("127.0.0.1", 0), ok);
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_THAT(ok.destinations(), IsEmpty());
  // b holds the address, so protect succeeds and bind then fails. The count of two descriptors
  // below shows that protect ran on this socket before the failure, and the label that such a
  // failure is tagged too.
  auto c = bind_udp_protected(io_.get_executor(), from_endpoint(b->local_endpoint()), ok);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), IoErrorKind::AddrInUse);
  EXPECT_THAT(c.error().to_string(), EndsWith(" [via en0 ifindex 4]"));
  EXPECT_EQ(ok.fds().size(), 2u);
}

// ---- QUIC socket buffers ----------------------------------------------------------------

struct FakeBuffers {
  // Logs every attempt in order as option and size, refused ones included, so tests can compare
  // the complete sequence.
  std::vector<std::pair<int, int>> attempts;
  // The largest size that set accepts; anything above it fails with ENOBUFS. The default accepts
  // every int.
  int accept_up_to = INT_MAX;
  // What get reports for either option. Empty stands for a value that could not be read.
  std::optional<int> read_back;

  // Both closures hold a pointer to this object, so the returned operations may not be used after
  // it is gone or has been moved.
  SocketBufferOps ops() {
    SocketBufferOps o;
    o.set = [this](int option, int value) -> IoResult<void> {
      attempts.emplace_back(option, value);
      if (value > accept_up_to) return Unexpected<IoError>{IoError::from_errno(ENOBUFS)};
      return {};
    };
    o.get = [this](int) { return read_back; };
    return o;
  }
};

TEST_F(DialTest, QuicBuffersHalveUntilAccepted) {
  FakeBuffers fake;
  fake.accept_up_to = 300000;
  // For each option 1000000 and 500000 exceed 300000 and are refused, then 250000 is accepted. The
  // halved size may drop below the 262144 floor: it is not raised again, but it would be the last
  // attempt.
  ASSERT_TRUE(configure_socket_buffers(fake.ops(), 1000000));
  EXPECT_THAT(fake.attempts, ElementsAre(std::pair(SO_RCVBUF, 1000000), std::pair(SO_RCVBUF, 500000),
                                         std::pair(SO_RCVBUF, 250000), std::pair(SO_SNDBUF, 1000000),
                                         std::pair(SO_SNDBUF, 500000), std::pair(SO_SNDBUF, 250000)));
}

TEST_F(DialTest, QuicBuffersBelowTheFloorStartAtTheFloorAndDoNotHalve) {
  FakeBuffers fake;
  fake.accept_up_to = 0;
  // A request of 100000 is raised to 262144 before the first attempt. Being at the floor already,
  // it is not halved after the refusal, and the send buffer is not tried once the receive buffer
  // has failed.
  auto r = configure_socket_buffers(fake.ops(), 100000);
  ASSERT_FALSE(r);
  EXPECT_THAT(fake.attempts, ElementsAre(std::pair(SO_RCVBUF, 262144)));
  EXPECT_EQ(r.error().kind(), IoError::from_errno(ENOBUFS).kind());
  EXPECT_EQ(r.error().to_string(),
            "QUIC UDP socket buffer set to 262144 bytes: " + IoError::from_errno(ENOBUFS).to_string());
}

TEST_F(DialTest, QuicBuffersFailWhenTheFloorIsRefused) {
  FakeBuffers fake;
  fake.accept_up_to = 0;
  // 524288 is twice the floor, so one halving lands exactly on 262144 and its refusal ends the
  // search. The message names that last size, not the requested one.
  auto r = configure_socket_buffers(fake.ops(), 524288);
  ASSERT_FALSE(r);
  EXPECT_THAT(fake.attempts, ElementsAre(std::pair(SO_RCVBUF, 524288), std::pair(SO_RCVBUF, 262144)));
  EXPECT_THAT(r.error().to_string(), StartsWith("QUIC UDP socket buffer set to 262144 bytes: "));

  // The send buffer starts again from the requested size.
  FakeBuffers send_only;
  SocketBufferOps ops = send_only.ops();
  // Copied before ops.set is replaced; otherwise the new function would end up calling itself.
  auto base = ops.set;
  ops.set = [&](int option, int value) -> IoResult<void> {
    // Refuses large send sizes only, and logs them itself because base, which normally does the
    // logging, is not reached for them.
    if (option == SO_SNDBUF && value > 1000000) {
      send_only.attempts.emplace_back(option, value);
      return Unexpected<IoError>{IoError::from_errno(ENOMEM)};
    }
    return base(option, value);
  };
  // The receive buffer takes 7340032 at once. The send buffer starts from that same size and is
  // halved to 3670016, 1835008 and 917504, the first value not above 1000000.
  ASSERT_TRUE(configure_socket_buffers(ops, 7340032));
  EXPECT_THAT(send_only.attempts,
              ElementsAre(std::pair(SO_RCVBUF, 7340032), std::pair(SO_SNDBUF, 7340032), std::pair(SO_SNDBUF, 3670016),
                          std::pair(SO_SNDBUF, 1835008), std::pair(SO_SNDBUF, 917504)));
}

TEST_F(DialTest, QuicBuffersLogWhatWasAccepted) {
  log::set_sink(&sink_);
  FakeBuffers fake;
  fake.accept_up_to = 600000;
  // A size that cannot be read back is logged as 0 and does not make the call fail.
  fake.read_back = std::nullopt;
  ASSERT_TRUE(configure_socket_buffers(fake.ops(), 1000000));
  auto events = sink_.with_message("QUIC UDP socket buffers configured");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Debug);
  EXPECT_EQ(events[0].target, "quarn_common::socket_protect");
  // Comparing the whole map means that a renamed, added or dropped field fails as well. The sizes
  // follow from the limit: 1000000 is above 600000 and refused, 500000 fits.
  EXPECT_EQ(events[0].fields, (std::map<std::string, std::string>{{"requested", "1000000"},
                                                                   {"accepted_recv", "500000"},
                                                                   {"accepted_send", "500000"},
                                                                   {"actual_recv", "0"},
                                                                   {"actual_send", "0"}}));
}

TEST_F(DialTest, QuicBuffersOnARealSocket) {
  log::set_sink(&sink_);
  RuntimeTuning saved = runtime_tuning();
  RuntimeTuning tuning = saved;
  tuning.quic_socket_buffer_size = 100000;
  configure_runtime_tuning(tuning);

  auto s = run(bind_udp("127.0.0.1:0"));
  ASSERT_TRUE(s);
  auto r = configure_quic_socket_buffers(*s);
  // The tuning is process-wide, so it is put back before r is checked: a failing assertion leaves
  // the test at once and would otherwise carry the small size into later tests.
  configure_runtime_tuning(saved);
  ASSERT_TRUE(r) << r.error().to_string();
  auto events = sink_.with_message("QUIC UDP socket buffers configured");
  ASSERT_EQ(events.size(), 1u);
  // The log keeps the configured 100000 next to the 262144 actually used, so the raise to the
  // floor stays visible.
  EXPECT_EQ(events[0].fields.at("requested"), "100000");
  EXPECT_EQ(events[0].fields.at("accepted_recv"), "262144");
  EXPECT_EQ(events[0].fields.at("accepted_send"), "262144");
  int rcv = 0;
  socklen_t len = sizeof rcv;
  ASSERT_EQ(::getsockopt(s->native_handle(), SOL_SOCKET, SO_RCVBUF, &rcv, &len), 0);
  // Compared with the kernel's own figure rather than the accepted size, because Linux reports a
  // different number from the one it was given.
  EXPECT_EQ(events[0].fields.at("actual_recv"), std::to_string(rcv));
  EXPECT_GT(rcv, 0);

  // A socket that was not opened has no valid descriptor, so setting the option fails with EBADF
  // and the errno is still available from the returned error.
  udp::socket closed(io_);
  auto bad = configure_quic_socket_buffers(closed);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().raw_os_error(), EBADF);
}

// Above net.core.rmem_max the plain option caps silently; the forcing one
// gets the whole size wherever the process may use it (CAP_NET_ADMIN).
TEST_F(DialTest, QuicBuffersAreForcedPastTheSystemMaximum) {
  RuntimeTuning saved = runtime_tuning();
  RuntimeTuning tuning = saved;
  tuning.quic_socket_buffer_size = 64 << 20;
  configure_runtime_tuning(tuning);
  auto s = run(bind_udp("127.0.0.1:0"));
  ASSERT_TRUE(s);
  auto r = configure_quic_socket_buffers(*s);
  configure_runtime_tuning(saved);
  ASSERT_TRUE(r) << r.error().to_string();

  // Tries the forcing option on a separate socket to learn what this process is allowed to do,
  // without altering the buffers of the socket under test.
  auto probe = run(bind_udp("127.0.0.1:0"));
  ASSERT_TRUE(probe);
  int one_mib = 1 << 20;
  const bool may_force =
      ::setsockopt(probe->native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &one_mib, sizeof one_mib) == 0;
  int rcv = 0, snd = 0;
  socklen_t len = sizeof rcv;
  ASSERT_EQ(::getsockopt(s->native_handle(), SOL_SOCKET, SO_RCVBUF, &rcv, &len), 0);
  ASSERT_EQ(::getsockopt(s->native_handle(), SOL_SOCKET, SO_SNDBUF, &snd, &len), 0);
  if (may_force) {
    // The kernel reports twice the size it was given.
    EXPECT_EQ(rcv, 2 * (64 << 20));
    EXPECT_EQ(snd, 2 * (64 << 20));
  } else {
    EXPECT_GT(rcv, 0);
    // Without it the kernel applies its cap. The comparison holds where net.core.rmem_max is below
    // the 64 MiB asked for.
    EXPECT_LT(rcv, 2 * (64 << 20));
  }
}

// ---- Blocking pool -------------------------------------------------------------------------

TEST_F(DialTest, RunBlockingRunsOffTheLoopAndResumesOnIt) {
  // run drives the loop on the calling thread, so the test's own thread id is also that of the
  // loop.
  const auto loop_thread = std::this_thread::get_id();
  // A coroutine lambda reads its captures through the closure object, not from its own frame. The
  // closure is a temporary that lives to the end of this full expression, and run finishes within
  // it.
  auto result = run([&]() -> Task<std::pair<std::thread::id, std::thread::id>> {
    auto which_thread = [] { return std::this_thread::get_id(); };
    auto pool_thread = co_await run_blocking(which_thread);
    co_return std::pair(pool_thread, std::this_thread::get_id());
  }());
  EXPECT_NE(result.first, loop_thread);
  EXPECT_EQ(result.second, loop_thread);

  auto v = run([]() -> Task<int> {
    // Covers a job that returns nothing as well as one with a value, as the awaited result has a
    // different type in the two cases.
    auto nothing = [] {};
    co_await run_blocking(nothing);
    auto answer = [] { return 42; };
    co_return co_await run_blocking(answer);
  }());
  EXPECT_EQ(v, 42);
}

TEST_F(DialTest, RunBlockingRethrows) {
  auto what = run([]() -> Task<std::string> {
    try {
      // Thrown on the pool thread and caught in the coroutine: run_blocking has to carry the
      // exception across threads to the co_await.
      auto boom = []() -> int { throw std::runtime_error("boom"); };
      co_await run_blocking(boom);
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  }());
  EXPECT_EQ(what, "boom");
}

// A blocking job held until the test lets it go (or, should the caller
// never return without it, for ten seconds).
struct HeldJob {
  // The flags are shared pointers because the job can outlive the coroutine that started it;
  // whoever finishes last keeps them alive. The job sets started and finished, the test sets
  // release.
  std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);

  // A named function object: GCC 12 mishandles closures built inside a
  // co_await expression.
  std::function<int()> job() const {
    // Copies the three pointers into the closure, so the job does not refer to the HeldJob it came
    // from.
    return [started = started, release = release, finished = finished] {
      started->store(true);
      test_support::wait_until([&] { return release->load(); }, 10s, 1ms);
      finished->store(true);
      return 1;
    };
  }
};

TEST_F(DialTest, RunBlockingHonoursCancellation) {
  HeldJob held;
  auto outcome = run(
      [job = held.job()]() mutable -> Task<std::string> {
        try {
          co_await run_blocking(std::move(job));
        } catch (const boost::system::system_error& e) {
          co_return e.code() == asio::error::operation_aborted ? "aborted" : e.code().message();
        }
        co_return "completed";
      }(),
      RunOptions{.limit = 5s, .cancel_after = 30ms});
  EXPECT_EQ(outcome, "aborted");
  // The caller left while the job was still held.
  EXPECT_FALSE(held.finished->load());
  // Released after the check above, because finished could turn true at any moment from here on.
  held.release->store(true);
  // The call itself runs to its end on the pool.
  EXPECT_TRUE(test_support::wait_until([&] { return held.finished->load(); }));
}

// A loop destroyed while one of its coroutines waits on a pool job: the
// waiting coroutine goes with the loop, and the job, which runs to its end,
// posts nothing into the loop that is gone (the coroutine runs on a strand,
// whose service the loop destroys).
TEST_F(DialTest, LoopDestroyedUnderARunningJobIsNotPostedInto) {
  HeldJob held;
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  {
    asio::io_context loop;
    auto strand = asio::make_strand(loop);
    // The lambda is handed over uncalled, so co_spawn keeps the closure alive together with the
    // coroutine. Calling it here would leave the coroutine reading captures from a temporary that
    // is already gone.
    asio::co_spawn(strand, [job = held.job(), resumed]() mutable -> Task<void> {
      co_await run_blocking(std::move(job));
      resumed->store(true);
    }, asio::detached);
    // Run until the job is on the pool, then leave the loop with the
    // coroutine still waiting.
    while (!held.started->load()) loop.run_one_for(10ms);
  }
  // The loop went without waiting for the job.
  EXPECT_FALSE(held.finished->load());
  held.release->store(true);
  EXPECT_TRUE(test_support::wait_until([&] { return held.finished->load(); }));
  // finished is set inside the job, before it returns, so the pool may still be dealing with its
  // completion. Waiting here places that work before the last check and before the test ends.
  wait_for_blocking_jobs();
  EXPECT_FALSE(resumed->load());
}

// ---- Asio glue ----------------------------------------------------------------------------------

TEST(AsioGlue, ErrorCodes) {
  IoError refused = io_error_from(asio::error::connection_refused);
  EXPECT_EQ(refused, IoError::from_errno(ECONNREFUSED));
  EXPECT_EQ(refused.to_string(), "Connection refused (os error 111)");
  // On POSIX systems Asio's operation_aborted is ECANCELED, the code the cancellation tests look
  // for.
  EXPECT_EQ(io_error_from(asio::error::operation_aborted), IoError::from_errno(ECANCELED));
  EXPECT_EQ(io_error_from(asio::error::would_block).kind(), IoErrorKind::WouldBlock);
  // End of file and unknown host are Asio codes from categories of their own, with no errno behind
  // them, so they are matched by kind.
  EXPECT_EQ(io_error_from(asio::error::eof).kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(io_error_from(asio::error::host_not_found).kind(), IoErrorKind::NotFound);
  // Codes from the standard library and from Boost's generic category must map like Asio's own, by
  // condition or errno.
  EXPECT_EQ(io_error_from(make_error_code(std::errc::timed_out)).kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(io_error_from(boost::system::errc::make_error_code(boost::system::errc::broken_pipe)).raw_os_error(),
            EPIPE);
}

TEST(AsioGlue, Endpoints) {
  SocketAddr v4 = sa("192.0.2.1", 443);
  EXPECT_EQ(from_endpoint(to_tcp_endpoint(v4)), v4);
  EXPECT_EQ(to_tcp_endpoint(v4).address().to_string(), "192.0.2.1");
  EXPECT_EQ(to_udp_endpoint(v4).port(), 443);
  // Flow label and scope are non-zero so that losing either on the round trip would break the
  // equality below.
  SocketAddr v6(ip("fe80::1"), 53, 0x12345, 3);
  EXPECT_EQ(from_endpoint(to_udp_endpoint(v6)), v6);
  EXPECT_EQ(to_udp_endpoint(v6).address().to_v6().scope_id(), 3u);
  EXPECT_EQ(from_endpoint(tcp::endpoint(asio::ip::make_address("::ffff:1.2.3.4"), 9)), sa("::ffff:1.2.3.4", 9));
}

// ---- In a network namespace --------------------------------------------------------------------

// lo up; 192.0.2.1 is a local address (on lo), and the rest of 192.0.2.0/24
// is routed into lo, where packets that are not for a local address are
// dropped without an answer: a connect to 192.0.2.99 stays in SYN-SENT.
void set_up_namespace() {
  // lo has to be up first, as Linux refuses a route through an interface that is down.
  if (!test::link_up("lo")) test::netns_skip("cannot bring lo up");
  if (!test::add_ipv4_address("lo:1", "192.0.2.1", "255.255.255.255")) test::netns_skip("cannot add an address");
  if (!test::add_ipv4_route("192.0.2.0", "255.255.255.0", "lo")) test::netns_skip("cannot add a route");
}

TEST_F(DialTest, ConcurrentRaceLocalListenerBeatsUnreachableAddresses) {
  QUARN_IN_NETNS([] {
    set_up_namespace();
    LocalTcp listener("127.0.0.1", true);
    auto protector = std::make_shared<RecordingProtector>("rec (ifindex 1)");
    set_protector(protector);
    set_tcp_concurrent(true);
    asio::io_context io;

    auto start = std::chrono::steady_clock::now();
    // The listener stands between two silent addresses, so a walk in list order would hang on the
    // first one and run into the limit.
    auto s = run_on(io, connect_tcp_candidates({sa("192.0.2.99", 9), listener.addr(), sa("192.0.2.98", 9)}),
                    RunOptions{.limit = 3s, .cancel_after = std::nullopt});
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(from_endpoint(s->remote_endpoint()), listener.addr());
    EXPECT_LT(elapsed, 1s);

    // Both unreachable attempts were started (protected: not loopback), and
    // their sockets are closed now.
    std::vector<int> losers = protector->fds();
    // Two and not three: the winning address is loopback and was not protected, so the list holds
    // exactly the losing sockets.
    ASSERT_EQ(losers.size(), 2u);
    for (int fd : losers) EXPECT_FALSE(test::fd_is_open(fd)) << fd;
    // A closed descriptor alone does not show that the kernel gave up the connect, so its table of
    // half-open connections is checked as well.
    EXPECT_EQ(test::count_tcp4_sockets("192.0.2.99", test::kTcpSynSent), 0);
    EXPECT_EQ(test::count_tcp4_sockets("192.0.2.98", test::kTcpSynSent), 0);
    EXPECT_EQ(listener.drain_accepted(), 1);
  });
}

TEST_F(DialTest, CancellingTheCallerCancelsEveryRaceAttempt) {
  QUARN_IN_NETNS([] {
    set_up_namespace();
    auto protector = std::make_shared<RecordingProtector>("rec (ifindex 1)");
    set_protector(protector);
    set_tcp_concurrent(true);
    asio::io_context io;

    // Half way, both connects are in flight.
    int in_flight = -1;
    // Uses the same loop as the dial, so it fires while run_on is waiting, 100 ms before the
    // cancellation.
    asio::steady_timer probe(io, 100ms);
    probe.async_wait([&](boost::system::error_code) {
      in_flight = test::count_tcp4_sockets("192.0.2.99", test::kTcpSynSent) +
                  test::count_tcp4_sockets("192.0.2.98", test::kTcpSynSent);
    });
    auto start = std::chrono::steady_clock::now();
    auto s = run_on(io, connect_tcp_candidates({sa("192.0.2.99", 9), sa("192.0.2.98", 9)}),
                    RunOptions{.limit = 3s, .cancel_after = 200ms});
    auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(in_flight, 2);
    ASSERT_FALSE(s);
    // Cancelling the race gives an ordinary error result with ECANCELED; run_on would have thrown
    // had an exception escaped.
    EXPECT_EQ(s.error().raw_os_error(), ECANCELED);
    EXPECT_GE(elapsed, 200ms);
    EXPECT_LT(elapsed, 1s);
    for (int fd : protector->fds()) EXPECT_FALSE(test::fd_is_open(fd)) << fd;
    EXPECT_EQ(test::count_tcp4_sockets("192.0.2.99", test::kTcpSynSent), 0);
    EXPECT_EQ(test::count_tcp4_sockets("192.0.2.98", test::kTcpSynSent), 0);
  });
}

TEST_F(DialTest, SequentialDialingWaitsOnTheFirstCandidate) {
  QUARN_IN_NETNS([] {
    set_up_namespace();
    LocalTcp listener("127.0.0.1", true);
    set_tcp_concurrent(false);
    asio::io_context io;

    int in_flight = -1;
    int reached_listener = -1;
    // Fires at 150 ms, half way to the cancellation at 300 ms, when a walk that had moved on would
    // already have reached the listener.
    asio::steady_timer probe(io, 150ms);
    probe.async_wait([&](boost::system::error_code) {
      in_flight = test::count_tcp4_sockets("192.0.2.99", test::kTcpSynSent);
      reached_listener = listener.drain_accepted();
    });
    auto start = std::chrono::steady_clock::now();
    // Nothing answers at the first address, so the cancellation is what ends this dial, well
    // before the three-second limit.
    auto s = run_on(io, connect_tcp_candidates({sa("192.0.2.99", 9), listener.addr()}),
                    RunOptions{.limit = 3s, .cancel_after = 300ms});
    auto elapsed = std::chrono::steady_clock::now() - start;

    // The first candidate held the walk until the caller gave up; the
    // listener was never tried.
    EXPECT_EQ(in_flight, 1);
    EXPECT_EQ(reached_listener, 0);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().raw_os_error(), ECANCELED);
    EXPECT_GE(elapsed, 300ms);
    // Checked again after the cancellation: giving up on the first candidate must not make the
    // walk go on to the second.
    EXPECT_EQ(listener.drain_accepted(), 0);
    EXPECT_EQ(test::count_tcp4_sockets("192.0.2.99", test::kTcpSynSent), 0);
  });
}

TEST_F(DialTest, InterfaceProtectedConnectRefusedCarriesTheInterface) {
  QUARN_IN_NETNS([] {
    set_up_namespace();
    auto lo = platform::InterfaceProtector::from_name("lo");
    ASSERT_TRUE(lo) << lo.error().to_string();
    set_protector(*lo);
    // Built from the index of this namespace's lo, in the edited form of the label without
    // parentheses.
    const std::string via = "[via lo ifindex " + std::to_string(::if_nametoindex("lo")) + "]";
    asio::io_context io;

    // This address is reachable through lo but lies outside the loopback range, so the connect is
    // protected, unlike one to 127.0.0.1.
    LocalTcp closed("192.0.2.1", false);
    auto refused = run_on(io, connect_tcp(closed.addr()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), IoErrorKind::ConnectionRefused);
    EXPECT_THAT(refused.error().to_string(), StartsWith(IoError::from_errno(ECONNREFUSED).to_string()));
    EXPECT_THAT(refused.error().to_string(), EndsWith(via));

    // A protected connect that succeeds is bound to the interface.
    LocalTcp listener("192.0.2.1", true);
    auto s = run_on(io, connect_tcp(listener.addr()));
    ASSERT_TRUE(s) << s.error().to_string();
    int bound = -1;
    socklen_t len = sizeof bound;
    // If the option cannot be read, the comparison is skipped; the connect itself has already been
    // checked.
    if (::getsockopt(s->native_handle(), SOL_SOCKET, SO_BINDTOIFINDEX, &bound, &len) == 0) {
      EXPECT_EQ(unsigned(bound), ::if_nametoindex("lo"));
    }

    // Proxy-server names take the same path.
    set_proxy_server_resolver(answering({ip("192.0.2.1")}));
    // The context carries no scoped resolver, so the proxy slot supplies the address. closed still
    // holds its port, and the refusal has to carry the same suffix as the direct connect.
    auto p = run_on(io, connect_tcp_proxy_host(DialContext{}, "proxy.test", closed.port()));
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error().to_string(), EndsWith(via));
  });
}

}  // namespace
}  // namespace quarn
