// The native REALITY engine's pieces: the key schedule against RFC 8448's
// simple 1-RTT handshake, record protection, KeyUpdate, the fixed
// ClientHello layout and its seal, the readers of server bytes (the decoy's
// CertificateVerify against python3-cryptography's signatures), the
// ServerHello phase of the handshake and the stream after it, both over
// scripted server bytes.
// Compiled against the prefixed BoringSSL headers.
#include <gtest/gtest.h>

#include <openssl/curve25519.h>

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/run_command.h"
#include "tests/support/run_task.h"
#include "tests/support/scripted_conn.h"
#include "transport/reality_auth.h"
#include "transport/reality_tls.h"
#include "transport/tls_interface.h"

namespace quarn::transport::reality_native {
namespace {

std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

template <class A>
std::vector<std::uint8_t> bytes(const A& a) {
  return std::vector<std::uint8_t>(a.begin(), a.end());
}

// RFC 8448 section 3.
TEST(RealityNativeKeys, MatchTheSimpleOneRttTrace) {
  const auto shared = hex("8b d4 05 4f b5 5b 9d 63 fd fb ac f9 f0 4b 9f 0d 35 e6 d6 3f 53 75 63 ef d4 62 72 90 0f 89 49 2d");
  const auto hello_hash = hex("86 0c 06 ed c0 78 58 ee 8e 78 f0 e7 42 8c 58 ed d6 b4 3f 2c a3 e6 e9 5f 02 ed 06 3c f0 e1 ca d8");
  const HandshakeKeys hs = derive_handshake_keys(shared, std::span<const std::uint8_t, 32>(hello_hash.data(), 32));
  EXPECT_EQ(hs.client_secret,
            hex("b3 ed db 12 6e 06 7f 35 a7 80 b3 ab f4 5e 2d 8f 3b 1a 95 07 38 f5 2e 96 00 74 6a 0e 27 a5 5a 21"));
  EXPECT_EQ(hs.server_secret,
            hex("b6 7b 7d 69 0c c1 6c 4e 75 e5 42 13 cb 2d 37 b4 e9 c9 12 bc de d9 10 5d 42 be fd 59 d3 91 ad 38"));
  EXPECT_EQ(bytes(hs.server.key), hex("3f ce 51 60 09 c2 17 27 d0 f2 e4 e8 6e e4 03 bc"));
  EXPECT_EQ(bytes(hs.server.iv), hex("5d 31 3e b2 67 12 76 ee 13 00 0b 30"));
  EXPECT_EQ(hs.master,
            hex("18 df 06 84 3d 13 a0 8b f2 a4 49 84 4c 5f 8a 47 80 01 bc 4d 4c 62 79 84 d5 a4 1d a8 d0 40 29 19"));
  const auto finished_hash =
      hex("96 08 10 2a 0f 1c cc 6d b6 25 0b 7b 7e 41 7b 1a 00 0e aa da 3a aa e4 77 7a 76 86 c9 ff 83 df 13");
  // The application traffic secrets, keys and IVs from the master secret
  // above and the transcript hash through the server Finished, and one record
  // of each direction at sequence numbers 0 and 1 ("ping", type 23). The
  // expected bytes were computed apart from this code: the secrets, keys and
  // IVs with OpenSSL 3's TLS13-KDF (`openssl kdf -keylen 32 -kdfopt
  // digest:SHA256 -kdfopt mode:EXPAND_ONLY -kdfopt hexkey:<master> -kdfopt
  // "prefix:tls13 " -kdfopt "label:c ap traffic" -kdfopt hexdata:<hash>
  // TLS13-KDF`, then "key" and "iv" without data), the records with
  // python3-cryptography's AESGCM.
  auto [client, server] = derive_application_keys(hs.master, std::span<const std::uint8_t, 32>(finished_hash.data(), 32));
  EXPECT_EQ(client.secret,
            hex("fc 0c a2 87 a1 26 be dc 24 66 1d cb 61 11 76 3c 6f db e1 78 c5 5d 76 f9 c2 58 a0 09 1a 50 5a f6"));
  EXPECT_EQ(server.secret,
            hex("0f c2 e8 f7 6c 84 14 74 76 6a df 89 62 5c 67 d4 f5 91 00 68 9c 5d c2 21 b1 1c bf a7 75 29 d5 27"));
  EXPECT_EQ(bytes(client.key.key), hex("86 48 78 65 04 cb 3c 0b 88 2b 17 b1 d4 cc 39 4e"));
  EXPECT_EQ(bytes(client.key.iv), hex("71 2a 7a 88 0e 86 4c 59 dd 68 4a df"));
  EXPECT_EQ(bytes(server.key.key), hex("65 eb 0b 1b 20 99 31 22 50 6d da 04 6d 17 54 7f"));
  EXPECT_EQ(bytes(server.key.iv), hex("32 5a 9b 32 d7 38 b1 90 73 26 b0 f6"));
  const std::vector<std::uint8_t> ping = {'p', 'i', 'n', 'g'};
  struct RecordCase {
    RecordKey* key;
    const char* first;
    const char* second;
  };
  for (const RecordCase& c : {
           RecordCase{&client.key, "17 03 03 00 15 22 dc 2b a8 6e 15 44 01 40 f8 b1 80 f3 a9 2f aa 66 ca 4e 13 be",
                      "17 03 03 00 15 68 5d e6 bc 7c 33 b9 9c b9 5f 51 f6 e2 5b 36 48 d5 8f b6 fc 03"},
           RecordCase{&server.key, "17 03 03 00 15 d8 b2 f0 51 f7 75 cf e8 48 ec a5 0f 3d 74 85 58 ad e9 a5 f4 af",
                      "17 03 03 00 15 1f dd 16 5c 6f e6 7d 8c 08 64 0e 21 05 2f 9d c7 10 01 12 a4 79"},
       }) {
    for (const char* expected : {c.first, c.second}) {
      auto record = c.key->seal(23, ping);
      ASSERT_TRUE(record);
      EXPECT_EQ(*record, hex(expected));
    }
  }
}

TEST(RealityNativeRecords, SealOpenPaddingAndSequence) {
  const std::vector<std::uint8_t> secret(32, 5);
  RecordKey w = RecordKey::from_secret(secret), r = RecordKey::from_secret(secret);
  const std::vector<std::uint8_t> data = {'h', 'i'};
  auto rec = w.seal(23, data);
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->size(), 5u + 2 + 1 + 16);
  EXPECT_EQ((*rec)[0], 0x17);
  EXPECT_EQ((*rec)[4], 19);
  auto opened = r.open(std::span<const std::uint8_t, 5>(rec->data(), 5), std::span(*rec).subspan(5));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->first, 23);
  EXPECT_EQ(opened->second, data);

