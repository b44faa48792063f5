// The record server end to end: started and stopped through the
// controller (with its secret), served without one; its routes, the Host
// guard, the server-sent events, the port search; and its viewer in
// headless Chromium driven over DevTools.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "api/request_records.h"
#include "config/json_codec.h"
#include "tests/api/api_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/peer_process.h"
#include "tunnel/statistics.h"
#include "tests/support/files.h"

namespace quarn::api::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSecret = "rec0rds";

std::string json_body(std::string_view body) {
  return "-H 'Content-Type: application/json' --data-binary " + shell_quote(body);
}

Metadata tcp_to(std::string_view host, std::uint16_t port = 443) {
  Metadata m;
  m.host = Metadata::lower_host(host);
  m.destination_port = port;
  return m;
}

// A listening socket holding 127.0.0.1:port (or nothing when taken).
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 1) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

class ApiRecordServer : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_PROGRAM("/usr/bin/curl");
    harness_.start("rules:\n  - MATCH,DIRECT\n", std::string(kSecret));
    ASSERT_FALSE(HasFatalFailure());
  }
  void TearDown() override {
    (void)control("/request-records/stream", "-X DELETE");
    harness_.stop();
  }
  Reply control(const std::string& path, const std::string& args = "") const {
    return harness_.curl(Transport::Tcp, path, "-H 'Authorization: Bearer " + std::string(kSecret) + "' " + args);
  }
  Reply start_server(const std::string& body) const {
    return control("/request-records/stream", "-X POST " + json_body(body));
  }
  // The port of a status object's address.
  static std::uint16_t port_of(const std::string& status) {
    auto doc = config::json::parse(status);
    if (!doc) return 0;
    const std::string address = doc->find("address")->text();
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  }
  Reply get(std::uint16_t port, const std::string& path, const std::string& args = "") const {
    return parse_curl_output(test_support::run_command("curl -s -i --max-time 15 " + args + " " +
                                                       shell_quote("http://127.0.0.1:" + std::to_string(port) + path))
                                 .out);
  }
  std::string status_text(bool enabled, const std::string& address, bool capture) const {
    return std::string(R"({"enabled":)") + (enabled ? "true" : "false") + R"(,"address":")" + address +
           R"(","path":"/request-records/stream","captureEnabled":)" + (capture ? "true" : "false") +
           R"(,"connectionStartedAt":")" + harness_.shared()->tunnel->statistics()->start_time() + "\"}";
  }

  ApiServerHarness harness_;
};

TEST_F(ApiRecordServer, StartStopAndTheCaptureRule) {
  auto stats = harness_.shared()->tunnel->statistics();
  // The control endpoints need the secret; the record server does not.
  EXPECT_EQ(harness_.curl(Transport::Tcp, "/request-records/stream", "-X POST " + json_body("{}")).status, 401);
  EXPECT_EQ(control("/request-records/stream", "-X DELETE").body, status_text(false, "", false));

  const Reply started = start_server(R"({"address":"127.0.0.1:0"})");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::uint16_t port = port_of(started.body);
  ASSERT_NE(port, 0);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(started.body, status_text(true, address, true));
  EXPECT_TRUE(stats->request_record_capture_enabled());
  // A second start keeps the running server whatever it names.
  EXPECT_EQ(start_server(R"({"address":"[::1]:0"})").body, status_text(true, address, true));
  EXPECT_EQ(control("/request-records/stream/status").body, status_text(true, address, true));
  // Capture set off while the server runs is remembered, not applied.
  EXPECT_EQ(control("/request-records/capture", "-X POST " + json_body(R"({"enabled":false})")).body,
            status_text(true, address, true));

  // An events client is ended by the stop.
  const std::string events_out = (harness_.dir() / "events.out").string();
  test_support::PeerProcess events("/usr/bin/curl",
                                   {"curl", "-s", "-N", "--max-time", "60",
                                    "http://" + address + "/request-records/stream/events"},
                                   events_out);
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        std::ifstream in(events_out);
        std::string all = quarn::test_support::slurp_stream(in);
        return all.find("event: snapshot") != std::string::npos;
      },
      10s));
  const Reply stopped = control("/request-records/stream", "-X DELETE");
  EXPECT_EQ(stopped.body, status_text(false, "", false));
  EXPECT_FALSE(stats->request_record_capture_enabled());
  EXPECT_FALSE(test_support::tcp_port_accepts(port));
  EXPECT_TRUE(test_support::wait_until([&] { return events.exited(); }, 10s));

  // Capture requested: it stays on across a start and a stop.
  ASSERT_EQ(control("/request-records/capture", "-X POST " + json_body(R"({"enabled":true})")).status, 200);
  ASSERT_EQ(start_server(R"({"address":"127.0.0.1:0"})").status, 200);
  EXPECT_EQ(control("/request-records/stream", "-X DELETE").body, status_text(false, "", true));
}

