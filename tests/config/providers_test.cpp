// Unit tests of the download client's URL and response handling, the
// rule-set payload decoders, provider paths, the rules and sub-rules parser,
// proxy-provider content and subscriptions.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/cache_file.h"
#include "config/fetcher.h"
#include "config/proxy_provider.h"
#include "config/rule_payload.h"
#include "config/rule_provider.h"
#include "config/rules_section.h"
#include "config/subscription.h"
#include "rules/zstd_util.h"
#include "tests/support/run_task.h"

namespace quarn::config {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- URLs ------------------------------------------------------------------

TEST(Url, ParsesAndNormalises) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"http://Example.COM/a/b?x=1#frag", "http://example.com/a/b?x=1"},
      {"https://example.com:443/", "https://example.com/"},
      {"http://example.com:8080", "http://example.com:8080/"},
      {"http://example.com/a/./b/../c", "http://example.com/a/c"},
      {"http://[::1]:81/x", "http://[::1]:81/x"},
      {"http://u:p@host/p", "http://u:p@host/p"},
      {"http://h/a b", "http://h/a%20b"},
      {"  http://h/\r\nx  ", "http://h/x"},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error();
    EXPECT_EQ(u->to_string(), c.out) << c.in;
  }
  for (const char* bad : {"", "/relative", "http://", "http://h:99999/", "http://[::1/", "http://h\xc3\xa9/"}) {
    EXPECT_FALSE(Url::parse(bad)) << bad;
  }
}

TEST(Url, JoinsReferences) {
  const auto base = *Url::parse("https://h:8443/dir/file?q=1");
  struct Case {
    const char* ref;
    const char* out;
  };
  const Case cases[] = {
      {"/new", "https://h:8443/new"},
      {"other", "https://h:8443/dir/other"},
      {"../up", "https://h:8443/up"},
      {"?z=2", "https://h:8443/dir/file?z=2"},
      {"//x.example/p", "https://x.example/p"},
      {"http://y/", "http://y/"},
  };
  for (const auto& c : cases) {
    auto j = base.join(c.ref);
    ASSERT_TRUE(j) << c.ref;
    EXPECT_EQ(j->to_string(), c.out) << c.ref;
  }
}

TEST(Url, RedactsCredentialsAndQuery) {
  EXPECT_EQ(redact_url("https://user:secret@h/sub?token=abc"), "https://h/sub?<redacted>");
  EXPECT_EQ(redact_url("https://h/plain"), "https://h/plain");
  EXPECT_EQ(redact_url("weird://user:pw@x/y?t=1"), "weird://x/y?<redacted>");
}

TEST(Url, HostHeader) {
  EXPECT_EQ(host_header("h", 443, true), "h");
  EXPECT_EQ(host_header("h", 8080, false), "h:8080");
  EXPECT_EQ(host_header("h", 443, false), "h:443");
  EXPECT_EQ(host_header("h", 80, false), "h");
}

TEST(Fetcher, UserAgent) { EXPECT_EQ(download_user_agent(), "quarncore/1.9.8"); }

// ---- Responses -------------------------------------------------------------

std::string body_of(const Result<FetchStep, std::string>& r) {
  const auto& b = std::get<FetchBody>(*r).bytes;
  return std::string(b.begin(), b.end());
}

