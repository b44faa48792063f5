// Usage telemetry: the outbox operations, the delivery schedule, and the
// delivery passes, start and shutdown against the mock account service
// (this program trusts the tests' CA as quarncore_test_roots does).

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/business/telemetry.h"
#include "app/engine.h"
#include "app/runtime.h"
#include "config/build_config.h"
#include "common/blocking.h"
#include "config/json_codec.h"
#include "tests/app/log_capture.h"
#include "tests/app/process.h"
#include "tests/platform/netns.h"
#include "tests/support/required_peer.h"
#include "tests/support/run_command.h"

namespace quarn::business {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::CaptureSink;

// Stream errors are not checked, so a file that cannot be opened reads as an empty string. For the
// request log that means no requests yet. For the outbox it means text that read_outbox() has to
// judge.
std::string slurp_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary, so the text is flushed and the file closed when the statement ends.
// The mock's constructor needs this, because it starts a process that reads the scenario right
// afterwards. An existing file is truncated.
void put_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Runs a task to completion on a loop of its own.
template <class T>
T run_on_loop(Task<T> task) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  // run() returns when the loop has no work left, so the future is ready and get() does not wait.
  // An exception thrown by the task comes out of get() in the calling test.
  io.run();
  return f.get();
}

// Both URLs lead to the same loopback port, one at /api/ and one at the root. The parse results
// are dereferenced unchecked, which is fine for text built from a number. Tests that need no
// service pass port 1.
Endpoints local_endpoints(int port) {
  const std::string base = "https://127.0.0.1:" + std::to_string(port) + "/api/";
  return Endpoints{*config::Url::parse(base), *config::Url::parse("https://127.0.0.1:" + std::to_string(port) + "/"),
                   "site.example"};
}

// The mock account service of tests/support/mock_account.py.
class TelemetryMock {
 public:
  // The scenario and an empty log are written before the script starts, because their paths are
  // among its arguments. The first line of its output is taken as the port. If no line comes
  // within 20 seconds, port_ stays 0, and start_mock() turns that into a test failure.
  TelemetryMock(const fs::path& dir, const std::string& routes) : log_(dir / "requests.jsonl") {
    // The routes are pasted in unescaped, so the caller passes JSON members separated by commas,
    // without the enclosing braces.
    put_file(dir / "scenario.json", "{\"routes\": {" + routes + "}}");
    put_file(log_, "");
    const std::string ca = QUARN_ENGINE_TEST_CA_DIR;
    testing_support::ProcessOptions o;
    o.args = {QUARN_MOCK_ACCOUNT_SCRIPT, (dir / "scenario.json").string(), ca + "/leaf.pem", ca + "/leaf.key",
              log_.string()};
    process_ = std::make_unique<testing_support::ChildProcess>("/usr/bin/python3", o);
    if (process_->wait_for_stdout("\n", 20s)) port_ = std::stoi(process_->out());
  }
  // Resetting the owning pointer is how a test takes the service down, either before starting the
  // next one or to see what a pass does when nobody listens.
  ~TelemetryMock() {
    process_->send_signal(SIGTERM);
    process_->finish(10s);
  }
  int port() const { return port_; }
  // The logged requests' paths and bodies.
  std::vector<std::pair<std::string, std::string>> requests() const {
    // The log is read afresh on every call, so a test can poll this while the service is still
    // answering. A line that does not parse is skipped, for example one that is only half written
    // when it is read.
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(slurp_file(log_));
    for (std::string line; std::getline(in, line);) {
      auto doc = config::json::parse(line);
      if (doc) out.emplace_back(doc->find("path")->text(), doc->find("body")->text());
    }
    return out;
  }

 private:
  fs::path log_;
  std::unique_ptr<testing_support::ChildProcess> process_;
  int port_ = 0;
};

class Telemetry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep directories apart when several tests or copies of the
    // program run at once. Removing the directory first clears what an earlier run with the same
    // id may have left.
    root_ = fs::temp_directory_path() / ("quarn-telemetry-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    context_.paths = BusinessPaths(root_ / ".veltrip");
    context_.token = "tok";
    context_.device_id = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
    context_.service_label = "Pro";
    context_.line_id = "l1";
    context_.line_name = "Tokyo";
    // This id has to agree with the 7 in outbox_path() and with the user_id inside a stored
    // outbox. StartRefusals shows that a file belonging to user 8 is turned down.
    context_.user_id = 7;
    context_.service_id = 3;
    context_.port = 10080;
    context_.controller_port = 10079;
    context_.protocol = ProxyProtocol::Hysteria2;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Builds the shared state directly instead of through BusinessTelemetryRuntime::start(), so a
  // test calls the operations and delivery passes itself, at moments it chooses. The outbox begins
  // empty whatever is on disk. The totals callback reads up_ and down_ through the fixture, so a
  // test changes the counters by assigning to them, and the callback must not be used after the
  // fixture is gone.
  std::shared_ptr<TelemetryInner> make_inner(int port = 1) {
    TelemetryOutbox outbox;
    outbox.user_id = context_.user_id;
    return std::make_shared<TelemetryInner>(outbox_path(), local_endpoints(port),
                                            [this] { return std::pair<std::int64_t, std::int64_t>(up_, down_); },
                                            context_, std::move(outbox), TelemetryTimings{});
  }
  fs::path outbox_path() const { return root_ / ".veltrip" / "telemetry-outbox-7.json"; }
  // Reads the outbox back from disk rather than from memory, so the assertions cover what was
  // really written. A file that cannot be read as an outbox records a failure and yields an empty
  // one, which lets the caller continue without dereferencing an error.
  TelemetryOutbox stored() const {
    auto o = read_outbox(slurp_file(outbox_path()));
    EXPECT_TRUE(o) << (o ? "" : o.error().to_string());
    return o ? *o : TelemetryOutbox{};
  }

  fs::path root_;
  BusinessTelemetryContext context_;
  std::int64_t up_ = 0, down_ = 0;
};

