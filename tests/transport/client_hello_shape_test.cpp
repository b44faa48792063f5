// The ClientHello each browser profile sends, captured by a listener that
// reads the first TLS record and closes, and checked field by field against
// a table per profile: cipher suites (what the library keeps of the
// profile's list), groups and key shares, signature algorithms, GREASE
// slots, the extension set, ALPS on its newer code point, the trust anchor
// identifiers, ECH GREASE and padding, and the bodies of the extensions
// every profile sends (supported versions, ALPN, padding, SNI, point
// formats, PSK modes, renegotiation info); only chrome changes its
// extension order between connections.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/proxy.h"
#include "tests/support/peer_process.h"
#include "tests/support/run_task.h"
#include "tests/transport/tls_test_peers.h"
#include "transport/boring_profile.h"
#include "transport/tls_config.h"

namespace quarn::transport {
namespace {

using test_support::run;
using Bytes = std::vector<std::uint8_t>;

// ---- a small ClientHello reader ----------------------------------------------

class Reader {
 public:
  explicit Reader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  bool u8(std::uint8_t& v) { return take(1, [&](const std::uint8_t* q) { v = q[0]; }); }
  bool u16(std::uint16_t& v) { return take(2, [&](const std::uint8_t* q) { v = std::uint16_t(q[0] << 8 | q[1]); }); }
  bool u24(std::uint32_t& v) {
    return take(3, [&](const std::uint8_t* q) { v = std::uint32_t(q[0]) << 16 | std::uint32_t(q[1]) << 8 | q[2]; });
  }
  bool bytes(std::size_t len, Reader& out) {
    return take(len, [&](const std::uint8_t* q) { out = Reader(q, len); });
  }
  bool prefixed8(Reader& out) {
    std::uint8_t len;
    return u8(len) && bytes(len, out);
  }
  bool prefixed16(Reader& out) {
    std::uint16_t len;
    return u16(len) && bytes(len, out);
  }
  std::size_t left() const { return n_; }
  Bytes rest() const { return Bytes(p_, p_ + n_); }
  std::vector<std::uint16_t> u16_list() {
    std::vector<std::uint16_t> out;
    std::uint16_t v;
    while (n_ >= 2 && u16(v)) out.push_back(v);
    return out;
  }

 private:
  template <class F>
  bool take(std::size_t len, F&& f) {
    if (n_ < len) return false;
    f(p_);
    p_ += len;
    n_ -= len;
    return true;
  }
  const std::uint8_t* p_;
  std::size_t n_;
};

struct Hello {
  std::vector<std::uint16_t> suites;
  std::vector<std::uint16_t> extensions;  // in wire order
  std::map<std::uint16_t, Bytes> bodies;
  std::size_t record_length = 0;

