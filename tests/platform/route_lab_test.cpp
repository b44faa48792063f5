// The route layer, the protectors and the physical network monitor against
// the kernel, in the route lab (routelab.sh): a client with uplinks to wan1
// (10.1.0.1) and wan2 (10.2.0.1), nginx behind both at 192.0.2.10 and
// 198.51.100.10, and in the client a TUN device with routes 0.0.0.0/1 and
// 128.0.0.0/1 into it (which nothing reads: what enters it is lost).

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <arpa/inet.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "common/asio_glue.h"
#include "common/dial.h"
#include "common/fd.h"
#include "platform/interface_protector.h"
#include "platform/netlink.h"
#include "platform/route_table.h"
#include "platform/routes/physical_monitor.h"
#include "platform/routes/physical_network.h"
#include "platform/routes/route_ownership.h"
#include "platform/tun/tun_device.h"
#include "tests/platform/netns.h"
#include "tests/support/log_capture.h"
#include "tests/support/nginx.h"
#include "tests/support/required_peer.h"
#include "tests/support/run_command.h"
#include "tests/support/run_task.h"
#include "tests/support/wait.h"

namespace quarn::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::run_command;

// Drops the exit status, so a failed command shows only as odd or empty output. Steps that must
// succeed go through ok() instead.
std::string sh(const std::string& command) { return run_command(command, true).out; }
bool ok(const std::string& command) { return run_command(command, true).exit_code == 0; }