TEST_F(Telemetry, OutboxCapDropsTheOldest) {
  auto inner = make_inner();
  testing_support::CaptureSink sink;
  // E0 to E499 fill the outbox to its cap of 500, and E500 pushes out E0. That leaves E1 at the
  // front and gives one warning with a dropped count of 1.
  for (int i = 0; i < 501; ++i) {
    ASSERT_TRUE(inner->queue_event_for(context_, "E" + std::to_string(i), yaml::Node::mapping()));
  }
  const auto o = stored();
  ASSERT_EQ(o.events.size(), 500u);
  EXPECT_EQ(o.events.front().event.name, "E1");
  const auto warned = sink.with_message("telemetry outbox is full; dropping the oldest events");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("dropped"), "1");
}

TEST_F(Telemetry, RefusalsCountAndTheFifthDrops) {
  auto inner = make_inner();
  ASSERT_TRUE(inner->queue_event_for(context_, "A", yaml::Node::mapping()));
  ASSERT_TRUE(inner->queue_event_for(context_, "B", yaml::Node::mapping()));
  // Failures are reported by idempotency key, not by position. The key is copied because the later
  // calls change the event list it is read from.
  const std::string key = inner->outbox().events[0].event.idempotency_key;
  testing_support::CaptureSink sink;
  // Four refusals bring A to a count of 4, one short of the limit, so it must still be stored and
  // no drop logged. The fifth call removes it and leaves B, whose key was never passed.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(inner->fail_events({key}));
  EXPECT_EQ(stored().events.size(), 2u);
  EXPECT_EQ(stored().events[0].attempts, 4);
  EXPECT_TRUE(sink.with_message("dropping telemetry events after five failed attempts").empty());
  ASSERT_TRUE(inner->fail_events({key}));
  ASSERT_EQ(stored().events.size(), 1u);
  EXPECT_EQ(stored().events[0].event.name, "B");
  EXPECT_EQ(sink.with_message("dropping telemetry events after five failed attempts").size(), 1u);

  // An empty key set counts nothing but still writes the file.
  fs::remove(outbox_path());
  // The file has just been removed, so stored() can find an event only if this call wrote the
  // outbox again. B is still at 0 attempts because the earlier refusals named A's key.
  ASSERT_TRUE(inner->fail_events({}));
  EXPECT_EQ(stored().events.size(), 1u);
  EXPECT_EQ(stored().events[0].attempts, 0);

  // The heartbeat: a foreign id changes nothing; five refusals drop it.
  ASSERT_TRUE(inner->queue_heartbeat_for(context_.device_id));
  const std::string id = inner->outbox().heartbeat->id;
  // Completing and failing both check the id, so an answer about another heartbeat neither clears
  // the queued one nor uses up one of its attempts.
  ASSERT_TRUE(inner->complete_heartbeat("other"));
  ASSERT_TRUE(inner->fail_heartbeat("other"));
  EXPECT_EQ(stored().heartbeat->attempts, 0);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(inner->fail_heartbeat(id));
  EXPECT_FALSE(stored().heartbeat);
}

TEST_F(Telemetry, MetadataAndUsageSnapshots) {
  auto inner = make_inner();
  up_ = 100;
  down_ = 50;
  // The counters were 0 when the state was built, so this first snapshot reports an upload delta
  // of 100.
  auto first = inner->queue_usage_snapshot("interval", "connected");
  ASSERT_TRUE(first);
  up_ = 40;  // the totals went down
  down_ = 80;
  // Upload fell from 100 to 40, and the delta is held at 0 instead of becoming -60. Download rose
  // from 50 to 80, which gives 30.
  auto second = inner->queue_usage_snapshot("stop", "disconnected");
  ASSERT_TRUE(second);
  // The returned pair carries the current totals, not the deltas: 40 here, although the recorded
  // upload delta is 0.
  EXPECT_EQ(second->first, 40u);
  const auto o = stored();
  ASSERT_EQ(o.events.size(), 2u);
  const yaml::Node& m1 = o.events[0].event.metadata;
  const yaml::Node& m2 = o.events[1].event.metadata;
  EXPECT_EQ(m1.find("usage_up_delta")->canonical_text(), "100");
  // The default usage interval of 300 seconds, in milliseconds. The interval snapshot carries this
  // key, while the stop snapshot below has none, hence the null check on it.
  EXPECT_EQ(m1.find("interval_ms")->canonical_text(), "300000");
  EXPECT_EQ(m2.find("usage_up_delta")->canonical_text(), "0");
  EXPECT_EQ(m2.find("usage_down_delta")->canonical_text(), "30");
  EXPECT_EQ(m2.find("interval_ms"), nullptr);
  EXPECT_EQ(m2.find("connection_status")->text(), "disconnected");
  EXPECT_EQ(m2.find("server_mode")->text(), "hy2");
  // Keys in ascending order, in memory and in the file.
  for (const yaml::Node* m : {&m1, &m2}) {
    // The comparison is strict, so a key that appears twice fails as well as one out of order.
    for (std::size_t i = 1; i < m->entries().size(); ++i) {
      EXPECT_LT(m->entries()[i - 1].key.text(), m->entries()[i].key.text());
    }
  }
  const std::string text = slurp_file(outbox_path());
  EXPECT_LT(text.find("\"allow_lan\""), text.find("\"tun_mode\""));
  // Pins the head of the file exactly: version first, then the user id, then the events, with an
  // indentation of two spaces.
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"user_id\": 7,\n  \"events\": [\n"));
}

