// /metrics, /debug/trim and /debug/memwatch end to end: the text checked
// by promtool and by prometheus_client's OpenMetrics parser, values that
// move with traffic, the trim provider slot.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "api/server.h"
#include "tests/api/api_fixture.h"

namespace quarn::api::testing {
namespace {

constexpr std::string_view kConfig = R"(mode: rule
proxies:
  - name: "sock\"s"
    type: socks5
    server: 127.0.0.1
    port: 1
rules:
  - MATCH,DIRECT
)";

class ApiMetrics : public OpenApiTest {
 protected:
  std::string config() const override { return std::string(kConfig); }
  // Runs `command` with the text on its standard input.
  test_support::CommandResult feed(const std::string& text, const std::string& command) const {
    const auto file = harness_.dir() / "metrics.txt";
    std::ofstream(file, std::ios::binary) << text;
    // Diagnostics included: promtool writes its findings to standard error.
    return test_support::run_command(command + " < " + shell_quote(file.string()), true);
  }
};

TEST_P(ApiMetrics, TextFormAndValues) {
  auto stats = harness_.shared()->tunnel->statistics();
  Reply idle = call("/metrics");
  EXPECT_EQ(idle.status, 200);
  EXPECT_EQ(idle.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& body = idle.body;
  const std::string expected_lines[] = {
      "# HELP quarn_traffic_bytes Cumulative bytes transferred since process start.\n"
      "# TYPE quarn_traffic_bytes counter\n"
      "quarn_traffic_bytes_total{direction=\"upload\"} 0\n"
      "quarn_traffic_bytes_total{direction=\"download\"} 0\n"
      "# HELP quarn_connections_active Number of currently open connections.\n"
      "# TYPE quarn_connections_active gauge\n"
      "quarn_connections_active 0\n",
      "quarn_proxy_alive{proxy_name=\"sock\\\"s\",adapter_type=\"Socks5\"} 1\n",
      "quarn_proxy_alive{proxy_name=\"DIRECT\",adapter_type=\"Direct\"} 1\n",
      "# TYPE quarn_proxy_delay_ms gauge\n",
      "quarn_memory_footprint_bytes 0\n",
      "quarn_info{version=\"1.9.8\",mode=\"rule\"} 1\n# EOF\n",
  };
  for (const auto& l : expected_lines) EXPECT_NE(body.find(l), std::string::npos) << l << "\nin:\n" << body;
  // A proxy never tested has no delay sample.
  EXPECT_EQ(body.find("quarn_proxy_delay_ms{"), std::string::npos);
  EXPECT_TRUE(body.ends_with("# EOF\n"));
  EXPECT_EQ(body.find("# EOF"), body.size() - 6);

  // The checkers: promtool may only object to the counters' names. Its
  // exit status 3 means lint findings; any other failure (1: the text did
  // not parse, a crash) fails the check whatever it printed, and so do
  // findings it does not name.
  QUARN_REQUIRE_PROGRAM("/usr/bin/promtool");
  const auto lint = feed(body, "/usr/bin/promtool check metrics");
  if (lint.exit_code != 0) {
    EXPECT_EQ(lint.exit_code, 3) << lint.out;
    std::istringstream lines(lint.out);
    int findings = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      ++findings;
      EXPECT_NE(line.find("_total"), std::string::npos) << lint.out;
    }
    EXPECT_GT(findings, 0) << "promtool failed without a finding";
  }
  QUARN_REQUIRE_PYTHON_MODULE("prometheus_client");
  const auto parsed = feed(body,
                           "/usr/bin/python3 -c 'import sys; from prometheus_client.openmetrics.parser import "
                           "text_string_to_metric_families as p; "
                           "print(sorted(f.name for f in p(sys.stdin.read())))'");
  EXPECT_EQ(parsed.exit_code, 0) << parsed.out;
  EXPECT_NE(parsed.out.find("'quarn_traffic_bytes'"), std::string::npos) << parsed.out;
  EXPECT_NE(parsed.out.find("'quarn_info'"), std::string::npos) << parsed.out;

  stats->add_upload(5000, true);
  stats->add_download(70, false);
  const std::string moved = call("/metrics").body;
  EXPECT_NE(moved.find("quarn_traffic_bytes_total{direction=\"upload\"} 5000\n"), std::string::npos) << moved;
  EXPECT_NE(moved.find("quarn_traffic_bytes_total{direction=\"download\"} 70\n"), std::string::npos) << moved;
}

TEST_P(ApiMetrics, DebugEndpoints) {
  Reply memwatch = call("/debug/memwatch");
  EXPECT_EQ(memwatch.status, 404);
  EXPECT_EQ(memwatch.body, "no memwatch provider registered by this host");
  // The slot is filled once per process: the first case that gets here
  // sees it empty.
  static bool registered = false;
  if (!registered) {
    Reply none = call("/debug/trim", "-X POST");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, "no trim provider registered by this host");
    EXPECT_EQ(none.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(register_trim_provider(
        [] { return std::optional<std::string>("trim: relay_pool_bytes=1 udp_pool_bytes=2"); }));
    registered = true;
  }
  EXPECT_FALSE(register_trim_provider([] { return std::optional<std::string>("second"); }));
  Reply trimmed = call("/debug/trim", "-X POST");
  EXPECT_EQ(trimmed.status, 200);
  EXPECT_EQ(trimmed.body, "trim: relay_pool_bytes=1 udp_pool_bytes=2");
}

INSTANTIATE_TEST_SUITE_P(Transports, ApiMetrics, ::testing::Values(Transport::Tcp, Transport::Pipe),
                         [](const auto& info) { return transport_name(info.param); });

}  // namespace
}  // namespace quarn::api::testing
