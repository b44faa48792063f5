// Filling the process fields of a connection's metadata.

#include "tunnel/process_enrich.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fd.h"
#include "tests/app/log_capture.h"

namespace quarn::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::CaptureSink;

IpAddr ip(const char* text) { return IpAddr::parse(text).value(); }

// Runs the enrichment on an event loop of this thread and returns its result.
bool run_enrich(Metadata& metadata, std::optional<ProcessFinder> finder = std::nullopt) {
  asio::io_context io;
  std::optional<bool> result;
  std::exception_ptr error;
  auto task = finder ? enrich_process_in_place_async(metadata, std::move(*finder))
                     : enrich_process_in_place_async(metadata);
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, bool v) {
    error = e;
    result = v;
  });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!result && std::chrono::steady_clock::now() < deadline) io.run_one_for(100ms);
  if (error) std::rethrow_exception(error);
  if (!result) throw std::runtime_error("enrichment did not finish");
  return *result;
}

struct CountingFinder {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::optional<ProcessInfo> answer;

  ProcessFinder finder() const {
    return [calls = calls, answer = answer](Network, SocketAddr, std::optional<SocketAddr>) {
      ++*calls;
      return answer;
    };
  }
};

Metadata tcp_metadata() {
  Metadata m;
  m.network = Network::Tcp;
  m.source_ip = ip("127.0.0.1");
  m.source_port = 50000;
  m.destination_ip = ip("93.184.216.34");
  m.destination_port = 443;
  return m;
}

TEST(ProcessEnrich, EarlyExitsSpawnNothing) {
  CountingFinder f;
  f.answer = ProcessInfo{"curl", "/usr/bin/curl", "", 1000};

  Metadata named = tcp_metadata();
  named.process = "already";
  EXPECT_FALSE(run_enrich(named, f.finder()));
  EXPECT_EQ(named.process.view(), "already");
  EXPECT_TRUE(named.process_path.empty());

  Metadata no_ip = tcp_metadata();
  no_ip.source_ip.reset();
  EXPECT_FALSE(run_enrich(no_ip, f.finder()));

  Metadata no_port = tcp_metadata();
  no_port.source_port = 0;
  EXPECT_FALSE(run_enrich(no_port, f.finder()));
  EXPECT_TRUE(no_port.process.empty());
  EXPECT_EQ(no_port.uid, std::nullopt);

  EXPECT_EQ(f.calls->load(), 0);
}

TEST(ProcessEnrich, FoundProcessFillsTheFields) {
  CaptureSink sink;
  std::atomic<int> calls{0};
  std::thread::id search_thread;
  Network seen_network = Network::Tcp;
  SocketAddr seen_local;
  std::optional<SocketAddr> seen_remote;
  ProcessFinder finder = [&](Network n, SocketAddr l, std::optional<SocketAddr> r) -> std::optional<ProcessInfo> {
    ++calls;
    search_thread = std::this_thread::get_id();
    seen_network = n;
    seen_local = l;
    seen_remote = r;
    return ProcessInfo{"Bar", "/opt/Bar.app/Contents/MacOS/Bar", "/opt/Host.app/Contents/MacOS/Host", 501};
  };

  Metadata m = tcp_metadata();
  m.network = Network::Udp;
  EXPECT_TRUE(run_enrich(m, finder));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_NE(search_thread, std::this_thread::get_id());  // searched on the blocking pool
  EXPECT_EQ(seen_network, Network::Udp);
  EXPECT_EQ(seen_local, SocketAddr(ip("127.0.0.1"), 50000));
  EXPECT_EQ(seen_remote, std::optional<SocketAddr>(SocketAddr(ip("93.184.216.34"), 443)));
  EXPECT_EQ(m.process.view(), "Bar");
  EXPECT_EQ(m.process_path.view(), "/opt/Bar.app/Contents/MacOS/Bar");
  EXPECT_EQ(m.responsible_path.view(), "/opt/Host.app/Contents/MacOS/Host");
  EXPECT_EQ(m.uid, std::optional<std::uint32_t>(501));

  auto events = sink.with_message("match_engine: asynchronously enriched process");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Trace);
  EXPECT_EQ(events[0].target, kMatchEngineTarget);
  EXPECT_EQ(events[0].field("name"), "Bar");
  EXPECT_EQ(events[0].field("local"), "127.0.0.1:50000");
  EXPECT_EQ(events[0].field("remote"), "93.184.216.34:443");
}

TEST(ProcessEnrich, UidKeptWhenPresent) {
  CountingFinder f;
  f.answer = ProcessInfo{"curl", "/usr/bin/curl", "", 1000};
  Metadata m = tcp_metadata();
  m.uid = 42;
  m.responsible_path = "stale";
  EXPECT_TRUE(run_enrich(m, f.finder()));
  EXPECT_EQ(m.uid, std::optional<std::uint32_t>(42));
  EXPECT_EQ(m.process.view(), "curl");
  EXPECT_EQ(m.responsible_path.view(), "");  // replaced

  // An absent uid in the answer leaves an absent uid absent.
  f.answer->uid.reset();
  Metadata none = tcp_metadata();
  EXPECT_TRUE(run_enrich(none, f.finder()));
  EXPECT_EQ(none.uid, std::nullopt);
}