TEST(TelemetryMacs, OneEntryPerAddressAndNoneForZero) {
  QUARN_IN_NETNS([] {
    // Loopback alone: its address is all zeros.
    EXPECT_TRUE(mac_addresses().empty());
    // Two veth pairs: both ends of the first share one address, both of the
    // second another.
    for (const char* cmd : {"ip link add qa type veth peer name qb", "ip link add qc type veth peer name qd",
                            "ip link set qa address 02:00:00:aa:bb:01", "ip link set qb address 02:00:00:aa:bb:01",
                            "ip link set qc address 02:00:00:aa:bb:00", "ip link set qd address 02:00:00:aa:bb:00"}) {
      const auto r = test_support::run_command(std::string("/usr/sbin/") + cmd, true);
      ASSERT_EQ(r.exit_code, 0) << cmd << ": " << r.out;
    }
    // Four interfaces give two entries, so duplicates are merged. The address ending in 00 belongs
    // to the pair created second yet is expected first, so the result is ordered by address and
    // not by interface.
    EXPECT_EQ(mac_addresses(), (std::vector<std::string>{"02:00:00:aa:bb:00", "02:00:00:aa:bb:01"}));
  });
}

TEST(TelemetrySchedule, BackoffDoublesToTheCapAndResets) {
  const TelemetryTimings t;
  // Time is passed in as an argument throughout, so the test steps through minutes of schedule
  // without sleeping.
  const auto start = Clock::now();
  DeliverySchedule s(t, start);
  std::vector<long> waits;
  for (int i = 0; i < 7; ++i) {
    // after_pass() returns the wait until the next pass. From 10 seconds it doubles to 160, and
    // the next step of 320 is cut to the cap of 300, where it stays.
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(s.after_pass(Delivery::Transient, start)).count());
  }
  EXPECT_EQ(waits, (std::vector<long>{10, 20, 40, 80, 160, 300, 300}));
  // A refusal is an answer from the service, so it ends the backoff: the wait falls from 300
  // seconds back to 5, and next() is moved to match.
  EXPECT_EQ(s.after_pass(Delivery::Refused, start), 5s);
  EXPECT_EQ(s.next(), start + 5s);
  // The result is ignored on purpose. This call puts the schedule back into backoff, so that the
  // delivery on the next line has something to reset.
  s.after_pass(Delivery::Transient, start);
  EXPECT_EQ(s.after_pass(Delivery::Delivered, start), 5s);

  SkippingTicker tick(300s, start);
  EXPECT_FALSE(tick.due(start + 299s));
  // The tick due at 300 seconds is handled at 1000. The next one is counted from the late moment,
  // 1000 + 300 = 1300, so the ticks at 600 and 900 never fire in a burst. A punctual tick at 1300
  // then leads to 1600.
  tick.tick(start + 1000s);  // late: the missed ticks are skipped
  EXPECT_EQ(tick.next(), start + 1300s);
  tick.tick(start + 1300s);
  EXPECT_EQ(tick.next(), start + 1600s);
}

class TelemetryDelivery : public Telemetry {
 protected:
  void SetUp() override {
    // The base set-up comes first because it creates root_, under which start_mock() puts the
    // mock's files.
    Telemetry::SetUp();
    QUARN_REQUIRE_PROGRAM("/usr/bin/python3");
  }
  void start_mock(const std::string& routes) {
    // The mock's files lie beside .veltrip and not inside it, so a test can wipe the client's
    // state without touching the scenario or the request log.
    mock_ = std::make_unique<TelemetryMock>(root_ / "mock", routes);
    ASSERT_GT(mock_->port(), 0);
  }
  // A body that does not parse, or that has no events, counts as 0. A malformed report therefore
  // shows up as a wrong batch size and not as a crash.
  std::size_t events_in(const std::string& body) {
    auto doc = config::json::parse(body);
    if (!doc || doc->find("events") == nullptr) return 0;
    return doc->find("events")->items().size();
  }
  std::unique_ptr<TelemetryMock> mock_;
};

