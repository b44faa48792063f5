// The configuration generated from account data: line choices, the
// tolerant JSON readers, proxy entries, rules and Tailscale compatibility,
// custom outbounds and chains, and the whole document.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "app/business/config.h"
#include "app/business_command.h"
#include "config/json_codec.h"

namespace quarn::business {
namespace {

// A failed parse is recorded with EXPECT because ASSERT macros only work in functions that return
// void. The helper then hands back an empty Json, so the test goes on and later checks may fail as
// a consequence; the first reported failure is the one to read.
Json J(std::string_view text) {
  auto v = config::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().to_string());
  return v ? *v : Json();
}

// Compact JSON with every mapping's keys sorted, for comparing trees.
std::string canon(Json v) {
  // The sort changes the tree in place, so v is taken by value and callers can pass const trees.
  // Sequences keep their order, which means two trees that differ only in the order of a proxies
  // list still compare unequal.
  sort_mapping_keys(v);
  return config::json::to_compact(v);
}

// The expected strings in the tests are written for this form, in which a nested failure reads
// from the outer context to the cause, as in "failed to generate VLESS for line 'A': missing
// vless_host/host".
std::string error_text(const ChainError& e) { return e.to_string_alternate(); }

// Returns an engaged optional with an empty vector, meaning the listing worked and found nothing.
// That differs from std::nullopt, which stands for a listing that gave no result. Passing this
// lister keeps the generated document independent of the network adapters on the machine that runs
// the tests.
InterfaceLister no_interfaces() {
  return [] { return std::optional<std::vector<InterfaceAddress>>(std::vector<InterfaceAddress>{}); };
}

// Sets just the two ports, which must be non-zero and different or generate_config refuses the
// options. Everything else keeps its default, so a test states exactly the options it depends on.
ConfigOptions options() {
  ConfigOptions o;
  o.proxy_port = 7890;
  o.controller_port = 9090;
  return o;
}

// The value " tpw " carries spaces on purpose: the Trojan entry expects "42:tpw", which shows the
// trimming. user_id is a JSON number, and the expected entries show it both as the number 42
// (Corvale's username) and as text (Naive's "42", the prefix in "42_h2a").
const char* kService = R"({"user_id": 42, "cate": "standard", "extra": {
  "vless_id": "11111111-2222-4333-8444-555555555555", "trojan_password": " tpw ", "hy2_auth": "h2a",
  "sslpwd": "ssl", "sudoku_private_key": "sk", "v2_id": "naivepw", "tuic_uuid": "tu", "tuic_password": "tp"}})";

// For input that has to succeed. A failure is recorded and an empty GeneratedConfig comes back, so
// lookups in its document may then fail too. Tests that expect an error, or that need their own
// interface lister, call generate_config directly.
GeneratedConfig generate(const Json& service, const std::vector<Json>& lines, const ConfigOptions& o = options()) {
  auto g = generate_config(service, lines, o, no_interfaces());
  EXPECT_TRUE(g.has_value()) << (g ? "" : error_text(g.error()));
  return g ? *g : GeneratedConfig{};
}

// Loads the YAML text again instead of looking at any tree inside the generator, so the checks see
// what a reader of the file would see, quoting and key order included. The result owns the tree;
// pointers from group() and find() point into it and must not outlive it.
Json document(const GeneratedConfig& g) {
  auto doc = yaml::load(g.yaml);
  EXPECT_TRUE(doc.has_value()) << g.yaml;
  return doc ? *doc : Json();
}

// A null pointer, which find() gives for an absent key, becomes an empty list. A missing "proxies"
// key therefore shows up as a failed comparison and not as a crash.
std::vector<std::string> texts(const Json* seq) {
  std::vector<std::string> out;
  if (seq == nullptr) return out;
  for (const Json& v : seq->items()) out.push_back(v.text());
  return out;
}

// Returns the first group with that name as a pointer into doc, or null. Callers dereference the
// result at once, so ask only for groups the document is expected to have, and keep doc alive
// while the pointer is in use.
const Json* group(const Json& doc, std::string_view name) {
  for (const Json& g : doc.find("proxy-groups")->items()) {
    if (g.find("name")->text() == name) return &g;
  }
  return nullptr;
}

// ---- Lines, modes and protocols ---------------------------------------------------

TEST(LineChoices, AutomaticAndOrdinaryLines) {
  // The automatic line offers Auto alone, and its target "Auto" is the name of the url-test group
  // in the generated document. Asking it for a concrete protocol such as Vless has to fail,
  // because it stands for no single server.
  const LineChoice a = auto_line_choice();
  EXPECT_EQ(a.id, "__auto__");
  EXPECT_EQ(a.name, "AUTO 自动");
  EXPECT_TRUE(a.supports(ProxyProtocol::Auto));
  EXPECT_FALSE(a.supports(ProxyProtocol::Vless));
  EXPECT_EQ(a.target(ProxyProtocol::Auto), "Auto");
  EXPECT_EQ(a.supported_protocols(), std::vector<ProxyProtocol>{ProxyProtocol::Auto});

  // The targets are filled in the order Hysteria2, Vless, Auto, yet supported_protocols() is
  // expected to give Auto, Vless, Hysteria2. The list follows a fixed protocol order and not the
  // order of insertion.
  LineChoice l;
  l.id = "7";
  l.name = "Tokyo";
  l.targets[ProxyProtocol::Hysteria2] = "Tokyo | HY2";
  l.targets[ProxyProtocol::Vless] = "Tokyo | VLESS";
  l.targets[ProxyProtocol::Auto] = "Tokyo";
  EXPECT_EQ(l.target(ProxyProtocol::Auto), "Tokyo");
  EXPECT_EQ(l.target(ProxyProtocol::Tuic), std::nullopt);
  EXPECT_EQ(l.supported_protocols(),
            (std::vector<ProxyProtocol>{ProxyProtocol::Auto, ProxyProtocol::Vless, ProxyProtocol::Hysteria2}));
  // Only the exact id makes a line automatic.
  for (const char* id : {"__auto__x", "__AUTO__"}) {
    // The copy keeps the targets of the automatic line and changes the id alone. is_auto() turns
    // false while target(Auto) still answers "Auto", so the two are independent: one looks at the
    // id, the other at the target map.
    LineChoice o = auto_line_choice();
    o.id = id;
    EXPECT_FALSE(o.is_auto());
    EXPECT_EQ(o.target(ProxyProtocol::Auto), "Auto");
  }
  // A line without targets offers nothing at all; Auto is not added on its own.
  LineChoice empty;
  EXPECT_TRUE(empty.supported_protocols().empty());
}

TEST(LineChoices, ProtocolAndModeForms) {
  // The argument parser takes short forms that the JSON parser refuses: "hy2" for Hysteria2 and
  // "http" for Corvale, whose generated entry has the type "http". Keep the two parsers apart,
  // since widening the JSON one would change which stored values are accepted.
  EXPECT_EQ(parse_proxy_protocol_arg("hy2"), ProxyProtocol::Hysteria2);
  EXPECT_EQ(parse_proxy_protocol_arg("hysteria2"), ProxyProtocol::Hysteria2);
  EXPECT_EQ(parse_proxy_protocol_arg("http"), ProxyProtocol::Corvale);
  EXPECT_EQ(parse_proxy_protocol_json("hy2"), std::nullopt);
  EXPECT_EQ(parse_proxy_protocol_json("hysteria2"), ProxyProtocol::Hysteria2);
  EXPECT_EQ(parse_proxy_protocol_json("http"), std::nullopt);
  EXPECT_EQ(parse_proxy_mode_arg("direct"), std::nullopt);
  EXPECT_EQ(proxy_protocol_label(ProxyProtocol::Hysteria2), "HY2");
}

// ---- Readers ---------------------------------------------------------------------

