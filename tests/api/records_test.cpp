// The request-record endpoints end to end with curl: the snapshot and its
// export, the capture switch and its status, closed records and the
// history bound.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/api/api_fixture.h"
#include "tunnel/statistics.h"

namespace quarn::api::testing {
namespace {

// The tests put connections straight into the tunnel's statistics, so none of them depends on
// which rule matches.
constexpr std::string_view kConfig = R"(mode: rule
rules:
  - MATCH,DIRECT
)";

// A TCP connection to host:443.
Metadata tcp_to(std::string_view host) {
  Metadata m;
  m.host = Metadata::lower_host(host);
  m.destination_port = 443;
  return m;
}

// Every test runs once per transport in the suite at the end of the file. The body sits in one
// `config()` override, while `call()` and `harness_` are inherited from the fixture.
class ApiRecords : public OpenApiTest {
 protected:
  std::string config() const override { return std::string(kConfig); }
  // The content type has to be given: curl labels `--data-binary` as form data by default, which
  // the capture endpoint answers with 415. The body is quoted because the arguments are passed as
  // one shell string.
  Reply post_json(const std::string& path, const std::string& body) const {
    return call(path, "-X POST -H 'Content-Type: application/json' --data-binary " + shell_quote(body));
  }
};

TEST_P(ApiRecords, EmptySnapshotAndExport) {
  Reply r = call("/request-records");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // `regex_match` has to cover the whole body, so the key order is fixed and an extra field fails
  // the test. Only the time and the history limit are left open.
  EXPECT_TRUE(std::regex_match(
      r.body, std::regex(R"(\{"updatedAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z","activeCount":0,)"
                         R"("historyLimit":\d+,"droppedRecords":0,"records":\[\]\})")))
      << r.body;
  Reply e = call("/request-records/export");
  EXPECT_EQ(e.status, 200);
  // The doubled backslashes match the two characters `\n` as JSON escapes them, not real line
  // breaks.
  EXPECT_TRUE(std::regex_match(e.body, std::regex(R"(\{"text":"Veltrip request records\\nupdated=\S+ active=0 )"
                                                  R"(records=0 dropped=0\\nNo request records.\\n"\})")))
      << e.body;
}

TEST_P(ApiRecords, CaptureSwitchAndStatus) {
  // These are the running server's own statistics, so a switch made over HTTP shows up here at
  // once and can be checked from both sides.
  auto stats = harness_.shared()->tunnel->statistics();
  const std::string started = stats->start_time();
  // Builds the whole expected status document. Only `captureEnabled` varies: `enabled` stays false
  // and the address empty even while capture is on.
  auto status = [&](bool capture) {
    return std::string(R"({"enabled":false,"address":"","path":"/request-records/stream","captureEnabled":)") +
           (capture ? "true" : "false") + R"(,"connectionStartedAt":")" + started + "\"}";
  };
  EXPECT_EQ(call("/request-records/stream/status").body, status(false));

  struct Case {
    std::string body;
    int code;
    std::string reply;  // empty: the status
  };
  // The order matters: the first row turns capture on and nothing after it turns it off. Unknown
  // keys are ignored, well-formed JSON of the wrong shape gives 422, and JSON that doesn't parse
  // gives 400.
  const Case cases[] = {
      {R"({"enabled":true})", 200, ""},
      {R"({"enabled":true,"other":1})", 200, ""},
      {"{}", 422, "Failed to deserialize the JSON body into the target type: missing field `enabled`"},
      {R"({"enabled":"yes"})", 422, ""},
      {"[true]", 422, ""},
      {"{", 400, ""},
  };
  for (const auto& c : cases) {
    Reply r = post_json("/request-records/capture", c.body);
    EXPECT_EQ(r.status, c.code) << c.body;
    if (c.code == 200) EXPECT_EQ(r.body, status(true)) << c.body;
    if (!c.reply.empty()) EXPECT_EQ(r.body, c.reply) << c.body;
  }
  // Still on after the four refused bodies, so a refusal leaves the switch as it was.
  EXPECT_TRUE(stats->request_record_capture_enabled());
  EXPECT_EQ(call("/request-records/capture", "-X POST --data-binary '{\"enabled\":false}'").status, 415);
  Reply off = post_json("/request-records/capture", R"({"enabled":false})");
  EXPECT_EQ(off.body, status(false));
  EXPECT_FALSE(stats->request_record_capture_enabled());
}

