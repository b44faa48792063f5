// The live-data streams end to end, over loopback TCP and the Unix socket,
// with and without a secret: python3-websockets clients (the token in the
// query) and curl for the chunked form and the handshake refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/stream.h"
#include "config/json_codec.h"
#include "tests/api/api_fixture.h"
#include "tests/api/ws_client.h"
#include "tests/support/peer_process.h"

namespace quarn::api::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSecret = "str3am-secret";

constexpr std::string_view kConfig = R"(mode: rule
log-level: info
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

LogMessage log_message(LogLevel type, std::string payload) {
  LogMessage m;
  m.type = type;
  m.payload = std::move(payload);
  m.time = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  return m;
}

class ApiStreams : public ::testing::TestWithParam<Setup> {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_PROGRAM("/usr/bin/curl");
    QUARN_REQUIRE_PYTHON_MODULE("websockets");
    harness_.start(std::string(kConfig), GetParam().with_secret ? std::string(kSecret) : "");
    ASSERT_FALSE(HasFatalFailure());
  }
  void TearDown() override { harness_.stop(); }

  bool secret() const { return GetParam().with_secret; }
  // The stream path with the token in the query when a secret is set.
  std::string target(const std::string& path, const std::string& query = "") const {
    std::string q = query;
    if (secret()) q += std::string(q.empty() ? "" : "&") + "token=" + std::string(kSecret);
    return q.empty() ? path : path + "?" + q;
  }
  std::string bearer() const {
    return secret() ? "-H " + shell_quote("Authorization: Bearer " + std::string(kSecret)) : "";
  }
  WsClient ws(const std::string& path_and_query, int count, const std::vector<std::string>& headers = {},
              bool from_connect = false) const {
    return WsClient(harness_, GetParam().transport, path_and_query, headers, count, from_connect);
  }
  Reply call(const std::string& path, const std::string& args = "") const {
    return harness_.curl(GetParam().transport, path, args);
  }
  // Waits until `n` receivers follow the log broadcast.
  bool wait_log_receivers(std::size_t n) const {
    return test_support::wait_until([&] { return harness_.logs()->receiver_count() == n; }, 15s);
  }

  ApiServerHarness harness_;
};

TEST_P(ApiStreams, LogsPerClientThreshold) {
  // One client by the query token, one by the header (when a secret is set).
  WsClient warn = ws(target("/logs", "level=WARNING"), 2);
  std::vector<std::string> header;
  if (secret()) header.push_back("Authorization: Bearer " + std::string(kSecret));
  WsClient debug = ws("/logs?level=debug", 4, header);
  ASSERT_TRUE(warn.wait_open());
  ASSERT_TRUE(debug.wait_open());
  ASSERT_TRUE(wait_log_receivers(2));

  const LogMessage sent[] = {log_message(LogLevel::Debug, "d"), log_message(LogLevel::Info, "i"),
                             log_message(LogLevel::Warning, "w\"q"), log_message(LogLevel::Error, "e")};
  for (const auto& m : sent) harness_.logs()->send(m);
  ASSERT_TRUE(warn.wait_done());
  ASSERT_TRUE(debug.wait_done());
  EXPECT_EQ(warn.texts(), (std::vector<std::string>{to_json(sent[2]), to_json(sent[3])}));
  EXPECT_EQ(debug.texts(),
            (std::vector<std::string>{to_json(sent[0]), to_json(sent[1]), to_json(sent[2]), to_json(sent[3])}));
  EXPECT_EQ(warn.texts()[0], R"({"type":"warning","payload":"w\"q","time":"2023-11-14T22:13:20Z"})");
  // The clients are gone: their receivers with them.
  EXPECT_TRUE(wait_log_receivers(0));
}

// The most payload the kernel may hold for one loopback TCP connection
// whose reader reads nothing and whose receive buffer is tiny: the send
// buffer's autotuning limit, in MiB, rounded up.
int loopback_send_buffer_mib() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  long min = 0, def = 0, max = 4 << 20;
  in >> min >> def >> max;
  return static_cast<int>((std::max(max, def) + (1 << 20) - 1) >> 20);
}

