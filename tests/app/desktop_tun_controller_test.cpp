// The desktop TUN controller and host over a fake world (devices on socket
// pairs, a scripted packet stack, routes, claims and physical network): the
// outcomes of an apply, the outbound binding, the DNS capture, the stage of
// each failure, the shutdown and its limits, the supervisor and the engine
// lanes.

#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/desktop_tun/controller.h"
#include "app/desktop_tun/desktop_engine.h"
#include "common/asio_glue.h"
#include "common/blocking.h"
#include "common/dial.h"
#include "common/process.h"
#include "dns/system.h"
#include "platform/tun_addresses.h"
#include "tests/app/desktop_tun_fakes.h"
#include "tests/app/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/wait.h"

namespace quarn::desktop_tun {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeWorld;
using testing::StackMode;
using testing_support::CaptureSink;
using Clock = std::chrono::steady_clock;

using ApplyResult = Result<void, std::string>;

// The section most tests apply. Fields not set here keep the defaults of RawTun, and a fresh copy
// is returned each time, so two calls give equal sections until a test changes one.
config::RawTun enabled_tun() {
  config::RawTun t;
  t.enable = true;
  t.mtu = 1500;
  return t;
}

// One controller over a fresh fake world, on an event loop of its own that
// runs for the fixture's life (the hosts' tasks live on it); applies, the
// shutdown and snapshots run there.
struct Fixture {
  std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
  std::shared_ptr<DesktopTunController> controller;
  // Several threads, each call on a strand of its own, as the controller API
  // runs its applies.
  asio::io_context io{3};
  // Keeps io.run() from returning while no task is queued, for instance between two applies of a
  // test.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> loop;

  // The tweak sees the platform before the controller is built with it, so that is the place to
  // shorten limits or replace hooks. Later changes go through the fake world, which both sides
  // share.
  explicit Fixture(std::function<void(ControllerPlatform&)> tweak = {}) {
    // The published TUN addresses are process-wide and some tests move them, so each fixture puts
    // back the pair that the expected texts mention.
    platform::set_tun_addresses(*platform::TunAddresses::parse("198.18.0.1/30", "fdfe:dcba:9876::1/126"));
    ControllerPlatform p = testing::fake_platform(world);
    if (tweak) tweak(p);
    controller = std::make_shared<DesktopTunController>(nullptr, nullptr, nullptr, StartParameters{}, false, p);
    for (int i = 0; i < 3; ++i) loop.emplace_back([this] { io.run(); });
  }
  // The shutdown is a coroutine and needs the loop threads, so it runs first. The controller is
  // released while the loop still turns; then the guard goes, the loop is stopped and its threads
  // are joined before io itself is destroyed.
  ~Fixture() {
    run(controller->shutdown());
    controller.reset();
    work.reset();
    // Drops handlers that are still pending. Without it a leftover timer would hold up the joins
    // below.
    io.stop();
    for (auto& t : loop) t.join();
  }

