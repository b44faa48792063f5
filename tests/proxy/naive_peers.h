#pragma once
// The peers of the Naive tests, on loopback with the test PKI: the
// padding-aware Python server (naive_peer.py), nghttpx as an HTTP/2 proxy in
// front of squid with Basic authentication, and a socat TCP echo.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "proxy/naive.h"
#include "proxy/socks5.h"
#include "tests/proxy/proxy_peers.h"
#include "tests/support/run_command.h"

namespace quarn::proxy_test {

// The test PKI's server certificate and key as files (leaf first, then the
// intermediate).
struct PkiFiles {
  TempDir dir;
  std::string cert;
  std::string key;
  PkiFiles() {
    const auto& pki = transport::testing::TestPki::get();
    cert = dir.write("cert.pem", pki.leaf.cert_pem + pki.intermediate.cert_pem);
    key = dir.write("key.pem", pki.leaf.key_pem);
  }
};

// One line to a control port and its one-line answer.
inline std::string control_line(std::uint16_t port, const std::string& line) {
  const int fd = test_support::connect_loopback(port);
  if (fd < 0) throw std::runtime_error("control port unreachable");
  const std::string out = line + "\n";
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
    ::close(fd);
    throw std::runtime_error("control send failed");
  }
  std::string reply;
  char c = 0;
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n') reply.push_back(c);
  ::close(fd);
  return reply;
}

