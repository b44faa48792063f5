// The physical network monitor over a fake route-change listener, a fake
// clock and a fake refresh; the refresh pass over fake resolution,
// enumeration and reconciliation.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/channel.h"
#include "platform/routes/physical_monitor.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

namespace quarn::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Time stands still until advance() moves it. A sleeper parks a WakeSignal in waiters_ and tests
// its deadline again after each advance: one sleeping to 300ms stays suspended through a step to
// 299ms.
class FakeClock final : public MonitorClock {
 public:
  Clock::time_point now() const override { return now_; }
  Task<void> sleep_until(Clock::time_point deadline) override {
    // Shared ownership is needed because a cancelled sleeper leaves its signal in waiters_, where
    // the next advance still wakes it after the coroutine has returned.
    auto signal = std::make_shared<WakeSignal>();
    // A deadline equal to now counts as reached. The signal is registered again on each round,
    // since advance() empties the list.
    while (now_ < deadline) {
      waiters_.push_back(signal);
      if (co_await signal->wait() == WakeSignal::Outcome::Cancelled) co_return;
    }
  }
  void advance(Clock::duration d) {
    now_ += d;
    // The list is detached before anyone is woken, so a sleeper whose deadline is still ahead
    // registers in a fresh list and cannot disturb the loop below.
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& w : waiters) w->wake();
  }
  Clock::time_point now_ = Clock::time_point(1000h);

 private:
  std::vector<std::shared_ptr<WakeSignal>> waiters_;
};

class FakeListener final : public RouteChangeListener {
 public:
  explicit FakeListener(Receiver<RouteChangeEvent> rx) : rx_(std::move(rx)) {}
  Task<RouteChangeEvent> next_change() override {
    auto e = co_await rx_.recv();
    // A closed channel becomes an ordinary error event, so the caller gets a value even when the
    // sender is gone.
    if (!e) co_return RouteChangeEvent{{}, IoError(IoErrorKind::Other, "listener closed")};
    co_return std::move(*e);
  }

 private:
  Receiver<RouteChangeEvent> rx_;
};

// The monitor on a fake clock, listener and refresh; time moves only when
// the test says so.
struct MonitorLab {
  explicit MonitorLab(bool listener_opens = true) {
    auto [tx, rx] = make_channel<RouteChangeEvent>(kUnbounded);
    changes = std::move(tx);
    // The shared pointer keeps the opener lambda copyable. Opening moves the receiver out, so a
    // lab can supply one working listener.
    auto receiver = std::make_shared<Receiver<RouteChangeEvent>>(std::move(rx));
    MonitorParts parts;
    parts.open_listener = [listener_opens, receiver]() -> IoResult<std::unique_ptr<RouteChangeListener>> {
      if (!listener_opens) return io_fail(IoErrorKind::PermissionDenied, "no routing socket here");
      return std::unique_ptr<RouteChangeListener>(std::make_unique<FakeListener>(std::move(*receiver)));
    };
    parts.clock = clock;
    parts.refresh = [this]() -> Task<bool> {
      // Recorded on entry, before a hold, so refresh_times counts refreshes started rather than
      // finished.
      refresh_times.push_back(clock->now());
      if (hold_refresh) {
        auto until = std::make_shared<WakeSignal>();
        // Each held refresh parks on its own signal. Clearing hold_refresh later does not free it;
        // the test must wake held.
        held = until;
        co_await until->wait();
      }
      bool ok = true;
      // Scripted results are used up from the front; once they run out, refreshes succeed.
      if (!results.empty()) {
        ok = results.front();
        results.pop_front();
      }
      co_return ok;
    };
    // The refresh closure captures this, so the lab must stay in place while the monitor runs. The
    // idle() below takes the monitor to its first wait before the test moves time.
    ended = spawn_physical_monitor_with(io.get_executor(), stop, request, std::move(parts));
    idle();
  }
  ~MonitorLab() {
    // Cancel, then drain: the monitor gets to finish while the members its closures use still
    // exist.
    stop.cancel();
    idle();
  }
  void idle() {
    // One handler may post another, so polling repeats until a pass runs nothing. poll() does not
    // block on a suspended monitor.
    while (io.poll() > 0) {
    }
  }
  void advance(Clock::duration d) {
    clock->advance(d);
    idle();
  }
  // Moves time on in steps of `step` for `total`.
  void walk(Clock::duration total, Clock::duration step = 50ms) {
    // Sleepers notice time only at the end of a step, so one long jump would merge several
    // deadlines. walk(1s) makes 20 steps of 50ms; a total that is no multiple of step overshoots.
    for (Clock::duration t{}; t < total; t += step) advance(step);
  }
  void change(const std::string& what) {
    RouteChangeEvent e{what, std::nullopt};
    changes.push_over(e);
    idle();
  }
  void error(IoError e) {
    RouteChangeEvent ev{{}, std::move(e)};
    changes.push_over(ev);
    idle();
  }
  std::vector<Clock::duration> refresh_offsets() const {
    std::vector<Clock::duration> out;
    for (auto t : refresh_times) out.push_back(t - start);
    return out;
  }

