// The logging set-up of app/logging.h: filters, outputs, line format and the
// lossy writer.

#include "app/logging.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/log_level.h"

namespace quarn::logging {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2024-05-01T10:00:00.123456789Z
system_clock::time_point fixed_clock() {
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(std::chrono::seconds(1714557600) + 123456789ns));
}

struct Captured {
  std::mutex mu;
  std::string out;
  std::vector<std::string> err;

  std::vector<std::string> lines() {
    std::lock_guard lock(mu);
    std::vector<std::string> v;
    std::size_t start = 0;
    while (start < out.size()) {
      std::size_t nl = out.find('\n', start);
      v.push_back(out.substr(start, nl - start));
      start = nl + 1;
    }
    return v;
  }
};

PipelineOptions options(const std::shared_ptr<Captured>& cap, std::optional<std::string> env, bool mute = false,
                        bool ansi = false) {
  PipelineOptions o;
  o.filter_env = std::move(env);
  o.ansi = ansi;
  o.mute_stdout = mute;
  o.write_stdout = [cap](std::string_view batch) {
    std::lock_guard lock(cap->mu);
    cap->out += batch;
  };
  o.write_stderr = [cap](std::string_view line) {
    std::lock_guard lock(cap->mu);
    cap->err.emplace_back(line);
  };
  o.clock = &fixed_clock;
  return o;
}

void emit_all_levels(std::string_view target) {
  log::emit(log::Level::Trace, target, "trace");
  log::emit(log::Level::Debug, target, "debug");
  log::emit(log::Level::Info, target, "info");
  log::emit(log::Level::Warn, target, "warn");
  log::emit(log::Level::Error, target, "error");
}

std::vector<std::string> drain_payloads(api::LogReceiver& rx, std::vector<api::LogLevel>* types = nullptr) {
  std::vector<std::string> v;
  for (;;) {
    auto r = rx.try_recv();
    if (!r) break;
    if (types) types->push_back(r->type);
    v.push_back(r->payload);
  }
  return v;
}

std::vector<std::string> messages_of(const std::vector<std::string>& lines) {
  // "<timestamp> <LEVEL> target: message": the text after the target.
  std::vector<std::string> v;
  for (const auto& l : lines) v.push_back(l.substr(l.find(": ") + 2));
  return v;
}

using Strings = std::vector<std::string>;

class Pipelines : public ::testing::Test {
 protected:
  void SetUp() override { api::apply_runtime_log_level(api::kDefaultRuntimeLogLevel); }
  void TearDown() override {
    log::set_sink(nullptr);
    api::apply_runtime_log_level(api::kDefaultRuntimeLogLevel);
  }

  std::shared_ptr<Captured> cap = std::make_shared<Captured>();
};

TEST_F(Pipelines, EnvUnsetShowsInfoWarnErrorOnBothOutputs) {
  Pipeline p(options(cap, std::nullopt));
  log::set_sink(&p);
  auto rx = p.broadcast()->subscribe();
  EXPECT_EQ(log::max_level(), log::LevelFilter::Info);
  EXPECT_FALSE(log::enabled(log::Level::Debug, "quarncore"));
  emit_all_levels("quarncore");
  p.writer()->stop();
  EXPECT_EQ(messages_of(cap->lines()), (Strings{"info", "warn", "error"}));
  EXPECT_EQ(drain_payloads(rx), (Strings{"info", "warn", "error"}));
  EXPECT_TRUE(cap->err.empty());
}

TEST_F(Pipelines, EnvDebugWithRuntimeTraceSplitsTheOutputs) {
  Pipeline p(options(cap, std::string("debug")));
  log::set_sink(&p);
  auto rx = p.broadcast()->subscribe();
  api::apply_runtime_log_level(5);
  EXPECT_EQ(log::max_level(), log::LevelFilter::Trace);
  emit_all_levels("quarncore");
  p.writer()->stop();
  EXPECT_EQ(messages_of(cap->lines()), (Strings{"debug", "info", "warn", "error"}));
  std::vector<api::LogLevel> types;
  EXPECT_EQ(drain_payloads(rx, &types), (Strings{"trace", "debug", "info", "warn", "error"}));
  EXPECT_EQ(types, (std::vector<api::LogLevel>{api::LogLevel::Debug, api::LogLevel::Debug, api::LogLevel::Info,
                                               api::LogLevel::Warning, api::LogLevel::Error}));
}

