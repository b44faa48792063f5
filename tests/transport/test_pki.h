#pragma once
// Throwaway certificates for the TLS tests: CAs, intermediates, server and
// client leaves with EC P-256 keys, made with the OpenSSL APIs at run time.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace quarn::transport::testing {

struct TestCert {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::string cert_pem;
  std::string key_pem;  // PKCS #8
  std::vector<std::uint8_t> der;
  std::array<std::uint8_t, 32> sha256{};
};

struct CertOptions {
  std::string common_name{};
  std::vector<std::string> sans{};  // "DNS:localhost", "IP:127.0.0.1"
  bool ca = false;
  long not_before_secs = -3600;     // relative to now
  long not_after_secs = 86400 * 7;  // relative to now
  bool client = false;              // extended key usage clientAuth instead of serverAuth
};

// Self-signed when `issuer` is null.
TestCert make_cert(const CertOptions& options, const TestCert* issuer);

// A root CA, an intermediate CA below it, and leaves below the intermediate.
struct TestPki {
  TestCert root;
  TestCert intermediate;
  TestCert leaf;          // localhost, 127.0.0.1, ::1
  TestCert expired_leaf;  // expired, named "expired.invalid"
  TestCert client_ca;
  TestCert client;

  static const TestPki& get();  // made once per test process
};

// A temporary directory removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// Accepts one TLS connection on a loopback port in a thread and runs `body`
// on it with blocking OpenSSL calls; the server certificate is the test
// leaf with its intermediate.
class TlsTestServer {
 public:
  using Body = std::function<void(SSL*, int fd)>;

  explicit TlsTestServer(Body body, bool tls12_only = false);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace quarn::transport::testing