TEST_F(TelemetryDelivery, BatchesOfTwentyAndTheHeartbeat) {
  start_mock(R"("POST /api/client/event_report": {"status": 200, "text": ""},
                "POST /api/client/heart_beat": {"status": 204, "text": ""})");
  auto inner = make_inner(mock_->port());
  for (int i = 0; i < 45; ++i) ASSERT_TRUE(inner->queue_event_for(context_, "E", yaml::Node::mapping()));
  ASSERT_TRUE(inner->queue_heartbeat_for(context_.device_id));
  // A pass sends at most one batch of 20 events, so 45 events need three passes: 20, 20 and 5. The
  // heartbeat is queued once and must go out in just one of them.
  for (int i = 0; i < 3; ++i) {
    auto outcome = run_on_loop(inner->delivery_pass());
    EXPECT_EQ(outcome.kind, Delivery::Delivered) << (outcome.error ? outcome.error->to_string_alternate() : "");
  }
  std::vector<std::size_t> batches;
  std::size_t heartbeats = 0;
  for (const auto& [path, body] : mock_->requests()) {
    if (path == "/api/client/event_report") batches.push_back(events_in(body));
    if (path == "/api/client/heart_beat") {
      ++heartbeats;
      // This is a plain text search, so it also expects the body to be written without a space
      // after the colon.
      EXPECT_NE(body.find("\"platform\":\"linux\""), std::string::npos) << body;
    }
  }
  EXPECT_EQ(batches, (std::vector<std::size_t>{20, 20, 5}));
  EXPECT_EQ(heartbeats, 1u);
  EXPECT_TRUE(stored().events.empty());
  EXPECT_FALSE(stored().heartbeat);
}

TEST_F(TelemetryDelivery, OutcomesOfTheStatuses) {
  struct Case {
    int status;
    Delivery kind;
    std::uint8_t attempts;  // of the queued event afterwards
    std::string error;
  };
  const std::vector<Case> cases = {
      {503, Delivery::Transient, 0, "telemetry event report returned HTTP 503 Service Unavailable"},
      {401, Delivery::Refused, 1, "telemetry event report returned HTTP 401 Unauthorized"},
      {302, Delivery::Refused, 1, "telemetry event report returned HTTP 302 Found"},
      {500, Delivery::Transient, 0, "telemetry event report returned HTTP 500 Internal Server Error"},
  };
  // A 503 or 500 is transient: the event stays and its count remains 0, so an outage cannot use up
  // its five attempts. A 401 or 302 is a refusal and counts one attempt. A redirect is thus
  // treated as a final answer. In all four cases the event stays stored after a single pass.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The old service is stopped before the new one is built, because both use the same scenario
    // and log paths. The client's directory goes too, since the previous case left its undelivered
    // event there.
    mock_.reset();
    fs::remove_all(root_ / ".veltrip");
    start_mock("\"POST /api/client/event_report\": {\"status\": " + std::to_string(c.status) + ", \"text\": \"x\"}");
    auto inner = make_inner(mock_->port());
    ASSERT_TRUE(inner->queue_event_for(context_, "E", yaml::Node::mapping()));
    auto outcome = run_on_loop(inner->delivery_pass());
    EXPECT_EQ(outcome.kind, c.kind);
    // Asserted rather than expected, because the next line dereferences the error.
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->to_string(), c.error);
    ASSERT_EQ(stored().events.size(), 1u);
    EXPECT_EQ(stored().events[0].attempts, c.attempts);
  }
  // Nobody listening: transient, nothing counted.
  mock_.reset();
  // Port 1 replaces the mock's port here. The pass gets no HTTP status at all, so the message
  // speaks of a failed request instead of a returned code.
  auto inner = make_inner(1);
  ASSERT_TRUE(inner->queue_event_for(context_, "E", yaml::Node::mapping()));
  auto outcome = run_on_loop(inner->delivery_pass());
  EXPECT_EQ(outcome.kind, Delivery::Transient);
  EXPECT_EQ(outcome.error->to_string(), "telemetry event report request failed");
}

TEST_F(TelemetryDelivery, AnEventQueuedDuringASendSurvives) {
  // The answer is held back for half a second, which gives the other thread time to queue its
  // event while the pass is still waiting.
  start_mock(R"("POST /api/client/event_report": {"status": 200, "text": "", "delay": 0.5})");
  auto inner = make_inner(mock_->port());
  ASSERT_TRUE(inner->queue_event_for(context_, "first", yaml::Node::mapping()));
  std::atomic<bool> queued{false};
  std::thread tui([&] {
    // Queue as soon as the request has reached the service.
    while (mock_->requests().empty()) std::this_thread::sleep_for(5ms);
    // The handle wraps the same shared state that the pass is working on. If the pass wrote back a
    // copy of the outbox taken before its request, this event would be lost when the batch is
    // settled.
    BusinessTelemetryHandle(inner).queue_tui_event(context_, "during", yaml::Node::mapping());
    queued = true;
  });
  auto outcome = run_on_loop(inner->delivery_pass());
  // Joining before the outbox is read makes sure that both the pass and the queueing have
  // finished. What remains is the event that was not in the batch.
  tui.join();
  EXPECT_EQ(outcome.kind, Delivery::Delivered);
  EXPECT_TRUE(queued);
  const auto o = stored();
  ASSERT_EQ(o.events.size(), 1u);
  EXPECT_EQ(o.events[0].event.name, "during");
}

