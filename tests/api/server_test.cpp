// The controller's HTTP layer end to end with curl, over loopback TCP and
// the Unix socket, with and without a secret: routing, CORS, both
// authentication layers, the basic endpoints, the early refusals (415, 413
// before the body, 403 for web pages without a secret) and the answers of
// routes that arrive later.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/api/api_fixture.h"

namespace quarn::api::testing {
namespace {

constexpr std::string_view kSecret = "s3cret-token";

constexpr std::string_view kConfig = R"(mode: rule
log-level: info
listeners:
  - name: "in\"one"
    type: mixed
    port: 17001
    listen: 127.0.0.1
  - name: zeta
    type: socks5
    port: 17002
    listen: "::1"
rules:
  - MATCH,DIRECT
)";

struct Setup {
  Transport transport;
  bool with_secret;
};

std::string setup_name(const ::testing::TestParamInfo<Setup>& info) {
  return transport_name(info.param.transport) + (info.param.with_secret ? "_secret" : "_open");
}

class ApiHttp : public ::testing::TestWithParam<Setup> {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_PROGRAM("/usr/bin/curl");
    harness_.start(std::string(kConfig), GetParam().with_secret ? std::string(kSecret) : "");
    ASSERT_FALSE(HasFatalFailure());
  }
  void TearDown() override { harness_.stop(); }

  Reply call(const std::string& path, const std::string& args = "") const {
    return harness_.curl(GetParam().transport, path, args);
  }
  std::string bearer() const { return "-H " + shell_quote("Authorization: Bearer " + std::string(kSecret)); }
  // The token header when a secret is set.
  std::string auth() const { return GetParam().with_secret ? bearer() : ""; }

  ApiServerHarness harness_;
};

TEST_P(ApiHttp, BasicEndpoints) {
  Reply hello = call("/", auth());
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body, "quarn-core");
  EXPECT_EQ(hello.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(hello.header("access-control-allow-origin"), "*");
  EXPECT_EQ(hello.header("access-control-expose-headers"), "*");
  EXPECT_EQ(hello.header("vary"), "origin, access-control-request-method, access-control-request-headers");

  Reply version = call("/version", auth());
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, R"({"version":"1.9.8","meta":true})");
  EXPECT_EQ(version.header("content-type"), "application/json");

  Reply head = call("/version", auth() + " -I");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "31");
  EXPECT_EQ(head.body, "");

  Reply listeners = call("/listeners", auth());
  EXPECT_EQ(listeners.status, 200);
  EXPECT_EQ(listeners.body,
            R"([{"name":"in\"one","type":"mixed","port":17001,"listen":"127.0.0.1"},)"
            R"({"name":"zeta","type":"socks5","port":17002,"listen":"::1"}])");
}

TEST_P(ApiHttp, RoutingAndCors) {
  Reply preflight = call("/configs", "-X OPTIONS");
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(preflight.header("access-control-allow-origin"), "*");
  EXPECT_EQ(preflight.header("access-control-allow-methods"), "*");
  EXPECT_EQ(preflight.header("access-control-allow-headers"), "*");
  EXPECT_FALSE(preflight.has_header("access-control-allow-credentials"));
  EXPECT_FALSE(preflight.has_header("access-control-max-age"));
  EXPECT_EQ(call("/does-not-exist", "-X OPTIONS").status, 200);

  struct Case {
    const char* path;
    const char* args;
    int status;
    const char* allow;
  };
  const Case cases[] = {
      {"/does-not-exist", "", 404, ""},
      {"/proxies/", "", 404, ""},
      {"/Version", "", 404, ""},
      {"/version/", "", 404, ""},
      {"/configs", "-X DELETE", 405, "GET,HEAD,PATCH,PUT"},
      {"/version", "-X POST", 405, "GET,HEAD"},
      {"/rules/reorder", "-X DELETE", 405, "POST"},
      {"/connections", "-X PUT", 405, "GET,HEAD,DELETE"},
  };
  for (const auto& c : cases) {
    Reply r = call(c.path, c.args);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.args;
    EXPECT_EQ(r.body, "") << c.path;
    EXPECT_EQ(r.header("access-control-allow-origin"), "*") << c.path;
    EXPECT_EQ(r.header("allow"), c.allow) << c.path;
  }
}