  // Runs a task on the loop and blocks the test's thread for its result. An exception in the task
  // is rethrown by get(), and a task that passes the limit throws here instead of hanging the test
  // program.
  template <class T>
  T run(Task<T> task, std::chrono::seconds limit = 40s) {
    auto fut = asio::co_spawn(asio::make_strand(io), std::move(task), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("test task timed out");
    return fut.get();
  }

  // A refused apply comes back as a value holding the complete message with its stage tag, so
  // tests can compare the text directly.
  ApplyResult apply(const config::RawTun& tun, std::optional<std::string> outer = std::nullopt,
                    HealthCheckStarter starter = nullptr) {
    return run(controller->apply_config(tun, std::move(outer), std::move(starter)));
  }
  void shutdown() { run(controller->shutdown()); }
  DesktopTunController::Snapshot snapshot() {
    // The controller is a parameter and not a capture: parameters are kept in the coroutine frame,
    // while captures would live in the lambda object.
    auto take = [](std::shared_ptr<DesktopTunController> c) -> Task<DesktopTunController::Snapshot> {
      co_return c->snapshot();
    };
    return run(take(controller));
  }
};

// What the runner may ask of the desktop host: the stored handles and
// switch, the interface's defaults, and destination overrides by exact key.
TEST(DesktopEngine, AnswersAndOverrides) {
  const IpAddr one = *IpAddr::parse("1.1.1.1");
  const IpAddr mapped = *IpAddr::parse("10.0.0.1");
  const IpAddr six = *IpAddr::parse("2001:db8::1");
  const IpAddr six_mapped = *IpAddr::parse("2001:db8::99");
  const DesktopEngine engine(nullptr, nullptr, nullptr, {{one, mapped}, {six, six_mapped}}, true);
  // The queries go through the base interface, the view that a runner has of the engine.
  const tun::EngineAccess& access = engine;
  EXPECT_TRUE(access.ipv6_enabled());
  EXPECT_EQ(access.packet_stack_mtu(), 1500) << "whatever tun.mtu says";
  EXPECT_FALSE(access.memory_constrained());
  EXPECT_FALSE(access.host_answers_dns());
  EXPECT_EQ(access.tunnel(), nullptr);
  struct Case {
    const char* destination;
    std::optional<IpAddr> override;
  };
  const Case cases[] = {
      {"1.1.1.1", mapped},
      {"1.1.1.2", std::nullopt},
      {"::ffff:1.1.1.1", std::nullopt},  // no family mapping
      {"2001:db8::1", six_mapped},
      {"2001:db8::2", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(access.destination_override(*IpAddr::parse(c.destination)), c.override) << c.destination;
  const DesktopEngine bare(nullptr, nullptr, nullptr, {}, false);
  EXPECT_FALSE(bare.ipv6_enabled());
  EXPECT_EQ(bare.destination_override(one), std::nullopt);
}

// An apply equal to the running one builds nothing, yet still calls its callback: the count goes
// to 2 while the device and stack counters stay at 1 and the snapshot names the same device.
TEST(DesktopTunController, SameSectionTwiceOnlyCallsTheCallback) {
  Fixture f;
  int called = 0;
  ASSERT_TRUE(f.apply(enabled_tun(), std::nullopt, [&] { ++called; }));
  EXPECT_EQ(called, 1);
  const auto first = f.snapshot();
  ASSERT_TRUE(first.running);
  ASSERT_TRUE(f.apply(enabled_tun(), std::nullopt, [&] { ++called; }));
  EXPECT_EQ(called, 2);
  EXPECT_EQ(f.world->devices_created.load(), 1);
  EXPECT_EQ(f.world->stacks_run.load(), 1);
  EXPECT_EQ(f.snapshot().device, first.device);
  // The outer interface name is part of the comparison.
  ASSERT_TRUE(f.apply(enabled_tun(), std::string("eth0")));
  EXPECT_EQ(f.world->devices_created.load(), 2);
}

TEST(DesktopTunController, AChangedKeyRestartsTheTun) {
  Fixture f;
  ASSERT_TRUE(f.apply(enabled_tun()));
  const auto first = f.snapshot();
  // These handles are copies that outlive the old host, so they can still be asked below whether
  // its tasks have ended.
  ASSERT_EQ(first.tasks.size(), 3u);
  auto changed = enabled_tun();
  changed.mtu = 9000;
  ASSERT_TRUE(f.apply(changed));
  const auto second = f.snapshot();
  EXPECT_TRUE(second.running);
  EXPECT_NE(second.device, first.device);
  EXPECT_EQ(f.world->devices_created.load(), 2);
  // The old host is gone entirely: its tasks ended and its device released.
  for (const auto& t : first.tasks) EXPECT_TRUE(t.finished()) << t.name();
  EXPECT_EQ(f.world->live_devices(), 1);
  // Shows that the new value went all the way to the device request, not just into the
  // controller's stored section.
  EXPECT_EQ(f.world->device_configs.back().mtu, 9000u);
  // One binding for both, its generation raised by each change, with the
  // route context of the running TUN.
  EXPECT_EQ(f.world->monitors.load(), 1);
  EXPECT_GT(second.generation, first.generation);
  EXPECT_TRUE(second.route_context);
}

TEST(DesktopTunController, DirectEgressKeyChangeIsRefusedAndTheTunRunsOn) {
  Fixture f;
  ASSERT_TRUE(f.apply(enabled_tun()));
  const auto before = f.snapshot();
  auto changed = enabled_tun();
  // Setting this to true where the running section left it at its default already counts as a
  // change.
  changed.lwip_direct_egress = true;
  // Changed along with the refused key on purpose of the check below: had the addresses been
  // published before the refusal, tun_ipv4() would now say 10.0.0.5.
  changed.inet4_address = "10.0.0.5/30";
  auto r = f.apply(changed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "[tun-stage=preflight] tun.lwip-direct-egress is restart-required; restart QuarnCore to apply it");
  const auto after = f.snapshot();
  EXPECT_TRUE(after.running);
  EXPECT_EQ(after.device, before.device);
  EXPECT_EQ(f.world->stacks_run.load(), 1);
  // A refused change keeps the published addresses.
  EXPECT_EQ(platform::tun_ipv4(), "198.18.0.1");
  EXPECT_EQ(desktop_tun_sources().ipv4, IpAddr::v4(198, 18, 0, 1));
}

TEST(DesktopTunController, BadAddressesAreRefusedBeforeAnythingChanges) {
  Fixture f;
  ASSERT_TRUE(f.apply(enabled_tun()));
  auto bad = enabled_tun();
  bad.inet4_address = "198.18.0.0/30";
  auto r = f.apply(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "[tun-stage=preflight] tun.inet4-address must select one of the two usable /30 addresses");
  EXPECT_TRUE(f.snapshot().running);
  // Without a prefix length the text is refused as a syntax error, before the choice of address is
  // looked at.
  bad.inet4_address = "198.18.0.1";
  r = f.apply(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "[tun-stage=preflight] invalid tun.inet4-address '198.18.0.1': invalid IP address syntax");
  EXPECT_EQ(platform::tun_ipv4(), "198.18.0.1");
  // A good change is published and reaches the device.
  auto moved = enabled_tun();
  moved.inet4_address = "10.0.0.6/30";
  ASSERT_TRUE(f.apply(moved));
  EXPECT_EQ(platform::tun_ipv4(), "10.0.0.6");
  EXPECT_EQ(platform::tun_ipv4_peer(), "10.0.0.5");
  EXPECT_EQ(desktop_tun_sources().ipv4, IpAddr::v4(10, 0, 0, 6));
  EXPECT_EQ(f.world->device_configs.back().ipv4, IpAddr::v4(10, 0, 0, 6));
}

TEST(DesktopTunController, DisabledSectionWithoutTunClearsThePinnedList) {
  CaptureSink sink;
  Fixture f;
  // A planted entry makes the clearing visible; with an empty list the check below would pass even
  // if nothing had happened.
  dns::set_system_nameservers({*SocketAddr::parse("192.0.2.1:53")});
  const auto generation = dns::system_nameservers_generation();
  int called = 0;
  config::RawTun off;
  off.enable = false;
  ASSERT_TRUE(f.apply(off, std::nullopt, [&] { ++called; }));
  EXPECT_EQ(called, 1);
  EXPECT_TRUE(dns::system_nameservers().empty());
  EXPECT_GT(dns::system_nameservers_generation(), generation);
  EXPECT_EQ(sink.with_message("desktop TUN stopped by runtime configuration").size(), 1u);
  EXPECT_FALSE(f.snapshot().binding);
  // With neither a TUN nor an interface preference there is no reason to look up the physical
  // network, so the fake's lookup count stays at zero.
  EXPECT_EQ(f.world->resolves.load(), 0);
  // An absent section counts as disabled too.
  ASSERT_TRUE(f.run(f.controller->apply_config(std::nullopt, std::nullopt, nullptr)));
  EXPECT_EQ(f.world->devices_created.load(), 0);
}

TEST(DesktopTunController, InterfacePreferenceDecidesTheBindingWhileDisabled) {
  struct Case {
    std::optional<std::string> tun_name;
    std::optional<std::string> outer;
    std::optional<bool> auto_detect;
    bool binding;
  };
  // Names are trimmed and "auto" is matched without regard to case, so " AUTO " and blanks express
  // no preference. A real name, from the section or from the outer setting, asks for a binding
  // even while the TUN is off, and so does auto-detect.
  const Case cases[] = {
      {" AUTO ", std::nullopt, std::nullopt, false},
      {std::nullopt, std::nullopt, std::nullopt, false},
      {"  ", std::nullopt, std::nullopt, false},
      {"en0", std::nullopt, std::nullopt, true},
      {std::nullopt, std::string("en0"), std::nullopt, true},
      {"auto", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    config::RawTun off;
    off.enable = false;
    off.interface_name = c.tun_name;
    off.auto_detect_interface = c.auto_detect;
    ASSERT_TRUE(f.apply(off, c.outer));
    EXPECT_EQ(f.snapshot().binding, c.binding) << c.tun_name.value_or("<none>");
    // The protector slot is process-wide. The previous row's fixture emptied it in its destructor,
    // so what is found here belongs to this row.
    EXPECT_EQ(installed_protector() != nullptr, c.binding);
    if (c.binding) {
      // The label names the interface that the fake world resolves, eth0, and not the configured
      // en0.
      EXPECT_EQ(*installed_protector()->label(), "eth0 (ifindex 2)");
      EXPECT_EQ(f.world->monitors.load(), 1);
      ASSERT_EQ(f.world->refreshes.size(), 1u);
    }
    EXPECT_EQ(f.world->devices_created.load(), 0);
  }
}

// A binding without a TUN is enough here: the slots and the monitor belong to the binding, so the
// shutdown has to undo them even though no device was ever made.
TEST(DesktopTunController, ShutdownEmptiesTheSlotsAndStopsTheMonitor) {
  Fixture f;
  config::RawTun off;
  off.enable = false;
  off.interface_name = "en0";
  ASSERT_TRUE(f.apply(off));
  ASSERT_TRUE(installed_protector());
  f.shutdown();
  EXPECT_FALSE(installed_protector());
  EXPECT_FALSE(installed_resolver());
  ASSERT_EQ(f.world->monitor_stops.size(), 1u);
  EXPECT_TRUE(f.world->monitor_stops[0].is_cancelled());
  EXPECT_FALSE(f.snapshot().binding);
  // Nothing applied since: only the pinned list is cleared again.
  const auto generation = dns::system_nameservers_generation();
  f.shutdown();
  EXPECT_GT(dns::system_nameservers_generation(), generation);
}

TEST(DesktopTunController, ForeignClaimsWarnOrRefuse) {
  // Maps an interface name to the number of its routes that cover the TUN address.
  const platform::ClaimMap claims{{"en0", 2}, {"utun3", 1}};
  {
    // auto-route off: a warning per interface, and the start goes on.
    CaptureSink sink;
    Fixture f;
    // The outer list is a script with one entry per listing. One entry suffices here because
    // without auto-route there is no second look.
    f.world->claims = {claims};
    auto tun = enabled_tun();
    tun.auto_route = false;
    ASSERT_TRUE(f.apply(tun));
    const auto warned = sink.with_message(
        "another interface holds the Quarn TUN address 198.18.0.1; harmless while this engine runs with auto-route "
        "disabled, but do not enable full-tunnel auto-route alongside it");
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_EQ(warned[0].field("interface"), "en0");
    EXPECT_EQ(warned[0].field("routes"), "2");
    EXPECT_EQ(f.world->claim_calls.load(), 1);
  }
  {
    // Claims that stay: one more listing after the pause, then the refusal.
    CaptureSink sink;
    Fixture f;
    // Both listings report the claims, so the pause does not help and the start is refused before
    // a device is made. The re-check message is logged once per interface after the first listing,
    // hence two lines and not four.
    f.world->claims = {claims, claims};
    auto r = f.apply(enabled_tun());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "[tun-stage=preflight] another VPN client already claims the Quarn TUN address 198.18.0.1 via en0 (2 "
              "route(s)), utun3 (1 route(s)) — e.g. the production Veltrip app or a leftover quarncore instance. Two "
              "instances sharing this address corrupt routing for both; quit the other instance before enabling "
              "desktop TUN");
    EXPECT_EQ(f.world->claim_calls.load(), 2);
    EXPECT_EQ(sink.with_message("interface claims the Quarn TUN address 198.18.0.1; re-checking shortly in case a "
                                "previous instance is still tearing down")
                  .size(),
              2u);
    EXPECT_EQ(f.world->devices_created.load(), 0);
  }
  {
    // Claims that go away within the pause.
    Fixture f;
    // The second listing is empty, like that of a previous instance that has finished tearing
    // down, so the start goes ahead.
    f.world->claims = {claims, {}};
    ASSERT_TRUE(f.apply(enabled_tun()));
    EXPECT_EQ(f.world->claim_calls.load(), 2);
  }
}

TEST(DesktopTunController, PhysicalInterfaceAndSubnetFailuresArePreflight) {
  {
    Fixture f;
    // Context added later is printed first, which gives "resolve physical interface: no default
    // route" below.
    f.world->physical_error = ChainError("no default route").context("resolve physical interface");
    auto r = f.apply(enabled_tun());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "[tun-stage=preflight] resolve physical interface: no default route");
    // Disabled: only a warning, and no binding.
    config::RawTun off;
    off.enable = false;
    off.interface_name = "en0";
    CaptureSink sink;
    // The lookup error is still set in the fake world. With the TUN disabled the same failure does
    // not fail the apply.
    ASSERT_TRUE(f.apply(off));
    EXPECT_EQ(sink.with_message("physical interface is not ready while TUN is disabled; starting the controller "
                                "without an outbound binder and retrying when TUN is enabled")
                  .size(),
              1u);
    EXPECT_FALSE(f.snapshot().binding);
  }
  {
    Fixture f;
    // The interface lookup itself succeeds here; listing the subnets fails. Neither a binding nor
    // a protector may be left behind by such a half-done preflight.
    f.world->enumerate_error = IoError(IoErrorKind::Other, "getifaddrs failed");
    auto r = f.apply(enabled_tun());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "[tun-stage=preflight] enumerate outbound interface subnets: getifaddrs failed");
    EXPECT_FALSE(f.snapshot().binding);
    EXPECT_FALSE(installed_protector());
  }
}

TEST(DesktopTunController, DnsCaptureKeepsOnlyPhysicalServers) {
  const IpNet v4 = *IpNet::make(IpAddr::v4(10, 9, 0, 1), 30);
  const IpNet v6 = *IpNet::make(*IpAddr::parse("fd00:9::1"), 126);
  std::vector<SocketAddr> in;
  for (const char* s : {"127.0.0.53:53", "198.18.0.2:53", "198.19.255.1:53", "10.9.0.2:53", "[::1]:53",
                        "[fd00:9::2]:53", "192.0.2.53:53", "[2001:db8::53]:53", "198.20.0.1:53"}) {
    in.push_back(*SocketAddr::parse(s));
  }
  const auto kept = capturable_nameservers(in, v4, v6);
  std::vector<std::string> shown;
  for (const auto& s : kept) shown.push_back(s.to_string());
  EXPECT_EQ(shown, (std::vector<std::string>{"192.0.2.53:53", "[2001:db8::53]:53", "198.20.0.1:53"}));

  {
    CaptureSink sink;
    Fixture f;
    f.world->resolv_conf = std::vector<SocketAddr>{*SocketAddr::parse("127.0.0.1:53"), *SocketAddr::parse("198.18.0.2:53")};
    // An older pinned server, which must not survive a capture that finds no usable one.
    dns::set_system_nameservers({*SocketAddr::parse("192.0.2.1:53")});
    ASSERT_TRUE(f.apply(enabled_tun()));
    EXPECT_TRUE(dns::system_nameservers().empty());
    EXPECT_EQ(sink.with_message("no physical DNS servers visible to capture (a foreign tunnel may hold the system "
                                "configuration); system:// uses the OS resolver")
                  .size(),
              1u);
  }
  {
    CaptureSink sink;
    Fixture f;
    f.world->resolv_conf = std::vector<SocketAddr>{*SocketAddr::parse("192.0.2.53:53")};
    ASSERT_TRUE(f.apply(enabled_tun()));
    EXPECT_EQ(dns::system_nameservers(), std::vector<SocketAddr>{*SocketAddr::parse("192.0.2.53:53")});
    auto pinned = sink.with_message("pinned physical DNS servers for system:// during the TUN session");
    ASSERT_EQ(pinned.size(), 1u);
    EXPECT_EQ(pinned[0].field("nameservers"), "[192.0.2.53:53]");
    // Unreadable: a warning, and the pinned list stays as it was.
    f.world->resolv_conf = Unexpected<IoError>{IoError(IoErrorKind::NotFound, "no resolv.conf")};
    // The changed MTU forces a restart. An unchanged section would return early and not read the
    // server list again.
    auto changed = enabled_tun();
    changed.mtu = 1400;
    ASSERT_TRUE(f.apply(changed));
    EXPECT_EQ(dns::system_nameservers().size(), 1u);
    EXPECT_EQ(sink.with_message("failed to capture physical DNS servers; system:// uses the OS resolver").size(), 1u);
  }
}

TEST(DesktopTunController, FailuresCarryTheirStageAndLeaveNothingRunning) {
  struct Case {
    const char* name;
    std::function<void(FakeWorld&, config::RawTun&)> setup;
    std::string error;
  };
  // Each row bends one thing, in the world or in the section, and expects the full text. The
  // numeric rows use values outside their ranges: 500 is below the MTU minimum of 576, and 1 is
  // below the queue minimum of 65536 bytes.
  const Case cases[] = {
      {"enable check passes preflight", [](FakeWorld&, config::RawTun& t) { t.mtu = 500; },
       "[tun-stage=preflight] desktop TUN MTU must be at least 576, got 500"},
      {"stack error", [](FakeWorld& w, config::RawTun&) { w.stack = StackMode::FailBeforeReady; },
       "[tun-stage=stack] fake stack failed"},
      {"stack exits", [](FakeWorld& w, config::RawTun&) { w.stack = StackMode::ExitBeforeReady; },
       "[tun-stage=stack] desktop TUN packet stack exited before ready"},
      {"route add",
       [](FakeWorld& w, config::RawTun&) {
         w.route_error = ChainError("File exists (os error 17)").context("rtnetlink add failed for 10.0.0.0/8");
       },
       "[tun-stage=routes] rtnetlink add failed for 10.0.0.0/8: File exists (os error 17)"},
      {"queue budget", [](FakeWorld&, config::RawTun& t) { t.egress_queue_bytes = 1; },
       "[tun-stage=preflight] tun.egress-queue-bytes must be between 65536 and 67108864 bytes"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto tun = enabled_tun();
    c.setup(*f.world, tun);
    auto r = f.apply(tun);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    const auto s = f.snapshot();
    EXPECT_FALSE(s.running) << c.name;
    // The binding survives a failed start.
    EXPECT_TRUE(s.binding) << c.name;
    // Nothing keeps the device once the start has returned.
    EXPECT_EQ(f.world->live_devices(), 0) << c.name;
    // Where a stack was started it has also ended by the time the apply returns. Where the start
    // failed earlier, both counters are zero.
    EXPECT_EQ(f.world->stacks_run.load(), f.world->stacks_ended.load()) << c.name;
  }
}

// A failed section is not remembered as the running one. Otherwise the second, identical apply
// would take the shortcut for equal sections and report success without a TUN.
TEST(DesktopTunController, AFailedStartIsTriedAgainByTheSameApply) {
  Fixture f;
  f.world->stack = StackMode::FailBeforeReady;
  ASSERT_FALSE(f.apply(enabled_tun()));
  f.world->stack = StackMode::Ready;
  ASSERT_TRUE(f.apply(enabled_tun()));
  EXPECT_EQ(f.world->stacks_run.load(), 2);
  EXPECT_TRUE(f.snapshot().running);
}

TEST(DesktopTunController, ReadyWaitIsBounded) {
  // Shortens the wait for the stack's ready signal, so the test takes about a second.
  Fixture f([](ControllerPlatform& p) { p.host.ready_limit = 1s; });
  f.world->stack = StackMode::NeverReady;
  const auto t0 = Clock::now();
  auto r = f.apply(enabled_tun());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "[tun-stage=stack] desktop TUN packet stack did not become ready within 1s");
  EXPECT_LT(Clock::now() - t0, 10s);
  EXPECT_EQ(f.world->live_devices(), 0);
  // Polled, because the fake stack may record its end a moment after the apply has returned. The
  // device, in contrast, must already be gone.
  EXPECT_TRUE(test_support::wait_until([&] { return f.world->stacks_ended.load() == 1; }, 10s));
}

// A stop signal during a stuck start: the shutdown cancels the apply instead
// of waiting for it.
TEST(DesktopTunController, ShutdownCancelsAStuckApply) {
  Fixture f;
  f.world->stack = StackMode::NeverReady;
  auto body = [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // The detached coroutine writes into this frame, so the test counts on the shutdown returning
    // after the apply has ended. Both run on the same strand, so the access itself needs no lock.
    std::optional<ApplyResult> applied;
    asio::co_spawn(ex, [&]() -> Task<void> { applied = co_await f.controller->apply_config(enabled_tun(), std::nullopt, nullptr); },
                   asio::detached);
    // Waits until the stack has been entered. A shutdown sent earlier would not show that a start
    // already stuck in its stack can be cancelled.
    while (f.world->stacks_run.load() == 0) {
      asio::steady_timer t(ex, 5ms);
      co_await t.async_wait(kAwait);
    }
    const auto t0 = Clock::now();
    co_await f.controller->shutdown();
    EXPECT_LT(Clock::now() - t0, 3s);
    EXPECT_TRUE(applied.has_value());
    if (applied) {
      EXPECT_FALSE(*applied);
      // The cancellation carries the preflight tag although the stack was already running; the tag
      // does not tell how far the start had come.
      if (!*applied) EXPECT_EQ(applied->error(), "[tun-stage=preflight] desktop TUN start was cancelled");
    }
  };
  f.run(body(), 30s);
  EXPECT_EQ(f.world->live_devices(), 0);
  EXPECT_FALSE(f.snapshot().binding);
  // An apply after the shutdown builds everything again.
  f.world->stack = StackMode::Ready;
  ASSERT_TRUE(f.apply(enabled_tun()));
}

TEST(DesktopTunController, TasksIgnoringTheStopAreAbortedAfterTheLimit) {
  CaptureSink sink;
  Fixture f([](ControllerPlatform& p) { p.host.stop_limit = 1s; });
  // This stack becomes ready as usual but does not react to the stop, so the shutdown has to fall
  // back on its limit.
  f.world->stack = StackMode::IgnoresStop;
  ASSERT_TRUE(f.apply(enabled_tun()));
  const auto tasks = f.snapshot().tasks;
  ASSERT_EQ(tasks.size(), 3u);
  const auto t0 = Clock::now();
  f.shutdown();
  const auto took = Clock::now() - t0;
  // The lower bound shows that the tasks were given their time before the abort; the 100 ms of
  // slack allow for timer and clock rounding. The upper bound shows that the abort took effect.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(sink.with_message("desktop TUN tasks did not stop within 1s; releasing the device anyway").size(), 1u);
  for (const auto& t : tasks) EXPECT_TRUE(t.finished()) << t.name();
  EXPECT_EQ(f.world->live_devices(), 0);
}

TEST(DesktopTunController, HostTasksAreInTheirOrder) {
  Fixture f;
  ASSERT_TRUE(f.apply(enabled_tun()));
  const auto tasks = f.snapshot().tasks;
  ASSERT_EQ(tasks.size(), 3u);
  // Other tests pick tasks by position, such as the writer at index 2, so a change of this order
  // has to be carried over to them.
  EXPECT_EQ(tasks[0].name(), kStackTaskName);
  EXPECT_EQ(tasks[1].name(), kReaderTaskName);
  EXPECT_EQ(tasks[2].name(), kWriterTaskName);
  for (const auto& t : tasks) EXPECT_FALSE(t.finished());
  // What the stack was given: the queue path, direct egress by default.
  ASSERT_TRUE(f.world->last_config);
  EXPECT_TRUE(f.world->last_config->direct_egress);
  EXPECT_EQ(f.world->last_config->mtu, 1500);
  EXPECT_EQ(f.world->last_config->ingress_lock_chunk, 64u);
  EXPECT_EQ(f.world->last_config->icmp.echo_time, std::chrono::milliseconds(10000));
  EXPECT_FALSE(f.world->last_config->icmp.local_only);
  // No engine input and output is handed to the stack on the queue path; the reader and writer
  // tasks carry the packets instead.
  EXPECT_FALSE(f.world->last_engine_io);
}

// A task that dies while the TUN runs takes the TUN down with it, and the
// next apply starts anew even with the same section.
TEST(DesktopTunController, ADeadTaskTearsTheHostDown) {
  CaptureSink sink;
  Fixture f;
  ASSERT_TRUE(f.apply(enabled_tun()));
  const auto tasks = f.snapshot().tasks;
  ASSERT_EQ(tasks.size(), 3u);
  // An abort from outside looks to the supervisor like a task that died, since no shutdown was
  // requested.
  tasks[2].abort();  // the writer
  // The supervisor works on its own tasks and nothing here waits for it, so its results are
  // polled, first the failed flag and then the release of the device.
  ASSERT_TRUE(test_support::wait_until([&] { return f.snapshot().failed; }, 10s));
  ASSERT_TRUE(test_support::wait_until([&] { return f.world->live_devices() == 0; }, 10s));
  for (const auto& t : tasks) EXPECT_TRUE(test_support::wait_until([&] { return t.finished(); }, 10s)) << t.name();
  auto down = sink.with_message("desktop TUN task ended while the TUN was running; tearing the TUN down");
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].level, log::Level::Error);
  EXPECT_EQ(down[0].field("task"), "writer");
  // The section is the same as before, but a failed host does not count as running, so a second
  // device is built and the flag is cleared.
  ASSERT_TRUE(f.apply(enabled_tun()));
  EXPECT_EQ(f.world->devices_created.load(), 2);
  EXPECT_FALSE(f.snapshot().failed);
}

