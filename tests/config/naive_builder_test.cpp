// `type: naive` entries: the builder's refusals and what accepted entries
// become. Compiled twice: for `quarncore` and, with QUARN_COMPAT_BUILD=1,
// for `quarncore-compat`, where every engine runs on the native client.

#include <gtest/gtest.h>

#include <optional>

#include "common/wrapped_proxy.h"
#include "config/proxy_parser.h"
#include "proxy/naive.h"
#include "tests/support/log_capture.h"

#ifndef QUARN_COMPAT_BUILD
#define QUARN_COMPAT_BUILD 0
#endif

namespace quarn::config {
namespace {

constexpr const char* kBase = "{name: n, type: naive, server: s.example, port: 443, username: u, password: p";

ParseResult<ProxyPtr> parse_text(const std::string& text) {
  auto node = yaml::load(text);
  if (!node) return Unexpected<std::string>{"yaml: " + node.error().to_string()};
  return parse_proxy_node(*node);
}

// The base entry with `extra` keys.
ParseResult<ProxyPtr> parse_with(const std::string& extra) {
  return parse_text(std::string(kBase) + (extra.empty() ? "" : ", " + extra) + "}");
}

const NaiveAdapter& naive_of(const ProxyPtr& p) {
  const auto* wrapped = dynamic_cast<const WrappedProxy*>(p.get());
  const auto* a = wrapped ? wrapped->inner().as_any<NaiveAdapter>() : nullptr;
  if (a == nullptr) throw std::runtime_error("not a naive adapter");
  return *a;
}

struct ErrorCase {
  const char* entry;  // full entry, or keys after the base entry when it starts with ','
  const char* error;
};

class NaiveBuilderErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(NaiveBuilderErrors, RefuseWithTheExactText) {
  const std::string entry = GetParam().entry;
  auto r = entry.front() == ',' ? parse_with(entry.substr(1)) : parse_text(entry);
  ASSERT_FALSE(r.has_value()) << entry;
  EXPECT_EQ(r.error(), GetParam().error) << entry;
}

INSTANTIATE_TEST_SUITE_P(
    Shared, NaiveBuilderErrors,
    ::testing::Values(
        ErrorCase{"{name: n, type: naive}", "naive[n]: missing server"},
        ErrorCase{"{name: n, type: naive, server: '', port: 1, username: u, password: p}", "naive[n]: missing server"},
        ErrorCase{"{name: n, type: naive, server: s, port: 0, username: u, password: p}",
                  "naive[n]: port must be non-zero"},
        ErrorCase{"{name: n, type: naive, server: s, port: 1, password: p}", "naive[n]: missing username"},
        ErrorCase{"{name: n, type: naive, server: s, port: 1, username: u}", "naive[n]: missing password"},
        ErrorCase{",tls: false",
                  "naive[n]: tls=false is not supported; NaiveProxy requires an authenticated TLS or REALITY "
                  "transport"},
        ErrorCase{",network: XHTTP", "naive[n]: unknown network 'XHTTP'; valid values: tcp, xhttp"},
        ErrorCase{",xhttp-opts: {path: /x}", "naive[n]: xhttp-opts requires `network: xhttp`"},
        ErrorCase{",engine: Chrome", "naive[n]: unknown engine 'Chrome'; valid values: auto, native, go, chrome"},
        ErrorCase{",transport: udp", "naive[n]: unknown transport 'udp'; valid values: h2/tcp, auto, h3/quic"},
        ErrorCase{",quic: true", "naive[n]: QUIC/H3 transport requires engine=chrome"},
        ErrorCase{",transport: auto", "naive[n]: QUIC/H3 transport requires engine=chrome"},
        ErrorCase{",prefer-transport: h3", "naive[n]: QUIC/H3 transport requires engine=chrome"},
        ErrorCase{",udp: true, udp-mode: connect-udp",
                  "naive[n]: udp-mode=connect-udp is no longer supported; use uot or auto"},
        ErrorCase{",udp: true, udp-mode: tcp", "naive[n]: unknown udp-mode 'tcp'; valid values: uot, auto"},
        ErrorCase{",certificate: c.pem", "naive[n]: client certificate authentication is not implemented yet"},
        ErrorCase{",alpn: h2", "naive[n]: alpn must be a string list"},
        ErrorCase{",alpn: ['']", "naive[n]: alpn entries must be non-empty strings"},
        ErrorCase{",network: xhttp, alpn: [h2, http/1.1]", "naive[n]: XHTTP supports HTTP/2 only; set `alpn: [h2]`"},
        ErrorCase{",headers: [a]", "naive[n]: headers must be a string map"},
        ErrorCase{",headers: {Proxy-Authorization: x}",
                  "naive[n]: header 'Proxy-Authorization' is protocol-owned and cannot be overridden"},
        ErrorCase{",headers: {X-Vt-Padding-Count: '3'}",
                  "naive[n]: header 'X-Vt-Padding-Count' is protocol-owned and cannot be overridden"},
        ErrorCase{",headers: {x-a: 5}", "naive[n]: header 'x-a' value must be a string"},
        ErrorCase{",headers: {'bad name': v}", "naive: invalid header name 'bad name': invalid HTTP header name"},
        ErrorCase{",headers: {x-a: \"a\\nb\"}",
                  "naive: invalid value for header 'x-a': failed to parse header value"},
        ErrorCase{",padding: 0", "naive[n]: padding count must be between 1 and 65535"},
        ErrorCase{",padding: 65536", "naive[n]: padding count must be between 1 and 65535"},
        ErrorCase{",padding: 'Off'", "naive[n]: padding string must be disable, off, or false"},
        ErrorCase{",padding: [100, 50]", "naive[n]: padding range minimum exceeds maximum"},
        ErrorCase{",padding: [30]", "naive[n]: padding range must contain exactly [min, max]"},
        ErrorCase{",padding: [0, 5]", "naive[n]: padding range values must be 1..65535"},
        ErrorCase{",padding: null", "naive[n]: padding must be a number, [min, max], boolean, or disable"},
        ErrorCase{",padding: -1", "naive[n]: padding must be a number, [min, max], boolean, or disable"},
        ErrorCase{",reality-opts: null", "naive[n]: reality-opts.public-key is required"},
        ErrorCase{",client-fingerprint: chrome, reality-opts: {public-key: "
                  "'SdPYsfxrK0GJcjg42ZHwTR66ufZkYlIMjyDz6WnJ6Tg', short-id: '0123456789abcdef0'}",
                  "naive[n]: invalid REALITY short ID"},
        ErrorCase{",client-fingerprint: chrome, reality-opts: {public-key: "
                  "'SdPYsfxrK0GJcjg42ZHwTR66ufZkYlIMjyDz6WnJ6Tg', short-id: 'abc'}",
                  "naive[n]: invalid REALITY short ID"},
        ErrorCase{",reality-opts: {public-key: 'SdPYsfxrK0GJcjg42ZHwTR66ufZkYlIMjyDz6WnJ6Tg'}, "
                  "ech-opts: {enable: true, config: 'AAAA'}",
                  "naive[n]: reality-opts and ech-opts cannot be enabled together"},
        ErrorCase{",reality-opts: {public-key: 'SdPYsfxrK0GJcjg42ZHwTR66ufZkYlIMjyDz6WnJ6Tg'}",
                  "naive[n]: REALITY requires client-fingerprint or engine=chrome"},
        ErrorCase{",ech-opts: {enable: true}",
                  "naive[n]: ech-opts.enable=true requires config after DNS ECH resolution"},
        ErrorCase{",max-streams: 3", "naive[n]: min-streams (5) exceeds max-streams (3)"},
        ErrorCase{",min-streams: -1", "naive[n]: min-streams must be a non-negative integer"},
        ErrorCase{",max-connections: x", "naive[n]: max-connections must be a non-negative integer"},
        ErrorCase{",h2-receive-window: 4294967296", "naive[n]: h2-receive-window exceeds 4294967295"},
        ErrorCase{",h2-receive-window: null", "naive[n]: h2-receive-window must be an integer"},
        ErrorCase{",prefer-transport-udp: 1", "naive[n]: 'prefer-transport-udp' must be a string"},
        ErrorCase{",prefer-transport-tcp: 2", "naive[n]: 'prefer-transport-tcp' must be a string"},
        ErrorCase{",prefer-transport-udp: bogus",
                  "naive[n]: unknown prefer-transport-udp 'bogus'; valid values: h2/tcp, auto, h3/quic"},
        ErrorCase{",chrome-quic-congestion-control: ''",
                  "naive[n]: chrome-quic-congestion-control must be a non-empty string"},
        ErrorCase{",chrome-quic-congestion-control: bbr",
                  "naive[n]: chrome-quic-congestion-control requires engine=chrome"},
        ErrorCase{",head-start-ms: 5", "naive[n]: 'head-start-ms' is not implemented"},
        ErrorCase{",failure-threshold: null, naive-dns-cache-ttl: 1", "naive[n]: 'naive-dns-cache-ttl' is not implemented"}));

#if QUARN_COMPAT_BUILD
// Without Cronet: the Cronet-only checks are not made and the entries run
// natively; QUIC stays refused.
INSTANTIATE_TEST_SUITE_P(
    Compat, NaiveBuilderErrors,
    ::testing::Values(ErrorCase{",engine: chrome, quic: true",
                                "naive: native engine supports transport=tcp only; engine=chrome is required for QUIC"},
                      ErrorCase{",engine: auto, transport: h3",
                                "naive: native engine supports transport=tcp only; engine=chrome is required for QUIC"}));
#else
INSTANTIATE_TEST_SUITE_P(
    Cronet, NaiveBuilderErrors,
    ::testing::Values(
        ErrorCase{",engine: chrome, quic: true, reality-opts: {public-key: "
                  "'SdPYsfxrK0GJcjg42ZHwTR66ufZkYlIMjyDz6WnJ6Tg'}",
                  "naive: Cronet H3 is not reliable with REALITY; use H2 and UoT"},
        ErrorCase{",engine: auto, headers: {X-Note: \"caf\\xE9\"}",
                  "naive: invalid value for header 'x-note': engine=chrome sends only tab and visible ASCII (0x20 to "
                  "0x7E)"},
        ErrorCase{",engine: auto, network: xhttp",
                  "naive[n]: XHTTP requires engine=native because Cronet does not expose the nested byte stream"},
        ErrorCase{",engine: chrome, client-fingerprint: firefox",
                  "naive[n]: engine=chrome cannot apply a non-Chrome client-fingerprint"}));
#endif

#if !QUARN_COMPAT_BUILD
TEST(NaiveBuilder, ChromeAndAutoSelectTheCronetEngine) {
  for (const char* keys : {"engine: chrome", "engine: auto", "engine: auto, transport: auto",
                           "engine: chrome, quic: true"}) {
    auto r = parse_with(keys);
    ASSERT_TRUE(r.has_value()) << keys << ": " << r.error();
    const NaiveAdapter& a = naive_of(*r);
    EXPECT_EQ(a.engine(), NaiveEngine::Cronet) << keys;
    ASSERT_TRUE(a.cronet_settings()) << keys;
    EXPECT_EQ(a.cronet_settings()->host, "s.example");
    EXPECT_EQ(a.cronet_settings()->window, 16777216u);
  }
}
#endif

TEST(NaiveBuilder, AcceptedEntries) {
  auto base = parse_with("");
  ASSERT_TRUE(base.has_value()) << base.error();
  const NaiveAdapter& a = naive_of(*base);
  EXPECT_EQ(a.addr(), "s.example:443");
  EXPECT_EQ(a.engine(), NaiveEngine::Native);
  EXPECT_FALSE(a.support_udp());
  EXPECT_TRUE(a.padding().enabled);
  EXPECT_EQ(a.tuning().stream_window, 4194304u);
  EXPECT_EQ(a.tuning().connections, 8u);
  EXPECT_EQ(a.tuning().min_streams, 5u);
  EXPECT_FALSE(a.tuning().max_streams.has_value());

  for (const char* keys : {"engine: ''", "engine: go", "engine: native", "prefer-transport: auto",
                           "udp-mode: connect-udp", "ech-opts: {enable: false, config: '%%%'}",
                           "client-fingerprint: firefox", "headers: {X-Tab: \"a\\tb\"}", "padding: [3, 9]",
                           "prefer-transport-udp: inherit", "skip-cert-verify: true",
                           "client-fingerprint: chrome, reality-opts: {public-key: "
                           "'SdPYsfxrK0GJcjg42ZHwTR66ufZkYlIMjyDz6WnJ6Tg', short-id: '1234'}"}) {
    auto r = parse_with(keys);
    EXPECT_TRUE(r.has_value()) << keys << ": " << (r ? "" : r.error());
  }

  struct Tuning {
    const char* keys;
    std::uint64_t connections, min_streams;
    std::optional<std::uint64_t> max_streams;
    std::uint32_t window;
  };
  const Tuning tunings[] = {
      {"max-connections: 0, chrome-insecure-concurrency: 4", 4, 5, std::nullopt, 4194304},
      {"max-connections: 2, chrome-insecure-concurrency: 4", 2, 5, std::nullopt, 4194304},
      {"min-streams: 0, max-streams: 0", 8, 5, std::nullopt, 4194304},
      {"min-streams: 1, max-streams: 2", 8, 1, 2, 4194304},
      {"h2-receive-window: 1000", 8, 5, std::nullopt, 65535},
      {"h2-receive-window: 70000", 8, 5, std::nullopt, 70000},
      {"h2-receive-window: 4294967295", 8, 5, std::nullopt, 2147483647},
  };
  for (const auto& t : tunings) {
    auto r = parse_with(t.keys);
    ASSERT_TRUE(r.has_value()) << t.keys << ": " << r.error();
    const NaiveAdapter& n = naive_of(*r);
    EXPECT_EQ(n.tuning().connections, t.connections) << t.keys;
    EXPECT_EQ(n.tuning().min_streams, t.min_streams) << t.keys;
    EXPECT_EQ(n.tuning().max_streams, t.max_streams) << t.keys;
    EXPECT_EQ(n.tuning().stream_window, t.window) << t.keys;
  }

  struct Padding {
    const char* value;
    naive::NaivePadding expected;
  };
  const Padding paddings[] = {{"false", {0, 0, false}}, {"'off'", {0, 0, false}},   {"disable", {0, 0, false}},
                              {"true", {0, 0, true}},   {"5", {5, 5, true}},        {"[1, 65535]", {1, 65535, true}}};
  for (const auto& p : paddings) {
    auto r = parse_with(std::string("padding: ") + p.value);
    ASSERT_TRUE(r.has_value()) << p.value << ": " << r.error();
    const auto& got = naive_of(*r).padding();
    EXPECT_EQ(got.enabled, p.expected.enabled) << p.value;
    EXPECT_EQ(got.min, p.expected.min) << p.value;
    EXPECT_EQ(got.max, p.expected.max) << p.value;
  }

  auto udp_off = parse_with("udp-mode: auto");
  ASSERT_TRUE(udp_off.has_value());
  EXPECT_FALSE(naive_of(*udp_off).support_udp());
  auto udp_on = parse_with("udp: true, udp-mode: auto");
  ASSERT_TRUE(udp_on.has_value());
  EXPECT_TRUE(naive_of(*udp_on).support_udp());
  auto alpn = parse_with("alpn: [http/1.1, h2]");
  ASSERT_TRUE(alpn.has_value());
  EXPECT_EQ(naive_of(*alpn).tls_alpn(), (std::vector<std::string>{"h2", "http/1.1"}));
}

#if QUARN_COMPAT_BUILD

// Each engine warning once per process, and only once it can be recorded;
// the entries run on the native client.
// Records nothing, as a log filter that leaves warnings out.
class MutedSink final : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return false; }
  void write(const log::Event&) override {}
};