  // Zero padding of any length after the content type is accepted.
  std::vector<std::uint8_t> padded = {'x', 0x17, 0, 0};
  auto p = w.seal(0, std::span(padded).first(3));  // inner: x 17 00 | type 00
  ASSERT_TRUE(p);
  auto po = r.open(std::span<const std::uint8_t, 5>(p->data(), 5), std::span(*p).subspan(5));
  ASSERT_TRUE(po);
  EXPECT_EQ(po->first, 0x17);
  EXPECT_EQ(po->second, std::vector<std::uint8_t>{'x'});

  // 15 bytes are too short; a failed open still uses up its number.
  const std::array<std::uint8_t, 5> header = {0x17, 3, 3, 0, 15};
  EXPECT_EQ(r.open(header, std::vector<std::uint8_t>(15)).error().message(), "TLS ciphertext too short");
  (void)w.seal(23, data);  // the record the failed open stood for
  auto after = w.seal(23, data);
  EXPECT_TRUE(r.open(std::span<const std::uint8_t, 5>(after->data(), 5), std::span(*after).subspan(5)));
}

TEST(RealityNativeRecords, KeyUpdateRestartsTheSequence) {
  TrafficKey a, b;
  a.secret = b.secret = std::vector<std::uint8_t>(32, 9);
  a.key = RecordKey::from_secret(a.secret);
  b.key = RecordKey::from_secret(b.secret);
  (void)a.key.seal(23, std::vector<std::uint8_t>{1});
  a.update();
  b.update();
  EXPECT_EQ(a.key.seq, 0u);
  auto rec = a.key.seal(23, std::vector<std::uint8_t>{7});
  auto opened = b.key.open(std::span<const std::uint8_t, 5>(rec->data(), 5), std::span(*rec).subspan(5));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->second, std::vector<std::uint8_t>{7});
}

