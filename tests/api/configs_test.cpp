// The configuration endpoints end to end with curl: GET /configs as the
// measure of every PATCH, the replace endpoint's refusals and its rebuild,
// the save, and the DNS endpoints against dnsmasq.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/base64.h"
#include "config/json_codec.h"
#include "config/raw_dns.h"
#include "tests/api/api_fixture.h"
#include "tests/dns/dns_peers.h"
#include "tests/support/files.h"

namespace quarn::api::testing {
namespace {

constexpr std::string_view kMinimal = "rules:\n  - MATCH,DIRECT\n";
// GET /configs shows these seven keys even when the document sets none of them; others appear once
// they are set. Bodies are compared as exact text, so the key order counts too.
constexpr std::string_view kSevenKeys =
    R"({"mode":"rule","allow-lan":false,"ipv6":false,"tcp-concurrent":false,"unified-delay":true,)"
    R"("find-process-mode":"strict","log-level":"info"})";

std::string read_file(const std::filesystem::path& p) {
  return quarn::test_support::slurp_file(p);
}

// SetUp starts no server, because the tests need different documents and a TUN controller has to
// be set before start(). Each test runs once for each transport.
class ApiConfigs : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override { QUARN_REQUIRE_PROGRAM("/usr/bin/curl"); }
  void TearDown() override { harness_.stop(); }

  // args goes into a command line as it stands, so callers quote any part that the shell could
  // change.
  Reply call(const std::string& path, const std::string& args = "") const {
    return harness_.curl(GetParam(), path, args);
  }
  // curl would otherwise label the body as a form, so the content type is given. --data-binary
  // sends the text unchanged, but a body starting with @ would be taken as a file name.
  Reply patch(const std::string& body) const {
    return call("/configs", "-X PATCH -H 'Content-Type: application/json' --data-binary " + shell_quote(body));
  }
  Reply put(const std::string& body, const std::string& query = "") const {
    return call("/configs" + query, "-X PUT -H 'Content-Type: application/json' --data-binary " + shell_quote(body));
  }
  // Base64 has no quotes, backslashes or line breaks, so any YAML fits into the JSON string
  // without escaping.
  Reply put_yaml(const std::string& yaml, const std::string& query = "") const {
    return put(R"({"payload":")" + base64_encode(yaml) + R"("})", query);
  }
  std::string configs() const { return call("/configs").body; }

