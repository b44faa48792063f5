/*
 * Exercises the runtime's start-up settings, thread scheduling classes and worker loops. The
 * parsers are fed raw values directly, while the tests of a whole build set environment variables
 * and read the outcome back from captured log events. In the EntryRuntime fixture, scheduling
 * calls are diverted to QosRecorder, whose static record is cleared before each test together with
 * the process-wide performance mode. The nodelay override is kept for the life of a process, so
 * its cases run in death tests. The closing tests use real event loops and real Linux scheduling
 * calls.
 */
#include "app/runtime.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/blocking.h"
#include "common/event_loops.h"
#include "log_capture.h"
#include "proxy/direct_nodelay.h"
#include "tests/support/scoped_env.h"

namespace quarn {
namespace {

using platform::QosClass;
using testing_support::CaptureSink;

using test_support::ScopedEnv;

// Records the classes a QoS setter was asked for, and fails on request.
struct QosRecorder {
  // The setter is installed as a bare function address, so the record has to be static; the mutex
  // is there because worker and pool threads may report at the same time.
  static inline std::mutex mu;
  static inline std::vector<QosClass> calls;
  static inline std::atomic<int> fail_rc{0};

  static int set(QosClass qos) noexcept {
    std::lock_guard lock(mu);
    // A call is recorded even when it is told to fail, which lets tests count attempts.
    calls.push_back(qos);
    return fail_rc.load();
  }
  static void reset(int rc = 0) {
    std::lock_guard lock(mu);
    calls.clear();
    fail_rc = rc;
  }
  static std::vector<QosClass> taken() {
    std::lock_guard lock(mu);
    return calls;
  }
};

class EntryRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    QosRecorder::reset();
    detail::set_qos_setter(&QosRecorder::set);
    // The mode keeps its first value for the whole process, so it is cleared before and after each
    // test; otherwise one test's setting would win in the next.
    detail::reset_performance_mode();
  }
  void TearDown() override {
    detail::set_qos_setter(nullptr);
    detail::reset_performance_mode();
  }
};

TEST(EntryRuntimeEnv, WorkerCount) {
  const std::string bad_prefix = "QUARN_RUNTIME_WORKERS must be \"auto\" or a canonical integer from 1 through 256, got ";
  // Unset and "auto" are different results: the first is a fixed 5, the second carries no number
  // and leaves the choice to the runtime build.
  EXPECT_EQ(*parse_runtime_workers(std::nullopt), (WorkerChoice{5U, WorkerSource::PlatformDefault}));
  EXPECT_EQ(*parse_runtime_workers("auto"), (WorkerChoice{std::nullopt, WorkerSource::EnvironmentAuto}));
  for (const char* ok : {"1", "2", "9", "10", "128", "256"}) {
    auto r = parse_runtime_workers(ok);
    ASSERT_TRUE(r) << ok;
    EXPECT_EQ(r->workers, static_cast<unsigned>(std::stoul(ok)));
    EXPECT_EQ(r->source, WorkerSource::Environment);
  }
  struct Bad {
    std::string raw;
    std::string shown;
  };
  // Canonical means the one plain spelling of a number, so 007, +8 and padded digits fail although
  // they have a value. 18446744073709551617 is 2^64 + 1: a 64-bit parse that wrapped would see 1
  // and accept it.
  const std::vector<Bad> bad = {
      {"0", "\"0\""},
      {"257", "\"257\""},
      {"007", "\"007\""},
      {"+8", "\"+8\""},
      {" 8", "\" 8\""},
      {"8 ", "\"8 \""},
      {"Auto", "\"Auto\""},
      {"AUTO", "\"AUTO\""},
      {"", "\"\""},
      {"-1", "\"-1\""},
      {"1e2", "\"1e2\""},
      {"4\n", "\"4\\n\""},
      {"1234567890123456789012345", "\"1234567890123456789012345\""},
      {"18446744073709551617", "\"18446744073709551617\""},
  };
  for (const Bad& b : bad) {
    auto r = parse_runtime_workers(b.raw);
    ASSERT_FALSE(r) << b.raw;
    EXPECT_EQ(r.error().message(), bad_prefix + b.shown);
  }
  auto not_utf8 = parse_runtime_workers("\xff");
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().message(), "QUARN_RUNTIME_WORKERS must contain valid UTF-8");
  EXPECT_EQ(worker_source_label(WorkerSource::PlatformDefault), "platform-default");
  EXPECT_EQ(worker_source_label(WorkerSource::Environment), "environment");
  EXPECT_EQ(worker_source_label(WorkerSource::EnvironmentAuto), "environment-auto");
}