  asio::io_context io;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // Must stay below clock, which it reads: members are initialized in declaration order.
  Clock::time_point start = clock->now_;
  CancelToken stop;
  std::shared_ptr<WakeSignal> request = std::make_shared<WakeSignal>();
  Sender<RouteChangeEvent> changes;
  std::vector<Clock::time_point> refresh_times;
  std::deque<bool> results;
  bool hold_refresh = false;
  std::shared_ptr<WakeSignal> held;
  CancelToken ended;
};

TEST(PhysicalMonitor, WithoutListenerPollsAndServesRequests) {
  test_support::LogCapture logs;
  MonitorLab lab(false);
  ASSERT_EQ(logs.with_message("route-change listener unavailable; continuing with periodic interface polling").size(), 1u);
  EXPECT_EQ(logs.with_message("route-change monitor started").size(), 1u);
  EXPECT_TRUE(lab.refresh_times.empty()) << "no refresh at start-up";
  lab.advance(4999ms);
  EXPECT_TRUE(lab.refresh_times.empty());
  lab.advance(1ms);
  EXPECT_EQ(lab.refresh_offsets(), (std::vector<Clock::duration>{5s}));
  // The request is served at 5s without waiting for the next tick.
  lab.request->wake();
  lab.idle();
  EXPECT_EQ(lab.refresh_times.size(), 2u);
  EXPECT_EQ(logs.with_message("physical-interface refresh requested").size(), 1u);
  // Missed ticks are skipped, not delivered in a burst.
  lab.advance(17s);
  // The jump from 5s to 22s passes the ticks at 10s, 15s and 20s but adds one refresh.
  EXPECT_EQ(lab.refresh_times.size(), 3u);
  // This reaches 25s, still on the original 5s grid; a timer restarted at 22s would not fire
  // before 27s.
  lab.advance(3s);
  EXPECT_EQ(lab.refresh_times.size(), 4u);
}

// Changes arrive at 0, 10, ... 90ms and the loop leaves the clock at 100ms. The window runs 300ms
// from the first change and later ones do not extend it, so 199ms more is still quiet and 1ms more
// closes it.
TEST(PhysicalMonitor, ABurstGivesOneRefreshAfterTheSettleWindow) {
  test_support::LogCapture logs;
  MonitorLab lab;
  for (int i = 0; i < 10; ++i) {
    lab.change("route " + std::to_string(i));
    lab.advance(10ms);
  }
  EXPECT_TRUE(lab.refresh_times.empty());
  EXPECT_EQ(logs.with_message("route change detected").size(), 1u);
  lab.advance(199ms);
  EXPECT_TRUE(lab.refresh_times.empty());
  lab.advance(1ms);
  EXPECT_EQ(lab.refresh_offsets(), (std::vector<Clock::duration>{300ms}));
  lab.walk(1s);
  EXPECT_EQ(lab.refresh_times.size(), 1u);
}

// Changes come at 0, 100, ... 1900ms. The one at 300ms opens a window to 600ms, and so on; the
// window opened at 1800ms would close at 2100ms, but the clock stops at 2000ms, which leaves six
// refreshes.
TEST(PhysicalMonitor, SteadyChangesRefreshAtEachWindowsDeadline) {
  MonitorLab lab;
  for (int i = 0; i < 20; ++i) {
    lab.change("route");
    lab.advance(100ms);
  }
  // Each window closes at its fixed deadline; the refresh (instant here)
  // runs, and the next change read opens the next window.
  EXPECT_EQ(lab.refresh_offsets(),
            (std::vector<Clock::duration>{300ms, 600ms, 900ms, 1200ms, 1500ms, 1800ms}));
}

