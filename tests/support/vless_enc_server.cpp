/*
 * Accepts a client's connection, agrees keys with it and then passes data between it and a
 * plaintext backend. The acceptor hands a socket to serve(), which peels the relay layers in key
 * order, opens a sealed length and lets that length choose between resuming from a ticket and a
 * full key exchange. Both branches fill a Session, which relay() uses until one side ends. The
 * AEAD states count nonces, so blocks must be opened and sealed in exactly their wire order.
 * Connections share the ticket map, guarded by the mutex, and the atomic counters; a failed check
 * simply drops the connection.
 */
#include "tests/support/vless_enc_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include <blake3.h>
#include <openssl/rand.h>

#include "bench/blocking_io.h"
#include "common/base64.h"
#include "crypto/mlkem.h"
#include "proxy/vless_crypto.h"
#include "proxy/wireguard/crypto.h"
#include "tests/support/peer_process.h"

namespace quarn::test_support {

namespace {

namespace mlkem = crypto::mlkem768;
using vless_crypto::AeadState;
using vless_crypto::CtrState;
using Bytes = std::vector<std::uint8_t>;
using Iv = std::array<std::uint8_t, 16>;

using bench::read_exact;
using bench::write_all;

bool read_exact(int fd, Bytes& out, std::size_t n) {
  out.resize(n);
  return read_exact(fd, out.data(), n);
}

bool write_all(int fd, const Bytes& b) { return write_all(fd, b.data(), b.size()); }

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// The nonce steps before the open, so the call must be made once per block, in arrival order.
// Nullopt means the block did not authenticate.
std::optional<Bytes> open_next(AeadState& aead, const Bytes& sealed) {
  vless_crypto::increase_nonce(aead.nonce());
  auto r = aead.open_with_nonce(sealed, {}, aead.nonce());
  if (!r) return std::nullopt;
  return std::move(*r);
}

// A failed seal comes back as an empty block, not as an error.
Bytes seal_next(AeadState& aead, const Bytes& plain, const Bytes& aad = {}) {
  auto r = aead.seal(plain, aad);
  return r ? std::move(*r) : Bytes{};
}

// High byte first: 1232 becomes 04 D0, and the overload below turns these back into 1232.
Bytes be16(std::size_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }
std::size_t be16(const std::uint8_t* p) { return (std::size_t{p[0]} << 8) | p[1]; }

std::array<std::uint8_t, 32> blake3_256(const Bytes& data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  std::array<std::uint8_t, 32> out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

// The keys of one connection after its handshake.
struct Session {
  std::unique_ptr<AeadState> send;
  std::unique_ptr<AeadState> receive;
  // Both masks stay null unless the mode is "random"; relay() then sends and reads record headers
  // in the clear.
  std::unique_ptr<CtrState> send_mask;
  std::unique_ptr<CtrState> receive_mask;
};

// Records both ways between the client and the backend until either ends.
void relay(int client, int backend, Session& s) {
  Bytes buf(8192);
  pollfd p[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
  for (;;) {
    // Thirty seconds without traffic in either direction end the session, as a poll error does.
    if (::poll(p, 2, 30000) <= 0) return;
    if (p[0].revents != 0) {
      std::array<std::uint8_t, 5> h;
      if (!read_exact(client, h.data(), h.size())) {
        ::shutdown(backend, SHUT_WR);
        return;
      }
      const Bytes aad_masked(h.begin(), h.end());
      // The header is unmasked before anything reads it, because the length, the check below and
      // the additional data of the AEAD all use its plain form.
      if (s.receive_mask) s.receive_mask->apply(h);
      const std::size_t l = be16(h.data() + 3);
      // The length counts the 16-byte tag, so 17 is the smallest record that carries data.
      if (h[0] != 0x17 || h[1] != 3 || h[2] != 3 || l < 17 || l > 16640) return;
      Bytes body;
      if (!read_exact(client, body, l)) return;
      vless_crypto::increase_nonce(s.receive->nonce());
      auto plain = s.receive->open_with_nonce(body, h, s.receive->nonce());
      if (!plain || !write_all(backend, *plain)) return;
    }
    if (p[1].revents != 0) {
      const ssize_t n = ::recv(backend, buf.data(), buf.size(), 0);
      if (n <= 0) {
        ::shutdown(client, SHUT_WR);
        return;
      }
      Bytes h{0x17, 0x03, 0x03, 0, 0};
      // The length field includes the tag: 8192 bytes read, the most the buffer takes, give 8208,
      // or 20 10.
      const Bytes l = be16(static_cast<std::size_t>(n) + 16);
      h[3] = l[0];
      h[4] = l[1];
      // The body is sealed over the plain header, and only then is the header masked. In the other
      // order the client, which authenticates the unmasked header, could not open the record.
      const Bytes body = seal_next(*s.send, Bytes(buf.begin(), buf.begin() + n), h);
      if (s.send_mask) s.send_mask->apply(h);
      if (!write_all(client, h) || !write_all(client, body)) return;
    }
  }
}

}  // namespace

VlessEncServerKey VlessEncTestServer::x25519_key() {
  VlessEncServerKey k;
  const wg::Key priv = wg::x25519_generate();
  const wg::Key pub = wg::x25519_public(priv);
  std::copy(priv.begin(), priv.end(), k.x25519_private.begin());
  k.public_bytes.assign(pub.begin(), pub.end());
  return k;
}

VlessEncServerKey VlessEncTestServer::mlkem_key() {
  VlessEncServerKey k;
  k.mlkem = true;
  mlkem::Seed d, z;
  RAND_bytes(d.data(), 32);
  RAND_bytes(z.data(), 32);
  mlkem::EncapsKey ek;
  mlkem::DecapsKey dk;
  mlkem::keygen(d, z, ek, dk);
  k.mlkem_decaps.assign(dk.begin(), dk.end());
  k.public_bytes.assign(ek.begin(), ek.end());
  return k;
}

// Joins the parts with dots, which base64url never contains. An X25519 key adds 43 characters and
// an ML-KEM key 1579.
std::string VlessEncTestServer::client_value(const std::string& rtt, const std::string& padding) const {
  std::string v = "mlkem768x25519plus." + options_.mode + "." + rtt;
  for (const auto& k : options_.keys) v += "." + base64_url_encode_nopad(k.public_bytes);
  if (!padding.empty()) v += "." + padding;
  return v;
}

// options_ is declared before acceptor_, so it is filled in before a connection can reach serve().
VlessEncTestServer::VlessEncTestServer(VlessEncServerOptions options)
    : options_(std::move(options)), acceptor_([this](int fd) { serve(fd); }, "VLESS encryption test server") {}

VlessEncTestServer::~VlessEncTestServer() { acceptor_.stop(); }

// Running sessions go on, since they hold their own keys; only later resumptions are refused.
void VlessEncTestServer::restart() {
  std::lock_guard lock(mutex_);
  tickets_.clear();
}

void VlessEncTestServer::serve(int fd) {
  struct Closer {
    int backend = -1;
    ~Closer() {
      if (backend >= 0) ::close(backend);
    }
  } closer;
  const bool use_aes = vless_crypto::prefer_aes();
  const bool masked = options_.mode != "native";

  // The relay layers.
  Iv iv;
  if (!read_exact(fd, iv.data(), iv.size())) return;
  std::size_t hello_size = 16;
  std::optional<CtrState> chain;
  Bytes secret;
  for (std::size_t j = 0; j < options_.keys.size(); ++j) {
    const VlessEncServerKey& key = options_.keys[j];
    Bytes material;
    if (!read_exact(fd, material, key.mlkem ? mlkem::kCiphertextBytes : 32)) return;
    hello_size += material.size();
    // The chain outlives the loop turn that made it: its keystream first covers the 32-byte hash,
    // then goes on over the first 32 bytes of the next hop's material.
    if (chain) chain->apply(std::span(material).first(32));
    if (masked) CtrState(key.public_bytes, iv).apply(material);
    // Overwritten for each hop, so after the loop it holds the last hop's secret, which keys the
    // hello.
    secret.assign(32, 0);
    if (key.mlkem) {
      mlkem::SharedKey ss;
      if (!mlkem::decaps(key.mlkem_decaps, material, ss)) return;
      std::copy(ss.begin(), ss.end(), secret.begin());
    } else {
      wg::Key priv, pub, shared;
      std::copy(key.x25519_private.begin(), key.x25519_private.end(), priv.begin());
      std::copy(material.begin(), material.end(), pub.begin());
      if (!wg::x25519(priv, pub, shared)) return;
      std::copy(shared.begin(), shared.end(), secret.begin());
    }
    if (j + 1 < options_.keys.size()) {
      Bytes hash;
      if (!read_exact(fd, hash, 32)) return;
      hello_size += 32;
      chain.reset();
      chain.emplace(secret, iv);
      chain->apply(hash);
      // The client must name the next hop's public key by its BLAKE3 hash, or the connection ends
      // here.
      const auto expected = blake3_256(options_.keys[j + 1].public_bytes);
      if (!std::equal(hash.begin(), hash.end(), expected.begin(), expected.end())) return;
    }
  }
  AeadState hello(iv, secret, use_aes);
  Bytes sealed;
  // Two bytes of length and a 16-byte tag.
  if (!read_exact(fd, sealed, 18)) return;
  auto length = open_next(hello, sealed);
  if (!length || length->size() != 2) return;
  Session s;
  Bytes ck;
  // The value is the sealed size of what follows: 32 is a 16-byte ticket plus tag, 1232 is 1184
  // bytes of ML-KEM key, 32 of X25519 key and the tag.
  if (be16(length->data()) == 32) {
    // Resumption.
    Bytes sealed_ticket;
    if (!read_exact(fd, sealed_ticket, 32)) return;
    auto ticket = open_next(hello, sealed_ticket);
    if (!ticket) return;
    Bytes pfs;
    {
      std::lock_guard lock(mutex_);
      // Copied out under the lock, as restart() may clear the map meanwhile. The entry stays, so a
      // ticket can be used again.
      if (auto it = tickets_.find(*ticket); it != tickets_.end()) pfs = it->second;
    }
    const Bytes server_random = random_bytes(16);
    if (pfs.empty()) {
      // Unknown ticket: an answer the client cannot read.
      ++rejected_;
      Bytes noise = server_random;
      noise.insert(noise.end(), {0x00, 0x00, 0x00, 0x00, 0x00});
      write_all(fd, noise);
      // Read what the client still sends until it goes: closing on unread
      // bytes would reset the connection before the client read the answer.
      ::shutdown(fd, SHUT_WR);
      std::array<std::uint8_t, 4096> sink;
      while (::recv(fd, sink.data(), sink.size(), 0) > 0) {
      }
      return;
    }
    ++resumed_;
    // The stored 64 bytes are joined with this connection's own relay secret, in the same order as
    // in the full handshake.
    ck = pfs;
    ck.insert(ck.end(), secret.begin(), secret.end());
    s.receive = std::make_unique<AeadState>(sealed_ticket, ck, use_aes);
    s.send = std::make_unique<AeadState>(server_random, ck, use_aes);
    if (options_.mode == "random") {
      Iv r;
      std::copy(server_random.begin(), server_random.end(), r.begin());
      s.receive_mask = std::make_unique<CtrState>(ck, iv);
      s.send_mask = std::make_unique<CtrState>(ck, r);
    }
    if (!write_all(fd, server_random)) return;
  } else if (be16(length->data()) == 1232) {
    Bytes sealed_pfs;
    if (!read_exact(fd, sealed_pfs, 1232)) return;
    auto client_pfs = open_next(hello, sealed_pfs);
    if (!client_pfs || client_pfs->size() != 1216) return;
    if (!read_exact(fd, sealed, 18)) return;
    auto padding = open_next(hello, sealed);
    if (!padding || padding->size() != 2) return;
    Bytes pad;
    // The announced padding length includes the tag: 100 means 84 bytes of plaintext.
    if (!read_exact(fd, pad, be16(padding->data()))) return;
    if (!open_next(hello, pad)) return;
    // With one X25519 hop and 100 bytes of padding this makes 16 + 32 + 18 + 1232 + 18 + 100 =
    // 1416.
    hello_size += 18 + 1232 + 18 + pad.size();
    last_hello_ = hello_size;
    ++full_;
    // The server's half of the exchange.
    mlkem::Seed m;
    RAND_bytes(m.data(), 32);
    mlkem::Ciphertext ct;
    mlkem::SharedKey ss;
    if (!mlkem::encaps(std::span(*client_pfs).first(1184), m, ct, ss)) return;
    const wg::Key x_priv = wg::x25519_generate();
    const wg::Key x_pub = wg::x25519_public(x_priv);
    wg::Key peer, xs;
    std::copy(client_pfs->begin() + 1184, client_pfs->end(), peer.begin());
    if (!wg::x25519(x_priv, peer, xs)) return;
    Bytes reply(ct.begin(), ct.end());
    reply.insert(reply.end(), x_pub.begin(), x_pub.end());
    // The hello AEAD serves both directions, so the reply gets a nonce set apart from those that
    // open_next() stepped through for the client's blocks.
    hello.nonce().fill(0xFF);
    hello.nonce()[11] = 0xFE;
    const Bytes sealed_reply = seal_next(hello, reply);
    ck.assign(ss.begin(), ss.end());
    ck.insert(ck.end(), xs.begin(), xs.end());
    // Taken before the relay secret is appended: a resumption appends its own, and the keys would
    // not match if one were already inside.
    const Bytes pfs_key = ck;
    ck.insert(ck.end(), secret.begin(), secret.end());
    s.send = std::make_unique<AeadState>(reply, ck, use_aes);
    s.receive = std::make_unique<AeadState>(*client_pfs, ck, use_aes);
    // The lifetime leads the ticket, so 600 gives 02 58 and 14 random bytes. With a lifetime of 0
    // the ticket is still sent but not remembered.
    Bytes ticket = be16(options_.ticket_lifetime);
    const Bytes rest = random_bytes(14);
    ticket.insert(ticket.end(), rest.begin(), rest.end());
    if (options_.ticket_lifetime != 0) {
      std::lock_guard lock(mutex_);
      tickets_[ticket] = pfs_key;
    }
    // The sealed size, 16 to 271. A random byte of 4 gives 20: four zero bytes and the tag.
    const std::size_t server_padding = 16 + random_bytes(1)[0];
    Bytes out = sealed_reply;
    // A braced list is evaluated left to right, so the three seals take their nonces in the order
    // the blocks are sent.
    for (const Bytes& part : {seal_next(*s.send, ticket), seal_next(*s.send, be16(server_padding)),
                              seal_next(*s.send, Bytes(server_padding - 16, 0))}) {
      out.insert(out.end(), part.begin(), part.end());
    }
    if (options_.mode == "random") {
      Iv t;
      std::copy(ticket.begin(), ticket.end(), t.begin());
      s.receive_mask = std::make_unique<CtrState>(ck, iv);
      // The client learns the ticket only by opening the first block after the reply, so this mask
      // can start no earlier than the record headers.
      s.send_mask = std::make_unique<CtrState>(ck, t);
    }
    if (!write_all(fd, out)) return;
  } else {
    return;
  }
  closer.backend = connect_loopback(options_.backend_port);
  if (closer.backend < 0) return;
  relay(fd, closer.backend, s);
}

}  // namespace quarn::test_support
