// The management endpoints end to end with curl: proxy views and member
// selection (persisted, kept across edits and restarts), proxy-group
// editing and rule editing through the edit transaction.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/routes.h"
#include "config/json_codec.h"
#include "proxy/groups.h"
#include "tests/api/api_fixture.h"
#include "tests/support/files.h"

namespace quarn::api::testing {
namespace {

std::string read_file(const std::filesystem::path& p) {
  return quarn::test_support::slurp_file(p);
}

yaml::Node json_of(const std::string& text) {
  auto parsed = config::json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? std::move(*parsed) : yaml::Node();
}

std::string json_body(std::string_view body) {
  return "-H 'Content-Type: application/json' --data-binary " + shell_quote(body);
}

class ApiManage : public ::testing::Test {
 protected:
  void SetUp() override { QUARN_REQUIRE_PROGRAM("/usr/bin/curl"); }
  void TearDown() override { harness_.stop(); }

  Reply call(const std::string& path, const std::string& args = "") const {
    return harness_.curl(Transport::Tcp, path, args);
  }
  Reply send(const std::string& method, const std::string& path, std::string_view body) const {
    return call(path, "-X " + method + " " + json_body(body));
  }
  // The "now" of a proxy in GET /proxies/{name}, or "" without one.
  std::string now_of(const std::string& name) const {
    const Reply r = call("/proxies/" + name);
    const yaml::Node doc = json_of(r.body);
    const yaml::Node* now = doc.find("now");
    return now ? now->text() : "";
  }
  std::vector<std::string> doc_rules() const {
    return harness_.shared()->raw_copy().rules.value_or(std::vector<std::string>{"<absent>"});
  }

  ApiServerHarness harness_;
};

// ---- Proxy views and selection -----------------------------------------------------------

constexpr std::string_view kSelectionConfig = R"(proxies:
  - {name: socks, type: socks5, server: 127.0.0.1, port: 1081}
  - {name: web, type: http, server: 127.0.0.1, port: 1082}
proxy-providers:
  prov:
    type: file
    path: prov.yaml
proxy-groups:
  - {name: sel, type: select, proxies: [socks, web, DIRECT], use: [prov]}
  - {name: lb, type: load-balance, proxies: [socks, web]}
  - {name: chain, type: relay, proxies: [socks, web]}
  - {name: auto, type: url-test, proxies: [socks, web]}
  - {name: fb, type: fallback, proxies: [socks, web]}
rules:
  - DOMAIN,example.test,sel
  - MATCH,DIRECT
)";
constexpr std::string_view kProviderFile = "proxies:\n  - {name: p-only, type: socks5, server: 127.0.0.1, port: 1083}\n";

TEST_F(ApiManage, ProxyViews) {
  harness_.start(std::string(kSelectionConfig), "", {{"prov.yaml", std::string(kProviderFile)}});
  const Reply all = call("/proxies");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.header("content-type"), "application/json");
  const yaml::Node doc = json_of(all.body);
  const yaml::Node* proxies = doc.find("proxies");
  ASSERT_NE(proxies, nullptr);
  for (std::string_view name : {"socks", "web", "sel", "lb", "chain", "auto", "fb", "DIRECT", "REJECT", "GLOBAL"}) {
    EXPECT_NE(proxies->find(name), nullptr) << name;
  }
  // The fixed rule targets.
  EXPECT_EQ(config::json::to_compact(*proxies->find("PASS")),
            R"({"name":"PASS","type":"Pass","alive":true,"history":[],"udp":true})");
  EXPECT_EQ(config::json::to_compact(*proxies->find("COMPATIBLE")),
            R"({"name":"COMPATIBLE","type":"Compatible","alive":true,"history":[],"udp":true})");
  EXPECT_NE(proxies->find("PASS-RULE"), nullptr);
  // A plain outbound has neither "all" nor "now"; a selector has both.
  EXPECT_EQ(config::json::to_compact(*proxies->find("socks")),
            R"({"name":"socks","type":"Socks5","alive":true,"history":[],"udp":false})");
  EXPECT_EQ(config::json::to_compact(*proxies->find("sel")->find("all")), R"(["socks","web","DIRECT","p-only"])");
  EXPECT_EQ(proxies->find("sel")->find("now")->text(), "socks");

