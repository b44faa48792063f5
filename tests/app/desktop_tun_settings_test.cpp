// The switches of a desktop TUN start: the `tun` section and the host's
// environment variables resolved into one record, with their refusals and
// warnings, and the queue depths sized for the MTU.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "app/desktop_tun/settings.h"
#include "tests/app/log_capture.h"

namespace quarn::desktop_tun {
namespace {

using testing_support::CaptureSink;

struct Env {
  std::map<std::string, std::string> vars;
  unsigned cpus = 8;
  bool engine_threads = true;

  SettingsSources sources() const {
    SettingsSources s;
    s.env = [vars = vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    s.processors = [cpus = cpus] { return cpus; };
    s.engine_threads_available = engine_threads;
    s.touch_process_values = false;
    return s;
  }
};

config::RawTun tun_with_stack(std::optional<std::string> stack) {
  config::RawTun t;
  t.enable = true;
  t.stack = std::move(stack);
  return t;
}

std::string error_of(const config::RawTun& tun, const Env& env = {}) {
  auto r = resolve_tun_settings(tun, env.sources());
  return r ? std::string("<accepted>") : r.error();
}

TEST(DesktopTunSettings, StackNamesAreTrimmedAndFolded) {
  struct Case {
    std::optional<std::string> stack;
    const char* resolved;  // nullptr: refused with `shown`
    const char* shown;
  };
  const Case cases[] = {
      {std::nullopt, "quarn", nullptr}, {"  LwIP ", "lwip", nullptr},  {"GVISOR", "lwip", nullptr},
      {"quarn", "quarn", nullptr},      {"", nullptr, ""},             {"   ", nullptr, ""},
      {"netstack", nullptr, "netstack"}, {" Tcp ", nullptr, "Tcp"},
  };
  for (const auto& c : cases) {
    const auto tun = tun_with_stack(c.stack);
    auto r = resolve_tun_settings(tun, Env{}.sources());
    if (c.resolved) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(stack_name(r->stack), c.resolved);
      EXPECT_EQ(r->requested_stack, c.stack.value_or("quarn"));
      EXPECT_EQ(r->own_engine, std::string(c.resolved) == "quarn");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), std::string("desktop TUN stack '") + c.shown +
                               "' is unsupported; expected lwip, quarn, mixed, system, or gvisor");
    }
  }
}

TEST(DesktopTunSettings, KernelStacksHandTcpAndForSystemUdpToTheKernel) {
  struct Case {
    const char* stack;
    bool udp;
  };
  for (const Case& c : {Case{"mixed", false}, Case{"System", true}}) {
    CaptureSink sink;
    auto r = resolve_tun_settings(tun_with_stack(c.stack), Env{}.sources());
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->kernel_tcp) << c.stack;
    EXPECT_EQ(r->kernel_udp, c.udp) << c.stack;
    EXPECT_FALSE(r->own_engine) << c.stack;
    EXPECT_FALSE(r->engine_thread) << c.stack;
    EXPECT_EQ(r->shard_count, 1u) << c.stack;
    const auto lines = sink.with_message("desktop TUN TCP is handled by the host kernel; ICMP uses lwIP");
    ASSERT_EQ(lines.size(), 1u) << c.stack;
    EXPECT_EQ(lines[0].field("udp"), c.udp ? "kernel" : "lwIP");
    EXPECT_EQ(lines[0].field("requested_stack"), c.stack);
  }
}

