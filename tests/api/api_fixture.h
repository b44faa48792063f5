#pragma once
// A controller API served on loopback TCP and on a Unix socket in a
// temporary directory, over an engine state built from a configuration
// text; requests are made with curl over either transport.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "api/server.h"
#include "common/event_loops.h"
#include "config/build_config.h"
#include "config/build_services.h"
#include "tests/support/peer_process.h"
#include "tests/support/required_peer.h"
#include "tests/support/run_command.h"
#include "tests/support/run_task.h"
#include "tests/support/wait.h"
#include "tests/support/files.h"

namespace quarn::api::testing {

enum class Transport { Tcp, Pipe };

inline std::string transport_name(Transport t) { return t == Transport::Tcp ? "tcp" : "pipe"; }

// One HTTP reply as curl saw it (a 100 Continue head skipped).
struct Reply {
  int status = 0;
  std::string head;  // the final head, lower-cased field names as sent
  std::string body;
  // The value of a header field (names matched without case), or "".
  std::string header(std::string_view name) const {
    std::size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
      at += 2;
      const std::size_t colon = head.find(':', at);
      const std::size_t eol = head.find("\r\n", at);
      if (colon == std::string::npos || (eol != std::string::npos && colon > eol)) continue;
      std::string field = head.substr(at, colon - at);
      for (auto& c : field) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (field == name) {
        std::string v = head.substr(colon + 1, eol - colon - 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        return v;
      }
    }
    return "";
  }
  bool has_header(std::string_view name) const {
    std::string needle = "\r\n" + std::string(name) + ":";
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(needle) != std::string::npos;
  }
};

inline Reply parse_curl_output(const std::string& out) {
  Reply r;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = out.find("\r\n\r\n", at);
    if (end == std::string::npos) return r;
    std::string head = out.substr(at, end - at);
    at = end + 4;
    if (head.rfind("HTTP/1.1 100", 0) == 0) continue;
    r.head = head;
    r.status = std::atoi(head.substr(9, 3).c_str());
    r.body = out.substr(at);
    return r;
  }
}

using test_support::shell_quote;

// A TUN controller that records what it is asked to apply and refuses a
// section that enables TUN as the build's stand-in does.
class RecordingTun final : public TunConfigController {
 public:
  Task<Result<void, std::string>> apply_config(std::optional<config::RawTun>, std::optional<std::string>,
                                               HealthCheckStarter starter) override {
    if (starter) starter();
    co_return Result<void, std::string>{};
  }
  Task<Result<void, std::string>> apply(config::RawTun tun, std::optional<std::string> name) override {
    ++applies;
    last_interface = name;
    if (tun.enable.value_or(false)) {
      co_return unexpected(ensure_tun_apply_error(TunApplyStage::Preflight, kTunUnavailableText));
    }
    co_return Result<void, std::string>{};
  }
  Task<void> shutdown() override { co_return; }
  std::atomic<int> applies{0};
  std::optional<std::string> last_interface;
};

