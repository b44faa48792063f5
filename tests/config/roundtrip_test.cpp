// Writing the document back: read -> write -> read gives the same document,
// the written text reads to the same data in an independent YAML reader,
// and copies are deep and write the same text.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "config/raw_config.h"
#include "tests/support/required_peer.h"

namespace quarn::config {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

std::vector<fs::path> fixtures() {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(QUARN_CONFIG_FIXTURES)) {
    if (e.path().extension() == ".yaml") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

RawConfig load_fixture(const fs::path& p) {
  auto r = parse_raw_yaml(read_file(p));
  EXPECT_TRUE(r) << p << ": " << r.error().to_string();
  return r ? std::move(*r) : RawConfig();
}

std::string text_of(const RawConfig& c) {
  auto t = c.serialize_text();
  EXPECT_TRUE(t) << t.error();
  return t ? *t : std::string();
}

// The text with every mapping's entries in key order. The record maps
// (proxy entries, hosts, providers, sub-rules) keep no order of their own,
// so two writes of one document may list their entries differently.
std::string key_ordered(const std::string& text) {
  auto doc = yaml::parse(text);
  EXPECT_TRUE(doc) << text;
  if (!doc) return {};
  const auto sort_maps = [](auto& self, yaml::Node& n) -> void {
    for (auto& item : n.items()) self(self, item);
    for (auto& e : n.entries()) self(self, e.value);
    std::stable_sort(n.entries().begin(), n.entries().end(),
                     [](const yaml::Entry& a, const yaml::Entry& b) { return a.key.text() < b.key.text(); });
  };
  sort_maps(sort_maps, *doc);
  auto out = yaml::emit(*doc);
  EXPECT_TRUE(out) << text;
  return out ? *out : std::string();
}

TEST(RoundTrip, FixturesReadWriteRead) {
  auto files = fixtures();
  ASSERT_GE(files.size(), 5u);
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    RawConfig first = load_fixture(f);
    std::string text = text_of(first);
    auto again = parse_raw_yaml(text);
    ASSERT_TRUE(again) << text << "\n" << again.error().to_string();
    EXPECT_EQ(*again, first) << text;
    // The text path reads the written file to the same document.
    auto via_text = RawConfig::deserialize_text(text);
    ASSERT_TRUE(via_text) << via_text.error().to_string();
    EXPECT_EQ(*via_text, first);
    // Written again, the re-read document gives the same text (up to the
    // order of unordered maps).
    EXPECT_EQ(key_ordered(text_of(*again)), key_ordered(text));
  }
}

TEST(RoundTrip, FullFixtureCoversEveryKey) {
  RawConfig full = load_fixture(fs::path(QUARN_CONFIG_FIXTURES) / "full.yaml");
  yaml::Node tree = full.serialize();
  ASSERT_EQ(tree.entries().size(), RawConfig::kKeys.size());
  for (std::size_t i = 0; i < RawConfig::kKeys.size(); ++i) {
    EXPECT_EQ(tree.entries()[i].key.text(), RawConfig::kKeys[i]);
    EXPECT_FALSE(tree.entries()[i].value.is_null()) << "full.yaml leaves out " << RawConfig::kKeys[i];
  }
  // Every key of every record holds a value in some instance.
  auto covered = [](const std::vector<const yaml::Node*>& records, auto keys, const char* what) {
    for (std::string_view k : keys) {
      bool seen = std::any_of(records.begin(), records.end(), [&](const yaml::Node* r) {
        const yaml::Node* v = r->find(k);
        return v && !v->is_null();
      });
      EXPECT_TRUE(seen) << what << " key " << k << " never set in full.yaml";
    }
  };
  std::vector<const yaml::Node*> groups, providers, checks, rproviders, subs, listeners;
  for (const auto& g : tree.find("proxy-groups")->items()) groups.push_back(&g);
  for (const auto& e : tree.find("proxy-providers")->entries()) {
    providers.push_back(&e.value);
    if (!e.value.find("health-check")->is_null()) checks.push_back(e.value.find("health-check"));
  }
  for (const auto& e : tree.find("rule-providers")->entries()) rproviders.push_back(&e.value);
  for (const auto& s : tree.find("subscriptions")->items()) subs.push_back(&s);
  for (const auto& l : tree.find("listeners")->items()) listeners.push_back(&l);
  covered(groups, RawProxyGroup::kKeys, "RawProxyGroup");
  covered(providers, RawProxyProvider::kKeys, "RawProxyProvider");
  covered(checks, RawHealthCheck::kKeys, "RawHealthCheck");
  covered(rproviders, RawRuleProvider::kKeys, "RawRuleProvider");
  covered(subs, RawSubscription::kKeys, "RawSubscription");
  covered(listeners, RawListener::kKeys, "RawListener");
  covered({tree.find("geodata")}, RawGeoDataConfig::kKeys, "RawGeoDataConfig");
  covered({tree.find("geodata")->find("url")}, RawGeoDataUrls::kKeys, "RawGeoDataUrls");
}

// ---------------------------------------------------------------------------
// An independent reader: Debian's python3-yaml reads every written file to
// the data of the value tree.

void json_string(std::string_view s, std::string& out) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// JSON of a value tree; false when it holds something JSON cannot say (a
// key that is not a string, a tag).
bool to_json(const yaml::Node& n, std::string& out) {
  if (n.has_tag()) return false;
  switch (n.kind()) {
    case yaml::Kind::Null:
      out += "null";
      return true;
    case yaml::Kind::Scalar:
      switch (n.scalar_type()) {
        case yaml::ScalarType::String:
          json_string(n.text(), out);
          return true;
        case yaml::ScalarType::Bool:
          out += *n.as_bool() ? "true" : "false";
          return true;
        case yaml::ScalarType::Int:
          out += n.canonical_text();
          return true;
        case yaml::ScalarType::Float: {
          double v = *n.as_f64();
          if (std::isnan(v)) {
            out += "NaN";
          } else if (std::isinf(v)) {
            out += v < 0 ? "-Infinity" : "Infinity";
          } else {
            char buf[40];
            std::snprintf(buf, sizeof buf, "%.17g", v);
            std::string s = buf;
            if (s.find_first_of(".eE") == std::string::npos) s += ".0";
            out += s;
          }
          return true;
        }
      }
      return false;
    case yaml::Kind::Sequence: {
      out += '[';
      bool first = true;
      for (const auto& i : n.items()) {
        if (!first) out += ',';
        first = false;
        if (!to_json(i, out)) return false;
      }
      out += ']';
      return true;
    }
    case yaml::Kind::Mapping: {
      out += '{';
      bool first = true;
      for (const auto& e : n.entries()) {
        if (!e.key.is_string() || e.key.has_tag()) return false;
        if (!first) out += ',';
        first = false;
        json_string(e.key.text(), out);
        out += ':';
        if (!to_json(e.value, out)) return false;
      }
      out += '}';
      return true;
    }
  }
  return false;
}

constexpr const char* kPython = "/usr/bin/python3";

constexpr std::string_view kCompareScript = R"(import json, math, sys, yaml
def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and math.isnan(a):
        return math.isnan(b)
    return a == b
bad = 0
args = sys.argv[1:]
for i in range(0, len(args), 2):
    with open(args[i], encoding='utf-8') as f:
        y = yaml.safe_load(f)
    with open(args[i + 1], encoding='utf-8') as f:
        j = json.load(f)
    if not same(y, j):
        bad += 1
        print('differs:', args[i])
sys.exit(1 if bad else 0)
)";

