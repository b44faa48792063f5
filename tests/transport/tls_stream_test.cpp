// End-to-end tests of the general TLS backend over loopback: against
// `openssl s_server` (tls_test_peers.h, certificates made at run time)
// and against a small in-process OpenSSL server for cases that need exact
// control of the peer (missing close_notify, raw bytes after a record).

#include "transport/tls_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/asio_glue.h"
#include "tests/transport/test_pki.h"
#include "tests/transport/tls_test_peers.h"
#include "transport/socket_conn.h"
#include "transport/tls_config.h"
#include "transport/tls_roots.h"

extern char** environ;

namespace quarn::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::TempDir;
using testing::TestCert;
using testing::TestPki;

// Writes to a peer that went away must fail, not kill the test process.
const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

template <class T>
T run(Task<T> task, std::chrono::seconds limit = 20s) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run_for(limit);
  if (fut.wait_for(0s) != std::future_status::ready) throw std::runtime_error("test task timed out");
  return fut.get();
}

using testing::SServer;
using testing::ServerOptions;
using testing::dial;

// The in-process TLS server lives in tests/transport/test_pki.h.
using InProcServer = testing::TlsTestServer;

// ---- Client helpers --------------------------------------------------------------------------

struct WireStats {
  std::size_t writes = 0;
  std::size_t bytes = 0;
  std::size_t flushes = 0;
};

// A ProxyConn around another one that counts what passes through it.
class RecordingConn final : public ProxyConn {
 public:
  RecordingConn(ConnPtr inner, WireStats* stats) : inner_(std::move(inner)), stats_(stats) {}
  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override { co_return co_await inner_->poll_read(buf); }
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override {
    auto n = co_await inner_->poll_write(data);
    if (n) {
      stats_->writes++;
      stats_->bytes += *n;
    }
    co_return n;
  }
  Task<IoResult<void>> poll_flush() override {
    stats_->flushes++;
    co_return co_await inner_->poll_flush();
  }
  Task<IoResult<void>> poll_shutdown() override { co_return co_await inner_->poll_shutdown(); }

 private:
  ConnPtr inner_;
  WireStats* stats_;
};

// A ProxyConn whose writes take a while, counting those in flight.
class SlowWriteConn final : public ProxyConn {
 public:
  SlowWriteConn(ConnPtr inner, std::shared_ptr<int> in_flight)
      : inner_(std::move(inner)), in_flight_(std::move(in_flight)) {}
  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override { co_return co_await inner_->poll_read(buf); }
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override {
    ++*in_flight_;
    asio::steady_timer delay(co_await asio::this_coro::executor, 30ms);
    co_await delay.async_wait(asio::as_tuple(asio::use_awaitable));
    auto n = co_await inner_->poll_write(data);
    --*in_flight_;
    co_return n;
  }
  Task<IoResult<void>> poll_shutdown() override { co_return co_await inner_->poll_shutdown(); }

 private:
  ConnPtr inner_;
  std::shared_ptr<int> in_flight_;
};

// `layer` and `stats` must outlive the connection attempt (and `stats` the
// connection).
Task<TResult<ConnPtr>> dial_tls(const TlsLayer& layer, std::uint16_t port, WireStats* stats = nullptr) {
  auto lower = co_await dial(port);
  if (!lower) co_return transport_fail(TransportError::io(lower.error()));
  ConnPtr conn = std::move(lower).value();
  if (stats) conn = std::make_unique<RecordingConn>(std::move(conn), stats);
  co_return co_await layer.connect(std::move(conn));
}

Task<IoResult<void>> write_all(ProxyConn& c, std::string_view text) {
  std::size_t off = 0;
  while (off < text.size()) {
    const ConstByteSpan rest(reinterpret_cast<const std::uint8_t*>(text.data()) + off, text.size() - off);
    auto n = co_await c.poll_write(rest);
    if (!n) co_return Unexpected<IoError>{n.error()};
    off += *n;
  }
  co_return co_await c.poll_flush();
}