class ApiServerHarness {
 public:
  // Builds the configuration `yaml` (written to config.yaml in a fresh
  // directory, next to `files`: relative name and content) and serves the
  // API with `secret` on both transports.
  void start(const std::string& yaml, const std::string& secret,
             const std::vector<std::pair<std::string, std::string>>& files = {}) {
    dir_ = std::filesystem::temp_directory_path() /
           ("quarn-api-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    config_path_ = (dir_ / "config.yaml").string();
    std::ofstream(config_path_) << yaml;
    for (const auto& [name, content] : files) std::ofstream(dir_ / name) << content;
    serve(yaml, secret);
  }

  // Stops serving and starts again from the configuration file as it is
  // now, in the same directory (the engine's restart).
  void restart(const std::string& secret) {
    halt();
    std::ifstream in(config_path_);
    std::string yaml = quarn::test_support::slurp_stream(in);
    serve(yaml, secret);
  }

  void serve(const std::string& yaml, const std::string& secret) {

    config::BuildServices services = config::default_build_services();
    services.system_hosts_path = (dir_ / "hosts").string();
    std::ofstream(dir_ / "hosts") << "";
    auto cfg = build(config::load_config_from_str_at_path(yaml, config_path_, services));
    ASSERT_TRUE(cfg) << cfg.error().to_string_alternate();

    auto shared = std::make_shared<EngineShared>();
    shared->config_path = config_path_;
    shared->tunnel = tunnel::Tunnel::create(cfg->resolver, std::make_shared<tunnel::Statistics>(), false);
    shared->tunnel.set_mode(cfg->mode);
    shared->tunnel.update_rules(std::move(cfg->rules));
    shared->tunnel.update_proxies(to_proxy_map(std::move(cfg->proxies)));
    shared->services = services;
    shared->selector_store = cfg->selector_store;
    shared->proxy_providers = cfg->proxy_providers;
    shared->raw = std::move(cfg->raw);
    shared->rule_providers = std::move(cfg->rule_providers);
    shared_ = shared;

    ControllerInputs in;
    in.shared = shared;
    in.logs = make_log_broadcast();
    logs_ = in.logs;
    in.tun = tun_;
    in.listeners = cfg->listeners.listeners;
    if (!secret.empty()) in.secret = secret;
    if (unauthenticated_head_timeout) in.unauthenticated_head_timeout = *unauthenticated_head_timeout;
    in.hub = std::make_shared<LatencyEventHub>(16);
    hub_ = in.hub;
    pipe_ = (dir_ / "api.sock").string();
    server_ = std::make_shared<ApiServer>(std::move(in));

    // Two event loops of one thread each, joined as a runtime joins its
    // workers: the server spreads its connections over both.
    io_context* loops[] = {&loop_a_, &loop_b_};
    join_event_loops(loops);
    for (auto* loop : loops) {
      loop->restart();
      work_.emplace_back(boost::asio::make_work_guard(*loop));
      threads_.emplace_back([loop] { loop->run(); });
    }
    boost::asio::co_spawn(loop_a_, serve_tcp(server_), boost::asio::detached);
    boost::asio::co_spawn(loop_a_, serve_pipe(server_, pipe_), boost::asio::detached);
    ASSERT_TRUE(test_support::wait_until([&] { return server_->tcp_bound().has_value() && server_->pipe_bound(); },
                                         std::chrono::seconds(10)));
    port_ = server_->tcp_bound()->port();
  }

  void stop() {
    if (work_.empty()) return;
    halt();
    std::filesystem::remove_all(dir_);
  }

  void halt() {
    if (work_.empty()) return;
    work_.clear();
    loop_a_.stop();
    loop_b_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    if (shared_ && shared_->selector_store) shared_->selector_store->flush();
    server_.reset();
    shared_.reset();
    std::filesystem::remove(pipe_);
    logs_.reset();
    hub_.reset();
  }

  ~ApiServerHarness() { stop(); }

  // Set before start(): the head deadline of connections that have not
  // passed authentication, instead of the engine's.
  std::optional<std::chrono::milliseconds> unauthenticated_head_timeout;

  // curl with `args` (already quoted) for `path_and_query` over `t`.
  Reply curl(Transport t, const std::string& path_and_query, const std::string& args = "") const {
    std::string cmd = "curl -s -i --max-time 15 ";
    if (t == Transport::Pipe) {
      cmd += "--unix-socket " + shell_quote(pipe_) + " " + shell_quote("http://localhost" + path_and_query);
    } else {
      cmd += shell_quote("http://127.0.0.1:" + std::to_string(port_) + path_and_query);
    }
    cmd += " " + args;
    return parse_curl_output(test_support::run_command(cmd).out);
  }

  const std::shared_ptr<EngineShared>& shared() const { return shared_; }
  const LogSender& logs() const { return logs_; }
  const std::shared_ptr<LatencyEventHub>& hub() const { return hub_; }
  const std::string& config_path() const { return config_path_; }
  const std::string& pipe() const { return pipe_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::uint16_t port() const { return port_; }
  void set_tun(std::shared_ptr<TunConfigController> tun) { tun_ = std::move(tun); }

 private:
  // The build runs on one event loop for the whole process, never
  // destroyed: it leaves detached tasks behind (the system hosts refresh)
  // whose blocking jobs may complete after the build itself.
  static boost::asio::io_context& build_loop() {
    static auto* io = new boost::asio::io_context;
    return *io;
  }
  template <class T>
  static T build(Task<T> task) {
    using namespace std::chrono_literals;
    auto fut = boost::asio::co_spawn(build_loop(), std::move(task), boost::asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    build_loop().restart();
    while (fut.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
      build_loop().run_one_for(20ms);
    }
    if (fut.wait_for(0s) != std::future_status::ready) throw std::runtime_error("configuration build timed out");
    return fut.get();
  }

  static Task<void> serve_tcp(std::shared_ptr<ApiServer> server) {
    (void)co_await server->run_with_listener(SocketAddr(*IpAddr::parse_v4("127.0.0.1"), 0));
  }
  static Task<void> serve_pipe(std::shared_ptr<ApiServer> server, std::string pipe) {
    (void)co_await server->run_on_pipe(std::move(pipe));
  }
  static int& counter() {
    static int n = 0;
    return n;
  }

  std::filesystem::path dir_;
  std::string config_path_;
  std::string pipe_;
  std::uint16_t port_ = 0;
  std::shared_ptr<EngineShared> shared_;
  LogSender logs_;
  std::shared_ptr<LatencyEventHub> hub_;
  std::shared_ptr<TunConfigController> tun_ = std::make_shared<RecordingTun>();
  std::shared_ptr<ApiServer> server_;
  using io_context = boost::asio::io_context;
  io_context loop_a_{1};
  io_context loop_b_{1};
  std::vector<boost::asio::executor_work_guard<io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// curl following a stream (-N) of the harness's controller, or of any URL,
// its output landing in a file; stopped when it goes (at most a minute).
// Times count from before curl starts: no later than the server's start of
// the stream, so that what the server's pacing allows by a time is an upper
// bound of what the file may hold by then.
class StreamingCurl {
 public:
  using Clock = std::chrono::steady_clock;

  StreamingCurl(const std::filesystem::path& out, std::vector<std::string> args) : out_(out.string()) {
    std::vector<std::string> argv = {"curl", "-s", "-i", "-N", "--max-time", "60"};
    argv.insert(argv.end(), args.begin(), args.end());
    started_ = Clock::now();
    process_ = std::make_unique<test_support::PeerProcess>("/usr/bin/curl", argv, out_);
  }
  // A stream of the harness over `t`; `args` go before the URL.
  StreamingCurl(const ApiServerHarness& h, Transport t, const std::string& path_and_query, std::vector<std::string> args)
      : StreamingCurl(h.dir() / ("stream-" + std::to_string(serial()++) + ".out"), with_url(h, t, path_and_query, args)) {}

  // What curl received so far.
  Reply reply() const {
    std::ifstream in(out_);
    return parse_curl_output(quarn::test_support::slurp_stream(in));
  }

  // Follows the stream until `count(body)` reaches `want` (false when
  // `limit` passes first). Each look also checks that the count is within
  // `at_most(time since the start)`; the first look that held more is
  // described in `excess`.
  template <class Count, class AtMost>
  bool follow(Count count, std::size_t want, AtMost at_most, std::string& excess,
              std::chrono::seconds limit = std::chrono::seconds(30)) const {
    return test_support::wait_until(
        [&] {
          const Reply r = reply();
          const auto elapsed = Clock::now() - started_;
          const std::size_t n = count(r.body);
          if (n > at_most(elapsed) && excess.empty()) {
            excess = std::to_string(n) + " after " +
                     std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) +
                     " ms: " + r.body;
          }
          return n >= want;
        },
        limit);
  }

  void stop() { process_->stop(); }

 private:
  static std::vector<std::string> with_url(const ApiServerHarness& h, Transport t, const std::string& path_and_query,
                                           std::vector<std::string> args) {
    if (t == Transport::Pipe) {
      args.insert(args.end(), {"--unix-socket", h.pipe(), "http://localhost" + path_and_query});
    } else {
      args.push_back("http://127.0.0.1:" + std::to_string(h.port()) + path_and_query);
    }
    return args;
  }
  static int& serial() {
    static int n = 0;
    return n;
  }
  std::string out_;
  Clock::time_point started_;
  std::unique_ptr<test_support::PeerProcess> process_;
};

// A test over one transport of a server without a secret on the
// configuration `config()`.
class OpenApiTest : public ::testing::TestWithParam<Transport> {
 protected:
  virtual std::string config() const = 0;
  void SetUp() override {
    QUARN_REQUIRE_PROGRAM("/usr/bin/curl");
    harness_.start(config(), "");
    ASSERT_FALSE(HasFatalFailure());
  }
  void TearDown() override { harness_.stop(); }
  Reply call(const std::string& path, const std::string& args = "") const {
    return harness_.curl(GetParam(), path, args);
  }

  ApiServerHarness harness_;
};

}  // namespace quarn::api::testing