TEST(GeneratorReaders, Boolish) {
  struct Case {
    const char* json;
    Boolish want;
  };
  // Strings are trimmed and compared without regard to case. A non-zero integer, negative ones
  // included, is Yes, but a fractional form is Undecided even when it equals one, as with 1.0. The
  // last number is 2^64 - 1, which does not fit a signed 64-bit integer and is Undecided too.
  for (const Case& c : std::vector<Case>{{"true", Boolish::Yes},      {"false", Boolish::No},
                                          {"\" YES \"", Boolish::Yes}, {"2", Boolish::Yes},
                                          {"0", Boolish::No},         {"-1", Boolish::Yes},
                                          {"0.5", Boolish::Undecided}, {"1.0", Boolish::Undecided},
                                          {"\"maybe\"", Boolish::Undecided}, {"\"\"", Boolish::Undecided},
                                          {"\"off\"", Boolish::No},    {"null", Boolish::Undecided},
                                          {"[1]", Boolish::Undecided}, {"18446744073709551615", Boolish::Undecided}}) {
    const Json v = J(c.json);
    EXPECT_EQ(boolish(&v), c.want) << c.json;
  }
  // A null pointer is what find() returns for an absent key, so a missing field and a JSON null
  // read alike.
  EXPECT_EQ(boolish(nullptr), Boolish::Undecided);
}

TEST(GeneratorReaders, ScalarIdsLineIdsAndStrings) {
  struct Case {
    const char* json;
    std::optional<std::string> want;
  };
  // An id may be a number or a string with something other than spaces in it. Spaces around a
  // usable string are kept, so " a b " stays as it is; blank strings, booleans and null give no
  // id.
  for (const Case& c : std::vector<Case>{{"42", "42"}, {"\"  \"", std::nullopt}, {"\" a b \"", " a b "},
                                          {"4.5", "4.5"}, {"true", std::nullopt}, {"null", std::nullopt}}) {
    const Json v = J(c.json);
    EXPECT_EQ(scalar_id(&v), c.want) << c.json;
  }
  // The second argument is the fallback, the line's name, used when "id" is absent or blank. A
  // usable id is taken untrimmed, so " x " remains an id with its spaces.
  EXPECT_EQ(line_id(J(R"({"id": 42})"), "Tokyo"), "42");
  EXPECT_EQ(line_id(J(R"({"id": " x "})"), "Tokyo"), " x ");
  EXPECT_EQ(line_id(J(R"({"id": " "})"), "Tokyo"), "Tokyo");
  EXPECT_EQ(line_id(J(R"({})"), "Tokyo"), "Tokyo");
  EXPECT_EQ(optional_string(J(R"({"d": "  text \u3000"})"), "d"), "text");
  EXPECT_EQ(optional_string(J(R"({"d": "   "})"), "d"), std::nullopt);
  EXPECT_EQ(optional_string(J(R"({"d": 5})"), "d"), std::nullopt);
}

TEST(GeneratorReaders, ExtraObjectAndProxyGroupMembers) {
  // The first star unwraps the success value of the result, the second the object it refers to. A
  // missing "extra" and a null one both read as an empty object, while any other non-object, such
  // as the array below, is an error.
  EXPECT_EQ(canon(**optional_object(J("{}"))), "{}");
  EXPECT_EQ(canon(**optional_object(J(R"({"extra": null})"))), "{}");
  EXPECT_EQ(canon(**optional_object(J(R"({"extra": {"a": 1}})"))), R"({"a":1})");
  auto bad = optional_object(J(R"({"extra": []})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(error_text(bad.error()), "extra must be an object");

  Json groups = J(R"([{"name": "Auto"}, {"name": "Proxy", "proxies": ["Auto", "A"]}])");
  // "A" is already in the list, so this call succeeds without changing anything. "B" is appended
  // at the end, and the expected order Auto, A, B shows that existing members are not moved.
  ASSERT_TRUE(push_group_member(groups, "A"));
  ASSERT_TRUE(push_group_member(groups, "B"));
  EXPECT_EQ(texts(groups.items()[1].find("proxies")), (std::vector<std::string>{"Auto", "A", "B"}));
  // Each list lacks a usable proxies array in its second element: there is no second element, it
  // is a string, its "proxies" is a mapping, or the key is absent. All four give the same error.
  for (const char* broken : {R"([{"name": "Auto"}])", R"([{}, "Proxy"])", R"([{}, {"proxies": {}}])", R"([{}, {}])"}) {
    Json g = J(broken);
    auto r = push_group_member(g, "A");
    ASSERT_FALSE(r) << broken;
    EXPECT_EQ(error_text(r.error()), "Proxy selector group is missing proxies");
  }
}

TEST(GeneratorReaders, FirstU64FirstStringCopyFields) {
  struct Case {
    const char* json;
    std::optional<std::uint64_t> want;
  };
  // "a" is tried first, "b" next.
  for (const Case& c : std::vector<Case>{{R"({"a": "8443", "b": 1})", 8443},
                                          {R"({"a": " 8443", "b": 1})", 1},
                                          {R"({"a": "-1", "b": 1})", 1},
                                          {R"({"a": "8443.0", "b": 1})", 1},
                                          {R"({"a": 3.5, "b": 1})", 1},
                                          {R"({"a": 443.0})", std::nullopt},
                                          {R"({"a": "+443"})", 443},
                                          {R"({"a": "+"})", std::nullopt},
                                          {R"({"a": "1+2"})", std::nullopt},
                                          {R"({"a": "18446744073709551615"})", 18446744073709551615ULL},
                                          {R"({"a": "18446744073709551616", "b": 2})", 2},
                                          {R"({"a": 18446744073709551616})", std::nullopt},
                                          {R"({"a": -5})", std::nullopt}}) {
    // A value that cannot be used under "a" falls through to "b" instead of failing. A string must
    // be plain digits with at most one leading plus, so " 8443", "-1" and "8443.0" are passed
    // over. 18446744073709551615 is the largest 64-bit value; one more overflows and is treated as
    // unusable, as is the float 443.0.
    EXPECT_EQ(first_u64(J(c.json), {"a", "b"}), c.want) << c.json;
  }
  // Blank strings are skipped like missing ones, and the result is trimmed. A number is not turned
  // into text here, unlike in scalar_id.
  EXPECT_EQ(first_string(J(R"({"a": "  ", "b": " x "})"), {"a", "b"}), "x");
  EXPECT_EQ(first_string(J(R"({"a": 5})"), {"a", "b"}), std::nullopt);

  Json target = J(R"({"udp": true})");
  // Each pair is target key, then source key. false and an empty array count as values, so "udp"
  // is overwritten from true to false and "alpn" becomes []. Null, empty and blank strings are
  // skipped and leave no key behind, while " keep " is copied with its spaces.
  copy_fields(target, J(R"({"u": false, "l": [], "e": "", "s": "   ", "n": null, "t": " keep "})"),
              {{"udp", "u"}, {"alpn", "l"}, {"empty", "e"}, {"blank", "s"}, {"null", "n"}, {"text", "t"}});
  EXPECT_EQ(canon(target), R"({"alpn":[],"text":" keep ","udp":false})");
  // A source without the field leaves the target alone: "udp" keeps the false of the call before
  // and is neither removed nor reset.
  copy_fields(target, J("{}"), {{"udp", "u"}});
  EXPECT_EQ(canon(target), R"({"alpn":[],"text":" keep ","udp":false})");

  // Unlike copy_fields this reader trims, and a blank value is reported as missing. The key goes
  // into the message as given.
  EXPECT_EQ(*required_string(J(R"({"k": " v "})"), "k"), "v");
  EXPECT_EQ(error_text(required_string(J(R"({"k": " "})"), "k").error()), "missing k");
}

// ---- Proxy entries ------------------------------------------------------------------

TEST(ProxyEntries, EveryProtocol) {
  const Json service = J(kService);
  // One line with several ports shows which one each protocol takes. "port" is the string "443"
  // and reaches the VLESS, Sudoku and Naive entries as the number 443. Corvale, Trojan and
  // Hysteria2 take corvale_port, 8080, ahead of "port", and TUIC takes its own 9443.
  const Json line = J(R"({"host": "h.example", "port": "443", "corvale_port": 8080, "tuic_port": 9443,
                          "vless_flow": "xtls-rprx-vision", "vless_udp": false, "vless_sni": " sni.example ",
                          "vless_smux_enabled": "yes", "hy2_ports": "20000-30000",
                          "extra": {"naive": {"client_fingerprint": "chrome", "udp": "off"}}})");
  struct Case {
    ProxyProtocol p;
    const char* want;
  };
  // A few results are easy to miss. Hysteria2 writes its absent "up", "down" and obfs fields as
  // explicit nulls. The Naive overrides are copied as they are, so "udp" stays the string "off",
  // and client_fingerprint appears under both spellings. " sni.example " arrives trimmed, and the
  // "yes" for smux becomes a real boolean.
  const std::vector<Case> cases = {
      {ProxyProtocol::Corvale,
       R"({"name":"Tokyo | Corvale","type":"http","server":"h.example","port":8080,"username":42,"password":"ssl",
           "tls":true,"skip-cert-verify":true})"},
      {ProxyProtocol::Vless,
       R"({"name":"Tokyo | VLESS","type":"vless","server":"h.example","port":443,
           "uuid":"11111111-2222-4333-8444-555555555555","flow":"xtls-rprx-vision","udp":false,
           "servername":"sni.example","smux":{"enabled":true}})"},
      {ProxyProtocol::Trojan,
       R"({"name":"Tokyo | Trojan","type":"trojan","server":"h.example","port":8080,"password":"42:tpw",
           "alpn":["h2","http/1.1"],"udp":true,"skip-cert-verify":true})"},
      {ProxyProtocol::Hysteria2,
       R"({"name":"Tokyo | HY2","type":"hysteria2","server":"h.example","port":8080,"password":"42_h2a",
           "sni":"h.example","skip-cert-verify":true,"up":null,"down":null,"obfs":null,"obfs-password":null,
           "alpn":["h3"],"ports":"20000-30000"})"},
      {ProxyProtocol::Tuic,
       R"({"name":"Tokyo | TUIC","type":"tuic","server":"h.example","port":9443,"uuid":"tu","password":"tp"})"},
      {ProxyProtocol::Sudoku,
       R"({"name":"Tokyo | Sudoku","type":"sudoku","server":"h.example","port":443,"key":"sk",
           "aead-method":"chacha20-poly1305","enable-pure-downlink":false})"},
      {ProxyProtocol::Naive,
       R"({"name":"Tokyo | Naive","type":"naive","server":"h.example","port":443,"username":"42","password":"naivepw",
           "tls":true,"udp":"off","udp-mode":"auto","engine":"chrome","chrome-insecure-concurrency":16,
           "client-fingerprint":"chrome","client_fingerprint":"chrome"})"},
  };
  for (const Case& c : cases) {
    auto e = generate_proxy(c.p, service, line, "Tokyo");
    ASSERT_TRUE(e) << proxy_protocol_label(c.p) << ": " << error_text(e.error());
    // Both sides go through canon, so the cases can list fields in any order; a missing, extra or
    // differently typed field still fails.
    EXPECT_EQ(canon(*e), canon(J(c.want))) << proxy_protocol_label(c.p);
  }
}