TEST(RoundTrip, IndependentYamlReaderAgrees) {
  QUARN_REQUIRE_PYTHON_MODULE("yaml");
  fs::path dir = fs::temp_directory_path() / ("quarn-config-py-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  write_file(dir / "compare.py", kCompareScript);
  std::string args;
  int n = 0;
  for (const auto& f : fixtures()) {
    RawConfig c = load_fixture(f);
    yaml::Node tree = c.serialize();
    std::string json;
    ASSERT_TRUE(to_json(tree, json)) << f;
    // Fixtures live in sub-folders too; keep their output names apart.
    std::string stem = fs::relative(f, QUARN_CONFIG_FIXTURES).replace_extension().string();
    std::replace(stem.begin(), stem.end(), '/', '_');
    write_file(dir / (stem + ".out.yaml"), text_of(c));
    write_file(dir / (stem + ".json"), json);
    args += " '" + (dir / (stem + ".out.yaml")).string() + "' '" + (dir / (stem + ".json")).string() + "'";
    ++n;
  }
  ASSERT_GE(n, 5);
  std::string cmd = std::string(kPython) + " '" + (dir / "compare.py").string() + "'" + args;
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << cmd;
  if (rc == 0) fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// What the writer writes.

TEST(Writer, EmptyDocumentWritesEveryKeyAsNull) {
  RawConfig empty;
  std::string expected;
  for (auto k : RawConfig::kKeys) expected += std::string(k) + ": null\n";
  EXPECT_EQ(text_of(empty), expected);
  yaml::Node tree = empty.serialize();
  ASSERT_TRUE(tree.is_mapping());
  ASSERT_EQ(tree.entries().size(), 43u);
  for (const auto& e : tree.entries()) EXPECT_TRUE(e.value.is_null());
}

TEST(Writer, OnlyMixedPort) {
  RawConfig c = *parse_raw_yaml("mixed-port: 7890\n");
  yaml::Node tree = c.serialize();
  int nulls = 0;
  for (const auto& e : tree.entries()) nulls += e.value.is_null();
  EXPECT_EQ(nulls, 42);
  EXPECT_NE(text_of(c).find("\nmixed-port: 7890\n"), std::string::npos);
}

std::string group_text(std::string_view entry) {
  RawConfig c = *parse_raw_yaml("proxy-groups:\n- " + std::string(entry) + "\n");
  RawConfig only;
  only.proxy_groups = c.proxy_groups;
  return *yaml::emit(only.proxy_groups->at(0).serialize());
}

TEST(Writer, RecordKeys) {
  EXPECT_EQ(group_text("{name: g, type: select, icon: x.png, hidden: true}"),
            "name: g\ntype: select\nproxies: null\nurl: null\ninterval: null\ntolerance: null\nstrategy: null\n"
            "lazy: null\nuse: null\nfilter: null\nexclude-filter: null\ninclude-all: null\ninclude-all-proxies: null\n");
  EXPECT_NE(group_text("{name: g, type: select, exclude-type: []}").find("exclude-type: []\n"), std::string::npos);
  EXPECT_NE(group_text("{name: g, type: select, exclude-type: http}").find("exclude-type:\n- http\n"), std::string::npos);
  EXPECT_NE(group_text("{name: g, type: url-test, tolerance: 65535}").find("tolerance: 65535\n"), std::string::npos);

  RawConfig p = *parse_raw_yaml("proxy-providers:\n  a: {type: http}\n  b: {type: file, health-check: {}}\n");
  EXPECT_EQ(*yaml::emit(p.proxy_providers->at("a").serialize()),
            "type: http\nurl: null\npath: null\ninterval: null\nfilter: null\nexclude-filter: null\nhealth-check: null\n");
  EXPECT_EQ(*yaml::emit(p.proxy_providers->at("b").serialize()),
            "type: file\nurl: null\npath: null\ninterval: null\nfilter: null\nexclude-filter: null\nhealth-check:\n"
            "  enable: null\n  url: null\n  interval: null\n  timeout: null\n  lazy: null\n");

  RawConfig l = *parse_raw_yaml("listeners: [{name: l, type: http, port: 0}]\nsubscriptions: [{name: s, url: u, last-updated: -5}]\n"
                                "rule-providers: {r: {type: file, behavior: domain}}\ngeodata: {}\n");
  EXPECT_EQ(*yaml::emit(l.listeners->at(0).serialize()),
            "name: l\ntype: http\nport: 0\nlisten: null\ntproxy-sni: null\nmax-connections: null\n");
  EXPECT_EQ(*yaml::emit(l.subscriptions->at(0).serialize()), "name: s\nurl: u\ninterval: null\nlast-updated: -5\n");
  EXPECT_EQ(*yaml::emit(l.rule_providers->at("r").serialize()),
            "type: file\nbehavior: domain\nformat: null\nurl: null\npath: null\ninterval: null\npayload: null\n");
  EXPECT_EQ(*yaml::emit(l.geodata->serialize()),
            "mmdb-path: null\nasn-path: null\ngeosite-path: null\nauto-update: false\nauto-update-interval: null\n"
            "url: null\ngeodata-mode: null\ngeodata-loader: null\ngeoip-matcher: null\n");
  RawGeoDataConfig urls;
  urls.url = RawGeoDataUrls{};
  EXPECT_NE(yaml::emit(urls.serialize())->find("url:\n  mmdb: null\n  asn: null\n  geosite: null\n"), std::string::npos);
}

TEST(Writer, StringsThatLookLikeOtherTypesStayStrings) {
  RawConfig c;
  c.mode = "true";
  c.secret = "123";
  c.log_level = "null";
  c.bind_address = "";
  c.rule_providers.emplace();
  c.rule_providers->emplace("123", RawRuleProvider{"file", "classical", {}, {}, "123", {}, {}});
  std::string text = text_of(c);
  RawConfig back = *parse_raw_yaml(text);
  EXPECT_EQ(back, c) << text;
  EXPECT_EQ(back.rule_providers->at("123").path, "123");
}

TEST(Writer, WriterErrorIsReported) {
  RawConfig c;
  c.mode = "bad \xff";
  auto t = c.serialize_text();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "a scalar is not valid UTF-8 text");
}

// ---------------------------------------------------------------------------
// Copies and comparison.

TEST(Clone, DeepAndSameText) {
  RawConfig full = load_fixture(fs::path(QUARN_CONFIG_FIXTURES) / "full.yaml");
  RawConfig copy = full.clone();
  EXPECT_EQ(copy, full);
  EXPECT_EQ(text_of(copy), text_of(full));
  // Nothing is shared.
  copy.proxies->at(0).at("plugin-opts").set("mode", yaml::Node::string("grpc"));
  copy.proxy_providers->at("provider-a").health_check->url = "changed";
  copy.hosts->clear();
  copy.rules->push_back("MATCH,DIRECT");
  EXPECT_NE(copy, full);
  EXPECT_EQ(full.proxies->at(0).at("plugin-opts").find("mode")->text(), "websocket");
  EXPECT_EQ(full.proxy_providers->at("provider-a").health_check->url, "https://probe.example.net/generate_204");
  EXPECT_EQ(full.rules->size(), 4u);
  EXPECT_EQ(full.hosts->size(), 2u);
}

TEST(Clone, MapOrderIsKept) {
  RawConfig c = *parse_raw_yaml(
      "proxy-providers:\n  b: {type: http}\n  a: {type: file}\n  c: {type: http}\n  d: {type: file}\n"
      "proxies:\n  - {name: x, type: ss, server: s, port: 1, cipher: c, password: p, udp: true}\n");
  std::string once = text_of(c);
  EXPECT_EQ(text_of(c), once);
  EXPECT_EQ(text_of(c.clone()), once);
}

TEST(Compare, ValueTreesIgnoreMapOrderButNotListOrder) {
  RawConfig a = *parse_raw_yaml("proxy-providers: {a: {type: http}, b: {type: file}}\nproxies: [{name: p, port: 1}, {name: q}]\n");
  RawConfig b = *parse_raw_yaml("proxy-providers: {b: {type: file}, a: {type: http}}\nproxies: [{port: 1, name: p}, {name: q}]\n");
  RawConfig c = *parse_raw_yaml("proxy-providers: {a: {type: http}, b: {type: file}}\nproxies: [{name: q}, {name: p, port: 1}]\n");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.serialize(), b.serialize());
  EXPECT_EQ(*a.serialize().find("proxy-providers"), *b.serialize().find("proxy-providers"));
  EXPECT_NE(*a.serialize().find("proxies"), *c.serialize().find("proxies"));
  EXPECT_NE(a, c);
  // Absent and empty differ.
  RawConfig absent, empty_rules;
  empty_rules.rules.emplace();
  EXPECT_NE(absent, empty_rules);
  EXPECT_NE(absent.serialize(), empty_rules.serialize());
}

}  // namespace
}  // namespace quarn::config
