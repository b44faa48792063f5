// `type: wireguard` entries: the builder's keys, forms, orders and texts,
// the key decoder and the validation of the finished record.

#include <gtest/gtest.h>

#include "config/proxy_type_wireguard.h"

namespace quarn::config {
namespace {

// Feeds small YAML texts through the whole path from text to WireGuardOptions and compares either
// the finished record or the exact refusal text. Most bodies pass through parse_text, which loads
// the YAML, turns it into a proxy entry and hands it to parse_wireguard; the last two tests call
// the key decoder and the validation directly. The key constants are shared by the tests and start
// with different bytes (0, 100 and 50), so a key stored in the wrong field shows up. Many failing
// inputs break two rules at once, which pins the order of the checks as well as their wording.
constexpr const char* kPriv = "AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3=";
constexpr const char* kPub = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";
constexpr const char* kPsk = "MjM0NTY3ODk6Ozw9Pj9AQUJDREVGR0hJSktMTU5PUFE=";
// Well-formed base64 of the same 44 characters as a good key, but with two padding signs: 42 data
// characters give 31 whole bytes. It therefore gets through the base64 decoding and is refused
// only by the byte count.
constexpr const char* kShort = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";  // 31 bytes

// Stops at the first stage that fails. The two errors made here do not begin with "wireguard[", so
// a test body with broken YAML shows up as a text mismatch instead of passing for a builder
// refusal. The name is what appears between the brackets in the builder's messages.
ParseResult<WireGuardOptions> parse_text(const std::string& name, const std::string& body) {
  auto node = yaml::load(body);
  if (!node) return err("yaml: " + node.error().to_string());
  auto entry = proxy_entry_from_node(*node);
  if (!entry) return err("not a mapping");
  return parse_wireguard(name, *entry);
}

// A single-peer entry with the given extra lines.
std::string single(const std::string& extra) {
  // Builds a flow mapping, so extra must be comma-separated "key: value" pairs, with IPv6 texts
  // quoted because of their colons. No local address is included: the caller has to pass ip or
  // ipv6, or the builder answers "missing ip/ipv6". allowed-ips is also left out, so the defaults
  // apply unless extra sets it.
  return std::string("{type: wireguard, private-key: '") + kPriv + "', server: 192.0.2.1, port: 51820, public-key: '" +
         kPub + "'" + (extra.empty() ? "" : ", " + extra) + "}";
}

// One row of the table: a body that may hold the placeholders PK, PUB, PEER and PEERS, and the
// complete error text expected for it.
struct Refusal {
  const char* body;
  const char* message;
};

// Each row must be refused with exactly the given text. The rows roughly follow the order in which
// the builder reads the keys, so a row is valid up to the step it tests, and some carry a second,
// later mistake to prove which one is reported.
TEST(WireGuardBuilder, RefusalsInOrder) {
  const std::string pk = std::string("private-key: '") + kPriv + "'";
  const std::string pub = std::string("public-key: '") + kPub + "'";
  // Carries allowed-ips because a list-form peer gets no default; without it, the rows about dns
  // and mtu would fail on the empty list instead.
  const std::string peer = std::string("{server: s, port: 1, ") + pub + ", allowed-ips: ['10.0.0.0/8']}";
  // The place of the peer number tells who refused: "wireguard[w] peer 0: ..." comes from reading
  // the entry, "wireguard[w]: peer 0 ..." from validating the finished record. Peers count from 0.
  // As an example of order, the row with public-key 'x' and pre-shared-key 'AAAA' has two bad
  // keys, and the answer is about the pre-shared one: its four characters decode to 3 bytes, so in
  // the single-peer form that key is decoded first.
  const Refusal cases[] = {
      {"{ip: 10.0.0.2}", "wireguard[w]: missing private-key"},
      {"{private-key: '', ip: 10.0.0.2}", "wireguard[w]: missing private-key"},
      {"{private-key: 'AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3', ip: 10.0.0.2}",
       "wireguard[w] private-key: invalid base64 key: Invalid padding."},
      {"{private-key: 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==', ip: 10.0.0.2}",
       "wireguard[w] private-key: key must decode to 32 bytes, got 31"},
      {"{ip: ' 10.0.0.2', PK}", "wireguard[w]: invalid ip ' 10.0.0.2': invalid IP address syntax"},
      {"{ip: 10.0.0.2/33, PK}", "wireguard[w]: invalid ip '10.0.0.2/33': invalid prefix length"},
      {"{ip: 'fd00::2', PK}", "wireguard[w]: ip has the wrong address family"},
      // The suffix comes first: an IPv4 address with /128 is no network.
      {"{ipv6: 10.0.0.2, PK}", "wireguard[w]: invalid ipv6 '10.0.0.2': invalid prefix length"},
      {"{ipv6: 10.0.0.2/24, PK}", "wireguard[w]: ipv6 has the wrong address family"},
      {"{ip: '', PK}", "wireguard[w]: missing ip/ipv6"},
      {"{ip: 10.0.0.2, persistent-keepalive: null, PK}",
       "wireguard[w]: persistent-keepalive must be a non-negative integer"},
      {"{ip: 10.0.0.2, persistent-keepalive: -1, PK}",
       "wireguard[w]: persistent-keepalive must be a non-negative integer"},
      {"{ip: 10.0.0.2, persistent-keepalive: 65536, PK}", "wireguard[w]: persistent-keepalive 65536 exceeds 65535"},
      {"{ip: 10.0.0.2, peers: {a: 1}, PK}", "wireguard[w]: peers must be a list"},
      {"{ip: 10.0.0.2, peers: [1], PK}", "wireguard[w] peer 0: peer must be a mapping"},
      // Empty peers: the top-level keys, which have no server.
      {"{ip: 10.0.0.2, peers: [], PK}", "wireguard[w]: missing server"},
      {"{ip: 10.0.0.2, server: s, PK}", "wireguard[w]: missing port"},
      {"{ip: 10.0.0.2, server: s, port: 0, PK}", "wireguard[w]: port must be non-zero"},
      {"{ip: 10.0.0.2, server: s, port: 70000, PK}", "wireguard[w]: port 70000 exceeds 65535"},
      {"{ip: 10.0.0.2, server: s, port: 1, PK}", "wireguard[w]: missing public-key"},
      {"{ip: 10.0.0.2, server: s, port: 1, public-key: 'x', pre-shared-key: 'AAAA', PK}",
       "wireguard[w] pre-shared-key: key must decode to 32 bytes, got 3"},
      // Single-peer form: allowed-ips are read before the public key.
      {"{ip: 10.0.0.2, server: s, port: 1, public-key: 'x', allowed-ips: 'a', PK}",
       "wireguard[w]: allowed-ips must be a string list"},
      {"{ip: 10.0.0.2, server: s, port: 1, public-key: 'x', PK}",
       "wireguard[w] public-key: invalid base64 key: Invalid input length."},
      {"{ip: 10.0.0.2, server: s, port: 1, PUB, allowed-ips: [1], PK}",
       "wireguard[w]: allowed-ips entries must be strings"},
      {"{ip: 10.0.0.2, server: s, port: 1, PUB, allowed-ips: ['10.0.0.1'], PK}",
       "wireguard[w]: invalid allowed-ip '10.0.0.1': invalid IP network syntax"},
      {"{ip: 10.0.0.2, server: s, port: 1, PUB, reserved: AAAA, PK}",
       "wireguard[w]: reserved must be a three-byte list"},
      {"{ip: 10.0.0.2, server: s, port: 1, PUB, reserved: [1, 2], PK}",
       "wireguard[w]: reserved must contain exactly three bytes"},
      {"{ip: 10.0.0.2, server: s, port: 1, PUB, reserved: [1, 2, x], PK}",
       "wireguard[w]: reserved entries must be bytes"},
      {"{ip: 10.0.0.2, server: s, port: 1, PUB, reserved: [1, 2, 256], PK}",
       "wireguard[w]: reserved entry 256 exceeds 255"},
      // List form: its own port texts, the key before the allowed IPs.
      {"{ip: 10.0.0.2, peers: [{port: 1}], PK}", "wireguard[w] peer 0: missing server"},
      {"{ip: 10.0.0.2, peers: [{server: s}], PK}", "wireguard[w] peer 0: missing port"},
      {"{ip: 10.0.0.2, peers: [PEER, {port: 1}], PK}", "wireguard[w] peer 1: missing server"},
      {"{ip: 10.0.0.2, peers: [{server: s, port: x}], PK}", "wireguard[w] peer 0: missing port"},
      {"{ip: 10.0.0.2, peers: [{server: s, port: 70000}], PK}", "wireguard[w] peer 0: port exceeds 65535"},
      {"{ip: 10.0.0.2, peers: [{server: s, port: 0}], PK}", "wireguard[w] peer 0: port must be non-zero"},
      {"{ip: 10.0.0.2, peers: [{server: s, port: 1}], PK}", "wireguard[w] peer 0: missing public-key"},
      {"{ip: 10.0.0.2, peers: [{server: s, port: 1, public-key: x, allowed-ips: 1}], PK}",
       "wireguard[w] peer 0 public-key: invalid base64 key: Invalid input length."},
      {"{ip: 10.0.0.2, peers: [{server: s, port: 1, PUB, pre-shared-key: 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=='}], PK}",
       "wireguard[w] peer 0 pre-shared-key: key must decode to 32 bytes, got 31"},
      {"{ip: 10.0.0.2, peers: [{server: s, port: 1, PUB, allowed-ips: 1}], PK}",
       "wireguard[w] peer 0: allowed-ips must be a string list"},
      {"{ip: 10.0.0.2, peers: [{server: s, port: 1, PUB, allowed-ips: ['x/1']}], PK}",
       "wireguard[w] peer 0: invalid allowed-ip 'x/1': invalid IP address syntax"},
      {"{ip: 10.0.0.2, peers: [{server: s, port: 1, PUB, reserved: [1]}], PK}",
       "wireguard[w] peer 0: reserved must contain exactly three bytes"},
      // A list-form peer gets no default allowed IPs: the validation refuses it.
      {"{ip: 10.0.0.2, peers: [{server: s, port: 1, PUB}], PK}",
       "wireguard[w]: peer 0 allowed-ips must not be empty"},
      {"{ip: 10.0.0.2, peers: [PEER, {server: ' ', port: 1, PUB, allowed-ips: ['::/0']}], PK}",
       "wireguard[w]: peer 1 server must not be empty"},
      {"{ip: 10.0.0.2, PEERS, dns: 1.1.1.1, PK}", "wireguard[w]: dns must be a string list"},
      {"{ip: 10.0.0.2, PEERS, dns: [''], PK}", "wireguard[w]: dns entries must be non-empty strings"},
      {"{ip: 10.0.0.2, PEERS, dns: [1], PK}", "wireguard[w]: dns entries must be non-empty strings"},
      {"{ip: 10.0.0.2, PEERS, mtu: null, PK}", "wireguard[w]: mtu must be a non-negative integer"},
      {"{ip: 10.0.0.2, PEERS, mtu: -1, PK}", "wireguard[w]: mtu must be a non-negative integer"},
      {"{ip: 10.0.0.2, PEERS, mtu: 575, PK}", "wireguard[w]: mtu must be between 576 and 65535"},
      {"{ip: 10.0.0.2, PEERS, mtu: 65536, PK}", "wireguard[w]: mtu must be between 576 and 65535"},
      {"{ip: 10.0.0.2, PEERS, remote-dns-resolve: true, PK}",
       "wireguard[w]: remote-dns-resolve=true requires at least one dns server"},
      {"{ip: 10.0.0.2, PEERS, dns: ['1.1.1.1', 'tls://1.1.1.1'], PK}",
       "wireguard[w]: unsupported remote DNS transport in 'tls://1.1.1.1'; only plain UDP is implemented"},
      {"{ip: 10.0.0.2, PEERS, dns: ['tcp://1.1.1.1'], PK}",
       "wireguard[w]: unsupported remote DNS transport in 'tcp://1.1.1.1'; only plain UDP is implemented"},
  };
  for (const Refusal& c : cases) {
    std::string body = c.body;
    // Replaces each occurrence of a placeholder in body. The search starts again from the
    // beginning after a replacement, so the inserted text must not contain the placeholder itself,
    // or the loop would not end.
    const auto put = [&](const std::string& mark, const std::string& with) {
      for (auto at = body.find(mark); at != std::string::npos; at = body.find(mark)) body.replace(at, mark.size(), with);
    };
    // PEERS has to go before PEER, its own prefix: the other way round, "PEERS" would become the
    // peer mapping followed by a stray "S". The inserted peer already holds the full public key,
    // so it needs no later step.
    put("PEERS", "peers: [" + peer + "]");
    put("PEER", peer);
    put("PK", pk);
    put("PUB", pub);
    const auto r = parse_text("w", body);
    // EXPECT instead of ASSERT lets the remaining rows run after a failure, and the if below keeps
    // error() from being read on a result that succeeded.
    EXPECT_FALSE(r) << body;
    if (!r) {
      EXPECT_EQ(r.error(), c.message) << body;
    }
  }
}

TEST(WireGuardBuilder, SinglePeerForm) {
  // Sets nearly every optional key to a value other than its default, so a key that is not read
  // shows up. ip has no suffix and must become /32, while the /64 given with ipv6 must be kept.
  // remote-dns-resolve is accepted here because dns is not empty.
  auto r = parse_text("office", single("ip: 10.0.0.2, ipv6: 'fd00::2/64', pre-shared-key: '" + std::string(kPsk) +
                                       "', reserved: [1, 2, 3], persistent-keepalive: 25, dns: ['1.1.1.1', "
                                       "'udp://8.8.8.8', '1.1.1.1#x'], udp: false, remote-dns-resolve: true"));
  ASSERT_TRUE(r) << r.error();
  const WireGuardOptions& o = *r;
  EXPECT_EQ(o.name, "office");
  // Checks the first and last byte, which differ, so a reversed or shifted key would be noticed.
  EXPECT_EQ(o.private_key[0], 0);
  EXPECT_EQ(o.private_key[31], 31);
  ASSERT_EQ(o.addresses.size(), 2u);
  EXPECT_EQ(o.addresses[0], *IpNet::parse("10.0.0.2/32"));
  EXPECT_EQ(o.addresses[1], *IpNet::parse("fd00::2/64"));
  ASSERT_EQ(o.peers.size(), 1u);
  const WireGuardPeerOptions& p = o.peers[0];
  EXPECT_EQ(p.server, "192.0.2.1");
  EXPECT_EQ(p.port, 51820);
  EXPECT_EQ(p.public_key[0], 100);
  ASSERT_TRUE(p.pre_shared_key);
  EXPECT_EQ((*p.pre_shared_key)[0], 50);
  // Both local families: both default routes, IPv4 first.
  ASSERT_EQ(p.allowed_ips.size(), 2u);
  EXPECT_EQ(p.allowed_ips[0], *IpNet::parse("0.0.0.0/0"));
  EXPECT_EQ(p.allowed_ips[1], *IpNet::parse("::/0"));
  // The extra parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the commas inside the braces and angle brackets.
  EXPECT_EQ(p.reserved, (std::array<std::uint8_t, 3>{1, 2, 3}));
  EXPECT_EQ(o.persistent_keepalive, std::optional<std::uint16_t>(25));
  EXPECT_EQ(o.dns, (std::vector<std::string>{"1.1.1.1", "udp://8.8.8.8", "1.1.1.1#x"}));
  // The body has no mtu, so this is the default.
  EXPECT_EQ(o.mtu, 1408u);
  EXPECT_FALSE(o.udp);
  EXPECT_TRUE(o.remote_dns_resolve);
}

// Shows how missing prefixes and allowed-ips are filled in, and what the other optional keys hold
// when absent.
TEST(WireGuardBuilder, AddressesAndDefaults) {
  struct Case {
    const char* extra;
    std::vector<const char*> addresses;
    std::vector<const char*> allowed;
  };
  const Case cases[] = {
      {"ip: 10.0.0.2", {"10.0.0.2/32"}, {"0.0.0.0/0"}},
      {"ip: 10.0.0.2/24", {"10.0.0.2/24"}, {"0.0.0.0/0"}},
      {"ipv6: 'fd00::2'", {"fd00::2/128"}, {"::/0"}},
      {"ip: 10.0.0.2, allowed-ips: []", {"10.0.0.2/32"}, {"0.0.0.0/0"}},
      {"ip: 10.0.0.2, ipv6: '', allowed-ips: ['10.1.0.0/16', 'fd01::/64']",
       {"10.0.0.2/32"},
       {"10.1.0.0/16", "fd01::/64"}},
  };
  for (const Case& c : cases) {
    auto r = parse_text("w", single(c.extra));
    ASSERT_TRUE(r) << c.extra << ": " << r.error();
    std::vector<IpNet> addresses, allowed;
    // Dereferenced without a check, so the expected texts in the table must be valid networks with
    // a prefix length.
    for (const char* a : c.addresses) addresses.push_back(*IpNet::parse(a));
    for (const char* a : c.allowed) allowed.push_back(*IpNet::parse(a));
    // Comparing whole vectors also checks the number and order of entries.
    EXPECT_EQ(r->addresses, addresses) << c.extra;
    EXPECT_EQ(r->peers[0].allowed_ips, allowed) << c.extra;
    EXPECT_EQ(r->peers[0].reserved, (std::array<std::uint8_t, 3>{0, 0, 0}));
    EXPECT_FALSE(r->peers[0].pre_shared_key);
    EXPECT_TRUE(r->udp);
    EXPECT_FALSE(r->remote_dns_resolve);
    EXPECT_FALSE(r->persistent_keepalive);
  }
  // mtu: 0 and absent are 1408; the ends of the range pass.
  for (const auto& [extra, mtu] : {std::pair<const char*, std::uint64_t>{"mtu: 0", 1408}, {"mtu: 576", 576},
                                   {"mtu: 65535", 65535}, {"mtu: 1420", 1420}}) {
    // 576 and 65535 are the outermost accepted values; their neighbours 575 and 65536 are refused
    // in RefusalsInOrder.
    auto r = parse_text("w", single(std::string("ip: 10.0.0.2, ") + extra));
    ASSERT_TRUE(r) << extra;
    EXPECT_EQ(r->mtu, mtu) << extra;
  }
}

// With a non-empty peers list the top-level server is ignored, and the keepalive is taken from the
// top level only: the result is 10, not the 99 written inside the first peer.
TEST(WireGuardBuilder, ListFormReadsEachPeerAndOnlyTheTopLevelKeepalive) {
  // The second peer uses the constants crosswise, kPsk as public key and kPub as pre-shared key,
  // so the expected first bytes are 50 and 100. Only that peer sets reserved, which shows that
  // values are read per peer.
  const std::string body = std::string("{private-key: '") + kPriv +
                           "', ip: 10.0.0.2, persistent-keepalive: 10, server: ignored, peers: ["
                           "{server: a.example, port: 1, public-key: '" + kPub +
                           "', allowed-ips: ['10.0.0.0/8'], persistent-keepalive: 99},"
                           "{server: b.example, port: 2, public-key: '" + kPsk +
                           "', pre-shared-key: '" + kPub + "', allowed-ips: ['10.1.0.0/16'], reserved: [9, 8, 7]}]}";
  auto r = parse_text("w", body);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->peers.size(), 2u);
  EXPECT_EQ(r->peers[0].server, "a.example");
  EXPECT_EQ(r->peers[1].server, "b.example");
  EXPECT_EQ(r->peers[1].port, 2);
  EXPECT_EQ(r->peers[1].public_key[0], 50);
  EXPECT_EQ((*r->peers[1].pre_shared_key)[0], 100);
  EXPECT_EQ(r->peers[1].reserved, (std::array<std::uint8_t, 3>{9, 8, 7}));
  EXPECT_EQ(r->persistent_keepalive, std::optional<std::uint16_t>(10));
}

// Calls the decoder alone. The second argument is the label put in front of its messages, here
// "k".
TEST(WireGuardOptions, KeyDecoding) {
  struct Case {
    std::string text;
    const char* message;  // nullptr: decodes
  };
  // A 32-byte key takes 43 data characters and one padding sign. These carry 43 * 6 = 258 bits,
  // two more than needed, so the last character must end in two zero bits: '8' has value 60
  // (111100) and passes, '9' has 61 (111101) and is refused. Offsets count from 0, which puts the
  // last data character at 42. The row with '-' shows that the URL-safe alphabet is not accepted.
  const Case cases[] = {
      {kPriv, nullptr},
      {kShort, "k: key must decode to 32 bytes, got 31"},
      // 43 characters: the padding is missing.
      {"AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3", "k: invalid base64 key: Invalid padding."},
      {"AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3=AAAA", "k: invalid base64 key: Invalid byte 65, offset 44."},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh-=", "k: invalid base64 key: Invalid byte 45, offset 42."},
      // The last character's unused bits must be zero.
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=", "k: invalid base64 key: Invalid last symbol 57, offset 42."},
  };
  for (const Case& c : cases) {
    auto r = decode_wireguard_key(c.text, "k");
    if (!c.message) {
      ASSERT_TRUE(r) << c.text;
      // Byte i must equal i, which holds for kPriv; another row that decodes would need the same
      // bytes or its own expectation.
      for (int i = 0; i < 32; ++i) EXPECT_EQ((*r)[i], i);
    } else {
      EXPECT_FALSE(r) << c.text;
      if (!r) {
        EXPECT_EQ(r.error(), c.message) << c.text;
      }
    }
  }
}

// Builds the record by hand and starts from one that passes, so each change below is the sole
// cause of its refusal. The keys are never assigned, and the validation accepts the record all the
// same.
TEST(WireGuardOptions, ValidationOrderAndNames) {
  WireGuardPeerOptions peer;
  peer.server = "s";
  peer.port = 1;
  peer.allowed_ips = {*IpNet::parse("0.0.0.0/0")};
  WireGuardOptions good;
  // The spaces show that the name is quoted untrimmed in messages, although a name made only of
  // spaces counts as empty.
  good.name = " spaced ";
  good.addresses = {*IpNet::parse("10.0.0.2/32")};
  good.peers = {peer};
  auto ok = validate_wireguard_options(good);
  ASSERT_TRUE(ok);
  // mtu was not assigned above, so the default must be present in the validated record.
  EXPECT_EQ(ok->mtu, 1408u);

  struct Case {
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(WireGuardOptions&);
    const char* message;
  };
  const Case cases[] = {
      {[](WireGuardOptions& o) { o.name = "   "; }, "wireguard: name must not be empty"},
      {[](WireGuardOptions& o) {
         // Both lists are emptied, and the answer is about the addresses: they are checked before
         // the peers.
         o.addresses.clear();
         o.peers.clear();
       },
       "wireguard[ spaced ]: at least one local ip/ipv6 address is required"},
      {[](WireGuardOptions& o) {
         // The missing peer must be reported although an mtu of 1 is out of range too.
         o.peers.clear();
         o.mtu = 1;
       },
       "wireguard[ spaced ]: at least one peer is required"},
      {[](WireGuardOptions& o) { o.mtu = 575; }, "wireguard[ spaced ]: mtu must be between 576 and 65535"},
      {[](WireGuardOptions& o) { o.remote_dns_resolve = true; },
       "wireguard[ spaced ]: remote-dns-resolve=true requires at least one dns server"},
      {[](WireGuardOptions& o) { o.dns = {"udp://1.1.1.1", "https://1.1.1.1/dns-query"}; },
       "wireguard[ spaced ]: unsupported remote DNS transport in 'https://1.1.1.1/dns-query'; only plain UDP is "
       "implemented"},
      {[](WireGuardOptions& o) {
         // Peer 0 stays valid while the copy gets two mistakes. The message must name peer 1 and
         // its port, so the port is checked before the allowed IPs.
         o.peers.push_back(o.peers[0]);
         o.peers[1].port = 0;
         o.peers[1].allowed_ips.clear();
       },
       "wireguard[ spaced ]: peer 1 port must be non-zero"},
      {[](WireGuardOptions& o) { o.peers[0].allowed_ips.clear(); },
       "wireguard[ spaced ]: peer 0 allowed-ips must not be empty"},
  };
  for (const Case& c : cases) {
    // A fresh copy per row keeps one row's change from reaching the next.
    WireGuardOptions o = good;
    c.change(o);
    auto r = validate_wireguard_options(o);
    EXPECT_FALSE(r) << c.message;
    if (!r) {
      EXPECT_EQ(r.error(), c.message);
    }
  }
}

}  // namespace
}  // namespace quarn::config
