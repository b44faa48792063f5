/*
 * Builds a resolver from a ListenerConfig, attaches a fake-IP pool when asked, and serves both on
 * loopback while the calling thread runs blocking checks. The loop thread starts first, because
 * the constructor blocks on a build coroutine that runs there. That coroutine writes the resolver
 * and the pool, and the constructor reads them after its future is ready. The command helpers
 * block on a child process, so call them off the loop thread, which has to be free to answer the
 * query.
 */
#pragma once
// A DNS listener of the engine running on its own event-loop thread for a
// test or a benchmark, with helpers that run dig, kdig and dnsperf.

#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/tuning.h"
#include "dns/fakeip.h"
#include "dns/fakeip_filter.h"
#include "dns/resolver.h"
#include "dns/server.h"
#include "tests/support/peer_process.h"
#include "tests/support/wait.h"

namespace quarn::dns::test {

inline constexpr const char* kDigPath = "/usr/bin/dig";
inline constexpr const char* kKdigPath = "/usr/bin/kdig";
inline constexpr const char* kDnsperfPath = "/usr/bin/dnsperf";

// Each nameserver must parse, as build() dereferences the result unchecked. The range, filter,
// whitelist and snapshot path matter only with fake_ip set.
struct ListenerConfig {
  std::vector<std::string> nameservers;  // "udp://127.0.0.1:PORT"
  HostsTable hosts;
  bool ipv6 = true;
  bool fake_ip = false;
  std::string fake_range = "198.18.0.1/16";
  std::vector<std::string> filter;
  bool whitelist = false;
  std::string snapshot_path;  // file store when set
};

// The event loop, the resolver and the listener; stopped and joined by the
// destructor (a file store then writes its last changes).
class ListenerHarness {
 public:
  explicit ListenerHarness(ListenerConfig config) : work_(io_.get_executor()) {
    thread_ = std::thread([this] { io_.run(); });
    port_ = test_support::free_port();
    // get() blocks until build() ends. An empty string means success; other text becomes the
    // exception's message.
    auto fut = boost::asio::co_spawn(io_, build(std::move(config)), boost::asio::use_future);
    std::string error = fut.get();
    if (!error.empty()) throw std::runtime_error(error);
    DnsServer server(SocketAddr(*IpAddr::parse("127.0.0.1"), port_), resolver_);
    boost::asio::co_spawn(io_, run_server(std::move(server)), boost::asio::detached);
    // Wait until the socket answers.
    test_support::wait_until([this] { return bound_.load(); });
  }
  ~ListenerHarness() {
    // stop() makes run() return although the listener is still waiting for queries. The join comes
    // before the members are destroyed, so no handler runs while they go.
    work_.reset();
    io_.stop();
    thread_.join();
  }
  ListenerHarness(const ListenerHarness&) = delete;
  ListenerHarness& operator=(const ListenerHarness&) = delete;

  std::uint16_t port() const { return port_; }
  const std::shared_ptr<Resolver>& resolver() const { return resolver_; }
  // Null unless the config set fake_ip.
  const std::shared_ptr<fakeip::Pool>& pool() const { return pool_; }

 private:
  Task<std::string> build(ListenerConfig c) {
    std::vector<NameServerUrl> urls;
    for (const auto& t : c.nameservers) urls.push_back(NameServerEntry::parse(t)->url);
    Resolver::Options options;
    options.hosts = std::move(c.hosts);
    options.enhanced_mode = c.fake_ip ? 2 : 0;
    const RuntimeTuning tuning = runtime_tuning();  // outlives the awaited build
    auto building =
        Resolver::new_with_bootstrap_and_tuning(std::move(urls), {}, {}, std::move(options), tuning);
    auto built = co_await std::move(building);
    if (!built) co_return built.error().to_string();
    resolver_ = *built;
    resolver_->set_ipv6(c.ipv6);
    if (c.fake_ip) {
      auto pooling = fakeip::build_fakeip_pool(c.fake_range, "fake-ip-range", !c.snapshot_path.empty(),
                                               c.snapshot_path);
      auto pool = co_await std::move(pooling);
      if (!pool) co_return pool.error();
      pool_ = *pool;
      // One range gives one pool. The second stays null, so AAAA questions for fake names get
      // NOERROR without answers.
      resolver_->set_fakeip_pools(pool_, nullptr);
      resolver_->set_fake_ip_filter(std::make_shared<Skipper>(c.filter, c.whitelist));
    }
    co_return std::string();
  }
  Task<void> run_server(DnsServer server) {
    bound_ = true;
    auto running = DnsServer::run(std::move(server));
    (void)co_await std::move(running);
  }

  // Declared first because work_ is built from its executor. It is thus destroyed last, and the
  // suspended listener coroutine goes with it, after the thread has ended.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  // Set on the loop thread and polled by the constructing thread, hence atomic.
  std::atomic<bool> bound_{false};
  std::shared_ptr<Resolver> resolver_;
  std::shared_ptr<fakeip::Pool> pool_;
};

// Runs a command line and gives its standard output.
inline std::string capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  // A failed start gives the same empty string as a command that printed nothing.
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// dig or kdig against 127.0.0.1:port; `extra` are further options.
inline std::string ask(const char* tool, std::uint16_t port, const std::string& name, const std::string& type,
                       const std::string& extra = "+short") {
  // dig counts all tries and kdig the repeats after the first, so both settings mean two attempts
  // of three seconds each.
  const bool knot = std::string(tool) == kKdigPath;
  const std::string timing = knot ? "+retry=1 +time=3" : "+tries=2 +time=3";
  return capture(std::string(tool) + " @127.0.0.1 -p " + std::to_string(port) + " " + name + " " + type + " " +
                 timing + " " + extra + " 2>&1");
}

}  // namespace quarn::dns::test