// The Python Naive server. `count` is its "x-vt-padding-count" answer ("-":
// none).
class NaivePythonPeer {
 public:
  // With `plain`, HTTP/2 without TLS (behind a TLS front).
  explicit NaivePythonPeer(const std::string& count = "-", const std::string& user = "user",
                           const std::string& password = "secret", bool plain = false)
      : port_(free_port()), control_(free_port()) {
    process_ = std::make_unique<PeerProcess>(
        "/usr/bin/python3",
        std::vector<std::string>{"/usr/bin/python3", QUARN_NAIVE_PEER_SCRIPT, std::to_string(port_),
                                 std::to_string(control_), files_.cert, files_.key, user, password, count,
                                 plain ? "plain" : "tls"},
        files_.dir.path().string() + "/peer.log");
    wait_for_tcp(*process_, port_, "naive_peer.py");
    wait_for_tcp(*process_, control_, "naive_peer.py control");
  }
  std::uint16_t port() const { return port_; }
  std::string control(const std::string& command) const { return control_line(control_, command); }
  // What the server wrote to its standard streams.
  std::string log() const {
    std::ifstream in(files_.dir.path().string() + "/peer.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A number from the "stats" answer.
  int stat(const std::string& key) const {
    const std::string s = control("stats");
    const auto at = s.find("\"" + key + "\": ");
    if (at == std::string::npos) throw std::runtime_error("no stat " + key + " in " + s);
    return std::stoi(s.substr(at + key.size() + 4));
  }

 private:
  PkiFiles files_;
  std::uint16_t port_;
  std::uint16_t control_;
  std::unique_ptr<PeerProcess> process_;
};

#ifdef QUARN_NAIVE_H3_SERVER
// The Go Naive server over HTTP/3 (naive_h3_server.go) on a UDP port of
// 127.0.0.1 with the test PKI. `count` is its "x-vt-padding-count" answer
// ("-": none).
class NaiveH3Server {
 public:
  explicit NaiveH3Server(const std::string& count = "-") : port_(free_port()) {
    log_ = files_.dir.path().string() + "/naive_h3.log";
    process_ = std::make_unique<PeerProcess>(
        QUARN_NAIVE_H3_SERVER,
        std::vector<std::string>{QUARN_NAIVE_H3_SERVER, "-listen", "127.0.0.1:" + std::to_string(port_), "-cert",
                                 files_.cert, "-key", files_.key, "-count", count},
        log_);
    if (!test_support::wait_until([&] { return log().find("listening") != std::string::npos; },
                                  std::chrono::seconds(30))) {
      throw std::runtime_error("naive_h3_server did not start: " + log());
    }
  }
  std::uint16_t port() const { return port_; }
  std::string log() const { return test_support::read_text_file(log_); }
  // Output lines that begin with `prefix` ("handshake ", "connect ").
  std::size_t lines(const std::string& prefix) const {
    std::istringstream in(log());
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  PkiFiles files_;
  std::uint16_t port_;
  std::string log_;
  std::unique_ptr<PeerProcess> process_;
};
#endif

// socat echoing every TCP connection back. Tests open up to 64 tunnels at
// once through it; socat's default listen backlog of 5 overflows then, and a
// connection the kernel could not queue may end before a byte is echoed.
class SocatTcpEcho {
 public:
  SocatTcpEcho() : port_(free_port()) {
    process_ = std::make_unique<PeerProcess>(
        "/usr/bin/socat",
        std::vector<std::string>{"socat", "-b", "65536",
                                 "TCP4-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork,backlog=256",
                                 "EXEC:cat"});
    wait_for_tcp(*process_, port_, "socat");
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  std::unique_ptr<PeerProcess> process_;
};

// nghttpx as a TLS HTTP/2 proxy in front of squid, which asks for Basic
// authentication (user "user", password "secret") and lets CONNECT reach
// only `connect_port`. nghttpx logs every frame it receives unless
// `frame_log` is off (a bulk transfer would spend its time writing the log).
class NghttpxSquid {
 public:
  explicit NghttpxSquid(std::uint16_t connect_port, bool frame_log = true)
      : squid_(connect_port, "user", password_hash("secret")), port_(free_port()) {
    log_ = files_.dir.path().string() + "/nghttpx.log";
    // --conf: nothing from Debian's /etc/nghttpx/nghttpx.conf (its frontend
    // on port 3000 would be opened as well).
    std::vector<std::string> args{"nghttpx", "--conf=/dev/null", "--http2-proxy",
                                  "--frontend=127.0.0.1," + std::to_string(port_),
                                  "--backend=127.0.0.1," + std::to_string(squid_.port()), "--workers=1",
                                  // A tunnel holds its backend connection: room for many at once.
                                  "--backend-connections-per-host=256", "--no-ocsp",
                                  "--errorlog-file=/dev/stderr", "--accesslog-file=/dev/stderr"};
    if (frame_log) args.push_back("--frontend-frame-debug");
    args.push_back(files_.key);
    args.push_back(files_.cert);
    process_ = std::make_unique<PeerProcess>("/usr/sbin/nghttpx", std::move(args), log_);
    wait_for_tcp(*process_, port_, "nghttpx");
  }
  std::uint16_t port() const { return port_; }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  static std::string password_hash(const std::string& password) {
    auto r = test_support::run_command("/usr/bin/openssl passwd -1 " + password);
    if (r.exit_code != 0) throw std::runtime_error("openssl passwd failed");
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
    return r.out;
  }

  PkiFiles files_;
  SquidPeer squid_;
  std::uint16_t port_;
  std::string log_;
  std::unique_ptr<PeerProcess> process_;
};

// Options for a native adapter of `server_port` on 127.0.0.1 that trusts
// the test PKI.
inline NaiveOptions naive_options(std::uint16_t server_port, const std::string& password = "secret") {
  NaiveOptions o;
  o.name = "naive-test";
  o.server = "127.0.0.1";
  o.port = server_port;
  o.username = "user";
  o.password = password;
  o.udp_mode = NaiveUdpMode::Uot;
  o.additional_roots = {transport::testing::TestPki::get().root.der};
  return o;
}

inline std::shared_ptr<NaiveAdapter> make_naive(NaiveOptions o) {
  auto a = NaiveAdapter::create(std::move(o));
  if (!a) throw std::runtime_error(a.error());
  return std::move(*a);
}

inline Metadata tcp_to(std::uint16_t port, const char* host = "127.0.0.1") {
  Metadata md;
  md.host = ShortStr(host);
  md.destination_port = port;
  return md;
}

// Test data and an echo exchange over a tunnel.
inline ConstByteSpan bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

inline std::string pattern(std::size_t n, std::size_t seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) % 251);
  return s;
}

// Writes `data` in pieces of `piece` bytes and reads the echo back.
inline Task<std::string> echo(ProxyConn& conn, std::string data, std::size_t piece) {
  std::string back;
  std::vector<std::uint8_t> buf(65536);
  std::size_t sent = 0;
  while (back.size() < data.size()) {
    if (sent < data.size()) {
      const std::size_t n = std::min(piece, data.size() - sent);
      auto w = co_await write_all(conn, bytes_of(std::string_view(data).substr(sent, n)));
      if (!w) throw std::runtime_error("write: " + w.error().to_string());
      sent += n;
    }
    while (back.size() < sent) {
      auto r = co_await conn.poll_read(ByteSpan(buf));
      if (!r) throw std::runtime_error("read: " + r.error().to_string());
      if (*r == 0) throw std::runtime_error("echo ended early");
      back.append(reinterpret_cast<const char*>(buf.data()), *r);
    }
  }
  co_return back;
}

// The SOCKS5 hop of the chained tests (dante on `port`).
inline std::shared_ptr<Socks5Adapter> socks5_hop(std::uint16_t port) {
  Socks5Adapter::Options so;
  so.name = "hop";
  so.server = "127.0.0.1";
  so.port = port;
  return std::make_shared<Socks5Adapter>(std::move(so));
}

// A tunnel to the echo on `echo_port` over a fresh hop connection to the
// Naive server, checked with 50,000 bytes of pattern `seed`.
inline Task<std::unique_ptr<ProxyConn>> chained_echo(NaiveAdapter& a, Socks5Adapter& hop, std::uint16_t naive_port,
                                                    std::uint16_t echo_port, std::size_t seed) {
  auto lower = co_await hop.dial_tcp(tcp_to(naive_port), {});
  if (!lower) throw std::runtime_error("hop: " + lower.error().to_string());
  auto t = co_await a.connect_over(std::move(*lower), tcp_to(echo_port), {});
  if (!t) throw std::runtime_error("connect_over: " + t.error().to_string());
  const std::string data = pattern(50000, seed);
  EXPECT_EQ(co_await echo(**t, data, 4096), data);
  co_return std::move(*t);
}

// UDP to the echo on `udp_port` over a fresh hop connection: one "ping".
inline Task<void> chained_udp_ping(NaiveAdapter& a, Socks5Adapter& hop, std::uint16_t naive_port,
                                   std::uint16_t udp_port) {
  auto lower = co_await hop.dial_tcp(tcp_to(naive_port), {});
  if (!lower) throw std::runtime_error("hop: " + lower.error().to_string());
  Metadata md;
  md.network = Network::Udp;
  md.destination_ip = IpAddr::v4(127, 0, 0, 1);
  md.destination_port = udp_port;
  auto pc = co_await a.connect_udp_over(std::move(*lower), md, {});
  if (!pc) throw std::runtime_error("connect_udp_over: " + pc.error().to_string());
  EXPECT_TRUE((co_await (*pc)->write_packet(bytes_of("ping"), SocketAddr(IpAddr::v4(127, 0, 0, 1), udp_port)))
                  .has_value());
  std::vector<std::uint8_t> buf(2048);
  auto r = co_await (*pc)->read_packet(ByteSpan(buf));
  if (!r) throw std::runtime_error("read_packet: " + r.error().to_string());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), r->len), "ping");
}

}  // namespace quarn::proxy_test