// A chunked /logs client that stops reading: 1 MB messages, more than
// every socket buffer holds, block the stream, then 300 short ones
// overflow the channel. Once the client reads again it gets the rest of
// what it had taken, a lag notice with the number lost, then the 128
// messages held, oldest first. Where the writer was still draining fillers
// while the short ones went out it may lag more than once; every notice
// must then count exactly the messages skipped.
TEST_P(ApiStreams, ChunkedLogsClientThatStopsReadingGetsALagNotice) {
  const std::string resume = (harness_.dir() / "resume").string();
  const std::string out = (harness_.dir() / "slow.out").string();
  std::vector<std::string> args = {"python3", QUARN_API_SLOW_READER};
  if (GetParam().transport == Transport::Tcp) {
    args.insert(args.end(), {"--tcp", std::to_string(harness_.port())});
  } else {
    args.insert(args.end(), {"--unix", harness_.pipe()});
  }
  args.insert(args.end(), {target("/logs", "level=debug"), "--resume", resume, "--last", "#299 "});
  test_support::PeerProcess reader("/usr/bin/python3", args, out);
  auto lines = [&] {
    std::ifstream in(out);
    std::vector<std::string> v;
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  };
  ASSERT_TRUE(test_support::wait_until([&] { return !lines().empty(); }, 15s));
  ASSERT_EQ(lines().at(0), "head 200");
  ASSERT_TRUE(wait_log_receivers(1));
  const int fillers = std::max(12, loopback_send_buffer_mib() + 4);
  for (int i = 0; i < fillers; ++i) harness_.logs()->send(log_message(LogLevel::Debug, std::string(1 << 20, 'f')));
  constexpr int kSent = 300;
  for (int i = 0; i < kSent; ++i) harness_.logs()->send(log_message(LogLevel::Debug, "#" + std::to_string(i) + " "));
  std::ofstream(resume) << "";
  ASSERT_TRUE(test_support::wait_until([&] { return !lines().empty() && lines().back() == "done"; }, 60s))
      << (lines().empty() ? "" : lines().back());

  // Walk the channel's sequence: fillers are 0..fillers-1, "#i" is
  // fillers + i; a notice skips exactly the number it names.
  const std::uint64_t total = static_cast<std::uint64_t>(fillers) + kSent;
  std::uint64_t pos = 0;
  std::vector<std::uint64_t> notices;
  std::size_t after_last_notice = 0;
  const std::string marker = R"("payload":")";
  for (const auto& l : lines()) {
    if (l.starts_with(R"({"missed":)")) {
      const auto comma = l.find(',');
      ASSERT_EQ(l.substr(comma), R"(,"type":"lagged"})");
      notices.push_back(std::stoull(l.substr(10, comma - 10)));
      ASSERT_GT(notices.back(), 0u);
      pos += notices.back();
      after_last_notice = 0;
      continue;
    }
    const auto at = l.find(marker);
    if (at == std::string::npos) continue;
    const char first = l.at(at + marker.size());
    if (first == 'f') {
      ASSERT_LT(pos, static_cast<std::uint64_t>(fillers)) << "a filler after the short messages began";
    } else {
      ASSERT_EQ(first, '#') << l;
      ASSERT_EQ(fillers + std::stoull(l.substr(at + marker.size() + 1)), pos) << "out of sequence: " << l;
    }
    ++pos;
    ++after_last_notice;
  }
  EXPECT_EQ(pos, total);
  // The stream blocked with more than a channel's worth still to come: it
  // lagged, and the last notice left it the messages the channel held.
  ASSERT_GE(notices.size(), 1u);
  EXPECT_GE(after_last_notice, kLogBroadcastCapacity);
}