TEST(ProxyEntries, MissingValuesAndOverrides) {
  struct Case {
    ProxyProtocol p;
    const char* service;
    const char* line;
    const char* error;
  };
  // Holds neither vless_id nor trojan_password, so the same service serves the cases where those
  // two are the missing values, and it has the credentials that Hysteria2, Sudoku and Naive need.
  const char* ok = R"({"user_id": 1, "extra": {"hy2_auth": "a", "sudoku_private_key": "k", "v2_id": "i"}})";
  // The cases also fix which error is reported when several values are missing. With the service
  // "ok", VLESS has no id either, yet {"port": 1} reports the host and {"host": "h"} reports the
  // port, so the order is host, port, credential. An "extra" of the wrong type is reported before
  // the missing port. A user_id of 1.0 is refused, since it must be an integer.
  const std::vector<Case> cases = {
      {ProxyProtocol::Vless, R"({"extra": {"vless_id": "x"}})", R"({"host": "h", "port": 1})",
       "missing or invalid user_id"},
      {ProxyProtocol::Vless, R"({"user_id": 1.0})", R"({"host": "h", "port": 1})", "missing or invalid user_id"},
      {ProxyProtocol::Auto, ok, "{}", "Auto is a selector, not a concrete proxy protocol"},
      {ProxyProtocol::Vless, ok, R"({"port": 1})", "missing vless_host/host"},
      {ProxyProtocol::Vless, ok, R"({"host": "h"})", "missing vless_port/port"},
      {ProxyProtocol::Vless, R"({"user_id": 1})", R"({"host": "h", "port": 1})", "missing vless_id/v2_id"},
      {ProxyProtocol::Trojan, ok, R"({"host": "h", "port": "x"})", "missing tr_port/port"},
      {ProxyProtocol::Trojan, ok, R"({"host": "h", "port": 1})", "missing trojan_password/pac_name"},
      {ProxyProtocol::Hysteria2, R"({"user_id": 1})", R"({"host": "h", "port": 1})", "missing hy2_auth"},
      {ProxyProtocol::Tuic, ok, R"({"host": "h", "port": 1})", "missing or invalid tuic_port"},
      {ProxyProtocol::Sudoku, R"({"user_id": 1})", R"({"host": "h", "port": 1})", "missing sudoku_private_key"},
      {ProxyProtocol::Corvale, ok, R"({"host": "h", "port": 1})", "missing cv_port/ap_port/corvale_port"},
      {ProxyProtocol::Naive, R"({"user_id": 1})", R"({"host": "h"})", "missing v2_id/pac_name"},
      {ProxyProtocol::Vless, R"({"user_id": 1, "extra": "x"})", R"({"host": "h"})", "extra must be an object"},
      {ProxyProtocol::Vless, R"({"user_id": 1, "extra": {"vless_id": "u", "vless": null}})", R"({"host": "h", "port": 1})",
       "vless protocol override must be an object"},
      {ProxyProtocol::Hysteria2, ok, R"({"host": "h", "port": 1, "extra": {"hy2": 5}})",
       "hy2 protocol override must be an object"},
  };
  for (const Case& c : cases) {
    auto e = generate_proxy(c.p, J(c.service), J(c.line), "L");
    ASSERT_FALSE(e) << c.error;
    // The whole message is compared here, because generate_proxy is called directly and adds no
    // line name in front; generate_config does that for its callers.
    EXPECT_EQ(error_text(e.error()), c.error);
  }

  // A Naive line without a port gets 2083; a Corvale port in the service
  // wins over the line's, whose own "port" is never read.
  auto naive = generate_proxy(ProxyProtocol::Naive, J(ok), J(R"({"host": "h"})"), "L");
  ASSERT_TRUE(naive);
  EXPECT_EQ(naive->find("port")->as_u64(), 2083u);
  EXPECT_EQ(naive->find("tls")->as_bool(), true);
  auto corvale = generate_proxy(ProxyProtocol::Corvale, J(R"({"user_id": 1, "extra": {"cv_port": 1000, "sslpwd": "p"}})"),
                                J(R"({"host": "h", "port": 3, "corvale_port": 2000})"), "L");
  ASSERT_TRUE(corvale);
  EXPECT_EQ(corvale->find("port")->as_u64(), 1000u);

  // Overrides: the line's, then the service's; name and type stay.
  const Json service = J(R"({"user_id": 1, "extra": {"vless_id": "u", "vless": {"flow": "svc", "extra-key": null}}})");
  // "flow" is set by both objects, so the expected "svc" proves that the service's override is
  // applied last. "a" comes from the line alone and survives. The "name" and "type" given here are
  // dropped, since groups refer to entries by the generated name. A null override is written as
  // null, where copy_fields would skip it.
  const Json line = J(R"({"host": "h", "port": 1, "extra": {"vless": {"flow": "line", "name": "X", "type": "y", "a": 1}}})");
  auto v = generate_proxy(ProxyProtocol::Vless, service, line, "L");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("flow")->text(), "svc");
  EXPECT_EQ(v->find("name")->text(), "L | VLESS");
  EXPECT_EQ(v->find("type")->text(), "vless");
  EXPECT_EQ(v->find("a")->as_u64(), 1u);
  EXPECT_TRUE(v->find("extra-key")->is_null());
  // "vless": {} changes nothing; the reality options come from either
  // object whatever they hold, the service's first.
  auto r = generate_proxy(ProxyProtocol::Vless, J(R"({"user_id": 1, "extra": {"vless_id": "u", "vless": {}}})"),
                          J(R"({"host": "h", "port": 1, "vless_reality_opts": null, "vless_smux_enabled": "maybe"})"), "L");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->find("reality-opts")->is_null());
  // "maybe" is Undecided. The smux object is still written because the field is present, but only
  // a clear yes enables it.
  EXPECT_EQ(canon(*r->find("smux")), R"({"enabled":false})");
}

// ---- Rules and Tailscale ----------------------------------------------------------------

