// The engine's tuning switches: their parse rules, defaults and caching.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "netstack/lib.h"

namespace quarn::netstack {
namespace {

// Sets (or, with nothing, unsets) one variable for the scope.
class EnvVar {
 public:
  // The old value is copied into a string before the variable changes, because setenv and unsetenv
  // may invalidate the pointer that getenv returned. A variable that was not set leaves old_
  // empty, which the destructor tells apart from one set to the empty string.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Held as a pointer, not a copy, so the name must outlive the object; the callers here pass
  // string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Matching is exact in both directions. The words "false", "off" and "0" turn off a switch that is
// on by default, and "true", "on" and "1" turn on one that is off by default. Other text keeps the
// default, so "FALSE" yields true from the first function and false from the second, just like an
// unset variable.
TEST(NetstackSwitches, SwitchWords) {
  struct Row {
    std::optional<std::string_view> value;
    bool on_by_default;
    bool off_by_default;
  };
  const Row rows[] = {
      {std::nullopt, true, false}, {"false", false, false}, {"off", false, false}, {"0", false, false},
      {"FALSE", true, false},      {" off", true, false},   {"", true, false},     {"true", true, true},
      {"on", true, true},          {"1", true, true},       {"yes", true, false},  {"On", true, false},
  };
  for (const Row& r : rows) {
    const std::string shown = r.value ? std::string(*r.value) : "<unset>";
    EXPECT_EQ(switch_on_by_default(r.value), r.on_by_default) << shown;
    EXPECT_EQ(switch_off_by_default(r.value), r.off_by_default) << shown;
  }
}

// At most one leading plus is accepted, and a value too wide for the given bits is refused, not
// wrapped: 4294967296 is 2^32, which would become 0 in 32 bits. Trimming is opt-in and also strips
// the Unicode spaces U+00A0 and U+3000.
TEST(NetstackSwitches, NumberRules) {
  struct Row {
    std::string_view text;
    unsigned bits;
    Trim trim;
    std::optional<std::uint64_t> want;
  };
  const Row rows[] = {
      {"16", 64, Trim::No, 16},
      {"+16", 64, Trim::No, 16},
      {"++16", 64, Trim::No, std::nullopt},
      {"-1", 64, Trim::No, std::nullopt},
      {"", 64, Trim::No, std::nullopt},
      {"+", 64, Trim::No, std::nullopt},
      {" 512", 64, Trim::No, std::nullopt},
      {" 512 ", 64, Trim::Yes, 512},
      {"\u00a0512\u3000", 64, Trim::Yes, 512},
      {"4294967295", 32, Trim::Yes, 4294967295ull},
      {"4294967296", 32, Trim::Yes, std::nullopt},
      {"18446744073709551615", 64, Trim::Yes, 18446744073709551615ull},
      {"18446744073709551616", 64, Trim::Yes, std::nullopt},
      {"1_0", 64, Trim::Yes, std::nullopt},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(parse_unsigned(r.text, r.bits, r.trim), r.want) << "'" << r.text << "'";
  }
  // The signed parser trims without being asked. Its range is uneven, as in two's complement:
  // -2^63 parses while +2^63 is one too many. A sign needs digits straight after it, so "-" and
  // "+-1" both fail.
  EXPECT_EQ(parse_signed(" -5 "), -5);
  EXPECT_EQ(parse_signed("+7"), 7);
  EXPECT_EQ(parse_signed("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_signed("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parse_signed("-"), std::nullopt);
  EXPECT_EQ(parse_signed("+-1"), std::nullopt);
}

// Several rows share one variable, so these readers must look at the environment on every call; a
// cached value from an earlier row would fail the later ones.
TEST(NetstackSwitches, VariablesByTheirRows) {
  struct Row {
    const char* name;
    std::optional<std::string> value;
    // One return type lets readers of different types share the table. The lambdas below widen
    // theirs, and those for an optional result turn an absent value into -1, which becomes the
    // largest 64-bit number.
    std::function<std::uint64_t()> read;
    std::uint64_t want;
  };
  // The returned lambda captures by value because it runs after this call has ended, when
  // references to the parameters would dangle.
  auto cap = [](const char* name, std::uint64_t c, std::uint64_t absent) {
    return [=] { return config::env_capacity_kib(name, c).value_or(absent); };
  };
  // A capacity is either a whole number of KiB in bytes or its cap, so 1 cannot be mistaken for a
  // real result.
  constexpr std::uint64_t kAbsent = 1;
  // Values are KiB and results are bytes: 512 gives 512 x 1024 = 524288, while 8192 would give
  // 8388608 and is held to the cap of 2097152. The row with 18014398509481984 is 2^54, whose
  // product with 1024 is 2^64 and would wrap to 0; the cap is expected instead. Whether blanks are
  // trimmed differs by variable: " 512" falls back to the default for the gather limit but " 5 "
  // is read as 5 for the flow count.
  const Row rows[] = {
      {"QUARN_NETSTACK_TRANSMIT_CAPACITY_KIB", " 512 ", cap("QUARN_NETSTACK_TRANSMIT_CAPACITY_KIB", 2'097'152, kAbsent), 524'288},
      {"QUARN_NETSTACK_TRANSMIT_CAPACITY_KIB", "8192", cap("QUARN_NETSTACK_TRANSMIT_CAPACITY_KIB", 2'097'152, kAbsent), 2'097'152},
      {"QUARN_NETSTACK_RECEIVE_CAPACITY_KIB", "0", cap("QUARN_NETSTACK_RECEIVE_CAPACITY_KIB", 4'194'304, kAbsent), kAbsent},
      {"QUARN_NETSTACK_RECEIVE_CAPACITY_BASE_KIB", "+16", cap("QUARN_NETSTACK_RECEIVE_CAPACITY_BASE_KIB", 4'194'304, kAbsent), 16'384},
      {"QUARN_NETSTACK_RECEIVE_CAPACITY_KIB", "18014398509481984", cap("QUARN_NETSTACK_RECEIVE_CAPACITY_KIB", 4'194'304, kAbsent), 4'194'304},
      {"QUARN_NETSTACK_GATHER_LIMIT_KIB", " 512", read_gather_limit, 1'048'576},
      {"QUARN_NETSTACK_GATHER_LIMIT_KIB", "64", read_gather_limit, 65'536},
      {"QUARN_NETSTACK_GATHER_LIMIT_KIB", "4096", read_gather_limit, 1'048'576},
      {"QUARN_NETSTACK_GATHER_LIMIT_KIB", std::nullopt, read_gather_limit, 1'048'576},
      {"QUARN_NETSTACK_INLINE_BURST_KIB", "0", read_inline_burst, 262'144},
      {"QUARN_NETSTACK_INLINE_BURST_KIB", "1024", read_inline_burst, 1'048'576},
      {"QUARN_NETSTACK_INLINE_BURST_KIB", " 1024", read_inline_burst, 262'144},
      {"QUARN_NETSTACK_ACK_COALESCE_MIN_FLOWS", "0", read_ack_coalesce_min_flows, 2},
      {"QUARN_NETSTACK_ACK_COALESCE_MIN_FLOWS", " 5 ", read_ack_coalesce_min_flows, 5},
      {"QUARN_NETSTACK_ACK_EVERY_FRAMES", "0", read_ack_every_frames, 0},
      {"QUARN_NETSTACK_ACK_EVERY_FRAMES", "x", read_ack_every_frames, 0},
      {"QUARN_NETSTACK_SPIN_POLLS", "4294967296", [] { return std::uint64_t(read_spin_polls()); }, 0},
      {"QUARN_NETSTACK_SPIN_POLLS", " 3 ", [] { return std::uint64_t(read_spin_polls()); }, 3},
      {"QUARN_NETSTACK_RECEIVE_MODERATE_FLOOR_US", "-5", [] { return std::uint64_t(read_receive_moderate_floor_us()); }, 1'000},
      {"QUARN_NETSTACK_RECEIVE_MODERATE_FLOOR_US", "0", [] { return std::uint64_t(read_receive_moderate_floor_us()); }, 0},
      {"QUARN_NETSTACK_MODERATE_MAX_FRAMES", "", moderate_max_frames, 2},
      {"QUARN_NETSTACK_MODERATE_MAX_FRAMES", "9", moderate_max_frames, 9},
      {"QUARN_NETSTACK_MODERATE_US", "0", [] { return std::uint64_t(moderate_us().value_or(-1)); }, std::uint64_t(-1)},
      {"QUARN_NETSTACK_MODERATE_US", " 50", [] { return std::uint64_t(moderate_us().value_or(-1)); }, 50},
      {"QUARN_NETSTACK_DIRECT_EGRESS", " off ", [] { return std::uint64_t(direct_egress_enabled()); }, 0},
      {"QUARN_NETSTACK_DIRECT_EGRESS", "OFF", [] { return std::uint64_t(direct_egress_enabled()); }, 1},
  };
  for (const Row& r : rows) {
    // Lives for one pass of the loop, so the variable is back to its earlier state before the next
    // row sets it.
    EnvVar v(r.name, r.value);
    EXPECT_EQ(r.read(), r.want) << r.name << "='" << r.value.value_or("<unset>") << "'";
  }
  // Not valid UTF-8 counts as unset.
  EnvVar bad("QUARN_NETSTACK_ACK_COALESCE_MIN_FLOWS", std::string("\xff" "5"));
  // The digit after the bad byte is not salvaged: the result is 2, not 5. The literal is written
  // in two parts because a hex escape would otherwise swallow the 5 as another digit.
  EXPECT_EQ(read_ack_coalesce_min_flows(), 2u);
}

// The base is divided among the instances: 128 over 4 gives 32, and 128 over 16 gives 8, where the
// quotient meets the floor. With the split set to "0" four instances still get the full 128. The
// value " off" is not trimmed, so it does not count as off and the split stays.
TEST(NetstackSwitches, PoolLowWaterSplitsByInstances) {
  struct Row {
    std::optional<std::string> split;
    std::uint64_t instances;
    std::uint64_t base, floor, want;
  };
  const Row rows[] = {
      {std::nullopt, 1, 128, 8, 128}, {std::nullopt, 1, 64, 4, 64},    {std::nullopt, 1, 16'384, 1'024, 16'384},
      {std::nullopt, 16, 128, 8, 8},  {std::nullopt, 16, 64, 4, 4},    {std::nullopt, 16, 16'384, 1'024, 1'024},
      {std::string("0"), 4, 128, 8, 128}, {std::nullopt, 4, 128, 8, 32}, {std::string(" off"), 4, 128, 8, 32},
  };
  for (const Row& r : rows) {
    EnvVar v("QUARN_NETSTACK_POOL_SPLIT", r.split);
    // The count is global state that pool_low_water reads for itself, so it has to be stored
    // before the call.
    INSTANCE_COUNT.store(r.instances);
    EXPECT_EQ(pool_low_water(r.base, r.floor), r.want) << r.split.value_or("<unset>") << " x" << r.instances;
  }
  INSTANCE_COUNT.store(1);
}

// A cached variable keeps the value read first. Every engine pass reads
// the statistics switch, so the case runs in a process of its own.
TEST(NetstackSwitchesDeathTest, CachedCellsIgnoreLaterChanges) {
  // The threadsafe style starts the test binary afresh for the child. A plain fork would inherit
  // cells that earlier tests in this process had already filled.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child can report back only through its exit code, so it folds the four readings into it: 0
  // when all are true. Its environment changes end with it and do not reach the parent.
  EXPECT_EXIT(
      {
        ::setenv("QUARN_NETSTACK_CYCLE_STATS", "on", 1);
        const bool first = stats::enabled();
        ::setenv("QUARN_NETSTACK_CYCLE_STATS", "off", 1);
        const bool later = stats::enabled();
        ::unsetenv("QUARN_NETSTACK_INLINE_TRANSMIT");
        const bool transmit = conn::engine_inline_transmit();
        ::setenv("QUARN_NETSTACK_INLINE_TRANSMIT", "FALSE", 1);
        std::exit(first && later && transmit && conn::engine_inline_transmit() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quarn::netstack