  EXPECT_EQ(call("/proxies/PASS").body, R"({"name":"PASS","type":"Pass","alive":true,"history":[],"udp":true})");
  EXPECT_EQ(call("/proxies/pass").status, 404);
  EXPECT_EQ(call("/proxies/pass").body, "");
  EXPECT_EQ(call("/proxies/web").body, R"({"name":"web","type":"Http","alive":true,"history":[],"udp":false})");
}

TEST_F(ApiManage, SelectionTable) {
  harness_.start(std::string(kSelectionConfig), "", {{"prov.yaml", std::string(kProviderFile)}});
  struct Case {
    std::string group;
    std::string body;
    int status;
    std::string reply_part;  // in the reply's body
    std::string now_after;   // "now" of sel afterwards
  };
  const std::vector<Case> cases = {
      {"DIRECT", R"({"name":"DIRECT"})", 404, "", "socks"},
      {"lb", R"({"name":"socks"})", 404, "", "socks"},
      {"chain", R"({"name":"web"})", 404, "", "socks"},
      {"nope", R"({"name":"web"})", 404, "", "socks"},
      {"sel", R"({"name":"nope"})", 400, "", "socks"},
      {"sel", R"({"name":"WEB"})", 400, "", "socks"},
      {"sel", R"({})", 422, "missing field `name`", "socks"},
      {"sel", R"({"name":1})", 422, "expected a string", "socks"},
      {"sel", R"({"name":"web","name":"socks"})", 422, "duplicate field `name`", "socks"},
      {"sel", R"([])", 422, "with 1 element", "socks"},
      {"sel", R"(["web"])", 204, "", "web"},
      {"sel", R"({"name":"p-only","other":1})", 204, "", "p-only"},
      {"sel", R"({"name":"DIRECT"})", 204, "", "DIRECT"},
      {"GLOBAL", R"({"name":"sel"})", 204, "", "DIRECT"},
      {"auto", R"({"name":"web"})", 204, "", "DIRECT"},
      {"fb", R"({"name":"web"})", 204, "", "DIRECT"},
      {"sel", R"({"name":"socks"})", 204, "", "socks"},
  };
  for (const auto& c : cases) {
    for (const std::string path : {"/proxies/" + c.group, "/api/proxy-groups/" + c.group + "/select"}) {
      SCOPED_TRACE(path + " " + c.body);
      const Reply r = send("PUT", path, c.body);
      EXPECT_EQ(r.status, c.status) << r.body;
      if (c.reply_part.empty()) {
        EXPECT_EQ(r.body, "");
      } else {
        EXPECT_NE(r.body.find(c.reply_part), std::string::npos) << r.body;
      }
      EXPECT_EQ(now_of("sel"), c.now_after);
    }
  }
  EXPECT_EQ(now_of("GLOBAL"), "sel");
  EXPECT_EQ(now_of("auto"), "web");
  EXPECT_EQ(now_of("fb"), "web");

  // "now" follows in the group listing, and the document is not edited.
  send("PUT", "/proxies/sel", R"({"name":"p-only"})");
  const yaml::Node groups = json_of(call("/api/proxy-groups").body);
  ASSERT_TRUE(groups.is_sequence());
  EXPECT_EQ(groups.items()[0].find("name")->text(), "sel");
  EXPECT_EQ(groups.items()[0].find("now")->text(), "p-only");
  EXPECT_EQ(config::json::to_compact(*groups.items()[0].find("proxies")), R"(["socks","web","DIRECT","p-only"])");
  EXPECT_EQ(read_file(harness_.config_path()), kSelectionConfig);
}