TEST(DesktopTunSettings, EgressVariableIsMatchedExactly) {
  struct Case {
    std::optional<std::string> value;
    const char* egress;  // nullptr: refused with `error`
    const char* inject;
    const char* error;
  };
  const Case cases[] = {
      {std::nullopt, "direct", "channel", nullptr},
      {"direct", "direct", "direct", nullptr},
      {"channel", "channel", "channel", nullptr},
      {"Direct", nullptr, nullptr, "QUARN_DARWIN_DIRECT_EGRESS must be channel or direct, got \"Direct\""},
      {" direct", nullptr, nullptr, "QUARN_DARWIN_DIRECT_EGRESS must be channel or direct, got \" direct\""},
      {"\xff", nullptr, nullptr, "QUARN_DARWIN_DIRECT_EGRESS must contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    Env env;
    if (c.value) env.vars["QUARN_DARWIN_DIRECT_EGRESS"] = *c.value;
    auto r = resolve_tun_settings(tun_with_stack(std::nullopt), env.sources());
    if (c.egress) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(egress_name(r->egress), c.egress);
      EXPECT_EQ(egress_name(r->inject), c.inject);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(DesktopTunSettings, LockChunkComesFromTheEnvironmentOnly) {
  struct Case {
    std::optional<std::string> value;
    std::size_t packets;  // 0: refused
    bool from_environment;
  };
  const Case cases[] = {
      {std::nullopt, 64, false}, {"64", 64, true}, {"256", 256, true}, {"1", 1, true}, {"064", 0, false},
      {"+64", 0, false},         {" 64", 0, false}, {"0", 0, false},   {"257", 0, false}, {"", 0, false},
      {"99999999999999999999999", 0, false},
  };
  for (const auto& c : cases) {
    auto r = parse_lock_chunk(c.value);
    if (c.packets) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->packets, c.packets);
      EXPECT_EQ(r->from_environment, c.from_environment);
    } else {
      ASSERT_FALSE(r) << *c.value;
      EXPECT_EQ(r.error(), "QUARN_DARWIN_LWIP_INGRESS_LOCK_CHUNK must be a canonical decimal integer in 1..=256, got \"" +
                               *c.value + "\"");
    }
  }
  auto bad = parse_lock_chunk(std::string("\xfe"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "QUARN_DARWIN_LWIP_INGRESS_LOCK_CHUNK must be valid UTF-8");
}

// The key only warns: no configuration file lengthens a shard-lock hold.
TEST(DesktopTunSettings, LockChunkKeyIsCheckedAndOnlyWarned) {
  struct Case {
    std::uint64_t key;
    bool accepted;
  };
  for (const Case c : {Case{0, false}, Case{1, true}, Case{16, true}, Case{256, true}, Case{257, false}}) {
    CaptureSink sink;
    auto tun = tun_with_stack("lwip");
    tun.lwip_ingress_lock_chunk = c.key;
    Env env;
    env.vars["QUARN_DARWIN_LWIP_INGRESS_LOCK_CHUNK"] = "32";
    auto r = resolve_tun_settings(tun, env.sources());
    if (!c.accepted) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "tun.lwip-ingress-lock-chunk must be between 1 and 256");
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->lock_chunk, 32u);
    auto warned = sink.with_message("advanced parameter is not supported by the active packet stack and was ignored");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("field"), "tun.lwip-ingress-lock-chunk");
    EXPECT_EQ(warned[0].field("requested"), std::to_string(c.key));
    EXPECT_EQ(warned[0].field("resolved_stack"), "lwip");
    EXPECT_EQ(warned[0].field("reason"), "requires Linux");
  }
}

TEST(DesktopTunSettings, OtherPlatformKeysOnlyWarn) {
  CaptureSink sink;
  auto tun = tun_with_stack(std::nullopt);
  tun.windows_wintun_ring_mib = 4;
  tun.windows_wintun_ingress = "queued";
  tun.lwip_direct_egress = true;
  ASSERT_TRUE(resolve_tun_settings(tun, Env{}.sources()));
  auto windows = sink.with_message("advanced parameter is Windows-only and was ignored");
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].field("field"), "tun.windows-wintun-ring-mib");
  EXPECT_EQ(windows[1].field("field"), "tun.windows-wintun-ingress");
  EXPECT_EQ(windows[0].field("platform"), "linux");
  auto direct = sink.with_message("advanced parameter is not supported by the active packet stack and was ignored");
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0].field("field"), "tun.lwip-direct-egress");
  EXPECT_EQ(direct[0].field("resolved_stack"), "quarn");
}

TEST(DesktopTunSettings, EngineThreadModeFollowsTheStackAndTheVariable) {
  struct Case {
    std::optional<std::string> stack;
    std::optional<std::string> variable;
    bool available;
    bool engine_thread;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, true}, {std::nullopt, " OFF ", true, false},
      {std::nullopt, "0", true, false},         {std::nullopt, "No", true, false},
      {std::nullopt, "disabled", true, true},   {std::nullopt, "\xff", true, true},
      {"lwip", std::nullopt, true, false},      {"lwip", "on", true, false},
      {std::nullopt, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    Env env;
    env.engine_threads = c.available;
    if (c.variable) env.vars["QUARN_TUN_ENGINE_THREAD"] = *c.variable;
    CaptureSink sink;
    auto r = resolve_tun_settings(tun_with_stack(c.stack), env.sources());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->engine_thread, c.engine_thread) << c.variable.value_or("<unset>");
    auto splice = sink.with_message("engine socket relay default follows the engine-thread mode");
    ASSERT_EQ(splice.size(), 1u);
    EXPECT_EQ(splice[0].field("default"), c.engine_thread ? "true" : "false");
    EXPECT_EQ(splice[0].field("variable"), "QUARN_ENGINE_SPLICE");
  }
}