TEST_P(ApiStreams, StreamAuthentication) {
  struct Case {
    std::string target;
    std::vector<std::string> headers;
    bool passes_with_secret;
  };
  const std::string s(kSecret);
  const Case cases[] = {
      {"/logs", {}, false},
      {"/logs?token=wrong", {}, false},
      {"/logs?token=" + s, {"Authorization: Bearer wrong"}, false},
      {"/logs?token=" + s, {"Authorization: Basic abc"}, true},
      {"/logs?level=debug&token=" + s, {}, true},
      {"/traffic", {"Authorization: Bearer " + s}, true},
  };
  for (const auto& c : cases) {
    WsClient client = ws(c.target, 1, c.headers);
    ASSERT_TRUE(client.wait_open()) << c.target;
    const bool passes = !secret() || c.passes_with_secret;
    EXPECT_EQ(client.lines().at(0), passes ? "open" : "refused 401") << c.target;
  }
}

TEST_P(ApiStreams, HandshakeRefusals) {
  const std::string upgrade = " -H 'Connection: Upgrade' -H 'Upgrade: websocket'";
  struct Case {
    std::string path;
    std::string args;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/traffic", upgrade + " -H 'Sec-WebSocket-Version: 13'", 400, "`Sec-WebSocket-Key` header missing"},
      {"/traffic", upgrade + " -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=='", 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {"/logs", " -H 'Upgrade: websocket'", 400, "Connection header did not include 'upgrade'"},
      {"/memory", "", 400, "Connection header did not include 'upgrade'"},
      {"/memory", " -I", 405, "Request method must be `GET`"},
      {"/latency", upgrade + " -H 'Sec-WebSocket-Version: 13' -H 'Sec-WebSocket-Key: a' -0", 426,
       "WebSocket request couldn't be upgraded since no upgrade state was present"},
      {"/logs", " -H 'Upgrade: websocket' -H 'Upgrade: h2c'", 400, "Connection header did not include 'upgrade'"},
      {"/logs", "", 400, "Failed to deserialize query string: duplicate field `level`"},
      {"/connections", "", 400, "Failed to deserialize query string: invalid digit found in string"},
      {"/connections", "", 400, "Failed to deserialize query string: invalid digit found in string"},
  };
  const std::string queries[] = {"", "", "", "", "", "", "", "level=info&level=debug", "interval=abc",
                                 "interval=-5"};
  int i = 0;
  for (const auto& c : cases) {
    Reply r = call(target(c.path, queries[i++]), bearer() + c.args);
    EXPECT_EQ(r.status, c.status) << c.path << c.args;
    if (c.args.find("-I") == std::string::npos) EXPECT_EQ(r.body, c.body) << c.path << c.args;
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  }
}

// The newline-ended documents of a chunked body (a document still coming
// is not counted).
std::vector<std::string> whole_lines(const std::string& body) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t nl; (nl = body.find('\n', at)) != std::string::npos; at = nl + 1) {
    out.push_back(body.substr(at, nl - at));
  }
  return out;
}

// The counters of a /traffic document in the order of its keys.
constexpr const char* kTrafficKeys[] = {"up",      "down",          "upTotal",        "downTotal",
                                        "directUp", "directDown", "directUpTotal", "directDownTotal"};
std::vector<std::uint64_t> traffic_counters(const std::string& doc) {
  std::vector<std::uint64_t> out;
  auto parsed = config::json::parse(doc);
  if (!parsed) return out;
  for (const char* key : kTrafficKeys) {
    const auto* node = parsed->find(key);
    out.push_back(node ? node->as_u64().value_or(~0ULL) : ~0ULL);
  }
  return out;
}