  ApiServerHarness harness_;
};

TEST_P(ApiConfigs, ReadShowsTheDocument) {
  harness_.start(std::string(kMinimal), "");
  EXPECT_EQ(configs(), kSevenKeys);
  harness_.stop();

  // The second document shows that reading does not normalise: DEBUG and Always come back as
  // written, whereas a PATCH stores lower case. The keys follow the writer's order, so mixed-port
  // comes before socks-port although the document has them the other way round. The secret and the
  // rules do not appear.
  harness_.start(
      "mode: global\nlog-level: DEBUG\nfind-process-mode: Always\nunified-delay: false\nsocks-port: 17004\nmixed-port: 17003\n"
      "secret: ''\ntun: {}\ninterface-name: eth9\ndial-timeout-ms: 1500\n"
      "tcp: {direct-nodelay: true}\nrules:\n  - MATCH,DIRECT\n",
      "");
  EXPECT_EQ(configs(),
            R"({"mode":"global","allow-lan":false,"ipv6":false,"tcp-concurrent":false,"unified-delay":false,)"
            R"("find-process-mode":"Always","log-level":"DEBUG","mixed-port":17003,"socks-port":17004,"tun":{},)"
            R"("interface-name":"eth9","dial-timeout-ms":1500,"tcp":{"direct-nodelay":true}})");
}

// The cases run in order against one server and build on each other: a value set by one case is
// still there in the next. Inserting or moving a case therefore changes what the later ones must
// expect.
TEST_P(ApiConfigs, PatchTable) {
  harness_.start(std::string(kMinimal), "");
  struct Case {
    std::string body;
    int status;
    std::string reply;    // exact body, when not empty
    std::string configs;  // exact GET /configs afterwards
  };
  const std::string base = std::string(kSevenKeys);
  // The dns section as its writer writes it: every key, null when absent.
  config::RawDns dns;
  // The patch in the table sends only cache-size, but the stored section is written with all its
  // keys, so the expected text comes from the same serialiser.
  dns.cache_size = 4096;
  const std::string dns_json = config::json::to_compact(dns.serialize());
  // Starts from the seven default keys each time, not from the previous case. The text to replace
  // must occur in them, since std::string::replace throws when find returns npos. They hold a
  // single closing brace, so replacing "}" with a new key and "}" appends that key at the end.
  auto with = [&](std::string_view replace_from, std::string_view to) {
    std::string s = base;
    s.replace(s.find(replace_from), replace_from.size(), to);
    return s;
  };
  // Spaces around log-level and find-process-mode are trimmed, but "global " is refused as a mode.
  // A null memory-valve passes while false is refused, ahead of the bad mode beside it. A tcp
  // patch replaces the stored section: after {"linux-direct-splice":"off"} the poll budget is
  // gone. Refused values give 400, restart-required ones 409, wrong types and unknown keys 422. An
  // empty configs field means that the document must be the same as after the case before.
  const Case cases[] = {
      {"{}", 204, "", base},
      {R"({"mode":"GLOBAL"})", 204, "", with(R"("mode":"rule")", R"("mode":"global")")},
      {R"({"mode":"global "})", 400, "", with(R"("mode":"rule")", R"("mode":"global")")},
      {R"({"mode":"rule","log-level":" WARN "})", 204, "", with(R"("log-level":"info")", R"("log-level":"warning")")},
      {R"({"log-level":"verbose"})", 400, "", with(R"("log-level":"info")", R"("log-level":"warning")")},
      {R"({"log-level":"off","find-process-mode":" Always "})", 204, "",
       with(R"("find-process-mode":"strict","log-level":"info")", R"("find-process-mode":"always","log-level":"silent")")},
      {R"({"find-process-mode":"Sometimes"})", 400,
       R"({"message":"find-process-mode must be one of strict, always, or off; got 'sometimes'"})", ""},
      {R"({"memory-valve":false,"mode":"bad"})", 400,
       R"({"message":"memory-valve was removed because in-process engine recycle increases iOS footprint"})", ""},
      {R"({"memory-valve":null,"find-process-mode":"","log-level":"info"})", 204, "", base},
      {R"({"dns":{"cache-size":4096}})", 204, "", with("}", R"(,"dns":)" + dns_json + "}")},
      {R"({"tcp":{"linux-direct-splice":"download","linux-direct-splice-poll-budget-kib":64}})", 204, "",
       with("}", R"(,"tcp":{"linux-direct-splice":"download","linux-direct-splice-poll-budget-kib":64},"dns":)" +
                     dns_json + "}")},
      {R"({"tcp":{"linux-direct-splice":"OFF"}})", 400,
       R"({"message":"tcp.linux-direct-splice must be off, bidirectional, or download"})", ""},
      {R"({"tcp":{"linux-direct-splice":"off"}})", 204, "",
       with("}", R"(,"tcp":{"linux-direct-splice":"off"},"dns":)" + dns_json + "}")},
      {R"({"healthcheck":{"max-concurrent-groups":8}})", 400,
       R"({"message":"healthcheck.max-concurrent-proxies-per-group is required"})", ""},
      {R"({"diagnostics":{"latency-history-limit":0}})", 400,
       R"({"message":"diagnostics.latency-history-limit must be between 1 and 100000"})", ""},
      {R"({"tun":{"lwip-direct-egress":true}})", 409,
       R"({"message":"tun.lwip-direct-egress is restart-required; restart QuarnCore to apply it"})", ""},
      {R"({"tun":{}})", 204, "", ""},
      {R"({"tun":{"enable":true},"mode":"direct"})", 500,
       R"({"message":"TUN mode is not available in this build yet","stage":"preflight"})", ""},
      {R"({"resources":{}})", 422, "", ""},
      {R"({"port":7890})", 422, "", ""},
      {R"(["global"])", 422, "", ""},
      {R"({"mode":)", 400, "", ""},
  };
  std::string last = base;
  for (const auto& c : cases) {
    Reply r = patch(c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    if (!c.reply.empty()) EXPECT_EQ(r.body, c.reply) << c.body;
    // This picks the refusals of "global " and "verbose", which have neither a body nor a content
    // type. The unfinished {"mode": is also a 400 without an expected reply, but it does not end
    // in a brace and so is left out.
    if (c.status == 400 && c.reply.empty() && c.body.find('{') == 0 && c.body.back() == '}') {
      EXPECT_EQ(r.body, "") << c.body;
      EXPECT_FALSE(r.has_header("content-type")) << c.body;
    }
    // last keeps the document expected so far, so a refused patch is checked for having changed
    // nothing.
    if (!c.configs.empty()) last = c.configs;
    EXPECT_EQ(configs(), last) << "after " << c.body;
  }
  // Only fragments are compared here; the wording around them is left open.
  EXPECT_NE(patch(R"(["global"])").body.find("struct UpdateConfigRequest with 15 elements"), std::string::npos);
  EXPECT_NE(patch(R"({"dns":[1]})").body.find("struct DnsTuningPatch with 7 elements"), std::string::npos);
  // A repeated key is refused even when both values are the same.
  EXPECT_NE(patch(R"({"mode":"rule","mode":"rule"})").body.find("duplicate field `mode`"), std::string::npos);
  // allow-lan is shown by GET /configs but cannot be patched.
  EXPECT_NE(patch(R"({"allow-lan":true})").body.find("unknown field `allow-lan`"), std::string::npos);
  EXPECT_EQ(harness_.shared()->tunnel->mode(), TunnelMode::Rule) << "a refused TUN apply changes nothing";
}

TEST_P(ApiConfigs, EditsSerialise) {
  harness_.start(std::string(kMinimal), "");
  // Many edits at once, each of one key: every one of them ends up in the
  // document, so none started from a copy another was still changing.
  std::vector<std::thread> clients;
  // The vector has its full size before any thread starts, so each thread writes its own element
  // and no lock is needed.
  std::vector<int> statuses(8);
  for (int i = 0; i < 8; ++i) {
    // i is captured by value, because the loop changes it while the threads run.
    clients.emplace_back([&, i] {
      // Even numbers send min-ttl values 1, 3, 5 and 7, and odd ones max-redirects 1, 3 and 5. The
      // last thread, i = 7, sends two top-level keys instead.
      const std::string body = i % 2 == 0 ? R"({"dns":{"min-ttl":)" + std::to_string(i + 1) + "}}"
                                          : R"({"downloads":{"max-redirects":)" + std::to_string(i) + "}}";
      statuses[i] = patch(i < 7 ? body : R"({"tcp-concurrent":true,"dial-timeout-ms":4321})").status;
    });
  }
  // Joining comes first: it makes the statuses readable here and ensures that all edits have been
  // answered before the document is read.
  for (auto& t : clients) t.join();
  for (int s : statuses) EXPECT_EQ(s, 204);
  const std::string now = configs();
  EXPECT_NE(now.find(R"("tcp-concurrent":true)"), std::string::npos) << now;
  EXPECT_NE(now.find(R"("dial-timeout-ms":4321)"), std::string::npos) << now;
  // Several threads set this key and the last one to arrive wins, so only its presence can be
  // checked, not its value.
  EXPECT_NE(now.find(R"("min-ttl":)"), std::string::npos) << now;
  EXPECT_NE(now.find(R"("max-redirects":)"), std::string::npos) << now;
}

// The count of applies is traced through three patches: a new mtu makes it 1, the same mtu again
// leaves it at 1, and an interface name without a tun section makes it 2, because the stored
// section is applied again with the new name.
TEST_P(ApiConfigs, InterfaceNameAppliesTheStoredTun) {
  auto tun = std::make_shared<RecordingTun>();
  harness_.set_tun(tun);
  harness_.start(std::string(kMinimal), "");
  EXPECT_EQ(patch(R"({"tun":{"mtu":1500}})").status, 204);
  EXPECT_EQ(tun->applies.load(), 1);
  EXPECT_EQ(patch(R"({"tun":{"mtu":1500}})").status, 204);
  EXPECT_EQ(tun->applies.load(), 1) << "repeating stored values applies nothing";
  EXPECT_EQ(patch(R"({"interface-name":"eth7"})").status, 204);
  EXPECT_EQ(tun->applies.load(), 2);
  EXPECT_EQ(tun->last_interface, "eth7");
  EXPECT_NE(configs().find(R"("tun":{"mtu":1500},"interface-name":"eth7")"), std::string::npos) << configs();
}

TEST_P(ApiConfigs, ReplaceTable) {
  // Changing mixed-port needs a restart, so documents meant to get past that check repeat the
  // value 0.
  const std::string doc = "mixed-port: 0\nrules:\n  - MATCH,DIRECT\n";
  harness_.start(doc, "");
  const auto fifo = harness_.dir() / "fifo.yaml";
  // Opening a FIFO for reading blocks until a writer comes, and none does here. The server has to
  // look at the file type first, or the request would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto good = harness_.dir() / "next.yaml";
  std::ofstream(good) << "mixed-port: 0\nmode: global\nrules:\n  - MATCH,DIRECT\n";
  const auto secret_file = harness_.dir() / "not-yaml.txt";
  // The first line looks like a password entry and the open bracket after it breaks the YAML, so
  // the parser fails on a file whose text must not reach the reply.
  std::ofstream(secret_file) << "root:$6$very-secret-hash:19000:0:99999:7:::\n- [\n";

  struct Case {
    std::string body;
    std::string query;
    int status;
    std::string reply;
  };
  // The bytes ff fe are valid base64 content but not UTF-8, which separates those two refusals.
  // The second port case leaves mixed-port out, and that too counts as a change from 0, so it is
  // listed with dns and port, sorted by name. The last case, a group without members, is used
  // again below by its position, so new cases belong before it.
  const Case cases[] = {
      {"{}", "", 400, R"({"message":"request body must contain 'path' or 'payload'"})"},
      {R"({"payload":"%%%"})", "", 400, R"({"message":"payload is not valid base64"})"},
      {R"({"payload":")" + base64_encode(std::string("\xff\xfe")) + R"("})", "", 400,
       R"({"message":"payload is not valid UTF-8"})"},
      {R"({"path":")" + fifo.string() + R"("})", "", 400, R"({"message":"path is not a regular file"})"},
      {R"({"path":"/dev/zero"})", "", 400, R"({"message":"path is not a regular file"})"},
      {R"({"path":")" + harness_.dir().string() + R"("})", "", 400, R"({"message":"path is not a regular file"})"},
      {R"({"payload":")" + base64_encode(std::string("mixed-port: 1\nrules: [MATCH,DIRECT]\n")) + R"("})", "", 409,
       R"({"message":"runtime reload cannot apply restart-required settings: mixed-port"})"},
      {R"({"payload":")" + base64_encode(std::string("port: 1\ndns: {enable: false}\nrules: [MATCH,DIRECT]\n")) +
           R"("})",
       "", 409, R"({"message":"runtime reload cannot apply restart-required settings: dns, mixed-port, port"})"},
      {R"({"payload":")" + base64_encode(std::string("mixed-port: 0\nmode: sideways\n")) + R"("})", "", 400,
       R"({"message":"config validation error: mode must be one of rule, global, or direct"})"},
      {R"({"payload":")" + base64_encode(std::string("mixed-port: 0\ntun: {lwip-direct-egress: true}\n")) + R"("})",
       "", 409, R"({"message":"tun.lwip-direct-egress is restart-required; restart QuarnCore to apply it"})"},
      {R"({"payload":")" + base64_encode(std::string("mixed-port: 0\nproxy-groups: [{name: g, type: select}]\n")) +
           R"("})",
       "?force=true", 400, ""},
  };
  for (const auto& c : cases) {
    Reply r = put(c.body, c.query);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    if (!c.reply.empty()) EXPECT_EQ(r.body, c.reply) << c.body;
  }
  // Only the exact spelling "true" counts as force. It earns a note in the refusal, while TRUE
  // gets the plain message.
  Reply forced = put(cases[std::size(cases) - 1].body, "?force=true");
  EXPECT_NE(forced.body.find("; force=true does not bypass semantic validation\"}"), std::string::npos) << forced.body;
  Reply not_forced = put(cases[std::size(cases) - 1].body, "?force=TRUE");
  EXPECT_EQ(not_forced.body.find("force=true"), std::string::npos) << not_forced.body;

  // A file that does not read as a configuration is not quoted back.
  Reply quoted = put(R"({"path":")" + secret_file.string() + R"("})");
  EXPECT_EQ(quoted.status, 400);
  EXPECT_EQ(quoted.body.find("secret-hash"), std::string::npos) << quoted.body;
  EXPECT_NE(quoted.body.find("config parse error: "), std::string::npos) << quoted.body;
  // Nor is a file that reads but does not validate or build: the reply
  // names the key, never the value (the file may be one the client could
  // not read itself).
  struct FileCase {
    std::string text;
    std::string reply;
  };
  // Each offending value carries the marker hunter2, so one search shows whether the reply leaks
  // it. Places in lists count from 0: the second proxy is proxies[1], and a name used twice is
  // reported at the second use, proxies[1].name.
  const FileCase file_cases[] = {
      {"mixed-port: 0\nlog-level: hunter2-loud\n",
       R"({"message":"config validation error: the file is not a valid configuration at log-level"})"},
      {"mixed-port: 0\nfind-process-mode: hunter2-mode\n",
       R"({"message":"config validation error: the file is not a valid configuration at find-process-mode"})"},
      {"mixed-port: 0\nresources: {profile: hunter2-profile}\n",
       R"({"message":"config validation error: the file is not a valid configuration at resources.profile"})"},
      {"mixed-port: 0\nproxies:\n  - {name: ok, type: socks5, server: 127.0.0.1, port: 1}\n"
       "  - {name: hunter2-name, type: hunter2-type, server: 127.0.0.1, port: 1}\n",
       R"({"message":"config validation error: the file is not a valid configuration at proxies[1]"})"},
      {"mixed-port: 0\nproxies:\n  - {name: hunter2-twice, type: socks5, server: 127.0.0.1, port: 1}\n"
       "  - {name: hunter2-twice, type: socks5, server: 127.0.0.1, port: 2}\n",
       R"({"message":"config validation error: the file is not a valid configuration at proxies[1].name"})"},
      {"mixed-port: 0\nproxy-groups:\n  - {name: hunter2-group, type: hunter2-kind, proxies: [DIRECT]}\n",
       R"({"message":"config validation error: the file is not a valid configuration at proxy-groups[0]"})"},
  };
  const auto root_only = harness_.dir() / "root-only.yaml";
  for (const auto& c : file_cases) {
    // The same file is rewritten for each case, and the temporary stream closes it before the
    // request is sent.
    std::ofstream(root_only, std::ios::trunc) << c.text;
    ASSERT_EQ(::chmod(root_only.c_str(), 0600), 0);
    Reply r = put(R"({"path":")" + root_only.string() + R"("})");
    EXPECT_EQ(r.status, 400) << c.text;
    EXPECT_EQ(r.body, c.reply) << c.text;
    EXPECT_EQ(r.body.find("hunter2"), std::string::npos) << r.body;
    // The same text as a payload is the client's own: it is quoted.
    Reply own = put_yaml(c.text);
    EXPECT_EQ(own.status, 400) << c.text;
    EXPECT_NE(own.body.find("hunter2"), std::string::npos) << own.body;
  }
  // A file over 16 MiB is refused before it is read.
  const auto huge = harness_.dir() / "huge.yaml";
  {
    // The block closes the stream, so the text is written out before resize_file changes the
    // length.
    std::ofstream out(huge, std::ios::binary);
    out << "rules: [MATCH,DIRECT]\n";
  }
  // resize_file pads with zero bytes. The length is 16777217, one byte over the limit; the next
  // resize brings it to exactly 16777216.
  std::filesystem::resize_file(huge, 16 * 1024 * 1024 + 1);
  Reply too_big = put(R"({"path":")" + huge.string() + R"("})");
  EXPECT_EQ(too_big.status, 400);
  EXPECT_EQ(too_big.body, R"({"message":"file is larger than 16777216 bytes"})");
  std::filesystem::resize_file(huge, 16 * 1024 * 1024);
  Reply at_limit = put(R"({"path":")" + huge.string() + R"("})");
  // At the limit only the size refusal is ruled out. Nothing is asserted about how the zero
  // padding reads as YAML.
  EXPECT_NE(at_limit.body, R"({"message":"file is larger than 16777216 bytes"})") << at_limit.body;
  // An empty payload still counts as given: it gets as far as the parser instead of being refused
  // as missing.
  Reply empty = put_yaml("");
  EXPECT_EQ(empty.status, 400) << empty.body;
  EXPECT_EQ(empty.body.rfind(R"({"message":"config parse error: )", 0), 0u) << empty.body;

  // Path and payload: the file wins.
  Reply both = put(R"({"path":")" + good.string() + R"(","payload":"%%%"})");
  // The payload here is not valid base64, so a 204 shows that it was not even decoded once a path
  // was present.
  EXPECT_EQ(both.status, 204) << both.body;
  EXPECT_EQ(harness_.shared()->tunnel->mode(), TunnelMode::Global);
  EXPECT_EQ(put_yaml(doc).status, 204);
  // The document sets no mode, so the return from Global to Rule shows that a PUT replaces the old
  // settings and does not merge into them.
  EXPECT_EQ(harness_.shared()->tunnel->mode(), TunnelMode::Rule);
  EXPECT_EQ(read_file(harness_.config_path()), doc) << "only the save writes the file";
}