TEST(Response, Framing) {
  struct Case {
    const char* name;
    std::string in;
    std::string body;  // empty with `error` set: failure expected
    std::string error;
  };
  const std::vector<Case> cases = {
      {"close delimited", "HTTP/1.1 200 OK\r\nX: y\r\n\r\nhello", "hello", ""},
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", "abc", ""},
      {"short content", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "", "response body truncated"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n",
       "abcde", ""},
      {"chunked trailers", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\nT: v\r\n\r\n", "z",
       ""},
      {"chunked cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "", "response body truncated"},
      {"chunked bad size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "", "invalid chunked body"},
      {"gzip coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "",
       "unsupported transfer coding 'gzip'"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", "", "invalid Content-Length"},
      {"no terminator", "HTTP/1.1 200 OK\r\nX: y\r\n", "", "incomplete HTTP response (no header terminator)"},
      {"garbage", "<html>hello</html>\r\n\r\n", "", "response parse error"},
      {"404", "HTTP/1.1 404 Not Found\r\n\r\n", "", "HTTP 404"},
      {"304 no location", "HTTP/1.1 304 Not Modified\r\n\r\n", "", "HTTP 304 redirect without Location header"},
  };
  for (const auto& c : cases) {
    auto r = parse_response(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(body_of(r), c.body) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
    }
  }
}

TEST(Response, RedirectLocation) {
  auto r = parse_response("HTTP/1.1 301 Moved\r\nlOcAtIoN: /new\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<FetchRedirect>(*r).location, "/new");
}

TEST(Response, Progress) {
  EXPECT_EQ(response_progress("HTTP/1.1 200 OK\r\n"), ResponseProgress::NeedMore);
  EXPECT_EQ(response_progress("HTTP/1.1 200 OK\r\n\r\nabc"), ResponseProgress::UntilClose);
  EXPECT_EQ(response_progress("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabc"), ResponseProgress::NeedMore);
  EXPECT_EQ(response_progress("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"), ResponseProgress::Complete);
  EXPECT_EQ(response_progress("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n"),
            ResponseProgress::NeedMore);
  EXPECT_EQ(response_progress("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n"),
            ResponseProgress::Complete);
  EXPECT_EQ(response_progress("HTTP/1.1 204 No Content\r\n\r\n"), ResponseProgress::Complete);
}

TEST(Response, StatusText) {
  EXPECT_EQ(status_text(404, "whatever"), "404 Not Found");
  EXPECT_EQ(status_text(599, "Odd"), "599 Odd");
  EXPECT_EQ(status_text(599, ""), "599");
}

// ---- Payloads --------------------------------------------------------------

TEST(Payload, TextLines) {
  const auto entries = parse_text_payload("a\r\n  # comment\n\n  b  \nc # tail");
  EXPECT_EQ(entries, (std::vector<std::string>{"a", "b", "c # tail"}));
  EXPECT_TRUE(parse_text_payload("").empty());
}

TEST(Payload, YamlItems) {
  auto entries = parse_yaml_payload("payload:\n  - example.com\n  - 42\n  - '  '\n  - '  x  '\n");
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, (std::vector<std::string>{"example.com", "x"}));
  struct Case {
    const char* in;
    const char* error;
  };
  const Case bad[] = {
      {"other: 1\n", "rule-set yaml missing 'payload' key"},
      {"payload: text\n", "rule-set 'payload' is not a sequence"},
      {"payload: [a\n", "rule-set yaml parse error"},
  };
  for (const auto& c : bad) {
    auto r = parse_yaml_payload(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.error) << c.in;
  }
}

TEST(Payload, Formats) {
  const ParserContext ctx;
  EXPECT_FALSE(parse_explicit_format(std::string("json")));
  EXPECT_EQ(parse_explicit_format(std::string("json")).error().message(), "unsupported rule-set format: json");
  EXPECT_EQ(**parse_explicit_format(std::string("TEXT")), RuleSetFormat::Text);
  EXPECT_FALSE(*parse_explicit_format(std::nullopt));

  auto text = parse_bytes_to_ruleset_with_format(bytes_of("a.com\nb.com\n"), RuleSetBehavior::Domain,
                                                 RuleSetFormat::Text, ctx);
  ASSERT_TRUE(text);
  EXPECT_EQ((*text)->len(), 2u);

  auto mrs_of_yaml = parse_bytes_to_ruleset_with_format(bytes_of("payload: []\n"), RuleSetBehavior::Domain,
                                                        RuleSetFormat::Mrs, ctx);
  ASSERT_FALSE(mrs_of_yaml);
  EXPECT_EQ(mrs_of_yaml.error().message(),
            "mrs parse error: mrs: wrong format (not an mrs file \xe2\x80\x94 first 4 bytes are not 'MRS!')");

  auto short_native = parse_bytes_to_ruleset_with_format(bytes_of(std::string("MRS!\x01\x00\x00\x00\x00", 9)),
                                                         RuleSetBehavior::Domain, std::nullopt, ctx);
  ASSERT_FALSE(short_native);
  EXPECT_EQ(short_native.error().message(),
            "mrs parse error: mrs: truncated header at offset 4: need 6 bytes, have 5");

  auto mismatch = parse_bytes_to_ruleset_with_format(bytes_of(std::string("MRS!\x01\x01\x00\x00\x00\x00zz", 12)),
                                                     RuleSetBehavior::Domain, RuleSetFormat::Yaml, ctx);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "mrs parse error: mrs: behavior mismatch: config says Domain, file says IPCIDR");

  auto not_utf8 = parse_bytes_to_ruleset_with_format(bytes_of("\xff\xfe"), RuleSetBehavior::Domain, std::nullopt,
                                                     ctx);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().message(), "payload is not valid UTF-8");

  auto empty_text = parse_bytes_to_ruleset_with_format(bytes_of(""), RuleSetBehavior::Ipcidr, RuleSetFormat::Text,
                                                       ctx);
  ASSERT_TRUE(empty_text);
  EXPECT_EQ((*empty_text)->len(), 0u);
}

// ---- Provider paths and loading --------------------------------------------

class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quarn-prov-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& rel, const std::string& content) {
    std::filesystem::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << content;
  }
  std::filesystem::path dir_;
};