// A selection task that fails (throws on the blocking pool) answers 500 with
// an empty body on both routes and leaves the selection as it was; the next
// selection, without the fault, goes through.
void throw_in_selection_task(std::string_view group) {
  throw std::runtime_error("selection store for " + std::string(group) + " unavailable");
}

struct SelectionFaultScope {
  SelectionFaultScope() { set_selection_task_fault_for_tests(&throw_in_selection_task); }
  ~SelectionFaultScope() { set_selection_task_fault_for_tests(nullptr); }
  SelectionFaultScope(const SelectionFaultScope&) = delete;
  SelectionFaultScope& operator=(const SelectionFaultScope&) = delete;
};

TEST_F(ApiManage, SelectionTaskFailureReply) {
  harness_.start(std::string(kSelectionConfig), "", {{"prov.yaml", std::string(kProviderFile)}});
  {
    SelectionFaultScope fault;
    for (const std::string path : {"/proxies/sel", "/api/proxy-groups/sel/select"}) {
      SCOPED_TRACE(path);
      const Reply r = send("PUT", path, R"({"name":"web"})");
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(now_of("sel"), "socks");
    }
  }
  EXPECT_EQ(send("PUT", "/proxies/sel", R"({"name":"web"})").status, 204);
  EXPECT_EQ(now_of("sel"), "web");
}

TEST_F(ApiManage, SelectionPersistsAcrossEditsAndRestarts) {
  harness_.start(std::string(kSelectionConfig), "", {{"prov.yaml", std::string(kProviderFile)}});
  const auto store = harness_.dir() / "selector-cache.json";
  auto stored = [&](const std::string& group) {
    // Nothing while the file is not written yet.
    auto doc = config::json::parse(read_file(store));
    if (!doc) return std::string();
    const yaml::Node* v = doc->find(group);
    return v ? v->text() : std::string();
  };
  ASSERT_EQ(send("PUT", "/proxies/sel", R"({"name":"web"})").status, 204);
  EXPECT_TRUE(test_support::wait_until([&] { return stored("sel") == "web"; }, std::chrono::seconds(10)));

  // An edit rebuilds every group: the selection stays, and later ones
  // still reach the store.
  ASSERT_EQ(send("PUT", "/rules", R"({"index":0,"rule":"DOMAIN,other.test,sel"})").status, 204);
  EXPECT_EQ(now_of("sel"), "web");
  ASSERT_EQ(send("PUT", "/api/proxy-groups/sel/select", R"({"name":"p-only"})").status, 204);
  EXPECT_TRUE(test_support::wait_until([&] { return stored("sel") == "p-only"; }, std::chrono::seconds(10)));
  ASSERT_EQ(send("PUT", "/proxies/GLOBAL", R"({"name":"lb"})").status, 204);
  EXPECT_TRUE(test_support::wait_until([&] { return stored("GLOBAL") == "lb"; }, std::chrono::seconds(10)));

  harness_.restart("");
  EXPECT_EQ(now_of("sel"), "p-only");
  EXPECT_EQ(now_of("GLOBAL"), "lb");
}

TEST(ApiProxyInfo, HistoryTimes) {
  using namespace std::chrono;
  RelayGroup proxy("r", {});
  const sys_time<nanoseconds> whole = sys_days(year(2024) / 5 / 1) + hours(8);
  proxy.health().record(120, time_point_cast<system_clock::duration>(whole));
  proxy.health().record(0, time_point_cast<system_clock::duration>(whole + milliseconds(500)));
  proxy.health().record(65535, time_point_cast<system_clock::duration>(whole + nanoseconds(123456789)));
  EXPECT_EQ(config::json::to_compact(ProxyInfo::from_proxy(proxy).to_node()),
            R"({"name":"r","type":"Relay","alive":true,"history":[)"
            R"({"time":"2024-05-01T08:00:00Z","delay":120},)"
            R"({"time":"2024-05-01T08:00:00.5Z","delay":0},)"
            R"({"time":"2024-05-01T08:00:00.123456789Z","delay":65535}],"udp":true,"all":[]})");
}