TEST_P(ApiConfigs, SaveWritesTheDocument) {
  harness_.start(std::string(kMinimal), "");
  ASSERT_EQ(patch(R"({"log-level":"warn"})").status, 204);
  // The body is not JSON and the save still succeeds, so its content plays no part.
  Reply saved = call("/api/config/save", "-X POST --data-binary 'anything'");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, R"({"message":"config saved"})");
  const std::string text = read_file(harness_.config_path());
  EXPECT_NE(text.find("log-level: warning"), std::string::npos) << text;
  // The saved text has to be readable by the configuration's own parser, not just contain the
  // expected line.
  auto again = config::RawConfig::deserialize_text(text);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->log_level, "warning");
  EXPECT_EQ(call("/api/config/save", "-X POST").status, 200);
  // Saving twice without an edit must give the same bytes.
  EXPECT_EQ(read_file(harness_.config_path()), text);
}

// A TUN controller whose apply fails as a task (it throws), or waits until
// the test lets it go on.
class StagedTun final : public TunConfigController {
 public:
  // This one is not staged: it runs the starter if there is one and succeeds at once, so that only
  // apply() fails or waits.
  Task<Result<void, std::string>> apply_config(std::optional<config::RawTun>, std::optional<std::string>,
                                               HealthCheckStarter starter) override {
    if (starter) starter();
    co_return Result<void, std::string>{};
  }
  // entered is set before the throw or the wait, so a test can tell that the edit has got this
  // far. As this is a coroutine, the exception reaches whoever awaits the task and not the code
  // that merely calls apply().
  Task<Result<void, std::string>> apply(config::RawTun, std::optional<std::string>) override {
    entered.store(true);
    if (throws) throw std::runtime_error("device vanished");
    // The peer's own pace: checked every few milliseconds on its loop.
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    // Awaiting the timer gives the loop back between checks, so the server can notice other events
    // while the edit is held. A blocking wait would stall the thread that runs it.
    while (!go_on.load()) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    ++applies;
    co_return Result<void, std::string>{};
  }
  Task<void> shutdown() override { co_return; }
  bool throws = false;
  // The flags are atomic because the test thread and the server's loop both use them; throws is a
  // plain bool as it is set before the server starts.
  std::atomic<bool> entered{false};
  std::atomic<bool> go_on{false};
  std::atomic<int> applies{0};
};

