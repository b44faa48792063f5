// The writers of the dns, tun, sniffer and tuning sections: null rules,
// read -> write -> read over the fixtures on every reading path, deep
// copies and equality.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "config/json_codec.h"
#include "config/raw_config.h"

namespace quarn::config {
namespace {

// A file that can't be opened records a non-fatal failure and gives empty text, so the calling
// test runs on and may report follow-up failures.
std::string fixture(std::string_view name) {
  std::ifstream in(std::string(QUARN_SCHEMA2_FIXTURES) + "/" + std::string(name));
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The streamed r.error() is evaluated only when the check fails, so it isn't touched on a good
// parse. After a failed parse the caller gets a default RawConfig and goes on with it.
RawConfig load(std::string_view text) {
  auto r = parse_raw_yaml(text);
  EXPECT_TRUE(r) << r.error().to_string() << "\n" << text;
  return r ? std::move(*r) : RawConfig();
}

std::string emit(const RawConfig& cfg) {
  auto t = cfg.serialize_text();
  EXPECT_TRUE(t) << t.error();
  return t ? *t : std::string();
}

// The value a document writes under a top-level key.
yaml::Node written(const RawConfig& cfg, std::string_view key) {
  // tree ends with this function, so the value is returned as a node of its own and not as a
  // pointer into tree. A key missing from the tree is a failure, which is different from a key
  // written as null.
  yaml::Node tree = cfg.serialize();
  const yaml::Node* v = tree.find(key);
  EXPECT_TRUE(v) << key;
  return v ? *v : yaml::Node();
}

// R::kKeys gives both the expected names and their order. The size is asserted first, so the index
// loop stays inside both lists. all_null applies to the whole map: true wants every value null,
// false wants every value set, so a mixture fails either way. A failed ASSERT leaves only this
// helper, and the calling test continues.
template <class R>
void expect_keys(const yaml::Node& map, bool all_null) {
  ASSERT_TRUE(map.is_mapping());
  ASSERT_EQ(map.entries().size(), R::kKeys.size());
  for (std::size_t i = 0; i < R::kKeys.size(); ++i) {
    EXPECT_EQ(map.entries()[i].key.text(), R::kKeys[i]);
    EXPECT_EQ(map.entries()[i].value.is_null(), all_null) << R::kKeys[i];
  }
}

// ---------------------------------------------------------------------------
// Null rules

TEST(Schema2Write, AbsentSectionsAreNull) {
  // No section is set here, yet written() still has to find each key: an absent section is written
  // as an explicit null, not left out.
  RawConfig cfg;
  for (std::string_view key : {"connlimit", "healthcheck", "tcp", "diagnostics", "downloads", "resources", "protocols",
                               "tun", "dns", "hosts", "sniffer"}) {
    EXPECT_TRUE(written(cfg, key).is_null()) << key;
  }
  std::string text = emit(cfg);
  // The newlines on both sides pin the match to a whole line at column zero, so an indented key of
  // the same name can't satisfy it.
  EXPECT_NE(text.find("\ntun: null\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\ndns: null\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nsniffer: null\n"), std::string::npos) << text;
}

TEST(Schema2Write, EmptySections) {
  RawConfig cfg = load(fixture("empty.yaml"));
  // Written with every key, null.
  expect_keys<RawDns>(written(cfg, "dns"), true);
  expect_keys<RawSniffer>(written(cfg, "sniffer"), true);
  expect_keys<RawResourceTuning>(written(cfg, "resources"), true);
  expect_keys<RawProtocolTuning>(written(cfg, "protocols"), true);
  expect_keys<RawDiagnosticsTuning>(written(cfg, "diagnostics"), true);
  expect_keys<RawDownloadTuning>(written(cfg, "downloads"), true);
  // Written as an empty mapping.
  for (std::string_view key : {"tun", "connlimit", "healthcheck", "tcp", "hosts"}) {
    // Checking for a mapping before checking for no entries tells {} apart from null, which is how
    // the same sections are written when absent.
    yaml::Node v = written(cfg, key);
    EXPECT_TRUE(v.is_mapping()) << key;
    EXPECT_TRUE(v.entries().empty()) << key;
  }
  std::string text = emit(cfg);
  EXPECT_NE(text.find("\ntun: {}\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nconnlimit: {}\n"), std::string::npos) << text;
  // The leading spaces place these keys inside a section, showing that the nested sections of a
  // present but empty dns stay null and are not written as {}.
  EXPECT_NE(text.find("  fallback-filter: null\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  nameserver-policy: null\n"), std::string::npos) << text;
}

TEST(Schema2Write, PartialSections) {
  RawConfig cfg = load(
      "diagnostics: {request-history-limit: 500}\n"
      "tcp: {direct-nodelay: true}\n"
      "tun: {enable: true, strict: 1}\n"
      "sniffer: {sniff: {TLS: {ports: [80-82]}, QUIC: }}\n");
  yaml::Node diag = written(cfg, "diagnostics");
  // diagnostics writes all three of its keys once the section exists, with the unset ones null,
  // while tcp and tun below write only the keys that were set.
  ASSERT_EQ(diag.entries().size(), 3u);
  EXPECT_EQ(diag.entries()[0].value, yaml::Node::uinteger(500));
  EXPECT_TRUE(diag.entries()[1].value.is_null());
  yaml::Node tcp = written(cfg, "tcp");
  ASSERT_EQ(tcp.entries().size(), 1u);
  EXPECT_EQ(tcp.entries()[0].key.text(), "direct-nodelay");
  yaml::Node tun = written(cfg, "tun");
  // Only enable comes back: strict was given as the number 1 and leaves no entry.
  ASSERT_EQ(tun.entries().size(), 1u);
  EXPECT_EQ(tun.entries()[0].key.text(), "enable");
  // written() returns a temporary that ends with this statement, so the node is copied out. The
  // references taken below then point into sniff, which lives to the end of the test.
  yaml::Node sniff = *written(cfg, "sniffer").find("sniff");
  const yaml::Node& tls = *sniff.find("TLS");
  ASSERT_EQ(tls.find("ports")->items().size(), 3u);  // a range comes back as its ports
  EXPECT_EQ(tls.find("ports")->items()[2], yaml::Node::uinteger(82));
  EXPECT_TRUE(tls.find("override-destination")->is_null());
  // A protocol named with no value keeps its entry, written with both keys null.
  const yaml::Node& quic = *sniff.find("QUIC");
  EXPECT_TRUE(quic.find("ports")->is_null());
  EXPECT_TRUE(quic.find("override-destination")->is_null());
}

TEST(Schema2Write, ListFormsAreKept) {
  RawConfig cfg = load("dns: {nameserver-policy: {a: x, b: [x], c: []}}\nhosts: {a: x, b: [x], c: []}\n");
  for (std::string_view key : {"dns", "hosts"}) {
    yaml::Node m = written(cfg, key);
    if (key == "dns") m = *m.find("nameserver-policy");
    // The three spellings must stay distinct: a lone string is not turned into a list, a list of
    // one is not collapsed to a string, and an empty list is not written as null.
    EXPECT_EQ(*m.find("a"), yaml::Node::string("x")) << key;
    ASSERT_TRUE(m.find("b")->is_sequence()) << key;
    EXPECT_EQ(m.find("b")->items().size(), 1u);
    ASSERT_TRUE(m.find("c")->is_sequence()) << key;
    EXPECT_TRUE(m.find("c")->items().empty());
  }
}

TEST(Schema2Write, TextsThatLookLikeOtherTypesAreQuoted) {
  RawConfig cfg = load(fixture("quoted.yaml"));
  std::string text = emit(cfg);
  // Each sample is what the output would contain if a string value lost its quotes. Text 53
  // written plainly would be read back as a number, whereas listen: '53' does not contain the
  // sample. The last sample has a quoted key, so it tests the value alone.
  for (std::string_view plain : {"listen: 53\n", "profile: 123\n", "stack: null\n", "device: true\n",
                                 "startup-probe-url: 5\n", "- ~\n", "- 1.1\n", "'1234': 1234\n"}) {
    EXPECT_EQ(text.find(plain), std::string::npos) << plain << "\n" << text;
  }
  // Finding no plain form isn't enough on its own; reading the text again shows that the quoted
  // values return as the same strings.
  EXPECT_EQ(load(text), cfg);
}

// ---------------------------------------------------------------------------
// Round trips

void expect_round_trip(std::string_view name) {
  // Names the fixture in every failure below, since all the round-trip tests share these lines.
  SCOPED_TRACE(name);
  const std::string original = fixture(name);
  RawConfig tree = load(original);
  auto text_read = RawConfig::deserialize_text(original);
  // Fatal, because the next line dereferences the result.
  ASSERT_TRUE(text_read) << text_read.error().to_string();
  EXPECT_EQ(*text_read, tree);  // the fixtures hold nothing the two paths read differently

  // The emitted text goes through both readers, and each must arrive at the tree first read from
  // the fixture.
  const std::string written_text = emit(tree);
  RawConfig again = load(written_text);
  EXPECT_EQ(again, tree) << written_text;
  auto again_text = RawConfig::deserialize_text(written_text);
  ASSERT_TRUE(again_text) << again_text.error().to_string();
  EXPECT_EQ(*again_text, tree);
  EXPECT_EQ(again.serialize(), tree.serialize());
  // Writing is stable: the second text reads to the same tree again.
  EXPECT_EQ(load(emit(again)), tree);

  // JSON: each section written compactly reads back equal.
  auto json_round = [&](const auto& section, std::string_view key) {
    using R = std::decay_t<decltype(*section)>;
    // An absent section has nothing to serialize. This return, like a failed ASSERT below, leaves
    // only the lambda, so the remaining sections are still checked.
    if (!section) return;
    // read_member looks a section up by its key, so the section is wrapped in an object with one
    // member, such as {"tcp":{...}}.
    std::string body = "{\"" + std::string(key) + "\":" + json::to_compact(section->serialize()) + "}";
    auto r = json::read_member<R>(body, key);
    ASSERT_TRUE(r) << key << ": " << r.error().to_string() << "\n" << body;
    EXPECT_EQ(*r, section) << key << "\n" << body;
  };
  json_round(tree.connlimit, "connlimit");
  json_round(tree.healthcheck, "healthcheck");
  json_round(tree.tcp, "tcp");
  json_round(tree.diagnostics, "diagnostics");
  json_round(tree.downloads, "downloads");
  json_round(tree.resources, "resources");
  json_round(tree.protocols, "protocols");
  json_round(tree.tun, "tun");
  json_round(tree.dns, "dns");
  json_round(tree.sniffer, "sniffer");
}

// Each fixture has its own test, so a fatal failure in one does not stop the others.
TEST(Schema2Write, RoundTripFull) { expect_round_trip("full.yaml"); }
TEST(Schema2Write, RoundTripQuoted) { expect_round_trip("quoted.yaml"); }
TEST(Schema2Write, RoundTripEmpty) { expect_round_trip("empty.yaml"); }
TEST(Schema2Write, RoundTripNulls) { expect_round_trip("nulls.yaml"); }
TEST(Schema2Write, RoundTripForms) { expect_round_trip("forms.yaml"); }

// The full fixture sets every key of every section.
TEST(Schema2Write, FullFixtureSetsEveryKey) {
  // A key added to one of these kKeys lists fails here until full.yaml gives it a value that isn't
  // null.
  RawConfig cfg = load(fixture("full.yaml"));
  expect_keys<RawConnLimit>(written(cfg, "connlimit"), false);
  expect_keys<RawHealthCheckConcurrency>(written(cfg, "healthcheck"), false);
  expect_keys<RawTcpTuning>(written(cfg, "tcp"), false);
  expect_keys<RawDiagnosticsTuning>(written(cfg, "diagnostics"), false);
  expect_keys<RawDownloadTuning>(written(cfg, "downloads"), false);
  expect_keys<RawResourceTuning>(written(cfg, "resources"), false);
  expect_keys<RawProtocolTuning>(written(cfg, "protocols"), false);
  expect_keys<RawTun>(written(cfg, "tun"), false);
  expect_keys<RawDns>(written(cfg, "dns"), false);
  expect_keys<RawFallbackFilter>(*written(cfg, "dns").find("fallback-filter"), false);
  expect_keys<RawSniffer>(written(cfg, "sniffer"), false);
  for (const auto& [name, entry] : *cfg.sniffer->sniff) {
    // HTTP is exempt from the rule that every key is set; only its port count is checked, below.
    if (name != "HTTP") expect_keys<RawSniffProtocol>(entry.serialize(), false);
  }
  EXPECT_EQ(cfg.sniffer->sniff->at("HTTP").ports->size(), 12u);
  EXPECT_EQ(cfg.tun->gso, (RawTunGso{RawTunGso::Split{true, false}}));
  // This is 2^64 - 1, the largest unsigned 64-bit value, so reading it through a signed or
  // floating type would show up here.
  EXPECT_EQ(cfg.protocols->hysteria2_max_idle_timeout_ms, 18446744073709551615u);
  EXPECT_EQ(cfg.hosts->size(), 4u);
}

// ---------------------------------------------------------------------------
// Copies and equality

TEST(Schema2Write, DeepCopies) {
  RawConfig cfg = load(fixture("full.yaml"));
  RawConfig copy = cfg.clone();
  EXPECT_EQ(copy, cfg);
  EXPECT_EQ(copy.serialize(), cfg.serialize());
  // Copied hash maps iterate in the source's order.
  EXPECT_EQ(json::to_compact(copy.serialize()), json::to_compact(cfg.serialize()));

  // Each change goes into the copy at a different depth: lists, maps, strings and optionals.
  // Storage shared with cfg would alter cfg too. The optionals are dereferenced unchecked, so
  // full.yaml must keep setting them.
  copy.dns->nameserver->push_back("9.9.9.9");
  copy.dns->fallback_filter->domain->clear();
  // std::get throws if the value is a list, so the fixture must give geosite:cn as a single
  // string.
  std::get<std::string>(copy.dns->nameserver_policy->at("geosite:cn").value) = "changed";
  copy.tun->destination_override->clear();
  copy.tun->dns_hijack->at(0) = "changed";
  copy.sniffer->sniff->at("TLS").ports->push_back(1);
  copy.hosts->at("router.lan") = HostsValue{std::string("0.0.0.0")};
  copy.resources->profile = "changed";
  copy.healthcheck->startup_probe_url->append("x");
  copy.tcp->linux_direct_splice.reset();
  // cfg is compared with a fresh read of the fixture, because copy no longer holds the original
  // values.
  EXPECT_EQ(cfg, load(fixture("full.yaml")));
  // These show that the changes really took effect, without which the check above would prove
  // nothing.
  EXPECT_NE(copy.dns, cfg.dns);
  EXPECT_NE(copy.tun, cfg.tun);
  EXPECT_NE(copy.sniffer, cfg.sniffer);

  RawFallbackFilter ff = cfg.dns->fallback_filter->clone();
  ff.geoip_code->assign("US");
  EXPECT_EQ(cfg.dns->fallback_filter->geoip_code, "CN");
}

TEST(Schema2Write, Equality) {
  RawTun a, b;
  a.destination_override.emplace();
  b.destination_override.emplace();
  IpAddr x = *IpAddr::parse("10.0.0.1"), y = *IpAddr::parse("10.0.0.2"), z = *IpAddr::parse("::1");
  // Both maps get the same two pairs in opposite order, so equality can't depend on insertion
  // order.
  a.destination_override->emplace(x, z);
  a.destination_override->emplace(y, x);
  b.destination_override->emplace(y, x);
  b.destination_override->emplace(x, z);
  EXPECT_EQ(a, b);  // a set of pairs
  a.gso = RawTunGso{true};
  // Both flags agree with the plain true in a, but the split form is still a different value.
  b.gso = RawTunGso{RawTunGso::Split{true, true}};
  EXPECT_NE(a, b);
  // gso has to match again before the lists are compared, or the inequalities below would hold
  // because of it.
  b.gso = RawTunGso{true};
  EXPECT_EQ(a, b);
  a.route_address = std::vector<std::string>{"a", "b"};
  b.route_address = std::vector<std::string>{"b", "a"};
  EXPECT_NE(a, b);  // lists keep their order
  b.route_address = std::vector<std::string>{};
  a.route_address.reset();
  EXPECT_NE(a, b);  // an empty list is not an absent one

  // The form held counts as well as the content: "x" differs from a list holding only "x", and an
  // empty list differs from an empty string.
  EXPECT_NE(RawNspValue{std::string("x")}, RawNspValue{std::vector<std::string>{"x"}});
  EXPECT_NE(HostsValue{std::vector<std::string>{}}, HostsValue{std::string()});
}

}  // namespace
}  // namespace quarn::config