// The search looks for the client's socket by both its ends: for
// connections accepted by a listener the far end is the listener's address
// of the accepted socket, never the destination the client asked for.
TEST(ProcessEnrich, PeerIsTheListenerForAcceptedConnections) {
  const SocketAddr listener(ip("127.0.0.1"), 7890);
  const SocketAddr destination(ip("93.184.216.34"), 443);
  struct Case {
    InboundType type;
    bool accepted;  // inbound_local_addr known
    std::optional<SocketAddr> peer;
  };
  for (const Case& c : std::vector<Case>{
           {InboundType::Http, true, listener},
           {InboundType::Https, true, listener},
           {InboundType::Socks5, true, listener},
           {InboundType::Http, false, destination},
           {InboundType::TProxy, true, destination},
           {InboundType::Inner, false, destination},
       }) {
    std::optional<std::optional<SocketAddr>> seen;
    ProcessFinder finder = [&](Network, SocketAddr, std::optional<SocketAddr> r) -> std::optional<ProcessInfo> {
      seen = r;
      return std::nullopt;
    };
    Metadata m = tcp_metadata();
    m.type = c.type;
    if (c.accepted) m.inbound_local_addr = c.type == InboundType::TProxy ? destination : listener;
    EXPECT_FALSE(run_enrich(m, finder));
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, c.peer) << static_cast<int>(c.type) << " accepted=" << c.accepted;
  }
}

TEST(ProcessEnrich, NoDestinationMeansNoPeer) {
  std::optional<std::optional<SocketAddr>> seen;
  ProcessFinder finder = [&](Network, SocketAddr, std::optional<SocketAddr> r) -> std::optional<ProcessInfo> {
    seen = r;
    return std::nullopt;
  };
  Metadata m = tcp_metadata();
  m.destination_ip.reset();
  EXPECT_FALSE(run_enrich(m, finder));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, std::nullopt);
}

TEST(ProcessEnrich, NothingFoundOrFailedSearchChangesNothing) {
  CaptureSink sink;
  CountingFinder f;
  Metadata m = tcp_metadata();
  EXPECT_FALSE(run_enrich(m, f.finder()));
  EXPECT_EQ(f.calls->load(), 1);
  EXPECT_TRUE(m.process.empty());
  EXPECT_TRUE(m.process_path.empty());
  EXPECT_EQ(m.uid, std::nullopt);

  ProcessFinder throwing = [](Network, SocketAddr, std::optional<SocketAddr>) -> std::optional<ProcessInfo> {
    throw std::runtime_error("search broke");
  };
  EXPECT_FALSE(run_enrich(m, throwing));
  EXPECT_TRUE(m.process.empty());
  EXPECT_TRUE(sink.events().empty());  // nothing logged for either
}

TEST(ProcessEnrich, CancelledWaitReturnsFalse) {
  asio::io_context io;
  Metadata m = tcp_metadata();
  auto release = std::make_shared<std::atomic<bool>>(false);
  ProcessFinder slow = [release](Network, SocketAddr, std::optional<SocketAddr>) -> std::optional<ProcessInfo> {
    while (!release->load()) std::this_thread::sleep_for(1ms);
    return ProcessInfo{"late", "/bin/late", "", 1};
  };
  std::optional<bool> result;
  asio::cancellation_signal cancel;
  asio::co_spawn(io, enrich_process_in_place_async(m, slow),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, bool v) { result = v; }));
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!result && std::chrono::steady_clock::now() < deadline) io.run_one_for(50ms);
  release->store(true);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
  EXPECT_TRUE(m.process.empty());
}

// The real search, for a connection of this test process.
TEST(ProcessEnrich, SystemSearchFindsThisProcess) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  sockaddr_in client_addr{};
  len = sizeof client_addr;
  ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&client_addr), &len), 0);

  Metadata m;
  m.network = Network::Tcp;
  m.source_ip = ip("127.0.0.1");
  m.source_port = ntohs(client_addr.sin_port);
  m.destination_ip = ip("127.0.0.1");
  m.destination_port = ntohs(addr.sin_port);
  EXPECT_TRUE(run_enrich(m));
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
  ASSERT_GT(n, 0);
  // The name is the executable's file name (the folder's test program).
  const std::string_view path(exe, static_cast<std::size_t>(n));
  EXPECT_EQ(m.process.view(), path.substr(path.rfind('/') + 1));
  EXPECT_EQ(m.process_path.view(), std::string_view(exe, static_cast<std::size_t>(n)));
  EXPECT_EQ(m.uid, std::optional<std::uint32_t>(::getuid()));

  // A port nobody uses: nothing found.
  Metadata closed;
  closed.network = Network::Udp;
  closed.source_ip = ip("127.0.0.1");
  closed.source_port = ntohs(addr.sin_port);  // a TCP port; no UDP socket on it
  EXPECT_FALSE(run_enrich(closed));
  EXPECT_TRUE(closed.process.empty());
}

}  // namespace
}  // namespace quarn::tunnel
