// The controller seen from a web page in headless Chromium: the page,
// served from another loopback port, makes a cross-origin GET and a
// preflighted PATCH and writes what it got into its DOM.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/api/api_fixture.h"
#include "tests/support/peer_process.h"

namespace quarn::api::testing {
namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

std::string page(std::uint16_t api_port, const std::string& token) {
  const std::string auth = token.empty() ? "{}" : "{\"Authorization\": \"Bearer " + token + "\"}";
  return "<html><body><pre id=\"out\">pending</pre><script>\n"
         "const api = 'http://127.0.0.1:" + std::to_string(api_port) + "';\n"
         "const auth = " + auth + ";\n"
         "(async () => {\n"
         "  const lines = [];\n"
         "  try { const r = await fetch(api + '/version', {headers: auth});\n"
         "        lines.push('GET ' + r.status + ' ' + await r.text()); }\n"
         "  catch (e) { lines.push('GET refused ' + e.name); }\n"
         "  try { const r = await fetch(api + '/configs', {method: 'PATCH',\n"
         "          headers: Object.assign({'Content-Type': 'application/json'}, auth),\n"
         "          body: JSON.stringify({mode: 'global'})});\n"
         "        lines.push('PATCH ' + r.status); }\n"
         "  catch (e) { lines.push('PATCH refused ' + e.name); }\n"
         "  document.getElementById('out').textContent = lines.join(' | ');\n"
         "})();\n"
         "</script></body></html>\n";
}

class ApiBrowser : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_PROGRAM(kChromium);
    QUARN_REQUIRE_PROGRAM("/usr/bin/python3");
    harness_.start("rules:\n  - MATCH,DIRECT\n", GetParam() ? "s3cret" : "");
    ASSERT_FALSE(HasFatalFailure());
  }
  void TearDown() override { harness_.stop(); }

  // What the page wrote.
  std::string run_page() {
    const auto www = harness_.dir() / "www";
    std::filesystem::create_directories(www);
    std::ofstream(www / "page.html") << page(harness_.port(), GetParam() ? "s3cret" : "");
    const auto port = test_support::free_port();
    test_support::PeerProcess server("/usr/bin/python3",
                                     {"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
                                      "--directory", www.string()});
    test_support::wait_for_tcp(server, port, "python3 -m http.server");
    const std::string cmd = std::string(kChromium) +
                            " --headless --no-sandbox --disable-gpu --no-first-run --virtual-time-budget=10000"
                            " --user-data-dir=" + shell_quote((harness_.dir() / "chromium").string()) +
                            " --dump-dom " + shell_quote("http://127.0.0.1:" + std::to_string(port) + "/page.html");
    std::string dom = test_support::run_command("timeout 60 " + cmd).out;
    const std::size_t at = dom.find("<pre id=\"out\">");
    if (at == std::string::npos) return dom;
    const std::size_t end = dom.find("</pre>", at);
    return dom.substr(at + 14, end - at - 14);
  }

  ApiServerHarness harness_;
};

TEST_P(ApiBrowser, CrossOriginGetAndPreflightedPatch) {
  // With a secret the requests carry Authorization, which the preflight's
  // "access-control-allow-headers: *" lets through in this Chromium.
  EXPECT_EQ(run_page(), "GET 200 {\"version\":\"1.9.8\",\"meta\":true} | PATCH 204");
  EXPECT_EQ(harness_.shared()->tunnel->mode(), TunnelMode::Global);
}

INSTANTIATE_TEST_SUITE_P(Secret, ApiBrowser, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("bearer") : std::string("open"); });

}  // namespace
}  // namespace quarn::api::testing