struct HelloCase {
  bool hybrid;
  std::vector<std::string> alpn;
  std::size_t extensions;
};

TEST(RealityNativeHello, FixedLayoutAndSeal) {
  std::array<std::uint8_t, 32> server_private{}, server_public{};
  X25519_keypair(server_public.data(), server_private.data());
  RealityConfig reality;
  reality.public_key = server_public;
  reality.short_id = {0xaa, 0xbb, 0xcc};
  reality.client_version = 1 + 256 * 2 + 65536 * 3;
  const std::string sni = "decoy.example";
  const HelloCase cases[] = {
      {false, {"h2", "http/1.1"}, 116 + sni.size()},
      {true, {"h2", "http/1.1"}, 116 + sni.size() + 1222},
      {false, {}, 116 + sni.size() - 18},
  };
  for (const auto& c : cases) {
    reality.support_x25519mlkem768 = c.hybrid;
    const ClientKeys keys = ClientKeys::generate(c.hybrid);
    auto hello = build_reality_client_hello(sni, c.alpn, reality, keys, 258);
    ASSERT_TRUE(hello) << hello.error().to_string();
    const auto& r = hello->record;
    EXPECT_EQ(r.size(), 84 + c.extensions) << c.hybrid;
    EXPECT_EQ(std::vector<std::uint8_t>(r.begin(), r.begin() + 3), hex("16 03 01"));
    EXPECT_EQ(static_cast<std::size_t>(r[3] << 8 | r[4]), r.size() - 5);
    EXPECT_EQ(r[5], 0x01);
    EXPECT_EQ(r[43], 32);
    EXPECT_EQ(std::vector<std::uint8_t>(r.begin() + 76, r.begin() + 84),
              (std::vector<std::uint8_t>{0x00, 0x02, 0x13, 0x01, 0x01, 0x00, static_cast<std::uint8_t>(c.extensions >> 8),
                                         static_cast<std::uint8_t>(c.extensions)}));
    // The server opens the token from the key share it sees.
    std::array<std::uint8_t, 32> shared{};
    ASSERT_EQ(X25519(shared.data(), server_private.data(), keys.x25519_public.data()), 1);
    const std::span<const std::uint8_t> msg = std::span(r).subspan(5);
    auto key = reality::derive_auth_key(shared, std::span<const std::uint8_t, 20>(msg.data() + 6, 20));
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, hello->auth_key);
    auto plain = reality::open_client_hello(msg, *key);
    ASSERT_TRUE(plain);
    EXPECT_EQ(bytes(*plain), hex("01 02 03 00 00 00 01 02 aa bb cc 00 00 00 00 00"));
  }
}

TEST(RealityNativeHello, LimitsAndZeroKey) {
  RealityConfig reality;
  reality.public_key[0] = 9;
  const ClientKeys keys = ClientKeys::generate(false);
  EXPECT_EQ(build_reality_client_hello(std::string(65536, 'a'), {}, reality, keys, 1).error().to_string(),
            "invalid config: SNI is too long");
  EXPECT_EQ(build_reality_client_hello("a", {std::string(256, 'p')}, reality, keys, 1).error().to_string(),
            "invalid config: ALPN protocol id '" + std::string(256, 'p') + "' is too long");
  EXPECT_EQ(build_reality_client_hello(std::string(65533, 'a'), {}, reality, keys, 1).error().to_string(),
            "tls handshake: Reality ClientHello exceeds one TLS plaintext record");
  RealityConfig zero;
  EXPECT_EQ(build_reality_client_hello("a", {}, zero, keys, 1).error().to_string(), "tls handshake: X25519 ECDH failed");
  RealityConfig hybrid = reality;
  hybrid.support_x25519mlkem768 = true;
  EXPECT_EQ(build_reality_client_hello("a", {}, hybrid, keys, 1).error().to_string(),
            "tls handshake: Reality TLS: missing X25519MLKEM768 client key share");
}