TEST_F(TelemetryDelivery, StartAndShutdownWithASilentService) {
  start_mock(R"("POST /api/client/event_report": {"silence": true},
                "POST /api/client/heart_beat": {"silence": true})");
  const TrafficTotals totals = [] { return std::pair<std::int64_t, std::int64_t>(5, 6); };
  const Endpoints endpoints = local_endpoints(mock_->port());
  // The shutdown gives up on the loop's request after the stop wait and on
  // its last pass after the final flush, long before a request to the silent
  // service would time out: it takes the flush's time at least and far less
  // than a request's (whatever the scheduler adds in between).
  TelemetryTimings timings;
  // With a timeout of 60 seconds, the upper bound below is 30. Finishing under it proves that the
  // shutdown abandoned its requests and did not wait for them to time out.
  timings.request_timeout = 60s;
  // The lambda is called at once, and its closure lives until the end of the full expression. The
  // coroutine reaches the captured references through that closure, so it has to outlive the whole
  // run_on_loop() call, as it does here.
  auto result = run_on_loop([&]() -> Task<std::pair<bool, Duration>> {
    auto rt = co_await BusinessTelemetryRuntime::start(context_, totals, endpoints, timings);
    if (!rt) co_return std::pair<bool, Duration>{false, Duration{}};
    // The first pass is under way against the silent service.
    while (mock_->requests().empty()) co_await run_blocking([] { std::this_thread::sleep_for(5ms); });
    // The clock starts after the first request has reached the service, so the time spent starting
    // up is not counted as shutdown time.
    const auto t0 = Clock::now();
    co_await (*rt)->shutdown("ctrl_c", true);
    co_return std::pair<bool, Duration>{true, Clock::now() - t0};
  }());
  ASSERT_TRUE(result.first);
  EXPECT_GE(result.second, timings.final_flush);
  EXPECT_LT(result.second, timings.request_timeout / 2);
  const auto o = stored();
  std::vector<std::string> names;
  for (const auto& e : o.events) names.push_back(e.event.name);
  // Nothing was ever answered, so all three events are still stored in the order they were queued:
  // the start, the final usage snapshot, then the stop. The heartbeat is kept for the same reason.
  EXPECT_EQ(names, (std::vector<std::string>{"Service Started", "Service Data Usage", "Service Stopped"}));
  const yaml::Node& stopped = o.events[2].event.metadata;
  EXPECT_EQ(stopped.find("source")->text(), "ctrl_c");
  EXPECT_EQ(stopped.find("user_action")->canonical_text(), "true");
  EXPECT_EQ(stopped.find("usage_up")->canonical_text(), "5");
  EXPECT_TRUE(o.heartbeat);
}

// A final flush cut off by its deadline while its settling job waits for the
// blocking pool: the job runs after telemetry has been released (as the
// engine releases it right after the shutdown) and must still find the state
// it settles. The pool is held busy from the moment the final report reaches
// the service until the shutdown has returned and the runtime is gone.
TEST_F(TelemetryDelivery, AFlushCutOffByItsDeadlineLeavesItsJobWhole) {
  // The delay of 0.3 seconds is the window in which the holder thread has to occupy the pool,
  // before the answer gives the pass something to settle.
  start_mock(R"("POST /api/client/event_report": {"status": 200, "text": "", "delay": 0.3},
                "POST /api/client/heart_beat": {"status": 200, "text": ""})");
  const TrafficTotals totals = [] { return std::pair<std::int64_t, std::int64_t>(1, 2); };
  const Endpoints endpoints = local_endpoints(mock_->port());
  TelemetryTimings timings;
  // Longer than the 0.3 second delay, so the answer arrives within the deadline. What runs out of
  // time is the settling, which cannot get a pool thread.
  timings.final_flush = 1500ms;
  auto reports = [&] {
    std::size_t n = 0;
    for (const auto& [path, body] : mock_->requests()) n += path == "/api/client/event_report";
    return n;
  };
  // The pool's threads, each held until `release`.
  const unsigned threads = blocking_pool_threads();
  // Guards holding and release, which the pool's jobs share with this thread.
  std::mutex lock;
  std::condition_variable changed;
  unsigned holding = 0;
  bool release = false;
  std::thread holder([&] {
    // The shutdown's report is the second; hold the pool before its answer.
    while (reports() < 2) std::this_thread::sleep_for(2ms);
    // One job for each pool thread, and none returns before release is set, so any job posted
    // later has to queue behind them.
    for (unsigned i = 0; i < threads; ++i) {
      post_blocking([&] {
        std::unique_lock g(lock);
        ++holding;
        changed.notify_all();
        // The predicate covers a spurious wake-up, and also a job that starts after release was
        // set, which then passes straight through.
        changed.wait(g, [&] { return release; });
      });
    }
  });
  CaptureSink sink;
  auto rt = run_on_loop([&]() -> Task<std::unique_ptr<BusinessTelemetryRuntime>> {
    auto started = co_await BusinessTelemetryRuntime::start(context_, totals, endpoints, timings);
    if (!started) co_return nullptr;
    // The first pass has settled both kinds.
    while (!stored().events.empty() || stored().heartbeat) {
      // The sleep runs on the blocking pool, so the loop stays free to run the telemetry passes
      // this is waiting for.
      co_await run_blocking([] { std::this_thread::sleep_for(5ms); });
    }
    co_await (*started)->shutdown("ctrl_c", true);
    // The runtime is handed out instead of dying with the coroutine, so the test itself picks the
    // moment of its release.
    co_return std::move(*started);
  }());
  holder.join();
  ASSERT_TRUE(rt);
  {
    // join() shows that the jobs were posted, not that they run. The test goes on once every pool
    // thread is known to be held.
    std::unique_lock g(lock);
    ASSERT_TRUE(changed.wait_for(g, 30s, [&] { return holding == threads; }));
  }
  EXPECT_EQ(sink.with_message("final telemetry flush exceeded the shutdown deadline").size(), 1u);
  // The held jobs account for one job per thread, so any number above that means at least one more
  // is waiting in the queue.
  EXPECT_GT(blocking_jobs_in_flight(), threads) << "the settling job waits behind the held pool";
  // Released while the settling job is still queued. The job has to keep the outbox state alive by
  // itself, or it would run on freed memory.
  rt.reset();
  {
    std::lock_guard g(lock);
    // Set under the lock, so a job that has tested the predicate but is not yet waiting cannot
    // miss the notification.
    release = true;
  }
  changed.notify_all();
  // Needed before the outbox is read, and also before the test returns, because the held jobs
  // refer to its local variables.
  wait_for_blocking_jobs();
  // The delivered events were settled after all.
  EXPECT_TRUE(stored().events.empty());
}

