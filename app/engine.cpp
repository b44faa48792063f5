#include "app/engine.h"

#include <malloc.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/business/terminal.h"
#include "app/desktop_tun/controller.h"
#include "app/maintenance.h"
#include "common/cancel_token.h"
#include "common/descriptor_budget.h"
#include "common/dial.h"
#include "common/log.h"
#include "common/oneshot.h"
#include "common/strand.h"
#include "common/tuning.h"
#include "config/proxy_parser.h"
#include "config/rule_provider.h"
#include "dns/resolver.h"
#include "dns/server.h"
#include "listener/http_inbound.h"
#include "listener/mixed.h"
#include "listener/sniffer.h"
#include "listener/socks5_udp.h"
#include "listener/tproxy.h"
#include "tunnel/memory_relief.h"
#include "tunnel/relay.h"
#include "tunnel/udp_nat.h"
#include "common/asio_glue.h"

namespace quarn {

namespace asio = boost::asio;

namespace {

// Diagnostic hook for the end-to-end tests: makes the shutdown after the
// stop signal take this many milliseconds, as a stuck shutdown would.
constexpr const char* kShutdownStallEnv = "QUARN_TEST_SHUTDOWN_STALL_MS";

// Diagnostic hook for the end-to-end tests: the time limit, in milliseconds,
// for a client's request head, SOCKS5 handshake or first byte on a mixed port.
constexpr const char* kHeadTimeoutEnv = "QUARN_TEST_HEAD_TIMEOUT_MS";

// A second stop signal: the terminal, should the UI still hold it, is given
// back before the default action ends the process.
void second_stop_signal(int sig) {
  business::term::restore_terminal();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// After the stop signal the process must stay killable: a second SIGINT or
// SIGTERM takes the default action and ends it.
void restore_default_stop_signals() noexcept {
  struct sigaction sa {};
  sa.sa_handler = second_stop_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

// Starts a detached task; an exception that escapes it is logged.
void spawn_detached(const asio::any_io_executor& ex, Task<void> task, std::string what) {
  // Each background task gets a strand of its own (see common/strand.h).
  asio::co_spawn(fresh_strand(ex), std::move(task), [what = std::move(what)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::error(kEngineTarget, "{} ended with an error: {}", what, ex.what());
    } catch (...) {
      log::error(kEngineTarget, "{} ended with an error", what);
    }
  });
}

// The controller API of api/server.h, on the engine's runtime.
class EngineControllerApi final : public ControllerApiStarter {
 public:
  explicit EngineControllerApi(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  void start(api::ControllerInputs inputs) override { api::start_controller(ex_, std::move(inputs)); }

 private:
  asio::any_io_executor ex_;
};

Task<void> run_dns_server(SocketAddr listen, std::shared_ptr<dns::Resolver> resolver) {
  dns::DnsServer server(listen, std::move(resolver));
  auto result = co_await dns::DnsServer::run(std::move(server));
  if (!result) log::error(kEngineTarget, "DNS server error: {}", result.error().to_string());
}

// A listener that could not start (or stopped accepting) is logged with its
// name and listen address; the engine goes on without it.
void log_listener_failure(std::string_view message, const std::string& name, const SocketAddr& addr,
                          const std::string& error) {
  if (!log::enabled(log::Level::Error, kEngineTarget)) return;
  log::emit(log::Level::Error, kEngineTarget, fmt::format(fmt::runtime(message), error),
            {log::field("listener", name), log::field("addr", addr.to_string())});
}

Task<void> run_mixed_listener(std::shared_ptr<listener::MixedListener> l, std::string name, SocketAddr addr) {
  auto result = co_await l->run();
  if (!result) log_listener_failure("Listener error: {}", name, addr, result.error().to_string());
}

Task<void> run_tproxy_listener(std::shared_ptr<listener::TProxyListener> l, std::string name, SocketAddr addr) {
  auto result = co_await l->run();
  if (!result) log_listener_failure("TProxy listener error: {}", name, addr, result.error().to_string());
}

// The stop signals are listened for from the start of the run, so that a
// signal arriving as the engine comes up stops it cleanly too.
struct StopSignals {
  explicit StopSignals(const asio::any_io_executor& ex) : set(ex) {
    set.add(SIGTERM, error);
    if (!error) set.add(SIGINT, error);
  }
  asio::signal_set set;
  boost::system::error_code error;
};

// SIGINT is Ctrl-C, a user action; SIGTERM is not.
StopReason signal_stop_reason(boost::system::error_code ec, int signo) {
  if (ec) return StopReason{"signal_error", false, ChainError("failed to wait for a stop signal: " + ec.message())};
  if (signo == SIGINT) return StopReason{"ctrl_c", true, std::nullopt};
  return StopReason{"sigterm", false, std::nullopt};
}

std::optional<StopReason> signals_unavailable(const StopSignals& signals) {
  if (!signals.error) return std::nullopt;
  return StopReason{"signal_error", false, ChainError("failed to listen for stop signals: " + signals.error.message())};
}

void stop_listening(StopSignals& signals) {
  boost::system::error_code ignored;
  signals.set.clear(ignored);
  restore_default_stop_signals();
}

Task<StopReason> wait_for_stop_reason(StopSignals& signals) {
  if (auto unavailable = signals_unavailable(signals)) co_return std::move(*unavailable);
  auto [wait_ec, signo] = co_await signals.set.async_wait(kAwait);
  stop_listening(signals);
  co_return signal_stop_reason(wait_ec, signo);
}

// Applies the `tun` section while listening for the stop signals: a signal
// during the apply shuts the TUN controller down, which cancels the apply,
// and is handed back in `stopped`. The apply listens on a signal set of its
// own, so that a signal arriving as the apply ends stays queued on the
// engine's set for the run's own wait.
Task<Result<void, std::string>> apply_tun_until_stopped(std::shared_ptr<TunConfigController> tun,
                                                        std::optional<config::RawTun> section,
                                                        std::optional<std::string> interface_name,
                                                        HealthCheckStarter starter, StopSignals& signals,
                                                        std::optional<StopReason>& stopped) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (signals_unavailable(signals)) {
    co_return co_await tun->apply_config(std::move(section), std::move(interface_name), std::move(starter));
  }
  CancelToken applied;
  auto apply = [](std::shared_ptr<TunConfigController> c, std::optional<config::RawTun> t,
                  std::optional<std::string> name, HealthCheckStarter s,
                  CancelToken done) -> Task<Result<void, std::string>> {
    auto r = co_await c->apply_config(std::move(t), std::move(name), std::move(s));
    done.cancel();
    co_return r;
  };
  auto watch = [](std::shared_ptr<TunConfigController> c, StopSignals& sig, CancelToken done,
                  std::optional<StopReason>& out) -> Task<void> {
    asio::signal_set during(co_await asio::this_coro::executor, SIGTERM, SIGINT);
    auto raced = co_await (during.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)) || done.cancelled());
    if (raced.index() != 0) co_return;
    auto [ec, signo] = std::get<0>(raced);
    out = signal_stop_reason(ec, signo);
    boost::system::error_code ignored;
    during.clear(ignored);
    stop_listening(sig);
    co_await c->shutdown();
  };
  auto result = co_await (apply(tun, std::move(section), std::move(interface_name), std::move(starter), applied) &&
                          watch(tun, signals, applied, stopped));
  co_return result;
}

// The terminal UI on a thread of its own for the whole run (it blocks on
// the terminal; a pool would lose a worker to it). Its end is posted to the
// engine's loop; the engine waits for the first of a stop signal and that
// end, and after a signal asks the UI to stop and waits for it.
Task<StopReason> wait_with_tui(StopSignals& signals, business::BusinessTui tui, TuiRunner runner) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!runner) runner = [](business::BusinessTui t, const std::atomic<bool>& stop) { return std::move(t).run(stop); };
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto [done_tx, done_rx] = make_oneshot<Result<void, ChainError>>();
  std::thread thread([runner = std::move(runner), tui = std::move(tui), stop_flag, done = std::move(done_tx)]() mutable {
    Result<void, ChainError> result;
    try {
      result = runner(std::move(tui), *stop_flag);
    } catch (const std::exception& e) {
      result = unexpected(ChainError(fmt::format("TUI task failed: {}", e.what())));
    } catch (...) {
      result = unexpected(ChainError("TUI task failed: unknown exception"));
    }
    done.send(std::move(result));
  });
  auto ui_result = [](std::optional<Result<void, ChainError>> r) -> Result<void, ChainError> {
    if (!r) return unexpected(ChainError("TUI task failed: the terminal UI ended without a result"));
    return std::move(*r);
  };

  std::optional<StopReason> by_signal = signals_unavailable(signals);
  Result<void, ChainError> ended;
  if (!by_signal) {
    // The UI's result stays in its channel whichever side wins: a signal
    // that comes as the UI ends is followed by that result, not by none.
    auto raced = co_await (signals.set.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)) || done_rx.ready());
    if (raced.index() == 0) {
      auto [ec, signo] = std::get<0>(raced);
      by_signal = signal_stop_reason(ec, signo);
    } else {
      ended = ui_result(done_rx.try_recv());
    }
    stop_listening(signals);
  }
  StopReason stop;
  if (by_signal) {
    stop = std::move(*by_signal);
    stop_flag->store(true);
    ended = ui_result(co_await done_rx.recv());
    if (!ended && stop.reason != "signal_error") stop = StopReason{"tui_error", false, std::move(ended).error()};
  } else if (ended) {
    stop = StopReason{"tui", true, std::nullopt};
  } else {
    stop = StopReason{"tui_error", false, std::move(ended).error()};
  }
  thread.join();
  co_return stop;
}