std::vector<std::string> rules_of(const char* extra, const char* service, FinalRule final_rule, bool tailscale) {
  ConfigOptions o = options();
  o.final_rule = final_rule;
  o.tailscale_compatibility = tailscale;
  auto r = build_rules(J(extra), J(service), o);
  EXPECT_TRUE(r) << (r ? "" : error_text(r.error()));
  return r ? *r : std::vector<std::string>{};
}

TEST(GeneratedRules, Order) {
  using V = std::vector<std::string>;
  // A fixed rule the generator adds by itself. It is in each expected list below exactly once, so
  // what the cases vary is its position relative to the other rules and the final MATCH.
  const std::string apple = "IP-CIDR,17.188.185.0/23,DIRECT";
  // The custom text is split into lines and trimmed, and the trailing options no-resolve and
  // force-remote-dns are cut off. RULE-SET, PROCESS-NAME and a line with an empty type are dropped
  // without an error. The type keeps its spelling, so "domain" stays in lower case.
  EXPECT_EQ(rules_of(R"({"surge_cus_rules": "domain,a.com,Proxy,no-resolve,force-remote-dns\r\n\nRULE-SET,x,Proxy\nPROCESS-NAME,p,DIRECT\n,x\n  DOMAIN-SUFFIX,b.com,DIRECT,no-resolve  "})",
                     "{}", FinalRule::Keep, false),
            (V{"domain,a.com,Proxy", "DOMAIN-SUFFIX,b.com,DIRECT", apple, "MATCH,Proxy"}));
  // Lists may be arrays or one string separated by commas and newlines, with blank pieces ignored.
  // The repeated x.com gives one Proxy rule, but the same domain in user_exclude gives a further
  // rule, because duplicates are judged by the whole rule text and DIRECT differs from Proxy.
  EXPECT_EQ(rules_of(R"({"user_include": ["x.com", "x.com"], "user_exclude": "x.com,\n y.com , ", "system_include": []})",
                     "{}", FinalRule::Keep, false),
            (V{"DOMAIN-SUFFIX,x.com,Proxy", "DOMAIN-SUFFIX,x.com,DIRECT", "DOMAIN-SUFFIX,y.com,DIRECT", apple,
               "MATCH,Proxy"}));
  // keep: the service's MATCH stays last, the fixed rules in front of it.
  EXPECT_EQ(rules_of("{}", R"({"default_rules": ["GEOIP,CN,DIRECT", "  ", " MATCH,DIRECT"]})", FinalRule::Keep,
                     true),
            (V{"GEOIP,CN,DIRECT", " MATCH,DIRECT", apple, "PROCESS-NAME,tailscale.exe,DIRECT",
               "PROCESS-NAME,tailscaled.exe,DIRECT", "PROCESS-NAME,tailscale,DIRECT", "PROCESS-NAME,tailscaled,DIRECT",
               "MATCH,Proxy"}));
  // Here MATCH begins at the first character, so it is taken as the final rule and moved behind
  // the fixed ones. In the case above, the leading space in " MATCH,DIRECT" keeps it an ordinary
  // rule: it stays where it was, and MATCH,Proxy is added at the end.
  EXPECT_EQ(rules_of("{}", R"({"default_rules": ["GEOIP,CN,DIRECT", "MATCH,DIRECT"]})", FinalRule::Keep, true),
            (V{"GEOIP,CN,DIRECT", apple, "PROCESS-NAME,tailscale.exe,DIRECT", "PROCESS-NAME,tailscaled.exe,DIRECT",
               "PROCESS-NAME,tailscale,DIRECT", "PROCESS-NAME,tailscaled,DIRECT", "MATCH,DIRECT"}));
  // A rule starting with "match" in lower case is no MATCH rule for keep.
  EXPECT_EQ(rules_of("{}", R"({"default_rules": ["match,DIRECT"]})", FinalRule::Keep, false),
            (V{"match,DIRECT", apple, "MATCH,Proxy"}));
  // direct: every MATCH rule goes, the fixed rule stays where the first was.
  EXPECT_EQ(rules_of("{}", R"({"default_rules": ["A,1,DIRECT", "MATCH,DIRECT", "B,2,Proxy", " match ,x"]})",
                     FinalRule::Direct, false),
            (V{"A,1,DIRECT", apple, "B,2,Proxy", "MATCH,DIRECT"}));
  // The service's MATCH was at index 0, so the fixed rule lands there and the chosen final rule
  // follows. In the direct case above the first MATCH was at index 1, which puts the fixed rule
  // between A and B. Replacing the final rule is also looser than keep in what it recognises: "
  // match ,x" is removed despite its case and spaces.
  EXPECT_EQ(rules_of("{}", R"({"default_rules": ["MATCH,DIRECT"]})", FinalRule::Proxy, false),
            (V{apple, "MATCH,Proxy"}));
  // A rule the service already has is not added twice.
  EXPECT_EQ(rules_of("{}", R"({"default_rules": ["IP-CIDR,17.188.185.0/23,DIRECT", "PROCESS-NAME,tailscale,DIRECT"]})",
                     FinalRule::Keep, true),
            (V{apple, "PROCESS-NAME,tailscale,DIRECT", "PROCESS-NAME,tailscale.exe,DIRECT",
               "PROCESS-NAME,tailscaled.exe,DIRECT", "PROCESS-NAME,tailscaled,DIRECT", "MATCH,Proxy"}));
}

TEST(GeneratedRules, Errors) {
  struct Case {
    const char* extra;
    const char* service;
    const char* error;
  };
  // An empty string inside an array is an error with the same text as a number, although blank
  // pieces of a comma-separated string are just ignored. A null default_rules is refused too,
  // while leaving the key out is fine, as the "{}" services show.
  for (const Case& c : std::vector<Case>{
           {R"({"user_include": ["a", ""]})", "{}", "domain list contains a non-string item"},
           {R"({"user_include": [1]})", "{}", "domain list contains a non-string item"},
           {R"({"system_exclude": {}})", "{}", "domain list must be a string or array"},
           {"{}", R"({"default_rules": null})", "service.default_rules must be an array"},
           {"{}", R"({"default_rules": ["a", 1]})", "service.default_rules contains a non-string item"}}) {
    auto r = build_rules(J(c.extra), J(c.service), options());
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(error_text(r.error()), c.error);
  }
}

TEST(GeneratedRules, FakeIpFilter) {
  const auto builtin = builtin_fake_ip_filter();
  // ASSERT is needed because the iterator arithmetic below takes the first eight entries. The
  // exact count also fixes the indices 119 and 120 used further down, so adding or removing a
  // pattern means updating all of these numbers.
  ASSERT_EQ(builtin.size(), 119u);
  // A set of the same size shows that the list has no duplicates.
  EXPECT_EQ(std::set<std::string>(builtin.begin(), builtin.end()).size(), 119u);
  const std::vector<std::string> suffixes = {"+.lan",  "+.localdomain", "+.example", "+.invalid",
                                             "+.localhost", "+.test", "+.local", "+.home.arpa"};
  EXPECT_EQ(std::vector<std::string>(builtin.begin(), builtin.begin() + 8), suffixes);
  for (const auto& p : builtin) {
    // Exact names or a "+." / "*." prefix: forms the engine's filter takes.
    const std::string_view rest = p.starts_with("+.") || p.starts_with("*.") ? std::string_view(p).substr(2) : p;
    // With an allowed prefix cut off, no further star may remain: "*.a.com" passes with the rest
    // "a.com", while something like "a.*.com" would fail.
    EXPECT_EQ(rest.find('*'), std::string_view::npos) << p;
    EXPECT_FALSE(rest.empty()) << p;
  }
  // The domains are appended behind the built-in patterns with "*." in front. a.com occurs in all
  // three lists but is added once, so the size is 119 + 2 = 121.
  auto f = fake_ip_filter(J(R"({"user_exclude": "a.com", "system_exclude": ["a.com", "b.com"], "macos_exception_list": "a.com"})"));
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size(), 121u);
  EXPECT_EQ((*f)[119], "*.a.com");
  EXPECT_EQ((*f)[120], "*.b.com");
  EXPECT_EQ(error_text(fake_ip_filter(J(R"({"user_exclude": 5})")).error()), "domain list must be a string or array");
}