struct ServerHelloCase {
  const char* what;
  std::vector<std::uint8_t> message;
  const char* error;  // null: accepted
};

std::vector<std::uint8_t> server_hello(std::vector<std::uint8_t> exts, std::uint8_t first_random = 1) {
  std::vector<std::uint8_t> body = {0x03, 0x03};
  body.push_back(first_random);
  body.resize(body.size() + 31, 0);
  body.push_back(32);
  body.resize(body.size() + 32, 0);
  body.insert(body.end(), {0x13, 0x01, 0x00, static_cast<std::uint8_t>(exts.size() >> 8),
                           static_cast<std::uint8_t>(exts.size())});
  body.insert(body.end(), exts.begin(), exts.end());
  std::vector<std::uint8_t> msg = {0x02, 0, static_cast<std::uint8_t>(body.size() >> 8),
                                   static_cast<std::uint8_t>(body.size())};
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

TEST(RealityNativeReaders, ServerHello) {
  const auto versions = hex("00 2b 00 02 03 04");
  auto x25519 = hex("00 33 00 24 00 1d 00 20");
  x25519.resize(x25519.size() + 32, 7);
  const auto cat = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto hrr = server_hello(cat(versions, x25519));
  const auto hrr_random = hex("cf 21 ad 74 e5 9a 61 11 be 1d 8c 02 1e 65 b8 91 c2 a2 11 16 7a bb 8c 5e 07 9e 09 e2 c8 a8 33 9c");
  std::copy(hrr_random.begin(), hrr_random.end(), hrr.begin() + 6);
  const ServerHelloCase cases[] = {
      {"TLS 1.3 with X25519", server_hello(cat(versions, x25519)), nullptr},
      {"no supported_versions", server_hello(x25519), "Reality TLS: server did not negotiate TLS 1.3"},
      {"no key share", server_hello(versions), "Reality TLS: missing supported server key share"},
      {"HelloRetryRequest", hrr, "Reality TLS: HelloRetryRequest is not supported"},
      {"P-256 share", server_hello(cat(versions, hex("00 33 00 06 00 17 00 02 04 04"))),
       "Reality TLS: unsupported ServerHello key share group 0x0017"},
      {"short X25519", server_hello(cat(versions, hex("00 33 00 06 00 1d 00 02 04 04"))),
       "Reality TLS: X25519 server key share must be 32 bytes, got 2"},
      {"short", hex("02 00 00 04 03 03 00 00"), "invalid ServerHello"},
      {"truncated extension", server_hello(hex("00 2b 00 09 03")), "TLS parser truncated input"},
  };
  for (const auto& c : cases) {
    auto r = check_server_hello(c.message);
    if (!c.error) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), c.error) << c.what;
    }
  }
}

TEST(RealityNativeReaders, CertificateMessage) {
  EXPECT_EQ(parse_certificate_message(hex("00 00 00 00")).error().message(),
            "Reality TLS: server sent an empty certificate chain");
  EXPECT_EQ(parse_certificate_message({}).error().message(), "TLS parser truncated input");
  // A list length that cuts the second entry short, in two places.
  EXPECT_FALSE(parse_certificate_message(hex("00 00 00 0c 00 00 01 aa 00 00 00 00 02 bb cc 00 00")));
  EXPECT_FALSE(parse_certificate_message(hex("00 00 00 0b 00 00 01 aa 00 00 00 00 02 bb cc 00 00")));
  auto fine = parse_certificate_message(hex("00 00 00 0d 00 00 01 aa 00 00 00 00 02 bb cc 00 00"));
  ASSERT_TRUE(fine) << fine.error().to_string();
  EXPECT_EQ(fine->size(), 2u);
}


