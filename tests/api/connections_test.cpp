// Live connections end to end: curl through a mixed listener on the
// controller's dispatcher to a server that never answers is listed by
// GET /connections and on the stream, ended by DELETE /connections/{id},
// and leaves a closed request record.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "config/json_codec.h"
#include "listener/mixed.h"
#include "tests/api/api_fixture.h"
#include "tests/support/peer_process.h"

namespace quarn::api::testing {
namespace {

using test_support::PeerProcess;
using namespace std::chrono_literals;

// A mixed listener on the harness's dispatcher, on an event loop of its own.
class MixedPort {
 public:
  explicit MixedPort(tunnel::Tunnel tunnel) : work_(boost::asio::make_work_guard(io_)) {
    port_ = test_support::free_port();
    listener_ = std::make_unique<listener::MixedListener>("mixed", SocketAddr(*IpAddr::parse("127.0.0.1"), port_),
                                                          std::move(tunnel), nullptr, nullptr, 0);
    boost::asio::co_spawn(io_, run(listener_.get()), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    EXPECT_TRUE(test_support::wait_until([&] { return test_support::tcp_port_accepts(port_); }, 10s));
  }
  ~MixedPort() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  static Task<void> run(listener::MixedListener* l) { (void)co_await l->run(); }

  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::unique_ptr<listener::MixedListener> listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

class ApiConnections : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_PROGRAM("/usr/bin/curl");
    QUARN_REQUIRE_PROGRAM("/usr/bin/python3");
    harness_.start("rules:\n  - MATCH,DIRECT\n", "");
    ASSERT_FALSE(HasFatalFailure());
  }
  void TearDown() override { harness_.stop(); }
  Reply call(const std::string& path, const std::string& args = "") const {
    return harness_.curl(Transport::Tcp, path, args);
  }
  // The live connections of GET /connections.
  std::vector<yaml::Node> live() const {
    std::vector<yaml::Node> out;
    auto doc = config::json::parse(call("/connections").body);
    if (!doc) return out;
    for (const auto& c : doc->find("connections")->items()) out.push_back(c);
    return out;
  }

  ApiServerHarness harness_;
};

TEST_F(ApiConnections, CurlToAStallingServerIsListedAndClosedById) {
  const std::uint16_t stall = test_support::free_port();
  PeerProcess server("/usr/bin/python3", {"python3", QUARN_API_ORIGIN_PEER, "stall", std::to_string(stall)});
  test_support::wait_for_tcp(server, stall, "origin_peer.py stall");
  MixedPort mixed(harness_.shared()->tunnel);
  ASSERT_EQ(call("/request-records/capture", "-X POST -H 'Content-Type: application/json' --data-binary "
                                             "'{\"enabled\":true}'")
                .status,
            200);

  const std::string target = "http://127.0.0.1:" + std::to_string(stall) + "/slow";
  PeerProcess curl("/usr/bin/curl", {"curl", "-s", "--max-time", "60", "-x",
                                     "http://127.0.0.1:" + std::to_string(mixed.port()), target});
  ASSERT_TRUE(test_support::wait_until([&] { return live().size() == 1; }, 15s)) << call("/connections").body;
  const yaml::Node c = live().at(0);
  const std::string id = c.find("id")->text();
  const yaml::Node* md = c.find("metadata");
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(md->find("network")->text(), "tcp");
  EXPECT_EQ(md->find("destinationPort")->text(), std::to_string(stall));
  EXPECT_EQ(config::json::to_compact(*c.find("chains")), R"(["DIRECT"])");
  EXPECT_EQ(c.find("rule")->text(), "MATCH");
  const std::string body = call("/connections").body;
  EXPECT_EQ(body.find(R"("connections":[{"id":")" + id + R"(","metadata":{)"), body.find(R"("connections")")) << body;

  // The record of the live connection, then of the closed one.
  const std::string active = call("/request-records").body;
  const auto seq_at = active.find(R"({"sequence":)");
  ASSERT_NE(seq_at, std::string::npos) << active;
  const std::string sequence = active.substr(seq_at, active.find(',', seq_at) - seq_at);
  EXPECT_NE(active.find(sequence + R"(,"id":")" + id + R"(","status":"active")"), std::string::npos) << active;

  const Reply del = call("/connections/" + id, "-X DELETE");
  EXPECT_EQ(del.status, 204);
  EXPECT_TRUE(test_support::wait_until([&] { return curl.exited(); }, 15s));
  EXPECT_TRUE(test_support::wait_until([&] { return live().empty(); }, 15s));
  const std::string closed = call("/request-records").body;
  EXPECT_NE(closed.find(sequence + R"(,"id":")" + id + R"(","status":"closed")"), std::string::npos) << closed;
  EXPECT_NE(closed.find(R"(,"end":")"), std::string::npos) << closed;

  // DELETE /connections ends every one.
  PeerProcess a("/usr/bin/curl", {"curl", "-s", "--max-time", "60", "-x",
                                  "http://127.0.0.1:" + std::to_string(mixed.port()), target + "/a"});
  PeerProcess b("/usr/bin/curl", {"curl", "-s", "--max-time", "60", "-x",
                                  "http://127.0.0.1:" + std::to_string(mixed.port()), target + "/b"});
  ASSERT_TRUE(test_support::wait_until([&] { return live().size() == 2; }, 15s));
  EXPECT_EQ(call("/connections", "-X DELETE").status, 204);
  EXPECT_TRUE(test_support::wait_until([&] { return a.exited() && b.exited(); }, 15s));
  EXPECT_TRUE(live().empty());
}

}  // namespace
}  // namespace quarn::api::testing