TEST(GeneratedRules, TailscaleInterface) {
  auto v4 = [](const char* name, std::vector<std::uint8_t> b, bool loopback = false) {
    return InterfaceAddress{name, InterfaceAddress::Family::V4, std::move(b), loopback};
  };
  // Pads the address with zero bytes to the full 16, so a case writes just the leading bytes that
  // matter.
  auto v6 = [](const char* name, std::vector<std::uint8_t> b) {
    b.resize(16);
    return InterfaceAddress{name, InterfaceAddress::Family::V6, std::move(b), false};
  };
  // The lister captures the list by value and returns a copy, so it stays valid for as long as the
  // detector holds it and can be called more than once.
  auto pick = [](std::vector<InterfaceAddress> list) {
    return detect_likely_tailscale_interface([list] { return std::optional(list); });
  };
  EXPECT_EQ(pick({v4("tailscale0", {10, 0, 0, 1}), v4("utun4", {100, 101, 102, 103})}), "utun4");
  EXPECT_EQ(pick({v4("utun4", {100, 101, 102, 103}), v4("tailscale0", {10, 0, 0, 1})}), "utun4");
  // With no matching address the name decides. The line after it shows that case is ignored and
  // that the loopback flag does not rule out a match by name.
  EXPECT_EQ(pick({v4("tailscale0", {10, 0, 0, 1})}), "tailscale0");
  EXPECT_EQ(pick({v4("TailScale9", {10, 0, 0, 1}, true)}), "TailScale9");
  EXPECT_EQ(pick({v4("eth0", {100, 128, 0, 1}), v4("lo", {127, 0, 0, 1}, true)}), std::nullopt);
  // Evidence adds up per interface name. A single IPv6 address under fd7a:115c:a1e0::/48 loses to
  // one matching IPv4 address, but the next case gives wg0 two such addresses, and together they
  // win.
  EXPECT_EQ(pick({v6("wg0", {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 1}), v4("utun2", {100, 64, 0, 1})}), "utun2");
  EXPECT_EQ(pick({v6("wg0", {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 1}), v6("wg0", {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 2}),
                  v4("utun2", {100, 64, 0, 1})}),
            "wg0");
  // Entries without an IPv4 or IPv6 address never count.
  EXPECT_EQ(pick({InterfaceAddress{"tailscale0", InterfaceAddress::Family::V4, {}, false}}), std::nullopt);
  // When the lister itself returns nothing, the answer is no interface, not an error.
  EXPECT_EQ(detect_likely_tailscale_interface([] { return std::optional<std::vector<InterfaceAddress>>(); }),
            std::nullopt);
}

TEST(GeneratedRules, DnsServersLoseIpv6) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Everything after the first "#" is a list of options joined by "&". An existing disable-ipv6
  // option is removed whatever its case or value, empty options go as well, and the wanted one is
  // put last. In "x#a & Disable-IPv6=false&&b#c" this leaves "a" and "b#c", since the second "#"
  // belongs to its option.
  for (const Case& c : std::vector<Case>{{"system", "system://#disable-ipv6=true"},
                                          {"SyStEm", "system://#disable-ipv6=true"},
                                          {"8.8.8.8", "8.8.8.8#disable-ipv6=true"},
                                          {"tls://1.1.1.1#Proxy", "tls://1.1.1.1#Proxy&disable-ipv6=true"},
                                          {"x#a & Disable-IPv6=false&&b#c", "x#a&b#c&disable-ipv6=true"},
                                          {"x#", "x#disable-ipv6=true"}}) {
    EXPECT_EQ(dns_server_with_disable_ipv6(c.in), c.out) << c.in;
  }
}

// ---- Custom outbounds and chains ----------------------------------------------------------

TEST(CustomEgress, OutboundsAndTheirOptions) {
  EXPECT_EQ(custom_field_name("skipCertVerify"), "skip-cert-verify");
  EXPECT_EQ(custom_field_name("maxUdpRelayPacketSize"), "max-udp-relay-packet-size");
  // Names outside the general mapping pass through unchanged. maxEarlyData and shortId are options
  // of nested objects and are handled there: inside wsOpts below, maxEarlyData does become
  // max-early-data.
  EXPECT_EQ(custom_field_name("maxEarlyData"), "maxEarlyData");
  EXPECT_EQ(custom_field_name("shortId"), "shortId");
  EXPECT_EQ(custom_field_name("skip-cert-verify"), "skip-cert-verify");
  // Marks and spaces are removed from the front and spaces from the end, while the double space
  // inside stays. A name made of nothing but marks becomes empty, which makes add_custom_egress
  // skip the entry.
  EXPECT_EQ(clean_custom_name("🔌 ⛓  Na me  "), "Na me");
  EXPECT_EQ(clean_custom_name("🔌⛓ "), "");

  // The first entry gives some fields in two spellings. skipCertVerify, written first, wins over
  // skip-cert-verify, and wsOpts replaces the whole ws-opts object, so deepKey disappears. The ids
  // 7 and "7" serve chains for lookup and are not written to the proxies.
  const Json service = J(R"({"extra": {"custom_outbounds": [
    {"name": "🔌 Home", "type": " socks5 ", "skipCertVerify": true, "skip-cert-verify": false, "id": 7,
     "server": "s", "blank": "  ", "empty": "", "nothing": null, "earlyDataHeaderName": "h", "maxEarlyData": 9,
     "ws-opts": {"deepKey": 1},
     "wsOpts": {"path": "/p", "host": "ws.example", "maxEarlyData": 4096, "headers": {"Host": "old", "X": "y"}},
     "h2Opts": {}, "ssOpts": {}, "grpcOpts": {"x": 1}, "httpOpts": {"method": "GET", "path": ""},
     "realityOpts": {"publicKey": "pk", "shortId": "", "supportX25519MLKEM768": "yes"},
     "peers": [{"publicKey": "p", "allowedIps": ["0.0.0.0/0"], "endpoint": "", "skip": null}, 5]},
    {"name": "Bad", "type": "  "}, {"name": " ", "type": "x"}, {"name": "🔌", "type": "x"},
    {"name": "Other", "type": "http", "id": "7", "wsOpts": "string"}]}})");
  Json proxies = Json::sequence();
  // The order matters: Auto first, Proxy second. Custom outbounds are added to Proxy alone, so a
  // user can select them, but the url-test group does not choose them by itself.
  Json groups = J(R"([{"name": "Auto", "proxies": []}, {"name": "Proxy", "proxies": ["Auto"]}])");
  ASSERT_TRUE(add_custom_egress(service, {}, proxies, groups));
  // Two of the five outbounds remain. "Bad" has a blank type, and the names " " and "🔌" are empty
  // once cleaned; such entries are skipped without an error.
  ASSERT_EQ(proxies.items().size(), 2u);
  // At the top level null and empty strings are dropped but a blank one stays. In the ws options
  // "host" becomes the Host header and replaces "old". An empty ssOpts is kept as {}, whereas
  // h2Opts and grpcOpts leave nothing behind. The peer loses its empty and null fields, and the
  // bare 5 in the list is dropped.
  EXPECT_EQ(canon(proxies.items()[0]), canon(J(R"({"name": "🔌 Home", "type": "socks5", "skip-cert-verify": true,
      "server": "s", "blank": "  ", "earlyDataHeaderName": "h", "maxEarlyData": 9, "ws-opts": {"path": "/p",
      "headers": {"Host": "ws.example", "X": "y"}, "max-early-data": 4096}, "ss-opts": {}, "http-opts": {"method": "GET"},
      "reality-opts": {"public-key": "pk", "support-x25519mlkem768": true},
      "peers": [{"public-key": "p", "allowed-ips": ["0.0.0.0/0"]}]})")));
  // The name gets the mark in front although it was given without one. wsOpts held a string
  // instead of an object and is ignored.
  EXPECT_EQ(canon(proxies.items()[1]), R"({"name":"🔌 Other","type":"http"})");
  EXPECT_EQ(texts(groups.items()[1].find("proxies")), (std::vector<std::string>{"Auto", "🔌 Home", "🔌 Other"}));
  EXPECT_TRUE(groups.items()[0].find("proxies")->items().empty());

  struct Case {
    const char* extra;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"custom_outbounds": {}})", "custom_outbounds must be an array"},
           {R"({"custom_outbounds": [1]})", "service.extra.custom_outbounds contains a non-object entry"},
           {R"({"proxy_chains": {}})", "proxy_chains must be an array"},
           {R"({"proxy_chains": ["x"]})", "service.extra.proxy_chains contains a non-object entry"},
           {R"({"proxy_chains": [{"enabled": true, "name": "c", "hops": [1, 2]}]})", "proxy chain hop must be an object"}}) {
    // add_custom_egress appends to both lists in place, so each case starts with fresh ones.
    Json p = Json::sequence();
    Json g = J(R"([{}, {"proxies": []}])");
    auto r = add_custom_egress(J(std::string(R"({"extra": )") + c.extra + "}"), {}, p, g);
    ASSERT_FALSE(r) << c.extra;
    EXPECT_EQ(error_text(r.error()), c.error);
  }
  Json p = Json::sequence();
  Json g = J(R"([{}, {"proxies": []}])");
  // Null counts as absent for both lists, unlike the {} in the cases above, which is an error.
  EXPECT_TRUE(add_custom_egress(J(R"({"extra": {"proxy_chains": null, "custom_outbounds": null}})"), {}, p, g));
  // With a single group there is no second element to take the new member, and the failure of
  // push_group_member comes through unchanged.
  Json one = J(R"([{}])");
  auto failed = add_custom_egress(J(R"({"extra": {"custom_outbounds": [{"name": "a", "type": "b"}]}})"), {}, p, one);
  ASSERT_FALSE(failed);
  EXPECT_EQ(error_text(failed.error()), "Proxy selector group is missing proxies");
}