// A decoy's CertificateVerify as python3-cryptography signs it (a fresh
// self-signed certificate per row, over a transcript hash of 32 zero
// bytes): every scheme of the table with its key, and what must fail.
TEST(RealityNativeReaders, DecoyCertificateVerifySchemes) {
  const std::string mismatch = "Reality decoy CertificateVerify signature mismatch";
  struct Case {
    const char* request;  // key:signature, as reality_oracle.py takes it
    std::uint16_t scheme;
    std::string error;    // empty: accepted
  };
  const Case cases[] = {
      {"p256:ecdsa-sha256", 0x0403, ""},
      {"p384:ecdsa-sha384", 0x0503, ""},
      {"rsa2048:pss-sha256", 0x0804, ""},
      {"rsa2048:pss-sha384", 0x0805, ""},
      {"rsa2048:pss-sha512", 0x0806, ""},
      {"ed25519:ed25519", 0x0807, ""},
      {"rsa2048:pkcs1-sha256", 0x0401, "Reality decoy CertificateVerify uses unsupported signature scheme 0x0401"},
      {"rsa2048:pss-sha256", 0x0805, mismatch},
      // Each ECDSA scheme names its curve.
      {"p256:ecdsa-sha384", 0x0503, mismatch},
      {"p384:ecdsa-sha256", 0x0403, mismatch},
      {"rsa1024:pss-sha256", 0x0804, mismatch},
      // TLS 1.3 signs with a salt as long as the hash.
      {"rsa2048:pss-sha256-longsalt", 0x0804, mismatch},
      {"ed25519:ed25519", 0x0403, mismatch},
      {"p256:ecdsa-sha256", 0x0807, mismatch},
  };
  std::string command = "/usr/bin/python3 " QUARN_REALITY_ORACLE " decoy-signatures";
  for (const auto& c : cases) command += std::string(" ") + c.request;
  const auto r = test_support::run_command(command);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  std::istringstream lines(r.out);
  std::vector<std::uint8_t> first_leaf, first_body;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} as {:#06x}", c.request, c.scheme));
    std::string request, cert_hex, sig_hex;
    ASSERT_TRUE(lines >> request >> cert_hex >> sig_hex);
    ASSERT_EQ(request, c.request);
    const auto leaf = hex(cert_hex);
    const auto sig = hex(sig_hex);
    std::vector<std::uint8_t> body{static_cast<std::uint8_t>(c.scheme >> 8), static_cast<std::uint8_t>(c.scheme),
                                   static_cast<std::uint8_t>(sig.size() >> 8), static_cast<std::uint8_t>(sig.size())};
    body.insert(body.end(), sig.begin(), sig.end());
    const auto checked = check_certificate_verify(leaf, body);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().to_string();
      if (first_leaf.empty()) {
        first_leaf = leaf;
        first_body = body;
      }
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().to_string(), "tls handshake: " + c.error);
    }
  }
  // The framing around an accepted signature.
  auto trailing = first_body;
  trailing.push_back(0);
  EXPECT_EQ(check_certificate_verify(first_leaf, trailing).error().to_string(),
            "tls handshake: Reality TLS: trailing bytes in genuine CertificateVerify");
  const std::vector<std::uint8_t> cut(first_body.begin(), first_body.end() - 1);
  EXPECT_EQ(check_certificate_verify(first_leaf, cut).error().to_string(), "tls handshake: TLS parser truncated input");
  const std::vector<std::uint8_t> not_der(first_leaf.begin(), first_leaf.begin() + 20);
  EXPECT_TRUE(check_certificate_verify(not_der, first_body)
                  .error()
                  .to_string()
                  .starts_with("tls handshake: Reality decoy leaf certificate is invalid: "));
}

// ---- Over scripted server bytes ------------------------------------------------------

using test_support::ScriptedConn;
using Bytes = std::vector<std::uint8_t>;

