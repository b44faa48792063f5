/*
 * Builds X.509 certificates in memory and serves one TLS connection with them. make_cert issues a
 * certificate, signed by a given issuer or by its own key, and TestPki::get calls it from the
 * roots downward, since each issuer must exist before what it signs. TlsTestServer takes its leaf,
 * key and intermediate from that shared set and runs the handshake on its own thread. TempDir
 * gives tests a place to write files such as the PEM text.
 */
#include "tests/transport/test_pki.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>
#include <string_view>

#include "tests/support/peer_process.h"

namespace quarn::transport::testing {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test pki: ") + what);
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// The context carries both certificates because "hash" reads the subject's public key and
// "keyid:always" reads the issuer's key identifier. The subject key must therefore be set before
// this is called.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so the local extension is still freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

TestCert make_cert(const CertOptions& o, const TestCert* issuer) {
  TestCert out;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key generation");
  // Ownership passes to `out` at once, so a later check that throws still frees the key.
  out.key.reset(key, EVP_PKEY_free);

  X509* x = X509_new();
  check(x != nullptr, "X509_new");
  out.cert.reset(x, X509_free);
  // The field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the DER integer needs no leading zero byte and fits in 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x), o.not_before_secs);
  X509_gmtime_adj(X509_getm_notAfter(x), o.not_after_secs);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(o.common_name.c_str()),
                             -1, -1, 0);
  // Without an issuer the certificate names and signs itself, so the subject name must be filled
  // in before it is copied as the issuer name.
  X509* issuer_cert = issuer ? issuer->cert.get() : x;
  EVP_PKEY* issuer_key = issuer ? issuer->key.get() : key;
  X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));

  add_ext(x, issuer_cert, NID_basic_constraints, o.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_ext(x, issuer_cert, NID_key_usage,
          o.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  add_ext(x, issuer_cert, NID_subject_key_identifier, "hash");
  if (issuer) add_ext(x, issuer_cert, NID_authority_key_identifier, "keyid:always");
  if (!o.ca) add_ext(x, issuer_cert, NID_ext_key_usage, o.client ? "clientAuth" : "serverAuth");
  if (!o.sans.empty()) {
    std::string list;
    for (const auto& s : o.sans) list += (list.empty() ? "" : ",") + s;
    add_ext(x, issuer_cert, NID_subject_alt_name, list);
  }
  // The signature covers names, dates, key and extensions, so it comes after all of them are set.
  check(X509_sign(x, issuer_key, EVP_sha256()) > 0, "sign");

  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  out.cert_pem = bio_text(b);
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = bio_text(b);
  BIO_free(b);

  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below.
  int len = i2d_X509(x, &der);
  check(len > 0, "der");
  out.der.assign(der, der + len);
  OPENSSL_free(der);
  unsigned int dlen = 0;
  X509_digest(x, EVP_sha256(), out.sha256.data(), &dlen);
  return out;
}

const TestPki& TestPki::get() {
  static const TestPki pki = [] {
    TestPki p;
    p.root = make_cert({.common_name = "quarn test root", .ca = true}, nullptr);
    p.intermediate = make_cert({.common_name = "quarn test intermediate", .ca = true}, &p.root);
    p.leaf = make_cert({.common_name = "localhost", .sans = {"DNS:localhost", "IP:127.0.0.1", "IP:::1"}},
                       &p.intermediate);
    // The validity window runs from ten days ago to one day ago.
    p.expired_leaf = make_cert({.common_name = "expired.invalid",
                                .sans = {"DNS:expired.invalid"},
                                .not_before_secs = -86400 * 10,
                                .not_after_secs = -86400},
                               &p.intermediate);
    // A separate self-signed root: the client certificate does not chain to `root`.
    p.client_ca = make_cert({.common_name = "quarn test client ca", .ca = true}, nullptr);
    p.client = make_cert({.common_name = "quarn test client", .client = true}, &p.client_ca);
    return p;
  }();
  return pki;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quarn-tls-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `tmpl` holds the real path afterwards.
  check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing a filesystem error out of the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  auto p = path_ / name;
  std::ofstream f(p, std::ios::binary);
  f << content;
  check(static_cast<bool>(f), "write file");
  return p.string();
}

TlsTestServer::TlsTestServer(Body body, bool tls12_only) {
  const TestPki& pki = TestPki::get();
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (tls12_only) SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_use_certificate(ctx_, pki.leaf.cert.get());
  // Sent along with the leaf so that a client trusting just the root can build the chain.
  SSL_CTX_add1_chain_cert(ctx_, pki.intermediate.cert.get());
  SSL_CTX_use_PrivateKey(ctx_, pki.leaf.key.get());
  SSL_CTX_set_num_tickets(ctx_, 0);

  listen_fd_ = test_support::bound_socket(SOCK_STREAM, port_);
  ::listen(listen_fd_, 1);

  // The socket is already listening, so a client may connect before this thread reaches accept.
  thread_ = std::thread([this, body = std::move(body)] {
    pollfd p{listen_fd_, POLLIN, 0};
    // Gives up after 10 seconds without a client, so the join in the destructor does not wait
    // forever.
    if (::poll(&p, 1, 10000) != 1) return;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    // `body` runs only after a successful handshake and must not throw, as an exception leaving a
    // thread function terminates the process.
    if (SSL_accept(ssl) == 1) body(ssl, fd);
    SSL_free(ssl);
    ::close(fd);
    ERR_clear_error();
  });
}

TlsTestServer::~TlsTestServer() {
  // Joined first because the thread still uses the listening socket and the context.
  thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(ctx_);
}

}  // namespace quarn::transport::testing