// Reads until `stop` is seen (inclusive) or the stream ends.
Task<IoResult<std::string>> read_until(ProxyConn& c, char stop) {
  std::string out;
  std::array<std::uint8_t, 512> buf;
  for (;;) {
    const ByteSpan span(buf);
    auto n = co_await c.poll_read(span);
    if (!n) co_return Unexpected<IoError>{n.error()};
    if (*n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (out.find(stop) != std::string::npos) co_return out;
  }
}

Task<IoResult<std::string>> read_exact(ProxyConn& c, std::size_t want) {
  std::string out;
  std::vector<std::uint8_t> buf(want);
  while (out.size() < want) {
    const ByteSpan span(buf.data(), want - out.size());
    auto n = co_await c.poll_read(span);
    if (!n) co_return Unexpected<IoError>{n.error()};
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

TlsConfig trusting(std::string sni = "localhost") {
  TlsConfig c;
  c.sni = std::move(sni);
  c.additional_roots.push_back(TestPki::get().root.der);
  return c;
}

TlsLayer layer_of(const TlsConfig& c) {
  auto r = TlsLayer::create(c);
  if (!r) throw std::runtime_error("layer: " + r.error().to_string());
  return std::move(r).value();
}

GeneralTlsStream& tls_of(ConnPtr& c) { return dynamic_cast<GeneralTlsStream&>(*c); }

// One echo exchange with the reversing server; the outcome as text.
struct Exchange {
  std::string error;  // empty on success
  std::string reply;
  std::string alpn;
  std::string version;
  bool resumed = false;
};

Task<Exchange> exchange(TlsLayer layer, std::uint16_t port, std::string line) {
  Exchange ex;
  auto conn = co_await dial_tls(layer, port);
  if (!conn) {
    ex.error = conn.error().to_string();
    co_return ex;
  }
  auto& tls = tls_of(*conn);
  ex.alpn = tls.alpn_protocol();
  ex.version = tls.protocol_version();
  ex.resumed = tls.session_reused();
  auto w = co_await write_all(**conn, line);
  if (!w) {
    ex.error = "write: " + w.error().to_string();
    co_return ex;
  }
  auto r = co_await read_until(**conn, '\n');
  if (!r) {
    ex.error = "read: " + r.error().to_string();
    co_return ex;
  }
  ex.reply = *r;
  co_return ex;
}

// ---- Handshake and verification against s_server -----------------------------------------------

TEST(TlsStreamServer, HandshakeAndEcho) {
  SServer server;
  auto ex = run(exchange(layer_of(trusting()), server.port(), "hello world\n"));
  EXPECT_EQ(ex.error, "");
  EXPECT_EQ(ex.reply, "dlrow olleh\n");
  EXPECT_EQ(ex.version, "TLSv1.3");
  EXPECT_EQ(ex.alpn, "");
}

TEST(TlsStreamServer, LargeEcho) {
  SServer server;
  // Several records each way.
  std::string line;
  for (int i = 0; i < 6000; ++i) line += static_cast<char>('a' + i % 26);
  std::string expected(line.rbegin(), line.rend());
  auto ex = run(exchange(layer_of(trusting()), server.port(), line + "\n"));
  EXPECT_EQ(ex.error, "");
  EXPECT_EQ(ex.reply, expected + "\n");
}

TEST(TlsStreamServer, Tls12PrefersAes128) {
  SServer server(ServerOptions{.tls12_only = true});
  auto result = run([](std::uint16_t port) -> Task<std::string> {
    const TlsLayer layer = layer_of(trusting());
    auto conn = co_await dial_tls(layer, port);
    if (!conn) co_return conn.error().to_string();
    auto& tls = tls_of(*conn);
    auto w = co_await write_all(tls, "twelve\n");
    if (!w) co_return w.error().to_string();
    auto r = co_await read_until(tls, '\n');
    if (!r) co_return r.error().to_string();
    co_return tls.protocol_version() + " " + tls.cipher_name() + " " + *r;
  }(server.port()));
  EXPECT_EQ(result, "TLSv1.2 ECDHE-ECDSA-AES128-GCM-SHA256 evlewt\n");
}

TEST(TlsStreamServer, IpAddressServerName) {
  SServer server;
  auto ok = run(exchange(layer_of(trusting("127.0.0.1")), server.port(), "ab\n"));
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.reply, "ba\n");
  auto bad = run(exchange(layer_of(trusting("127.0.0.2")), server.port(), "ab\n"));
  EXPECT_EQ(bad.error, "tls handshake: certificate verify failed: IP address mismatch");
}

TEST(TlsStreamServer, AlpnNegotiation) {
  SServer server(ServerOptions{.alpn = "h2,http/1.1"});
  TlsConfig c = trusting();
  c.alpn = {"h2", "http/1.1"};
  auto h2 = run(exchange(layer_of(c), server.port(), "x\n"));
  EXPECT_EQ(h2.error, "");
  EXPECT_EQ(h2.alpn, "h2");
  c.alpn = {"http/1.1"};
  auto h1 = run(exchange(layer_of(c), server.port(), "x\n"));
  EXPECT_EQ(h1.error, "");
  EXPECT_EQ(h1.alpn, "http/1.1");
}

// The TLS side is reached through the interface, and the exporter gives the
// server's keying material.
TEST(TlsStreamServer, InterfaceFactsAndExporter) {
  SServer server(ServerOptions{.alpn = "h2", .keymat_label = "EXPORTER-quarn-test"});
  TlsConfig c = trusting();
  c.alpn = {"h2"};
  auto result = run([](std::uint16_t port, TlsConfig c) -> Task<std::string> {
    const TlsLayer layer = layer_of(c);
    auto conn = co_await dial_tls(layer, port);
    if (!conn) co_return conn.error().to_string();
    TlsStream* tls = as_tls_stream(**conn);
    if (!tls) co_return std::string("no TLS side");
    std::array<std::uint8_t, 32> km{};
    if (!tls->export_keying_material("EXPORTER-quarn-test", {}, km)) co_return std::string("exporter refused");
    std::string hex;
    for (std::uint8_t b : km) hex += fmt::format("{:02X}", b);
    co_return tls->alpn_protocol() + " " + tls->protocol_version() + " " + hex;
  }(server.port(), c));
  const std::string server_km = server.wait_for_line("Keying material: ");
  ASSERT_FALSE(server_km.empty());
  EXPECT_EQ(result, "h2 TLSv1.3 " + server_km);
}

TEST(TlsStreamServer, WrongHostNameRefused) {
  SServer server;
  auto ex = run(exchange(layer_of(trusting("other.example")), server.port(), "x\n"));
  EXPECT_EQ(ex.error, "tls handshake: certificate verify failed: hostname mismatch");
}

TEST(TlsStreamServer, UnknownCaRefused) {
  SServer server;
  TlsConfig c;
  c.sni = "localhost";
  auto ex = run(exchange(layer_of(c), server.port(), "x\n"));
  EXPECT_EQ(ex.error, "tls handshake: certificate verify failed: unable to get local issuer certificate");
}

TEST(TlsStreamServer, SkipVerifyAcceptsAnyCertificate) {
  SServer server(ServerOptions{.leaf = &TestPki::get().expired_leaf});
  TlsConfig c;
  c.sni = "not-the-name.example";
  c.skip_cert_verify = true;
  auto ex = run(exchange(layer_of(c), server.port(), "ok\n"));
  EXPECT_EQ(ex.error, "");
  EXPECT_EQ(ex.reply, "ko\n");
}

TEST(TlsStreamServer, PinOfLeafSkipsChainNameAndTime) {
  const TestPki& pki = TestPki::get();
  SServer server(ServerOptions{.leaf = &pki.expired_leaf});
  TlsConfig c;
  c.sni = "localhost";  // not the leaf's name
  c.pin = pki.expired_leaf.sha256;
  auto ex = run(exchange(layer_of(c), server.port(), "pin\n"));
  EXPECT_EQ(ex.error, "");
  EXPECT_EQ(ex.reply, "nip\n");
}

TEST(TlsStreamServer, PinOfIntermediateVerifiesTheLeafBelowIt) {
  const TestPki& pki = TestPki::get();
  SServer server;
  TlsConfig c;
  c.sni = "localhost";
  c.pin = pki.intermediate.sha256;
  auto ok = run(exchange(layer_of(c), server.port(), "ab\n"));
  EXPECT_EQ(ok.error, "");
  c.sni = "other.example";
  auto wrong_name = run(exchange(layer_of(c), server.port(), "ab\n"));
  EXPECT_EQ(wrong_name.error, "tls handshake: certificate verify failed: hostname mismatch");
}

TEST(TlsStreamServer, PinOfIntermediateStillChecksValidity) {
  const TestPki& pki = TestPki::get();
  SServer server(ServerOptions{.leaf = &pki.expired_leaf});
  TlsConfig c;
  c.sni = "expired.invalid";
  c.pin = pki.intermediate.sha256;
  auto ex = run(exchange(layer_of(c), server.port(), "ab\n"));
  EXPECT_EQ(ex.error, "tls handshake: certificate verify failed: certificate has expired");
}

TEST(TlsStreamServer, PinMismatchRefusedEvenWithSkipVerify) {
  const TestPki& pki = TestPki::get();
  SServer server;
  TlsConfig c = trusting();
  c.pin = pki.client.sha256;  // not in the server's chain
  auto ex = run(exchange(layer_of(c), server.port(), "ab\n"));
  EXPECT_EQ(ex.error, "tls handshake: server certificate SHA-256 fingerprint mismatch");
  c.skip_cert_verify = true;
  auto ex2 = run(exchange(layer_of(c), server.port(), "ab\n"));
  EXPECT_EQ(ex2.error, "tls handshake: server certificate SHA-256 fingerprint mismatch");
}

TEST(TlsStreamServer, ClientCertificateRequiredByServer) {
  const TestPki& pki = TestPki::get();
  SServer server(ServerOptions{.client_ca = &pki.client_ca});
  TlsConfig with = trusting();
  with.client_cert = ClientCertConfig{pki.client.cert_pem, pki.client.key_pem};
  auto ok = run(exchange(layer_of(with), server.port(), "cert\n"));
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.reply, "trec\n");

  // Without one, TLS 1.3 lets the client finish first; the server's alert
  // then fails the first read.
  auto refused = run(exchange(layer_of(trusting()), server.port(), "cert\n"));
  EXPECT_THAT(refused.error, HasSubstr("certificate required"));
}

TEST(TlsStreamServer, BuiltInRootsAndSessionResumption) {
  // A CA of its own, trusted through the built-in store, so the layer uses a
  // shared (cached) configuration with its session store.
  const TestCert root = testing::make_cert({.common_name = "quarn resumption root", .ca = true}, nullptr);
  const TestCert leaf = testing::make_cert({.common_name = "localhost", .sans = {"DNS:localhost"}}, &root);
  ASSERT_TRUE(add_test_root(root.der));
  SServer server(ServerOptions{.leaf = &leaf, .send_chain = false});

  TlsConfig c;
  c.sni = "localhost";
  c.alpn = {"x-resumption-test"};
  TlsLayer layer = layer_of(c);
  auto first = run(exchange(layer, server.port(), "one\n"));
  EXPECT_EQ(first.error, "");
  EXPECT_FALSE(first.resumed);
  auto second = run(exchange(layer, server.port(), "two\n"));
  EXPECT_EQ(second.error, "");
  EXPECT_EQ(second.reply, "owt\n");
  EXPECT_TRUE(second.resumed);
}

// ---- Stream behaviour against s_server -------------------------------------------------------

TEST(TlsStreamServer, CancelledReadLeavesTheStreamUsable) {
  using namespace asio::experimental::awaitable_operators;
  SServer server;
  const std::uint16_t port = server.port();
  auto result = run([](std::uint16_t port) -> Task<std::string> {
    const TlsLayer layer = layer_of(trusting());
    auto conn = co_await dial_tls(layer, port);
    if (!conn) co_return conn.error().to_string();
    std::array<std::uint8_t, 64> buf;
    const ByteSpan span(buf);
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, 100ms);
    auto read = (*conn)->poll_read(span);
    auto wait = timer.async_wait(asio::use_awaitable);
    auto race = std::move(read) || std::move(wait);
    auto winner = co_await std::move(race);
    if (winner.index() != 1) co_return std::string("read finished although the server sent nothing");
    auto w = co_await write_all(**conn, "cancel\n");
    if (!w) co_return "write: " + w.error().to_string();
    auto r = co_await read_until(**conn, '\n');
    if (!r) co_return "read: " + r.error().to_string();
    co_return *r;
  }(port));
  EXPECT_EQ(result, "lecnac\n");
}

