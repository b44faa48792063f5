// The SOCKS5 outbound: the wire forms (address encoding, reply and UDP
// datagram parsing), exact client behaviour against a scripted server, and
// TCP and UDP ASSOCIATE end to end through real servers on loopback: dante
// (no authentication, and username authentication against accounts of a
// private mount namespace), microsocks with a user, and microsocks behind
// stunnel for SOCKS5 over TLS.

#include "proxy/socks5.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/dial.h"
#include "common/log.h"
#include "proxy/socks5_addr.h"
#include "tests/proxy/dante_peer.h"
#include "tests/proxy/proxy_peers.h"
#include "transport/socket_conn.h"
#include "transport/tls_roots.h"

namespace quarn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proxy_test::echo_datagrams;
using proxy_test::fetch_blob;
using proxy_test::free_port;
using proxy_test::NginxPeer;
using proxy_test::PeerProcess;
using proxy_test::run;
using proxy_test::DantePeer;
using proxy_test::kDantePath;
using proxy_test::ScriptedTcpServer;
using proxy_test::SocatUdpEcho;
using proxy_test::StunnelPeer;
using proxy_test::TempDir;
using Bytes = std::vector<std::uint8_t>;

// Runs during static initialisation, before any test. A send on a socket whose peer has already
// closed then returns an error instead of ending the whole test process, which matters because
// several scripts and clients here hang up while the other side may still be writing.
const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Takes ints so that character literals and values above 127 can be mixed in one braced list
// without narrowing errors; each is cut to its low eight bits. bytes({5, 0xFF, 'a'}) gives 05 FF
// 61.
Bytes bytes(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Builds the destination a test dials. An empty host with an address means "by address", and a
// host with no address means "by name". Passing {} for ip gives an empty optional, not a zero
// address. With neither set the adapter has nowhere to go, which one scripted case relies on.
Metadata target(std::string host, std::optional<IpAddr> ip, std::uint16_t port) {
  Metadata md;
  md.host = Metadata::lower_host(host);
  md.destination_ip = ip;
  md.destination_port = port;
  return md;
}

// Authentication and UDP are off unless a test asks for them, so a plain options(port) makes an
// adapter that offers only the no-authentication method and refuses dial_udp.
Socks5Adapter::Options options(std::uint16_t port, std::optional<Socks5Credentials> creds = std::nullopt,
                               bool udp = false) {
  Socks5Adapter::Options o;
  o.name = "upstream";
  o.server = "127.0.0.1";
  o.port = port;
  o.credentials = std::move(creds);
  o.udp = udp;
  return o;
}

// Dials and reports "ok" or the error's display text. The connection is
// dropped inside the event loop that owns its sockets.
Task<std::string> tcp_outcome(ProxyAdapter& adapter, Metadata md) {
  // md is taken by value and ctx is a local, so both live in the coroutine frame and stay valid
  // across the suspension. The adapter is only referenced and has to outlive the run() that drives
  // this task.
  const DialContext ctx;
  auto conn = co_await adapter.dial_tcp(md, ctx);
  co_return conn ? std::string("ok") : conn.error().to_string();
}
Task<std::string> udp_outcome(ProxyAdapter& adapter, Metadata md) {
  const DialContext ctx;
  auto conn = co_await adapter.dial_udp(md, ctx);
  co_return conn ? std::string("ok") : conn.error().to_string();
}

// ---- Wire forms ----------------------------------------------------------------

TEST(Socks5Wire, ReplyParsingJudgesHeadFirstAndAsksForExactlyTheAddress) {
  // size is compared only for NeedMore and Done, and error only for Failed, so the column that
  // does not apply holds 0 or an empty string.
  struct Case {
    const char* what;
    Bytes data;
    socks5::ParseStatus status;
    std::size_t size;  // bytes taken, or total needed
    std::string error;
  };
  // The sizes follow from a 4-byte head: IPv4 needs 4 + 4 + 2 = 10 and IPv6 4 + 16 + 2 = 22. A
  // domain first needs 5 bytes to learn its length, and a length of 3 then makes 5 + 3 + 2 = 10. A
  // non-zero reply code is judged before the address type, so {5, 2, 0, 9} reports code 0x02 and
  // not the odd type, and a refusal needs no address bytes at all.
  const Case cases[] = {
      {"empty", {}, socks5::ParseStatus::NeedMore, 4, ""},
      {"head only, v4", bytes({5, 0, 0, 1}), socks5::ParseStatus::NeedMore, 10, ""},
      {"v4 complete", bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1F, 0x90}), socks5::ParseStatus::Done, 10, ""},
      {"v6 head", bytes({5, 0, 0, 4}), socks5::ParseStatus::NeedMore, 22, ""},
      {"domain head", bytes({5, 0, 0, 3}), socks5::ParseStatus::NeedMore, 5, ""},
      {"domain length", bytes({5, 0, 0, 3, 3}), socks5::ParseStatus::NeedMore, 10, ""},
      {"domain complete", bytes({5, 0, 0, 3, 3, 'a', 'b', 'c', 0, 80}), socks5::ParseStatus::Done, 10, ""},
      {"version 4 accepted", bytes({4, 0, 0, 1, 1, 2, 3, 4, 0, 1}), socks5::ParseStatus::Done, 10, ""},
      {"refused before address", bytes({5, 5, 0, 1}), socks5::ParseStatus::Failed, 0,
       "SOCKS5 connect failed with reply code 0x05"},
      {"refused with odd type", bytes({5, 2, 0, 9}), socks5::ParseStatus::Failed, 0,
       "SOCKS5 connect failed with reply code 0x02"},
      {"unknown type", bytes({5, 0, 0, 7}), socks5::ParseStatus::Failed, 0,
       "Proxy error: socks5: unknown atyp 0x07 in response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = socks5::parse_reply(ConstByteSpan(c.data));
    EXPECT_EQ(r.status, c.status);
    if (c.status == socks5::ParseStatus::Failed) {
      EXPECT_EQ(r.error.to_string(), c.error);
    } else {
      EXPECT_EQ(r.size, c.size);
    }
  }
  // The table checks only status and size, so the decoded address is checked here. The port is
  // big-endian: 0x1F90 is 8080.
  const Bytes v4 = bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1F, 0x90});
  const auto r = socks5::parse_reply(ConstByteSpan(v4));
  ASSERT_TRUE(r.bound.ip);
  EXPECT_EQ(SocketAddr(*r.bound.ip, r.bound.port).to_string(), "10.0.0.1:8080");
  // A bound name is handed back as text in domain, without its length byte, and is not resolved by
  // the parser.
  const Bytes dom = bytes({5, 0, 0, 3, 3, 'a', 'b', 'c', 0, 80});
  EXPECT_EQ(socks5::parse_reply(ConstByteSpan(dom)).bound.domain, "abc");
}