Bytes text(std::string_view t) { return Bytes(t.begin(), t.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A record of `type` carrying `body` in the clear.
Bytes plain_record(std::uint8_t type, const Bytes& body) {
  return cat({{type, 3, 3, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())}, body});
}

Bytes handshake_message(std::uint8_t type, const Bytes& body) {
  return cat({{type, static_cast<std::uint8_t>(body.size() >> 16), static_cast<std::uint8_t>(body.size() >> 8),
               static_cast<std::uint8_t>(body.size())},
              body});
}

TrafficKey traffic_key(std::uint8_t fill) {
  TrafficKey k;
  k.secret = Secret(32, fill);
  k.key = RecordKey::from_secret(k.secret);
  return k;
}

// The server's side of a stream's keys: it seals what the stream reads and
// opens what the stream writes.
struct Server {
  TrafficKey to_client = traffic_key(0x11);
  TrafficKey from_client = traffic_key(0x22);
  Bytes seal(std::uint8_t type, const Bytes& plain) { return *to_client.key.seal(type, plain); }
  // The records of `written`, opened: (inner type, plaintext) each.
  std::vector<std::pair<std::uint8_t, Bytes>> open_all(const Bytes& written) {
    std::vector<std::pair<std::uint8_t, Bytes>> out;
    for (std::size_t at = 0; at + 5 <= written.size();) {
      const std::size_t len = static_cast<std::size_t>(written[at + 3]) << 8 | written[at + 4];
      auto opened = from_client.key.open(std::span<const std::uint8_t, 5>(written.data() + at, 5),
                                         std::span(written).subspan(at + 5, len));
      if (!opened) {
        out.emplace_back(0, text(opened.error().message()));
        break;
      }
      out.push_back(std::move(*opened));
      at += 5 + len;
    }
    return out;
  }
};

struct Rig {
  ConnPtr stream;
  std::shared_ptr<std::vector<Bytes>> writes;
};

Rig stream_over(std::vector<Bytes> pieces) {
  auto lower = std::make_unique<ScriptedConn>(std::move(pieces));
  Rig rig{nullptr, lower->writes};
  rig.stream = make_reality_stream(std::move(lower), traffic_key(0x22), traffic_key(0x11));
  return rig;
}

// Everything read until the end ("<eof>") or an error ("<its text>").
Task<std::string> read_all(ProxyConn& conn, std::size_t room = 4096) {
  std::string out;
  Bytes buf(room);
  for (;;) {
    auto n = co_await conn.poll_read(buf);
    if (!n) co_return out + "<" + n.error().to_string() + ">";
    if (*n == 0) co_return out + "<eof>";
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

struct StreamCase {
  const char* what;
  std::function<std::vector<Bytes>(Server&)> pieces;
  std::string read;
};

TEST(RealityNativeStream, RecordsAndPostHandshakeMessages) {
  const Bytes ticket = handshake_message(4, Bytes(40, 1));
  const StreamCase cases[] = {
      {"ChangeCipherSpec skipped",
       [](Server& s) { return std::vector<Bytes>{plain_record(20, {1}), s.seal(23, text("hi"))}; }, "hi<eof>"},
      {"close_notify ends the stream",
       [](Server& s) {
         return std::vector<Bytes>{s.seal(23, text("a")), s.seal(21, {1, 0}), s.seal(23, text("b"))};
       },
       "a<eof>"},
      {"a fatal alert fails it",
       [](Server& s) { return std::vector<Bytes>{s.seal(23, text("a")), s.seal(21, {2, 40})}; },
       "a<Reality TLS: server alert 40>"},
      {"two tickets in one record",
       [&](Server& s) { return std::vector<Bytes>{s.seal(22, cat({ticket, ticket})), s.seal(23, text("x"))}; },
       "x<eof>"},
      {"one ticket over two records",
       [&](Server& s) {
         const Bytes first(ticket.begin(), ticket.begin() + 10), rest(ticket.begin() + 10, ticket.end());
         return std::vector<Bytes>{s.seal(22, first), s.seal(22, rest), s.seal(23, text("x"))};
       },
       "x<eof>"},
      {"an empty application record", [](Server& s) { return std::vector<Bytes>{s.seal(23, {}), s.seal(23, text("z"))}; },
       "z<eof>"},
      {"a record body of 18,432 bytes", [](Server& s) { return std::vector<Bytes>{s.seal(23, Bytes(18432 - 17, 'L'))}; },
       std::string(18432 - 17, 'L') + "<eof>"},
      {"a record body of 18,433 bytes", [](Server&) { return std::vector<Bytes>{plain_record(23, Bytes(18433))}; },
       "<TLS record too large: 18433>"},
      {"KeyUpdate asking 2",
       [](Server& s) { return std::vector<Bytes>{s.seal(22, handshake_message(24, {2}))}; },
       "<tls handshake: Reality TLS: malformed KeyUpdate message>"},
      {"KeyUpdate of two bytes",
       [](Server& s) { return std::vector<Bytes>{s.seal(22, handshake_message(24, {0, 0}))}; },
       "<tls handshake: Reality TLS: malformed KeyUpdate message>"},
      {"CertificateRequest",
       [](Server& s) { return std::vector<Bytes>{s.seal(22, handshake_message(13, {0, 0, 0}))}; },
       "<tls handshake: Reality TLS: unexpected post-handshake message 13>"},
      {"a message over the limit", [](Server& s) { return std::vector<Bytes>{s.seal(22, {4, 4, 0, 1})}; },
       "<tls handshake: Reality TLS: handshake message length 262145 exceeds limit 262144>"},
      {"the end inside a record header",
       [](Server& s) { return std::vector<Bytes>{s.seal(23, text("a")), {0x17, 3}}; }, "a<early eof>"},
      {"the end inside a record body",
       [](Server& s) {
         const Bytes first = s.seal(23, text("a")), next = s.seal(23, text("bbbb"));
         return std::vector<Bytes>{first, Bytes(next.begin(), next.begin() + 8)};
       },
       "a<early eof>"},
  };
  for (const auto& c : cases) {
    Server server;
    Rig rig = stream_over(c.pieces(server));
    EXPECT_EQ(test_support::run(read_all(*rig.stream, 64)), c.read) << c.what;
    EXPECT_TRUE(rig.writes->empty()) << c.what;
  }
}

// RFC 8446: after a record fails to open the connection is over; a later
// record that would open (it carries the next sequence number) is not read.
TEST(RealityNativeStream, AFailedDecryptionStaysFailed) {
  Server server;
  (void)server.seal(23, text("stands for the forged one"));
  Rig rig = stream_over({plain_record(23, Bytes(30, 0xee)), server.seal(23, text("ok"))});
  const std::string failed = "<tls handshake: TLS AES-128-GCM decrypt failed>";
  EXPECT_EQ(test_support::run(read_all(*rig.stream)), failed);
  EXPECT_EQ(test_support::run(read_all(*rig.stream)), failed);
}

// A KeyUpdate asking for ours: the reply goes out while the caller only
// reads, under the old write key; later records use the new one from 0.
TEST(RealityNativeStream, KeyUpdateReplyGoesOutOnRead) {
  Server server;
  std::vector<Bytes> pieces = {server.seal(22, handshake_message(24, {1}))};
  server.to_client.update();
  pieces.push_back(server.seal(23, text("after")));
  Rig rig = stream_over(std::move(pieces));
  EXPECT_EQ(test_support::run(read_all(*rig.stream)), "after<eof>");
  auto replies = server.open_all(ScriptedConn::joined(*rig.writes));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], (std::pair<std::uint8_t, Bytes>{22, {0x18, 0, 0, 1, 0}}));

  rig.writes->clear();
  server.from_client.update();
  const Bytes z = text("z");
  EXPECT_EQ(test_support::run(rig.stream->poll_write(z)).value_or(0), 1u);
  EXPECT_EQ(server.from_client.key.seq, 0u);
  auto after = server.open_all(ScriptedConn::joined(*rig.writes));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0], (std::pair<std::uint8_t, Bytes>{23, z}));
}