// ---- Proxy groups ------------------------------------------------------------------------

constexpr std::string_view kGroupConfig = R"(proxies:
  - {name: socks, type: socks5, server: 127.0.0.1, port: 1081}
  - {name: web, type: http, server: 127.0.0.1, port: 1082}
proxy-groups:
  - {name: G, type: select, proxies: [socks, web], url: 'http://check.test/', interval: 60, lazy: true}
  - {name: outer, type: select, proxies: [G, DIRECT]}
  - {name: U, type: url-test, proxies: [socks], tolerance: 50}
rules:
  - DOMAIN,a.test,G
  - DOMAIN,b.test,U
  - IP-CIDR,10.0.0.0/8,U,no-resolve
  - MATCH,DIRECT
)";

TEST_F(ApiManage, GroupTable) {
  harness_.start(std::string(kGroupConfig), "");
  const std::string initial =
      R"([{"name":"G","type":"select","proxies":["socks","web"],"now":"socks","url":"http://check.test/","interval":60,"tolerance":null},)"
      R"({"name":"outer","type":"select","proxies":["G","DIRECT"],"now":"G","url":null,"interval":null,"tolerance":null},)"
      R"({"name":"U","type":"url-test","proxies":["socks"],"now":"socks","url":null,"interval":null,"tolerance":50}])";
  ASSERT_EQ(call("/api/proxy-groups").body, initial);

  struct Case {
    std::string method;
    std::string path;
    std::string body;  // empty: none
    int status;
    std::string reply;      // exact; begins with '*': a part of the body
    std::string groups;     // exact GET /api/proxy-groups afterwards; empty: unchanged
  };
  const std::string after_put =
      R"([{"name":"G","type":"select","proxies":["web"],"now":"web","url":null,"interval":null,"tolerance":null},)"
      R"({"name":"outer","type":"select","proxies":["G","DIRECT"],"now":"G","url":null,"interval":null,"tolerance":null},)"
      R"({"name":"U","type":"url-test","proxies":["socks"],"now":"socks","url":null,"interval":null,"tolerance":50}])";
  const std::string after_post = after_put.substr(0, after_put.size() - 1) +
                                 R"(,{"name":"g","type":"select","proxies":["web"],"now":"web","url":"http://u.test/","interval":30,"tolerance":null}])";
  const std::vector<Case> cases = {
      {"POST", "/api/proxy-groups", R"({"name":"G","type":"select","proxies":["web"]})", 409,
       "group name already exists", ""},
      {"POST", "/api/proxy-groups", R"({"name":"bad","type":"select","proxies":["ghost"]})", 400,
       "*proxy group 'bad' failed to resolve", ""},
      {"POST", "/api/proxy-groups", R"({"type":"select","proxies":[]})", 422, "*missing field `name`", ""},
      {"POST", "/api/proxy-groups", R"(["x","select"])", 422, "*", ""},
      {"PUT", "/api/proxy-groups/nope", R"({"name":"nope","type":"select","proxies":["web"]})", 404,
       "group not found", ""},
      {"PUT", "/api/proxy-groups/G", R"({"name":"renamed","type":"select","proxies":["web"],"url":null})", 204, "",
       after_put},
      {"POST", "/api/proxy-groups",
       R"({"name":"g","type":"select","proxies":["web"],"url":"http://u.test/","interval":30,"tolerance":null})", 200,
       R"({"message":"group created","name":"g"})", after_post},
      // U stays referenced by the no-resolve line: the rebuild refuses.
      {"DELETE", "/api/proxy-groups/U", "", 400, "rule IP-CIDR,10.0.0.0/8 references unknown proxy 'U'", ""},
      // outer lists G.
      {"DELETE", "/api/proxy-groups/G", "", 400, "*", ""},
      {"DELETE", "/api/proxy-groups/nope", "", 404, "group not found", ""},
  };
  std::string expected = initial;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    const Reply r = c.body.empty() ? call(c.path, "-X " + c.method) : send(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.reply.empty() && c.reply.front() == '*') {
      EXPECT_NE(r.body.find(c.reply.substr(1)), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.body, c.reply);
    }
    if (r.status >= 400 && r.status != 422) EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    if (!c.groups.empty()) expected = c.groups;
    EXPECT_EQ(call("/api/proxy-groups").body, expected);
  }
  // The PUT kept the entry's other keys and its name.
  const auto doc = harness_.shared()->raw_copy();
  EXPECT_EQ(doc.proxy_groups->at(0).name, "G");
  EXPECT_EQ(doc.proxy_groups->at(0).lazy, std::optional<bool>(true));
  // The refused DELETE left the rules as they were.
  EXPECT_EQ(doc_rules().size(), 4u);

  // Fixing the rule that named U makes the DELETE go through and take
  // U's other rule line with it.
  ASSERT_EQ(send("PUT", "/rules", R"({"index":2,"rule":"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve"})").status, 204);
  EXPECT_EQ(call("/api/proxy-groups/U", "-X DELETE").status, 204);
  EXPECT_EQ(doc_rules(), (std::vector<std::string>{"DOMAIN,a.test,G", "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve",
                                                  "MATCH,DIRECT"}));
  EXPECT_EQ(call("/api/proxy-groups/outer", "-X DELETE").status, 204);
  EXPECT_EQ(call("/api/proxy-groups/G", "-X DELETE").status, 204);
  EXPECT_EQ(call("/api/proxy-groups/g", "-X DELETE").status, 204);
  EXPECT_EQ(call("/api/proxy-groups").body, "[]");
  const Reply gone = call("/api/proxy-groups/g", "-X DELETE");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "group not found");
}

