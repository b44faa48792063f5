// The delay-test query: the reader's refusals and the time-out and URL
// checks.

#include <gtest/gtest.h>

#include "api/delay_params.h"

namespace quarn::api {
namespace {

TEST(DelayParams, Table) {
  struct Case {
    std::string query;
    int status;               // 0: accepted with `ms`
    std::string body;         // the refusal's body
    int ms = 0;
    bool force = false;
  };
  const std::string invalid = R"({"message":"Body invalid"})";
  const std::vector<Case> cases = {
      {"url=http://a.test/&timeout=500", 0, "", 500},
      {"url=http://a.test/&timeout=%2B500", 0, "", 500},
      {"url=http://a.test/&timeout=+500", 0, "", 500},  // a form-encoded space, trimmed
      {"url=http://a.test/&timeout=%20500%20", 0, "", 500},
      {"url=http://a.test/&timeout=1", 0, "", 1},
      {"url=http://a.test/&timeout=65535&force=true", 0, "", 65535, true},
      {"url=http://a.test/&timeout=0000000500&force=false", 0, "", 500},
      {"url=http://a.test/&timeout=65536", 400, invalid},
      {"url=http://a.test/&timeout=0", 400, invalid},
      {"url=http://a.test/&timeout=-1", 400, invalid},
      {"url=http://a.test/&timeout=", 400, invalid},
      {"url=http://a.test/&timeout=5x", 400, invalid},
      {"url=http://a.test/", 400, invalid},
      {"url=%20%20&timeout=500", 400, invalid},
      {"timeout=500", 400, invalid},
      {"url=http://a.test/&timeout=500&force=yes", 400,
       "Failed to deserialize query string: force: provided string was not `true` or `false`"},
      {"url=a&url=b&timeout=500", 400, "Failed to deserialize query string: duplicate field `url`"},
      {"url=a&timeout=5&timeout=6", 400, "Failed to deserialize query string: duplicate field `timeout`"},
      {"url=a&timeout=500&other=1&other=2", 0, "", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto read = read_delay_params(c.query);
    Result<std::chrono::milliseconds, ApiResponse> parsed = unexpected(ApiResponse{});
    if (read) {
      parsed = parse_delay_params(*read);
    } else {
      parsed = unexpected(read.error());
    }
    if (c.status == 0) {
      ASSERT_TRUE(parsed) << parsed.error().body;
      EXPECT_EQ(parsed->count(), c.ms);
      EXPECT_EQ(read->force, c.force);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().status, c.status);
      EXPECT_EQ(parsed.error().body, c.body);
    }
  }
  // The URL is passed on untrimmed.
  auto read = read_delay_params("url=%20http://a.test/&timeout=5&expected=200-299");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read->url, " http://a.test/");
  EXPECT_EQ(*read->expected, "200-299");
}

}  // namespace
}  // namespace quarn::api