TEST_F(ApiRecordServer, AddressesAndThePortSearch) {
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const Case refused[] = {
      {R"({"address":"localhost:9091"})", 500,
       "Start stream failed: invalid request record stream address: invalid socket address syntax"},
      {R"({"address":"127.0.0.1"})", 500,
       "Start stream failed: invalid request record stream address: invalid socket address syntax"},
      {R"({"address":"192.0.2.1:0"})", 500, "Start stream failed: Cannot assign requested address"},
  };
  for (const auto& c : refused) {
    const Reply r = start_server(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, R"({"message":")" + c.message + R"("})") << c.body;
  }
  EXPECT_EQ(start_server(R"({"address":7})").status, 422);
  EXPECT_EQ(control("/request-records/stream/status").body, status_text(false, "", false));

  // A busy port: the next free one above it.
  const std::uint16_t busy = test_support::free_port();
  {
    PortHolder hold(busy);
    const Reply r = start_server(R"({"address":" 127.0.0.1:)" + std::to_string(busy) + R"( "})");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::uint16_t got = port_of(r.body);
    EXPECT_GT(got, busy);
    EXPECT_LE(got, busy + 100);
    EXPECT_EQ(control("/request-records/stream", "-X DELETE").status, 200);
  }
  // No port beyond 65535.
  {
    PortHolder hold(65535);
    const Reply r = start_server(R"({"address":"127.0.0.1:65535"})");
    EXPECT_EQ(r.body, R"({"message":"Start stream failed: stream port overflow"})");
  }
  // The default is loopback only; an explicit address for everyone warns.
  const Reply dflt = start_server("{}");
  ASSERT_EQ(dflt.status, 200) << dflt.body;
  EXPECT_NE(dflt.body.find(R"("address":"127.0.0.1:)"), std::string::npos) << dflt.body;
  EXPECT_GE(port_of(dflt.body), 9091);
  EXPECT_LE(port_of(dflt.body), 9191);
  EXPECT_EQ(control("/request-records/stream", "-X DELETE").status, 200);
  test_support::LogCapture logs;
  ASSERT_EQ(start_server(R"({"address":"0.0.0.0:0"})").status, 200);
  EXPECT_EQ(logs.starting_with("request record server on 0.0.0.0:").size(), 1u);
}

TEST_F(ApiRecordServer, RoutesFormatsAndTheHostGuard) {
  const Reply started = start_server(R"({"address":"127.0.0.1:0"})");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::uint16_t port = port_of(started.body);

  const Reply index = get(port, "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(index.body,
            "Veltrip request record events\nOpen /request-records/stream in a browser, or "
            "/request-records/stream?format=text for plain text.\n\n");
  const Reply snapshot = get(port, "/request-records");
  EXPECT_EQ(snapshot.header("content-type"), "application/json");
  EXPECT_EQ(snapshot.body.rfind(R"({"updatedAt":")", 0), 0u) << snapshot.body;

  const std::string html = "-H 'Accept: text/html,application/xhtml+xml'";
  struct Case {
    std::string query;
    std::string accept;
    bool html;
  };
  const Case formats[] = {
      {"?format=TEXT", html, false}, {"?format=plain", html, false}, {"", html, true},
      {"?format=json", html, true},  {"?format=json", "", false},    {"?format=HTML", "", true},
      {"", "-H 'Accept: text/plain'", false},
  };
  for (const auto& f : formats) {
    SCOPED_TRACE(f.query + " " + f.accept);
    const Reply r = get(port, "/request-records/stream" + f.query, f.accept);
    EXPECT_EQ(r.status, 200);
    if (f.html) {
      EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
      EXPECT_EQ(r.body, record_viewer_html());
      EXPECT_EQ(r.header("content-security-policy"), record_viewer_csp());
      EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    } else {
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.body.rfind("Veltrip request records\nupdated=", 0), 0u) << r.body;
    }
  }
  EXPECT_EQ(record_viewer_csp().rfind("default-src 'none'; script-src 'sha256-", 0), 0u);
  EXPECT_NE(record_viewer_csp().find("connect-src 'self'"), std::string::npos);

  struct Guard {
    std::string path;
    std::string args;
    int status;
  };
  const Guard guards[] = {
      {"/", "-H 'Host: rebound.example'", 403},
      {"/request-records", "-H 'Host: rebound.example:9091'", 403},
      {"/", "-H 'Host: localhost:9091'", 200},
      {"/", "-H 'Host: [::1]:9091'", 200},
      {"/", "-X POST", 405},
      {"/request-records/stream/", "", 404},
      {"/nope", "", 404},
      {"/", "-I", 200},
  };
  for (const auto& g : guards) {
    const Reply r = get(port, g.path, g.args);
    EXPECT_EQ(r.status, g.status) << g.path << " " << g.args;
    if (g.status == 405) EXPECT_EQ(r.header("allow"), "GET,HEAD");
  }

  // Server-sent events: "ready", a snapshot at once, then one a second
  // (made up back to back after a stall, never ahead of time): at no time
  // since curl started are there more snapshots than whole seconds passed
  // and one. (That the first one comes at once, without waiting for a
  // period, the event stream's own case shows on a period of an hour.)
  auto stats = harness_.shared()->tunnel->statistics();
  auto live = stats->track_connection_with_state(tcp_to("events.test"), "MATCH", "", {"DIRECT"});
  StreamingCurl events(harness_.dir() / "events.out",
                       {"http://127.0.0.1:" + std::to_string(port) + "/request-records/stream/events"});
  // The whole events (each ends with a blank line) that are snapshots.
  auto snapshots = [](const std::string& body) {
    std::size_t n = 0;
    for (std::size_t at = 0, end; (end = body.find("\n\n", at)) != std::string::npos; at = end + 2) {
      if (body.compare(at, 16, "event: snapshot\n") == 0) ++n;
    }
    return n;
  };
  const auto at_most = [](auto elapsed) { return static_cast<std::size_t>(elapsed / 1s) + 1; };
  std::string excess;
  ASSERT_TRUE(events.follow(snapshots, 3, at_most, excess)) << events.reply().body;
  events.stop();
  EXPECT_EQ(excess, "");
  const Reply got = events.reply();
  EXPECT_EQ(got.header("content-type"), "text/event-stream");
  EXPECT_EQ(got.header("cache-control"), "no-cache");
  const std::string ready = "event: ready\ndata: {\"connectionStartedAt\":\"" + stats->start_time() +
                            "\",\"path\":\"/request-records/stream/events\"}\n\n";
  ASSERT_EQ(got.body.rfind(ready, 0), 0u) << got.body;
  const std::string rest = got.body.substr(ready.size());
  const std::string first = rest.substr(0, rest.find("\n\n") + 2);
  EXPECT_EQ(first.rfind("event: snapshot\ndata: {\"updatedAt\":", 0), 0u) << rest;
  EXPECT_NE(first.find("\"target\":\"events.test\""), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with("}\n\n")) << first;
}

// ---- The viewer in Chromium -------------------------------------------------------------

TEST_F(ApiRecordServer, ViewerInChromium) {
  QUARN_REQUIRE_PROGRAM("/usr/bin/chromium");
  QUARN_REQUIRE_PYTHON_MODULE("websockets");
  auto stats = harness_.shared()->tunnel->statistics();
  const std::string hostile = "<img src=x onerror=\"window.__pwned=1\">";
  const Reply started = start_server(R"({"address":"127.0.0.1:0"})");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::uint16_t port = port_of(started.body);
  auto a = stats->track_connection_with_state(tcp_to("a.test", 8443), "DOMAIN", "a.test", {"proxy-1", "DIRECT"});
  a.state->upload = 1536;
  auto x = stats->track_connection_with_state(tcp_to(hostile), "MATCH", "", {"REJECT"});
  stats->close_connection(stats->track_connection_with_state(tcp_to("b.test"), "MATCH", "", {"DIRECT"}).id);

  const auto work = harness_.dir() / "cdp";
  std::filesystem::create_directories(work);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/request-records/stream?x=1";
  const auto run = test_support::run_command("timeout 120 /usr/bin/python3 " + shell_quote(QUARN_API_CDP_DRIVER) +
                                             " /usr/bin/chromium " + shell_quote(url) + " " +
                                             shell_quote(work.string()), true);
  auto doc = config::json::parse(run.out);
  ASSERT_TRUE(doc && doc->find("first")) << run.out;
  const yaml::Node& first = *doc->find("first");
  EXPECT_EQ(first.find("title")->text(), "Veltrip Requests");
  EXPECT_EQ(first.find("state")->text(), "Live");
  EXPECT_EQ(first.find("theme")->text(), "dark");
  EXPECT_EQ(first.find("active")->text(), "2");
  EXPECT_EQ(first.find("closed")->text(), "1");
  EXPECT_EQ(first.find("rows")->as_u64(), std::optional<std::uint64_t>(3));
  EXPECT_NE(first.find("uptime")->text().rfind("up ", 0), std::string::npos);
  EXPECT_EQ(first.find("plain")->text(), url.substr(0, url.find('?')) + "?x=1&format=text");
  // The hostile host is text: no element made of it, nothing it ran.
  EXPECT_EQ(first.find("images")->as_u64(), std::optional<std::uint64_t>(0));
  EXPECT_TRUE(first.find("pwned")->is_null());
  bool hostile_shown = false;
  bool a_shown = false;
  for (const auto& row : first.find("visible")->items()) {
    if (row.find("target")->text() == hostile) {
      hostile_shown = true;
      EXPECT_EQ(row.find("route")->text(), "REJECT");
    }
    if (row.find("target")->text() == "a.test") {
      a_shown = true;
      EXPECT_EQ(row.find("badge")->text(), "HTTP");
      EXPECT_EQ(row.find("up")->text(), "\u2191 1.5 KB");
      EXPECT_EQ(row.find("route")->text(), "proxy-1 \u2192 DIRECT");
      EXPECT_EQ(row.find("meta")->text(), a.id.to_string().substr(0, 8));
      EXPECT_EQ(row.find("endpoint")->text(), "port 8443");
    }
  }
  EXPECT_TRUE(hostile_shown) << run.out;
  EXPECT_TRUE(a_shown) << run.out;

  // The filter counts across both tabs.
  const yaml::Node& filtered = *doc->find("filtered");
  EXPECT_EQ(filtered.find("active")->text(), "0");
  EXPECT_EQ(filtered.find("closed")->text(), "1");
  EXPECT_EQ(filtered.find("empty")->text(), "No active requests match \"B.TEST\".");
  EXPECT_EQ(doc->find("nomatch")->find("closed")->text(), "0");
  // The closed tab: the duration as meta line.
  const yaml::Node& closed = *doc->find("closed");
  ASSERT_EQ(closed.find("visible")->items().size(), 1u);
  EXPECT_EQ(closed.find("visible")->items()[0].find("target")->text(), "b.test");
  EXPECT_EQ(closed.find("visible")->items()[0].find("meta")->text(), "0s");
  // Light theme: applied, stored, kept over a reload.
  EXPECT_EQ(doc->find("light")->find("theme")->text(), "light");
  EXPECT_EQ(doc->find("stored")->text(), "light");
  EXPECT_EQ(doc->find("reloaded")->find("theme")->text(), "light");
  for (const char* shot : {"light.png", "dark.png"}) {
    EXPECT_GT(std::filesystem::file_size(work / shot), 1000u) << shot;
  }
  stats->close_connection(a.id);
  stats->close_connection(x.id);
}

}  // namespace
}  // namespace quarn::api::testing