TEST(PhysicalMonitor, AnErrorInsideTheWindowRefreshesAtOnce) {
  MonitorLab lab;
  lab.change("route");
  lab.advance(100ms);
  lab.error(IoError::from_errno(EIO));
  // The refresh comes at 100ms, not at the window's end at 300ms.
  EXPECT_EQ(lab.refresh_offsets(), (std::vector<Clock::duration>{100ms}));
}

TEST(PhysicalMonitor, EightErrorsInARowDropTheListener) {
  test_support::LogCapture logs;
  MonitorLab lab;
  auto one_error = [&](IoError e) {
    lab.error(std::move(e));
    lab.advance(2s);  // the pause, then the refresh
  };
  for (int i = 0; i < 7; ++i) one_error(IoError::from_errno(EIO));
  EXPECT_EQ(logs.with_message("routing socket reported an error message").size(), 7u);
  // A lower bound, because the seven errors span 14s and the 5s timer can add refreshes of its
  // own.
  EXPECT_GE(lab.refresh_times.size(), 7u) << "a refresh after each pause";
  EXPECT_TRUE(logs.starting_with("routing-socket listener disabled").empty());
  // A change resets the count; so does a benign error.
  lab.change("route");
  lab.advance(300ms);
  for (int i = 0; i < 7; ++i) one_error(IoError::from_errno(EIO));
  // These are fifteen errors without a change between them, but the benign one in the middle keeps
  // either run at seven.
  one_error(IoError::from_errno(ENOBUFS));
  for (int i = 0; i < 7; ++i) one_error(IoError::from_errno(EIO));
  EXPECT_TRUE(logs.starting_with("routing-socket listener disabled").empty());
  one_error(IoError::from_errno(EIO));
  EXPECT_EQ(logs.with_message("routing-socket listener disabled after repeated errors; continuing with periodic "
                              "interface polling")
                .size(),
            1u);
  // 7 + 7 + 1 + 7 + 1: the benign error is logged with the same message although it does not count
  // towards the limit.
  EXPECT_EQ(logs.with_message("routing socket reported an error message").size(), 23u);
  // The listener is gone: changes go unseen, the timer goes on.
  const std::size_t seen = logs.with_message("route change detected").size();
  const std::size_t refreshes = lab.refresh_times.size();
  lab.change("route");
  lab.advance(300ms);
  EXPECT_EQ(logs.with_message("route change detected").size(), seen);
  // The clock stood at 46.3s when refreshes was read. With the 300ms above, this walk ends at
  // 51.6s and passes one tick, at 50s.
  lab.walk(5s, 500ms);
  EXPECT_EQ(lab.refresh_times.size(), refreshes + 1);
}

TEST(PhysicalMonitor, BenignErrorsNeverDisable) {
  test_support::LogCapture logs;
  MonitorLab lab;
  for (int i = 0; i < 20; ++i) {
    // Both kinds of benign error take turns, twenty in a row, well past the limit of eight.
    lab.error(i % 2 ? IoError::from_errno(ESRCH) : IoError(IoErrorKind::NetworkUnreachable, "unreachable"));
    lab.advance(2s);
  }
  EXPECT_TRUE(logs.starting_with("routing-socket listener disabled").empty());
  // A detected change proves that the listener is still being read, not merely that no message was
  // logged.
  lab.change("route");
  lab.advance(300ms);
  EXPECT_EQ(logs.with_message("route change detected").size(), 1u);
}

TEST(PhysicalMonitor, AFailedRefreshIsRetriedOnce) {
  MonitorLab lab;
  // Both the request and its retry fail. A failed retry is not retried in turn, so nothing runs at
  // 4s; the later ticks find the queue empty and succeed.
  lab.results = {false, false};
  lab.request->wake();
  lab.idle();
  lab.walk(10s, 500ms);
  // The request, the retry 2 s later; then the ticks at 5 s and 10 s.
  EXPECT_EQ(lab.refresh_offsets(), (std::vector<Clock::duration>{0s, 2s, 5s, 10s}));
}