TEST_F(ApiManage, GroupsWithoutTheList) {
  harness_.start("rules:\n  - MATCH,DIRECT\n", "");
  EXPECT_EQ(call("/api/proxy-groups").body, "[]");
  const Reply none = call("/api/proxy-groups/x", "-X DELETE");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "no groups");
  EXPECT_EQ(send("POST", "/api/proxy-groups", R"({"name":"x","type":"select","proxies":["DIRECT"]})").status, 200);
  EXPECT_EQ(call("/api/proxy-groups").body,
            R"([{"name":"x","type":"select","proxies":["DIRECT"],"now":"DIRECT","url":null,"interval":null,"tolerance":null}])");
  EXPECT_EQ(now_of("x"), "DIRECT");
}

// A document written by hand may name two groups alike: PUT edits the
// first, DELETE takes both. A group the running engine does not have (the
// document was changed without a rebuild) is listed with "now" null.
TEST_F(ApiManage, GroupsOfOneNameAndAGroupTheEngineLacks) {
  harness_.start(R"(proxies:
  - {name: socks, type: socks5, server: 127.0.0.1, port: 1081}
  - {name: web, type: http, server: 127.0.0.1, port: 1082}
proxy-groups:
  - {name: D, type: select, proxies: [socks]}
  - {name: D, type: select, proxies: [web]}
rules:
  - MATCH,DIRECT
)",
                 "");
  auto members = [&] {
    std::vector<std::vector<std::string>> out;
    for (const auto& g : harness_.shared()->raw_copy().proxy_groups.value_or(std::vector<config::RawProxyGroup>{}))
      out.push_back(g.proxies.value_or(std::vector<std::string>{}));
    return out;
  };
  ASSERT_EQ(members(), (std::vector<std::vector<std::string>>{{"socks"}, {"web"}}));
  ASSERT_EQ(send("PUT", "/api/proxy-groups/D", R"({"name":"D","type":"select","proxies":["DIRECT"]})").status, 204);
  EXPECT_EQ(members(), (std::vector<std::vector<std::string>>{{"DIRECT"}, {"web"}}));
  ASSERT_EQ(call("/api/proxy-groups/D", "-X DELETE").status, 204);
  EXPECT_EQ(members(), (std::vector<std::vector<std::string>>{}));
  EXPECT_EQ(call("/api/proxy-groups").body, "[]");

  auto doc = harness_.shared()->raw_copy();
  config::RawProxyGroup h;
  h.name = "H";
  h.type = "select";
  h.proxies = std::vector<std::string>{"socks", "web"};
  doc.proxy_groups->push_back(h);
  harness_.shared()->store_raw(std::move(doc));
  EXPECT_EQ(call("/api/proxy-groups").body,
            R"([{"name":"H","type":"select","proxies":["socks","web"],"now":null,"url":null,"interval":null,"tolerance":null}])");
}

