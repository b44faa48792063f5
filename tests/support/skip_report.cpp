// Linked into every test program. When cases were skipped and none failed,
// the program ends with a line that ctest reads as "skipped"
// (SKIP_REGULAR_EXPRESSION in cmake/Targets.cmake): a skipped case never
// reads as passed, and a failure is never hidden behind a skip.

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

class SkipReport : public ::testing::EmptyTestEventListener {
 public:
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    if (unit.skipped_test_count() == 0 || !unit.Passed()) return;
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
      const ::testing::TestSuite& suite = *unit.GetTestSuite(s);
      for (int t = 0; t < suite.total_test_count(); ++t) {
        const ::testing::TestInfo& info = *suite.GetTestInfo(t);
        if (!info.should_run() || !info.result()->Skipped()) continue;
        std::string why;
        for (int p = 0; p < info.result()->total_part_count(); ++p) {
          const auto& part = info.result()->GetTestPartResult(p);
          if (part.skipped() && part.message() != nullptr) why = part.message();
        }
        std::printf("skipped: %s.%s: %s\n", suite.name(), info.name(), why.c_str());
      }
    }
    std::printf("quarn-tests: %d skipped\n", unit.skipped_test_count());
    std::fflush(stdout);
  }
};

const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SkipReport);
  return true;
}();

}  // namespace
