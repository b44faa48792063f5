// The health check's HEAD exchange against a scripted origin on loopback,
// dialled DIRECT: interim (1xx) replies before the answer, the 16 KiB limit
// of the reply head, and the second HEAD over a kept-alive connection.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "common/dial.h"
#include "common/wrapped_proxy.h"
#include "proxy/direct.h"
#include "proxy/health_check.h"
#include "tests/support/peer_process.h"
#include "tests/support/run_task.h"

#ifndef QUARN_HEAD_PEER_SCRIPT
#error "QUARN_HEAD_PEER_SCRIPT must name the scripted origin"
#endif

namespace quarn {
namespace {

using namespace std::chrono_literals;
using test_support::PeerProcess;
using test_support::run;

// The scripted origin in one mode; its request log is read back per test.
class HeadPeer {
 public:
  explicit HeadPeer(const std::string& mode)
      : port_(test_support::free_port()),
        log_(std::filesystem::temp_directory_path() /
             ("quarn-head-peer-" + std::to_string(::getpid()) + "-" + std::to_string(port_) + ".log")) {
    std::filesystem::remove(log_);
    process_ = std::make_unique<PeerProcess>(
        "/usr/bin/python3", std::vector<std::string>{"python3", QUARN_HEAD_PEER_SCRIPT, mode, std::to_string(port_),
                                                     log_.string()});
    test_support::wait_for_tcp(*process_, port_, "head peer");
  }
  ~HeadPeer() { std::filesystem::remove(log_); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/generate_204"; }
  // Requests per connection that sent any.
  std::map<int, int> requests() const {
    std::map<int, int> out;
    std::ifstream in(log_);
    int conn = 0;
    std::string method;
    while (in >> conn >> method) {
      EXPECT_EQ(method, "HEAD");
      ++out[conn];
    }
    return out;
  }

 private:
  std::uint16_t port_;
  std::filesystem::path log_;
  std::unique_ptr<PeerProcess> process_;
};

ProxyPtr direct() { return std::make_shared<WrappedProxy>(std::make_shared<DirectAdapter>()); }

class UnifiedDelay {
 public:
  explicit UnifiedDelay(bool on) : saved_(unified_delay()) { set_unified_delay(on); }
  ~UnifiedDelay() { set_unified_delay(saved_); }

 private:
  bool saved_;
};

ProbeOutcome probe(const HeadPeer& peer, std::optional<std::string> expected = std::string("204")) {
  return run(probe_and_record_with_force(direct(), peer.url(), std::move(expected), 5s, true));
}

// Interim replies (100, 103) are read past; the answer after them is judged.
TEST(HealthCheckHead, InterimRepliesBeforeTheAnswer) {
  UnifiedDelay off(false);
  HeadPeer peer("interim");
  const ProbeOutcome outcome = probe(peer);
  EXPECT_TRUE(outcome.ok()) << outcome.error_text();
  EXPECT_GT(outcome.delay, 0);
}

// The reply head (interim replies included) may take 16384 bytes, no more.
TEST(HealthCheckHead, ReplyHeadIsCappedAtSixteenKiB) {
  UnifiedDelay off(false);
  struct Case {
    int size;
    bool ok;
  };
  for (const Case c : {Case{1024, true}, Case{16384, true}, Case{16385, false}, Case{40000, false}}) {
    HeadPeer peer("head=" + std::to_string(c.size));
    const ProbeOutcome outcome = probe(peer);
    EXPECT_EQ(outcome.ok(), c.ok) << c.size << ": " << outcome.error_text();
    if (!c.ok) EXPECT_EQ(outcome.error_text(), "response headers exceed 16384 bytes") << c.size;
  }
}

// With unified delay the second HEAD goes over the same connection when the
// origin keeps it open, and is not sent when the origin closes it; without
// unified delay one HEAD is sent.
TEST(HealthCheckHead, SecondHeadReusesAKeptAliveConnection) {
  struct Case {
    const char* mode;
    bool unified;
    int heads;
  };
  for (const Case c : {Case{"keep-alive", true, 2}, Case{"close", true, 1}, Case{"keep-alive", false, 1}}) {
    UnifiedDelay unified(c.unified);
    HeadPeer peer(c.mode);
    const auto dials = probe_dials_started();
    const ProbeOutcome outcome = probe(peer);
    EXPECT_TRUE(outcome.ok()) << c.mode << ": " << outcome.error_text();
    EXPECT_EQ(probe_dials_started() - dials, 1u) << c.mode;
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u) << c.mode << " unified=" << c.unified;
    EXPECT_EQ(requests.begin()->second, c.heads) << c.mode << " unified=" << c.unified;
  }
}

// The request heads of the URL tests and the download bench: the Host
// line carries the port only when it is not the scheme's default.
TEST(HealthCheckHead, ComposedHeads) {
  struct Case {
    std::string url;
    std::string method;
    std::string extra;
    std::string head;  // empty: does not fit
  };
  const std::string ua = std::string(kBenchUserAgent);
  const Case cases[] = {
      {"http://example.com:8080/a?b=c", "GET", "Connection: close\r\n",
       "GET /a?b=c HTTP/1.1\r\nHost: example.com:8080\r\nUser-Agent: quarncore-bench\r\nAccept: */*\r\n"
       "Connection: close\r\n\r\n"},
      {"https://example.com/", "GET", "", "GET / HTTP/1.1\r\nHost: example.com\r\nUser-Agent: quarncore-bench\r\n"
                                        "Accept: */*\r\n\r\n"},
      {"https://example.com:443", "GET", "", "GET / HTTP/1.1\r\nHost: example.com\r\nUser-Agent: quarncore-bench\r\n"
                                           "Accept: */*\r\n\r\n"},
      {"http://example.com:80/x", "HEAD", "", "HEAD /x HTTP/1.1\r\nHost: example.com\r\nUser-Agent: quarncore-bench\r\n"
                                            "Accept: */*\r\n\r\n"},
      {"https://example.com:80/", "GET", "", "GET / HTTP/1.1\r\nHost: example.com:80\r\nUser-Agent: quarncore-bench\r\n"
                                           "Accept: */*\r\n\r\n"},
      {"http://[::1]:8080/", "GET", "", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\nUser-Agent: quarncore-bench\r\n"
                                       "Accept: */*\r\n\r\n"},
      {"http://example.com/" + std::string(440, 'p'), "GET", "Connection: close\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = ParsedUrl::parse(c.url);
    ASSERT_TRUE(url);
    auto head = compose_request_head(c.method, *url, ua, c.extra);
    if (c.head.empty()) {
      EXPECT_FALSE(head);
      continue;
    }
    ASSERT_TRUE(head);
    EXPECT_EQ(std::string(head->bytes.data(), head->size), c.head);
  }
  // The longest head that fits is exactly 512 bytes.
  const std::size_t fixed = std::string("GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: \r\nAccept: */*\r\n\r\n").size();
  auto url = ParsedUrl::parse("http://h/");
  EXPECT_TRUE(compose_request_head("GET", *url, std::string(512 - fixed, 'u'), ""));
  EXPECT_FALSE(compose_request_head("GET", *url, std::string(513 - fixed, 'u'), ""));
}

}  // namespace
}  // namespace quarn