TEST(TlsStreamServer, CloseNotifyEndsTheStreamCleanly) {
  SServer server;
  const std::uint16_t port = server.port();
  auto result = run([](std::uint16_t port) -> Task<std::string> {
    const TlsLayer layer = layer_of(trusting());
    auto conn = co_await dial_tls(layer, port);
    if (!conn) co_return conn.error().to_string();
    // The reversing server answers CLOSE with close_notify.
    auto w = co_await write_all(**conn, "CLOSE\n");
    if (!w) co_return "write: " + w.error().to_string();
    std::array<std::uint8_t, 256> buf;
    std::string got;
    for (;;) {
      const ByteSpan span(buf);
      auto n = co_await (*conn)->poll_read(span);
      if (!n) co_return "read: " + n.error().to_string();
      if (*n == 0) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    const ByteSpan span(buf);
    auto again = co_await (*conn)->poll_read(span);
    if (!again || *again != 0) co_return std::string("end of stream not repeated");
    auto s = co_await (*conn)->poll_shutdown();
    if (!s) co_return "shutdown: " + s.error().to_string();
    co_return "eof after [" + got + "]";
  }(port));
  EXPECT_THAT(result, ::testing::StartsWith("eof after ["));
}

TEST(TlsStreamServer, HandshakeEofWhenThePeerHangsUp) {
  auto result = run([]() -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = acceptor.local_endpoint().port();
    auto hang_up = [](tcp::acceptor& a) -> Task<void> {
      auto [ec, sock] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
      if (!ec) sock.close();
    };
    auto server = hang_up(acceptor);
    asio::co_spawn(ex, std::move(server), asio::detached);
    const TlsLayer layer = layer_of(trusting());
    auto conn = co_await dial_tls(layer, port);
    co_return conn ? std::string("connected") : conn.error().to_string();
  }());
  EXPECT_EQ(result, "tls handshake: tls handshake eof");
}

