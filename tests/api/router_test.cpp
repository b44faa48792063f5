// The route table and its matching, the token checks, the page guards and
// the pure helpers of the configuration endpoints.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "api/auth.h"
#include "api/router.h"
#include "api/routes.h"

namespace quarn::api {
namespace {

// The counts pin the table: a new method on an existing path raises only the first, a new path
// raises the first two.
TEST(ApiRouter, TableShape) {
  std::set<std::string_view> paths;
  std::size_t stream = 0;
  for (const Route& r : route_table()) {
    // The set keeps a path once however many methods it has, so `/configs` with GET, PATCH and PUT
    // adds one.
    paths.insert(r.path);
    if (r.auth == AuthLayer::HeaderOrQuery) ++stream;
  }
  // 57 method routes on 43 registrations, two of which ("/connections" on
  // both routers) are one path.
  EXPECT_EQ(route_table().size(), 57u);
  EXPECT_EQ(paths.size(), 42u);
  EXPECT_EQ(stream, 5u);
}

TEST(ApiRouter, MatchTable) {
  struct Case {
    std::string_view method, path;
    RouteMatch::Kind kind;
    RouteId id;
    std::vector<std::string_view> params;
    std::string_view allow;
  };
  using K = RouteMatch::Kind;
  // A fixed path wins over a parameter for every method: DELETE `/rules/reorder` is a wrong
  // method, not a deletion of rule "reorder". GET routes also answer HEAD, parameters stay
  // percent-encoded, an empty segment matches no parameter, and `/connections` gathers its allowed
  // methods from both routers.
  const Case cases[] = {
      {"GET", "/", K::Found, RouteId::Hello, {}, ""},
      {"HEAD", "/version", K::Found, RouteId::Version, {}, ""},
      {"GET", "/proxies/a%20b", K::Found, RouteId::GetProxy, {"a%20b"}, ""},
      {"GET", "/proxies/x/delay", K::Found, RouteId::GetProxyDelay, {"x"}, ""},
      {"DELETE", "/rules/3", K::Found, RouteId::DeleteRule, {"3"}, ""},
      {"POST", "/rules/reorder", K::Found, RouteId::ReorderRules, {}, ""},
      {"DELETE", "/rules/reorder", K::WrongMethod, RouteId::Hello, {}, "POST"},
      {"GET", "/connections", K::Found, RouteId::Connections, {}, ""},
      {"DELETE", "/connections", K::Found, RouteId::CloseAllConnections, {}, ""},
      {"PATCH", "/connections", K::WrongMethod, RouteId::Hello, {}, "GET,HEAD,DELETE"},
      {"DELETE", "/configs", K::WrongMethod, RouteId::Hello, {}, "GET,HEAD,PATCH,PUT"},
      {"GET", "/proxies/", K::NoPath, RouteId::Hello, {}, ""},
      {"GET", "/proxies//delay", K::NoPath, RouteId::Hello, {}, ""},
      {"GET", "/CONFIGS", K::NoPath, RouteId::Hello, {}, ""},
      {"GET", "", K::NoPath, RouteId::Hello, {}, ""},
      {"GET", "//", K::NoPath, RouteId::Hello, {}, ""},
      {"PUT", "/api/proxy-groups/g/select", K::Found, RouteId::SelectProxyInGroup, {"g"}, ""},
  };
  for (const auto& c : cases) {
    RouteMatch m = match_route(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind) << c.method << " " << c.path;
    // Only a found route has an id and parameters to compare; `Hello` in the other rows is a
    // filler.
    if (m.kind == K::Found) {
      EXPECT_EQ(m.route->id, c.id) << c.path;
      EXPECT_EQ(m.raw_params, c.params) << c.path;
    }
    // Checked for every kind, so the list must be empty unless the method was wrong.
    EXPECT_EQ(m.allow, c.allow) << c.path;
  }
}

TEST(ApiAuth, TokenAndPageGuards) {
  http::HeaderMap h;
  h.append("authorization", "Bearer abc");
  EXPECT_EQ(bearer_token(h), "abc");
  EXPECT_TRUE(header_auth_passes("abc", h));
  EXPECT_FALSE(header_auth_passes("abd", h));
  // An empty secret turns the check off: even a request without the header passes.
  EXPECT_TRUE(header_auth_passes("", http::HeaderMap{}));
  EXPECT_TRUE(token_matches("", ""));
  // The whole token must match; a leading part of the secret is not enough.
  EXPECT_FALSE(token_matches("ab", "abc"));

  QueryMap q;
  q.values["token"] = "abc";
  // Stream routes accept the token from the query when there is no header.
  EXPECT_TRUE(stream_auth_passes("abc", http::HeaderMap{}, q));
  EXPECT_FALSE(stream_auth_passes("xyz", h, q));

  for (std::string_view o : {"http://127.0.0.1", "https://127.9.9.9:8443", "http://localhost:1", "http://[::1]:80",
                             "HTTP://LOCALHOST"}) {
    EXPECT_TRUE(origin_is_loopback(o)) << o;
  }
  for (std::string_view o : {"null", "http://evil.example", "http://127.0.0.1@evil.example", "file://",
                             "http://10.0.0.1", "http://localhost.evil.example", "ftp://127.0.0.1", ""}) {
    EXPECT_FALSE(origin_is_loopback(o)) << o;
  }
  // Wider than the origin test: any IP literal will do, loopback or not, since a page reached
  // through a DNS name sends that name as its host.
  for (std::string_view host : {"127.0.0.1", "127.0.0.1:9090", "[::1]:1", "192.168.1.2:80", "localhost", "Localhost:3"}) {
    EXPECT_TRUE(host_is_literal_or_localhost(host)) << host;
  }
  // An IPv6 literal needs its brackets, and a name that merely begins with an address is still a
  // name.
  for (std::string_view host : {"evil.example", "evil.example:80", "::1", "", "localhost.", "1.2.3.4.nip.io"}) {
    EXPECT_FALSE(host_is_literal_or_localhost(host)) << host;
  }
}

TEST(ApiQuery, FormDecodingKeepsTheLastValue) {
  // A key without `=` gets an empty value, `+` becomes a space, and a malformed escape such as
  // `%zz` stays as text while `%41` becomes `A`. An empty key does not fail the parse.
  auto q = parse_query("a=1&b=x+y&a=2&c&d=%41%zz&=e");
  ASSERT_TRUE(q);
  EXPECT_EQ(*q->find("a"), "2");
  EXPECT_EQ(*q->find("b"), "x y");
  EXPECT_EQ(*q->find("c"), "");
  EXPECT_EQ(*q->find("d"), "A%zz");
  // A lone 0xFF byte is not UTF-8, so the whole query is refused.
  EXPECT_FALSE(parse_query("a=%ff"));
  // Matching works on the raw path, so an encoded slash stays inside one parameter and appears
  // only after decoding.
  EXPECT_EQ(decode_path_segment("a%2Fb"), "a/b");
  // Stricter than the query: a cut-off escape fails here instead of being kept as text.
  EXPECT_FALSE(decode_path_segment("a%2"));
  EXPECT_FALSE(decode_path_segment("%c3%28"));
}

TEST(ApiConfigsHelpers, LwipProbeTable) {
  struct Case {
    std::string_view text;
    LwipDirectEgress want;
  };
  // A missing key, null and `~` all mean unset. Anything that is present but not a plain boolean
  // is unreadable, including the quoted string 'true', a `tun` that is not a mapping, a second
  // document and broken YAML.
  const Case cases[] = {
      {"mode: rule\n", LwipDirectEgress::Unset},
      {"tun: null\n", LwipDirectEgress::Unset},
      {"tun: {}\n", LwipDirectEgress::Unset},
      {"tun: {lwip-direct-egress: true}\n", LwipDirectEgress::True},
      {"tun: {lwip-direct-egress: false}\n", LwipDirectEgress::False},
      {"tun: {lwip-direct-egress: ~}\n", LwipDirectEgress::Unset},
      {"tun: {lwip-direct-egress: 'true'}\n", LwipDirectEgress::Unreadable},
      {"tun: [1]\n", LwipDirectEgress::Unreadable},
      {"- a\n", LwipDirectEgress::Unreadable},
      {"a: 1\n---\nb: 2\n", LwipDirectEgress::Unreadable},
      {"tun: {\n", LwipDirectEgress::Unreadable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raw_lwip_direct_egress_input(c.text), c.want) << c.text;
  }
}

TEST(ApiConfigsHelpers, ChangedKeys) {
  // A text that fails to parse is reported, and an empty config stands in so the comparison can
  // still run.
  auto doc = [](std::string_view text) {
    auto r = config::RawConfig::deserialize_text(text);
    EXPECT_TRUE(r) << text;
    return r ? std::move(*r) : config::RawConfig{};
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(changed_top_level_config_keys(doc("port: 1\n"), doc("port: 1\n")), V{});
  // An added key counts even when its value is an empty mapping, and `dns` comes before `port`
  // although the text has them the other way round.
  EXPECT_EQ(changed_top_level_config_keys(doc("port: 1\n"), doc("port: 2\ndns: {}\n")), (V{"dns", "port"}));
  // A removed key counts as changed too.
  EXPECT_EQ(changed_top_level_config_keys(doc("port: 1\nmode: rule\n"), doc("mode: rule\n")), V{"port"});
  // Order inside a mapping is not a change.
  EXPECT_EQ(changed_top_level_config_keys(doc("hosts: {a: 1.1.1.1, b: 2.2.2.2}\n"),
                                          doc("hosts: {b: 2.2.2.2, a: 1.1.1.1}\n")),
            V{});
}

TEST(ApiConfigsHelpers, TunApplyErrorReply) {
  // A recognised stage prefix is cut from the message and reported separately. The match is
  // case-sensitive: with `DNS` the text stays whole and the stage is "unknown".
  EXPECT_EQ(tun_apply_err("[tun-stage=dns] down").body, R"({"message":"down","stage":"dns"})");
  EXPECT_EQ(tun_apply_err("[tun-stage=DNS] down").body, R"({"message":"[tun-stage=DNS] down","stage":"unknown"})");
  EXPECT_EQ(tun_apply_err("[tun-stage=routes] ").body, R"({"message":"","stage":"routes"})");
  EXPECT_EQ(tun_apply_err("x").status, 500);
}

}  // namespace
}  // namespace quarn::api