// A loop that fails (an exception out of it) is reported at the shutdown.
TEST_F(TelemetryDelivery, AFailedLoopIsReportedAtTheShutdown) {
  start_mock(R"("POST /api/client/event_report": {"status": 200, "text": ""},
                "POST /api/client/heart_beat": {"status": 200, "text": ""})");
  // The start reads the totals once, the loop's first usage snapshot fails.
  auto reads = std::make_shared<std::atomic<int>>(0);
  const TrafficTotals totals = [reads] {
    // fetch_add() returns the old value: 0 for the read at start, 1 for the loop's first snapshot,
    // which throws. Reads from the third on succeed, so the shutdown can still take its own
    // snapshot.
    if (reads->fetch_add(1) == 1) throw std::runtime_error("statistics are gone");
    return std::pair<std::int64_t, std::int64_t>(1, 2);
  };
  TelemetryTimings timings;
  // Brings the first snapshot, and with it the failure, forward from the default of 300 seconds.
  timings.usage_interval = 20ms;
  CaptureSink sink;
  run_on_loop([&]() -> Task<void> {
    auto rt = co_await BusinessTelemetryRuntime::start(context_, totals, local_endpoints(mock_->port()), timings);
    if (!rt) co_return;
    while (reads->load() < 2) co_await run_blocking([] { std::this_thread::sleep_for(2ms); });
    co_await (*rt)->shutdown("sigterm", false);
  }());
  const auto stopped = sink.with_message("telemetry task stopped unexpectedly");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].level, log::Level::Warn);
  EXPECT_EQ(stopped[0].field("error"), "statistics are gone");
  // The loop had already ended with its exception, so the shutdown must report the failure and not
  // a missed deadline as well.
  EXPECT_TRUE(sink.with_message("telemetry task did not stop before the shutdown deadline").empty());
  // The shutdown went on: its events were queued and delivered.
  EXPECT_TRUE(stored().events.empty());
}

TEST_F(TelemetryDelivery, EngineRunReportsStartHeartbeatAndStop) {
  start_mock(R"("POST /api/client/event_report": {"status": 200, "text": ""},
                "POST /api/client/heart_beat": {"status": 200, "text": ""})");
  // The engine is not handed any endpoints, so the mock's address reaches it through two
  // environment variables. They are removed after the run, which keeps later tests in this process
  // from picking them up.
  const std::string api = "https://127.0.0.1:" + std::to_string(mock_->port()) + "/api/";
  ::setenv("QUARN_VELTRIP_API_BASE", api.c_str(), 1);
  ::setenv("QUARN_VELTRIP_EVENT_BASE", ("https://127.0.0.1:" + std::to_string(mock_->port()) + "/").c_str(), 1);
  auto runtime = build_desktop_runtime();
  ASSERT_TRUE(runtime);
  // Stop the engine once the start event and the heartbeat have arrived.
  std::thread stopper([&] {
    // After 60 seconds the signal is sent even if nothing has arrived. A broken delivery then ends
    // in failed assertions instead of an engine that runs for ever.
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      std::size_t heartbeats = 0, reports = 0;
      for (const auto& [path, body] : mock_->requests()) {
        heartbeats += path == "/api/client/heart_beat";
        reports += path == "/api/client/event_report";
      }
      if (heartbeats > 0 && reports > 0) break;
      std::this_thread::sleep_for(10ms);
    }
    ::kill(::getpid(), SIGINT);
  });
  const std::string config_path = (root_ / "config.yaml").string();
  auto result = (*runtime)->block_on([&]() -> Task<Result<void, ChainError>> {
    auto built = co_await config::load_config_from_str_at_path("mode: direct\n", config_path);
    if (!built) co_return unexpected(ChainError("configuration did not build"));
    co_return co_await run_engine(std::move(*built), config_path, nullptr, EngineHooks{}, context_);
  }());
  // The thread reads the mock's log and signals this process, so it must be finished before the
  // fixture is torn down.
  stopper.join();
  runtime->reset();
  ::unsetenv("QUARN_VELTRIP_API_BASE");
  ::unsetenv("QUARN_VELTRIP_EVENT_BASE");
  EXPECT_TRUE(result) << result.error().to_string_alternate();
  // Names are gathered over all reports, because the test fixes the order of the events and not
  // how they are split into batches.
  std::vector<std::string> sent;
  for (const auto& [path, body] : mock_->requests()) {
    if (path != "/api/client/event_report") continue;
    auto doc = config::json::parse(body);
    ASSERT_TRUE(doc);
    for (const auto& e : doc->find("events")->items()) sent.push_back(e.find("name")->text());
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"Service Started", "Service Data Usage", "Service Stopped"}));
  EXPECT_TRUE(stored().events.empty());
}