TEST(Socks5Wire, UdpDatagramsParseOrFailWithTheirTexts) {
  // Success and failure share one string column, so a datagram that parses when it should fail
  // shows up as a readable mismatch.
  struct Case {
    const char* what;
    Bytes data;
    std::string result;  // "from|payload offset" or the error text
  };
  // Three zero bytes and type 4, then fifteen zeros and a 1 for ::1, then port 53 and one payload
  // byte. That is 23 bytes with the payload at offset 3 + 1 + 16 + 2 = 22.
  Bytes v6 = bytes({0, 0, 0, 4});
  for (int i = 0; i < 15; ++i) v6.push_back(0);
  v6.push_back(1);
  v6.push_back(0);
  v6.push_back(53);
  v6.push_back('x');
  // The cut rows stop short of a full header: 9 bytes where IPv4 needs 10, and 10 where IPv6 needs
  // 22. The domain row is complete and is still refused, since only numeric sources are accepted.
  // The row that is exactly a header shows that the two leading reserved bytes are not checked (9,
  // 9 passes) and that an offset equal to the datagram's size is a valid empty payload.
  const Case cases[] = {
      {"short", bytes({0, 0, 0}), "Proxy error: socks5: short UDP datagram"},
      {"fragment", bytes({0, 0, 1, 1, 1, 2, 3, 4, 0, 80}),
       "Proxy error: socks5: fragmented UDP datagram not supported"},
      {"v4 cut", bytes({0, 0, 0, 1, 1, 2, 3, 4, 0}), "Proxy error: socks5: truncated v4 UDP header"},
      {"v6 cut", bytes({0, 0, 0, 4, 1, 2, 3, 4, 0, 80}), "Proxy error: socks5: truncated v6 UDP header"},
      {"domain", bytes({0, 0, 0, 3, 1, 'a', 0, 80}), "Proxy error: socks5: unsupported UDP reply atyp 0x03"},
      {"unknown", bytes({0, 0, 0, 0x42, 1, 'a', 0, 80}), "Proxy error: socks5: unsupported UDP reply atyp 0x42"},
      {"exactly a v4 header", bytes({9, 9, 0, 1, 192, 0, 2, 7, 0, 80}), "192.0.2.7:80|10"},
      {"v6 with payload", v6, "[::1]:53|22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = socks5::parse_udp_datagram(ConstByteSpan(c.data));
    const std::string got =
        r ? r->from.to_string() + "|" + std::to_string(r->payload_offset) : r.error().to_string();
    EXPECT_EQ(got, c.result);
  }
}

TEST(Socks5Wire, AddressesAndHeadersEncode) {
  // One buffer serves all the encodings, so bytes of an earlier, longer address can remain past n.
  // Comparisons therefore look only at the first n bytes.
  std::array<std::uint8_t, socks5::kMaxAddrLen> out{};
  std::size_t n = socks5::encode_ip_addr(out.data(), IpAddr::v4(192, 0, 2, 7), 80);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), bytes({1, 192, 0, 2, 7, 0, 80}));
  // The port goes out high byte first: 443 is 0x01BB, hence the trailing 1, 0xBB after the sixteen
  // address bytes.
  n = socks5::encode_ip_addr(out.data(), *IpAddr::parse("2001:db8::1"), 443);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n),
            bytes({4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xBB}));
  // A name takes one type byte, one length byte, its 12 characters and a 2-byte port, 16 in all.
  // The length sits at index 1.
  n = socks5::encode_domain_addr(out.data(), "example.test", 443);
  EXPECT_EQ(n, 2u + 12 + 2);
  EXPECT_EQ(out[1], 12);
  // The UDP header puts three bytes before the address form, so the type lands at index 3 and an
  // IPv6 header is 3 + 1 + 16 + 2 = 22 bytes.
  std::array<std::uint8_t, socks5::kMaxUdpHeaderLen> header{};
  EXPECT_EQ(socks5::encode_udp_header(header.data(), *SocketAddr::parse("[::1]:53")), 22u);
  EXPECT_EQ(header[3], socks5::kAtypV6);
  // An IPv6 literal is bracketed so that its own colons cannot be confused with the one before the
  // port. Names, and even an empty host, are joined as they are.
  EXPECT_EQ(socks5::join_host_port("::1", 53), "[::1]:53");
  EXPECT_EQ(socks5::join_host_port("example.test", 53), "example.test:53");
  EXPECT_EQ(socks5::join_host_port("", 80), ":80");
  EXPECT_EQ(Socks5Adapter(Socks5Adapter::Options{"v6", "::1", 1080, {}, {}, false}).addr(), "[::1]:1080");
}

// ---- Against a scripted server -------------------------------------------------