TEST(NaiveBuilderCompat, CronetEnginesFallBackToTheNativeClientWithOneWarningEach) {
  {
    // Warnings filtered out at the first build: nothing is marked as said.
    MutedSink muted;
    log::Sink* previous = log::installed_sink();
    log::set_sink(&muted);
    EXPECT_TRUE(parse_with("engine: chrome").has_value());
    EXPECT_TRUE(parse_with("engine: auto").has_value());
    log::set_sink(previous);
  }
  test_support::LogCapture capture;
  for (const char* keys : {"engine: chrome", "engine: chrome, transport: auto", "engine: auto",
                           "engine: chrome, network: xhttp", "engine: chrome, client-fingerprint: firefox"}) {
    auto r = parse_with(keys);
    ASSERT_TRUE(r.has_value()) << keys << ": " << r.error();
    EXPECT_EQ(naive_of(*r).engine(), NaiveEngine::Native) << keys;
  }
  EXPECT_EQ(capture
                .with_message("Naive engine=chrome is unavailable because this QuarnCore build does not include "
                              "Cronet; falling back to the native H2 client")
                .size(),
            1u);
  auto auto_warnings = capture.with_message("Naive engine=auto is falling back to the native H2 client");
  ASSERT_EQ(auto_warnings.size(), 1u);
  EXPECT_EQ(auto_warnings[0].fields["error"], "this QuarnCore build does not include Cronet");
}