TEST_F(Telemetry, StartRefusals) {
  struct Case {
    std::function<void(BusinessTelemetryContext&)> change;
    std::string outbox;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](auto& c) { c.token = "  "; }, "", "telemetry requires a non-empty account token"},
      {[](auto& c) { c.device_id = ""; }, "", "telemetry requires a non-empty device id"},
      {[](auto& c) { c.line_name = " "; }, "", "telemetry requires a selected service line"},
      {[](auto&) {}, R"({"version": 1, "user_id": 8, "events": [], "heartbeat": null})",
       "telemetry outbox belongs to user 8 instead of user 7"},
      {[](auto&) {}, R"({"version": 2, "user_id": 7, "events": [], "heartbeat": null})",
       "unsupported telemetry outbox version 2"},
      {[](auto&) {}, "{", "invalid telemetry outbox JSON in " + (root_ / ".veltrip" / "telemetry-outbox-7.json").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    fs::remove_all(root_ / ".veltrip");
    // An empty text means that no file is written, so the first three cases fail on the context
    // alone and the last three on the stored outbox.
    if (!c.outbox.empty()) put_file(outbox_path(), c.outbox);
    // Each case edits a copy, so a blanked token or line name does not carry over into the cases
    // after it.
    BusinessTelemetryContext ctx = context_;
    c.change(ctx);
    // No totals callback is supplied, so a start that got past these checks would have nothing to
    // read. The refusal has to come first.
    auto rt = run_on_loop(BusinessTelemetryRuntime::start(ctx, {}, local_endpoints(1), TelemetryTimings{}));
    ASSERT_FALSE(rt);
    EXPECT_EQ(rt.error().to_string(), c.error);
  }
}

}  // namespace
}  // namespace quarn::business

namespace quarn::business {
namespace {

// The stop reasons of a run with the terminal UI, as the stop event reports
// them, with stand-ins for the UI: it ends by itself (well, with an error,
// with an exception), or a signal arrives while it runs and it ends then.
TEST_F(TelemetryDelivery, StopReasonsWithTheTerminalUi) {
  start_mock(R"("POST /api/client/event_report": {"status": 200, "text": ""},
                "POST /api/client/heart_beat": {"status": 200, "text": ""})");
  const std::string api = "https://127.0.0.1:" + std::to_string(mock_->port()) + "/api/";
  ::setenv("QUARN_VELTRIP_API_BASE", api.c_str(), 1);
  ::setenv("QUARN_VELTRIP_EVENT_BASE", ("https://127.0.0.1:" + std::to_string(mock_->port()) + "/").c_str(), 1);
  // A runner that sends `signo` to this process, then waits for the stop flag.
  auto signalled = [](int signo, bool fail) {
    // The runner keeps its own copies of both values, because it is called long after signalled()
    // has returned. It ends when the engine raises the stop flag in response to the signal.
    return [signo, fail](BusinessTui, const std::atomic<bool>& stop) -> Result<void, ChainError> {
      ::kill(::getpid(), signo);
      while (!stop.load()) std::this_thread::sleep_for(5ms);
      if (fail) return chain_fail("ui broke while stopping");
      return {};
    };
  };
  struct Case {
    std::string name;
    TuiRunner runner;
    std::string source;
    bool user_action;
    std::string error;  // of the engine run; empty: success
  };
  // Leaving the UI and Ctrl+C count as user actions, while SIGTERM and UI failures do not. The
  // last case settles a conflict: when the UI fails while stopping for a signal, its error decides
  // both the reported source and the engine's result.
  const std::vector<Case> cases = {
      {"quit", [](BusinessTui, const std::atomic<bool>&) -> Result<void, ChainError> { return {}; }, "tui", true, ""},
      {"error", [](BusinessTui, const std::atomic<bool>&) -> Result<void, ChainError> { return chain_fail("no tty"); },
       "tui_error", false, "no tty"},
      {"exception",
       [](BusinessTui, const std::atomic<bool>&) -> Result<void, ChainError> { throw std::runtime_error("bad state"); },
       "tui_error", false, "TUI task failed: bad state"},
      {"ctrl_c", signalled(SIGINT, false), "ctrl_c", true, ""},
      {"sigterm", signalled(SIGTERM, false), "sigterm", false, ""},
      {"ctrl_c then error", signalled(SIGINT, true), "tui_error", false, "ui broke while stopping"},
  };
  const std::string config_path = (root_ / "config.yaml").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One mock serves all cases and its log keeps growing. Remembering its length limits the
    // search below to the requests of this case.
    const std::size_t before = mock_->requests().size();
    auto runtime = build_desktop_runtime();
    ASSERT_TRUE(runtime);
    EngineHooks hooks;
    hooks.tui_runner = c.runner;
    auto result = (*runtime)->block_on([&]() -> Task<Result<void, ChainError>> {
      auto built = co_await config::load_config_from_str_at_path("mode: direct\n", config_path);
      if (!built) co_return unexpected(ChainError("configuration did not build"));
      // Named, not a temporary of the co_await expression (GCC copies those
      // bitwise).
      std::optional<BusinessTui> tui(std::in_place);
      co_return co_await run_engine(std::move(*built), config_path, nullptr, hooks, context_, std::move(tui));
    }());
    runtime->reset();
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().to_string_alternate();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string_alternate(), c.error);
    }
    const Json* stopped = nullptr;
    // Declared outside the loop because stopped points into it. The loop breaks as soon as the
    // stop event is found, before another report could overwrite the document.
    Json doc;
    const auto requests = mock_->requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      if (requests[i].first != "/api/client/event_report") continue;
      auto parsed = config::json::parse(requests[i].second);
      ASSERT_TRUE(parsed);
      doc = *parsed;
      for (const auto& e : doc.find("events")->items()) {
        if (e.find("name")->text() == "Service Stopped") stopped = e.find("metadata");
      }
      if (stopped) break;
    }
    ASSERT_NE(stopped, nullptr);
    EXPECT_EQ(stopped->find("source")->text(), c.source);
    EXPECT_EQ(stopped->find("user_action")->as_bool(), c.user_action);
  }
  ::unsetenv("QUARN_VELTRIP_API_BASE");
  ::unsetenv("QUARN_VELTRIP_EVENT_BASE");
}

}  // namespace
}  // namespace quarn::business

