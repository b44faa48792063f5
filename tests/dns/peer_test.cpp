// Cross-checks the codec against dnspython, an independent implementation:
// dnspython encodes records and whole messages that the codec must decode,
// and decodes what the codec encodes. Runs without network access; skipped
// when dnspython is not installed.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dns/message.h"
#include "tests/dns/test_util.h"
#include "tests/support/required_peer.h"

namespace quarn::dns {
namespace {

using test::decode_ok;
using test::encode_ok;
using test::hex;
using test::to_hex;

constexpr const char* kPython = "/usr/bin/python3";

// Runs the peer script in `mode` with one request per line.
std::vector<std::string> run_peer(const std::string& mode, const std::vector<std::string>& requests) {
  char in_path[] = "/tmp/dns_peer_in_XXXXXX";
  char out_path[] = "/tmp/dns_peer_out_XXXXXX";
  const int in_fd = mkstemp(in_path);
  const int out_fd = mkstemp(out_path);
  EXPECT_GE(in_fd, 0);
  EXPECT_GE(out_fd, 0);
  close(in_fd);
  close(out_fd);
  {
    std::ofstream in(in_path);
    for (const auto& r : requests) in << r << "\n";
  }
  const std::string cmd = std::string(kPython) + " " + QUARN_DNS_PEER_SCRIPT + " " + mode + " < " +
                          in_path + " > " + out_path;
  const int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << cmd;
  std::vector<std::string> lines;
  std::ifstream out(out_path);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  std::remove(in_path);
  std::remove(out_path);
  return lines;
}

// Records in zone-file form; dnspython encodes each into a response.
const std::vector<std::string>& zone_lines() {
  static const std::vector<std::string> lines = {
      "example.com. 300 IN A 192.0.2.1",
      "example.com. 300 IN AAAA 2001:db8::1",
      "example.com. 300 IN AAAA ::ffff:192.0.2.1",
      "www.example.com. 60 IN CNAME cdn.example.net.",
      "example.com. 86400 IN NS ns1.example.com.",
      "1.2.0.192.in-addr.arpa. 300 IN PTR host.example.com.",
      "example.com. 3600 IN MX 10 mail.example.com.",
      "example.com. 300 IN TXT \"v=spf1 -all\" \"second string\"",
      "example.com. 300 IN TXT \"quote\\\"back\\\\slash\\001\\255\" \"\"",
      "example.com. 300 IN TXT \"" + std::string(255, 'x') + "\" \"" + std::string(200, 'y') + "\"",
      "version.bind. 0 CH TXT \"9.18\"",
      "example.com. 3600 IN SOA ns1.example.com. hostmaster.example.com. 2024010101 7200 3600 1209600 300",
      "_sip._tcp.example.com. 300 IN SRV 10 60 5060 sip.example.com.",
      "example.com. 300 IN HTTPS 1 . alpn=h2,h3 ipv4hint=192.0.2.1,192.0.2.2 ech=AEX+DQBB "
      "ipv6hint=2001:db8::1",
      "example.com. 300 IN HTTPS 16 svc.example.net. mandatory=alpn,port alpn=h2 no-default-alpn "
      "port=8443 key65000=abc\\001",
      "_dns.example.net. 300 IN SVCB 0 svc.example.net.",
      "_dns.example.net. 300 IN SVCB 1 dns.example.net. alpn=dot,h2 port=853",
      "example.com. 300 IN CAA 0 issue \"letsencrypt.org\"",
      "example.com. 300 IN DS 12345 13 1 2bb183af5f22588179a53b0a98631fad1a292118",
      "example.com. 300 IN TYPE65280 \\# 3 010203",
      "ex\\.ample.com. 300 IN A 192.0.2.1",
      "sp\\032ace\\(x\\).example. 300 IN A 192.0.2.1",
      std::string(63, 'l') + ".example. 1 IN CNAME " + std::string(63, 'm') + "." +
          std::string(63, 'n') + ".example.",
  };
  return lines;
}

TEST(DnsPeer, DecodesWhatDnspythonEncodesAndBack) {
  QUARN_REQUIRE_PYTHON_MODULE("dns");
  const auto produced = run_peer("produce", zone_lines());
  ASSERT_EQ(produced.size(), zone_lines().size());
  std::vector<std::string> to_check;
  for (std::size_t i = 0; i < produced.size(); ++i) {
    SCOPED_TRACE(zone_lines()[i]);
    const auto tab = produced[i].find('\t');
    ASSERT_NE(tab, std::string::npos);
    const auto wire = hex(produced[i].substr(0, tab));
    const std::string text = produced[i].substr(tab + 1);
    const Message m = decode_ok(wire);
    ASSERT_EQ(m.answers.size(), 1u);
    EXPECT_EQ(m.header.id, 0x4242);
    EXPECT_EQ(m.answers[0].to_text(), text);
    // What the codec encodes from the decoded message goes back to dnspython.
    to_check.push_back(to_hex(encode_ok(m)) + "\t" + m.answers[0].to_text());
    to_check.push_back(to_hex(encode_ok(m, EncodeOptions{.compress = false})) + "\t" +
                       m.answers[0].to_text());
  }
  const auto verdicts = run_peer("check", to_check);
  ASSERT_EQ(verdicts.size(), to_check.size());
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    EXPECT_EQ(verdicts[i], "ok") << zone_lines()[i / 2];
  }
}

TEST(DnsPeer, WholeMessagesFromDnspython) {
  QUARN_REQUIRE_PYTHON_MODULE("dns");
  const auto lines = run_peer("messages", {});
  ASSERT_EQ(lines.size(), 5u);
  std::vector<Message> msgs;
  for (const auto& line : lines) msgs.push_back(decode_ok(hex(line.substr(line.find('\t') + 1))));

  const Message& q = msgs[0];  // query_ecs
  EXPECT_EQ(q.header.id, 0x1111);
  EXPECT_TRUE(q.header.rd);
  EXPECT_FALSE(q.header.qr);
  ASSERT_TRUE(q.edns.has_value());
  EXPECT_EQ(q.edns->udp_payload_size, 1232);
  EXPECT_TRUE(q.edns->dnssec_ok);
  EXPECT_EQ(q.edns->client_subnet(), (ClientSubnet{test::ip("203.0.113.0"), 24, 0}));
  EXPECT_EQ(q.edns->find(10)->data, std::vector<std::uint8_t>(8, 1));
  EXPECT_EQ(q.questions[0].to_text(), "www.example.com. IN AAAA");

  const Message& nx = msgs[1];
  EXPECT_EQ(nx.header.rcode, Rcode::NXDomain);
  EXPECT_TRUE(nx.header.aa);
  EXPECT_EQ(negative_ttl(nx), 300u);

  const Message& multi = msgs[2];
  EXPECT_TRUE(multi.header.ad);
  std::vector<IpAddr> addrs;
  EXPECT_EQ(answer_addresses_for(multi, test::name("www.example.com."), RecordType::A, addrs), 60u);
  EXPECT_EQ(addrs.size(), 2u);
  EXPECT_EQ(multi.authorities[0].to_text(), "example.net. 3600 IN NS ns1.example.net.");
  EXPECT_EQ(multi.additionals[0].to_text(), "ns1.example.net. 3600 IN AAAA 2001:db8::53");
  ASSERT_TRUE(multi.edns.has_value());
  EXPECT_EQ(multi.edns->find(12)->data.size(), 5u);

  EXPECT_TRUE(msgs[3].header.tc);
  EXPECT_EQ(msgs[4].header.rcode, Rcode::BadVers);

  // Each re-encodes to bytes that dnspython reads as the same message.
  std::vector<std::string> ours, theirs;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ours.push_back(to_hex(encode_ok(msgs[i])));
    theirs.push_back(lines[i].substr(lines[i].find('\t') + 1));
  }
  EXPECT_EQ(run_peer("describe", ours), run_peer("describe", theirs));
}