TEST_F(Pipelines, RuntimeLevelOffSilencesBothOutputs) {
  Pipeline p(options(cap, std::string("trace")));
  log::set_sink(&p);
  auto rx = p.broadcast()->subscribe();
  api::apply_runtime_log_level(0);
  EXPECT_EQ(log::max_level(), log::LevelFilter::Off);
  emit_all_levels("quarncore");
  p.writer()->stop();
  EXPECT_TRUE(cap->lines().empty());
  EXPECT_TRUE(drain_payloads(rx).empty());
}

TEST_F(Pipelines, RuntimeWarningDropsInfoEverywhere) {
  Pipeline p(options(cap, std::nullopt));
  log::set_sink(&p);
  auto rx = p.broadcast()->subscribe();
  api::apply_runtime_log_level(2);
  emit_all_levels("quarncore");
  p.writer()->stop();
  EXPECT_EQ(messages_of(cap->lines()), (Strings{"warn", "error"}));
  EXPECT_EQ(drain_payloads(rx), (Strings{"warn", "error"}));
}

TEST_F(Pipelines, MutedStandardOutputStillBroadcasts) {
  Pipeline p(options(cap, std::nullopt, /*mute=*/true));
  log::set_sink(&p);
  auto rx = p.broadcast()->subscribe();
  emit_all_levels("quarncore");
  p.writer()->stop();
  EXPECT_TRUE(cap->lines().empty());
  EXPECT_EQ(drain_payloads(rx), (Strings{"info", "warn", "error"}));
}

TEST_F(Pipelines, MutedWithoutSubscriberIsNotEvenEnabled) {
  Pipeline p(options(cap, std::nullopt, /*mute=*/true));
  log::set_sink(&p);
  EXPECT_FALSE(log::enabled(log::Level::Error, "quarncore"));
  auto rx = p.broadcast()->subscribe();
  EXPECT_TRUE(log::enabled(log::Level::Error, "quarncore"));
}

TEST_F(Pipelines, InvalidDirectiveIsReportedOnceAndTheValidOneApplies) {
  Pipeline p(options(cap, std::string("debug, quarncore=loud")));
  ASSERT_EQ(cap->err.size(), 1u);
  EXPECT_EQ(cap->err[0], "ignoring `quarncore=loud`: invalid level `loud` (expected off, error, warn, info, debug or trace)");
  log::set_sink(&p);
  api::apply_runtime_log_level(5);
  emit_all_levels("quarncore");
  p.writer()->stop();
  EXPECT_EQ(messages_of(cap->lines()), (Strings{"debug", "info", "warn", "error"}));
}

TEST_F(Pipelines, VariableWithoutValidDirectiveShowsErrors) {
  for (const char* env : {"", "  ", "a=loud"}) {
    Pipeline p(options(cap, std::string(env)));
    api::apply_runtime_log_level(5);
    EXPECT_TRUE(p.stdout_enabled(log::Level::Error, "quarncore")) << env;
    EXPECT_FALSE(p.stdout_enabled(log::Level::Warn, "quarncore")) << env;
    EXPECT_TRUE(p.broadcast_enabled(log::Level::Trace, "quarncore")) << env;
  }
  EXPECT_EQ(cap->err.size(), 1u);
}