TEST_P(ApiStreams, TrafficChunkedAndOverWebsocket) {
  // "websocket, h2c" is no WebSocket request: a chunked stream. Its first
  // document comes a second after the request is answered, then one each
  // second: at no time since curl started are there more documents than
  // whole seconds passed.
  std::vector<std::string> args = {"-H", "Upgrade: websocket, h2c"};
  if (secret()) args.insert(args.end(), {"-H", "Authorization: Bearer " + std::string(kSecret)});
  StreamingCurl curl(harness_, GetParam().transport, target("/traffic"), args);
  std::string excess;
  const auto count = [](const std::string& body) { return whole_lines(body).size(); };
  const auto at_most = [](auto elapsed) { return static_cast<std::size_t>(elapsed / 1s); };
  ASSERT_TRUE(curl.follow(count, 2, at_most, excess)) << curl.reply().body;
  curl.stop();
  EXPECT_EQ(excess, "");
  const Reply chunked = curl.reply();
  EXPECT_EQ(chunked.status, 200);
  EXPECT_EQ(chunked.header("content-type"), "application/json");
  EXPECT_EQ(chunked.header("transfer-encoding"), "chunked");
  const std::vector<std::string> docs = whole_lines(chunked.body);
  ASSERT_GE(docs.size(), 2u) << chunked.body;
  EXPECT_TRUE(docs[0].starts_with(R"({"up":0,"down":0,"upTotal":0,"downTotal":0,"directUp":0,"directDown":0,)"
                                  R"("directUpTotal":0,"directDownTotal":0,"memory":)"))
      << docs[0];

  // Over a WebSocket, with traffic counted after the start: each document
  // gives the rates since the one before (the first: since the request)
  // and the totals, document k no sooner than k + 1 seconds after the
  // connect. Read until the traffic shows in the totals, and one more.
  auto stats = harness_.shared()->tunnel->statistics();
  WsClient client = ws(target("/traffic"), 0, {}, true);
  ASSERT_TRUE(client.wait_open());
  stats->add_upload(1000, true);
  stats->add_download(300, false);
  const std::vector<std::uint64_t> totals = {1000, 300, 1000, 0};  // up, down, directUp, directDown
  auto reached = [&](const std::vector<std::uint64_t>& c) {
    return c.size() == 8 && c[2] == totals[0] && c[3] == totals[1] && c[6] == totals[2] && c[7] == totals[3];
  };
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        const auto got = client.messages();
        for (std::size_t i = 0; i + 1 < got.size(); ++i) {
          if (reached(traffic_counters(got[i].second))) return true;
        }
        return false;
      },
      20s));
  const auto got = client.messages();
  std::vector<std::uint64_t> before(8, 0);
  std::size_t first_full = got.size();
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(got[i].second);
    EXPECT_GE(got[i].first, static_cast<long>(i + 1) * 1000) << i;
    const auto c = traffic_counters(got[i].second);
    ASSERT_EQ(c.size(), 8u);
    for (std::size_t k : {0, 1, 4, 5}) EXPECT_EQ(c[k], c[k + 2] - before[k + 2]) << kTrafficKeys[k];
    for (std::size_t k : {2, 3, 6, 7}) EXPECT_GE(c[k], before[k]) << kTrafficKeys[k];
    if (first_full == got.size() && reached(c)) first_full = i;
    before = c;
  }
  ASSERT_LT(first_full + 1, got.size());
  EXPECT_TRUE(got[first_full + 1].second.starts_with(R"({"up":0,"down":0,"upTotal":1000,"downTotal":300,)"))
      << got[first_full + 1].second;
  // Nothing else was counted: the totals went from nothing to these.
  EXPECT_EQ(before[2], totals[0]);
  EXPECT_EQ(before[3], totals[1]);
}

TEST_P(ApiStreams, MemoryFeedSharedAndRestarted) {
  {
    // a follows the feed (it would take 30 samples; it is dropped sooner).
    WsClient a = ws(target("/memory"), 30);
    ASSERT_TRUE(a.wait_line([](const std::string& l) { return l.find('\t') != std::string::npos; }));
    // b joins while a follows the feed: its sample is a later one that a
    // gets too, not a fresh one of its own.
    WsClient b = ws(target("/memory"), 1);
    ASSERT_TRUE(b.wait_done());
    ASSERT_EQ(b.texts().size(), 1u);
    const std::string sample = b.texts()[0];
    ASSERT_TRUE(a.wait_line([&](const std::string& l) {
      const auto tab = l.find('\t');
      return tab != std::string::npos && l.substr(tab + 1) == sample;
    })) << sample;
    const auto texts = a.texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_NE(std::find(texts.begin() + 1, texts.end(), sample), texts.end()) << sample;
    for (const auto& t : texts) {
      EXPECT_TRUE(t.starts_with(R"({"inuse":)") && t.ends_with(R"(,"oslimit":0})")) << t;
      EXPECT_NE(t, R"({"inuse":0,"oslimit":0})");
    }
  }
  // With every client gone the feed ends at its next tick...
  EXPECT_TRUE(test_support::wait_until([] { return !memory_feed_running(); }, 5s));
  // ...and the next client starts a new one whose first sample comes at
  // once: before the feed's next tick, a second later.
  WsClient c = ws(target("/memory"), 1);
  ASSERT_TRUE(c.wait_done());
  ASSERT_EQ(c.messages().size(), 1u);
  EXPECT_LT(c.messages()[0].first, 1000);
}