TEST(EntryRuntimeEnv, PerformanceMode) {
  EXPECT_EQ(*parse_performance_mode(std::nullopt), false);
  EXPECT_EQ(*parse_performance_mode("0"), false);
  EXPECT_EQ(*parse_performance_mode("1"), true);
  struct Bad {
    std::string raw;
    std::string shown;
  };
  for (const Bad& b : std::vector<Bad>{{"", "\"\""}, {"true", "\"true\""}, {" 1", "\" 1\""}, {"yes", "\"yes\""},
                                       {"01", "\"01\""}, {"\x1b", "\"\\u{1b}\""}}) {
    auto r = parse_performance_mode(b.raw);
    ASSERT_FALSE(r) << b.raw;
    EXPECT_EQ(r.error().message(), "QUARN_PERFORMANCE_MODE must be \"0\" or \"1\", got " + b.shown);
  }
  auto not_utf8 = parse_performance_mode("\xc3");
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().message(), "QUARN_PERFORMANCE_MODE must contain valid UTF-8");
}

TEST(EntryRuntimeEnv, DirectTcpNodelayOverride) {
  using detail::parse_direct_tcp_nodelay_override;
  // Two layers: the outer result holds success, the inner optional says whether there is an
  // override, so unset is not the same as "0".
  EXPECT_EQ(*parse_direct_tcp_nodelay_override(std::nullopt), std::nullopt);
  EXPECT_EQ(*parse_direct_tcp_nodelay_override("0"), false);
  EXPECT_EQ(*parse_direct_tcp_nodelay_override("1"), true);
  struct Bad {
    std::string raw;
    std::string error;
  };
  const std::vector<Bad> bad = {
      {"", "QUARN_DIRECT_TCP_NODELAY must be 0 or 1, got \"\""},
      {"true", "QUARN_DIRECT_TCP_NODELAY must be 0 or 1, got \"true\""},
      {" 1", "QUARN_DIRECT_TCP_NODELAY must be 0 or 1, got \" 1\""},
      {"2", "QUARN_DIRECT_TCP_NODELAY must be 0 or 1, got \"2\""},
      {"\xff", "QUARN_DIRECT_TCP_NODELAY must be valid UTF-8"},
  };
  for (const Bad& b : bad) {
    auto r = parse_direct_tcp_nodelay_override(b.raw);
    ASSERT_FALSE(r) << b.raw;
    EXPECT_EQ(r.error(), b.error);
  }
}