TEST_F(Pipelines, QuicUdpLayerLimitedToErrorsUnlessTheVariableSaysOtherwise) {
  {
    Pipeline p(options(cap, std::nullopt));
    api::apply_runtime_log_level(5);
    EXPECT_FALSE(p.stdout_enabled(log::Level::Warn, kQuicUdpTarget));
    EXPECT_FALSE(p.broadcast_enabled(log::Level::Warn, kQuicUdpTarget));
    EXPECT_TRUE(p.stdout_enabled(log::Level::Error, kQuicUdpTarget));
    EXPECT_TRUE(p.broadcast_enabled(log::Level::Error, "quarn_quic::udp::recv"));
    EXPECT_TRUE(p.stdout_enabled(log::Level::Trace, "quarn_quic"));
  }
  {
    Pipeline p(options(cap, std::string("quarn_quic::udp=debug")));
    EXPECT_TRUE(p.stdout_enabled(log::Level::Debug, kQuicUdpTarget));
    EXPECT_TRUE(p.broadcast_enabled(log::Level::Debug, kQuicUdpTarget));
    EXPECT_FALSE(p.stdout_enabled(log::Level::Trace, kQuicUdpTarget));
    // No default level in the variable: other targets are off on standard
    // output; the broadcast starts from "trace".
    EXPECT_FALSE(p.stdout_enabled(log::Level::Error, "quarncore"));
    EXPECT_TRUE(p.broadcast_enabled(log::Level::Trace, "quarncore"));
  }
  {
    // The last valid directive for the layer wins; an invalid one is passed over.
    Pipeline p(options(cap, std::string("info, quarn_quic::udp=warn ,quarn_quic::udp = debug, quarn_quic::udp=bogus")));
    EXPECT_TRUE(p.broadcast_enabled(log::Level::Debug, kQuicUdpTarget));
    EXPECT_TRUE(p.stdout_enabled(log::Level::Debug, kQuicUdpTarget));
    EXPECT_FALSE(p.stdout_enabled(log::Level::Debug, "quarncore"));
    EXPECT_TRUE(p.broadcast_enabled(log::Level::Debug, "quarncore"));
  }
}

TEST(DirectiveParsing, Pieces) {
  EXPECT_EQ(*parse_directive("debug"), (Directive{"", log::LevelFilter::Debug}));
  EXPECT_EQ(*parse_directive(" WARN "), (Directive{"", log::LevelFilter::Warn}));
  EXPECT_EQ(*parse_directive("a::b=off"), (Directive{"a::b", log::LevelFilter::Off}));
  EXPECT_EQ(*parse_directive("a_b-c"), (Directive{"a_b-c", log::LevelFilter::Trace}));
  EXPECT_EQ(*parse_directive(" quarn_api = Info "), (Directive{"quarn_api", log::LevelFilter::Info}));
  EXPECT_FALSE(parse_directive("a=loud"));
  EXPECT_FALSE(parse_directive("=info"));
  EXPECT_FALSE(parse_directive("a:b=info"));
  EXPECT_FALSE(parse_directive("a::=info"));
  EXPECT_FALSE(parse_directive("de bug"));
  EXPECT_FALSE(parse_directive("a=b=info"));
  EXPECT_EQ(parse_directive("[span]=debug").error(), "span and field filters are not supported");
}

TEST(DirectiveFilterTest, MostSpecificSegmentPrefixWins) {
  auto f = DirectiveFilter::parse("info,quarn=debug,quarn::dns=error,quarn::dns=warn");
  EXPECT_TRUE(f.enabled(log::Level::Debug, "quarn"));
  EXPECT_TRUE(f.enabled(log::Level::Debug, "quarn::tcp"));
  EXPECT_FALSE(f.enabled(log::Level::Debug, "quarncore"));  // not a segment prefix
  EXPECT_TRUE(f.enabled(log::Level::Info, "quarncore"));
  EXPECT_FALSE(f.enabled(log::Level::Info, "quarn::dns::cache"));  // later directive replaced: warn
  EXPECT_TRUE(f.enabled(log::Level::Warn, "quarn::dns::cache"));
  EXPECT_EQ(f.max_level(), log::LevelFilter::Debug);
  EXPECT_EQ(f.directives().size(), 3u);

  DirectiveFilter none;
  EXPECT_FALSE(none.enabled(log::Level::Error, "x"));
  EXPECT_EQ(none.max_level(), log::LevelFilter::Off);
}