// Receive offload is honoured here, and so is a tx request where the own
// engine runs on its engine threads or the kernel stacks' NAT writes the
// listeners' super-segments back: neither the "ignored" warning nor the
// Linux-only one for them. A tx request lwIP (or the engine's queue path)
// does not carry out is warned of.
TEST(DesktopTunSettings, GsoIsHonouredWhereTheEngineCanWriteSuperSegments) {
  struct Case {
    std::optional<config::RawTunGso> gso;
    std::optional<std::string> stack;
    bool engine_threads;
    bool rx;
    bool tx;
    bool warned;
  };
  using Split = config::RawTunGso::Split;
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, true, false, false},
      {config::RawTunGso{false}, std::nullopt, true, false, false, false},
      {config::RawTunGso{true}, std::nullopt, true, true, false, false},
      {config::RawTunGso{Split{std::nullopt, true}}, std::nullopt, true, true, true, false},
      {config::RawTunGso{Split{true, true}}, std::string("quarn"), true, true, true, false},
      {config::RawTunGso{Split{true, true}}, std::string("quarn"), false, true, true, true},
      {config::RawTunGso{Split{true, true}}, std::string("lwip"), true, true, true, true},
      {config::RawTunGso{Split{true, true}}, std::string("system"), true, true, true, false},
      {config::RawTunGso{Split{true, true}}, std::string("mixed"), false, true, true, false},
      {config::RawTunGso{Split{true, false}}, std::nullopt, true, true, false, false},
      {config::RawTunGso{Split{false, std::nullopt}}, std::nullopt, true, false, false, false},
  };
  for (const auto& c : cases) {
    CaptureSink sink;
    auto tun = tun_with_stack(c.stack);
    tun.gso = c.gso;
    Env env;
    env.engine_threads = c.engine_threads;
    auto settings = resolve_tun_settings(tun, env.sources());
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->gso_rx, c.rx);
    EXPECT_EQ(settings->gso_tx, c.tx);
    auto w = sink.with_message("advanced parameter is not supported by the active platform or packet stack and was ignored");
    ASSERT_EQ(w.size(), c.warned ? 1u : 0u) << c.stack.value_or("<absent>") << " " << c.engine_threads;
    if (c.warned) {
      EXPECT_EQ(w[0].field("field"), "tun.gso");
      EXPECT_EQ(w[0].field("requested_rx"), "true");
      EXPECT_EQ(w[0].field("requested_tx"), "true");
      EXPECT_EQ(w[0].field("platform"), "linux");
    }
    EXPECT_TRUE(sink.with_message("tun.gso is Linux-only and was ignored on this platform").empty());
  }
  auto tun = tun_with_stack(std::nullopt);
  tun.gso = config::RawTunGso{Split{false, true}};
  EXPECT_EQ(error_of(tun),
            "tun.gso: tx requires rx — the virtio-net header is a property of the whole TUN fd, so TSO writes cannot "
            "be enabled on a plain fd");
}

TEST(DesktopTunSettings, MtuHasAFloor) {
  auto tun = tun_with_stack(std::nullopt);
  EXPECT_EQ(resolve_tun_settings(tun, Env{}.sources())->mtu, 15680);
  tun.mtu = 575;
  EXPECT_EQ(error_of(tun), "desktop TUN MTU must be at least 576, got 575");
  tun.mtu = 576;
  EXPECT_EQ(resolve_tun_settings(tun, Env{}.sources())->mtu, 576);
}

TEST(DesktopTunSettings, ShardCountFirstMatchWins) {
  struct Case {
    std::optional<std::string> variable;
    std::optional<std::uint64_t> key;
    std::optional<std::string> stack;
    unsigned cpus;
    std::size_t shards;
  };
  const Case cases[] = {
      {"many", 3, "lwip", 8, 3},         {std::nullopt, std::nullopt, "lwip", 8, 4},
      {std::nullopt, std::nullopt, "lwip", 2, 2}, {std::nullopt, std::nullopt, "lwip", 0, 1},
      {"+5", 3, "lwip", 8, 5},           {"0", std::nullopt, "lwip", 8, 1},
      {std::nullopt, 0, "lwip", 8, 1},   {std::nullopt, 12, "lwip", 8, 12},
  };
  for (const auto& c : cases) {
    Env env;
    env.cpus = c.cpus;
    if (c.variable) env.vars["QUARN_TUN_LWIP_SHARDS"] = *c.variable;
    auto tun = tun_with_stack(c.stack);
    tun.lwip_shards = c.key;
    auto r = resolve_tun_settings(tun, env.sources());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->shard_count, c.shards) << c.variable.value_or("<unset>");
    EXPECT_EQ(r->engine_lanes, 1u);
    EXPECT_EQ(r->stack_shards(), c.shards);
  }
}