// Stop is tried in both timed waits: the settle window after a change and the pause after an
// error. Time then moves past the point where each would have ended, to show that no refresh was
// left pending.
TEST(PhysicalMonitor, StopEndsWaitsWithoutARefresh) {
  {
    MonitorLab lab;
    lab.change("route");
    lab.advance(100ms);
    lab.stop.cancel();
    lab.idle();
    EXPECT_TRUE(lab.ended.is_cancelled());
    lab.advance(1s);
    EXPECT_TRUE(lab.refresh_times.empty());
  }
  {
    MonitorLab lab;
    lab.error(IoError::from_errno(EIO));
    lab.advance(1s);
    lab.stop.cancel();
    lab.idle();
    EXPECT_TRUE(lab.ended.is_cancelled());
    lab.advance(2s);
    EXPECT_TRUE(lab.refresh_times.empty());
  }
}

// Requests made while a refresh runs are remembered as a single pending wake, not counted.
TEST(PhysicalMonitor, RequestsDuringARefreshCollapse) {
  MonitorLab lab;
  lab.hold_refresh = true;
  lab.request->wake();
  lab.idle();
  ASSERT_EQ(lab.refresh_times.size(), 1u);
  lab.request->wake();
  lab.request->wake();
  // Cleared before the wake, so the follow-up refresh runs through instead of parking on a new
  // signal.
  lab.hold_refresh = false;
  lab.held->wake();
  lab.idle();
  EXPECT_EQ(lab.refresh_times.size(), 2u) << "two requests, one further refresh";
  lab.idle();
  EXPECT_EQ(lab.refresh_times.size(), 2u);
}

// ---- the refresh pass ---------------------------------------------------------------

struct RefreshLab {
  RefreshLab() {
    config->tun.enable = true;
    sources.resolve = [this](const config::RawTun&, const std::optional<std::string>&,
                             const std::optional<std::string>&) -> Result<PhysicalInterface, ChainError> {
      // Stands for a configuration being replaced while resolution is under way: the generation
      // moves between the start of the pass and the use of its result.
      if (raise_generation) {
        std::unique_lock g(config->lock);
        ++config->generation;
      }
      if (resolve_error) return chain_fail(*resolve_error);
      return physical;
    };
    sources.enumerate = [this]() -> IoResult<std::vector<InterfaceAddress>> { return addresses; };
    sources.reconcile = [this](const config::RawTun&, const PhysicalInterface& p, RouteState&,
                               bool) -> Result<bool, ChainError> {
      // Stored before the error check, so a test can see that reconciliation was attempted even
      // when it fails.
      reconciled_with = p;
      if (reconcile_error) return chain_fail(*reconcile_error);
      return routes_changed;
    };
  }
  bool run() { return test_support::run(refresh_physical_state(protector, config, sources)); }
  void with_route_context() {
    std::unique_lock g(config->lock);
    config->route_context = RouteContext{"utun4", std::make_shared<RouteState>(RouteLease{}, std::nullopt), false};
  }

  std::shared_ptr<InterfaceProtector> binding = std::make_shared<InterfaceProtector>("en0", 4);
  // Shares binding with the lab, so tests can read the new name and index straight from binding
  // after a pass.
  std::shared_ptr<DestinationProtector> protector = std::make_shared<DestinationProtector>(binding);
  std::shared_ptr<PhysicalMonitorConfig> config = std::make_shared<PhysicalMonitorConfig>();
  PhysicalSources sources;
  // Matches binding in name and index, so by default a pass finds nothing changed.
  PhysicalInterface physical{"en0", "10.1.0.1", std::nullopt, 4};
  std::vector<InterfaceAddress> addresses{{"en0", 4, *IpNet::parse("10.1.0.2/24")}};
  std::optional<std::string> resolve_error;
  std::optional<std::string> reconcile_error;
  bool routes_changed = false;
  bool raise_generation = false;
  std::optional<PhysicalInterface> reconciled_with;
};