TEST(DirectiveFilterTest, EmptyPiecesAreIgnoredSilently) {
  int invalid = 0;
  auto f = DirectiveFilter::parse(" , debug,,", [&](std::string_view, std::string_view) { ++invalid; });
  EXPECT_EQ(invalid, 0);
  EXPECT_TRUE(f.enabled(log::Level::Debug, "x"));
}

TEST(DirectiveFilterTest, FindTargetDirectiveWalksFromTheEnd) {
  EXPECT_EQ(find_target_directive("a=info,b=debug,a=warn", "a"), (Directive{"a", log::LevelFilter::Warn}));
  EXPECT_EQ(find_target_directive("a=info,a=bad", "a"), (Directive{"a", log::LevelFilter::Info}));
  EXPECT_EQ(find_target_directive(" a ", "a"), (Directive{"a", log::LevelFilter::Trace}));
  EXPECT_EQ(find_target_directive("a::b=info", "a"), std::nullopt);
  EXPECT_EQ(find_target_directive("", "a"), std::nullopt);
}

TEST(Colours, NoColorRule) {
  EXPECT_TRUE(ansi_from_no_color(nullptr));
  EXPECT_TRUE(ansi_from_no_color(""));
  EXPECT_FALSE(ansi_from_no_color("1"));
  EXPECT_FALSE(ansi_from_no_color("0"));
  EXPECT_TRUE(ansi_from_no_color("\xff"));  // not UTF-8: counts as unset
}

TEST(LineFormat, PlainLine) {
  log::Event e{log::Level::Info, "quarn_api", "listening",
               {log::field("addr", "127.0.0.1:9090"), log::field("port", 9090), log::field("log.file", "x.cpp"),
                log::field("note", "a\"b\n")}};
  EXPECT_EQ(format_line(fixed_clock(), e, false),
            "2024-05-01T10:00:00.123456Z  INFO quarn_api: listening addr=\"127.0.0.1:9090\" port=9090 "
            "note=\"a\\\"b\\n\"\n");
}

TEST(LineFormat, LevelsRightAligned) {
  const std::pair<log::Level, const char*> cases[] = {{log::Level::Trace, "TRACE"}, {log::Level::Debug, "DEBUG"},
                                                      {log::Level::Info, " INFO"},  {log::Level::Warn, " WARN"},
                                                      {log::Level::Error, "ERROR"}};
  for (const auto& [level, text] : cases) {
    EXPECT_EQ(format_line(fixed_clock(), log::Event{level, "t", "m", {}}, false),
              std::string("2024-05-01T10:00:00.123456Z ") + text + " t: m\n");
  }
}

TEST(LineFormat, NoMessageFieldsOnly) {
  EXPECT_EQ(format_line(fixed_clock(), log::Event{log::Level::Warn, "t", "", {log::field("a", 1)}}, false),
            "2024-05-01T10:00:00.123456Z  WARN t: a=1\n");
}

TEST(LineFormat, ColouredLine) {
  log::Event e{log::Level::Error, "quarncore", "failed", {log::field("code", 7)}};
  EXPECT_EQ(format_line(fixed_clock(), e, true),
            "\x1b[2m2024-05-01T10:00:00.123456Z\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mquarncore\x1b[0m\x1b[2m:\x1b[0m "
            "failed \x1b[3mcode\x1b[0m\x1b[2m=\x1b[0m7\n");
  EXPECT_NE(format_line(fixed_clock(), log::Event{log::Level::Trace, "t", "m", {}}, true).find("\x1b[35mTRACE"),
            std::string::npos);
  EXPECT_NE(format_line(fixed_clock(), log::Event{log::Level::Debug, "t", "m", {}}, true).find("\x1b[34mDEBUG"),
            std::string::npos);
  EXPECT_NE(format_line(fixed_clock(), log::Event{log::Level::Info, "t", "m", {}}, true).find("\x1b[32m INFO"),
            std::string::npos);
  EXPECT_NE(format_line(fixed_clock(), log::Event{log::Level::Warn, "t", "m", {}}, true).find("\x1b[33m WARN"),
            std::string::npos);
}