// Every lane past the first is a runtime with threads and every lane an
// engine instance: the count is bounded by the processors and by the
// instances the runner runs (16), the variable named when it asks for more;
// a count the runner would refuse after the lanes started never gets past
// the settings.
TEST(DesktopTunSettings, EngineLanesAreBounded) {
  struct Case {
    std::optional<std::string> variable;
    unsigned cpus;
    std::size_t lanes;  // 0: refused
  };
  const Case cases[] = {
      {std::nullopt, 8, 1}, {"3", 8, 3}, {"8", 8, 8}, {"9", 8, 0}, {"100000", 128, 0}, {"16", 128, 16},
      {"17", 128, 0},       {"64", 128, 0}, {"0", 8, 1}, {"2", 0, 0},
  };
  for (const auto& c : cases) {
    Env env;
    env.cpus = c.cpus;
    if (c.variable) env.vars["QUARN_TUN_LWIP_SHARDS"] = *c.variable;
    CaptureSink sink;
    auto r = resolve_tun_settings(tun_with_stack(std::nullopt), env.sources());
    if (!c.lanes) {
      ASSERT_FALSE(r) << *c.variable;
      EXPECT_EQ(r.error().rfind("QUARN_TUN_LWIP_SHARDS asks for ", 0), 0u) << r.error();
      if (c.cpus == 128) {
        EXPECT_EQ(r.error(), "QUARN_TUN_LWIP_SHARDS asks for " + *c.variable +
                                 " engine lanes; at most 16 are allowed (the online processors, at most 16)");
      }
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->engine_thread);
    EXPECT_EQ(r->engine_lanes, c.lanes);
    EXPECT_EQ(r->stack_shards(), c.lanes);
    auto line = sink.with_message(
        "engine-thread mode on Linux: shard 0 reads the TUN device; extra shards would be injector-fed engines");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field("configured"), std::to_string(c.lanes));
  }
}

// Entries that are no network fail before a device exists, naming key and
// index; without routes they are not read.
TEST(DesktopTunSettings, RouteEntriesMustBeNetworks) {
  auto tun = tun_with_stack(std::nullopt);
  tun.route_address = std::vector<std::string>{"10.0.0.0/8", "10.0.0.0/33"};
  EXPECT_EQ(error_of(tun), "tun.route-address[1] must be a network written address/prefix, got \"10.0.0.0/33\"");
  tun.route_address = std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"};
  tun.route_exclude_address6 = std::vector<std::string>{"fd00::/8", "fd00::1"};
  EXPECT_EQ(error_of(tun), "tun.route-exclude-address6[1] must be a network written address/prefix, got \"fd00::1\"");
  tun.route_exclude_address6.reset();
  tun.route_exclude_address = std::vector<std::string>{"default"};
  EXPECT_EQ(error_of(tun), "tun.route-exclude-address[0] must be a network written address/prefix, got \"default\"");
  tun.auto_route = false;
  EXPECT_EQ(error_of(tun), "<accepted>");
}

TEST(DesktopTunQueueDepths, FollowTheMtuAndTheBudgets) {
  struct Case {
    std::uint16_t mtu;
    std::optional<std::uint64_t> ingress, egress;
    std::size_t ingress_depth, egress_depth;  // 0: refused
    const char* error;
  };
  const Case cases[] = {
      {15680, std::nullopt, std::nullopt, 8, 256, nullptr},
      {9000, 4194304, 4194304, 14, 256, nullptr},
      {1280, std::nullopt, std::nullopt, 64, 256, nullptr},
      {1500, 65536, 65536, 4, 43, nullptr},
      {1500, 67108864, 67108864, 64, 256, nullptr},
      {1500, 65535, 65535, 0, 0, "tun.ingress-queue-bytes must be between 65536 and 67108864 bytes"},
      {1500, 67108865, std::nullopt, 0, 0, "tun.ingress-queue-bytes must be between 65536 and 67108864 bytes"},
      {1500, std::nullopt, 67108865, 0, 0, "tun.egress-queue-bytes must be between 65536 and 67108864 bytes"},
  };
  for (const auto& c : cases) {
    config::RawTun tun;
    tun.ingress_queue_bytes = c.ingress;
    tun.egress_queue_bytes = c.egress;
    auto r = resolve_queue_depths(tun, c.mtu);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->ingress_depth, c.ingress_depth) << c.mtu;
    EXPECT_EQ(r->egress_depth, c.egress_depth) << c.mtu;
  }
}

}  // namespace
}  // namespace quarn::desktop_tun
