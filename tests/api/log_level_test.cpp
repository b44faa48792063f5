#include "api/log_level.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>

#include "common/log.h"
#include "common/text.h"
#include "tests/support/run_command.h"

namespace quarn::api {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

TEST(ParseRuntimeLogLevel, AcceptedWords) {
  struct Case {
    const char* text;
    std::string_view name;
    std::uint8_t code;
  };
  const Case cases[] = {
      {"trace", "trace", 5},     {"debug", "debug", 4},   {"info", "info", 3},       {"warn", "warning", 2},
      {"warning", "warning", 2}, {"error", "error", 1},   {"off", "silent", 0},      {"silent", "silent", 0},
      {" WARN ", "warning", 2},  {"Off", "silent", 0},    {"\tTrace\n", "trace", 5}, {"SILENT", "silent", 0},
      {"Warning", "warning", 2}, {"  info", "info", 3},
  };
  for (const auto& c : cases) {
    auto r = parse_runtime_log_level(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->name, c.name) << c.text;
    EXPECT_EQ(r->code, c.code) << c.text;
  }
}

TEST(ParseRuntimeLogLevel, RejectedWordsKeepTheTextAsPassed) {
  const std::pair<std::string, std::string> cases[] = {
      {"fatal", "unsupported log level: fatal"},
      {"", "unsupported log level: "},
      {"   ", "unsupported log level:    "},
      {" Fatal ", "unsupported log level:  Fatal "},
      {"warnings", "unsupported log level: warnings"},
      {"in fo", "unsupported log level: in fo"},
      {"5", "unsupported log level: 5"},
  };
  for (const auto& [text, message] : cases) {
    auto r = parse_runtime_log_level(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), message);
  }
}

class RuntimeLevel : public ::testing::Test {
 protected:
  void SetUp() override { apply_runtime_log_level(kDefaultRuntimeLogLevel); }
  void TearDown() override { apply_runtime_log_level(kDefaultRuntimeLogLevel); }
};

// Runs only in a fresh copy of this program started by StartsAtInfo,
// before anything has touched the level; hence disabled here.
TEST(FreshProgramLevel, DISABLED_IsInfo) {
  EXPECT_EQ(runtime_log_level(), 3);
  RuntimeLogLevelFilter f;
  EXPECT_TRUE(f.enabled(log::Level::Info));
  EXPECT_FALSE(f.enabled(log::Level::Debug));
}

TEST(RuntimeLevelAtStart, StartsAtInfo) {
  const auto r = test_support::run_command(
      "/proc/" + std::to_string(::getpid()) +
          "/exe --gtest_also_run_disabled_tests --gtest_filter=FreshProgramLevel.DISABLED_IsInfo",
      true);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
}

TEST_F(RuntimeLevel, FilterAcceptsLevelsUpToTheCode) {
  RuntimeLogLevelFilter f;
  EXPECT_TRUE(f.enabled(log::Level::Error));
  EXPECT_TRUE(f.enabled(log::Level::Warn));
  EXPECT_TRUE(f.enabled(log::Level::Info));
  EXPECT_FALSE(f.enabled(log::Level::Debug));
  EXPECT_FALSE(f.enabled(log::Level::Trace));
  EXPECT_EQ(f.max_level_hint(), log::LevelFilter::Info);

  apply_runtime_log_level(2);
  EXPECT_FALSE(f.enabled(log::Level::Info));
  EXPECT_TRUE(f.enabled(log::Level::Warn));
  EXPECT_EQ(f.max_level_hint(), log::LevelFilter::Warn);

  apply_runtime_log_level(5);
  EXPECT_TRUE(f.enabled(log::Level::Trace));
  EXPECT_EQ(f.max_level_hint(), log::LevelFilter::Trace);

  apply_runtime_log_level(0);
  EXPECT_FALSE(f.enabled(log::Level::Error));
  EXPECT_EQ(f.max_level_hint(), log::LevelFilter::Off);
}

TEST_F(RuntimeLevel, MutedFilterLetsNothingThrough) {
  RuntimeLogLevelFilter f{true};
  apply_runtime_log_level(5);
  EXPECT_FALSE(f.enabled(log::Level::Error));
  EXPECT_EQ(f.max_level_hint(), log::LevelFilter::Off);
}

// A sink whose interest follows the runtime level, to observe the rebuild.
class RuntimeSink : public log::Sink {
 public:
  bool enabled(log::Level level, std::string_view) const override { return filter.enabled(level); }
  void write(const log::Event&) override { ++written; }
  log::LevelFilter max_level_hint() const override { return filter.max_level_hint(); }
  RuntimeLogLevelFilter filter;
  int written = 0;
};