TEST_F(Pipelines, SpansPrefixTheLineOnStandardOutputOnly) {
  Pipeline p(options(cap, std::nullopt));
  log::set_sink(&p);
  auto rx = p.broadcast()->subscribe();
  {
    log::Span outer(log::Level::Info, "quarn_netstack", "run");
    log::Span inner(log::Level::Info, "quarn_netstack", "process_one_cmd", {log::field("command", "listen"),
                                                                             log::field("handle", 3)});
    log::Span hidden(log::Level::Debug, "quarn_netstack", "process_tcp_listen");  // debug: not entered
    EXPECT_FALSE(hidden.entered());
    log::info("quarn_netstack", "accepted");
  }
  log::info("quarn_netstack", "outside");
  p.writer()->stop();
  auto lines = cap->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "2024-05-01T10:00:00.123456Z  INFO run:process_one_cmd{command=\"listen\" handle=3}: quarn_netstack: "
            "accepted");
  EXPECT_EQ(lines[1], "2024-05-01T10:00:00.123456Z  INFO quarn_netstack: outside");
  EXPECT_EQ(drain_payloads(rx), (Strings{"accepted", "outside"}));
}

TEST_F(Pipelines, ColouredSpans) {
  Pipeline p(options(cap, std::nullopt, false, /*ansi=*/true));
  log::set_sink(&p);
  {
    log::Span s(log::Level::Info, "t", "loop", {log::field("n", 1)});
    log::info("t", "m");
  }
  p.writer()->stop();
  auto lines = cap->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" \x1b[1mloop\x1b[0m\x1b[1m{\x1b[0m\x1b[3mn\x1b[0m\x1b[2m=\x1b[0m1\x1b[1m}\x1b[0m\x1b[2m:"
                          "\x1b[0m \x1b[2mt\x1b[0m"),
            std::string::npos)
      << lines[0];
}

TEST_F(Pipelines, NoColourLinesHaveNoEscapes) {
  Pipeline p(options(cap, std::nullopt, false, /*ansi=*/false));
  log::set_sink(&p);
  log::warn("t", "x {}", 1);
  p.writer()->stop();
  auto lines = cap->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
}

TEST_F(Pipelines, FullQueueDropsInsteadOfBlocking) {
  auto o = options(cap, std::nullopt);
  o.queue_capacity = 4;
  o.start_writer = false;  // nothing drains the queue
  Pipeline p(std::move(o));
  log::set_sink(&p);
  for (int i = 0; i < 10; ++i) log::info("t", "line {}", i);
  EXPECT_EQ(p.writer()->dropped(), 6u);
  log::set_sink(nullptr);
  p.writer()->start();  // now drain what was kept
  EXPECT_TRUE(p.writer()->stop());
  EXPECT_EQ(messages_of(cap->lines()), (Strings{"line 0", "line 1", "line 2", "line 3"}));
}