TEST(RealityNativeStream, WritesAreCutAt16KiBAndShutdownSendsNoAlert) {
  Server server;
  Rig rig = stream_over({});
  const Bytes data(40000, 'w');
  EXPECT_EQ(test_support::run(rig.stream->poll_write(data)).value_or(0), 40000u);
  auto records = server.open_all(ScriptedConn::joined(*rig.writes));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].second.size(), 16384u);
  EXPECT_EQ(records[1].second.size(), 16384u);
  EXPECT_EQ(records[2].second.size(), 7232u);
  for (const auto& r : records) EXPECT_EQ(r.first, 23);
  rig.writes->clear();
  EXPECT_TRUE(test_support::run(rig.stream->poll_shutdown()));
  EXPECT_TRUE(rig.writes->empty());
}

TEST(RealityNativeStream, RawReadHandsOutDecryptedBytesFirst) {
  Server server;
  Rig rig = stream_over({cat({server.seal(23, text("abc")), text("RAW")})});
  Bytes one(1);
  EXPECT_EQ(test_support::run(rig.stream->poll_read(one)).value_or(0), 1u);
  EXPECT_EQ(one[0], 'a');
  TlsStream* tls = as_tls_stream(*rig.stream);
  ASSERT_NE(tls, nullptr);
  EXPECT_TRUE(tls->enable_raw_read_passthrough());
  EXPECT_EQ(test_support::run(read_all(*rig.stream)), "bcRAW<eof>");
}