namespace quarn::business {
namespace {

// A second stop signal ends the process at once; while the terminal UI
// holds the terminal, it is given back first. The engine runs in a fresh
// copy of this program (a fork of this threaded process would inherit the
// process-wide blocking pool without its threads, and a run_blocking of the
// engine's start would wait for ever): the UI stand-in takes the terminal
// (standard output is a pipe here), the first SIGTERM stops the engine, the
// UI does not end, and a second SIGTERM comes.
constexpr const char* kSecondSignalChild = "QUARN_TEST_SECOND_SIGNAL_CHILD";

void run_engine_until_the_second_signal() {
  auto runtime = build_desktop_runtime();
  ASSERT_TRUE(runtime);
  EngineHooks hooks;
  hooks.tui_runner = [](BusinessTui, const std::atomic<bool>& stop) -> Result<void, ChainError> {
    ::kill(::getpid(), SIGTERM);
    while (!stop.load()) std::this_thread::sleep_for(1ms);
    // The flag is set by hand, since this runner never opens a real screen. It is set after the
    // first signal was handled and before the second is sent, so the restoration can come from the
    // second alone.
    term::TUI_OWNS_TERMINAL.store(true);
    ::kill(::getpid(), SIGTERM);
    // The runner never returns, so the engine cannot finish in the normal way and the second
    // signal is what has to end the process.
    for (;;) std::this_thread::sleep_for(1s);
  };
  const std::string config_path = "/nonexistent/config.yaml";
  (void)(*runtime)->block_on([&]() -> Task<Result<void, ChainError>> {
    auto built = co_await config::load_config_from_str_at_path("mode: direct\n", config_path);
    if (!built) co_return unexpected(ChainError("configuration did not build"));
    std::optional<BusinessTui> tui(std::in_place);
    // An empty context runs the engine without telemetry, so the child needs no account service.
    std::optional<BusinessTelemetryContext> no_telemetry;
    co_return co_await run_engine(std::move(*built), config_path, nullptr, hooks, std::move(no_telemetry),
                                  std::move(tui));
  }());
  // If this is reached, the child exits normally, and the parent notices because it requires a
  // death by signal.
  ADD_FAILURE() << "the engine run returned; the second signal should have ended the process";
}

TEST(EngineSecondSignal, RestoresTheTerminalFirst) {
  // The variable tells the two roles apart. Without it the child would take the parent's branch
  // and start yet another copy of itself.
  if (::getenv(kSecondSignalChild) != nullptr) {
    run_engine_until_the_second_signal();
    return;
  }
  testing_support::ProcessOptions o;
  o.args = {"--gtest_filter=EngineSecondSignal.RestoresTheTerminalFirst"};
  o.env[kSecondSignalChild] = "1";
  // /proc/self/exe names the running program itself, so the child is the same binary, with the
  // filter limiting it to this test.
  const auto r = testing_support::run_process("/proc/self/exe", o, 120s);
  // The child must be killed by the signal itself. A handler that restored the terminal and then
  // called exit() would fail here.
  ASSERT_FALSE(r.exited) << "exit status " << r.exit_code << "\n" << r.out << r.err;
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_NE(r.out.find(term::kLeaveSequences), std::string::npos) << testing::PrintToString(r.out.substr(0, 300));
}

}  // namespace
}  // namespace quarn::business