RawRuleProvider raw_rule(std::string type, std::string behavior) {
  RawRuleProvider r;
  r.type = std::move(type);
  r.behavior = std::move(behavior);
  return r;
}

TEST(ProviderPaths, ResolveAndRefuse) {
  const std::filesystem::path base = "/d";
  auto raw = raw_rule("file", "domain");
  EXPECT_EQ(**resolve_path(raw, base, "ads"), std::filesystem::path("/d/rule-providers/ads.yaml"));
  EXPECT_FALSE(*resolve_path(raw, std::nullopt, "ads"));
  raw.path = "sub/p.yaml";
  EXPECT_EQ(**resolve_path(raw, base, "ads"), std::filesystem::path("/d/sub/p.yaml"));
  raw.path = "/abs/p.yaml";
  EXPECT_EQ(**resolve_path(raw, base, "ads"), std::filesystem::path("/abs/p.yaml"));
  EXPECT_FALSE(resolve_path(raw, base, "ads", /*allow_absolute=*/false));

  struct Bad {
    std::optional<std::string> path;
    const char* name;
  };
  const Bad bad[] = {{std::nullopt, "../evil"}, {std::nullopt, "a/b"}, {std::nullopt, ".."},
                     {std::string("../x.yaml"), "n"}, {std::string("a/../../x"), "n"}};
  for (const auto& b : bad) {
    raw.path = b.path;
    auto r = resolve_path(raw, base, b.name);
    ASSERT_FALSE(r) << b.name;
    EXPECT_NE(r.error().find(std::string("'") + b.name + "'"), std::string::npos) << r.error();
  }

  RawProxyProvider pp;
  pp.type = "http";
  EXPECT_EQ(*resolve_proxy_provider_path(pp, base, "hk"), std::filesystem::path("/d/provider_hk.yaml"));
  EXPECT_EQ(*resolve_proxy_provider_path(pp, std::nullopt, "hk"), std::filesystem::path("./provider_hk.yaml"));
  EXPECT_FALSE(resolve_proxy_provider_path(pp, base, "x/../../y"));
}

TEST_F(TempTree, CacheFileIsPrivateAndAtomic) {
  const auto path = dir_ / "deep" / "cache.yaml";
  ASSERT_TRUE(write_file_atomic_private(path, bytes_of("one")));
  ASSERT_TRUE(write_file_atomic_private(path, bytes_of("two")));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*read_file_capped(path, 100), "two");
  EXPECT_FALSE(read_file_capped(path, 2));
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "deep")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);  // no temporary left behind
}