// The lab's namespaces and nginx in srv, for one test.
class RouteLab {
 public:
  // A constructor has no result to give back, so a failure is left in error_, which in_route_lab
  // checks before any test body runs. The namespaces come first, because nginx is started inside
  // one of them.
  RouteLab() {
    static int runs = 0;
    // The pid keeps labs of parallel test processes apart, the counter keeps apart the labs of one
    // process. With pid 4242 the second lab gets "4242r2" and its client namespace is
    // "qrc-4242r2".
    suffix_ = std::to_string(::getpid()) + "r" + std::to_string(++runs);
    dir_ = ::testing::TempDir() + "routelab-" + suffix_;
    std::filesystem::create_directories(dir_);
    auto up = run_command(script() + " up " + suffix_, true);
    if (up.exit_code != 0) {
      error_ = "routelab.sh up failed: " + up.out;
      return;
    }
    // Set only once `up` has succeeded, so the destructor runs `down` only for a lab that was
    // really brought up.
    up_ = true;
    std::ofstream(dir_ + "/nginx.conf")
        << test_support::nginx_conf(dir_, "  server { listen 80; location / { default_type text/plain; return 200 \"srv\\n\"; } }\n");
    nginx_ = std::make_unique<test_support::PeerProcess>(
        "/bin/ip",
        std::vector<std::string>{"ip", "netns", "exec", ns("srv"), "/usr/sbin/nginx", "-p", dir_, "-e",
                                 dir_ + "/error.log", "-c", dir_ + "/nginx.conf"},
        dir_ + "/out.log");
    // One request from the client proves both that nginx is up and that the path across the uplink
    // works, so a later failure in a test is not a lab that was still starting. The limit of 1 s
    // per curl keeps one lost attempt from using up the whole wait.
    const bool serving = test_support::wait_until(
        [&] { return sh("ip netns exec " + ns("client") + " curl -s --max-time 1 http://192.0.2.10/") == "srv\n"; },
        20s, 50ms);
    if (!serving) error_ = "nginx in srv does not answer: " + sh("cat " + dir_ + "/error.log");
  }
  // In reverse of the set-up: nginx runs in the srv namespace and writes its logs to dir_, so it
  // stops before either goes. The error_code overload keeps a failed removal from throwing out of
  // a destructor.
  ~RouteLab() {
    if (nginx_) nginx_->stop();
    if (up_) run_command(script() + " down " + suffix_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& error() const { return error_; }
  // Every role but the three tested here gives the srv name. That is how ns("srv") works, and a
  // misspelt role gives the same result.
  std::string ns(const std::string& role) const {
    if (role == "client") return "qrc-" + suffix_;
    if (role == "wan1") return "qrw1-" + suffix_;
    if (role == "wan2") return "qrw2-" + suffix_;
    return "qrs-" + suffix_;
  }

 private:
  static std::string script() { return std::string("/bin/sh ") + QUARN_ROUTELAB_SCRIPT; }
  std::string suffix_, dir_, error_;
  bool up_ = false;
  std::unique_ptr<test_support::PeerProcess> nginx_;
};

// The lab's constructor makes namespaces, runs nginx in one and polls it with curl, so each test
// states these needs before it builds a lab.
#define ROUTE_LAB_PEERS()                           \
  QUARN_REQUIRE_ROOT("network namespaces");         \
  QUARN_REQUIRE_PROGRAM("/bin/ip");                 \
  QUARN_REQUIRE_PROGRAM("/usr/sbin/nginx");         \
  QUARN_REQUIRE_PROGRAM("/usr/bin/curl")

// Runs `body` in the client namespace of a fresh lab.
template <class Body>
void in_route_lab(Body body, std::chrono::milliseconds limit) {
  // Lives until this function returns, so the namespaces and nginx outlast the body that runs in
  // them.
  RouteLab lab;
  // A fatal assertion returns from this function only, not from the TEST that called it. Each test
  // therefore has in_route_lab as its last statement.
  ASSERT_TRUE(lab.error().empty()) << lab.error();
  QUARN_IN_NAMED_NETNS(lab.ns("client"), std::move(body), limit);
}

// ---- in the client namespace ------------------------------------------------------------

std::string main_table() { return sh("ip -4 route show table main") + sh("ip -6 route show table main"); }

// ASSERT_* needs a function returning void, so a failure is recorded with EXPECT and reported as
// null. The caller has to assert on the pointer before using it.
std::shared_ptr<DesktopTunDevice> make_tun() {
  TunDeviceConfig c;
  c.ipv4 = *IpAddr::parse("198.18.0.1");
  c.ipv4_destination = *IpAddr::parse("198.18.0.2");
  c.mtu = 1500;
  auto d = create_tun_device(c);
  EXPECT_TRUE(d) << (d ? "" : d.error().to_string());
  return d ? *d : nullptr;
}

config::RawTun lab_tun(std::vector<std::string> exclude) {
  config::RawTun t;
  t.enable = true;
  t.route_address = std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"};
  t.route_exclude_address = std::move(exclude);
  return t;
}

// The destinations of the IPv4 routes deleted, in order, as a netlink socket
// of the route group saw them.
class DeletedRoutes {
 public:
  // Events are queued from the bind on, so the object must exist before the deletions it is to
  // see, and deletions made earlier are not in its list.
  DeletedRoutes() {
    fd_.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_ROUTE;
    ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local);
  }
  std::vector<std::string> read() {
    std::vector<std::string> out;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      // One datagram can hold several messages, hence the inner loop. The call does not wait:
      // read() returns what is already queued and ends when the socket has nothing more, or on an
      // error.
      const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) return out;
      netlink::for_each_message({buf.data(), std::size_t(n)}, [&](const netlink::Message& m) {
        auto rt = m.header<rtmsg>();
        // The group also reports additions and changes in other tables, such as the local one.
        // Those are skipped.
        if (m.type != RTM_DELROUTE || !rt || rt->rtm_table != RT_TABLE_MAIN) return;
        // The kernel leaves RTA_DST out for a route of prefix length 0, so a default route takes
        // the fallback address.
        auto dst = m.attributes<rtmsg>().address(RTA_DST).value_or(IpAddr());
        out.push_back(dst.to_string() + "/" + std::to_string(rt->rtm_dst_len));
      });
    }
  }

 private:
  UniqueFd fd_;
};