Bytes recv_n(int fd, std::size_t n) {
  // Returns fewer than n bytes when the peer closes or an error occurs, so callers check the size
  // before they index the result. Asking for 0 bytes returns at once without touching the socket.
  Bytes out(n);
  std::size_t got = 0;
  // A stream may deliver a message in pieces, so one recv is not enough even for a few bytes.
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// The length is passed explicitly, so zero bytes inside a message are sent like any others.
void send_bytes(int fd, const Bytes& b) {
  ScriptedTcpServer::send_all(fd, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Reads a CONNECT or UDP ASSOCIATE request (head, address) and returns it.
Bytes recv_request(int fd) {
  // The fourth byte names the address type and so decides how much follows; nothing past the head
  // can be read before it is known.
  Bytes req = recv_n(fd, 4);
  if (req.size() < 4) return req;
  Bytes rest;
  // What remains is address plus 2-byte port: 4 + 2 = 6 for IPv4, 16 + 2 = 18 for IPv6. An unknown
  // type returns the bare head, because its length cannot be told.
  switch (req[3]) {
    case 1: rest = recv_n(fd, 6); break;
    case 4: rest = recv_n(fd, 18); break;
    case 3: {
      rest = recv_n(fd, 1);
      if (rest.size() == 1) {
        // The length byte counts only the name, so the port adds 2. For "a.test" that is 6 + 2 = 8
        // bytes, and the whole request is 4 + 1 + 8 = 13.
        const Bytes name = recv_n(fd, rest[0] + 2u);
        rest.insert(rest.end(), name.begin(), name.end());
      }
      break;
    }
    default: break;
  }
  req.insert(req.end(), rest.begin(), rest.end());
  return req;
}

// Everything the client sent until it closed or went quiet.
Bytes drain(int fd) {
  // Unlike recv_n this needs no expected length, which lets a script prove that nothing was sent.
  Bytes out;
  std::array<std::uint8_t, 512> buf;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 300 ms limit starts afresh for each read. A close also makes the socket readable; recv
    // then returns 0 and ends the loop without the full wait.
    if (::poll(&p, 1, 300) != 1) break;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  return out;
}

const Bytes kOkReply = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x30, 0x39});

// In the two expect fields an empty byte string differs from nullopt: bytes({}) demands that the
// client sent nothing, while nullopt skips the check.
struct ScriptCase {
  const char* what;
  Metadata md;
  std::optional<Socks5Credentials> creds;
  Bytes method_answer;                   // empty: the script reads nothing more after the greeting
  Bytes reply = kOkReply;                // sent after the request
  std::string result;                    // "ok" or the error's display text
  std::optional<Bytes> expect_greeting;  // checked when set
  std::optional<Bytes> expect_request;   // checked when set
};

TEST(Socks5Scripted, ClientFollowsTheProtocolExactly) {
  const Socks5Credentials creds{"alice", "wonder"};
  // A greeting is the version, a count and that many methods: {5, 1, 0} without credentials, {5,
  // 2, 0, 2} with them. When a host is set it is sent as a name (type 3) even if an address is
  // known. The over-long rows have no method answer: the client still connects, but must fail on
  // the 255-byte limit of a one-byte length field before it writes anything.
  const ScriptCase cases[] = {
      {"IPv4 destination without host", target("", IpAddr::v4(192, 0, 2, 7), 80), std::nullopt, bytes({5, 0}),
       kOkReply, "ok", bytes({5, 1, 0}), bytes({5, 1, 0, 1, 0xC0, 0, 2, 7, 0, 0x50})},
      {"host wins over a known IP", target("example.test", IpAddr::v4(192, 0, 2, 7), 443), std::nullopt,
       bytes({5, 0}), kOkReply, "ok", std::nullopt,
       bytes({5, 1, 0, 3, 12, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 't', 'e', 's', 't', 1, 0xBB})},
      {"IPv6 destination", target("", *IpAddr::parse("2001:db8::7"), 53), std::nullopt, bytes({5, 0}), kOkReply,
       "ok", std::nullopt,
       bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 53})},
      {"method 0x00 to an offer of 0x00 and 0x02 sends no credentials", target("a.test", {}, 80), creds,
       bytes({5, 0}), kOkReply, "ok", bytes({5, 2, 0, 2}), bytes({5, 1, 0, 3, 6, 'a', '.', 't', 'e', 's', 't', 0, 80})},
      {"method 0x01 proceeds without authentication", target("a.test", {}, 80), std::nullopt, bytes({5, 1}),
       kOkReply, "ok", std::nullopt, std::nullopt},
      {"reply version 4 with code 0 is accepted", target("a.test", {}, 80), std::nullopt, bytes({5, 0}),
       bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0}), "ok", std::nullopt, std::nullopt},
      {"bound domain in reply is skipped", target("a.test", {}, 80), std::nullopt, bytes({5, 0}),
       bytes({5, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 1}), "ok", std::nullopt, std::nullopt},
      {"method 0xFF", target("a.test", {}, 80), std::nullopt, bytes({5, 0xFF}), {},
       "SOCKS5: no acceptable authentication method", std::nullopt, std::nullopt},
      {"wrong version in method answer", target("a.test", {}, 80), std::nullopt, bytes({4, 0}), {},
       "Proxy error: socks5: unexpected version byte 0x04 in method selection", std::nullopt, std::nullopt},
      {"method 0x02 without credentials", target("a.test", {}, 80), std::nullopt, bytes({5, 2}), {},
       "Proxy error: socks5: server selected username/password authentication, but no credentials are configured",
       std::nullopt, std::nullopt},
      {"refusal code", target("a.test", {}, 80), std::nullopt, bytes({5, 0}), bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}),
       "SOCKS5 connect failed with reply code 0x05", std::nullopt, std::nullopt},
      {"unknown bound type", target("a.test", {}, 80), std::nullopt, bytes({5, 0}), bytes({5, 0, 0, 9}),
       "Proxy error: socks5: unknown atyp 0x09 in response", std::nullopt, std::nullopt},
      {"reply cut short", target("a.test", {}, 80), std::nullopt, bytes({5, 0}), bytes({5, 0, 0, 1, 1}),
       "IO error: early eof", std::nullopt, std::nullopt},
      {"no destination", target("", std::nullopt, 80), std::nullopt, bytes({5, 0}), {},
       "Proxy error: socks5: no destination address in metadata", std::nullopt, std::nullopt},
      {"over-long user name", target("a.test", {}, 80), Socks5Credentials{std::string(256, 'u'), "pw"}, {}, {},
       "Proxy error: socks5: username too long (256 bytes, max 255 per RFC 1929)", bytes({}), std::nullopt},
      {"over-long password", target("a.test", {}, 80), Socks5Credentials{"user", std::string(300, 'p')}, {}, {},
       "Proxy error: socks5: password too long (300 bytes, max 255 per RFC 1929)", bytes({}), std::nullopt},
      {"over-long host: connected, nothing sent", target(std::string(256, 'h'), {}, 80), std::nullopt, {}, {},
       "Proxy error: socks5: hostname too long (256 bytes, max 255 per protocol)", bytes({}), std::nullopt},
  };
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.what);
    // These are declared before the server, whose script captures them by reference, so they are
    // destroyed after it.
    std::mutex mu;
    Bytes greeting, request;
    bool scripted = false;
    ScriptedTcpServer server([&](int fd) {
      // The client is expected to give up without a greeting here, so waiting for a fixed number
      // of bytes would be wrong. drain collects whatever does arrive, normally nothing.
      if (c.method_answer.empty()) {
        Bytes all = drain(fd);
        std::lock_guard lock(mu);
        greeting = std::move(all);
        scripted = true;
        return;
      }
      // The second byte counts the methods that follow, so the script reads exactly the greeting
      // and leaves the request on the stream for recv_request.
      Bytes g = recv_n(fd, 2);
      if (g.size() == 2) {
        const Bytes methods = recv_n(fd, g[1]);
        g.insert(g.end(), methods.begin(), methods.end());
      }
      send_bytes(fd, c.method_answer);
      Bytes req = recv_request(fd);
      // The request is empty when the client hangs up after the method answer, as with 0xFF or a
      // wrong version. There is then nobody to reply to.
      if (!req.empty()) send_bytes(fd, c.reply);
      // Both messages and the flag are stored under one lock, so a reader that sees scripted set
      // also sees the matching bytes. The lock is taken only after the socket work is done.
      std::lock_guard lock(mu);
      greeting = g;
      request = req;
      scripted = true;
    });
    Socks5Adapter adapter(options(server.port(), c.creds));
    EXPECT_EQ(run(tcp_outcome(adapter, c.md)), c.result);
    // The client can have its result while the script is still reading, for instance until drain
    // sees the close. Checking the recorded bytes at once would race with it.
    EXPECT_TRUE(test_support::wait_until([&] {
      std::lock_guard lock(mu);
      return scripted;
    })) << "the scripted server did not finish";
    // One connection for each dial: no failure in the table makes the adapter try again.
    EXPECT_EQ(server.accepted(), 1);
    // Declared after the server, so this lock is released before the server is destroyed at the
    // end of the loop body.
    std::lock_guard lock(mu);
    if (c.expect_greeting) {
      EXPECT_EQ(greeting, *c.expect_greeting);
    }
    if (c.expect_request) {
      EXPECT_EQ(request, *c.expect_request);
    }
  }
}