TEST_P(ApiHttp, AuthenticationMatrix) {
  const bool secret = GetParam().with_secret;
  const std::string s(kSecret);
  // A token of the secret's length whose last bytes are not ASCII.
  const std::string non_ascii = s.substr(0, s.size() - 2) + "\xC3\xA9";
  ASSERT_EQ(non_ascii.size(), s.size());
  struct Case {
    std::string path;
    std::string args;
    bool passes_with_secret;
    int status_when_passing;
  };
  const Case cases[] = {
      {"/version", "-H " + shell_quote("Authorization: Bearer " + s), true, 200},
      {"/version", "-H " + shell_quote("Authorization: bearer " + s), true, 200},
      {"/version", "-H " + shell_quote("Authorization: BEARER " + s), false, 200},
      {"/version", "-H " + shell_quote("Authorization: Bearer  " + s), false, 200},
      {"/version", "-H " + shell_quote("Authorization: Token " + s), false, 200},
      {"/version", "-H " + shell_quote("Authorization: Bearer " + s.substr(0, 5)), false, 200},
      {"/version", "-H " + shell_quote("Authorization: Bearer " + s + "x"), false, 200},
      {"/version", "-H " + shell_quote("Authorization: Bearer " + s + "\xC3\xA9"), false, 200},
      {"/version", "-H " + shell_quote("Authorization: Bearer " + non_ascii), false, 200},
      {"/version", "", false, 200},
      // The main routes take no query token.
      {"/version?token=" + s, "", false, 200},
      // The stream routes do; a Bearer header wins over it, another scheme
      // does not, and neither does a header that is not ASCII: it counts
      // as absent (were it compared, this one would fail like "wrong").
      {"/latency?token=" + s, "", true, 200},
      {"/latency?token=wrong", "", false, 200},
      {"/latency?token=" + s, "-H 'Authorization: Bearer wrong'", false, 200},
      {"/latency?token=" + s, "-H 'Authorization: Basic abc'", true, 200},
      {"/latency?token=" + s, "-H " + shell_quote("Authorization: Bearer " + non_ascii), true, 200},
      {"/latency", "-H " + shell_quote("Authorization: Bearer " + s), true, 200},
      // GET /connections is a stream route, DELETE /connections a main one.
      {"/connections?token=" + s, "", true, 200},
      {"/connections?token=" + s, "-X DELETE", false, 204},
  };
  for (const auto& c : cases) {
    Reply r = call(c.path, c.args);
    const bool passes = !secret || c.passes_with_secret;
    if (passes) {
      EXPECT_EQ(r.status, c.status_when_passing) << c.path << " " << c.args;
    } else {
      EXPECT_EQ(r.status, 401) << c.path << " " << c.args;
      EXPECT_EQ(r.body, "unauthorized");
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.header("access-control-allow-origin"), "*");
      // The refusal ends the connection.
      EXPECT_EQ(r.header("connection"), "close") << c.path << " " << c.args;
    }
  }
  // A delay test without its query is refused, behind the guard.
  EXPECT_EQ(call("/group/g/delay", auth()).status, 400);
  EXPECT_EQ(call("/group/g/delay", "").status, secret ? 401 : 400);
  EXPECT_EQ(call("/proxies", auth()).status, 200);
  EXPECT_EQ(call("/proxies", "").status, secret ? 401 : 200);
}

TEST_P(ApiHttp, HeadFirstRefusals) {
  // 415 before any body is read.
  Reply no_type = call("/configs", auth() + " -X PATCH --data-binary '{}' -H 'Content-Type:'");
  EXPECT_EQ(no_type.status, 415);
  EXPECT_EQ(no_type.body, "Expected request with `Content-Type: application/json`");
  Reply text_type = call("/configs", auth() + " -X PATCH --data-binary '{}' -H 'Content-Type: text/plain'");
  EXPECT_EQ(text_type.status, 415);
  Reply vendor = call("/configs", auth() + " -X PATCH --data-binary '{}' -H 'Content-Type: application/vnd.x+json'");
  EXPECT_NE(vendor.status, 415);

  // A body over 2 MiB announced with Expect: 100-continue is refused from
  // its head: curl never gets its 100 and sends nothing.
  const auto big = harness_.dir() / "big.json";
  {
    std::ofstream out(big, std::ios::binary);
    out << std::string(2097153, ' ');
  }
  Reply too_big = call("/configs", auth() + " -X PATCH -H 'Content-Type: application/json' -H 'Expect: 100-continue'"
                                             " --expect100-timeout 10 --data-binary @" + shell_quote(big.string()));
  EXPECT_EQ(too_big.status, 413);
  EXPECT_EQ(too_big.header("connection"), "close");
  // The same without the header and chunked: read up to the limit.
  Reply chunked = call("/configs", auth() + " -X PATCH -H 'Content-Type: application/json'"
                                            " -H 'Transfer-Encoding: chunked' --data-binary @" +
                                       shell_quote(big.string()));
  EXPECT_EQ(chunked.status, 413);
  // Authentication comes before the size: no token, no 413.
  if (GetParam().with_secret) {
    Reply unauth = call("/configs", "-X PATCH -H 'Content-Type: application/json' -H 'Expect: 100-continue'"
                                    " --expect100-timeout 10 --data-binary @" + shell_quote(big.string()));
    EXPECT_EQ(unauth.status, 401);
  }
}

TEST_P(ApiHttp, WebPagesNeedASecret) {
  const bool secret = GetParam().with_secret;
  struct Case {
    std::string headers;
    bool refused_without_secret;
  };
  const Case cases[] = {
      {"-H 'Origin: http://evil.example'", true},
      {"-H 'Origin: null'", true},
      {"-H 'Origin: http://127.0.0.1.evil.example:80'", true},
      {"-H 'Host: rebound.example'", true},
      {"-H 'Host: rebound.example:9090'", true},
      {"-H 'Origin: http://127.0.0.1:8080'", false},
      {"-H 'Origin: http://localhost:3000'", false},
      {"-H 'Origin: http://[::1]:3000'", false},
      {"-H 'Host: 127.0.0.1:9090'", false},
      {"-H 'Host: [::1]:9090'", false},
      {"-H 'Host: LOCALHOST'", false},
  };
  for (const auto& c : cases) {
    Reply r = call("/version", auth() + " " + c.headers);
    const int want = (!secret && c.refused_without_secret) ? 403 : 200;
    EXPECT_EQ(r.status, want) << c.headers;
    EXPECT_EQ(r.header("access-control-allow-origin"), "*") << c.headers;
  }
  // The preflight stays as it is.
  EXPECT_EQ(call("/version", "-X OPTIONS -H 'Origin: http://evil.example'").status, 200);
}

INSTANTIATE_TEST_SUITE_P(Transports, ApiHttp,
                         ::testing::Values(Setup{Transport::Tcp, false}, Setup{Transport::Tcp, true},
                                           Setup{Transport::Pipe, false}, Setup{Transport::Pipe, true}),
                         setup_name);

}  // namespace
}  // namespace quarn::api::testing