// Follows owned routes through one life: find the uplink, install around two routes of the user,
// compare with the kernel's table, tear down. The listing saved just before the install is what
// the teardown must give back, so everything that is to survive has to be in the table by then.
TEST(RouteLab, OwnedRoutesAndTeardown) {
  ROUTE_LAB_PEERS();
  in_route_lab(
      [] {
        test_support::LogCapture logs;
        auto tun = make_tun();
        ASSERT_TRUE(tun);
        // Resolution: wan1's uplink.
        auto physical = resolve_physical_interface(lab_tun({}), std::nullopt, tun->name());
        ASSERT_TRUE(physical) << physical.error().to_string_alternate();
        EXPECT_EQ(physical->name, "c1");
        EXPECT_EQ(physical->ipv4_gateway, "10.1.0.1");
        EXPECT_EQ(physical->index, ::if_nametoindex("c1"));
        // An explicit interface takes that device's default route, of lowest
        // metric; without one the lookup fails.
        config::RawTun explicit_c2 = lab_tun({});
        explicit_c2.interface_name = "c2";
        auto none = resolve_physical_interface(explicit_c2, std::nullopt, tun->name());
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().to_string(), "read Linux default route: no default route");
        // Routes to one destination can stand side by side when their metrics differ, so c2 has
        // two defaults to choose from.
        ASSERT_TRUE(ok("ip route add default via 10.2.0.1 dev c2 metric 300"));
        ASSERT_TRUE(ok("ip route add default via 10.2.0.3 dev c2 metric 200"));
        auto scoped = resolve_physical_interface(explicit_c2, std::string("c1"), tun->name());
        ASSERT_TRUE(scoped) << scoped.error().to_string();
        EXPECT_EQ(scoped->name, "c2");
        EXPECT_EQ(scoped->ipv4_gateway, "10.2.0.3");
        ASSERT_TRUE(ok("ip route del default via 10.2.0.1 dev c2 metric 300"));
        ASSERT_TRUE(ok("ip route del default via 10.2.0.3 dev c2 metric 200"));
        // The default route into the TUN itself is refused.
        ASSERT_TRUE(ok("ip route replace default dev " + tun->name()));
        auto into_tun = resolve_physical_interface(lab_tun({}), std::nullopt, tun->name());
        ASSERT_FALSE(into_tun);
        EXPECT_EQ(into_tun.error().to_string(), "default route currently points at the TUN device '" + tun->name() +
                                                    "' itself; refusing to bind outbound sockets to it");
        // `physical` was resolved while the default went through wan1 and is used for the install
        // below, so the table is brought back in line with it.
        ASSERT_TRUE(ok("ip route replace default via 10.1.0.1 dev c1"));
        // A user route identical to a wanted exclusion, and one that occupies
        // the key of another.
        ASSERT_TRUE(ok("ip route add 203.0.113.0/24 via 10.1.0.1 dev c1"));
        ASSERT_TRUE(ok("ip route add 198.18.100.0/24 via 10.2.0.1 dev c2"));
        const std::string before = main_table();

        auto state = install_tun_routes(*physical, lab_tun({"192.0.2.0/24", "203.0.113.0/24", "198.18.100.0/24"}), false);
        ASSERT_TRUE(state) << state.error().to_string_alternate();
        const RouteLease& owned = (*state)->owned;
        ASSERT_EQ(owned.size(), 9u) << "one exclusion, seven blocks of 0.0.0.0/1 and 128.0.0.0/1";
        // The exclusion comes first in the lease: it is in place before a TUN route can draw its
        // traffic away.
        EXPECT_EQ(owned[0], (RouteSpec{"192.0.2.0/24", "10.1.0.1", "c1", true}));
        EXPECT_EQ(owned[1].network, "1.0.0.0/8");
        // A TUN route is recorded with the TUN's own address as gateway and no interface. In the
        // kernel it is a route on the device, as the listing below shows.
        EXPECT_EQ(owned[8], (RouteSpec{"128.0.0.0/1", "198.18.0.1", std::nullopt, false}));
        EXPECT_EQ(logs.with_message("desired Linux route already exists; leaving it unowned").size(), 1u);
        auto occupied = logs.with_message(
            "Linux route key is occupied by a different route; preserving it and continuing without ownership");
        ASSERT_EQ(occupied.size(), 1u);
        EXPECT_EQ(occupied[0].fields["add_error"],
                  "rtnetlink add failed for RouteSpec { network: \"198.18.100.0/24\", gateway: \"10.1.0.1\", "
                  "interface: Some(\"c1\"), exclusion: true }: File exists (os error 17)");
        EXPECT_EQ(occupied[0].fields["live"],
                  "ExistingRoute { network: RouteNetwork { address: 198.18.100.0, prefix: 24 }, gateway: "
                  "Some(10.2.0.1), interface: Some(\"c2\"), if_scope: false }");
        // Every owned route carries the marker; the user's do not.
        const std::string marked = sh("ip -4 route show table main proto 157");
        EXPECT_NE(marked.find("192.0.2.0/24 via 10.1.0.1 dev c1"), std::string::npos) << marked;
        EXPECT_NE(marked.find("128.0.0.0/1 dev " + tun->name()), std::string::npos) << marked;
        EXPECT_EQ(marked.find("203.0.113.0/24"), std::string::npos) << marked;
        // `ip` prints one line per route, so the newlines must match owned.size().
        EXPECT_EQ(std::count(marked.begin(), marked.end(), '\n'), 9) << marked;
        // The routes into the TUN are device routes on it.
        EXPECT_NE(sh("ip -4 route show 64.0.0.0/2").find("dev " + tun->name()), std::string::npos);

        // Foreign claims: a route of c1 holding the TUN's address.
        ASSERT_TRUE(ok("ip route add 198.18.0.0/24 dev c1"));
        EXPECT_EQ(foreign_tun_claims(false).count("c1"), 1u);
        // Has to go before the teardown, since `before` was taken without it and the tables are
        // compared as text.
        ASSERT_TRUE(ok("ip route del 198.18.0.0/24 dev c1"));

        // Teardown removes them last first and leaves the user's routes.
        DeletedRoutes deleted;
        // The listener was opened after the deletion above, so the first event it holds belongs to
        // the teardown.
        close_route_state(**state);
        EXPECT_TRUE((*state)->owned.empty());
        const auto order = deleted.read();
        ASSERT_GE(order.size(), 9u);
        EXPECT_EQ(order.front(), "128.0.0.0/1");
        EXPECT_EQ(order[1], "64.0.0.0/2");
        EXPECT_EQ(order[8], "192.0.2.0/24") << "the exclusion, added first, goes last";
        EXPECT_EQ(main_table(), before);
      },
      60s);
}