TEST_F(ApiManage, ConcurrentEditsSerialise) {
  harness_.start(std::string(kGroupConfig), "");
  std::vector<std::thread> threads;
  std::vector<int> statuses(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      statuses[i] = send("POST", "/api/proxy-groups",
                         R"({"name":"c)" + std::to_string(i) + R"(","type":"select","proxies":["web"]})")
                        .status;
    });
  }
  for (auto& t : threads) t.join();
  for (int s : statuses) EXPECT_EQ(s, 200);
  const auto doc = harness_.shared()->raw_copy();
  ASSERT_EQ(doc.proxy_groups->size(), 7u);
  for (int i = 0; i < 4; ++i) EXPECT_NE(call("/proxies/c" + std::to_string(i)).status, 404);
}

// ---- Rules -----------------------------------------------------------------------------------

TEST_F(ApiManage, RuleTable) {
  harness_.start("rules:\n  - DOMAIN,a.test,DIRECT\n  - DOMAIN,b.test,REJECT\n  - DOMAIN,c.test,DIRECT\n", "");
  const std::string a = "DOMAIN,a.test,DIRECT", b = "DOMAIN,b.test,REJECT", c = "DOMAIN,c.test,DIRECT";
  EXPECT_EQ(call("/rules").body,
            R"({"rules":[{"type":"DOMAIN","payload":"a.test","proxy":"DIRECT"},)"
            R"({"type":"DOMAIN","payload":"b.test","proxy":"REJECT"},)"
            R"({"type":"DOMAIN","payload":"c.test","proxy":"DIRECT"}]})");
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string reply;  // exact; ends in '*': a prefix
    std::vector<std::string> after;
  };
  const std::vector<Case> cases = {
      {"POST", "/rules/reorder", R"({"from":2,"to":0})", 204, "", {c, a, b}},
      {"POST", "/rules/reorder", R"({"from":0,"to":2})", 204, "", {a, b, c}},
      {"POST", "/rules/reorder", R"({"from":1,"to":1})", 204, "", {a, b, c}},
      {"POST", "/rules/reorder", R"([2,0])", 204, "", {c, a, b}},
      {"POST", "/rules/reorder", R"({"from":0,"to":2})", 204, "", {a, b, c}},
      {"POST", "/rules/reorder", R"({"from":3,"to":0})", 400, "index out of range", {a, b, c}},
      {"POST", "/rules/reorder", R"({"from":0,"to":3})", 400, "index out of range", {a, b, c}},
      {"POST", "/rules/reorder", R"({"from":0})", 422, "*missing field `to`", {a, b, c}},
      {"POST", "/rules/reorder", R"({"from":-1,"to":0})", 422, "*", {a, b, c}},
      {"PUT", "/rules", R"({"index":3,"rule":"MATCH,DIRECT"})", 400, "index out of range", {a, b, c}},
      {"PUT", "/rules", R"({"index":2})", 422, "*missing field `rule`", {a, b, c}},
      {"PUT", "/rules", R"([2])", 422, "*with 2 elements", {a, b, c}},
      {"PUT", "/rules", R"({"index":2,"rule":"DOMAIN,d.test,REJECT"})", 204, "", {a, b, "DOMAIN,d.test,REJECT"}},
      {"DELETE", "/rules/3", "", 400, "index out of range", {a, b, "DOMAIN,d.test,REJECT"}},
      {"DELETE", "/rules/x", "", 400, "*", {a, b, "DOMAIN,d.test,REJECT"}},
      {"DELETE", "/rules/2", "", 204, "", {a, b}},
      {"DELETE", "/rules/+1", "", 204, "", {a}},
      {"POST", "/rules", R"(["DOMAIN,z.test,DIRECT"])", 422, "*", {a}},
      {"POST", "/rules", R"({"rules":"DOMAIN,z.test,DIRECT"})", 422, "*", {a}},
      {"POST", "/rules", R"([["# comment",")" + a + R"(","NOT-A-RULE,x"]])", 204, "", {"# comment", a, "NOT-A-RULE,x"}},
      {"DELETE", "/rules/0", "", 204, "", {a, "NOT-A-RULE,x"}},
      {"POST", "/rules", R"({"rules":[]})", 204, "", {}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.method + " " + cs.path + " " + cs.body);
    const Reply r = cs.body.empty() ? call(cs.path, "-X " + cs.method) : send(cs.method, cs.path, cs.body);
    EXPECT_EQ(r.status, cs.status) << r.body;
    if (!cs.reply.empty() && cs.reply.front() == '*') {
      EXPECT_NE(r.body.find(cs.reply.substr(1)), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.body, cs.reply);
    }
    EXPECT_EQ(doc_rules(), cs.after);
  }
  // The comment and the line that does not parse were never listed.
  EXPECT_EQ(call("/rules").body, R"({"rules":[]})");
}