TEST(TlsStreamServer, HandshakeOverAPlainTextPeerFails) {
  // A peer that answers with plain text instead of a ServerHello.
  auto result = run([]() -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = acceptor.local_endpoint().port();
    auto talk = [](tcp::acceptor& a) -> Task<void> {
      auto [ec, sock] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      static const char kReply[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
      const asio::const_buffer reply(kReply, sizeof kReply - 1);
      co_await sock.async_write_some(reply, asio::as_tuple(asio::use_awaitable));
      std::array<char, 1024> sink;
      const asio::mutable_buffer in(sink.data(), sink.size());
      co_await sock.async_read_some(in, asio::as_tuple(asio::use_awaitable));
    };
    auto server = talk(acceptor);
    asio::co_spawn(ex, std::move(server), asio::detached);
    const TlsLayer layer = layer_of(trusting());
    auto conn = co_await dial_tls(layer, port);
    co_return conn ? std::string("connected") : conn.error().to_string();
  }());
  EXPECT_THAT(result, ::testing::StartsWith("tls handshake: "));
  EXPECT_NE(result, "tls handshake: tls handshake eof");
}

// ---- Exact peer behaviour (in-process server) -------------------------------------------------

std::string ssl_read_all(SSL* ssl, int* last_error) {
  std::string got;
  char buf[4096];
  for (;;) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    *last_error = SSL_get_error(ssl, n);
    return got;
  }
}