TEST(RouteLab, PresenceRefusalAndRollback) {
  ROUTE_LAB_PEERS();
  in_route_lab(
      [] {
        const RouteSpec exclusion{"192.0.2.0/24", "10.1.0.1", "c1", true};
        RouteLease owned;
        ASSERT_TRUE(add_owned(owned, exclusion));
        ASSERT_EQ(owned.size(), 1u);
        EXPECT_EQ(route_presence(exclusion)->kind, RoutePresence::Exact);
        // Presence goes by the exact prefix, not by the longest match: the /24 covers this /25,
        // yet the /25 counts as absent.
        EXPECT_EQ(route_presence({"192.0.2.0/25", "10.1.0.1", "c1", true})->kind, RoutePresence::Absent);

        // Reconciliation onto wan2, with an entry that cannot be added: the
        // replacement and the addition before it are undone.
        const std::string before = main_table();
        // `owned` is passed without std::move because the rollback check below still needs it as
        // the reference.
        RouteState state(owned, std::nullopt);
        // The default route stays on wan1 throughout this test. The refresh follows the interface
        // it is handed.
        const PhysicalInterface wan2{"c2", "10.2.0.1", std::nullopt, ::if_nametoindex("c2")};
        auto failed = refresh_routes(lab_tun({"192.0.2.0/24", "198.51.100.0/24", "bogus/99"}), wan2, state, false);
        ASSERT_FALSE(failed);
        EXPECT_NE(failed.error().to_string().find("rtnetlink add failed for RouteSpec { network: \"bogus/99\""),
                  std::string::npos)
            << failed.error().to_string();
        EXPECT_EQ(main_table(), before) << "the rollback restores the table exactly";
        EXPECT_EQ(state.owned, owned);

        // Without the bad entry: one replacement and one addition.
        auto moved = refresh_routes(lab_tun({"192.0.2.0/24", "198.51.100.0/24"}), wan2, state, false);
        ASSERT_TRUE(moved) << moved.error().to_string();
        EXPECT_TRUE(*moved);
        EXPECT_EQ(state.owned, (RouteLease{{"192.0.2.0/24", "10.2.0.1", "c2", true},
                                           {"198.51.100.0/24", "10.2.0.1", "c2", true}}));
        EXPECT_NE(sh("ip route show 192.0.2.0/24").find("via 10.2.0.1 dev c2"), std::string::npos);
        EXPECT_FALSE(*refresh_routes(lab_tun({"192.0.2.0/24", "198.51.100.0/24"}), wan2, state, false))
            << "nothing changed: nothing to do";

        // A state dropped with routes still owned removes them on the
        // blocking pool.
        {
          RouteLease dropped;
          ASSERT_TRUE(add_owned(dropped, {"203.0.113.0/24", "10.2.0.1", "c2", true}));
          auto doomed = std::make_unique<RouteState>(std::move(dropped), std::nullopt);
          doomed.reset();
          // The removal runs on another thread and may still be under way when reset() returns, so
          // the table is polled.
          EXPECT_TRUE(test_support::wait_until([] { return sh("ip route show 203.0.113.0/24").empty(); }, 10s));
        }

        // A route someone replaced is not deleted.
        ASSERT_TRUE(ok("ip route replace 198.51.100.0/24 via 10.1.0.1 dev c1"));
        auto refused = remove_refresh_route({"198.51.100.0/24", "10.2.0.1", "c2", true});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(),
                  "refusing to delete an unowned Linux route for 198.51.100.0/24: live=ExistingRoute { network: "
                  "RouteNetwork { address: 198.51.100.0, prefix: 24 }, gateway: Some(10.1.0.1), interface: "
                  "Some(\"c1\"), if_scope: false }");
        // Teardown by exact attributes and marker: the replacement survives.
        close_route_state(state);
        EXPECT_NE(sh("ip route show 198.51.100.0/24").find("via 10.1.0.1 dev c1"), std::string::npos);
        // The teardown works from the last entry back, so it meets the replaced route first. That
        // this one is gone too shows it carried on past it.
        EXPECT_EQ(sh("ip route show 192.0.2.0/24"), "");
      },
      60s);
}