struct PreparedListener {
  config::NamedListener listener;
  SocketAddr address;
};

}  // namespace

Result<IpAddr, ChainError> listener_bind_address(std::string_view name, std::string_view listen) {
  if (listen == "*") return IpAddr::unspecified(IpAddr::Family::V6);
  if (auto v4 = IpAddr::parse_v4(listen)) return *v4;
  if (auto v6 = IpAddr::parse_v6(listen)) return *v6;
  return unexpected(
      ChainError(fmt::format("listener '{}': invalid bind address '{}': invalid IP address syntax", name, listen)));
}

Task<Result<void, ChainError>> run_engine(config::Config config, std::string config_path, api::LogSender logs,
                                          EngineHooks hooks,
                                          std::optional<business::BusinessTelemetryContext> telemetry_context,
                                          std::optional<business::BusinessTui> tui) {
  auto ex = co_await asio::this_coro::executor;
  StopSignals signals(ex);

  // Every listener address is checked before anything starts, so that a bad
  // one leaves no listener, loop or TUN state behind.
  std::vector<PreparedListener> listeners;
  listeners.reserve(config.listeners.listeners.size());
  for (const auto& l : config.listeners.listeners) {
    auto ip = listener_bind_address(l.name, l.listen);
    if (!ip) co_return unexpected(std::move(ip).error());
    listeners.push_back({l, SocketAddr(*ip, l.port)});
  }

  // Process-wide settings.
  // Every connection holds a descriptor: the soft limit goes up to the hard
  // one, and the flow tables share what is left beside the reserve.
  raise_descriptor_limit();
  if (const char* head = std::getenv(kHeadTimeoutEnv)) {
    if (auto ms = parse_int<std::uint32_t>(head)) listener::set_inbound_head_timeout(std::chrono::milliseconds(*ms));
  }
  configure_runtime_tuning(config.tuning);
  std::shared_ptr<dns::Resolver> resolver = config.resolver;
  if (resolver) resolver->apply_runtime_tuning();
  if (config.healthcheck_concurrency) {
    auto limits = std::make_pair(config.healthcheck_concurrency->groups, config.healthcheck_concurrency->proxies_per_group);
    if (auto set = configure_health_check_concurrency(limits); !set) {
      log::warn(kEngineTarget, "health-check concurrency limits not applied: {}", set.error());
    }
  } else {
    (void)configure_health_check_concurrency(std::nullopt);
  }
  std::vector<HealthCheckSpec> specs =
      config.raw.proxy_groups ? config::extract_health_check_specs(*config.raw.proxy_groups) : std::vector<HealthCheckSpec>{};
  std::optional<std::string> interface_name = config.raw.interface_name;

  // The dispatcher.
  auto statistics = std::make_shared<tunnel::Statistics>();
  tunnel::Tunnel tunnel = tunnel::Tunnel::create(resolver, statistics, config.sniffer.always_override_proxy_domain);

  auto shared = std::make_shared<EngineShared>();
  shared->config_path = config_path;
  shared->tunnel = tunnel;
  shared->services = config::build_services();
  shared->selector_store = config.selector_store;
  shared->proxy_providers = config.proxy_providers;
  shared->raw = std::move(config.raw);
  shared->rule_providers = std::move(config.rule_providers);

  set_proxy_server_resolver(resolver ? resolver->proxy_server_resolver() : nullptr);
  set_find_process_mode(config.find_process_mode);
  set_tcp_concurrent(config.tcp_concurrent);
  set_unified_delay(config.unified_delay);

  if (resolver) resolver->set_rule_matcher(std::weak_ptr<const RuleMatcher>(tunnel.shared()));
  tunnel.set_mode(config.mode);
  tunnel.update_rules(std::move(config.rules));
  tunnel.update_proxies(to_proxy_map(std::move(config.proxies)));
  {
    const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(config.connlimit.idle);
    co_await tunnel::spawn_nat_sweeper(tunnel->nat_table(), idle, tunnel::kNatSweepPeriod);
  }

  if (tui) tui->statistics = statistics;

  auto sniffer = std::make_shared<listener::SnifferRuntime>(config.sniffer);
  std::shared_ptr<const listener::SnifferRuntime> engine_sniffer = sniffer->enabled() ? sniffer : nullptr;

  std::shared_ptr<TunConfigController> tun = hooks.tun;
  if (!tun) {
    desktop_tun::StartParameters parameters;
    parameters.flow_limits.tcp_flow_cap = config.connlimit.tcp;
    parameters.flow_limits.udp_flow_permits = config.connlimit.udp;
    parameters.flow_limits.tcp_idle = config.connlimit.idle;
    parameters.flow_limits.udp_idle = config.connlimit.idle;
    tun = std::make_shared<desktop_tun::DesktopTunController>(tunnel.shared(), resolver, sniffer, parameters,
                                                              config.ipv6);
  }
  auto latency_hub = std::make_shared<api::LatencyEventHub>();
  auto health_host = std::make_shared<TunnelHealthCheckHost>(tunnel, latency_hub);
  auto started = std::make_shared<std::once_flag>();
  HealthCheckStarter starter = [ex, specs, health_host, started]() {
    std::call_once(*started, [&] {
      if (specs.empty()) return;
      log::info(kEngineTarget, "Starting health checks for {} group(s)", specs.size());
      for (const auto& spec : specs) {
        spawn_detached(ex, run_health_check_loop(spec, health_host), "health check of '" + spec.name + "'");
      }
    });
  };

  std::optional<config::RawTun> tun_section = config.tun;
  std::optional<StopReason> stopped_early;
  auto applied = co_await apply_tun_until_stopped(tun, std::move(tun_section), interface_name, starter, signals,
                                                  stopped_early);
  if (stopped_early) {
    // Stopped while the TUN settings were put in force: nothing else runs yet.
    log::info(kEngineTarget, "Shutting down...");
    co_await tun->shutdown();
    clear_proxy_server_host_resolver();
    log::info(kEngineTarget, "engine stopped");
    if (stopped_early->error) co_return unexpected(std::move(*stopped_early->error));
    co_return Result<void, ChainError>{};
  }
  if (!applied) {
    clear_proxy_server_host_resolver();
    co_return unexpected(ChainError(applied.error()));
  }

  if (config.dns_listen) spawn_detached(ex, run_dns_server(*config.dns_listen, resolver), "DNS server");

  api::register_trim_provider([]() -> std::optional<std::string> {
    const std::uint64_t relay = tunnel::trim_relay_buffer_pools();
    const std::uint64_t udp = listener::udp_relay_buffer_pool().trim();
    const std::uint64_t before = api::process_resident_bytes();
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
    const std::uint64_t after = api::process_resident_bytes();
    return fmt::format("trim: relay_pool_bytes={} udp_pool_bytes={} pressure_relief_bytes={}", relay, udp,
                       before > after ? before - after : 0);
  });

  if (config.external_controller || config.external_controller_pipe) {
    std::shared_ptr<ControllerApiStarter> api =
        hooks.controller ? hooks.controller : std::make_shared<EngineControllerApi>(ex);
    api::ControllerInputs inputs;
    inputs.shared = shared;
    inputs.logs = logs;
    inputs.tun = tun;
    inputs.listeners = config.listeners.listeners;
    inputs.secret = config.secret;
    inputs.tcp_address = config.external_controller;
    inputs.pipe_path = config.external_controller_pipe;
    inputs.hub = latency_hub;
    api->start(std::move(inputs));
  }

  {
    std::vector<std::pair<std::string, std::uint64_t>> refreshed;
    {
      std::shared_lock lock(shared->rule_providers_lock);
      for (const auto& [name, provider] : shared->rule_providers) {
        if (provider && provider->provider_type() == config::ProviderType::Http && provider->interval() > 0) {
          refreshed.emplace_back(name, provider->interval());
        }
      }
    }
    for (auto& [name, interval] : refreshed) {
      spawn_detached(ex, rule_provider_refresh_loop(shared, name, interval), "rule-provider refresh of '" + name + "'");
    }
  }
  spawn_detached(ex, tunnel::run_memory_relief(statistics, tunnel::memory_relief_quiet_from_env()), "memory relief");
  spawn_detached(ex, subscription_refresh_loop(shared), "subscription refresh");
  spawn_detached(ex, geodata_startup_fetch(shared, config.geodata), "geodata start-up fetch");
  if (config.geodata.auto_update) {
    spawn_detached(ex, geodata_auto_update_loop(shared, config.geodata, geodata_auto_update_interval(config.geodata)),
                   "geodata auto-update");
  }

  std::shared_ptr<const AuthConfig> auth;
  if (config.auth && config.auth->credentials && !config.auth->credentials->empty()) auth = config.auth;
  for (auto& p : listeners) {
    const auto& l = p.listener;
    if (l.kind == config::ListenerKind::TProxy) {
      auto tp = std::make_shared<listener::TProxyListener>(l.name, config.routing_mark, p.address, tunnel,
                                                           engine_sniffer, l.enable_sni);
      spawn_detached(ex, run_tproxy_listener(tp, l.name, p.address), "listener '" + l.name + "'");
    } else {
      auto mixed = std::make_shared<listener::MixedListener>(l.name, p.address, tunnel, engine_sniffer, auth,
                                                             static_cast<std::size_t>(l.max_connections));
      spawn_detached(ex, run_mixed_listener(mixed, l.name, p.address), "listener '" + l.name + "'");
    }
  }

  log::info(kEngineTarget, "quarn-core is running");

  // Usage telemetry of an account start: a failed start only disables it.
  std::unique_ptr<business::BusinessTelemetryRuntime> telemetry;
  if (telemetry_context) {
    auto endpoints = business::endpoints_from_env();
    Result<std::unique_ptr<business::BusinessTelemetryRuntime>, ChainError> started =
        unexpected(ChainError("telemetry endpoints are not set"));
    if (!endpoints) {
      started = unexpected(std::move(endpoints).error());
    } else {
      business::TrafficTotals totals = [statistics] {
        return std::pair<std::int64_t, std::int64_t>(
            static_cast<std::int64_t>(statistics->upload_total.load(std::memory_order_relaxed)),
            static_cast<std::int64_t>(statistics->download_total.load(std::memory_order_relaxed)));
      };
      started = co_await business::BusinessTelemetryRuntime::start(std::move(*telemetry_context), std::move(totals),
                                                                   std::move(*endpoints), hooks.telemetry_timings);
    }
    if (started) {
      telemetry = std::move(*started);
    } else {
      log::emit(log::Level::Warn, kEngineTarget, "standalone telemetry is unavailable",
                {log::field("error", started.error().to_string_alternate())});
    }
  }

  StopReason stop;
  if (tui) {
    if (telemetry) tui->telemetry = std::make_shared<business::BusinessTelemetryHandle>(telemetry->handle());
    stop = co_await wait_with_tui(signals, std::move(*tui), std::move(hooks.tui_runner));
  } else {
    stop = co_await wait_for_stop_reason(signals);
  }
  log::emit(log::Level::Info, kEngineTarget, "stop signal received, shutting down",
            {log::field("signal", stop.reason == "ctrl_c" ? std::string_view("SIGINT")
                                  : stop.reason == "sigterm" ? std::string_view("SIGTERM")
                                                             : std::string_view("none"))});
  log::info(kEngineTarget, "Shutting down...");

  if (const char* stall = std::getenv(kShutdownStallEnv)) {
    if (auto ms = parse_int<std::uint32_t>(stall)) {
      asio::steady_timer timer(ex, std::chrono::milliseconds(*ms));
      co_await timer.async_wait(kAwait);
    }
  }

  co_await tun->shutdown();
  if (telemetry) {
    co_await telemetry->shutdown(stop.reason, stop.user_action);
    telemetry.reset();
  }

  // Release in order: the TUN controller, authentication, sniffer, the
  // dispatcher, then the proxy-server resolver hook, the resolver and the
  // shared state with its lock, maps and document.
  tun.reset();
  auth.reset();
  engine_sniffer.reset();
  sniffer.reset();
  health_host.reset();
  latency_hub.reset();
  starter = nullptr;
  statistics.reset();
  tunnel = tunnel::Tunnel();
  clear_proxy_server_host_resolver();
  resolver.reset();
  shared.reset();
  logs.reset();

  log::info(kEngineTarget, "engine stopped");
  if (stop.error) co_return unexpected(std::move(*stop.error));
  co_return Result<void, ChainError>{};
}

}  // namespace quarn