TEST_P(ApiConfigs, TunApplyTaskFailureReply) {
  auto tun = std::make_shared<StagedTun>();
  tun->throws = true;
  harness_.set_tun(tun);
  harness_.start(std::string(kMinimal), "");
  const std::string before = configs();
  // The patch joins a tun section with a mode change, so the checks below show that a failed apply
  // also holds back the part that could have succeeded.
  Reply r = patch(R"({"tun":{"mtu":1400},"mode":"global"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"message":"TUN apply task failed: device vanished","stage":"unknown"})");
  EXPECT_EQ(configs(), before);
  EXPECT_EQ(harness_.shared()->tunnel->mode(), TunnelMode::Rule);
}

// A client that leaves while its edit waits on the TUN apply leaves the
// document whole: the edit lands completely or not at all, and the engine
// follows the document.
TEST_P(ApiConfigs, ClientLeavingMidEditLeavesTheDocumentWhole) {
  auto tun = std::make_shared<StagedTun>();
  harness_.set_tun(tun);
  harness_.start(std::string(kMinimal), "");
  // The request runs in the background because patch() would wait for a reply that cannot come
  // before go_on is set.
  StreamingCurl client(harness_, GetParam(), "/configs",
                       {"-X", "PATCH", "-H", "Content-Type: application/json", "--data-binary",
                        R"({"tun":{"mtu":1400},"mode":"global"})"});
  // The client may leave only once the edit is waiting inside apply(); stopping it earlier could
  // test no more than an unsent request.
  ASSERT_TRUE(test_support::wait_until([&] { return tun->entered.load(); }, std::chrono::seconds(20)));
  client.stop();  // curl is gone, its connection closed
  tun->go_on.store(true);
  // Either the edit ran to its end or it was dropped; a later edit is
  // served after it either way.
  EXPECT_EQ(patch(R"({"log-level":"warning"})").status, 204);
  const std::string now = configs();
  const bool tun_applied = now.find(R"("tun":{"mtu":1400})") != std::string::npos;
  const bool mode_changed = now.find(R"("mode":"global")") != std::string::npos;
  // Both keys came in one request, so one without the other would be half an edit.
  EXPECT_EQ(tun_applied, mode_changed) << now;
  EXPECT_EQ(harness_.shared()->tunnel->mode(), mode_changed ? TunnelMode::Global : TunnelMode::Rule) << now;
  EXPECT_NE(now.find(R"("log-level":"warning")"), std::string::npos) << now;
}