TEST(CustomEgress, Chains) {
  // Chains take their sources from these entries, keyed by line id. "B | TUIC" has the type
  // "Naive" with a capital on purpose, to show that the transport rule further down compares the
  // type exactly.
  const std::vector<LineProxies> lines = {
      {"1", {J(R"({"name": "A | VLESS", "type": "vless"})"), J(R"({"name": "A | Naive", "type": "naive"})")}},
      {"3", {J(R"({"name": "B | Trojan", "type": "trojan"})"), J(R"({"name": "B | TUIC", "type": "Naive"})")}}};
  // Ids match across types: the line_id 3 finds "3", and the outbound_id "9" finds the number 9.
  // Both outbounds share that id, and the later one, Out2, is used. Kinds are trimmed but compared
  // with case, so " line " works and "Auto" does not. A chain needs to be enabled, to have a name
  // after cleaning and to have at least two hops.
  const Json service = J(R"({"extra": {
    "custom_outbounds": [{"name": "Out", "type": "socks5", "id": 9}, {"name": "Out2", "type": "http", "id": 9}],
    "proxy_chains": [
      {"enabled": "yes", "name": "Work", "hops": [{"kind": "auto"}, {"kind": " line ", "line_id": 3}]},
      {"enabled": true, "name": "Half", "hops": [{"kind": "custom", "outbound_id": "9"}, {"kind": "Auto"}]},
      {"enabled": true, "name": "⛓ 🔌 ", "hops": [{"kind": "auto"}, {"kind": "auto"}]},
      {"enabled": false, "name": "Off", "hops": [{"kind": "auto"}, {"kind": "auto"}]},
      {"enabled": true, "name": "Short", "hops": [{"kind": "auto"}]}]}})");
  Json proxies = Json::sequence();
  Json groups = J(R"([{"name": "Auto"}, {"name": "Proxy", "proxies": ["Auto"]}])");
  ASSERT_TRUE(add_custom_egress(service, lines, proxies, groups));
  std::vector<std::string> names;
  for (const Json& p : proxies.items()) names.push_back(p.find("name")->text());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "🔌 Out", "🔌 Out2", "⛓ Work | hop 1.1 | A | VLESS", "⛓ Work | hop 1.2 | A | Naive",
                       "⛓ Work | hop 1.3 | B | Trojan", "⛓ Work | hop 1.4 | B | TUIC",
                       "⛓ Work | hop 2.1 | B | Trojan", "⛓ Work | hop 2.2 | B | TUIC", "⛓ Half | hop 1 | 🔌 Out2"}));
  // Hop 2 goes through hop 1's group; only "naive" exactly gets a TCP transport.
  EXPECT_EQ(proxies.items()[6].find("dialer-proxy")->text(), "⛓ Work | hop 1");
  EXPECT_EQ(proxies.items()[3].find("transport")->text(), "tcp");
  EXPECT_EQ(proxies.items()[5].find("transport"), nullptr);
  // Proxies of the first hop connect directly, so they have no dialer-proxy.
  EXPECT_EQ(proxies.items()[2].find("dialer-proxy"), nullptr);
  std::vector<std::string> group_names;
  for (const Json& g : groups.items()) group_names.push_back(g.find("name")->text());
  EXPECT_EQ(group_names, (std::vector<std::string>{"Auto", "Proxy", "⛓ Work | hop 1", "⛓ Work | hop 2", "⛓ Work"}));
  // The chain's own group holds the last hop's group alone. Selecting it picks a hop 2 proxy,
  // which in turn dials through the hop 1 group, so the traffic passes the hops in the order they
  // were written.
  EXPECT_EQ(canon(groups.items()[4]), canon(J(R"({"name": "⛓ Work", "type": "select", "proxies": ["⛓ Work | hop 2"]})")));
  EXPECT_EQ(texts(groups.items()[2].find("proxies")).size(), 4u);
  EXPECT_EQ(groups.items()[2].find("type")->text(), "url-test");
  // The selector lists the chain as a whole. The hop groups stay out of it, because choosing one
  // directly would use just a part of the chain.
  EXPECT_EQ(texts(groups.items()[1].find("proxies")), (std::vector<std::string>{"Auto", "🔌 Out", "🔌 Out2", "⛓ Work"}));

  Json p = Json::sequence();
  Json g = J(R"([{}, {"proxies": []}])");
  // The number 1 enables the chain, as "yes" does above. A source proxy without a name stops the
  // whole call, because the names of the copies are built from it.
  auto bad = add_custom_egress(J(R"({"extra": {"proxy_chains": [{"enabled": 1, "name": "c", "hops": [{"kind": "auto"}, {"kind": "auto"}]}]}})"),
                               {{"1", {J(R"({"type": "x"})")}}}, p, g);
  ASSERT_FALSE(bad);
  EXPECT_EQ(error_text(bad.error()), "proxy chain source is missing name");
}

// ---- The document -------------------------------------------------------------------------

TEST(GeneratedConfigDocument, OptionAndServiceErrors) {
  const Json service = J(kService);
  // A line that generates without trouble, so cases using it fail because of the options or the
  // service and not because of the line.
  const std::vector<Json> tokyo = {J(R"({"name": "Tokyo", "host": "h", "port": 1, "vless": true})")};
  struct Case {
    std::function<void(ConfigOptions&)> change;
    Json service;
    std::vector<Json> lines;
    const char* error;
  };
  // Some cases have a second fault to fix the order: lines are read from the front, so a nameless
  // line #0 is reported before the 3 behind it. The line with the id "custom:1" is skipped before
  // its name is checked, and the error is then about line #1. Names are trimmed before they are
  // compared, so "A" and " A " clash, but case counts: "tokyo" does not select "Tokyo".
  const std::vector<Case> cases = {
      {[](ConfigOptions& o) { o.proxy_port = 0; }, service, tokyo, "proxy and controller ports must be greater than zero"},
      {[](ConfigOptions& o) { o.controller_port = 0; }, service, tokyo,
       "proxy and controller ports must be greater than zero"},
      {[](ConfigOptions& o) { o.controller_port = o.proxy_port; }, service, tokyo,
       "proxy and controller ports must be different"},
      {[](ConfigOptions& o) { o.tun_interface = "  "; }, service, tokyo, "TUN interface must not be empty"},
      {[](ConfigOptions&) {}, J("[]"), tokyo, "service must be a JSON object"},
      {[](ConfigOptions&) {}, service, {J("{}"), J("3")}, "line #0 does not contain name or pac_name"},
      {[](ConfigOptions&) {}, service, {J(R"({"name": " "})"), J("3")}, "line #0 does not contain name or pac_name"},
      {[](ConfigOptions&) {}, service, {J(R"({"id": "custom:1"})"), J("3")}, "line #1 must be a JSON object"},
      {[](ConfigOptions&) {}, service, {J(R"({"name": "A"})"), J(R"({"pac_name": " A "})")},
       "duplicate service line name 'A'"},
      {[](ConfigOptions&) {}, service, {}, "the selected service has no QuarnCore-compatible proxy lines"},
      {[](ConfigOptions&) {}, service, {J(R"({"name": "A", "type": "unknown"})")},
       "the selected service has no QuarnCore-compatible proxy lines"},
      {[](ConfigOptions&) {}, service, {J(R"({"name": "A", "vless": true})")},
       "failed to generate VLESS for line 'A': missing vless_host/host"},
      {[](ConfigOptions& o) { o.line = " tokyo "; }, service, tokyo, "selected line 'tokyo' is not available"},
      {[](ConfigOptions&) {}, J(R"({"user_id": 1, "extra_proxies": "{bad"})"), {J(R"({"name": "A"})")},
       "service.extra_proxies contains invalid JSON"},
      {[](ConfigOptions&) {}, J(R"({"user_id": 1, "extra_proxies": "\"x\""})"), {J(R"({"name": "A"})")},
       "service.extra_proxies must be an object, array, or JSON string"},
      {[](ConfigOptions&) {}, J(R"({"user_id": 1, "extra_proxies": 5})"), {J(R"({"name": "A"})")},
       "service.extra_proxies must be an object, array, or JSON string"},
      {[](ConfigOptions&) {}, J(R"({"user_id": 1, "extra_proxies": [{"type": "x"}, 1]})"), {J(R"({"name": "A"})")},
       "service.extra_proxies contains a non-object entry"},
      {[](ConfigOptions&) {}, J(R"({"user_id": 1, "extra_proxies": {"type": " "}})"), {J(R"({"name": "A"})")},
       "service.extra_proxies entry is missing type"},
      {[](ConfigOptions&) {}, J(R"({"user_id": 1, "extra": [], "extra_proxies": {"type": "x"}})"), {J(R"({"name": "A"})")},
       "extra must be an object"},
  };
  for (const Case& c : cases) {
    ConfigOptions o = options();
    // The change is applied to fresh options for each case, so none of them affects the next.
    c.change(o);
    auto g = generate_config(c.service, c.lines, o, no_interfaces());
    ASSERT_FALSE(g) << c.error;
    // Only the beginning is compared, so a message may go on with details, for example from the
    // JSON parser. The full text is printed when the comparison fails.
    EXPECT_EQ(error_text(g.error()).substr(0, std::string_view(c.error).size()), c.error) << error_text(g.error());
  }
}