TEST(Socks5Scripted, UsernameAuthenticationSendsTheSubnegotiation) {
  Bytes auth;
  ScriptedTcpServer server([&](int fd) {
    // With credentials configured the greeting is 4 bytes (version, count 2, methods 0 and 2).
    // Reading 3 would leave a byte that shifts everything after it.
    recv_n(fd, 4);
    send_bytes(fd, bytes({5, 2}));
    // The message is version 1, user length, user, password length, password. Each length must be
    // read before its field, and the size checks keep a short read from being indexed.
    Bytes a = recv_n(fd, 2);
    Bytes user = recv_n(fd, a.size() == 2 ? a[1] : 0);
    Bytes plen = recv_n(fd, 1);
    Bytes pass = recv_n(fd, plen.size() == 1 ? plen[0] : 0);
    a.insert(a.end(), user.begin(), user.end());
    a.insert(a.end(), plen.begin(), plen.end());
    a.insert(a.end(), pass.begin(), pass.end());
    // Stored before the status is sent. The client cannot finish its dial until later replies
    // arrive, so the bytes are in place when the test looks at them.
    auth = a;
    const bool good = std::string(pass.begin(), pass.end()) == "wonder";
    // This exchange has its own version byte, 1 and not 5. Status 0 accepts, and the 1 sent for a
    // wrong password refuses.
    send_bytes(fd, bytes({1, good ? 0 : 1}));
    if (!good) return;
    recv_request(fd);
    send_bytes(fd, kOkReply);
  });
  const Metadata md = target("a.test", {}, 80);
  {
    Socks5Adapter adapter(options(server.port(), Socks5Credentials{"alice", "wonder"}));
    EXPECT_EQ(run(tcp_outcome(adapter, md)), "ok");
    // 1 + 1 + 5 + 1 + 6 = 14 bytes: both lengths count only their own field, and there is no
    // terminator.
    EXPECT_EQ(auth, bytes({1, 5, 'a', 'l', 'i', 'c', 'e', 6, 'w', 'o', 'n', 'd', 'e', 'r'}));
  }
  {
    // The same server handles this second connection with a fresh run of the script, which ends
    // after the refusal without reading a request.
    Socks5Adapter adapter(options(server.port(), Socks5Credentials{"alice", "guess"}));
    EXPECT_EQ(run(tcp_outcome(adapter, md)), "proxy authentication failed");
  }
}

TEST(Socks5Scripted, ConnectOverAnExistingStreamMakesNoConnectionOfItsOwn) {
  Bytes request;
  ScriptedTcpServer server([&](int fd) {
    // No credentials are configured, so the greeting is 3 bytes: version, count 1, method 0.
    recv_n(fd, 3);
    send_bytes(fd, bytes({5, 0}));
    request = recv_request(fd);
    send_bytes(fd, kOkReply);
    // Sent straight after the reply, so both may reach the client together. If the handshake read
    // past the end of the reply, these two bytes would be lost and the read below would not return
    // "hi".
    send_bytes(fd, bytes({'h', 'i'}));
  });
  // The adapter names a port where nothing listens: only the given stream is used.
  Socks5Adapter adapter(options(free_port()));
  const Metadata md = target("b.test", {}, 8080);
  // The lambda captures nothing. Its reference parameters are kept in the coroutine frame, and the
  // adapter and md they name live in the test body until run() returns.
  auto task = [](Socks5Adapter& a, std::uint16_t port, const Metadata& m) -> Task<std::string> {
    auto sock = co_await connect_tcp(SocketAddr(IpAddr::v4(127, 0, 0, 1), port));
    if (!sock) co_return "connect failed";
    ConnPtr lower = transport::make_socket_conn(std::move(*sock));
    const DialContext ctx;
    auto conn = co_await a.connect_over(std::move(lower), m, ctx);
    if (!conn) co_return conn.error().to_string();
    std::array<std::uint8_t, 2> buf{};
    auto r = co_await read_exact(**conn, ByteSpan(buf));
    if (!r) co_return r.error().to_string();
    co_return std::string(buf.begin(), buf.end());
  };
  EXPECT_EQ(run(task(adapter, server.port(), md)), "hi");
  // The destination in the request comes from md, not from the stream's own peer: name type 3,
  // length 6, and port 0x1F90, which is 8080.
  EXPECT_EQ(request, bytes({5, 1, 0, 3, 6, 'b', '.', 't', 'e', 's', 't', 0x1F, 0x90}));
}

