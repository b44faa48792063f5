// The geodata maintenance tasks against a local HTTP server (python3
// http.server on loopback): the start-up fetch of missing files and the
// auto-update loop, each followed by a rule reload.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/maintenance.h"
#include "config/build_services.h"
#include "tests/app/log_capture.h"
#include "tests/support/peer_process.h"
#include "tests/support/files.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The smallest texts the geodata checks accept.
const std::string kMmdb = "db\xAB\xCD\xEFMaxMind.com";
const std::string kGeosite = std::string("\x0a\x04test", 6);

std::string read_file(const fs::path& p) {
  return quarn::test_support::slurp_file(p);
}

// One event loop for the whole process, never destroyed: the configuration
// build and the maintenance tasks leave detached tasks behind (the system
// hosts refresh, the auto-update loop) whose blocking jobs may complete after
// a test's own work is done.
boost::asio::io_context& loop() {
  static auto* io = new boost::asio::io_context;
  return *io;
}

// Runs the loop until `done` holds or `limit` passes.
template <class Done>
bool run_until(Done done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  loop().restart();
  while (!done() && std::chrono::steady_clock::now() < deadline) loop().run_one_for(20ms);
  return done();
}

template <class T>
T run(Task<T> task) {
  auto fut = boost::asio::co_spawn(loop(), std::move(task), boost::asio::use_future);
  if (!run_until([&] { return fut.wait_for(0s) == std::future_status::ready; }))
    throw std::runtime_error("test task timed out");
  return fut.get();
}

std::size_t count_events(const testing_support::CaptureSink& logs, std::string_view message) {
  return logs.with_message(message).size();
}

class GeodataMaintenance : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quarn-geodata-maint-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "www");
    fs::create_directories(dir_ / "data");
    std::ofstream(dir_ / "hosts") << "127.0.0.1 localhost\n";
    port_ = test_support::free_port();
    server_ = std::make_unique<test_support::PeerProcess>(
        "/usr/bin/python3",
        std::vector<std::string>{"python3", "-m", "http.server", std::to_string(port_), "--bind", "127.0.0.1",
                                 "--directory", (dir_ / "www").string()},
        (dir_ / "http.log").string());
    test_support::wait_for_tcp(*server_, port_, "http.server");
    config::set_default_geodata_fetcher(config::make_http_geodata_fetcher());

    config::BuildServices services = config::default_build_services();
    services.system_hosts_path = (dir_ / "hosts").string();
    services.fetch_geodata = config::make_http_geodata_fetcher();
    const std::string path = (dir_ / "config.yaml").string();
    auto cfg = run(config::load_config_from_str_at_path("rules: ['MATCH,DIRECT']\n", path, services));
    ASSERT_TRUE(cfg) << cfg.error().to_string_alternate();
    shared_ = std::make_shared<EngineShared>();
    shared_->config_path = path;
    shared_->tunnel = tunnel::Tunnel::create(cfg->resolver, std::make_shared<tunnel::Statistics>(), false);
    shared_->tunnel.update_proxies(to_proxy_map(std::move(cfg->proxies)));
    shared_->tunnel.update_rules(std::move(cfg->rules));
    shared_->services = services;
    shared_->selector_store = cfg->selector_store;
    shared_->raw = std::move(cfg->raw);

    geo_.mmdb_path = (dir_ / "data/Country.mmdb").string();
    geo_.asn_path = (dir_ / "data/GeoLite2-ASN.mmdb").string();
    geo_.geosite_path = (dir_ / "data/geosite.dat").string();
    geo_.mmdb_url = url("Country.mmdb");
    geo_.asn_url = url("GeoLite2-ASN.mmdb");
    geo_.geosite_url = url("geosite.dat");
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }

  std::string url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }
  void serve(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ / "www" / name, std::ios::binary) << bytes;
  }
  // GET requests the server has answered for `name`.
  std::size_t gets(const std::string& name) const {
    std::ifstream in(dir_ / "http.log");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"GET /" + name + " HTTP/") != std::string::npos) ++n;
    }
    return n;
  }

  fs::path dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<test_support::PeerProcess> server_;
  std::shared_ptr<EngineShared> shared_;
  config::GeoDataConfig geo_;
};

TEST_F(GeodataMaintenance, StartupFetchDownloadsOnlyMissingFilesAndReloadsTheRules) {
  serve("Country.mmdb", kMmdb);
  serve("geosite.dat", kGeosite);
  // The ASN file is present: it is not fetched, whatever the server holds.
  std::ofstream(*geo_.asn_path, std::ios::binary) << "kept";
  serve("GeoLite2-ASN.mmdb", kMmdb);
  testing_support::CaptureSink logs;
  run(geodata_startup_fetch(shared_, geo_));
  EXPECT_EQ(read_file(*geo_.mmdb_path), kMmdb);
  EXPECT_EQ(read_file(*geo_.geosite_path), kGeosite);
  EXPECT_EQ(read_file(*geo_.asn_path), "kept");
  EXPECT_EQ(gets("Country.mmdb"), 1u);
  EXPECT_EQ(gets("geosite.dat"), 1u);
  EXPECT_EQ(gets("GeoLite2-ASN.mmdb"), 0u);
  EXPECT_EQ(count_events(logs, "geodata startup-fetch: rules reloaded with downloaded DBs"), 1u);
}