// Counts the IPv4 routes of the main table that carry the marker, one line each; 0 when there are
// none.
int marked_routes() {
  const std::string marked = sh("ip -4 route show table main proto 157");
  return static_cast<int>(std::count(marked.begin(), marked.end(), '\n'));
}

// The sweep for leftovers comes with a process's first add. The parent must therefore add nothing
// until the child is dead, or its sweep would be spent too early.
TEST(RouteLab, ARunKilledAfterAddingExclusionsIsCleanedUpByTheNext) {
  ROUTE_LAB_PEERS();
  in_route_lab(
      [] {
        test_support::LogCapture logs;
        // The child leaves by _exit or by the signal, so no destructor gets to clean up its routes
        // and none of the parent's test state is run down twice.
        const pid_t killed = ::fork();
        if (killed == 0) {
          RouteLease owned;
          const bool added = add_owned(owned, {"192.0.2.0/24", "10.1.0.1", "c1", true}).has_value() &&
                             add_owned(owned, {"198.51.100.0/24", "10.1.0.1", "c1", true}).has_value();
          if (!added) ::_exit(3);
          ::raise(SIGKILL);
          ::_exit(4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(killed, &status, 0), killed);
        // Tells the intended death by SIGKILL from exit code 3, which means that an add failed.
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        ASSERT_EQ(marked_routes(), 2) << "the killed run left its exclusions";
        // The next run's first add removes them first.
        auto added = add_route_if_absent({"203.0.113.0/24", "10.1.0.1", "c1", true});
        ASSERT_TRUE(added && *added);
        EXPECT_EQ(logs.with_message("removing a route an earlier run left behind").size(), 2u);
        EXPECT_EQ(marked_routes(), 1);
        EXPECT_NE(sh("ip -4 route show table main proto 157").find("203.0.113.0/24"), std::string::npos);
        // Only once per run.
        ASSERT_TRUE(ok("ip route add 192.0.2.0/24 via 10.1.0.1 dev c1 proto 157"));
        ASSERT_TRUE(add_route_if_absent({"198.51.100.0/24", "10.1.0.1", "c1", true}));
        EXPECT_EQ(logs.with_message("removing a route an earlier run left behind").size(), 2u);
      },
      30s);
}

// Another run that is still running keeps its routes through the sweep of a
// run that starts beside it: its exclusion on the uplink (claimed by its
// record) and its route into its TUN device. Once it is killed, the next
// run's sweep removes its exclusion, and only that.
TEST(RouteLab, ASweepLeavesTheRoutesOfARunThatStillRuns) {
  ROUTE_LAB_PEERS();
  in_route_lab(
      [] {
        test_support::LogCapture logs;
        // The child reports on `ready` that its routes are in, then blocks on `go`, to which
        // nothing is ever written. The parent keeps go[1] open, since closing it would end that
        // read and let the child exit before it is killed.
        int ready[2], go[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(go), 0);
        const pid_t first = ::fork();
        if (first == 0) {
          ::close(ready[0]);
          ::close(go[1]);
          TunDeviceConfig c;
          c.ipv4 = *IpAddr::parse("198.18.0.1");
          c.ipv4_destination = *IpAddr::parse("198.18.0.2");
          // Created in the child so that the child alone holds the descriptor. Had it been opened
          // before the fork, the parent's copy would keep the device and its route alive after the
          // kill.
          auto tun = create_tun_device(c);
          if (!tun) ::_exit(3);
          RouteLease owned;
          // The size is checked as well as the results, so the test goes on only if both routes
          // are in the lease.
          const bool added = add_owned(owned, {"192.0.2.0/24", "10.1.0.1", "c1", true}).has_value() &&
                             add_owned(owned, {"1.0.0.0/8", "198.18.0.1", std::nullopt, false}).has_value() &&
                             owned.size() == 2;
          if (!added) ::_exit(4);
          char byte = 'r';
          if (::write(ready[1], &byte, 1) != 1) ::_exit(5);
          (void)::read(go[0], &byte, 1);  // until killed
          ::_exit(6);
        }
        ::close(ready[1]);
        ::close(go[0]);
        char byte = 0;
        // Gives 0 instead of blocking if the child exits early, because the parent has closed its
        // own copy of the write end.
        ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the first run did not add its routes";
        ASSERT_EQ(marked_routes(), 2);

        // This run's first add sweeps: the first run's routes are live.
        auto added = add_route_if_absent({"203.0.113.0/24", "10.1.0.1", "c1", true});
        ASSERT_TRUE(added && *added);
        EXPECT_TRUE(logs.with_message("removing a route an earlier run left behind").empty());
        // The two routes of the first run plus the one just added.
        EXPECT_EQ(marked_routes(), 3) << sh("ip -4 route show table main proto 157");
        EXPECT_NE(sh("ip -4 route show 192.0.2.0/24").find("via 10.1.0.1 dev c1 proto 157"), std::string::npos);
        EXPECT_NE(sh("ip -4 route show 1.0.0.0/8").find("proto 157"), std::string::npos);

        // Killed: its TUN route goes with its device, its exclusion stays...
        ::kill(first, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(first, &status, 0), first);
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(marked_routes(), 2);
        // ...until the next run's sweep, which leaves this run's route.
        const pid_t next = ::fork();
        // This child inherits the memory of a process that has already swept, and is still
        // expected to sweep. "Once per run" must therefore hold per process: a plain static flag
        // would be copied by the fork and fail here with exit code 4.
        if (next == 0) {
          auto r = add_route_if_absent({"198.51.100.0/24", "10.1.0.1", "c1", true});
          if (!r || !*r) ::_exit(3);
          if (!sh("ip -4 route show 192.0.2.0/24").empty()) ::_exit(4);
          if (sh("ip -4 route show 203.0.113.0/24").find("proto 157") == std::string::npos) ::_exit(5);
          ::_exit(0);
        }
        ASSERT_EQ(::waitpid(next, &status, 0), next);
        // A failure prints the raw wait status, with the exit code in the second byte: code 4, the
        // leftover still there, shows as 1024.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        ::close(ready[0]);
        ::close(go[1]);
      },
      30s);
}

// An HTTP GET through common/dial.h's connect (the installed protector binds
// the socket): the body, or the error.
Task<std::string> http_get(SocketAddr to) {
  auto connected = co_await connect_tcp(to);
  // Errors come back as text in place of the body, so one comparison with "srv\n" both checks the
  // request and prints what went wrong.
  if (!connected) co_return "connect failed: " + connected.error().to_string();
  auto socket = std::move(*connected);
  // With HTTP/1.0 and no keep-alive the server closes the connection after the response, and that
  // close is what ends the read loop. No length is parsed.
  const std::string request = "GET / HTTP/1.0\r\nHost: lab\r\n\r\n";
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(request), kAwait);
  if (wec) co_return "write failed";
  std::string response;
  std::array<char, 1024> buf;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kAwait);
    // Appends before looking at the error, so bytes that arrive together with one are kept.
    response.append(buf.data(), n);
    if (ec) break;
  }
  const auto body = response.find("\r\n\r\n");
  // Skips the four bytes of the blank line. Without one the whole response is returned, for the
  // failure message.
  co_return body == std::string::npos ? response : response.substr(body + 4);
}