TEST(DnsPeer, DnspythonReadsCodecMessages) {
  QUARN_REQUIRE_PYTHON_MODULE("dns");
  Edns e;
  e.udp_payload_size = 4096;
  e.dnssec_ok = true;
  ASSERT_TRUE(e.set_client_subnet(ClientSubnet{test::ip("2001:db8:1234::"), 48, 0}));
  e.pad_block = 128;
  const Message query = make_query(test::name("Example.COM."), RecordType::HTTPS, {.id = 4321, .edns = e});

  Message reply = make_address_reply(make_query(test::name("many.example."), RecordType::A, {.id = 9}),
                                     {}, 0);
  for (int i = 0; i < 60; ++i) {
    reply.answers.push_back(
        Record::address(test::name("many.example."), 30, IpAddr::v4(10, 0, 0, static_cast<std::uint8_t>(i))));
  }
  reply.edns = Edns{};

  Message nx = make_reply(query, Rcode::NXDomain);
  nx.authorities.push_back(Record::soa(test::name("example.com."), 60,
                                       Soa{test::name("ns.example.com."), test::name("h.example.com."),
                                           1, 2, 3, 4, 5}));

  const std::vector<std::string> wires = {
      to_hex(encode_ok(query)),
      to_hex(encode_ok(reply, EncodeOptions{.max_size = 512, .truncate = true})),
      to_hex(encode_ok(nx)),
  };
  const auto described = run_peer("describe", wires);
  ASSERT_EQ(described.size(), 3u);
  EXPECT_EQ(described[0],
            "id=4321 flags=RD opcode=0 rcode=NOERROR edns=0/4096/do[ecs:2001:db8:1234::/48/0,12:"
            + std::string(described[0].substr(described[0].find(",12:") + 4, described[0].find(']') -
                                                                                  described[0].find(",12:") - 4)) +
            "] q=Example.COM. IN HTTPS an= ns= ar=");
  EXPECT_EQ(wires[0].size() / 2 % 128, 0u);
  EXPECT_NE(described[1].find("flags=QR TC RD RA"), std::string::npos) << described[1];
  EXPECT_NE(described[1].find("edns=0/1232[]"), std::string::npos) << described[1];
  EXPECT_EQ(described[2],
            "id=4321 flags=QR RD RA opcode=0 rcode=NXDOMAIN q=Example.COM. IN HTTPS an= "
            "ns=example.com. 60 IN SOA ns.example.com. h.example.com. 1 2 3 4 5 ar=");
}

}  // namespace
}  // namespace quarn::dns
