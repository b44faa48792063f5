#pragma once
// Shared helpers of the dispatcher tests: loopback socket pairs, a resolver
// over a local DNS peer, simple named proxies and a dnsmasq that logs its
// queries so that tests can count them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/proxy.h"
#include "dns/resolver.h"
#include "rules/rule_parser.h"
#include "tests/support/peer_process.h"
#include "tests/support/stub_proxy.h"
#include "tunnel/tunnel.h"

namespace quarn::tunnel::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A connected pair of loopback TCP sockets (a, b).
inline Task<std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket>> loopback_pair() {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acc(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::socket a(ex);
  co_await a.async_connect(acc.local_endpoint(), asio::use_awaitable);
  asio::ip::tcp::socket b = co_await acc.async_accept(asio::use_awaitable);
  co_return std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket>{std::move(a), std::move(b)};
}

// A proxy or group that only has a name, a type and an optional selection.
class NamedProxy final : public test_support::StubProxy {
 public:
  NamedProxy(std::string name, AdapterType type, std::optional<std::string> current = std::nullopt,
             std::optional<std::vector<std::string>> members = std::nullopt)
      : StubProxy(std::move(name), type), current_(std::move(current)), members_(std::move(members)) {}

  std::optional<std::vector<std::string>> members() const override { return members_; }
  std::optional<std::string> current() const override { return current_; }
  std::size_t release_idle_health_check_connections() override {
    ++released_calls;
    return release_result;
  }

  int released_calls = 0;
  std::size_t release_result = 0;

 private:
  std::optional<std::string> current_;
  std::optional<std::vector<std::string>> members_;
};

// A resolver asking only the given nameserver (IPv4 answers only).
inline std::shared_ptr<dns::Resolver> resolver_for(std::optional<SocketAddr> nameserver) {
  std::vector<SocketAddr> addrs;
  if (nameserver) addrs.push_back(*nameserver);
  auto r = dns::Resolver::from_clients(dns::Resolver::build_clients(addrs), dns::DnsCache(64, false));
  r->set_ipv6(false);
  return r;
}

// A fake-IP pool over a fixed map.
class MapFakeIpPool final : public dns::FakeIpPoolView {
 public:
  explicit MapFakeIpPool(std::vector<std::pair<IpAddr, std::string>> map) : map_(std::move(map)) {}
  IpNet prefix() const override { return *IpNet::parse("198.18.0.0/16"); }
  IpAddr gateway() const override { return *IpAddr::parse("198.18.0.1"); }
  IpAddr broadcast() const override { return *IpAddr::parse("198.18.255.255"); }
  std::optional<std::string> get_by_ip(const IpAddr& ip) const override {
    for (const auto& [k, v] : map_) {
      if (k == ip) return v;
    }
    return std::nullopt;
  }
  bool exists(const IpAddr& ip) const override { return get_by_ip(ip).has_value(); }
  void flush() const override {}

 private:
  std::vector<std::pair<IpAddr, std::string>> map_;
};

// dnsmasq on 127.0.0.1 answering from its own records and logging every
// query to a file, so that tests can count lookups of a name.
class LoggingDnsmasq {
 public:
  explicit LoggingDnsmasq(std::vector<std::string> records) {
    port_ = test_support::free_port();
    log_path_ = "/tmp/quarn-tunnel-dnsmasq-" + std::to_string(::getpid()) + "-" + std::to_string(port_) + ".log";
    std::remove(log_path_.c_str());
    std::vector<std::string> args = {"dnsmasq",      "--no-daemon",  "--port=" + std::to_string(port_),
                                     "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv",
                                     "--no-hosts",   "--conf-file=/dev/null", "--pid-file", "--local=/test/",
                                     "--log-queries", "--log-facility=-", "--local-ttl=60"};
    args.insert(args.end(), records.begin(), records.end());
    process_ = std::make_unique<test_support::PeerProcess>("/usr/sbin/dnsmasq", std::move(args), log_path_);
    test_support::wait_for_tcp(*process_, port_, "dnsmasq");
  }
  ~LoggingDnsmasq() {
    process_.reset();
    if (!std::getenv("QUARN_KEEP_DNS_LOG")) std::remove(log_path_.c_str());
  }
  SocketAddr addr() const { return SocketAddr(*IpAddr::parse("127.0.0.1"), port_); }

  // Number of logged queries for exactly this name: of the given record
  // type ("A", "AAAA"), or of any type when it is empty. One resolver
  // lookup asks for A and AAAA together. dnsmasq logs the queries it gets
  // in order, so once a marker query sent now is in the log, so is every
  // query sent before it.
  int queries_for(const std::string& name, const std::string& type = "A") const {
    const std::string marker = "marker-" + std::to_string(++markers_) + ".test";
    send_query(marker);
    EXPECT_TRUE(test_support::wait_until([&] { return count(marker, "A") > 0; })) << "dnsmasq did not log " << marker;
    return count(name, type);
  }

 private:
  int count(const std::string& name, const std::string& type) const {
    std::ifstream in(log_path_);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      const auto q = line.find("query[");
      if (q == std::string::npos) continue;
      const auto close = line.find("] ", q);
      if (close == std::string::npos) continue;
      if (!type.empty() && line.substr(q + 6, close - q - 6) != type) continue;
      const auto rest = line.substr(close + 2);
      if (rest.compare(0, name.size() + 1, name + " ") == 0) ++n;
    }
    return n;
  }

  // One A query for `name` over UDP; the answer is not read.
  void send_query(const std::string& name) const {
    std::string q("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
    std::size_t start = 0;
    while (start <= name.size()) {
      const std::size_t dot = std::min(name.find('.', start), name.size());
      q += static_cast<char>(dot - start);
      q += name.substr(start, dot - start);
      start = dot + 1;
    }
    q += std::string("\x00\x00\x01\x00\x01", 5);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port_);
    ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
  }

  mutable int markers_ = 0;
  std::uint16_t port_ = 0;
  std::string log_path_;
  std::unique_ptr<test_support::PeerProcess> process_;
};

inline RuleList parse_rules(std::initializer_list<std::string_view> lines) {
  RuleList out;
  for (auto line : lines) {
    auto r = parse_rule(line, ParserContext{});
    if (!r) throw std::runtime_error("bad test rule: " + std::string(line));
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace quarn::tunnel::test
