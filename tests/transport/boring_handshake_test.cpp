// Handshakes no bookworm peer can give, against servers on our own
// BoringSSL. The X25519MLKEM768 key share of our patch, client and server
// side, on a pair of in-memory connections: the ClientHello's key_share
// holds the hybrid share (1,216 bytes: the ML-KEM-768 key, then X25519) and
// an X25519 share, and both ends agree on group 0x11ec. Brotli certificate
// compression (RFC 8879, algorithm 2): the chrome profile offers it and
// accepts a server's compressed chain. Compiled against the prefixed
// BoringSSL headers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <brotli/encode.h>

#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/nid.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/proxy.h"
#include "tests/support/boring_cert.h"
#include "tests/support/run_task.h"
#include "tests/support/peer_process.h"
#include "transport/socket_conn.h"
#include "transport/boring_internal.h"
#include "transport/tls_config.h"

namespace quarn::transport::boring {
namespace {

std::pair<bssl::UniquePtr<X509>, bssl::UniquePtr<EVP_PKEY>> self_signed() {
  return test_support::boring_self_signed("hybrid.test");
}

// Extension type -> body of the ClientHello in one handshake message.
std::map<std::uint16_t, std::vector<std::uint8_t>> client_hello_extensions(const std::vector<std::uint8_t>& msg) {
  std::map<std::uint16_t, std::vector<std::uint8_t>> out;
  CBS cbs, body, random, session, suites, methods, exts;
  CBS_init(&cbs, msg.data(), msg.size());
  std::uint8_t type;
  std::uint16_t version;
  if (!CBS_get_u8(&cbs, &type) || type != 1 || !CBS_get_u24_length_prefixed(&cbs, &body) ||
      !CBS_get_u16(&body, &version) || !CBS_get_bytes(&body, &random, 32) ||
      !CBS_get_u8_length_prefixed(&body, &session) || !CBS_get_u16_length_prefixed(&body, &suites) ||
      !CBS_get_u8_length_prefixed(&body, &methods) || !CBS_get_u16_length_prefixed(&body, &exts)) {
    return out;
  }
  while (CBS_len(&exts) > 0) {
    std::uint16_t ext_type;
    CBS ext;
    if (!CBS_get_u16(&exts, &ext_type) || !CBS_get_u16_length_prefixed(&exts, &ext)) return {};
    out[ext_type] = std::vector<std::uint8_t>(CBS_data(&ext), CBS_data(&ext) + CBS_len(&ext));
  }
  return out;
}

struct Captured {
  std::vector<std::uint8_t> client_hello;
};

void capture(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*, void* arg) {
  auto* c = static_cast<Captured*>(arg);
  const auto* p = static_cast<const std::uint8_t*>(buf);
  if (write_p == 1 && content_type == SSL3_RT_HANDSHAKE && len > 0 && p[0] == 1 && c->client_hello.empty()) {
    c->client_hello.assign(p, p + len);
  }
}

// Runs both ends over a BIO pair until both finish or one fails.
bool handshake(SSL* client, SSL* server) {
  bool client_done = false, server_done = false;
  for (int round = 0; round < 50 && !(client_done && server_done); ++round) {
    if (!client_done) {
      const int r = SSL_do_handshake(client);
      if (r == 1) client_done = true;
      else if (SSL_get_error(client, r) != SSL_ERROR_WANT_READ) return false;
    }
    if (!server_done) {
      const int r = SSL_do_handshake(server);
      if (r == 1) server_done = true;
      else if (SSL_get_error(server, r) != SSL_ERROR_WANT_READ) return false;
    }
  }
  return client_done && server_done;
}

// A server with the hybrid group first and a client with `client_groups`,
// joined by a BIO pair; the client's first ClientHello is captured.
struct Pair {
  bssl::UniquePtr<SSL_CTX> server_ctx, client_ctx;
  bssl::UniquePtr<SSL> server, client;
  Captured captured;