TEST_P(ApiConfigs, SaveKeepsOwnerAndGroupAndLeavesTheFilePrivate) {
  harness_.start(std::string(kMinimal), "");
  ASSERT_EQ(::geteuid(), 0u) << "the case runs as root to hand the file to another user";
  struct Case {
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  // The owner and the group change separately as well as together, and three of the modes are
  // wider than 0600, so the ownership must survive while the wider permissions do not.
  const Case cases[] = {{65534, 65534, 0640}, {0, 65534, 0604}, {65534, 0, 0600}, {0, 0, 0644}};
  for (const auto& c : cases) {
    ASSERT_EQ(::chown(harness_.config_path().c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(harness_.config_path().c_str(), c.mode), 0);
    ASSERT_EQ(call("/api/config/save", "-X POST").status, 200);
    struct stat st {};
    ASSERT_EQ(::stat(harness_.config_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.uid) << std::oct << c.mode;
    EXPECT_EQ(st.st_gid, c.gid) << std::oct << c.mode;
    // The mask removes the file type bits from st_mode: a regular file's 0100600 becomes 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << c.mode << " became " << (st.st_mode & 07777);
  }
}

TEST_P(ApiConfigs, SaveIntoADirectoryThatCannotBeWritten) {
  harness_.start(std::string(kMinimal), "");
  // /proc/self takes no new files, whoever asks.
  harness_.shared()->config_path = "/proc/self/quarn-config.yaml";
  // The path was changed after start(), so this relies on the save looking it up at the time of
  // the request. The failure is plain text, unlike the JSON messages of the other refusals.
  Reply r = call("/api/config/save", "-X POST");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(r.body.empty());
}

// dnsmasq answers from two fixed addresses. The queries come before the checks of /dns/results
// because that list is empty at first and shows what they resolved.
TEST_P(ApiConfigs, DnsEndpointsAgainstDnsmasq) {
  QUARN_REQUIRE_PROGRAM("/usr/sbin/dnsmasq");
  dns::test::DnsmasqPeer dnsmasq({"--address=/api.test/10.4.5.6", "--address=/other.test/10.7.7.7"});
  harness_.start("dns:\n  enable: true\n  ipv6: false\n  nameserver:\n    - udp://127.0.0.1:" +
                     std::to_string(dnsmasq.port()) + "\nrules:\n  - MATCH,DIRECT\n",
                 "");
  EXPECT_EQ(call("/dns/results").body, "[]");
  // The query asks for AAAA and is still answered with the IPv4 address. The reply keeps the name
  // as it was typed, while the result list below has it in lower case.
  Reply q = call("/dns/query?name=Api.Test&type=AAAA");
  EXPECT_EQ(q.status, 200);
  EXPECT_EQ(q.body, R"({"answer":"10.4.5.6","name":"Api.Test"})");
  Reply p = call("/dns/query", "-X POST -H 'Content-Type: application/json' --data '{\"name\":\"other.test\"}'");
  EXPECT_EQ(p.body, R"({"answer":"10.7.7.7","name":"other.test"})");
  // A missing name gives 400 in the query string but 422 in a JSON body.
  EXPECT_EQ(call("/dns/query").status, 400);
  EXPECT_EQ(call("/dns/query", "-X POST -H 'Content-Type: application/json' --data '{\"type\":\"A\"}'").status, 422);
  // A name without an address is not an error: the answer is null.
  Reply missing = call("/dns/query?name=nothing-here.test");
  EXPECT_EQ(missing.body, R"({"answer":null,"name":"nothing-here.test"})");

  Reply all = call("/dns/results");
  // The fragment stops before the server's value, which contains a port that changes from run to
  // run.
  EXPECT_NE(all.body.find(R"({"name":"api.test","ips":["10.4.5.6"],"from_server":)"), std::string::npos) << all.body;
  EXPECT_LT(all.body.find("api.test"), all.body.find("other.test")) << "sorted by name";
  // %20 is a space: the search text is trimmed and matched without regard to case.
  Reply filtered = call("/dns/results?search=%20OTHER%20");
  EXPECT_EQ(filtered.body.find("api.test"), std::string::npos) << filtered.body;
  EXPECT_NE(filtered.body.find("other.test"), std::string::npos) << filtered.body;
  // The search looks at addresses too: 10.4.5 is part of 10.4.5.6.
  EXPECT_NE(call("/dns/results?search=10.4.5").body.find("api.test"), std::string::npos);
  // A limit of 0 means no entries, not an unlimited list.
  EXPECT_EQ(call("/dns/results?limit=0").body, "[]");
  EXPECT_EQ(call("/dns/results?limit=x").status, 400);

  EXPECT_EQ(call("/cache/dns/flush", "-X POST").status, 204);
  EXPECT_EQ(call("/dns/results").body, "[]");
  EXPECT_EQ(call("/cache/fakeip/flush", "-X POST").status, 204);
}

INSTANTIATE_TEST_SUITE_P(Transports, ApiConfigs, ::testing::Values(Transport::Tcp, Transport::Pipe),
                         [](const auto& info) { return transport_name(info.param); });

}  // namespace
}  // namespace quarn::api::testing