// ---- UDP ASSOCIATE against a scripted server -----------------------------------

// A UDP socket on loopback playing the relay, with blocking helpers.
class RawUdp {
 public:
  explicit RawUdp(bool v6 = false) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the system choose a free port, so tests running side by side do not collide.
    const SocketAddr local(v6 ? *IpAddr::parse("::1") : IpAddr::v4(127, 0, 0, 1), 0);
    sockaddr_storage ss{};
    const unsigned len = local.to_sockaddr(ss);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len);
    // The chosen port is known only after the bind, so the address is read back from the socket.
    // addr_ is what the scripts announce to the client as the relay.
    socklen_t sl = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &sl);
    addr_ = *SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
  }
  ~RawUdp() { ::close(fd_); }
  RawUdp(const RawUdp&) = delete;
  RawUdp& operator=(const RawUdp&) = delete;

  const SocketAddr& addr() const { return addr_; }
  // One datagram and its sender; empty after 5 s.
  std::pair<Bytes, SocketAddr> recv() {
    // This blocks the calling thread, and with it the event loop when a test coroutine calls it.
    // That works because the tests first await the write that produces the datagram.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return {};
    // Larger than any UDP datagram can be, so nothing is cut off and the size checks see the true
    // length.
    Bytes buf(70000);
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &sl);
    if (n < 0) return {};
    buf.resize(static_cast<std::size_t>(n));
    return {buf, *SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss))};
  }
  void send_to(const Bytes& b, const SocketAddr& to) {
    sockaddr_storage ss{};
    const unsigned len = to.to_sockaddr(ss);
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }

 private:
  int fd_ = -1;
  SocketAddr addr_;
};

// A control-connection script: method 0x00, then the association reply
// with `bound`; keeps the connection until the client closes it (recording
// that) unless `close_at_once`.
struct AssociateScript {
  // Starts with the address type, so a test can announce any form, even a malformed one. The reply
  // is these bytes with the 3-byte head in front.
  Bytes bound;  // address bytes of the reply after 05 00 00
  bool close_at_once = false;
  // Atomic because the script sets it while the test's coroutine polls it.
  std::atomic<bool> client_closed{false};
  Bytes request;

  void operator()(int fd) {
    recv_n(fd, 3);
    send_bytes(fd, bytes({5, 0}));
    request = recv_request(fd);
    Bytes reply = bytes({5, 0, 0});
    reply.insert(reply.end(), bound.begin(), bound.end());
    send_bytes(fd, reply);
    // Returning ends the script, so the control connection is not held for the client.
    if (close_at_once) return;
    // The client has nothing more to send on this connection, so it becomes readable only when it
    // ends. recv returning 0 or an error is the close; a stray byte would not count. The 10 s
    // limit keeps a client that never closes from holding the script for ever.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) == 1) {
      char c;
      if (::recv(fd, &c, 1, 0) <= 0) client_closed = true;
    }
  }
};

Bytes v4_bound(const IpAddr& ip, std::uint16_t port) {
  Bytes b = bytes({1});
  b.insert(b.end(), ip.bytes().begin(), ip.bytes().begin() + 4);
  b.push_back(static_cast<std::uint8_t>(port >> 8));
  b.push_back(static_cast<std::uint8_t>(port));
  return b;
}