  bool has(std::uint16_t ext) const { return bodies.count(ext) != 0; }
  // A list extension with a two-byte length first (groups, sigalgs).
  std::vector<std::uint16_t> list16(std::uint16_t ext) const {
    auto it = bodies.find(ext);
    if (it == bodies.end()) return {};
    Reader r(it->second.data(), it->second.size()), inner(nullptr, 0);
    if (!r.prefixed16(inner)) return {};
    return inner.u16_list();
  }
  // key_share: the groups of the shares and their lengths.
  std::vector<std::pair<std::uint16_t, std::size_t>> key_shares() const {
    std::vector<std::pair<std::uint16_t, std::size_t>> out;
    auto it = bodies.find(51);
    if (it == bodies.end()) return out;
    Reader r(it->second.data(), it->second.size()), shares(nullptr, 0);
    if (!r.prefixed16(shares)) return out;
    while (shares.left() > 0) {
      std::uint16_t group;
      Reader key(nullptr, 0);
      if (!shares.u16(group) || !shares.prefixed16(key)) return {};
      out.emplace_back(group, key.left());
    }
    return out;
  }
};

bool is_grease(std::uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

std::optional<Hello> parse_hello(const Bytes& record) {
  Reader r(record.data(), record.size());
  std::uint8_t content_type, hs_type;
  std::uint16_t record_version, record_len, version;
  std::uint32_t hs_len;
  Reader body(nullptr, 0), random(nullptr, 0), session(nullptr, 0), suites(nullptr, 0), methods(nullptr, 0),
      exts(nullptr, 0), message(nullptr, 0);
  if (!r.u8(content_type) || content_type != 22 || !r.u16(record_version) || !r.u16(record_len) ||
      !r.bytes(record_len, message) || !message.u8(hs_type) || hs_type != 1 || !message.u24(hs_len) ||
      !message.bytes(hs_len, body) || !body.u16(version) || !body.bytes(32, random) || !body.prefixed8(session) ||
      !body.prefixed16(suites) || !body.prefixed8(methods) || !body.prefixed16(exts) || body.left() != 0) {
    return std::nullopt;
  }
  Hello h;
  h.record_length = record_len;
  h.suites = suites.u16_list();
  while (exts.left() > 0) {
    std::uint16_t type;
    Reader ext(nullptr, 0);
    if (!exts.u16(type) || !exts.prefixed16(ext)) return std::nullopt;
    h.extensions.push_back(type);
    h.bodies[type] = ext.rest();
  }
  return h;
}

// ---- the capture listener ------------------------------------------------------

// Accepts one connection, keeps its first TLS record and closes it; the
// client's handshake then fails, which is expected.
Bytes capture_hello(const TlsConfig& config) {
  std::uint16_t port = 0;
  const int fd = test_support::bound_socket(SOCK_STREAM, port);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::listen(fd, 1), 0);
  Bytes record;
  std::thread server([&] {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    std::uint8_t buf[4096];
    while (record.size() < 5 || record.size() < 5 + std::size_t(record[3] << 8 | record[4])) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      record.insert(record.end(), buf, buf + n);
    }
    if (record.size() >= 5) record.resize(std::min(record.size(), 5 + std::size_t(record[3] << 8 | record[4])));
    ::close(c);
  });
  auto layer = TlsLayer::create(config);
  EXPECT_TRUE(layer) << layer.error().to_string();
  if (layer) {
    run([](const TlsLayer& l, std::uint16_t p) -> Task<void> {
      auto lower = co_await testing::dial(p);
      if (lower) (void)co_await l.connect(std::move(lower).value());
    }(*layer, port));
  }
  server.join();
  ::close(fd);
  return record;
}

TlsConfig profile_config(const char* fingerprint, std::vector<std::string> alpn = {"h2", "http/1.1"}) {
  TlsConfig c;
  c.sni = "shape.test";
  c.fingerprint = fingerprint;
  c.alpn = std::move(alpn);
  return c;
}

// ---- the tables ----------------------------------------------------------------

constexpr std::uint16_t kTls13Suites[] = {0x1301, 0x1302, 0x1303};

// Extension code points.
enum : std::uint16_t {
  kServerName = 0,
  kStatusRequest = 5,
  kGroups = 10,
  kPointFormats = 11,
  kSigalgs = 13,
  kAlpn = 16,
  kSct = 18,
  kPadding = 21,
  kEms = 23,
  kCompressCert = 27,
  kSessionTicket = 35,
  kSupportedVersions = 43,
  kPskModes = 45,
  kKeyShare = 51,
  kAlpsOld = 17513,
  kAlpsNew = 17613,
  kEch = 0xfe0d,
  kRenegotiate = 0xff01,
  kTrustAnchors = 0xca34,
};

struct Shape {
  const char* name;
  bool grease;
  bool permuted;
  std::vector<std::uint16_t> suites;   // without GREASE, TLS 1.3 suites first
  std::vector<std::uint16_t> groups;   // without GREASE
  std::vector<std::uint16_t> shares;   // key share groups, without GREASE
  std::vector<std::uint16_t> sigalgs;  // without GREASE
  std::set<std::uint16_t> extensions;  // without GREASE
  std::vector<std::uint16_t> versions;  // supported_versions, without GREASE
};

const std::vector<std::uint16_t> kChromeTls12{0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8,
                                             0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
const std::vector<std::uint16_t> kFirefoxTls12{0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030, 0xc00a,
                                              0xc009, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035, 0x000a};
const std::vector<std::uint16_t> kSafariTls12{0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a, 0xc009,
                                             0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f, 0x000a};
const std::vector<std::uint16_t> k360Tls12{0xc00a, 0xc014, 0x0035, 0xc009, 0xc013, 0x002f};

const std::vector<std::uint16_t> kChromeSigalgs{0x0904, 0x0905, 0x0906, 0x0403, 0x0804, 0x0401,
                                               0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
const std::vector<std::uint16_t> kFirefoxSigalgs{0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601};
const std::vector<std::uint16_t> kSafariSigalgs{0x0403, 0x0804, 0x0401, 0x0503, 0x0603,
                                               0x0805, 0x0806, 0x0501, 0x0601, 0x0201};
const std::vector<std::uint16_t> kQQSigalgs{0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
const std::vector<std::uint16_t> kEdgeSigalgs{0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
const std::vector<std::uint16_t> k360Sigalgs{0x0401, 0x0501, 0x0201, 0x0403, 0x0503, 0x0203};

// What the browsers offer: Chromium and Firefox TLS 1.3 and 1.2 only;
// Safari (and iOS) still list 1.1 and 1.0, as does the 360 browser.
const std::vector<std::uint16_t> kModernVersions{0x0304, 0x0303};
const std::vector<std::uint16_t> kLegacyVersions{0x0304, 0x0303, 0x0302, 0x0301};

std::vector<std::uint16_t> with_tls13(const std::vector<std::uint16_t>& tls12) {
  std::vector<std::uint16_t> out(std::begin(kTls13Suites), std::end(kTls13Suites));
  out.insert(out.end(), tls12.begin(), tls12.end());
  return out;
}

const std::set<std::uint16_t> kBase{kServerName, kGroups,          kPointFormats, kSigalgs, kAlpn,
                                    kEms,        kSessionTicket,   kSupportedVersions,      kPskModes,
                                    kKeyShare,   kRenegotiate};
std::set<std::uint16_t> plus(std::set<std::uint16_t> s, std::initializer_list<std::uint16_t> more) {
  s.insert(more);
  return s;
}

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> table{
      {"chrome", true, true, with_tls13(kChromeTls12), {0x11ec, 0x001d, 0x0017, 0x0018}, {0x11ec, 0x001d},
       kChromeSigalgs, plus(kBase, {kStatusRequest, kSct, kCompressCert, kAlpsNew, kEch, kTrustAnchors}),
       kModernVersions},
      {"firefox", false, false, with_tls13(kFirefoxTls12), {0x001d, 0x0017, 0x0018, 0x0019}, {0x001d},
       kFirefoxSigalgs, kBase, kModernVersions},
      {"safari", false, false, with_tls13(kSafariTls12), {0x001d, 0x0017, 0x0018}, {0x001d}, kSafariSigalgs, kBase,
       kLegacyVersions},
      {"ios", false, false, with_tls13(kSafariTls12), {0x001d, 0x0017, 0x0018}, {0x001d}, kSafariSigalgs, kBase,
       kLegacyVersions},
      {"qq", true, false, with_tls13(kChromeTls12), {0x001d, 0x0017, 0x0018}, {0x001d}, kQQSigalgs, kBase,
       kModernVersions},
      {"360", false, false, with_tls13(k360Tls12), {0x0017, 0x0018, 0x0019}, {0x0017}, k360Sigalgs, kBase,
       kLegacyVersions},
      {"edge", true, false, with_tls13(kChromeTls12), {0x001d, 0x0017, 0x0018}, {0x001d}, kEdgeSigalgs, kBase,
       kModernVersions},
      {"android", false, false, with_tls13(kChromeTls12), {0x0017, 0x001d}, {0x0017}, kQQSigalgs, kBase,
       kModernVersions},
  };
  return table;
}

template <class T>
std::vector<T> without_grease(const std::vector<T>& v) {
  std::vector<T> out;
  for (const T& x : v) {
    if (!is_grease(x)) out.push_back(x);
  }
  return out;
}

std::string dump(const Hello& h) {
  std::string s = "suites:";
  for (auto v : h.suites) s += " " + std::to_string(v);
  s += "\nextensions:";
  for (auto v : h.extensions) s += " " + std::to_string(v);
  return s;
}

TEST(ClientHelloShape, EachProfileMatchesItsTable) {
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    const auto hello = parse_hello(capture_hello(profile_config(shape.name)));
    ASSERT_TRUE(hello.has_value());
    // Cipher suites and the GREASE slot in front.
    EXPECT_EQ(!hello->suites.empty() && is_grease(hello->suites.front()), shape.grease) << dump(*hello);
    EXPECT_EQ(without_grease(hello->suites), shape.suites) << dump(*hello);
    // Groups, key shares (the hybrid share is 1,216 bytes, X25519 32).
    const auto groups = hello->list16(kGroups);
    EXPECT_EQ(!groups.empty() && is_grease(groups.front()), shape.grease);
    EXPECT_EQ(without_grease(groups), shape.groups);
    const auto shares = hello->key_shares();
    std::vector<std::uint16_t> share_groups;
    for (const auto& [group, length] : shares) {
      if (is_grease(group)) {
        EXPECT_EQ(length, 1u);
        continue;
      }
      share_groups.push_back(group);
      if (group == 0x11ec) EXPECT_EQ(length, 1216u);
      if (group == 0x001d) EXPECT_EQ(length, 32u);
      if (group == 0x0017) EXPECT_EQ(length, 65u);
    }
    EXPECT_EQ(!shares.empty() && is_grease(shares.front().first), shape.grease);
    EXPECT_EQ(share_groups, shape.shares);
    // Signature algorithms; chrome puts a GREASE value first.
    const auto sigalgs = hello->list16(kSigalgs);
    const bool chrome = std::string(shape.name) == "chrome";
    EXPECT_EQ(!sigalgs.empty() && is_grease(sigalgs.front()), chrome);
    EXPECT_EQ(without_grease(sigalgs), shape.sigalgs);
    // Extension set; GREASE extensions first and last.
    std::set<std::uint16_t> set;
    for (auto e : hello->extensions) {
      if (!is_grease(e) && e != kPadding) set.insert(e);
    }
    EXPECT_EQ(set, shape.extensions) << dump(*hello);
    if (shape.grease) {
      ASSERT_GE(hello->extensions.size(), 2u);
      EXPECT_TRUE(is_grease(hello->extensions.front())) << dump(*hello);
      EXPECT_TRUE(is_grease(hello->extensions.back()) ||
                  (hello->extensions.back() == kPadding && is_grease(hello->extensions[hello->extensions.size() - 2])))
          << dump(*hello);
    } else {
      EXPECT_EQ(std::count_if(hello->extensions.begin(), hello->extensions.end(), is_grease), 0);
    }
    EXPECT_FALSE(hello->has(kAlpsOld));
    // The bodies. supported_versions: a one-byte length, then the versions,
    // a GREASE value first where the profile sends GREASE.
    const Bytes& versions_body = hello->bodies.at(kSupportedVersions);
    Reader vr(versions_body.data(), versions_body.size()), vlist(nullptr, 0);
    ASSERT_TRUE(vr.prefixed8(vlist));
    EXPECT_EQ(vr.left(), 0u);
    const auto versions = vlist.u16_list();
    EXPECT_EQ(vlist.left(), 0u);
    EXPECT_EQ(!versions.empty() && is_grease(versions.front()), shape.grease);
    EXPECT_EQ(without_grease(versions), shape.versions);
    // ALPN: the configured names, in order.
    EXPECT_EQ(hello->bodies.at(kAlpn), (Bytes{0x00, 0x0c, 0x02, 'h', '2', 0x08, 'h', 't', 't', 'p', '/', '1', '.', '1'}));
    // SNI: one host name.
    EXPECT_EQ(hello->bodies.at(kServerName),
              (Bytes{0x00, 0x0d, 0x00, 0x00, 0x0a, 's', 'h', 'a', 'p', 'e', '.', 't', 'e', 's', 't'}));
    EXPECT_EQ(hello->bodies.at(kPointFormats), (Bytes{0x01, 0x00}));  // uncompressed only
    EXPECT_EQ(hello->bodies.at(kPskModes), (Bytes{0x01, 0x01}));      // psk_dhe_ke
    EXPECT_EQ(hello->bodies.at(kRenegotiate), (Bytes{0x00}));
    EXPECT_TRUE(hello->bodies.at(kEms).empty());
    EXPECT_TRUE(hello->bodies.at(kSessionTicket).empty());
    // Padding, when present, is zeros bringing the handshake message to
    // exactly 512 bytes.
    if (hello->has(kPadding)) {
      const Bytes& pad = hello->bodies.at(kPadding);
      EXPECT_EQ(std::count(pad.begin(), pad.end(), 0), static_cast<std::ptrdiff_t>(pad.size()));
      EXPECT_EQ(hello->record_length, 512u);
    }
  }
}

// The chrome extras byte for byte: ALPS for h2 on 17613, the 184-byte trust
// anchor list, ECH GREASE as an outer ClientHello.
TEST(ClientHelloShape, ChromeExtrasOnTheWire) {
  const auto hello = parse_hello(capture_hello(profile_config("chrome")));
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->bodies.at(kAlpsNew), (Bytes{0x00, 0x03, 0x02, 'h', '2'}));
  const auto anchors = chrome_trust_anchor_ids();
  Bytes want{0x00, 0xb8};
  want.insert(want.end(), anchors.begin(), anchors.end());
  EXPECT_EQ(anchors.size(), 184u);
  EXPECT_EQ(hello->bodies.at(kTrustAnchors), want);
  const Bytes& ech = hello->bodies.at(kEch);
  ASSERT_FALSE(ech.empty());
  EXPECT_EQ(ech[0], 0x00);  // an outer ClientHello
  EXPECT_EQ(hello->bodies.at(kCompressCert), (Bytes{0x02, 0x00, 0x02}));  // Brotli
  // Without h2 among the ALPN names there is no ALPS.
  const auto plain = parse_hello(capture_hello(profile_config("chrome", {"http/1.1"})));
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->has(kAlpsNew));
  EXPECT_FALSE(plain->has(kAlpsOld));
}

// Only chrome permutes its extensions: its order changes between
// connections, the others' never does.
TEST(ClientHelloShape, OnlyChromeChangesItsExtensionOrder) {
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    std::set<std::vector<std::uint16_t>> orders;
    for (int i = 0; i < 6; ++i) {
      const auto hello = parse_hello(capture_hello(profile_config(shape.name)));
      ASSERT_TRUE(hello.has_value());
      orders.insert(without_grease(hello->extensions));
    }
    if (shape.permuted) {
      EXPECT_GT(orders.size(), 1u);
    } else {
      EXPECT_EQ(orders.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace quarn::transport