// Whether a plain socket (no protector) connects to `ip`:80 within a second.
bool unprotected_connects(const char* ip) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(80);
  ::inet_pton(AF_INET, ip, &sa.sin_addr);
  // The socket is non-blocking, so the usual result is "in progress" and the outcome has to be
  // polled for. 0 means it connected at once.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return true;
  pollfd p{fd.get(), POLLOUT, 0};
  // A SYN lost in the TUN gets no answer, so this runs into the 1000 ms limit.
  if (::poll(&p, 1, 1000) != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
  // A refused connection wakes the poll too; only SO_ERROR tells it from an established one.
  return err == 0;
}

TEST(RouteLab, ProtectorsAndMonitorFollowThePhysicalNetwork) {
  ROUTE_LAB_PEERS();
  in_route_lab(
      [] {
        test_support::LogCapture logs;
        auto tun = make_tun();
        ASSERT_TRUE(tun);
        const config::RawTun tun_section = lab_tun({"192.0.2.0/24"});
        auto physical = resolve_physical_interface(tun_section, std::nullopt, tun->name());
        ASSERT_TRUE(physical);
        auto state = install_tun_routes(*physical, tun_section, false);
        ASSERT_TRUE(state);
        auto binding = std::make_shared<InterfaceProtector>(physical->name, physical->index);
        auto protector = std::make_shared<DestinationProtector>(binding);
        auto addresses = enumerate_interface_addresses();
        ASSERT_TRUE(addresses) << addresses.error().to_string();
        EXPECT_NE(std::find(addresses->begin(), addresses->end(),
                            InterfaceAddress{"c1", ::if_nametoindex("c1"), *IpNet::parse("10.1.0.2/24")}),
                  addresses->end());
        protector->set_addresses(*addresses);
        protector->set_tun_device(tun->name());
        protector->set_auto(true);
        // The protector is installed for the whole process and used by connect_tcp from here on,
        // so its addresses, TUN name and mode are set first. It is taken out again at the end of
        // the test.
        set_protector(protector);

        // The excluded network passes the TUN; the rest enters it, unless the
        // socket is protected.
        EXPECT_EQ(sh("curl -s --max-time 5 http://192.0.2.10/"), "srv\n");
        EXPECT_FALSE(unprotected_connects("198.51.100.10"));
        const SocketAddr server(*IpAddr::parse("198.51.100.10"), 80);
        EXPECT_EQ(test_support::run(http_get(server)), "srv\n");

        // The monitor follows the default route to wan2.
        auto config = std::make_shared<PhysicalMonitorConfig>();
        config->tun = tun_section;
        // The monitor works on the same route state that the test closes at the end, so it must
        // have stopped by then.
        config->route_context = RouteContext{tun->name(), *state, false};
        asio::io_context io;
        CancelToken stop;
        auto request = std::make_shared<WakeSignal>();
        CancelToken ended = spawn_physical_monitor(io.get_executor(), stop, request, protector, config);
        std::atomic<bool> done{false};
        // Each call returns after one handler or 10 ms, so the thread soon sees `done` even when
        // nothing happens.
        std::thread loop([&] {
          while (!done.load()) io.run_one_for(10ms);
        });
        const std::string c2 = "c2 (ifindex " + std::to_string(::if_nametoindex("c2")) + ")";
        // The route may change only once the monitor is listening, or the change could go
        // unnoticed.
        ASSERT_TRUE(test_support::wait_until([&] { return logs.with_message("route-change monitor started").size() == 1; }));
        const auto moved_at = std::chrono::steady_clock::now();
        ASSERT_TRUE(ok("ip route replace default via 10.2.0.1 dev c2"));
        EXPECT_TRUE(test_support::wait_until([&] { return protector->describe() == c2; }, 10s)) << protector->describe();
        const auto took = std::chrono::steady_clock::now() - moved_at;
        // The wait allows 10 s, more than this limit, so that a slow move is still measured and
        // reported with its time.
        EXPECT_LT(took, 5s) << "about 300 ms expected";
        std::printf("default route to wan2: protector moved after %lld ms\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        EXPECT_TRUE(test_support::wait_until(
            [&] { return sh("ip route show 192.0.2.0/24").find("via 10.2.0.1 dev c2") != std::string::npos; }, 10s))
            << sh("ip route show 192.0.2.0/24");
        EXPECT_EQ(test_support::run(http_get(server)), "srv\n") << "now through wan2";

        // A link flap drops the exclusion with the link's routes; the
        // reconciliation restores it.
        ASSERT_TRUE(ok("ip link set c2 down"));
        ASSERT_TRUE(ok("ip link set c2 up"));
        // Taking the link down removed the routes through c2, and bringing it up does not restore
        // them. The test puts back only the default; the exclusion is left to the monitor.
        ASSERT_TRUE(ok("ip route replace default via 10.2.0.1 dev c2"));
        EXPECT_TRUE(test_support::wait_until(
            [&] { return sh("ip route show 192.0.2.0/24").find("via 10.2.0.1 dev c2") != std::string::npos; }, 15s))
            << sh("ip route show 192.0.2.0/24");

        // A user route over the owned exclusion: given up, said once.
        const char* replaced = "an owned Linux exclusion route was replaced by a different route; leaving the route to it";
        ASSERT_TRUE(ok("ip route replace 192.0.2.0/24 via 10.1.0.1 dev c1"));
        EXPECT_TRUE(test_support::wait_until([&] { return logs.with_message(replaced).size() == 1; }, 10s));
        // Two more refreshes would each give another chance to repeat the message. Each wake is
        // seen in the log before the next is sent, so the two cannot merge into one.
        for (int i = 0; i < 2; ++i) {
          const std::size_t refreshes = logs.with_message("physical-interface refresh requested").size();
          request->wake();
          ASSERT_TRUE(test_support::wait_until(
              [&] { return logs.with_message("physical-interface refresh requested").size() == refreshes + 1; }, 10s));
        }
        EXPECT_TRUE(test_support::wait_until(
            [&] { return logs.starting_with("route change left the physical interface unchanged").size() >= 1; }, 10s));
        EXPECT_EQ(logs.with_message(replaced).size(), 1u);
        // Giving up the route also means not trying to add it again, which would have logged the
        // occupied key.
        EXPECT_TRUE(logs.starting_with("Linux route key is occupied").empty());
        EXPECT_NE(sh("ip route show 192.0.2.0/24").find("via 10.1.0.1 dev c1"), std::string::npos);

        // The loop thread must keep running until `ended` is set, because the monitor needs it to
        // finish. The routes are closed last: a monitor still at work could change them during the
        // teardown.
        stop.cancel();
        EXPECT_TRUE(test_support::wait_until([&] { return ended.is_cancelled(); }, 10s));
        done = true;
        loop.join();
        set_protector(nullptr);
        close_route_state(**state);
        EXPECT_NE(sh("ip route show 192.0.2.0/24").find("via 10.1.0.1 dev c1"), std::string::npos)
            << "the user's route survives the teardown";
        EXPECT_EQ(sh("ip -4 route show table main proto 157"), "");
      },
      120s);
}

}  // namespace
}  // namespace quarn::platform