TEST_F(TempTree, LoadProvidersPerEntry) {
  write("rule-providers/local.yaml", "payload:\n  - a.example\n  - b.example\n");
  write("list.txt", "10.0.0.0/8\n# c\n192.168.0.0/16\n");
  std::unordered_map<std::string, RawRuleProvider> raw;
  auto inline_p = raw_rule("inline", "Domain");
  inline_p.payload = std::vector<std::string>{"x.example"};
  inline_p.interval = 0;
  raw["inl"] = inline_p;
  auto inline_bad = raw_rule("inline", "domain");
  inline_bad.payload = std::vector<std::string>{};
  inline_bad.interval = 3600;
  raw["inl-interval"] = inline_bad;
  raw["local"] = raw_rule("file", "domain");
  auto text = raw_rule("file", "IP-CIDR");
  text.path = "list.txt";
  text.format = "text";
  raw["text"] = text;
  raw["bad-behavior"] = raw_rule("inline", "Domains");
  raw["bad-type"] = raw_rule("HTTP", "domain");
  auto missing = raw_rule("file", "domain");
  missing.path = "nope.yaml";
  raw["missing"] = missing;

  const auto providers = load_providers_with_tuning(raw, dir_, ParserContext{}, nullptr, DownloadTuning{});
  ASSERT_EQ(providers.size(), 3u);
  EXPECT_EQ(providers.at("inl")->rule_set()->len(), 1u);
  EXPECT_EQ(providers.at("inl")->provider_type(), ProviderType::Inline);
  EXPECT_EQ(providers.at("local")->rule_set()->len(), 2u);
  EXPECT_EQ(providers.at("local")->source(), (dir_ / "rule-providers/local.yaml").string());
  EXPECT_EQ(providers.at("text")->rule_set()->len(), 2u);
  EXPECT_EQ(providers.at("text")->behavior(), RuleSetBehavior::Ipcidr);
  const auto snap = snapshot_ruleset_map(providers);
  EXPECT_EQ(snap.size(), 3u);
  EXPECT_TRUE(snapshot_ruleset_map({}).empty());
}

// ---- Rules and sub-rules ---------------------------------------------------

RawConfig rules_config(std::vector<std::string> rules,
                       std::optional<std::unordered_map<std::string, std::vector<std::string>>> subs = std::nullopt) {
  RawConfig raw;
  raw.rules = std::move(rules);
  raw.sub_rules = std::move(subs);
  return raw;
}

TEST(RulesSection, TopLevelErrorsAreCollected) {
  RuleSetMap sets;
  sets["ads"] = build_rule_set(RuleSetBehavior::Domain, std::vector<std::string>{"ads.example"}, ParserContext{});
  auto r = parse_rules_with_ruleset_map_reporting(
      rules_config({"DOMAIN,a.example,DIRECT", "# comment", "   ", "RULE-SET,ads,REJECT,NO-RESOLVE",
                    "RULE-SET,ads", "RULE-SET,nope,DIRECT", "BOGUS,x,DIRECT", "DOMAIN,a.example,DIRECT"}),
      ParserContext{}, sets);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->rules.size(), 3u);
  ASSERT_EQ(r->errors.size(), 3u);
  EXPECT_EQ(r->errors[0], "'RULE-SET,ads': RULE-SET needs <name>,<adapter>");
  EXPECT_EQ(r->errors[1], "'RULE-SET,nope,DIRECT': unknown rule-provider 'nope'");
  EXPECT_TRUE(parse_rules_with_ruleset_map_reporting(RawConfig{}, ParserContext{}, {})->rules.empty());
}