TEST(PhysicalRefresh, UnchangedStillReplacesTheAddresses) {
  test_support::LogCapture logs;
  RefreshLab lab;
  EXPECT_TRUE(lab.run());
  auto lines = logs.with_message("route change left the physical interface unchanged");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].fields["binding"], "en0 (ifindex 4)");
  // The protector's address list is replaced even though the interface stayed the same.
  EXPECT_EQ(lab.protector->addresses(), lab.addresses);
  EXPECT_FALSE(lab.reconciled_with) << "no route context, no reconciliation";
}

TEST(PhysicalRefresh, AnIndexChangeAloneChangesTheBinding) {
  test_support::LogCapture logs;
  RefreshLab lab;
  // The name stays en0; a new index is enough to count as a change.
  lab.physical.index = 5;
  EXPECT_TRUE(lab.run());
  auto lines = logs.with_message("physical network changed; outbound binding refreshed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].fields["previous"], "en0 (ifindex 4)");
  EXPECT_EQ(lines[0].fields["current"], "en0 (ifindex 5)");
  EXPECT_EQ(lab.binding->index(), 5u);
}

TEST(PhysicalRefresh, AFailedResolutionKeepsTheBinding) {
  test_support::LogCapture logs;
  RefreshLab lab;
  lab.resolve_error = "read Linux default route: no default route";
  // A different interface is set up as well, so a pass that ignored the error would show up as a
  // binding to en9.
  lab.physical = {"en9", std::nullopt, std::nullopt, 9};
  EXPECT_FALSE(lab.run());
  auto lines = logs.with_message("could not refresh the physical interface after a route change; keeping the previous binding");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].fields["error"], "read Linux default route: no default route");
  EXPECT_EQ(lines[0].fields["binding"], "en0 (ifindex 4)");
  EXPECT_TRUE(lab.protector->addresses().empty());
}

TEST(PhysicalRefresh, AResultOfARetiredConfigurationIsDropped) {
  test_support::LogCapture logs;
  RefreshLab lab;
  lab.raise_generation = true;
  lab.physical = {"en1", "10.2.0.1", std::nullopt, 7};
  // A dropped result is not a failure: the pass returns true, and false is what makes the monitor
  // retry.
  EXPECT_TRUE(lab.run());
  auto lines = logs.with_message("discarding physical-interface result from a retired configuration");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].fields["detected_generation"], "0");
  EXPECT_EQ(lines[0].fields["current_generation"], "1");
  EXPECT_EQ(lab.binding->describe(), "en0 (ifindex 4)");
  EXPECT_TRUE(lab.protector->addresses().empty());
}

TEST(PhysicalRefresh, ReconciliationOutcomes) {
  {
    test_support::LogCapture logs;
    RefreshLab lab;
    lab.with_route_context();
    // The binding is the same here; changed routes alone select the "changed" message.
    lab.routes_changed = true;
    EXPECT_TRUE(lab.run());
    ASSERT_TRUE(lab.reconciled_with);
    auto lines = logs.with_message("physical network changed; outbound binding and route exclusions refreshed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].fields["routes_changed"], "true");
  }
  {
    test_support::LogCapture logs;
    RefreshLab lab;
    lab.with_route_context();
    lab.physical = {"en1", "10.2.0.1", std::nullopt, 7};
    lab.reconcile_error = "rtnetlink add failed";
    // The binding is updated before reconciliation and is not rolled back when that fails, yet the
    // pass reports failure.
    EXPECT_FALSE(lab.run());
    auto lines = logs.with_message("physical binding refreshed, but route exclusions could not be reconciled");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].fields["binding_changed"], "true");
    EXPECT_EQ(lines[0].fields["previous"], "en0 (ifindex 4)");
    EXPECT_EQ(lines[0].fields["current"], "en1 (ifindex 7)");
    EXPECT_EQ(lab.binding->describe(), "en1 (ifindex 7)") << "the protector keeps its new binding";
  }
  {
    test_support::LogCapture logs;
    RefreshLab lab;
    lab.with_route_context();
    // With a route context but neither binding nor routes changed, the outcome is logged as
    // unchanged.
    EXPECT_TRUE(lab.run());
    EXPECT_EQ(logs.with_message("route change left the physical interface unchanged").size(), 1u);
  }
}

}  // namespace
}  // namespace quarn::platform