// The queue over several laps of its cells: first in, first out, full at
// its capacity, and lines still queued when it goes are freed with it
// (the sanitizers see a leak or a double free).
TEST(LineQueueTest, KeepsOrderOverManyLapsAndFreesWhatIsLeft) {
  LineQueue q(3);  // rounded up to 4
  ASSERT_EQ(q.capacity(), 4u);
  std::string out;
  EXPECT_FALSE(q.has_item());
  EXPECT_FALSE(q.try_pop(out));
  int next_in = 0, next_out = 0;
  // Long lines, so that each is a heap allocation of its own.
  auto line = [](int i) { return "line " + std::to_string(i) + std::string(40, 'x'); };
  for (int lap = 0; lap < 10; ++lap) {
    for (;;) {
      std::string l = line(next_in);
      if (!q.try_push(l)) {
        EXPECT_EQ(l, line(next_in)) << "a refused line stays with the caller";
        break;
      }
      ++next_in;
    }
    EXPECT_EQ(next_in - next_out, 4);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(q.has_item());
      ASSERT_TRUE(q.try_pop(out));
      EXPECT_EQ(out, line(next_out++));
    }
  }
  std::string last = line(next_in);
  EXPECT_TRUE(q.try_push(last));  // two lines left in the queue as it goes
}

TEST(LineWriterTest, SlowTerminalLosesLinesAndStopIsBounded) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> batches{0};
  };
  auto gate = std::make_shared<Gate>();
  auto writer = LineWriter::create(kStdoutQueueCapacity, [gate](std::string_view) {
    ++gate->batches;
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->open; });
  });
  writer->start();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 40000; ++i) writer->push("a line that the terminal is too slow to take\n");
  auto pushing = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(pushing, 5s);
  EXPECT_GT(writer->dropped(), 0u);
  EXPECT_LE(writer->dropped(), 40000u - kStdoutQueueCapacity);

  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(writer->stop(20ms, 100ms));  // the writer is stuck in a write
  auto stopping = std::chrono::steady_clock::now() - t0;
  // Given up after its limits, not after the stuck write (which never ends
  // while the gate is shut).
  EXPECT_LT(stopping, 5s);
  EXPECT_GE(stopping, 100ms);
  EXPECT_FALSE(writer->push("after stop\n"));
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
}

TEST(LineWriterTest, StopWritesQueuedLinesFirst) {
  auto out = std::make_shared<std::string>();
  auto mu = std::make_shared<std::mutex>();
  auto writer = LineWriter::create(64, [out, mu](std::string_view b) {
    std::lock_guard lock(*mu);
    *out += b;
  });
  writer->start();
  for (int i = 0; i < 50; ++i) writer->push(std::to_string(i) + "\n");
  EXPECT_TRUE(writer->stop());
  std::string expected;
  for (int i = 0; i < 50; ++i) expected += std::to_string(i) + "\n";
  std::lock_guard lock(*mu);
  EXPECT_EQ(*out, expected);
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  closedir(dir);
  return names;
}

TEST(LineWriterTest, ThreadIsNamed) {
  auto writer = LineWriter::create(8, [](std::string_view) {});
  writer->start();
  bool found = false;
  for (int i = 0; i < 100 && !found; ++i) {
    for (const auto& n : thread_names()) found = found || n == "stdout-log-writ";
    if (!found) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(found);
  writer->stop();
}

TEST(LogWriterGuardTest, ReleaseIsIdempotentAndMovable) {
  auto writer = LineWriter::create(8, [](std::string_view) {});
  writer->start();
  LogWriterGuard g(writer);
  LogWriterGuard moved(std::move(g));
  g.release();  // empty: nothing
  moved.release();
  moved.release();
  EXPECT_FALSE(writer->push("x\n"));
}

TEST(SetupLogging, SecondSetupAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto a = setup_logging(true);
        auto b = setup_logging(true);
      },
      "failed to set global default subscriber");
}

TEST(SetupLogging, ReadsTheFilterVariable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("QUARN_LOG", "info,bogus=loud", 1);
        auto h = setup_logging(true);
        if (h.broadcast->receiver_count() != 0 || h.broadcast->capacity() != 128) std::_Exit(3);
        auto rx = h.broadcast->subscribe();
        log::info("quarncore", "hello");
        auto m = rx.try_recv();
        if (!m || m->payload != "hello") std::_Exit(4);
        h.guard.release();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "ignoring `bogus=loud`: invalid level `loud`");
}

}  // namespace
}  // namespace quarn::logging