TEST_F(GeodataMaintenance, StartupFetchKeepsGoingPastAFailedDownload) {
  // Country.mmdb is missing on the server, the ASN file is not a database.
  serve("GeoLite2-ASN.mmdb", "<html>not a database</html>");
  serve("geosite.dat", kGeosite);
  testing_support::CaptureSink logs;
  run(geodata_startup_fetch(shared_, geo_));
  EXPECT_FALSE(fs::exists(*geo_.mmdb_path));
  EXPECT_FALSE(fs::exists(*geo_.asn_path));
  EXPECT_EQ(read_file(*geo_.geosite_path), kGeosite);
  std::size_t failed = 0;
  for (const auto& e : logs.events()) {
    if (e.level == log::Level::Warn && e.target == kGeodataFetchTarget &&
        e.message.starts_with("geodata startup-fetch: ") && e.message.find(" download failed: ") != std::string::npos)
      ++failed;
  }
  EXPECT_EQ(failed, 2u);
  EXPECT_EQ(count_events(logs, "geodata startup-fetch: rules reloaded with downloaded DBs"), 1u);

  // Nothing missing: nothing is fetched and the rules stay as they are.
  serve("Country.mmdb", kMmdb);
  serve("GeoLite2-ASN.mmdb", kMmdb);
  run(geodata_startup_fetch(shared_, geo_));
  run(geodata_startup_fetch(shared_, geo_));
  EXPECT_EQ(gets("geosite.dat"), 1u);
  EXPECT_EQ(gets("Country.mmdb"), 2u);
  EXPECT_EQ(count_events(logs, "geodata startup-fetch: rules reloaded with downloaded DBs"), 2u);
}

TEST_F(GeodataMaintenance, AutoUpdateReplacesAsnAndGeositeEveryInterval) {
  serve("GeoLite2-ASN.mmdb", kMmdb);
  serve("geosite.dat", kGeosite);
  serve("Country.mmdb", kMmdb);
  std::ofstream(*geo_.asn_path, std::ios::binary) << "old";
  std::ofstream(*geo_.geosite_path, std::ios::binary) << "old";
  testing_support::CaptureSink logs;
  const std::string reloaded = "geodata auto-update: rules reloaded with updated DBs";

  const auto started = std::chrono::steady_clock::now();
  boost::asio::co_spawn(loop(), geodata_auto_update_loop(shared_, geo_, 300ms), boost::asio::detached);
  ASSERT_TRUE(run_until([&] { return count_events(logs, reloaded) >= 1; }));
  ASSERT_EQ(count_events(logs, reloaded), 1u);
  // The first round runs one interval after the start.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(read_file(*geo_.asn_path), kMmdb);
  EXPECT_EQ(read_file(*geo_.geosite_path), kGeosite);

  // The next round downloads again; a file the server now refuses keeps the
  // one on disk, and the other still reloads the rules.
  serve("geosite.dat", "not a list");
  serve("GeoLite2-ASN.mmdb", kMmdb + "v2");
  ASSERT_TRUE(run_until([&] { return count_events(logs, reloaded) >= 2; }));
  ASSERT_EQ(count_events(logs, reloaded), 2u);
  EXPECT_EQ(read_file(*geo_.asn_path), kMmdb + "v2");
  EXPECT_EQ(read_file(*geo_.geosite_path), kGeosite);
  EXPECT_EQ(gets("GeoLite2-ASN.mmdb"), 2u);
  EXPECT_EQ(gets("geosite.dat"), 2u);
  // The country database is not part of the auto-update.
  EXPECT_EQ(gets("Country.mmdb"), 0u);
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

TEST(HealthCheckHost, RecordsLatencyIntoTheHub) {
  auto hub = std::make_shared<api::LatencyEventHub>(16);
  TunnelHealthCheckHost host(tunnel::Tunnel::create(nullptr, std::make_shared<tunnel::Statistics>(), false), hub);
  host.record_latency("health_check", "auto", "p1", "http://probe", 42, "");
  host.record_latency("health_check", "auto", "p2", "http://probe", 0, "timeout");
  const std::string snap = hub->snapshot();
  EXPECT_NE(snap.find("\"source\":\"health_check\",\"group\":\"auto\",\"provider\":\"\",\"proxy\":\"p1\""),
            std::string::npos)
      << snap;
  EXPECT_NE(snap.find("\"delay\":0,\"error\":\"timeout\",\"alive\":false"), std::string::npos) << snap;
  TunnelHealthCheckHost without(tunnel::Tunnel::create(nullptr, std::make_shared<tunnel::Statistics>(), false));
  without.record_latency("health_check", "auto", "p1", "http://probe", 42, "");
}

}  // namespace
}  // namespace quarn