TEST_P(ApiRecords, ClosedRecordsAndTheHistoryBound) {
  auto stats = harness_.shared()->tunnel->statistics();
  // A bound of 2 lets three closed records push one out. The counts below depend on it, hence the
  // ASSERT.
  ASSERT_TRUE(stats->set_request_record_history_limit(2).has_value());
  // Capture off: a closed connection leaves nothing.
  stats->close_connection(stats->track_connection_with_state(tcp_to("gone.test"), "MATCH", "", {"DIRECT"}).id);
  EXPECT_NE(call("/request-records").body.find(R"("records":[])"), std::string::npos);

  ASSERT_EQ(post_json("/request-records/capture", R"({"enabled":true})").status, 200);
  auto a = stats->track_connection_with_state(tcp_to("a.test"), "DOMAIN", "a.test", {"DIRECT"});
  // Written straight into the connection's live state; the closed record must still report these
  // 12 bytes.
  a.state->upload = 12;
  const std::string active = call("/request-records").body;
  const std::string a_id = a.id.to_string();
  EXPECT_NE(active.find(R"("activeCount":1,)"), std::string::npos) << active;
  // The sequence is 2 because gone.test used up number 1 although capture was off and no record
  // was kept.
  EXPECT_NE(active.find(R"({"sequence":2,"id":")" + a_id + R"(","status":"active","target":"a.test")"),
            std::string::npos)
      << active;
  // Closing keeps the sequence and the id and changes the status, so the same connection can be
  // found again.
  stats->close_connection(a.id);
  const std::string closed = call("/request-records").body;
  EXPECT_NE(closed.find(R"({"sequence":2,"id":")" + a_id + R"(","status":"closed")"), std::string::npos) << closed;
  EXPECT_NE(closed.find(R"("upload":12,)"), std::string::npos) << closed;
  EXPECT_NE(closed.find(R"(,"end":")"), std::string::npos) << closed;
  EXPECT_NE(closed.find(R"("remoteDestination":"",)"), std::string::npos) << closed;
  EXPECT_NE(closed.find(R"("providerChains":[],)"), std::string::npos) << closed;
  // An unset uid is left out altogether, unlike the empty remote destination and provider chains,
  // which are still written.
  EXPECT_EQ(closed.find(R"("uid")"), std::string::npos) << closed;

  // With a.test already closed, b.test (sequence 3) and c.test (sequence 4) make three records for
  // a bound of 2. One is dropped; gone.test was never recorded and doesn't count.
  for (const char* host : {"b.test", "c.test"}) {
    stats->close_connection(stats->track_connection_with_state(tcp_to(host), "MATCH", "", {"DIRECT"}).id);
  }
  const std::string bounded = call("/request-records").body;
  EXPECT_NE(bounded.find(R"("historyLimit":2,"droppedRecords":1,)"), std::string::npos) << bounded;
  // Highest sequence first; a.test fell out.
  const auto c_at = bounded.find(R"("target":"c.test")");
  const auto b_at = bounded.find(R"("target":"b.test")");
  EXPECT_NE(c_at, std::string::npos);
  EXPECT_LT(c_at, b_at);
  EXPECT_EQ(bounded.find("a.test"), std::string::npos) << bounded;
}

INSTANTIATE_TEST_SUITE_P(Transports, ApiRecords, ::testing::Values(Transport::Tcp, Transport::Pipe),
                         [](const auto& info) { return transport_name(info.param); });

}  // namespace
}  // namespace quarn::api::testing
