#pragma once
// A mixed listener on its own event-loop thread, routing everything DIRECT
// through a dispatcher of its own, for the listener tests.

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "listener/mixed.h"
#include "listener/sniffer.h"
#include "tests/support/peer_process.h"
#include "tests/tunnel/tunnel_test_support.h"
#include "tunnel/tunnel.h"

namespace quarn::listener::test {

class ListenerUnderTest {
 public:
  explicit ListenerUnderTest(std::shared_ptr<const AuthConfig> auth = nullptr, std::size_t max_connections = 0,
                             std::string listen = "127.0.0.1", std::optional<SocketAddr> dns = std::nullopt,
                             std::shared_ptr<const SnifferRuntime> sniffer = nullptr)
      : work_(boost::asio::make_work_guard(io_)) {
    using namespace std::chrono_literals;
    stats_ = std::make_shared<tunnel::Statistics>(16);
    stats_->set_request_record_capture_enabled(true);
    auto inner = std::make_shared<tunnel::TunnelInner>(tunnel::test::resolver_for(dns), stats_);
    inner->update_rules({});
    tunnel_ = tunnel::Tunnel(inner);
    port_ = test_support::free_port();
    listener_ = std::make_unique<MixedListener>("mixed-test", SocketAddr(*IpAddr::parse(listen), port_), tunnel_,
                                                std::move(sniffer), std::move(auth), max_connections);
    auto task = run_listener();
    boost::asio::co_spawn(io_, std::move(task), boost::asio::detached);
    boost::asio::post(io_, [this] { thread_id_ = static_cast<pid_t>(::syscall(SYS_gettid)); });
    thread_ = std::thread([this] { io_.run(); });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while ((!test_support::tcp_port_accepts(port_) || thread_id_.load() == 0) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
  }
  ~ListenerUnderTest() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  tunnel::Statistics& statistics() { return *stats_; }
  // The event-loop thread's id (0 before it ran).
  pid_t thread_id() const { return thread_id_.load(); }

 private:
  Task<void> run_listener() { (void)co_await listener_->run(); }

  std::shared_ptr<tunnel::Statistics> stats_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  tunnel::Tunnel tunnel_;
  std::unique_ptr<MixedListener> listener_;
  std::uint16_t port_ = 0;
  std::atomic<pid_t> thread_id_{0};
  std::thread thread_;
};

}  // namespace quarn::listener::test