TEST(TlsStreamPeer, EndWithoutCloseNotifyIsUnexpectedEof) {
  InProcServer server([](SSL* ssl, int fd) {
    SSL_write(ssl, "hi", 2);
    ::shutdown(fd, SHUT_RDWR);  // no close_notify
  });
  const std::uint16_t port = server.port();
  auto result = run([](std::uint16_t port) -> Task<std::string> {
    const TlsLayer layer = layer_of(trusting());
    auto conn = co_await dial_tls(layer, port);
    if (!conn) co_return conn.error().to_string();
    auto first = co_await read_exact(**conn, 2);
    if (!first) co_return "first read: " + first.error().to_string();
    std::array<std::uint8_t, 16> buf;
    const ByteSpan span(buf);
    auto next = co_await (*conn)->poll_read(span);
    if (next) co_return *first + " then " + std::to_string(*next) + " bytes";
    co_return *first + " then " + std::string(io_error_kind_name(next.error().kind()));
  }(port));
  EXPECT_EQ(result, "hi then UnexpectedEof");
}

TEST(TlsStreamPeer, ShutdownSendsCloseNotify) {
  std::promise<std::pair<std::string, int>> seen;
  auto seen_future = seen.get_future();
  InProcServer server([&seen](SSL* ssl, int) {
    int err = 0;
    std::string got = ssl_read_all(ssl, &err);
    seen.set_value({got, err});
  });
  const std::uint16_t port = server.port();
  auto result = run([](std::uint16_t port) -> Task<std::string> {
    const TlsLayer layer = layer_of(trusting());
    auto conn = co_await dial_tls(layer, port);
    if (!conn) co_return conn.error().to_string();
    auto w = co_await write_all(**conn, "bye");
    if (!w) co_return w.error().to_string();
    auto s = co_await (*conn)->poll_shutdown();
    if (!s) co_return s.error().to_string();
    auto again = co_await (*conn)->poll_shutdown();  // a second shutdown is harmless
    if (!again) co_return "second: " + again.error().to_string();
    co_return std::string("ok");
  }(port));
  EXPECT_EQ(result, "ok");
  ASSERT_EQ(seen_future.wait_for(10s), std::future_status::ready);
  auto [got, err] = seen_future.get();
  EXPECT_EQ(got, "bye");
  EXPECT_EQ(err, SSL_ERROR_ZERO_RETURN);
}