TEST_P(ApiStreams, LatencyArrayThenLiveEvents) {
  Reply empty = call(target("/latency"), bearer());
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]");
  EXPECT_EQ(empty.header("content-type"), "application/json");

  const std::string first = harness_.hub()->record("proxy_delay", "", "a", "http://t/", 120, "");
  WsClient client = ws(target("/latency"), 2);
  ASSERT_TRUE(client.wait_line([](const std::string& l) { return l.find('\t') != std::string::npos; }));
  const std::string second = harness_.hub()->record("proxy_delay", "", "b", "http://t/", 0, "timeout");
  ASSERT_TRUE(client.wait_done());
  EXPECT_EQ(client.texts(), (std::vector<std::string>{"[" + first + "]", second}));
  EXPECT_EQ(call(target("/latency"), bearer()).body, "[" + first + "," + second + "]");
}

TEST_P(ApiStreams, ConnectionsSnapshotsAndIntervals) {
  Reply once = call(target("/connections"), bearer());
  EXPECT_EQ(once.status, 200);
  EXPECT_EQ(once.body, R"({"uploadTotal":0,"downloadTotal":0,"memory":0,"connections":[]})");

  // Two snapshots at once, then one per interval. With an interval of a
  // minute both are there long before it would pass...
  WsClient both = ws(target("/connections", "interval=60000"), 2);
  ASSERT_TRUE(both.wait_done());
  ASSERT_EQ(both.messages().size(), 2u) << both.lines().back();
  for (const auto& [t, m] : both.messages()) EXPECT_EQ(m, once.body);
  // ...and with 100 ms each later one comes no sooner than its interval
  // after the connect, the 25 of them long before the 20 s that the
  // default interval of a second would take.
  constexpr int kCount = 25;
  constexpr long kIntervalMs = 100;
  WsClient paced = ws(target("/connections", "interval=" + std::to_string(kIntervalMs)), kCount, {}, true);
  ASSERT_TRUE(paced.wait_done());
  const auto got = paced.messages();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount)) << paced.lines().back();
  for (std::size_t i = 2; i < got.size(); ++i) {
    EXPECT_GE(got[i].first, static_cast<long>(i - 1) * kIntervalMs) << i;
  }
  for (const auto& [t, m] : got) EXPECT_EQ(m, once.body);

  struct Case {
    std::string path;
    int status;
  };
  const Case deletes[] = {
      {"/connections", 204},
      {"/connections/00000000-0000-0000-0000-000000000000", 204},
      {"/connections/%7B00000000-0000-0000-0000-000000000000%7D", 204},
      {"/connections/00000000000000000000000000000000", 204},
      {"/connections/urn:uuid:00000000-0000-0000-0000-000000000000", 204},
      {"/connections/not-a-uuid", 400},
  };
  for (const auto& d : deletes) {
    Reply r = call(d.path, bearer() + " -X DELETE");
    EXPECT_EQ(r.status, d.status) << d.path;
    EXPECT_EQ(r.body, "") << d.path;
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, ApiStreams,
                         ::testing::Values(Setup{Transport::Tcp, false}, Setup{Transport::Tcp, true},
                                           Setup{Transport::Pipe, false}, Setup{Transport::Pipe, true}),
                         setup_name);

}  // namespace
}  // namespace quarn::api::testing