TEST(Socks5ScriptedUdp, UnspecifiedRelayMeansTheServerAndDatagramsAreWrapped) {
  RawUdp relay;
  AssociateScript script;
  script.bound = v4_bound(IpAddr(), relay.addr().port());  // 0.0.0.0:port
  // Passed by reference because the test reads the script's fields afterwards, and because the
  // atomic member makes the struct impossible to copy.
  ScriptedTcpServer server(std::ref(script));
  Socks5Adapter adapter(options(server.port(), std::nullopt, true));

  auto body = [](Socks5Adapter& a, RawUdp& r) -> Task<std::string> {
    const DialContext ctx;
    // An association has no fixed destination, so the metadata stays empty; each write_packet
    // names its own target.
    const Metadata md;
    auto conn = co_await a.dial_udp(md, ctx);
    if (!conn) co_return conn.error().to_string();
    PacketConnPtr pc = std::move(*conn);
    // A 1600-byte payload to an IPv4 target leaves as one 1610-byte datagram.
    const Bytes big(1600, 0xAB);
    // The result counts payload only. The 10 header bytes the adapter adds show up at the relay,
    // not in the return value.
    auto sent = co_await pc->write_packet(ConstByteSpan(big), *SocketAddr::parse("192.0.2.9:5353"));
    if (!sent || *sent != 1600) co_return "write failed";
    auto [got, from] = r.recv();
    if (got.size() != 1610) co_return "relay got " + std::to_string(got.size());
    // Three zero bytes, type 1, the target address, and port 0x14E9, which is 5353.
    if (Bytes(got.begin(), got.begin() + 10) != bytes({0, 0, 0, 1, 192, 0, 2, 9, 0x14, 0xE9})) co_return "bad header";
    if (Bytes(got.begin() + 10, got.end()) != big) co_return "bad payload";
    // Replies: a fragment (fails that read), then an empty payload, then data
    // from an IPv6 source.
    r.send_to(bytes({0, 0, 1, 1, 1, 2, 3, 4, 0, 1, 'x'}), from);
    r.send_to(bytes({0, 0, 0, 1, 198, 51, 100, 1, 0, 7}), from);
    // Source 2001:db8::1 with port 9, then the payload "ok". It comes through the same IPv4 relay:
    // the address family in the header is independent of the socket's.
    Bytes v6 = bytes({0, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 9});
    v6.push_back('o');
    v6.push_back('k');
    r.send_to(v6, from);
    std::array<std::uint8_t, 1500> buf;
    std::string log;
    // One read for each reply, in order. The fragment costs only its own read and leaves the
    // association working, and the empty payload is a success with length 0, not an end of stream.
    for (int i = 0; i < 3; ++i) {
      auto p = co_await pc->read_packet(ByteSpan(buf));
      if (!p) {
        log += p.error().to_string() + ";";
      } else {
        log += p->from.to_string() + "=" + std::string(buf.begin(), buf.begin() + p->len) + ";";
      }
    }
    co_return log;
  };
  EXPECT_EQ(run(body(adapter, relay)),
            "Proxy error: socks5: fragmented UDP datagram not supported;198.51.100.1:7=;[2001:db8::1]:9=ok;");
  // Command 3 with an all-zero IPv4 address and port: the client does not tell the server in
  // advance where its datagrams will come from.
  EXPECT_EQ(script.request, bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
}

// Closing the association ends a read that waits for a datagram, and every
// later operation fails the same way.
TEST(Socks5ScriptedUdp, CloseEndsAWaitingRead) {
  RawUdp relay;
  AssociateScript script;
  script.bound = v4_bound(IpAddr::v4(127, 0, 0, 1), relay.addr().port());
  ScriptedTcpServer server(std::ref(script));
  Socks5Adapter adapter(options(server.port(), std::nullopt, true));
  auto body = [](Socks5Adapter& a) -> Task<std::string> {
    auto conn = co_await a.dial_udp(Metadata{}, DialContext{});
    if (!conn) co_return conn.error().to_string();
    PacketConnPtr pc = std::move(*conn);
    std::array<std::uint8_t, 64> buf;
    // Both lambdas capture pc and buf by reference. These live in the outer coroutine's frame,
    // which stays until the combined wait below is over.
    auto reader = [&]() -> Task<std::string> {
      auto p = co_await pc->read_packet(ByteSpan(buf));
      co_return p ? std::string("data") : p.error().to_string();
    };
    auto closer = [&]() -> Task<std::string> {
      co_return pc->close() ? "closed" : "close failed";
    };
    using namespace boost::asio::experimental::awaitable_operators;
    // The && runs both coroutines side by side and waits for both. The relay never sends anything,
    // so only close() can complete the read; without that the test would hang.
    auto [read, closed] = co_await (reader() && closer());
    // An operation started after the close must report the same error as the one it interrupted,
    // so callers have one text to handle.
    auto again = co_await pc->write_packet(ConstByteSpan(buf), *SocketAddr::parse("192.0.2.9:53"));
    co_return read + ";" + closed + ";" + (again ? "sent" : again.error().to_string());
  };
  EXPECT_EQ(run(body(adapter)), "Proxy error: socks5: UDP association is closed;closed;"
                                "Proxy error: socks5: UDP association is closed");
}

TEST(Socks5ScriptedUdp, IPv6RelayGetsAnIPv6LocalSocket) {
  RawUdp relay(true);
  AssociateScript script;
  // The bound address is ::1 spelled out as type 4 and sixteen bytes, with the relay's real port
  // added high byte first below.
  script.bound = bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  script.bound.push_back(static_cast<std::uint8_t>(relay.addr().port() >> 8));
  script.bound.push_back(static_cast<std::uint8_t>(relay.addr().port()));
  ScriptedTcpServer server(std::ref(script));
  Socks5Adapter adapter(options(server.port(), std::nullopt, true));
  auto body = [](Socks5Adapter& a, RawUdp& r) -> Task<std::string> {
    const DialContext ctx;
    const Metadata md;
    auto conn = co_await a.dial_udp(md, ctx);
    if (!conn) co_return conn.error().to_string();
    auto local = (*conn)->local_addr();
    // The local socket has to match the relay's family. An IPv4 socket could not send to ::1.
    if (!local || !local->is_v6()) co_return "local socket is not IPv6";
    const Bytes payload = bytes({'p'});
    // An IPv4 target on purpose: the header must carry type 1 although the datagram itself travels
    // over IPv6.
    auto sent = co_await (*conn)->write_packet(ConstByteSpan(payload), *SocketAddr::parse("127.0.0.1:53"));
    if (!sent) co_return sent.error().to_string();
    auto [got, from] = r.recv();
    co_return got == bytes({0, 0, 0, 1, 127, 0, 0, 1, 0, 53, 'p'}) ? "ok" : "bad datagram";
  };
  EXPECT_EQ(run(body(adapter, relay)), "ok");
}

TEST(Socks5ScriptedUdp, BoundAddressForms) {
  struct Case {
    const char* what;
    Bytes bound;
    std::string result;
  };
  const Case cases[] = {
      {"non-UTF-8 name", bytes({3, 2, 0xC3, 0x28, 0, 9}), "Proxy error: socks5: non-utf8 bound domain"},
      {"unknown type", bytes({8, 0, 0}), "Proxy error: socks5: unknown atyp 0x08 in response"},
      {"name that is an address", bytes({3, 9, '1', '2', '7', '.', '0', '.', '0', '.', '1', 0, 9}), "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AssociateScript script;
    script.bound = c.bound;
    // Only the reply matters here, so the script need not wait for the client to close.
    script.close_at_once = true;
    ScriptedTcpServer server(std::ref(script));
    Socks5Adapter adapter(options(server.port(), std::nullopt, true));
    const Metadata md;
    EXPECT_EQ(run(udp_outcome(adapter, md)), c.result);
  }
}

TEST(Socks5ScriptedUdp, ControlConnectionLivesExactlyAsLongAsThePacketConnection) {
  // The server closing the control connection leaves the packet connection usable.
  {
    RawUdp relay;
    AssociateScript script;
    script.bound = v4_bound(IpAddr::v4(127, 0, 0, 1), relay.addr().port());
    script.close_at_once = true;
    ScriptedTcpServer server(std::ref(script));
    Socks5Adapter adapter(options(server.port(), std::nullopt, true));
    auto body = [](Socks5Adapter& a, RawUdp& r) -> Task<std::string> {
      const DialContext ctx;
      const Metadata md;
      auto conn = co_await a.dial_udp(md, ctx);
      if (!conn) co_return conn.error().to_string();
      // Gives the server's close time to reach the client, so that the write below happens after
      // it and not by luck before it.
      asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
      co_await t.async_wait(asio::use_awaitable);
      const Bytes payload = bytes({'a'});
      auto sent = co_await (*conn)->write_packet(ConstByteSpan(payload), *SocketAddr::parse("10.1.1.1:1"));
      if (!sent) co_return sent.error().to_string();
      auto [got, from] = r.recv();
      r.send_to(got, from);
      std::array<std::uint8_t, 64> buf;
      auto back = co_await (*conn)->read_packet(ByteSpan(buf));
      if (!back) co_return back.error().to_string();
      co_return back->from.to_string() + "=" + std::string(buf.begin(), buf.begin() + back->len);
    };
    EXPECT_EQ(run(body(adapter, relay)), "10.1.1.1:1=a");
  }
  // Dropping the packet connection closes the control connection.
  {
    RawUdp relay;
    AssociateScript script;
    script.bound = v4_bound(IpAddr::v4(127, 0, 0, 1), relay.addr().port());
    ScriptedTcpServer server(std::ref(script));
    Socks5Adapter adapter(options(server.port(), std::nullopt, true));
    auto body = [](Socks5Adapter& a, AssociateScript& s) -> Task<bool> {
      const DialContext ctx;
      const Metadata md;
      auto conn = co_await a.dial_udp(md, ctx);
      if (!conn) co_return false;
      // A short wait in which a control connection dropped too early would be noticed by the
      // script.
      asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
      co_await t.async_wait(asio::use_awaitable);
      if (s.client_closed) co_return false;  // still open while the connection lives
      // Assigning an empty result destroys the packet connection here, inside the event loop that
      // owns its sockets, and not at the end of the coroutine.
      conn = QResult<PacketConnPtr>{};
      // Waits at most 100 times 20 ms, about 2 s, and yields to the event loop each time so that
      // any pending close work can run.
      for (int i = 0; i < 100 && !s.client_closed; ++i) {
        t.expires_after(20ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return s.client_closed.load();
    };
    EXPECT_TRUE(run(body(adapter, script)));
  }
}

TEST(Socks5ScriptedUdp, DisabledUdpConnectsNothing) {
  ScriptedTcpServer server([](int fd) {});
  Socks5Adapter adapter(options(server.port(), std::nullopt, false));
  const Metadata md;
  EXPECT_EQ(run(udp_outcome(adapter, md)),
            "Not supported: socks5: UDP ASSOCIATE not enabled (set `udp: true`)");
  // A probe connection of our own queues behind anything the adapter opened,
  // so once it is accepted every earlier connection has been counted too.
  const int probe = test_support::connect_loopback(server.port());
  ASSERT_GE(probe, 0);
  EXPECT_TRUE(test_support::wait_until([&] { return server.accepted() >= 1; }, 5s));
  // The single connection is the probe. A count of 2 would mean that the adapter had connected
  // before refusing.
  EXPECT_EQ(server.accepted(), 1);
  ::close(probe);
}

// ---- Real servers --------------------------------------------------------------

constexpr const char* kUnsharePath = "/usr/bin/unshare";
constexpr const char* kMicrosocksPath = "/usr/bin/microsocks";

class MicrosocksPeer {
 public:
  explicit MicrosocksPeer(std::optional<Socks5Credentials> user = std::nullopt) {
    port_ = free_port();
    // The first element is the program's own name, as in argv; the path to run is given
    // separately.
    std::vector<std::string> args = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
    if (user) {
      // Without these two options the server is started with no user, which the TLS test relies
      // on.
      args.insert(args.end(), {"-u", user->username, "-P", user->password});
    }
    process_ = std::make_unique<PeerProcess>(kMicrosocksPath, args);
    // The process needs time before it listens, so the constructor waits here; otherwise the first
    // dial could be refused.
    proxy_test::wait_for_tcp(*process_, port_, "microsocks");
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

class Socks5Real : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so all its tests share one web server. The
  // pointer is static because these hooks run without a fixture object.
  static void SetUpTestSuite() { nginx_ = new NginxPeer(1 << 20); }
  static void TearDownTestSuite() {
    // Clearing the pointer after the delete keeps a stale address from surviving the suite.
    delete nginx_;
    nginx_ = nullptr;
  }
  static NginxPeer* nginx_;
};
NginxPeer* Socks5Real::nginx_ = nullptr;

TEST_F(Socks5Real, DanteCarriesTcpByteExactByAddressNameAndIPv6) {
  REQUIRE_DANTE();
  DantePeer dante;
  Socks5Adapter adapter(options(dante.port()));
  // The three fetches reach the same server by address, by host text and over IPv6. Comparing with
  // blob() checks the content as well as the connection.
  EXPECT_EQ(run(fetch_blob(adapter, target("", IpAddr::v4(127, 0, 0, 1), nginx_->port()), nginx_->blob())), "ok");
  EXPECT_EQ(run(fetch_blob(adapter, target("127.0.0.1", std::nullopt, nginx_->port()), nginx_->blob())), "ok");
  EXPECT_EQ(run(fetch_blob(adapter, target("", *IpAddr::parse("::1"), nginx_->port()), nginx_->blob())), "ok");
}

TEST_F(Socks5Real, DanteCarriesUdpByteExactToIPv4AndIPv6Targets) {
  REQUIRE_DANTE();
  DantePeer dante;
  SocatUdpEcho echo4(false);
  SocatUdpEcho echo6(true);
  // UDP has to be switched on, or dial_udp refuses before it contacts the proxy. The port is that
  // of the proxy's TCP control connection, not of the echo servers.
  Socks5Adapter adapter(options(dante.port(), std::nullopt, true));
  EXPECT_EQ(run(echo_datagrams(adapter, SocketAddr(IpAddr::v4(127, 0, 0, 1), echo4.port()))), "ok");
  EXPECT_EQ(run(echo_datagrams(adapter, SocketAddr(*IpAddr::parse("::1"), echo6.port()))), "ok");
}

TEST_F(Socks5Real, DanteWithUsernameAuthentication) {
  REQUIRE_DANTE();
  QUARN_REQUIRE_PROGRAM(kUnsharePath);
  const Socks5Credentials user{"quarnuser", "s3cret-pass"};
  DantePeer dante(user);
  SocatUdpEcho echo(false);
  {
    Socks5Adapter adapter(options(dante.port(), user, true));
    EXPECT_EQ(run(fetch_blob(adapter, target("", IpAddr::v4(127, 0, 0, 1), nginx_->port()), nginx_->blob())), "ok");
    EXPECT_EQ(run(echo_datagrams(adapter, SocketAddr(IpAddr::v4(127, 0, 0, 1), echo.port()))), "ok");
  }
  {
    // The right user with a wrong password. TCP and UDP are both tried, since each has to get
    // through authentication before its own request, and both must give the same text.
    Socks5Adapter adapter(options(dante.port(), Socks5Credentials{"quarnuser", "wrong"}, true));
    EXPECT_EQ(run(fetch_blob(adapter, target("", IpAddr::v4(127, 0, 0, 1), nginx_->port()), nginx_->blob())),
              "proxy authentication failed");
    const Metadata md;
    EXPECT_EQ(run(udp_outcome(adapter, md)), "proxy authentication failed");
  }
  {
    // Offering only "no authentication" to a server that requires a user.
    Socks5Adapter adapter(options(dante.port()));
    EXPECT_EQ(run(fetch_blob(adapter, target("", IpAddr::v4(127, 0, 0, 1), nginx_->port()), nginx_->blob())),
              "SOCKS5: no acceptable authentication method");
  }
}

// Records every log event's message and fields.
class TextSink final : public log::Sink {
 public:
  // Accepts every level, so that even the most detailed messages are searched for credentials.
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Event& event) override {
    std::lock_guard lock(mu_);
    // A newline after each piece keeps neighbouring values apart, so a search cannot match across
    // two of them.
    text_ += std::string(event.message) + "\n";
    for (const auto& f : event.fields) text_ += f.value + "\n";
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  // Mutable because text() is const but still has to lock.
  mutable std::mutex mu_;
  std::string text_;
};

TEST_F(Socks5Real, MicrosocksWithUserAndCredentialsStayOutOfLogsAndErrors) {
  const Socks5Credentials user{"mallory-user", "pa55-Word-x"};
  MicrosocksPeer socks(user);
  TextSink sink;
  // The logger is given the address of a local, so the sink must be taken out again before this
  // function ends. The results are kept in strings meanwhile and judged afterwards.
  log::set_sink(&sink);
  std::string ok, wrong;
  {
    Socks5Adapter adapter(options(socks.port(), user));
    ok = run(fetch_blob(adapter, target("localhost", std::nullopt, nginx_->port()), nginx_->blob()));
  }
  {
    Socks5Adapter adapter(options(socks.port(), Socks5Credentials{"mallory-user", "not-the-pa55"}));
    wrong = run(fetch_blob(adapter, target("localhost", std::nullopt, nginx_->port()), nginx_->blob()));
  }
  log::set_sink(nullptr);
  EXPECT_EQ(ok, "ok");
  EXPECT_EQ(wrong, "proxy authentication failed");
  const std::string logged = sink.text();
  // Shows that the sink really recorded the dials. Without this the searches below would also
  // succeed on an empty log.
  EXPECT_NE(logged.find("socks5: CONNECT localhost:" + std::to_string(nginx_->port()) + " via 127.0.0.1:"),
            std::string::npos)
      << logged;
  // The fragments are chosen to occur in both the accepted and the rejected credentials, so one
  // pass covers the two dials. The error text is searched too, because it may end up in front of a
  // user.
  for (const char* secret : {"mallory", "pa55"}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
    EXPECT_EQ(wrong.find(secret), std::string::npos) << secret;
  }
}

TEST_F(Socks5Real, OverTlsThroughStunnel) {
  const auto& pki = transport::testing::TestPki::get();
  // The root must be added before the layers are used, so that the client can verify the
  // certificate stunnel presents.
  ASSERT_TRUE(transport::add_test_root(pki.root.der));
  MicrosocksPeer socks;
  StunnelPeer tls_front(socks.port());
  auto layer_for = [](const char* sni) {
    transport::TlsConfig config;
    config.sni = sni;
    auto layer = transport::TlsLayer::create(config);
    // Throws because gtest's ASSERT macros cannot be used in a function that returns a value. The
    // exception still makes the test fail.
    if (!layer) throw std::runtime_error(layer.error().to_string());
    return std::move(*layer);
  };
  {
    auto o = options(tls_front.port());
    o.tls = layer_for("localhost");
    Socks5Adapter adapter(std::move(o));
    EXPECT_EQ(run(fetch_blob(adapter, target("", IpAddr::v4(127, 0, 0, 1), nginx_->port()), nginx_->blob())), "ok");
  }
  {
    auto o = options(tls_front.port());
    // Only the expected name changes, so the failure comes from the name check and not from an
    // unknown root or an unreachable server.
    o.tls = layer_for("wrong-name.test");
    Socks5Adapter adapter(std::move(o));
    const std::string r =
        run(fetch_blob(adapter, target("", IpAddr::v4(127, 0, 0, 1), nginx_->port()), nginx_->blob()));
    // rfind with position 0 is a starts-with test. The text after the prefix is left open, and the
    // message is printed if the check fails.
    EXPECT_EQ(r.rfind("Proxy error: tls handshake: ", 0), 0u) << r;
  }
}

TEST(Socks5Unreachable, ClosedPortGivesTheSocketError) {
  // UDP is enabled so that dial_udp gets as far as connecting; otherwise it would stop at the "not
  // enabled" error. Both kinds of dial start with the same TCP connection and so report the same
  // text, in which 111 is ECONNREFUSED on Linux.
  Socks5Adapter adapter(options(free_port(), std::nullopt, true));
  const Metadata md = target("a.test", {}, 80);
  EXPECT_EQ(run(tcp_outcome(adapter, md)), "IO error: Connection refused (os error 111)");
  EXPECT_EQ(run(udp_outcome(adapter, md)), "IO error: Connection refused (os error 111)");
}

}  // namespace
}  // namespace quarn