TEST(GeneratedConfigDocument, OfferedProtocolsAndSelection) {
  const Json service = J(kService);
  // A flag for a protocol takes the tolerant forms, here " YES " and 1. Osaka shows that an
  // explicit "no" outweighs the type; with no protocol left, the line is dropped. Nara and Kobe
  // have no flags and are offered by type, whatever its case. The last two are recognised as
  // custom egress, one by its kind and one by the "chain:" id, and are left out without an error.
  const std::vector<Json> lines = {
      J(R"({"id": 42, "name": " Tokyo ", "host": "h", "port": 1, "tuic_port": 2, "vless": " YES ", "tuic": 1,
            "description": " Fast \n line "})"),
      J(R"({"name": "Osaka", "host": "h", "port": 1, "vless": "no", "type": "VLESS"})"),
      J(R"({"name": "Nara", "host": "h", "port": 1, "type": "vLeSs"})"),
      J(R"({"name": "Kobe", "host": "h", "port": 1, "type": "Hysteria2"})"),
      J(R"({"name": "Skipped", "custom_egress_kind": " proxy-chain ", "vless": true})"),
      J(R"({"name": "Skipped2", "id": "chain:1", "vless": true})")};
  ConfigOptions o = options();
  o.protocol = ProxyProtocol::Tuic;
  GeneratedConfig g = generate(service, lines, o);
  ASSERT_EQ(g.lines.size(), 4u);  // the automatic line, Tokyo, Nara, Kobe
  // The numeric id becomes text. Nara has no id, so its name takes that place.
  EXPECT_EQ(g.lines[1].id, "42");
  EXPECT_EQ(g.lines[1].name, "Tokyo");
  // Trimmed at both ends, while the line break inside is kept.
  EXPECT_EQ(g.lines[1].description, "Fast \n line");
  EXPECT_EQ(g.lines[2].id, "Nara");
  EXPECT_EQ(g.lines[3].supported_protocols(),
            (std::vector<ProxyProtocol>{ProxyProtocol::Auto, ProxyProtocol::Hysteria2}));
  const Json doc = document(g);
  // The preferred protocol first in every list.
  EXPECT_EQ(texts(group(doc, "Tokyo")->find("proxies")), (std::vector<std::string>{"Tokyo | TUIC", "Tokyo | VLESS"}));
  EXPECT_EQ(texts(group(doc, "Auto")->find("proxies")),
            (std::vector<std::string>{"Tokyo | TUIC", "Tokyo | VLESS", "Nara | VLESS", "Kobe | HY2"}));
  // Auto comes first, then for each line its proxies followed by the line's own group. A user can
  // thus choose a concrete proxy or leave the choice within a line to its group.
  EXPECT_EQ(texts(group(doc, "Proxy")->find("proxies")),
            (std::vector<std::string>{"Auto", "Tokyo | TUIC", "Tokyo | VLESS", "Tokyo", "Nara | VLESS", "Nara",
                                      "Kobe | HY2", "Kobe"}));
  // The automatic line with a protocol it does not offer: Auto.
  EXPECT_EQ(g.line_index, 0u);
  EXPECT_EQ(g.protocol, ProxyProtocol::Auto);
  EXPECT_EQ(g.target, "Auto");

  struct Pick {
    std::string line;
    ProxyProtocol protocol;
    std::size_t index;
    ProxyProtocol used;
    std::string target;
  };
  // A line is found by its id or by its trimmed name. A protocol the line does not offer falls
  // back to Auto on that same line: Tokyo with Naive gives the group "Tokyo", not the global
  // "Auto".
  for (const Pick& p : std::vector<Pick>{{"42", ProxyProtocol::Vless, 1, ProxyProtocol::Vless, "Tokyo | VLESS"},
                                         {"Tokyo", ProxyProtocol::Naive, 1, ProxyProtocol::Auto, "Tokyo"},
                                         {" Kobe ", ProxyProtocol::Hysteria2, 3, ProxyProtocol::Hysteria2, "Kobe | HY2"},
                                         {"__auto__", ProxyProtocol::Vless, 0, ProxyProtocol::Auto, "Auto"},
                                         {"AUTO 自动", ProxyProtocol::Auto, 0, ProxyProtocol::Auto, "Auto"}}) {
    ConfigOptions po = options();
    po.line = p.line;
    po.protocol = p.protocol;
    GeneratedConfig pg = generate(service, lines, po);
    EXPECT_EQ(pg.line_index, p.index) << p.line;
    EXPECT_EQ(pg.protocol, p.used) << p.line;
    EXPECT_EQ(pg.target, p.target) << p.line;
    // The temporary document lives until the end of this full expression, and texts() copies the
    // strings out before that. Keeping the pointer from group() for a later statement would leave
    // it dangling.
    const auto members = texts(group(document(pg), "Proxy")->find("proxies"));
    // The chosen target is moved to the front of the selector, ahead of Auto. The count of one
    // shows that it was moved and not inserted a second time.
    EXPECT_EQ(members.front(), p.target) << p.line;
    EXPECT_EQ(std::count(members.begin(), members.end(), p.target), 1) << p.line;
    if (p.target != "Auto") {
      EXPECT_EQ(members[1], "Auto");
    }
  }
}