// The ServerHello phase of the handshake against scripted server records:
// whatever fails, the ClientHello was the only write.
TEST(RealityNativeHandshake, ServerHelloPhase) {
  std::array<std::uint8_t, 32> server_private{}, server_public{};
  X25519_keypair(server_public.data(), server_private.data());
  RealityTlsPending layer;
  layer.server_name = "decoy.example";
  layer.alpn = {"h2", "http/1.1"};
  RealityConfig reality;
  reality.public_key = server_public;
  layer.config.reality = reality;

  Bytes exts = hex("00 2b 00 02 03 04 00 33 00 24 00 1d 00 20");
  exts.resize(exts.size() + 32, 7);
  const Bytes hello = server_hello(exts);  // echoes an all-zero session id
  Bytes hrr = hello;
  const auto hrr_random = hex("cf 21 ad 74 e5 9a 61 11 be 1d 8c 02 1e 65 b8 91 c2 a2 11 16 7a bb 8c 5e 07 9e 09 e2 c8 a8 33 9c");
  std::copy(hrr_random.begin(), hrr_random.end(), hrr.begin() + 6);
  const Bytes head(hello.begin(), hello.begin() + 20), tail(hello.begin() + 20, hello.end());
  const Bytes hello_record = plain_record(22, hello);
  Bytes oversized = hello;
  oversized.resize(18432);
  struct Case {
    const char* what;
    std::vector<Bytes> pieces;
    const char* error;
  };
  const Case cases[] = {
      {"HelloRetryRequest", {plain_record(22, hrr)}, "tls handshake: Reality TLS: HelloRetryRequest is not supported"},
      {"TLS 1.2", {plain_record(22, server_hello(Bytes(exts.begin() + 6, exts.end())))},
       "tls handshake: Reality TLS: server did not negotiate TLS 1.3"},
      {"split, a ChangeCipherSpec before it",
       {plain_record(20, {1}), plain_record(22, head), plain_record(22, tail)},
       "tls handshake: Reality TLS: server did not echo ClientHello session_id"},
      {"a ChangeCipherSpec between its pieces",
       {plain_record(22, head), plain_record(20, {1}), plain_record(22, tail)},
       "tls handshake: Reality TLS: ChangeCipherSpec interrupted fragmented ServerHello"},
      {"an alert", {plain_record(21, {2, 40})}, "tls handshake: Reality TLS: expected handshake record, got 21"},
      {"no answer", {}, "tls handshake: Reality TLS: EOF while reading ServerHello"},
      {"the end inside a record header", {{0x16, 3, 3}}, "tls handshake: Reality TLS: EOF while reading ServerHello"},
      {"the end inside a record body", {Bytes(hello_record.begin(), hello_record.begin() + 30)},
       "io: early eof"},
      {"a record body of 18,432 bytes", {plain_record(22, oversized)},
       "tls handshake: Reality TLS: trailing bytes after plaintext ServerHello"},
      {"a record body of 18,433 bytes", {plain_record(22, Bytes(18433, 2))},
       "tls handshake: TLS record too large: 18433"},
  };
  for (const auto& c : cases) {
    auto lower = std::make_unique<ScriptedConn>(c.pieces);
    auto writes = lower->writes;
    auto r = test_support::run(reality_native_connect(layer, std::move(lower)));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), c.error) << c.what;
    ASSERT_EQ(writes->size(), 1u) << c.what;
    EXPECT_EQ((*writes)[0][0], 0x16) << c.what;
  }
}

}  // namespace
}  // namespace quarn::transport::reality_native
