// The main of every test program. The tests of one folder are compiled into
// one program (cmake/Targets.cmake, quarn_test); each of the folder's suites
// runs it with --quarn_sources=<a.cpp,b.cpp>, and only the cases defined in
// those source files run, narrowed further by any --gtest_filter. A list
// none of whose sources defines a case fails the run: a misspelt list must
// not pass by running nothing.

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr std::string_view kSourcesFlag = "--quarn_sources=";

// GoogleTest's filter syntax: patterns with `*` and `?`, joined by `:`,
// optionally followed by `-` and the patterns that exclude.
bool glob_matches(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool any_matches(std::string_view patterns, std::string_view name) {
  while (!patterns.empty()) {
    const std::size_t colon = patterns.find(':');
    if (glob_matches(patterns.substr(0, colon), name)) return true;
    if (colon == std::string_view::npos) break;
    patterns.remove_prefix(colon + 1);
  }
  return false;
}

bool filter_matches(std::string_view filter, std::string_view name) {
  const std::size_t dash = filter.find('-');
  std::string_view positive = filter.substr(0, dash);
  if (positive.empty()) positive = "*";
  if (!any_matches(positive, name)) return false;
  return dash == std::string_view::npos || !any_matches(filter.substr(dash + 1), name);
}

bool defined_in(const char* file, const std::string& source) {
  const std::string_view path = file != nullptr ? file : "";
  return path.size() > source.size() && path.ends_with(source) && path[path.size() - source.size() - 1] == '/';
}

// Narrows the filter to the cases of `sources`; false when a source defines none.
bool restrict_to(const std::vector<std::string>& sources) {
  const std::string user_filter = GTEST_FLAG_GET(filter);
  std::set<std::string> with_cases;
  std::string filter;
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const ::testing::TestInfo& info = *suite.GetTestInfo(t);
      for (const std::string& source : sources) {
        if (!defined_in(info.file(), source)) continue;
        with_cases.insert(source);
        const std::string name = std::string(suite.name()) + "." + info.name();
        if (!filter_matches(user_filter, name)) continue;
        if (!filter.empty()) filter += ':';
        filter += name;
      }
    }
  }
  if (with_cases.empty()) {
    std::fprintf(stderr, "quarn-tests: no test case is defined in the sources given\n");
    return false;
  }
  GTEST_FLAG_SET(filter, filter.empty() ? std::string("-*") : filter);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> sources;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kSourcesFlag)) {
      std::string_view list = arg.substr(kSourcesFlag.size());
      while (!list.empty()) {
        const std::size_t comma = list.find(',');
        if (comma != 0) sources.emplace_back(list.substr(0, comma));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  ::testing::InitGoogleTest(&argc, argv);
  if (!sources.empty() && !restrict_to(sources)) return 1;
  return RUN_ALL_TESTS();
}
