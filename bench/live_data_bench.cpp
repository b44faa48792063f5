// Relay throughput while dashboards follow the live data: MB/s of one
// download through the built program's mixed port (HTTP CONNECT to a local
// source that sends as fast as it can), first alone, then while 32
// WebSocket clients follow /logs?level=debug, /traffic and
// /connections?interval=100. Prints both figures and their ratio, measured
// in the same run.
//
//   live_data_bench [seconds per phase, default 5]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/controller_client.h"
#include "bench/tcp_peer.h"

namespace {

using namespace std::chrono_literals;
using quarn::bench_support::connect_to;
using quarn::bench_support::free_port;
using Clock = std::chrono::steady_clock;

constexpr int kStreamClients = 32;

// Sends 64 KiB blocks to every client until it goes.
class Source : public quarn::bench::TcpPeer {
 public:
  Source() : TcpPeer(16, Threads::PerConnection, [](int c) {
    std::vector<char> block(65536, 'x');
    while (::send(c, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
    }
    ::close(c);
  }) {}
};

// MB/s of one CONNECT download through the mixed port for `seconds`.
double relay_mb_per_s(std::uint16_t mixed, std::uint16_t source, double seconds) {
  const int fd = connect_to(mixed);
  if (fd < 0) return -1;
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(source) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(source) + "\r\n\r\n";
  ::send(fd, connect.data(), connect.size(), MSG_NOSIGNAL);
  std::string head;
  std::vector<char> buf(1 << 18);
  std::size_t extra = 0;
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    head.append(buf.data(), static_cast<std::size_t>(n));
  }
  if (head.rfind("HTTP/1.1 200", 0) != 0) {
    std::fprintf(stderr, "CONNECT answered: %s\n", head.substr(0, head.find("\r\n")).c_str());
    ::close(fd);
    return -1;
  }
  extra = head.size() - (head.find("\r\n\r\n") + 4);
  std::uint64_t bytes = extra;
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    bytes += static_cast<std::uint64_t>(n);
  }
  const double took = std::chrono::duration<double>(Clock::now() - begin).count();
  ::close(fd);
  return static_cast<double>(bytes) / took / 1e6;
}

// One WebSocket client of a stream: the handshake, then every byte read
// and dropped until `stop`. Counts what it received.
void follow(std::uint16_t api, const std::string& target, const std::atomic<bool>& stop,
            std::atomic<std::uint64_t>& received, std::atomic<int>& open) {
  const int fd = connect_to(api);
  if (fd < 0) return;
  timeval tv{0, 200'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  const std::string req = "GET " + target +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string head;
  char buf[16384];
  bool upgraded = false;
  while (!stop.load()) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n == 0) break;
    if (n < 0) continue;
    if (!upgraded) {
      head.append(buf, static_cast<std::size_t>(n));
      if (head.find("\r\n\r\n") == std::string::npos) continue;
      upgraded = head.rfind("HTTP/1.1 101", 0) == 0;
      if (!upgraded) break;
      ++open;
      received += head.size() - (head.find("\r\n\r\n") + 4);
      continue;
    }
    received += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const std::uint16_t api = free_port();
  const std::uint16_t mixed = free_port();
  const std::string config = "mixed-port: " + std::to_string(mixed) + "\nexternal-controller: 127.0.0.1:" +
                             std::to_string(api) + "\nlog-level: debug\nmode: rule\nrules:\n  - MATCH,DIRECT\n";
  quarn::bench_support::Program program("quarn-live-data-bench", config, api);
  if (!program.started()) {
    std::fprintf(stderr, "the program did not start\n");
    return 1;
  }
  Source source;

  // Warm-up, then the relay alone.
  (void)relay_mb_per_s(mixed, source.port(), 0.5);
  const double alone = relay_mb_per_s(mixed, source.port(), seconds);

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> received{0};
  std::atomic<int> open{0};
  std::vector<std::thread> clients;
  const char* targets[] = {"/logs?level=debug", "/traffic", "/connections?interval=100"};
  for (int i = 0; i < kStreamClients; ++i) {
    clients.emplace_back(follow, api, std::string(targets[i % 3]), std::cref(stop), std::ref(received),
                         std::ref(open));
  }
  const auto deadline = Clock::now() + 30s;
  while (open.load() < kStreamClients && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  const double followed = relay_mb_per_s(mixed, source.port(), seconds);
  stop = true;
  for (auto& t : clients) t.join();

  std::printf("live_data_bench: one CONNECT download through the mixed port, %.1f s per phase\n", seconds);
  std::printf("  relay alone:                         %10.1f MB/s\n", alone);
  std::printf("  with %d stream clients (%d open):    %10.1f MB/s  (clients got %.1f KB)\n", kStreamClients,
              open.load(), followed, static_cast<double>(received.load()) / 1e3);
  std::printf("  ratio to the relay alone:            %10.2f x\n", alone > 0 ? followed / alone : 0.0);
  return alone > 0 && followed > 0 && open.load() == kStreamClients ? 0 : 1;
}