// Linux lists the threads of a process under /proc/self/task, with the name of each in its comm
// file. Names hold at most 15 characters, and "lwip-shard-1-w" with 14 still fits. If the
// directory cannot be opened the set is empty, and a thread that ends during the walk may add an
// empty name.
std::set<std::string> thread_names() {
  std::set<std::string> out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(f, name);
    out.insert(name);
  }
  ::closedir(d);
  return out;
}

// The failures of a start before its stack, each with its text and stage,
// and a start without auto-route, which installs no route.
TEST(DesktopTunHost, StartFailuresAndNoRoutes) {
  // These cases call the host's start directly, without a controller, so the hooks can be replaced
  // row by row. One world and one loop serve the whole test.
  auto world = std::make_shared<FakeWorld>();
  asio::io_context io{2};
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> loop;
  for (int i = 0; i < 2; ++i) loop.emplace_back([&] { io.run(); });
  auto start = [&](const config::RawTun& tun, const HostHooks& hooks) -> Result<DesktopTunHost, std::string> {
    // Section and hooks are taken by value, so they live in the coroutine frame for as long as the
    // start is running.
    auto body = [](config::RawTun t, HostHooks h) -> Task<Result<DesktopTunHost, std::string>> {
      auto started = co_await DesktopTunHost::start(t, testing::fake_physical(), StartParameters{}, nullptr, nullptr,
                                                    nullptr, false, CancelToken(), h);
      // Turns the error chain into one line, with the outer context first, as the controller tests
      // see it.
      if (!started) co_return unexpected(started.error().to_string_alternate());
      co_return std::move(*started);
    };
    auto fut = asio::co_spawn(asio::make_strand(io), body(tun, hooks), asio::use_future);
    if (fut.wait_for(40s) != std::future_status::ready) throw std::runtime_error("start timed out");
    return fut.get();
  };
  // Holds the slow device build of one row in its loop. It is cancelled after the rows, and not
  // before, so that build is still busy when its limit passes.
  CancelToken never;
  struct Case {
    const char* name;
    std::function<void(HostHooks&, config::RawTun&)> setup;
    std::string error;
  };
  const Case cases[] = {
      {"not enabled", [](HostHooks&, config::RawTun& t) { t.enable = false; },
       "desktop TUN start requested while tun.enable is not true"},
      {"device build past its limit",
       [&](HostHooks& h, config::RawTun&) {
         h.device_limit = 1s;
         h.create_device = [never](const platform::TunDeviceConfig&) -> IoResult<std::shared_ptr<platform::DesktopTunDevice>> {
           while (!never.is_cancelled()) std::this_thread::sleep_for(5ms);
           return io_fail(IoErrorKind::Other, "too late");
         };
       },
       "[tun-stage=device] desktop TUN device creation did not complete within 1s; on Windows this usually means the "
       "Wintun driver install is blocked by security software or a concurrent device install"},
      {"device build task failed",
       [](HostHooks& h, config::RawTun&) {
         h.create_device = [](const platform::TunDeviceConfig&) -> IoResult<std::shared_ptr<platform::DesktopTunDevice>> {
           // Thrown inside the device build; the text must reach the caller as an ordinary start
           // error rather than as an exception.
           throw std::runtime_error("the build broke");
         };
       },
       "[tun-stage=device] desktop TUN device build task failed: the build broke"},
      {"device refused",
       [](HostHooks& h, config::RawTun&) {
         h.create_device = [](const platform::TunDeviceConfig&) -> IoResult<std::shared_ptr<platform::DesktopTunDevice>> {
           return io_fail(IoErrorKind::PermissionDenied, "Operation not permitted");
         };
       },
       "[tun-stage=device] create desktop TUN device: Operation not permitted"},
      {"reader",
       [](HostHooks& h, config::RawTun&) {
         h.create_device = [](const platform::TunDeviceConfig& c) -> IoResult<std::shared_ptr<platform::DesktopTunDevice>> {
           // The device object is valid but has an empty descriptor, so creation succeeds and the
           // reader is the first to fail. That error has no stage tag.
           return std::make_shared<platform::DesktopTunDevice>(UniqueFd(), "utun77", 9077, c.mtu);
         };
       },
       "start Linux TUN batch reader: Bad file descriptor (os error 9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostHooks hooks = testing::fake_host_hooks(world);
    auto tun = enabled_tun();
    c.setup(hooks, tun);
    auto r = start(tun, hooks);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Releases the build that outlived its limit. The wait for blocking jobs at the end would
  // otherwise not return.
  never.cancel();
  // Without auto-route: no route installed, an empty route state.
  auto tun = enabled_tun();
  tun.auto_route = false;
  // The world has been through the rows above, so the route count is compared with its value now
  // and not with zero.
  const int installs = world->route_installs.load();
  auto host = start(tun, testing::fake_host_hooks(world));
  ASSERT_TRUE(host) << host.error();
  EXPECT_EQ(world->route_installs.load(), installs);
  ASSERT_TRUE(host->route_state());
  EXPECT_TRUE(host->route_state()->owned.empty());
  // The host is moved into the coroutine's parameter, which keeps it alive until its own shutdown
  // has finished.
  auto stop = [](DesktopTunHost h) -> Task<void> { co_await h.shutdown(); };
  asio::co_spawn(asio::make_strand(io), stop(std::move(*host)), asio::use_future).get();
  // The loop is not stopped by force here: with the guard gone the threads leave once no work is
  // left, so a task the host failed to end would show as a join that hangs.
  work.reset();
  for (auto& t : loop) t.join();
  wait_for_blocking_jobs();
}

// The outbound binding's monitor is awaited when the binding goes, within
// its limit: one that ends a moment after its stop is over by the time the
// shutdown returns; one that never ends costs the limit and a warning.
TEST(DesktopTunController, DroppingTheBindingAwaitsItsMonitor) {
  {
    // A cancel token serves as the sign that the monitor has ended. Copies share their state, so
    // the copy returned to the controller is cancelled together with this one.
    auto ended = std::make_shared<CancelToken>();
    Fixture f([ended](ControllerPlatform& p) {
      p.spawn_monitor = [ended](const asio::any_io_executor& ex, CancelToken stop, std::shared_ptr<WakeSignal>,
                                std::shared_ptr<platform::DestinationProtector>,
                                std::shared_ptr<platform::PhysicalMonitorConfig>) {
        asio::co_spawn(asio::make_strand(ex), [stop, ended]() -> Task<void> {
          co_await stop.cancelled();
          // Its last steps after the stop.
          for (int i = 0; i < 3; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          ended->cancel();
        }, asio::detached);
        // The controller waits on this token after it has cancelled the stop token. The extra
        // posts above give a shutdown that does not wait the time to return too early.
        return *ended;
      };
    });
    ASSERT_TRUE(f.apply(enabled_tun()));
    f.shutdown();
    EXPECT_TRUE(ended->is_cancelled()) << "the shutdown returned before its monitor ended";
  }
  CaptureSink sink;
  CancelToken never;
  Fixture f([never](ControllerPlatform& p) {
    p.monitor_stop_limit = 300ms;
    // Starts nothing and returns a token that is not cancelled, like a monitor that hangs after
    // its stop.
    p.spawn_monitor = [never](const asio::any_io_executor&, CancelToken, std::shared_ptr<WakeSignal>,
                              std::shared_ptr<platform::DestinationProtector>,
                              std::shared_ptr<platform::PhysicalMonitorConfig>) { return never; };
  });
  ASSERT_TRUE(f.apply(enabled_tun()));
  const auto t0 = Clock::now();
  f.shutdown();
  // The full limit has to pass before the binding is let go. The binding must be gone afterwards
  // all the same, as the last check shows.
  EXPECT_GE(Clock::now() - t0, 300ms);
  EXPECT_EQ(sink.with_message("physical-network monitor did not stop within 300 ms; releasing the outbound binding anyway")
                .size(),
            1u);
  EXPECT_FALSE(f.snapshot().binding);
}

// An engine lane's hosted runtime that does not come up fails the start
// within the runtime limit; the runtime, once it comes up, stops at once.
TEST(DesktopTunController, AHostedRuntimeThatDoesNotComeUpIsBounded) {
  auto held = std::make_shared<std::atomic<bool>>(true);
  Fixture f([held](ControllerPlatform& p) {
    p.host.settings.engine_threads_available = true;
    // Replaces the lookup of environment variables, so the test does not depend on the real
    // environment. Two shards mean the primary one plus one hosted thread, lwip-shard-1.
    p.host.settings.env = [](std::string_view name) -> std::optional<std::string> {
      if (name == "QUARN_TUN_LWIP_SHARDS") return std::string("2");
      return std::nullopt;
    };
    p.host.runtime_limit = 1s;
    // Runs on engine threads as they start. The name check leaves the others alone and holds up
    // lwip-shard-1 until the test lets it go.
    p.host.engine_thread_start = [held] {
      // 16 bytes is the Linux limit for a thread name with its terminating zero.
      char name[16] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      if (std::string_view(name) != "lwip-shard-1") return;
      while (held->load()) std::this_thread::sleep_for(2ms);
    };
  });
  auto r = f.apply(enabled_tun());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "[tun-stage=preflight] lwip-shard-1 runtime did not come up within 1s");
  EXPECT_EQ(f.world->live_devices(), 0);
  // Must be released before the checks end, as the thread would otherwise spin on. It now comes up
  // after its start has been given up and has to end by itself, together with its worker.
  held->store(false);
  EXPECT_TRUE(test_support::wait_until(
      [] {
        auto n = thread_names();
        return !n.count("lwip-shard-1") && !n.count("lwip-shard-1-w");
      },
      10s));
}

// Engine-thread mode, with a runner that takes engine threads: the lanes,
// their hosted runtimes and the reader slot's watch task.
TEST(DesktopTunController, EngineThreadModeBuildsTheLanes) {
  // Three shards give the primary one and two lanes, which is why two lanes and the threads
  // lwip-shard-1 and lwip-shard-2 are expected below.
  Fixture f([](ControllerPlatform& p) {
    p.host.settings.engine_threads_available = true;
    p.host.settings.env = [](std::string_view name) -> std::optional<std::string> {
      if (name == "QUARN_TUN_LWIP_SHARDS") return std::string("3");
      return std::nullopt;
    };
  });
  CaptureSink sink;
  ASSERT_TRUE(f.apply(enabled_tun()));
  EXPECT_TRUE(f.world->last_engine_io);
  EXPECT_EQ(f.world->last_engine_lanes, 2u);
  EXPECT_EQ(f.world->last_config->shards, 3u);
  // Direct egress is off in this mode, while the queue path has it on by default.
  EXPECT_FALSE(f.world->last_config->direct_egress);
  const auto tasks = f.snapshot().tasks;
  ASSERT_EQ(tasks.size(), 3u);
  // The second slot holds a watch task here instead of the reader, so the host still has three
  // tasks to supervise.
  EXPECT_EQ(tasks[1].name(), kWatchTaskName);
  auto names = thread_names();
  EXPECT_TRUE(names.count("lwip-shard-1") && names.count("lwip-shard-2"));
  EXPECT_TRUE(names.count("lwip-shard-1-w"));
  auto lanes = sink.with_message("Linux engine lanes: injector-fed engine threads behind the primary reader");
  ASSERT_EQ(lanes.size(), 1u);
  EXPECT_EQ(lanes[0].field("lanes"), "2");
  EXPECT_EQ(lanes[0].field("shard_workers"), "2");
  EXPECT_EQ(sink.with_message("quarn-netstack engine thread active on Linux").size(), 1u);
  // The handoff: start held the only reference, so the host keeps a plain
  // descriptor instead of the shared device.
  EXPECT_EQ(f.world->live_devices(), 0);
  f.shutdown();
  for (const auto& t : tasks) EXPECT_TRUE(t.finished()) << t.name();
  // Thread exit can trail the end of the host's tasks, so the names are polled until they are
  // gone.
  EXPECT_TRUE(test_support::wait_until(
      [] {
        auto n = thread_names();
        return !n.count("lwip-shard-1") && !n.count("lwip-shard-2") && !n.count("lwip-shard-1-w");
      },
      10s));
}

TEST(DesktopTunController, EngineThreadHandoffKeepsASharedDevice) {
  Fixture f([](ControllerPlatform& p) { p.host.settings.engine_threads_available = true; });
  // Makes the fake world keep a reference to each device it creates, so start does not hold the
  // sole one and the handoff to a plain descriptor is not possible.
  f.world->hold_devices = true;
  CaptureSink sink;
  ASSERT_TRUE(f.apply(enabled_tun()));
  EXPECT_EQ(f.world->last_engine_lanes, 0u);
  auto warned = sink.with_message(
      "the asynchronous TUN device is still shared in engine-thread mode; its event-loop registration stays and "
      "wakes a worker for every inbound burst");
  ASSERT_EQ(warned.size(), 1u);
  // Two holders: the start itself and the fake world. The apply still succeeds, with a warning in
  // place of the handoff.
  EXPECT_EQ(warned[0].field("holders"), "2");
}

}  // namespace
}  // namespace quarn::desktop_tun