TEST_F(RuntimeLevel, ApplyingRebuildsTheCachedMaximumLevel) {
  RuntimeSink sink;
  log::set_sink(&sink);
  EXPECT_EQ(log::max_level(), log::LevelFilter::Info);
  EXPECT_FALSE(log::enabled(log::Level::Debug, "t"));
  apply_runtime_log_level(4);
  EXPECT_EQ(log::max_level(), log::LevelFilter::Debug);
  log::debug("t", "x {}", 1);
  EXPECT_EQ(sink.written, 1);
  // Stored without the rebuild, the cached maximum stays behind.
  RUNTIME_LOG_LEVEL.store(5);
  EXPECT_EQ(log::max_level(), log::LevelFilter::Debug);
  log::trace("t", "x");
  EXPECT_EQ(sink.written, 1);
  log::rebuild_interest();
  log::trace("t", "x");
  EXPECT_EQ(sink.written, 2);
  apply_runtime_log_level(0);
  EXPECT_EQ(log::max_level(), log::LevelFilter::Off);
  log::error("t", "x");
  EXPECT_EQ(sink.written, 2);
  log::set_sink(nullptr);
  EXPECT_EQ(log::max_level(), log::LevelFilter::Warn);
}

TEST(LogLevel, NamesOrderAndEventMapping) {
  EXPECT_EQ(log_level_name(LogLevel::Debug), "debug");
  EXPECT_EQ(log_level_name(LogLevel::Info), "info");
  EXPECT_EQ(log_level_name(LogLevel::Warning), "warning");
  EXPECT_EQ(log_level_name(LogLevel::Error), "error");
  EXPECT_EQ(log_level_name(LogLevel::Silent), "silent");
  EXPECT_LT(LogLevel::Debug, LogLevel::Info);
  EXPECT_LT(LogLevel::Info, LogLevel::Warning);
  EXPECT_LT(LogLevel::Warning, LogLevel::Error);
  EXPECT_LT(LogLevel::Error, LogLevel::Silent);
  EXPECT_EQ(log_level_of(log::Level::Trace), LogLevel::Debug);
  EXPECT_EQ(log_level_of(log::Level::Debug), LogLevel::Debug);
  EXPECT_EQ(log_level_of(log::Level::Info), LogLevel::Info);
  EXPECT_EQ(log_level_of(log::Level::Warn), LogLevel::Warning);
  EXPECT_EQ(log_level_of(log::Level::Error), LogLevel::Error);
}

system_clock::time_point at(std::int64_t unix_seconds, std::int64_t nanos = 0) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(unix_seconds) + std::chrono::nanoseconds(nanos)));
}

TEST(LogMessageJson, TimeForms) {
  // 2024-05-01T10:00:00Z
  const std::int64_t t = 1714557600;
  EXPECT_EQ(format_rfc3339_nanos(at(t)), "2024-05-01T10:00:00Z");
  EXPECT_EQ(format_rfc3339_nanos(at(t, 500'000'000)), "2024-05-01T10:00:00.5Z");
  EXPECT_EQ(format_rfc3339_nanos(at(t, 123'456'789)), "2024-05-01T10:00:00.123456789Z");
  EXPECT_EQ(format_rfc3339_nanos(at(t, 120'000)), "2024-05-01T10:00:00.00012Z");
  EXPECT_EQ(format_rfc3339_nanos(at(t, 1)), "2024-05-01T10:00:00.000000001Z");
  EXPECT_EQ(format_rfc3339_nanos(at(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339_nanos(at(-1, 250'000'000)), "1969-12-31T23:59:59.25Z");
  EXPECT_EQ(format_rfc3339_nanos(at(951782400 + 86399)), "2000-02-29T23:59:59Z");  // leap day
  EXPECT_EQ(format_rfc3339_nanos(at(4102444800)), "2100-01-01T00:00:00Z");
}

TEST(LogMessageJson, MicrosecondTimestampForStandardOutput) {
  const std::int64_t t = 1714557600;
  EXPECT_EQ(format_rfc3339_micros(at(t)), "2024-05-01T10:00:00.000000Z");
  EXPECT_EQ(format_rfc3339_micros(at(t, 123'456'789)), "2024-05-01T10:00:00.123456Z");
  EXPECT_EQ(format_rfc3339_micros(at(t, 999)), "2024-05-01T10:00:00.000000Z");
}

TEST(LogMessageJson, KeysInOrder) {
  LogMessage m{LogLevel::Warning, "disk almost full", at(1714557600, 5'000'000)};
  EXPECT_EQ(to_json(m), R"({"type":"warning","payload":"disk almost full","time":"2024-05-01T10:00:00.005Z"})");
  LogMessage d{LogLevel::Debug, "", at(1714557600)};
  EXPECT_EQ(to_json(d), R"({"type":"debug","payload":"","time":"2024-05-01T10:00:00Z"})");
}

TEST(LogMessageJson, PayloadEscaping) {
  LogMessage m{LogLevel::Info, std::string("q\"b\\s/n\nr\rt\tb\bf\fz\x01\x1f\x7f\xc3\xa9\xe2\x82\xac"), at(0)};
  EXPECT_EQ(to_json(m),
            "{\"type\":\"info\",\"payload\":\"q\\\"b\\\\s/n\\nr\\rt\\tb\\bf\\fz\\u0001\\u001f\x7f\xc3\xa9\xe2\x82\xac\","
            "\"time\":\"1970-01-01T00:00:00Z\"}");
  std::string nul("a\0b", 3);
  std::string out;
  append_json_string(out, nul);
  EXPECT_EQ(out, "\"a\\u0000b\"");
  out.clear();
  append_json_string(out, "bad \xff byte \xe2\x82");
  EXPECT_EQ(out, "\"bad \xEF\xBF\xBD byte \xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace quarn::api