TEST_F(ApiManage, RuleListingSkipsWhatDoesNotParse) {
  harness_.start("rules:\n  - '# first'\n  - DOMAIN,a.test,DIRECT\n  - MATCH,REJECT\n", "");
  const std::string listed = call("/rules").body;
  EXPECT_EQ(listed, R"({"rules":[{"type":"DOMAIN","payload":"a.test","proxy":"DIRECT"},)"
                    R"({"type":"MATCH","payload":"","proxy":"REJECT"}]})");
  ASSERT_EQ(send("PUT", "/rules", R"({"index":1,"rule":"BOGUS,a.test,DIRECT"})").status, 204);
  EXPECT_EQ(call("/rules").body, R"({"rules":[{"type":"MATCH","payload":"","proxy":"REJECT"}]})");
  EXPECT_EQ(doc_rules()[1], "BOGUS,a.test,DIRECT");
  ASSERT_EQ(call("/rules/0", "-X DELETE").status, 204);
  EXPECT_EQ(call("/rules").body, R"({"rules":[{"type":"MATCH","payload":"","proxy":"REJECT"}]})");
  // A rebuild that fails changes nothing.
  const Reply bad = send("PUT", "/rules", R"({"index":0,"rule":"DOMAIN,a.test,ghost"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(doc_rules(), (std::vector<std::string>{"BOGUS,a.test,DIRECT", "MATCH,REJECT"}));
}

TEST_F(ApiManage, IndexEditsWithoutRules) {
  harness_.start("mode: rule\n", "");
  EXPECT_EQ(call("/rules").body, R"({"rules":[]})");
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"PUT", "/rules", R"({"index":0,"rule":"MATCH,DIRECT"})"},
           {"DELETE", "/rules/0", ""},
           {"POST", "/rules/reorder", R"({"from":0,"to":0})"}}) {
    const Reply r = body.empty() ? call(path, "-X " + method) : send(method, path, body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "index out of range");
    EXPECT_FALSE(harness_.shared()->raw_copy().rules.has_value());
  }
}

}  // namespace
}  // namespace quarn::api::testing
