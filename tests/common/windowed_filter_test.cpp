// The windowed best-of filter taken as a minimum (the maximum's rules are
// checked with the controllers that keep rates in it): zero is a value like
// any other, and a better sample or an aged-out window starts over.

#include "common/windowed_filter.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace quarn {
namespace {

using WindowedMin = WindowedFilter<std::int64_t, std::less<std::int64_t>>;

TEST(WindowedFilter, AsAMinimum) {
  struct Case {
    const char* name;
    std::vector<WindowedMin::Sample> feed;
    std::array<WindowedMin::Sample, 3> samples;
  };
  const Case cases[] = {
      {"first sample fills every slot", {{5, 40}}, {{{5, 40}, {5, 40}, {5, 40}}}},
      {"a zero is kept and only a zero replaces it", {{0, 0}, {4, 10}, {5, 0}}, {{{5, 0}, {5, 0}, {5, 0}}}},
      {"a larger sample waits as the later best", {{0, 10}, {3, 30}}, {{{0, 10}, {3, 30}, {3, 30}}}},
      {"the best ages out and the later one takes over", {{0, 10}, {3, 30}, {12, 50}},
       {{{3, 30}, {3, 30}, {12, 50}}}},
      {"a window without samples: the next starts over", {{0, 10}, {20, 90}}, {{{20, 90}, {20, 90}, {20, 90}}}},
  };
  for (const auto& c : cases) {
    WindowedMin f(10);
    EXPECT_TRUE(f.empty());
    for (const auto& s : c.feed) f.update(s.time, s.value);
    EXPECT_FALSE(f.empty());
    EXPECT_EQ(f.samples(), c.samples) << c.name;
    EXPECT_EQ(f.get(), c.samples[0].value) << c.name;
  }
  WindowedMin f(10);
  f.update(0, 5);
  f.reset();
  EXPECT_TRUE(f.empty());
  f.update(1, 50);
  EXPECT_EQ(f.get(), 50) << "after a reset the next sample is taken whatever its size";
}

}  // namespace
}  // namespace quarn