TEST(GeneratedConfigDocument, ExtraProxiesAndTopLevel) {
  // extra_proxies is given as a string that itself holds JSON, one of the accepted forms. The
  // first entry has no name and gets one per line from the line name and the upper-cased type,
  // such as "Tokyo | WIREGUARD". The second keeps its own name, trimmed, and is shared.
  const Json service = J(R"({"user_id": 1, "extra": {"vless_id": "u"},
    "extra_proxies": "[{\"type\": \"wireguard\", \"private-key\": \"k\"}, {\"type\": \"x\", \"name\": \" Mine \"}]"})");
  // Osaka offers no protocol of its own and would normally be dropped, but the extra proxies give
  // its group members, so the line stays.
  const std::vector<Json> lines = {J(R"({"name": "Tokyo", "host": "h", "port": 1, "vless": true})"),
                                   J(R"({"name": "Osaka"})")};
  ConfigOptions o = options();
  o.secret = "00ff";
  GeneratedConfig g = generate(service, lines, o);
  const Json doc = document(g);
  EXPECT_EQ(texts(group(doc, "Tokyo")->find("proxies")),
            (std::vector<std::string>{"Tokyo | VLESS", "Tokyo | WIREGUARD", "Mine"}));
  EXPECT_EQ(texts(group(doc, "Osaka")->find("proxies")), (std::vector<std::string>{"Osaka | WIREGUARD", "Mine"}));
  EXPECT_EQ(g.lines[1].targets.size(), 2u);  // auto and vless; extra proxies are no targets
  std::vector<std::string> keys;
  for (const auto& e : doc.entries()) keys.push_back(e.key.text());
  // The whole key list is compared, so a new top-level key in the generator fails here until it is
  // added. This is the document without TUN; the TUN test has its own list.
  EXPECT_EQ(keys, (std::vector<std::string>{"allow-lan", "dns", "experimental", "external-controller", "log-level",
                                            "mixed-port", "mode", "proxies", "proxy-groups", "rules", "secret"}));
  EXPECT_EQ(doc.find("secret")->text(), "00ff");
  EXPECT_EQ(doc.find("external-controller")->text(), "127.0.0.1:9090");
  EXPECT_EQ(canon(*doc.find("dns")), canon(J(R"({"enable": true, "cache-algorithm": "arc", "ipv6": false,
      "enhanced-mode": "redir-host", "use-hosts": true, "use-system-hosts": true,
      "nameserver": ["system://#disable-ipv6=true", "8.8.8.8#disable-ipv6=true", "1.1.1.1#disable-ipv6=true"]})")));
  // "Mine" is one entry that both lines' groups list.
  EXPECT_EQ(canon(*group(doc, "Auto")), canon(J(R"({"name": "Auto", "type": "url-test", "url": "http://cp.cloudflare.com",
      "interval": 30, "proxies": ["Tokyo | VLESS", "Tokyo | WIREGUARD", "Mine", "Osaka | WIREGUARD"]})")));
  // Tokyo | VLESS, Tokyo | WIREGUARD, Mine and Osaka | WIREGUARD. Writing "Mine" once per line
  // would give five entries, two of them with the same name.
  EXPECT_EQ(doc.find("proxies")->items().size(), 4u);
  EXPECT_EQ(texts(group(doc, "Proxy")->find("proxies")),
            (std::vector<std::string>{"Auto", "Tokyo | VLESS", "Tokyo | WIREGUARD", "Mine", "Tokyo", "Osaka | WIREGUARD",
                                      "Osaka"}));
  // Every mapping's keys in byte order.
  std::function<void(const Json&)> sorted = [&](const Json& n) {
    if (n.is_sequence()) {
      for (const Json& i : n.items()) sorted(i);
    } else if (n.is_mapping()) {
      // Starts at 1 so that each key is compared with the one before it, and the loop is skipped
      // for an empty mapping. The strict comparison rules out duplicate keys as well.
      for (std::size_t i = 1; i < n.entries().size(); ++i) {
        EXPECT_LT(n.entries()[i - 1].key.text(), n.entries()[i].key.text());
      }
      for (const auto& e : n.entries()) sorted(e.value);
    }
  };
  // Runs on the document loaded from the text, so it checks the order in which the keys were
  // written.
  sorted(doc);

  // allow-lan alone opens the listeners on every address.
  o.allow_lan = true;
  EXPECT_EQ(document(generate(service, lines, o)).find("bind-address")->text(), "*");
  o.allow_lan = false;
  o.secret.clear();
  const Json plain = document(generate(service, lines, o));
  // Both keys are left out altogether when they do not apply; neither is written with an empty
  // value.
  EXPECT_EQ(plain.find("bind-address"), nullptr);
  EXPECT_EQ(plain.find("secret"), nullptr);
}

TEST(GeneratedConfigDocument, TunSections) {
  const Json service = J(R"({"user_id": 1, "cate": " allplatform ", "extra": {"vless_id": "u", "user_exclude": "x.com"}})");
  const std::vector<Json> lines = {J(R"({"name": "Tokyo", "host": "h", "port": 1, "vless": true})")};
  InterfaceLister tailscale = [] {
    return std::optional(std::vector<InterfaceAddress>{{"utun4", InterfaceAddress::Family::V4, {100, 101, 102, 103}, false}});
  };
  ConfigOptions o = options();
  o.tun = true;
  // Called directly because generate() passes a lister without interfaces.
  auto g = generate_config(service, lines, o, tailscale);
  // The streamed part is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(g) << error_text(g.error());
  const Json doc = document(*g);
  std::vector<std::string> keys;
  for (const auto& e : doc.entries()) keys.push_back(e.key.text());
  // Compared with the document without TUN, this adds bind-address, ipv6, sniffer, tcp-concurrent,
  // tun and unified-delay. There is no "secret", as the options here set none.
  EXPECT_EQ(keys, (std::vector<std::string>{"allow-lan", "bind-address", "dns", "experimental", "external-controller",
                                            "ipv6", "log-level", "mixed-port", "mode", "proxies", "proxy-groups",
                                            "rules", "sniffer", "tcp-concurrent", "tun", "unified-delay"}));
  const Json& dns = *doc.find("dns");
  EXPECT_EQ(dns.find("listen")->text(), "127.0.0.1:1053");
  EXPECT_EQ(dns.find("enhanced-mode")->text(), "fake-ip");
  EXPECT_EQ(texts(dns.find("nameserver")),
            (std::vector<std::string>{"system://#disable-ipv6=true", "119.29.29.29#disable-ipv6=true",
                                      "223.5.5.5#disable-ipv6=true"}));
  // The "#Proxy" option was there first, and disable-ipv6 is joined to it with "&" instead of
  // replacing it.
  EXPECT_EQ(texts(dns.find("fallback")), (std::vector<std::string>{"https://1.1.1.1/dns-query#Proxy&disable-ipv6=true",
                                                                   "https://8.8.8.8/dns-query#Proxy&disable-ipv6=true"}));
  // The service's user_exclude ends up behind the built-in patterns, so it is the last element.
  EXPECT_EQ(texts(dns.find("fake-ip-filter")).back(), "*.x.com");
  EXPECT_EQ(canon(*dns.find("nameserver-policy")), R"({"+.ts.net":"100.100.100.100"})");
  const Json& tun = *doc.find("tun");
  // The two excluded ranges and the excluded interface come from Tailscale compatibility, which is
  // on by default. The interface entry also depends on the lister having found a candidate.
  EXPECT_EQ(canon(tun), canon(J(R"({"enable": true, "stack": "mixed", "mtu": 1500, "auto-route": true,
      "auto-detect-interface": true, "dns-hijack": ["any:53"], "route-exclude-address": ["100.64.0.0/10",
      "fd7a:115c:a1e0::/48"], "exclude-interface": ["utun4"]})")));
  EXPECT_EQ(canon(*doc.find("sniffer")), canon(sniffer_config()));

  // An interface given, LAN clients, no Tailscale compatibility.
  o.tun_interface = "eth1";
  o.allow_lan = true;
  o.tailscale_compatibility = false;
  auto g2 = generate_config(service, lines, o, tailscale);
  ASSERT_TRUE(g2);
  const Json doc2 = document(*g2);
  EXPECT_EQ(doc2.find("interface-name")->text(), "eth1");
  EXPECT_EQ(doc2.find("dns")->find("listen")->text(), "0.0.0.0:1053");
  EXPECT_EQ(doc2.find("dns")->find("nameserver-policy"), nullptr);
  // The lister still reports utun4, but with compatibility off neither the route exclusions nor
  // exclude-interface are written, just as nameserver-policy is gone from the DNS section.
  EXPECT_EQ(canon(*doc2.find("tun")), canon(J(R"({"enable": true, "stack": "mixed", "mtu": 1500, "auto-route": true,
      "auto-detect-interface": false, "dns-hijack": ["any:53"], "interface-name": "eth1"})")));
}

TEST(GeneratedConfigDocument, UnverifiedProxiesAreNamed) {
  const Json service = J(kService);
  // VLESS sets the field to false explicitly, and Trojan says nothing, so its entry gets the
  // generator's default of true. That is why Trojan alone is listed: the names are those of
  // entries whose skip-cert-verify is on.
  const std::vector<Json> lines = {J(R"({"name": "Tokyo", "host": "h", "port": 1, "vless": true, "trojan": true,
                                          "vless_skip_cert_verify": false})")};
  GeneratedConfig g = generate(service, lines);
  EXPECT_EQ(g.unverified_proxies, std::vector<std::string>{"Tokyo | Trojan"});
}

}  // namespace
}  // namespace quarn::business