TEST(TlsStreamPeer, FullRecordWritesGatherSmallWritesUntilFlush) {
  std::promise<std::string> seen;
  auto seen_future = seen.get_future();
  InProcServer server([&seen](SSL* ssl, int) {
    int err = 0;
    seen.set_value(ssl_read_all(ssl, &err));
  });
  const std::uint16_t port = server.port();
  auto stats = std::make_shared<WireStats>();
  std::string big(60000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('A' + i % 23);
  auto result = run([](std::uint16_t port, std::shared_ptr<WireStats> stats, std::string big) -> Task<std::string> {
    const TlsLayer layer = layer_of(trusting());
    auto conn = co_await dial_tls(layer, port, stats.get());
    if (!conn) co_return conn.error().to_string();
    auto& tls = tls_of(*conn);
    std::ostringstream log;
    const ConstByteSpan all(reinterpret_cast<const std::uint8_t*>(big.data()), big.size());
    auto n1 = co_await tls.poll_write(all);
    log << "w1=" << (n1 ? *n1 : 0) << " coalescing=" << tls.coalescing();
    const std::size_t bytes_after_record = stats->bytes;

    const ConstByteSpan small = all.subspan(16384, 100);
    auto n2 = co_await tls.poll_write(small);
    log << " w2=" << (n2 ? *n2 : 0) << " staged=" << tls.staged_size()
        << " wire_grew=" << (stats->bytes != bytes_after_record);

    auto f = co_await tls.poll_flush();
    log << " flushed=" << bool(f) << " staged=" << tls.staged_size() << " coalescing=" << tls.coalescing()
        << " wire_grew=" << (stats->bytes != bytes_after_record);

    const std::size_t before_direct = stats->bytes;
    const ConstByteSpan small2 = all.subspan(16484, 50);
    auto n3 = co_await tls.poll_write(small2);
    log << " w3=" << (n3 ? *n3 : 0) << " direct=" << (stats->bytes != before_direct);

    // Fill the staging area exactly: after another full record, 16,384
    // bytes of small writes go out as soon as they are gathered.
    const ConstByteSpan rec = all.subspan(16534, 16384);
    auto n4 = co_await tls.poll_write(rec);
    std::size_t gathered = 0;
    while (gathered < 16384) {
      const ConstByteSpan chunk = all.subspan(16534 + 16384 + gathered, std::min<std::size_t>(1000, 16384 - gathered));
      auto n = co_await tls.poll_write(chunk);
      if (!n) co_return "gather: " + n.error().to_string();
      gathered += *n;
    }
    log << " w4=" << (n4 ? *n4 : 0) << " staged_after_fill=" << tls.staged_size();
    auto s = co_await tls.poll_shutdown();
    log << " shutdown=" << bool(s);
    co_return log.str();
  }(port, stats, big));
  EXPECT_EQ(result,
            "w1=16384 coalescing=1 w2=100 staged=100 wire_grew=0 flushed=1 staged=0 coalescing=0 wire_grew=1 "
            "w3=50 direct=1 w4=16384 staged_after_fill=0 shutdown=1");
  ASSERT_EQ(seen_future.wait_for(10s), std::future_status::ready);
  const std::string got = seen_future.get();
  EXPECT_EQ(got.size(), 16384u + 100 + 50 + 16384 + 16384);
  EXPECT_EQ(got, big.substr(0, got.size()));
}

TEST(TlsStreamPeer, ConcurrentReadAndWriteWithKeyUpdates) {
  // A relay reads and writes one stream at the same time. The peer echoes
  // and keeps asking for key updates, so records produced on the read side
  // interleave with the writer's; any misordering breaks the connection.
  InProcServer server([](SSL* ssl, int) {
    char buf[4096];
    int count = 0;
    for (;;) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      if (++count % 7 == 0) SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
      if (SSL_write(ssl, buf, n) <= 0) break;
    }
    SSL_shutdown(ssl);
  });
  std::string sent;
  for (int i = 0; i < 300 * 997; ++i) sent.push_back(static_cast<char>('a' + (i * 7) % 26));
  auto result = run([](std::uint16_t port, std::string sent) -> Task<std::string> {
    using namespace asio::experimental::awaitable_operators;
    const TlsLayer layer = layer_of(trusting());
    auto conn = co_await dial_tls(layer, port);
    if (!conn) co_return conn.error().to_string();
    ProxyConn& tls = **conn;
    auto writer = [](ProxyConn& c, const std::string& data) -> Task<std::string> {
      for (std::size_t off = 0; off < data.size(); off += 997) {
        const std::string_view chunk = std::string_view(data).substr(off, 997);
        auto w = co_await write_all(c, chunk);
        if (!w) co_return "write: " + w.error().to_string();
      }
      auto s = co_await c.poll_shutdown();
      co_return s ? std::string("ok") : "shutdown: " + s.error().to_string();
    };
    auto reader = [](ProxyConn& c) -> Task<std::string> {
      std::string got;
      std::array<std::uint8_t, 3000> buf;
      for (;;) {
        const ByteSpan span(buf);
        auto n = co_await c.poll_read(span);
        if (!n) co_return "read: " + n.error().to_string();
        if (*n == 0) co_return got;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
    };
    auto w = writer(tls, sent);
    auto r = reader(tls);
    auto both = std::move(w) && std::move(r);
    auto [write_result, echoed] = co_await std::move(both);
    if (write_result != "ok") co_return write_result;
    if (echoed != sent) co_return "echo differs: " + std::to_string(echoed.size()) + " bytes";
    co_return std::string("ok");
  }(server.port(), sent));
  EXPECT_EQ(result, "ok");
}

TEST(TlsStreamPeer, WriterQueuesBehindRecordsMadeWhileReading) {
  // A TLS 1.2 peer asks for renegotiation; the client refuses with a warning
  // alert produced inside a read, which the reader sends through a slow
  // lower stream. A write arriving meanwhile must wait and go out after it.
  std::promise<std::string> seen;
  auto seen_future = seen.get_future();
  InProcServer server(
      [&seen](SSL* ssl, int fd) {
        char buf[64];
        if (SSL_read(ssl, buf, sizeof buf) <= 0) return;  // "go"
        SSL_renegotiate(ssl);
        SSL_do_handshake(ssl);  // sends HelloRequest
        SSL_write(ssl, "ping", 4);
        // Read the next two records raw and report their content types.
        std::string raw;
        std::string types;
        int records = 0;
        char c;
        while (records < 2 && ::recv(fd, &c, 1, 0) == 1) {
          raw.push_back(c);
          if (raw.size() >= 5) {
            const std::size_t len = (std::size_t(std::uint8_t(raw[3])) << 8) | std::uint8_t(raw[4]);
            if (raw.size() == 5 + len) {
              types += std::to_string(int(std::uint8_t(raw[0]))) + ",";
              raw.clear();
              ++records;
            }
          }
        }
        seen.set_value(types);
      },
      /*tls12_only=*/true);
  auto result = run([](std::uint16_t port) -> Task<std::string> {
    using namespace asio::experimental::awaitable_operators;
    auto lower = co_await dial(port);
    if (!lower) co_return lower.error().to_string();
    auto in_flight = std::make_shared<int>(0);
    ConnPtr slow = std::make_unique<SlowWriteConn>(std::move(lower).value(), in_flight);
    auto layer = layer_of(trusting());
    auto conn = co_await layer.connect(std::move(slow));
    if (!conn) co_return conn.error().to_string();
    ProxyConn& tls = **conn;
    auto go = co_await write_all(tls, "go");
    if (!go) co_return go.error().to_string();
    auto reader = [](ProxyConn& c) -> Task<std::string> {
      auto r = co_await read_exact(c, 4);
      co_return r ? *r : r.error().to_string();
    };
    auto writer = [](ProxyConn& c, std::shared_ptr<int> in_flight) -> Task<std::string> {
      auto ex = co_await asio::this_coro::executor;
      for (int i = 0; i < 2000 && *in_flight == 0; ++i) {
        asio::steady_timer tick(ex, 1ms);
        co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      const bool overlapped = *in_flight > 0;
      auto w = co_await write_all(c, "pong");
      if (!w) co_return w.error().to_string();
      co_return overlapped ? std::string("ok") : std::string("no overlap");
    };
    auto r = reader(tls);
    auto w = writer(tls, in_flight);
    auto both = std::move(r) && std::move(w);
    auto [ping, wrote] = co_await std::move(both);
    co_return ping + " " + wrote;
  }(server.port()));
  EXPECT_EQ(result, "ping ok");
  ASSERT_EQ(seen_future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(seen_future.get(), "21,23,");  // the alert, then the write
}

TEST(TlsStreamPeer, RawReadPassthroughKeepsDecryptedBytes) {
  InProcServer server([](SSL* ssl, int fd) {
    std::string record(10000, 'p');
    record[0] = 'P';
    // The record and the raw bytes after it leave in one segment, so the
    // client reads both at once and must not let the engine take the raw ones.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    SSL_write(ssl, record.data(), static_cast<int>(record.size()));
    // Then bytes outside TLS, straight on the socket.
    ::send(fd, "RAW!", 4, MSG_NOSIGNAL);
    int off = 0;
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    char sink[16];
    ::recv(fd, sink, sizeof sink, 0);  // wait for the client to finish
  });
  const std::uint16_t port = server.port();
  auto result = run([](std::uint16_t port) -> Task<std::string> {
    const TlsLayer layer = layer_of(trusting());
    auto conn = co_await dial_tls(layer, port);
    if (!conn) co_return conn.error().to_string();
    auto first = co_await read_exact(**conn, 1);
    if (!first) co_return first.error().to_string();
    if (!enable_raw_read_passthrough(**conn)) co_return std::string("switch refused");
    auto rest = co_await read_exact(**conn, 9999);
    if (!rest) co_return rest.error().to_string();
    auto raw = co_await read_exact(**conn, 4);
    if (!raw) co_return raw.error().to_string();
    const bool all_p = rest->find_first_not_of('p') == std::string::npos;
    (*conn).reset();  // closes; the server thread ends
    co_return *first + " " + std::to_string(rest->size()) + (all_p ? " p" : " ?") + " " + *raw;
  }(port));
  EXPECT_EQ(result, "P 9999 p RAW!");
}

TEST(TlsStreamPeer, RawWriteShutdownSkipsCloseNotify) {
  std::promise<std::pair<std::string, int>> seen;
  auto seen_future = seen.get_future();
  InProcServer server([&seen](SSL* ssl, int fd) {
    char buf[64];
    const int n = SSL_read(ssl, buf, sizeof buf);
    std::string tls_part = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    std::string raw;
    char c;
    while (::recv(fd, &c, 1, 0) == 1) raw.push_back(c);
    seen.set_value({tls_part + "|" + raw, 0});
  });
  const std::uint16_t port = server.port();
  auto result = run([](std::uint16_t port) -> Task<std::string> {
    const TlsLayer layer = layer_of(trusting());
    auto conn = co_await dial_tls(layer, port);
    if (!conn) co_return conn.error().to_string();
    auto w = co_await write_all(**conn, "tls");
    if (!w) co_return w.error().to_string();
    if (!enable_raw_write_passthrough(**conn)) co_return std::string("switch refused");
    auto r = co_await write_all(**conn, "plain");
    if (!r) co_return r.error().to_string();
    auto s = co_await (*conn)->poll_shutdown();
    co_return s ? std::string("ok") : s.error().to_string();
  }(port));
  EXPECT_EQ(result, "ok");
  ASSERT_EQ(seen_future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(seen_future.get().first, "tls|plain");
}

TEST(TlsStreamPeer, RawSwitchRefusedForOtherStreams) {
  SServer server;
  const std::uint16_t port = server.port();
  auto result = run([](std::uint16_t port) -> Task<std::string> {
    auto plain = co_await dial(port);
    if (!plain) co_return plain.error().to_string();
    const bool r = enable_raw_read_passthrough(**plain);
    const bool w = enable_raw_write_passthrough(**plain);
    co_return std::string(r ? "r" : "-") + (w ? "w" : "-");
  }(port));
  EXPECT_EQ(result, "--");
}

TEST(TlsStreamPeer, TlsOverTlsThroughAWrappedStream) {
  // The outer TLS stream is the lower stream of the inner one, as when a TLS
  // outbound runs through another outbound's TLS connection.
  InProcServer server([](SSL* outer, int) {
    BIO* through_outer = BIO_new(BIO_f_ssl());
    BIO_set_ssl(through_outer, outer, BIO_NOCLOSE);
    SSL* inner = SSL_new(SSL_get_SSL_CTX(outer));
    SSL_set_bio(inner, through_outer, through_outer);
    if (SSL_accept(inner) == 1) {
      char buf[64];
      const int n = SSL_read(inner, buf, sizeof buf);
      if (n > 0) {
        std::string reply = "inner:" + std::string(buf, static_cast<std::size_t>(n));
        SSL_write(inner, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(inner);
      }
    }
    SSL_free(inner);
  });
  const std::uint16_t port = server.port();
  auto result = run([](std::uint16_t port) -> Task<std::string> {
    const TlsLayer layer = layer_of(trusting());
    auto outer = co_await dial_tls(layer, port);
    if (!outer) co_return "outer: " + outer.error().to_string();
    auto inner_layer = layer_of(trusting("127.0.0.1"));
    auto inner = co_await inner_layer.connect(std::move(outer).value());
    if (!inner) co_return "inner: " + inner.error().to_string();
    auto w = co_await write_all(**inner, "hello");
    if (!w) co_return "write: " + w.error().to_string();
    auto r = co_await read_until(**inner, '\n');  // until close_notify
    if (!r) co_return "read: " + r.error().to_string();
    co_return *r;
  }(port));
  EXPECT_EQ(result, "inner:hello");
}

}  // namespace
}  // namespace quarn::transport