  explicit Pair(const char* client_groups) {
    auto [cert, key] = self_signed();
    server_ctx.reset(SSL_CTX_new(TLS_method()));
    SSL_CTX_use_certificate(server_ctx.get(), cert.get());
    SSL_CTX_use_PrivateKey(server_ctx.get(), key.get());
    EXPECT_EQ(SSL_CTX_set1_curves_list(server_ctx.get(), "X25519MLKEM768:X25519"), 1) << take_error();
    client_ctx.reset(SSL_CTX_new(TLS_method()));
    EXPECT_EQ(SSL_CTX_set1_curves_list(client_ctx.get(), client_groups), 1) << take_error();
    SSL_CTX_set_msg_callback(client_ctx.get(), &capture);
    SSL_CTX_set_msg_callback_arg(client_ctx.get(), &captured);
    client.reset(SSL_new(client_ctx.get()));
    server.reset(SSL_new(server_ctx.get()));
    BIO* a = nullptr;
    BIO* b = nullptr;
    EXPECT_EQ(BIO_new_bio_pair(&a, 0, &b, 0), 1);
    SSL_set_bio(client.get(), a, a);
    SSL_set_bio(server.get(), b, b);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());
  }
};

TEST(HybridKeyShare, X25519MLKEM768BothSides) {
  Pair p("X25519MLKEM768:X25519:P-256");
  ASSERT_TRUE(handshake(p.client.get(), p.server.get())) << take_error();
  EXPECT_EQ(SSL_get_curve_id(p.client.get()), 0x11ec);
  EXPECT_EQ(SSL_get_curve_id(p.server.get()), 0x11ec);
  EXPECT_STREQ(SSL_get_curve_name(SSL_get_curve_id(p.client.get())), "X25519MLKEM768");

  // key_share (51): the hybrid share first, then X25519.
  auto exts = client_hello_extensions(p.captured.client_hello);
  ASSERT_TRUE(exts.count(51));
  CBS shares, list;
  CBS_init(&shares, exts[51].data(), exts[51].size());
  ASSERT_TRUE(CBS_get_u16_length_prefixed(&shares, &list));
  std::vector<std::pair<std::uint16_t, std::size_t>> got;
  while (CBS_len(&list) > 0) {
    std::uint16_t group;
    CBS share;
    ASSERT_TRUE(CBS_get_u16(&list, &group) && CBS_get_u16_length_prefixed(&list, &share));
    got.emplace_back(group, CBS_len(&share));
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::uint16_t, std::size_t>>{{0x11ec, 1216}, {0x001d, 32}}));

  // Application data crosses with the agreed keys.
  const char msg[] = "hybrid";
  ASSERT_EQ(SSL_write(p.client.get(), msg, sizeof msg), static_cast<int>(sizeof msg));
  char in[16] = {};
  ASSERT_EQ(SSL_read(p.server.get(), in, sizeof in), static_cast<int>(sizeof msg));
  EXPECT_STREQ(in, msg);
}

TEST(HybridKeyShare, ClientWithoutTheHybridGroupGetsX25519) {
  Pair p("X25519");
  ASSERT_TRUE(handshake(p.client.get(), p.server.get())) << take_error();
  EXPECT_EQ(SSL_get_curve_id(p.client.get()), 0x001d);
}

std::atomic<int> g_compressions{0};

int brotli_compress(SSL*, CBB* out, const std::uint8_t* in, std::size_t in_len) {
  std::vector<std::uint8_t> buf(BrotliEncoderMaxCompressedSize(in_len) + 64);
  std::size_t n = buf.size();
  if (BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in_len, in, &n,
                            buf.data()) != BROTLI_TRUE) {
    return 0;
  }
  ++g_compressions;
  return CBB_add_bytes(out, buf.data(), n);
}

// A one-connection TLS 1.3 echo server on a thread: reverses one line.
class BrotliServer {
 public:
  BrotliServer() {
    auto [cert, key] = self_signed();
    ctx_.reset(SSL_CTX_new(TLS_method()));
    SSL_CTX_use_certificate(ctx_.get(), cert.get());
    SSL_CTX_use_PrivateKey(ctx_.get(), key.get());
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_3_VERSION);
    SSL_CTX_add_cert_compression_alg(ctx_.get(), 2, &brotli_compress, nullptr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 4);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~BrotliServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    bssl::UniquePtr<SSL> ssl(SSL_new(ctx_.get()));
    SSL_set_fd(ssl.get(), c);
    if (SSL_accept(ssl.get()) == 1) {
      char line[256];
      const int n = SSL_read(ssl.get(), line, sizeof line);
      if (n > 0) {
        std::string s(line, static_cast<std::size_t>(n));
        std::reverse(s.begin(), s.end() - 1);
        SSL_write(ssl.get(), s.data(), static_cast<int>(s.size()));
        SSL_shutdown(ssl.get());
      }
    }
    ::close(c);
  }

  bssl::UniquePtr<SSL_CTX> ctx_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

Task<std::string> exchange(std::uint16_t port) {
  TlsConfig c;
  c.sni = "brotli.test";
  c.fingerprint = "chrome";
  c.skip_cert_verify = true;
  auto layer = TlsLayer::create(c);
  if (!layer) co_return layer.error().to_string();
  const int fd = test_support::connect_loopback(port);
  if (fd < 0) co_return std::string("connect failed");
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::ip::tcp::socket sock(ex, boost::asio::ip::tcp::v4(), fd);
  auto conn = co_await layer->connect(make_socket_conn(std::move(sock)));
  if (!conn) co_return conn.error().to_string();
  const std::string line = "brotli\n";
  auto w = co_await write_all(**conn, ConstByteSpan(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  if (!w) co_return w.error().to_string();
  std::array<std::uint8_t, 64> buf;
  auto n = co_await (*conn)->poll_read(buf);
  if (!n) co_return n.error().to_string();
  co_return std::string(reinterpret_cast<const char*>(buf.data()), *n);
}

TEST(BoringBrotli, CompressedCertificateAccepted) {
  BrotliServer server;
  const int before = g_compressions.load();
  EXPECT_EQ(test_support::run(exchange(server.port())), "iltorb\n");
  EXPECT_EQ(g_compressions.load(), before + 1);
}

}  // namespace
}  // namespace quarn::transport::boring
