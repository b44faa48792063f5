#pragma once
// A VLESS encryption server for the tests, written from the wire format and
// sharing only the primitives (key derivation, AEAD, keystream, ML-KEM-768,
// X25519) with the client. It runs the server side of the handshake (both
// round-trip modes, every relay layer, the three masking modes), hands out
// tickets, and relays the records' plaintext to a backend (v2ray's plain
// VLESS inbound). `restart()` forgets every ticket, as a restarted server
// would: a 0-RTT client then gets a random answer it cannot parse.
// Blocking sockets, one thread per connection.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopback_acceptor.h"

namespace quarn::test_support {

struct VlessEncServerKey {
  bool mlkem = false;
  std::array<std::uint8_t, 32> x25519_private{};
  std::vector<std::uint8_t> mlkem_decaps;  // 2,400 bytes
  std::vector<std::uint8_t> public_bytes;  // 32 or 1,184 bytes, as the client writes it
};

struct VlessEncServerOptions {
  std::vector<VlessEncServerKey> keys;  // first hop first
  std::string mode = "native";          // native, xorpub or random
  std::uint16_t ticket_lifetime = 600;  // seconds; 0 grants no ticket
  std::uint16_t backend_port = 0;
};

class VlessEncTestServer {
 public:
  explicit VlessEncTestServer(VlessEncServerOptions options);
  ~VlessEncTestServer();
  VlessEncTestServer(const VlessEncTestServer&) = delete;
  VlessEncTestServer& operator=(const VlessEncTestServer&) = delete;

  static VlessEncServerKey x25519_key();
  static VlessEncServerKey mlkem_key();

  std::uint16_t port() const noexcept { return acceptor_.port(); }
  // The client's `encryption` value for these keys.
  std::string client_value(const std::string& rtt, const std::string& padding = "") const;
  // Forgets every ticket handed out.
  void restart();

  std::size_t full_handshakes() const noexcept { return full_.load(); }
  std::size_t resumed() const noexcept { return resumed_.load(); }
  std::size_t rejected() const noexcept { return rejected_.load(); }
  // Hello bytes of the last full handshake before the server's reply
  // (IV, relays, sealed key exchange, sealed padding).
  std::size_t last_hello_size() const noexcept { return last_hello_.load(); }

 private:
  void serve(int fd);

  VlessEncServerOptions options_;
  std::atomic<std::size_t> full_{0};
  std::atomic<std::size_t> resumed_{0};
  std::atomic<std::size_t> rejected_{0};
  std::atomic<std::size_t> last_hello_{0};
  std::mutex mutex_;
  std::map<std::vector<std::uint8_t>, std::vector<std::uint8_t>> tickets_;  // ticket -> PFS key
  LoopbackAcceptor acceptor_;  // last: it stops before the rest goes
};

}  // namespace quarn::test_support