TEST(RulesSection, SubRuleBlocks) {
  using Blocks = std::unordered_map<std::string, std::vector<std::string>>;
  struct Case {
    const char* name;
    std::vector<std::string> rules;
    Blocks blocks;
    const char* error;  // nullptr: success
  };
  const std::vector<Case> cases = {
      {"ordered", {"SUB-RULE,b"}, {{"a", {"DOMAIN,x,DIRECT"}}, {"b", {"sub-rule,a,ignored"}}, {"c", {"SUB-RULE,a"}}},
       nullptr},
      {"self cycle", {}, {{"A", {"SUB-RULE,A"}}}, "sub-rule cycle detected: A -> A"},
      {"pair cycle", {}, {{"A", {"SUB-RULE,B"}}, {"B", {"SUB-RULE,A"}}}, "sub-rule cycle detected: A -> B -> A"},
      {"undefined in block", {}, {{"A", {"DOMAIN,x,DIRECT", "SUB-RULE,Z"}}},
       "sub-rule block 'A' references undefined block 'Z'"},
      {"bad line in block", {}, {{"A", {"NOPE,x"}}}, "sub-rule 'A': "},
      {"undefined at top", {"DOMAIN,x,DIRECT", "SUB-RULE,missing"}, {},
       "rules: SUB-RULE,missing references undefined sub-rule block"},
      {"commented top", {"#SUB-RULE,missing"}, {}, nullptr},
      {"empty block", {"SUB-RULE,y"}, {{"y", {}}, {"z", {"SUB-RULE,y"}}}, nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_rules_with_ruleset_map_reporting(rules_config(c.rules, c.blocks), ParserContext{}, {});
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << c.name << ": " << r.error().to_string();
    }
  }
}

TEST(RulesSection, DuplicateBlockLinesAreBuiltOnce) {
  auto subs = parse_sub_rules(
      std::unordered_map<std::string, std::vector<std::string>>{{"a", {"DOMAIN,x,DIRECT", " DOMAIN,x,DIRECT "}}}, {},
      ParserContext{});
  ASSERT_TRUE(subs);
  EXPECT_EQ(subs->at("a")->size(), 1u);
}

// ---- Proxy-provider content and subscriptions ------------------------------

TEST(ProxyProviderContent, Entries) {
  struct Case {
    const char* in;
    int count;  // -1: error
  };
  const Case cases[] = {
      {"proxies:\n  - {name: a, type: ss}\n  - {name: b}\n", 2},
      {"- {name: a}\n- ~\n", 2},
      {"proxies:\n", 0},
      {"<html>not a list</html>\n", -1},
      {"a: 1\n", -1},
      {"- x\n", -1},
      {"proxies: [a\n", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    auto r = parse_provider_entries(c.in, {});
    if (c.count < 0) {
      EXPECT_FALSE(r) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error();
      EXPECT_EQ(static_cast<int>(r->size()), c.count) << c.in;
    }
  }
}

TEST(Subscription, Parse) {
  auto ok = parse_subscription_yaml(
      "base: &b {type: ss, port: 1}\nproxies:\n  - {<<: *b, name: p1, port: 2}\n  - x\n  - ~\n"
      "proxy-groups:\n  - {name: g, type: select, proxies: [p1]}\nrules:\n  - DOMAIN,a,DIRECT\n  - 5\n  - MATCH,g\n");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->proxies.size(), 1u);
  EXPECT_EQ(ok->proxies[0].at("port").as_u64(), 2u);
  EXPECT_EQ(ok->proxies[0].at("type").text(), "ss");
  EXPECT_EQ(ok->proxy_groups.size(), 1u);
  EXPECT_EQ(ok->rules, (std::vector<std::string>{"DOMAIN,a,DIRECT", "MATCH,g"}));

  auto bad_groups = parse_subscription_yaml("proxies: []\nproxy-groups: [{nope: 1}]\n");
  ASSERT_TRUE(bad_groups);
  EXPECT_TRUE(bad_groups->proxy_groups.empty());

  struct Case {
    const char* in;
    const char* error;
  };
  const Case bad[] = {
      {"- a\n", "subscription root is not a mapping"},
      {"port: 1\nrules: []\n", "subscription missing 'proxies' key; found keys: [\"port\", \"rules\"]"},
      {"proxies: 1\n", "'proxies' is not a sequence"},
      {"{a\n", "YAML parse error: "},
      {"", "YAML parse error: "},
      {"proxies: []\nx: {<<: 1}\n", "YAML merge expand error: "},
  };
  for (const auto& c : bad) {
    auto r = parse_subscription_yaml(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.in << ": " << r.error();
  }
}

}  // namespace
}  // namespace quarn::config