#endif

// Creating an adapter has this build resolve the entry's engine, whether
// or not the entry went through the builder: this program runs every
// Cronet-engine request on the native client, `quarncore` on Cronet.
TEST(NaiveAdapterEngine, CreationResolvesTheEngineOfThisBuild) {
  struct Case {
    const char* name;
    std::optional<NaiveEngineChoice> choice;
    NaiveEngine engine;
    NaiveEngine expected;
  };
  const NaiveEngine cronet = naive_compat_build() ? NaiveEngine::Native : NaiveEngine::Cronet;
  const Case cases[] = {
      {"chrome", NaiveEngineChoice::Chrome, NaiveEngine::Native, cronet},
      {"auto", NaiveEngineChoice::Auto, NaiveEngine::Native, cronet},
      {"native", NaiveEngineChoice::Native, NaiveEngine::Cronet, NaiveEngine::Native},
      {"cronet without a choice", std::nullopt, NaiveEngine::Cronet, cronet},
      {"native without a choice", std::nullopt, NaiveEngine::Native, NaiveEngine::Native},
  };
  for (const Case& c : cases) {
    auto a = NaiveAdapter::create(NaiveOptions{.name = "n",
                                               .server = "198.51.100.7",
                                               .port = 443,
                                               .username = "u",
                                               .password = "p",
                                               .engine_choice = c.choice,
                                               .engine = c.engine});
    ASSERT_TRUE(a.has_value()) << c.name << ": " << a.error();
    EXPECT_EQ((*a)->engine(), c.expected) << c.name;
  }
}

#if !QUARN_COMPAT_BUILD

TEST(NaiveBuilderQuarncore, CronetEnginesLogNothing) {
  test_support::LogCapture capture;
  EXPECT_TRUE(parse_with("engine: chrome").has_value());
  EXPECT_TRUE(capture.starting_with("Naive engine=").empty());
}

#endif

}  // namespace
}  // namespace quarn::config