// The override is read once per process; each case runs in a fresh process.
TEST(EntryRuntimeEnvDeathTest, DirectTcpNodelayReadOnce) {
  // In this style each EXPECT_EXIT runs the test program anew for its child, so the block starts
  // with nothing read yet and no threads carried over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Checks inside the child cannot fail the parent's test, so they are folded into the exit code.
  // The "0" overrides the argument true, and "bogus" goes unnoticed because the first reading is
  // kept; the event appears once.
  EXPECT_EXIT(
      {
        ::setenv("QUARN_DIRECT_TCP_NODELAY", "0", 1);
        CaptureSink sink;
        bool first = *initialize_desktop_direct_tcp_nodelay(true);
        ::setenv("QUARN_DIRECT_TCP_NODELAY", "bogus", 1);
        bool second = *initialize_desktop_direct_tcp_nodelay(true);
        auto events = sink.with_message("validated desktop DIRECT outbound TCP_NODELAY environment override");
        bool ok = !first && !second && events.size() == 1 && events[0].target == "quarn_proxy::direct" &&
                  events[0].field("environment_override") == "false";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // What is kept here is the absence of an override, so each call returns its own argument: true,
  // then false. The event is still logged once.
  EXPECT_EXIT(
      {
        ::unsetenv("QUARN_DIRECT_TCP_NODELAY");
        CaptureSink sink;
        bool a = *initialize_desktop_direct_tcp_nodelay(true);
        bool b = *initialize_desktop_direct_tcp_nodelay(false);
        auto events = sink.with_message(
            "desktop DIRECT outbound TCP_NODELAY environment override is unset; effective values follow runtime "
            "configuration");
        std::exit(a && !b && events.size() == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // A failure is kept as well: after "yes" is refused, a valid "1" still returns the first error.
  EXPECT_EXIT(
      {
        ::setenv("QUARN_DIRECT_TCP_NODELAY", "yes", 1);
        auto r = initialize_desktop_direct_tcp_nodelay(true);
        ::setenv("QUARN_DIRECT_TCP_NODELAY", "1", 1);
        auto again = initialize_desktop_direct_tcp_nodelay(true);
        bool ok = !r && r.error() == "QUARN_DIRECT_TCP_NODELAY must be 0 or 1, got \"yes\"" && !again &&
                  again.error() == r.error();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(EntryRuntimeEnvDeathTest, InvalidNodelayStopsTheRuntimeBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The worker count is valid, so the nodelay value is what has to stop the build, and its wording
  // must come through unchanged.
  EXPECT_EXIT(
      {
        ::setenv("QUARN_DIRECT_TCP_NODELAY", "on", 1);
        ::setenv("QUARN_RUNTIME_WORKERS", "1", 1);
        auto rt = build_desktop_runtime();
        std::exit(!rt && rt.error().message() == "QUARN_DIRECT_TCP_NODELAY must be 0 or 1, got \"on\"" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(EntryRuntime, AdaptiveHookSequence) {
  CaptureSink sink;
  AdaptiveEngineQos hook(&QosRecorder::set);
  std::vector<std::optional<AdaptiveEngineQos::Level>> levels;
  // The level has hysteresis. 40 starts low and 60 does not lift it, 70 does; then 55 does not
  // lower it, 30 does. Five reports thus make three setter calls: the first level and two changes.
  for (std::uint8_t load : {40, 60, 70, 55, 30}) {
    hook(load);
    levels.push_back(hook.applied_level());
  }
  using L = AdaptiveEngineQos::Level;
  EXPECT_EQ(levels, (std::vector<std::optional<L>>{L::Low, L::Low, L::Normal, L::Normal, L::Low}));
  EXPECT_EQ(QosRecorder::taken(), (std::vector<QosClass>{QosClass::Utility, QosClass::Default, QosClass::Utility}));
  EXPECT_TRUE(sink.events().empty());
}

TEST_F(EntryRuntime, AdaptiveHookFirstReport) {
  struct Case {
    std::uint8_t load;
    QosClass qos;
  };
  // With no earlier level the first report is split at one point: 49 gives Utility, 50 gives
  // Default.
  for (Case c : {Case{55, QosClass::Default}, Case{50, QosClass::Default}, Case{65, QosClass::Default},
                 Case{66, QosClass::Default}, Case{49, QosClass::Utility}, Case{0, QosClass::Utility},
                 Case{100, QosClass::Default}}) {
    QosRecorder::reset();
    AdaptiveEngineQos hook(&QosRecorder::set);
    hook(c.load);
    EXPECT_EQ(QosRecorder::taken(), std::vector<QosClass>{c.qos}) << int(c.load);
  }
}

TEST_F(EntryRuntime, AdaptiveHookDisabledAfterFailure) {
  CaptureSink sink;
  QosRecorder::reset(1);
  AdaptiveEngineQos hook(&QosRecorder::set);
  hook(30);
  EXPECT_TRUE(hook.disabled());
  // The level is recorded only when the setter succeeds, so it is still empty here.
  EXPECT_EQ(hook.applied_level(), std::nullopt);
  // The setter would now succeed, and 90 and 10 would call for different levels, so an empty
  // record shows the hook has stopped trying.
  QosRecorder::reset(0);
  for (std::uint8_t load : {90, 10, 70, 20}) hook(load);
  EXPECT_TRUE(QosRecorder::taken().empty());
  auto warns = sink.events();
  ASSERT_EQ(warns.size(), 1U);
  EXPECT_EQ(warns[0].level, log::Level::Warn);
  EXPECT_EQ(warns[0].target, "quarncore::performance_mode::engine_qos");
  EXPECT_EQ(warns[0].message, "adaptive engine QoS disabled after scheduling failure");
  EXPECT_EQ(warns[0].field("rc"), "1");
}

TEST_F(EntryRuntime, EngineLoadHookAvailability) {
  {
    ScopedEnv qos("QUARN_NETSTACK_ENGINE_QOS", nullptr);
    auto hook = engine_load_hook();
    ASSERT_TRUE(hook);
    (*hook)(40);
    (*hook)(45);
    EXPECT_EQ(QosRecorder::taken(), std::vector<QosClass>{QosClass::Utility});
  }
  // Being set is enough to withhold the hook, even for "Utility" or an empty value, which
  // engine_thread_start() rejects as a class.
  for (const char* value : {"utility", "Utility", ""}) {
    ScopedEnv qos("QUARN_NETSTACK_ENGINE_QOS", value);
    EXPECT_FALSE(engine_load_hook()) << value;
  }
  {
    // This block comes last: it turns the mode on for the rest of the test, and while it is on no
    // hook is offered.
    ScopedEnv qos("QUARN_NETSTACK_ENGINE_QOS", nullptr);
    ScopedEnv perf("QUARN_PERFORMANCE_MODE", "1");
    ASSERT_TRUE(performance_mode::initialize());
    EXPECT_TRUE(performance_mode::is_on());
    EXPECT_FALSE(engine_load_hook());
  }
}

TEST_F(EntryRuntime, PerformanceModeIsWrittenOnce) {
  CaptureSink sink;
  {
    ScopedEnv perf("QUARN_PERFORMANCE_MODE", "0");
    ASSERT_TRUE(performance_mode::initialize());
  }
  EXPECT_FALSE(performance_mode::is_on());
  {
    ScopedEnv perf("QUARN_PERFORMANCE_MODE", "1");
    ASSERT_TRUE(performance_mode::initialize());
  }
  EXPECT_FALSE(performance_mode::is_on());  // the first value wins
  promote_current_thread();
  EXPECT_TRUE(QosRecorder::taken().empty());
  {
    // The variable is still parsed after the mode is fixed, so a bad value fails even now.
    ScopedEnv perf("QUARN_PERFORMANCE_MODE", "yes");
    auto r = performance_mode::initialize();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "QUARN_PERFORMANCE_MODE must be \"0\" or \"1\", got \"yes\"");
  }
  EXPECT_TRUE(sink.events().empty());
}

TEST_F(EntryRuntime, PerformanceModePromotesMainWorkersAndBlockingPool) {
  CaptureSink sink;
  ScopedEnv perf("QUARN_PERFORMANCE_MODE", "1");
  ScopedEnv workers("QUARN_RUNTIME_WORKERS", "3");
  auto rt = build_desktop_runtime();
  ASSERT_TRUE(rt) << rt.error().message();
  EXPECT_EQ((*rt)->workers(), 3U);
  // A blocking call makes sure the pool has started a thread too.
  int v = (*rt)->block_on([]() -> Task<int> { co_return co_await run_blocking([] { return 7; }); }());
  EXPECT_EQ(v, 7);
  // The runtime goes before the record is read, since the count relies on every worker having made
  // its start-up call: 1 main thread, 3 workers and at least 1 pool thread make 5.
  rt->reset();
  auto calls = QosRecorder::taken();
  // The main thread at build time, then every worker as it starts, then at
  // least one pool thread.
  EXPECT_GE(calls.size(), 5U);
  for (QosClass c : calls) EXPECT_EQ(c, QosClass::UserInteractive);
  auto on = sink.with_message("performance mode: on (threads promoted to user-interactive QoS)");
  ASSERT_EQ(on.size(), 1U);
  EXPECT_EQ(on[0].target, "quarncore::performance_mode");
  auto count = sink.with_message("async runtime worker threads configured");
  ASSERT_EQ(count.size(), 1U);
  EXPECT_EQ(count[0].target, "quarncore");
  EXPECT_EQ(count[0].field("workers"), "3");
  EXPECT_EQ(count[0].field("source"), "environment");
}

TEST_F(EntryRuntime, FailedPromotionWarnsOncePerProcess) {
  CaptureSink sink;
  QosRecorder::reset(13);
  ScopedEnv perf("QUARN_PERFORMANCE_MODE", "1");
  ScopedEnv workers("QUARN_RUNTIME_WORKERS", "4");
  auto rt = build_desktop_runtime();
  ASSERT_TRUE(rt) << rt.error().message();
  rt->reset();
  // One more failing attempt from the test thread: 1 at build, 4 workers and this one make at
  // least 6 calls, yet a single warning.
  promote_current_thread();
  EXPECT_GE(QosRecorder::taken().size(), 6U);
  auto warns = sink.with_message("performance mode: QoS promotion failed");
  ASSERT_EQ(warns.size(), 1U);
  EXPECT_EQ(warns[0].level, log::Level::Warn);
  EXPECT_EQ(warns[0].target, "quarncore::performance_mode");
  EXPECT_EQ(warns[0].field("rc"), "13");
}

TEST_F(EntryRuntime, DefaultAndAutoWorkerCounts) {
  CaptureSink sink;
  {
    // The two runtimes share one sink, so each message must turn up once in total: the fixed count
    // reports its number, the automatic one only its source.
    ScopedEnv workers("QUARN_RUNTIME_WORKERS", nullptr);
    auto rt = build_desktop_runtime();
    ASSERT_TRUE(rt) << rt.error().message();
    EXPECT_EQ((*rt)->workers(), 5U);
  }
  {
    ScopedEnv workers("QUARN_RUNTIME_WORKERS", "auto");
    auto rt = build_desktop_runtime();
    ASSERT_TRUE(rt) << rt.error().message();
    // hardware_concurrency() may return 0 when the count is unknown; one worker is then expected.
    EXPECT_EQ((*rt)->workers(), std::max(1U, std::thread::hardware_concurrency()));
  }
  auto fixed = sink.with_message("async runtime worker threads configured");
  ASSERT_EQ(fixed.size(), 1U);
  EXPECT_EQ(fixed[0].field("workers"), "5");
  EXPECT_EQ(fixed[0].field("source"), "platform-default");
  auto automatic = sink.with_message("async runtime uses the automatic worker count");
  ASSERT_EQ(automatic.size(), 1U);
  EXPECT_FALSE(automatic[0].has_field("workers"));
  EXPECT_EQ(automatic[0].field("source"), "environment-auto");
  EXPECT_TRUE(QosRecorder::taken().empty());  // performance mode off: no promotion
}

TEST_F(EntryRuntime, BadWorkerCountLeavesPerformanceModeUnset) {
  ScopedEnv workers("QUARN_RUNTIME_WORKERS", "0");
  ScopedEnv perf("QUARN_PERFORMANCE_MODE", "1");
  auto rt = build_desktop_runtime();
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().message(),
            "QUARN_RUNTIME_WORKERS must be \"auto\" or a canonical integer from 1 through 256, got \"0\"");
  // The worker count is checked before the mode is taken from the environment, so the failed build
  // must not leave the "1" behind.
  EXPECT_FALSE(performance_mode::is_on());
  {
    ScopedEnv perf_off("QUARN_PERFORMANCE_MODE", "0");
    ASSERT_TRUE(performance_mode::initialize());
  }
  EXPECT_FALSE(performance_mode::is_on());
}

TEST_F(EntryRuntime, EngineThreadStart) {
  struct Case {
    const char* value;
    std::vector<QosClass> calls;
    std::string message;
  };
  const std::string invalid = "QUARN_NETSTACK_ENGINE_QOS must be interactive, default, utility or background; ignored";
  const std::string applied = "engine thread QoS class set from QUARN_NETSTACK_ENGINE_QOS";
  // An empty message stands for no event at all. Surrounding blanks are cut before matching, so "
  // utility " is accepted, but case counts and "Utility" is refused.
  const std::vector<Case> cases = {
      {nullptr, {}, ""},
      {" utility ", {QosClass::Utility}, applied},
      {"interactive", {QosClass::UserInteractive}, applied},
      {"default", {QosClass::Default}, applied},
      {"background", {QosClass::Background}, applied},
      {"Utility", {}, invalid},
      {"", {}, invalid},
      {"\xff", {}, invalid},
  };
  for (const Case& c : cases) {
    QosRecorder::reset();
    CaptureSink sink;
    ScopedEnv qos("QUARN_NETSTACK_ENGINE_QOS", c.value);
    engine_thread_start();
    EXPECT_EQ(QosRecorder::taken(), c.calls) << (c.value ? c.value : "unset");
    auto events = sink.events();
    // The null value has an empty message and ends its round here, so c.value can be streamed and
    // compared further down.
    if (c.message.empty()) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1U) << c.value;
    EXPECT_EQ(events[0].message, c.message);
    EXPECT_EQ(events[0].target, "quarncore::performance_mode");
    if (c.message == applied) {
      EXPECT_EQ(events[0].level, log::Level::Info);
      EXPECT_EQ(events[0].field("class"), c.value);  // untrimmed
    } else {
      EXPECT_EQ(events[0].level, log::Level::Warn);
    }
  }
  {
    CaptureSink sink;
    ScopedEnv qos("QUARN_NETSTACK_ENGINE_QOS", " Utility ");
    engine_thread_start();
    ASSERT_EQ(sink.events().size(), 1U);
    EXPECT_EQ(sink.events()[0].field("value"), "Utility");  // trimmed
  }
  {
    CaptureSink sink;
    ScopedEnv qos("QUARN_NETSTACK_ENGINE_QOS", "\xff");
    engine_thread_start();
    ASSERT_EQ(sink.events().size(), 1U);
    EXPECT_FALSE(sink.events()[0].has_field("value"));
  }
  {
    QosRecorder::reset(1);
    CaptureSink sink;
    ScopedEnv qos("QUARN_NETSTACK_ENGINE_QOS", "background");
    engine_thread_start();
    ASSERT_EQ(sink.events().size(), 1U);
    EXPECT_EQ(sink.events()[0].message, "engine thread QoS class not applied");
    EXPECT_EQ(sink.events()[0].field("rc"), "1");
  }
}

TEST(EntryRuntimeCore, BlockOnRunsOnWorkersAndRethrows) {
  auto rt = Runtime::create(3);
  ASSERT_TRUE(rt);
  const auto main_id = std::this_thread::get_id();
  auto worker_id = (*rt)->block_on([]() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }());
  EXPECT_NE(worker_id, main_id);
  EXPECT_THROW((*rt)->block_on([]() -> Task<void> {
    throw std::runtime_error("boom");
    // This co_return is never reached, but it makes the lambda a coroutine. Without it the throw
    // would happen while the argument is built, before block_on() is entered.
    co_return;
  }()),
               std::runtime_error);
  // Work spread over the workers completes.
  std::atomic<int> done{0};
  std::mutex mu;
  std::set<std::thread::id> ids;
  for (int i = 0; i < 64; ++i) {
    // The handlers refer to locals of this test, so the wait for all 64 below must finish before
    // the function returns.
    boost::asio::post((*rt)->executor(), [&] {
      {
        std::lock_guard lock(mu);
        ids.insert(std::this_thread::get_id());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      done++;
    });
  }
  (*rt)->block_on([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    while (done.load() < 64) {
      // Posting to its own executor hands the worker back between checks; a blocking wait would
      // hold up handlers queued on the same loop.
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
    }
  }());
  EXPECT_EQ(done.load(), 64);
  EXPECT_EQ((*rt)->workers(), 3U);
  (*rt)->shutdown();
  (*rt)->shutdown();  // idempotent
}

// Each worker runs an event loop of its own: whatever is posted to a loop
// runs on that loop's one thread, and the loops together cover the workers.
TEST(EntryRuntimeCore, EachWorkerRunsALoopOfItsOwn) {
  auto rt = Runtime::create(3);
  ASSERT_TRUE(rt);
  LoopSpread spread((*rt)->executor());
  ASSERT_EQ(spread.size(), 3U);
  std::mutex mu;
  std::vector<std::set<std::thread::id>> seen(3);
  std::atomic<int> done{0};
  for (int round = 0; round < 20; ++round) {
    for (std::size_t loop = 0; loop < 3; ++loop) {
      boost::asio::post(spread.next(), [&, loop] {
        {
          std::lock_guard lock(mu);
          // The slot is only a label: turns 0, 1 and 2 go to slots 1, 2 and 0. It matches one loop
          // as long as next() goes round in a fixed order of three.
          seen[(loop + 1) % 3].insert(std::this_thread::get_id());
        }
        done++;
      });
    }
  }
  (*rt)->block_on([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    while (done.load() < 60) co_await boost::asio::post(ex, boost::asio::use_awaitable);
  }());
  std::set<std::thread::id> all;
  for (const auto& ids : seen) {
    // One id in a slot shows that a loop keeps to one thread; three ids together show that no two
    // loops share one.
    EXPECT_EQ(ids.size(), 1U);
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), 3U);
}

// A task left on one loop at shutdown may own a socket of another loop;
// dropping the runtime destroys it before any loop goes (ASan checks).
TEST(EntryRuntimeCore, ShutdownDropsTasksHoldingAnotherLoopsSockets) {
  auto rt = Runtime::create(3);
  ASSERT_TRUE(rt);
  LoopSpread spread((*rt)->executor());
  const auto second = spread.next();
  const auto third = spread.next();
  std::atomic<int> waiting{0};
  auto hold = [](boost::asio::any_io_executor socket_loop, std::atomic<int>& waiting) -> Task<void> {
    boost::asio::ip::tcp::acceptor acceptor(socket_loop, {boost::asio::ip::address_v4::loopback(), 0});
    // The timer never expires, so the task is still suspended, holding its acceptor, when the
    // runtime goes.
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                      boost::asio::steady_timer::time_point::max());
    // Counted only once the acceptor and timer exist, so when the test sees 2 both tasks own their
    // sockets.
    waiting++;
    co_await forever.async_wait(boost::asio::use_awaitable);
  };
  // Tasks and sockets are crossed between loops, so tearing down each loop with its own tasks, one
  // after another, could destroy a loop while a task elsewhere still held its socket.
  boost::asio::co_spawn(third, hold((*rt)->executor(), waiting), boost::asio::detached);
  boost::asio::co_spawn((*rt)->executor(), hold(second, waiting), boost::asio::detached);
  while (waiting.load() < 2) std::this_thread::yield();
  rt->reset();
}

TEST(EntryQos, LinuxMappingOnTheCallingThread) {
  // Runs on a thread of its own so that the test process keeps its class.
  std::thread t([] {
    EXPECT_EQ(platform::set_current_thread_qos(QosClass::Utility), 0);
    EXPECT_EQ(::sched_getscheduler(0), SCHED_BATCH);
    errno = 0;
    // Linux keeps the nice value per thread, so the thread id is asked about, not the process id.
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), 10);
    EXPECT_EQ(platform::set_current_thread_qos(QosClass::Background), 0);
    EXPECT_EQ(::sched_getscheduler(0), SCHED_IDLE);
    // Back up from SCHED_IDLE/nice 10 needs privilege (or RLIMIT_NICE).
    int rc = platform::set_current_thread_qos(QosClass::Default);
    // Both outcomes pass: with the privilege the thread goes back to SCHED_OTHER and nice 0,
    // without it the call must return the errno value itself.
    if (rc == 0) {
      EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
      EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), 0);
      rc = platform::set_current_thread_qos(QosClass::UserInteractive);
      EXPECT_EQ(rc, 0);
      int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
      EXPECT_LE(nice, 0);
    } else {
      EXPECT_TRUE(rc == EPERM || rc == EACCES) << rc;
    }
  });
  t.join();
  EXPECT_EQ(platform::qos_class_name(QosClass::UserInteractive), "user-interactive");
  EXPECT_EQ(static_cast<int>(QosClass::Utility), 0x11);
  EXPECT_EQ(static_cast<int>(QosClass::Default), 0x15);
}

}  // namespace
}  // namespace quarn
