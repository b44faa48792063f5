// The `type: sudoku` builder and the adapter's checks as tables, the wire
// pieces (destination, legacy request, KIP), and the outbound end to end
// against a Sudoku test server written in Go (sudoku_peer.h), in front of
// nginx and a socat UDP echo, with dante as the preceding hop.

#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "common/tuning.h"
#include "common/wrapped_proxy.h"
#include "config/proxy_parser.h"
#include "config/yaml_doc.h"
#include "proxy/sudoku/adapter.h"
#include "common/base64.h"
#include "tests/proxy/proxy_peers.h"
#include "tests/proxy/transport_peers.h"
#include "transport/socket_conn.h"
#include "transport/tls_roots.h"
#include "tests/proxy/sudoku/sudoku_peer.h"
#include "tests/support/required_peer.h"
#include "tests/support/sigpipe.h"
#include "tests/support/loopback_acceptor.h"
#include "tests/support/scripted_conn.h"
#include "tests/support/log_capture.h"
#include "common/duplex_pipe.h"
#include "proxy/sudoku/mux.h"

namespace quarn::sudoku {
namespace {

using proxy_test::run;
using Bytes = std::vector<std::uint8_t>;

// Folds two kinds of failure into one error channel. The "yaml: " prefix marks a text that never
// reached the builder, so a mistyped row in a table test shows up as a YAML failure and not as a
// refusal by the builder.
config::ParseResult<ProxyPtr> parse_text(const std::string& text) {
  auto node = yaml::load(text);
  if (!node) return config::err("yaml: " + node.error().to_string());
  return config::parse_proxy_node(*node);
}

// Entries come back wrapped; the wrapper hands out the adapter.
const SudokuAdapter& as_sudoku(const ProxyPtr& p) {
  // The reference handed back points into the adapter that `p` owns, so the caller has to keep `p`
  // alive while using it. A missing wrapper leaves `w` null and skips the second cast, so both
  // mismatches end in the same exception.
  const auto* w = p->as_any<WrappedProxy>();
  const auto* a = w ? w->inner().as_any<SudokuAdapter>() : nullptr;
  if (!a) throw std::runtime_error("not a sudoku adapter");
  return *a;
}

// `extra` is spliced into a YAML flow mapping, so it has to be comma-separated pairs without
// braces: entry("padding-min: 101") gives {name: a, type: sudoku, server: s.test, port: 443, key:
// k, padding-min: 101}. An empty `extra` also drops the separating comma. The doubled braces in
// the format string are fmt's escapes for literal ones.
std::string entry(std::string_view extra) {
  return fmt::format("{{name: a, type: sudoku, server: s.test, port: 443, key: k{}{}}}", extra.empty() ? "" : ", ",
                     extra);
}

// Compares whole messages, so a change of wording in the builder or in the option checks has to be
// repeated here. Missing keys and values of the wrong type come back under the entry's name alone.
// Values of the right type that fail a later check carry the prefix built below.
TEST(SudokuBuilder, Errors) {
  struct Case {
    std::string text, error;
  };
  // Some expected texts name the entry twice, because the wrapped message may start with the name
  // itself: an empty key gives "sudoku[a]: Config error: sudoku[a]: key must not be empty".
  const std::string cfg = "sudoku[a]: Config error: ";
  // Several rows sit right at a border: 101 and -1 lie just outside 0 to 100, and 31 over 30 is
  // the closest pair in the wrong order. A null is refused as a value of the wrong type and not
  // taken as an absent key. ' Sometimes ' is reported as 'sometimes', which shows that the word is
  // trimmed and lower-cased before it is compared.
  const Case cases[] = {
      {"{name: a, type: sudoku, server: s.test, port: 443}", "sudoku[a]: missing key"},
      {"{name: a, type: sudoku, port: 443, key: k}", "sudoku[a]: missing server"},
      {"{name: a, type: sudoku, server: s.test, key: k}", "sudoku[a]: missing port"},
      {"{name: a, type: sudoku, server: s.test, port: 443, key: ''}", cfg + "sudoku[a]: key must not be empty"},
      {entry("aead-method: aes-256-gcm"),
       cfg + "sudoku aead-method must be chacha20-poly1305, aes-128-gcm, or none; got 'aes-256-gcm'"},
      {entry("padding-min: 101"), "sudoku[a]: padding-min must be an integer from 0 to 100"},
      {entry("padding-min: -1"), "sudoku[a]: padding-min must be an integer from 0 to 100"},
      {entry("padding-min: '10'"), "sudoku[a]: padding-min must be an integer from 0 to 100"},
      {entry("padding-max: null"), "sudoku[a]: padding-max must be an integer from 0 to 100"},
      {entry("padding-min: 40, padding-max: 30"),
       cfg + "sudoku[a]: padding range must satisfy 0 <= min <= max <= 100"},
      {entry("padding-min: 31, padding-max: 30"),
       cfg + "sudoku[a]: padding range must satisfy 0 <= min <= max <= 100"},
      {entry("http-mask-mode: grpc"),
       cfg + "sudoku http-mask-mode must be legacy, stream, poll, auto, or ws; got 'grpc'"},
      {entry("path-root: a/b"), cfg + "sudoku[a]: path-root must be one alphanumeric, '_' or '-' segment"},
      {entry("path-root: a.b"), cfg + "sudoku[a]: path-root must be one alphanumeric, '_' or '-' segment"},
      {entry("path-root: é"), cfg + "sudoku[a]: path-root must be one alphanumeric, '_' or '-' segment"},
      {entry("http-mask-multiplex: ' Sometimes '"),
       cfg + "sudoku[a]: http-mask-multiplex must be off, auto, or on; got 'sometimes'"},
      {entry("table-type: mixed"),
       cfg + "sudoku table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or "
             "up_entropy_down_ascii; got 'mixed'"},
      {entry("custom-tables: xpxvvpvv"), "sudoku[a]: custom-tables must be a string sequence"},
      {entry("custom-tables: ['xpxvvpvv', '  ']"), "sudoku[a]: custom-tables entries must be non-empty strings"},
      {entry("custom-tables: ['xpxvvpvv', 5]"), "sudoku[a]: custom-tables entries must be non-empty strings"},
      {entry("custom-table: xxxvvpvv"), cfg + "sudoku custom table must contain 2 x, 2 p, and 4 v symbols"},
      {entry("httpmask: true"), "sudoku[a]: httpmask must be a mapping"},
      {entry("httpmask: null"), "sudoku[a]: httpmask must be a mapping"},
      {entry("httpmask: {disable: 1}"), "sudoku[a]: httpmask.disable must be boolean"},
      {entry("httpmask: {mode: 5}"), "sudoku[a]: httpmask.mode must be a string"},
      {entry("httpmask: {mode: null}"), "sudoku[a]: httpmask.mode must be a string"},
      {entry("httpmask: {mode: grpc}"),
       cfg + "sudoku http-mask-mode must be legacy, stream, poll, auto, or ws; got 'grpc'"},
      {entry("httpmask: {tls: yes please}"), "sudoku[a]: httpmask.tls must be boolean"},
      {entry("httpmask: {host: 1}"), "sudoku[a]: httpmask.host must be a string"},
      {entry("httpmask: {path-root: 1}"), "sudoku[a]: httpmask.path-root must be a string"},
      {entry("httpmask: {multiplex: true}"), "sudoku[a]: httpmask.multiplex must be a string"},
      {"{name: a, type: sudoku, server: s.test, port: 443, key: "
       "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010}",
       cfg + "sudoku 32-byte private scalar is not canonical"},
  };
  for (const auto& c : cases) {
    auto p = parse_text(c.text);
    // Has to be an ASSERT: the next line reads p.error(), which exists only when parsing failed. A
    // text that parses therefore ends the table, while a mere difference in wording lets the
    // remaining rows run.
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error(), c.error) << c.text;
  }
}

// Four entries cover the defaults, values that need normalizing, values that fall back to a
// default, and the nested `httpmask` mapping. Each `options()` reference points into the adapter
// of its own parse result, which stays alive to the end of the test.
TEST(SudokuBuilder, Options) {
  auto plain = parse_text(entry(""));
  ASSERT_TRUE(plain) << plain.error();
  const SudokuOptions& d = as_sudoku(*plain).options();
  EXPECT_TRUE(d.http_mask);
  EXPECT_EQ(d.http_mask_mode, HttpMaskMode::Legacy);
  EXPECT_FALSE(d.http_mask_tls);
  EXPECT_TRUE(d.http_mask_host.empty());
  EXPECT_TRUE(d.path_root.empty());
  EXPECT_EQ(d.http_mask_multiplex, "off");
  EXPECT_EQ(d.padding_min, 10);
  EXPECT_EQ(d.padding_max, 30);
  EXPECT_EQ(d.aead_method, AeadMethod::ChaCha20Poly1305);
  EXPECT_TRUE(d.enable_pure_downlink);
  EXPECT_EQ(as_sudoku(*plain).addr(), "s.test:443");
  EXPECT_EQ((*plain)->adapter_type(), AdapterType::Sudoku);
  EXPECT_TRUE((*plain)->support_udp());
  // True here because the default legacy mask can run over a stream that someone else opened. The
  // answer depends on the mask: it turns false for WebSocket below, and true again once the mask
  // is disabled, even with poll as the stored mode.
  EXPECT_TRUE((*plain)->support_udp_over_stream());

  // Words are given with odd case and surrounding blanks, and the path root with slashes on both
  // ends, to show that the stored values are the cleaned ones. Padding of 100 for both ends is the
  // highest allowed range and also the case where minimum equals maximum.
  auto set = parse_text(entry(
      "aead-method: ' AES-128-GCM ', padding-min: 100, padding-max: 100, http-mask-mode: WS, path-root: /api/, "
      "http-mask-multiplex: ' ON ', enable-pure-downlink: false, table-type: Prefer_ASCII"));
  ASSERT_TRUE(set) << set.error();
  const SudokuOptions& s = as_sudoku(*set).options();
  EXPECT_EQ(s.aead_method, AeadMethod::Aes128Gcm);
  EXPECT_EQ(s.padding_min, 100);
  EXPECT_EQ(s.http_mask_mode, HttpMaskMode::WebSocket);
  EXPECT_EQ(s.path_root, "api");
  EXPECT_EQ(s.http_mask_multiplex, "on");
  EXPECT_FALSE(s.enable_pure_downlink);
  // Matches OverAPrecedingHop, where a WebSocket entry refuses `connect_over` because this mask
  // needs connections of its own.
  EXPECT_FALSE((*set)->support_udp_over_stream());

  // An empty method means the default one. A number for the top-level `http-mask-mode` falls back
  // to Legacy without an error, unlike `httpmask: {mode: 5}`, which the error table expects to be
  // refused.
  auto numbers = parse_text(entry("aead-method: '', http-mask-mode: 5"));
  ASSERT_TRUE(numbers) << numbers.error();
  EXPECT_EQ(as_sudoku(*numbers).options().aead_method, AeadMethod::ChaCha20Poly1305);
  EXPECT_EQ(as_sudoku(*numbers).options().http_mask_mode, HttpMaskMode::Legacy);

  // The nested mapping wins over the flat key: `disable: true` turns the mask off although
  // `http-mask: true` stands beside it. The other mask options are still parsed and stored, so
  // they can be read back even with the mask off.
  auto nested = parse_text(entry("http-mask: true, httpmask: {disable: true, mode: poll, tls: true, host: h.test, "
                                 "path-root: '//x//', multiplex: AUTO}"));
  ASSERT_TRUE(nested) << nested.error();
  const SudokuOptions& n = as_sudoku(*nested).options();
  EXPECT_FALSE(n.http_mask);
  EXPECT_EQ(n.http_mask_mode, HttpMaskMode::Poll);
  EXPECT_TRUE(n.http_mask_tls);
  EXPECT_EQ(n.http_mask_host, "h.test");
  EXPECT_EQ(n.path_root, "x");
  EXPECT_EQ(n.http_mask_multiplex, "auto");
  EXPECT_TRUE((*nested)->support_udp_over_stream());  // mask off

  // The list takes precedence over the single table. "ignored" is no valid table pattern and would
  // be refused if it were looked at, so a successful parse with three pairs, one for each list
  // entry, proves that it was not.
  auto tables = parse_text(entry("custom-table: ignored, custom-tables: [xpxvvpvv, vvpxpvxv, pxvvxpvv]"));
  ASSERT_TRUE(tables) << tables.error();
  EXPECT_EQ(as_sudoku(*tables).table_pairs().size(), 3u);
}

TEST(SudokuWire, DestinationLegacyRequestAndKip) {
  struct Case {
    std::string host;
    std::optional<IpAddr> ip;
    std::uint16_t port;
    std::string want;  // hex, or the error text
  };
  // Gives a successful encoding the same string form as an error text, so that one `want` column
  // can hold either.
  auto hex = [](const Bytes& b) {
    std::string s;
    for (auto x : b) s += fmt::format("{:02x}", x);
    return s;
  };
  const Case cases[] = {
      {"1.2.3.4", std::nullopt, 80, "010102030400" "50"},
      {"::1", std::nullopt, 443, "04000000000000000000000000000000" "0101bb"},
      {"1.2.3.4.example", std::nullopt, 80, "030f312e322e332e342e6578616d706c650050"},
      {"a.test", IpAddr::v4(9, 9, 9, 9), 1, "0306612e746573740001"},
      {"", IpAddr::v4(9, 9, 9, 9), 53, "01090909090035"},
      {"", std::nullopt, 53, "Proxy error: sudoku target has neither host nor IP address"},
      {"a.test", std::nullopt, 0, "Proxy error: sudoku target destination port is zero"},
      {std::string(256, 'h'), std::nullopt, 80, "Proxy error: sudoku target domain exceeds 255 bytes"},
  };
  for (const auto& c : cases) {
    Metadata md;
    md.host = Metadata::lower_host(c.host);
    md.destination_ip = c.ip;
    md.destination_port = c.port;
    auto a = encode_metadata_address(md);
    EXPECT_EQ(a ? hex(*a) : a.error().to_string(), c.want) << c.host;
  }
  // 255 is the longest name that the single length byte can express; 256 is refused in the table
  // above. Index 1 is that length byte, right after the type.
  Metadata longest;
  longest.host = Metadata::lower_host(std::string(255, 'h'));
  longest.destination_port = 80;
  auto a = encode_metadata_address(longest);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)[1], 0xFF);

  // These header lines are the same for the three requests below; only the path and Host differ.
  // The legacy mask is plain HTTP, so only port 80 is left out of Host and 443 is written. An IPv6
  // address gets brackets, as its own colons would otherwise run into the port.
  const std::string tail =
      "User-Agent: Mozilla/5.0\r\nAccept: */*\r\nConnection: keep-alive\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: 1048576\r\n\r\n";
  EXPECT_EQ(legacy_mask_request("s.test", 80, ""), "POST /api HTTP/1.1\r\nHost: s.test\r\n" + tail);
  EXPECT_EQ(legacy_mask_request("s.test", 8080, "x"), "POST /x/api HTTP/1.1\r\nHost: s.test:8080\r\n" + tail);
  EXPECT_EQ(legacy_mask_request("2001:db8::1", 443, ""), "POST /api HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n" + tail);

  run([]() -> Task<void> {
    test_support::ScriptedConn conn;
    auto writes = conn.writes;
    // The largest payload that the two length bytes can describe. The frame is three bytes of
    // magic, one type byte, two length bytes and the payload: 3 + 1 + 2 + 65535 = 65541.
    Bytes big(65535, 1);
    EXPECT_TRUE(co_await write_kip(conn, kKipTcp, big));
    const Bytes wire = test_support::ScriptedConn::joined(*writes);
    EXPECT_EQ(wire.size(), 65541u);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 6), (Bytes{'k', 'i', 'p', 0x10, 0xFF, 0xFF}));
    // One more byte makes 65536, which no longer fits in 16 bits, so the write has to fail instead
    // of sending a length that wrapped round to zero.
    big.push_back(1);
    auto r = co_await write_kip(conn, kKipTcp, big);
    EXPECT_FALSE(r);
    // Guarded by an `if` because EXPECT does not stop the coroutine. ASSERT is no choice here: it
    // expands to a plain `return`, which a coroutine may not contain.
    if (!r) {
      EXPECT_EQ(r.error().to_string(), "Proxy error: sudoku KIP payload exceeds 65535 bytes");
    }
  }());
}

TEST(SudokuMask, HostTlsNameAndToken) {
  struct Host {
    std::string host;
    std::uint16_t port;
    bool tls;
    std::string header, sni;
  };
  // The port is dropped from the header only when it is the scheme's default, 443 with TLS and 80
  // without. A port written in the host wins over the server's port, so "n.test:8443" with 9000
  // keeps 8443. IPv6 addresses are bracketed in the header and bare in the TLS name, and an
  // unbracketed one is not cut at its last colon.
  const Host hosts[] = {
      {"n.test", 443, true, "n.test", "n.test"},
      {"n.test", 8443, true, "n.test:8443", "n.test"},
      {"n.test", 80, false, "n.test", "n.test"},
      {"n.test:8443", 9000, true, "n.test:8443", "n.test"},
      {"[2001:db8::1]", 8443, true, "[2001:db8::1]:8443", "2001:db8::1"},
      {"2001:db8::1", 8443, true, "[2001:db8::1]:8443", "2001:db8::1"},
      {"2001:db8::1", 443, true, "[2001:db8::1]", "2001:db8::1"},
      {"192.0.2.1:8443", 9000, true, "192.0.2.1:8443", "192.0.2.1"},
  };
  for (const auto& h : hosts) {
    EXPECT_EQ(mask_host_header(h.host, h.port, h.tls), h.header) << h.host;
    EXPECT_EQ(mask_tls_name(h.host), h.sni) << h.host;
  }
  // Taken before the token is made, in whole seconds as the token's own time is, so the token can
  // never be older than this. The upper check allows five seconds for a slow machine.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto token = mask_auth_token("key", "ws", "get", "/ws");
  ASSERT_TRUE(token);
  // 24 bytes, eight of time and sixteen of MAC, take exactly 32 base64 characters, so there is no
  // padding to strip.
  EXPECT_EQ(token->size(), 32u);
  auto raw = decode_base64_url_nopad(*token);
  // The code below indexes eight bytes and slices at offset 8, so a token that does not decode to
  // the full 24 bytes has to end the test here.
  ASSERT_TRUE(raw && raw->size() == 24);
  std::uint64_t t = 0;
  // Reads the time as big-endian: each round moves the earlier bytes up by eight bits and puts the
  // next one below. The shift binds tighter than the `|`, so no brackets are needed.
  for (int i = 0; i < 8; ++i) t = t << 8 | (*raw)[static_cast<std::size_t>(i)];
  EXPECT_GE(static_cast<std::int64_t>(t), before);
  EXPECT_LE(static_cast<std::int64_t>(t), before + 5);
  // The method enters upper-cased.
  std::string k = "sudoku-httpmask-auth-v1:key";
  // Rebuilds the signed message by hand: mode, method and path, each closed by a zero byte, then
  // the eight time bytes as they stand in the token. The MAC key is the SHA-256 of the prefix
  // joined to the configured key. The call passed "get" while the message here holds "GET".
  Bytes msg = {'w', 's', 0, 'G', 'E', 'T', 0, '/', 'w', 's', 0};
  msg.insert(msg.end(), raw->begin(), raw->begin() + 8);
  const auto mac = hmac_sha256(sha256({reinterpret_cast<const std::uint8_t*>(k.data()), k.size()}), msg);
  // The token carries only the first 16 of the 32 bytes that HMAC-SHA256 yields, so the comparison
  // cuts the computed one to the same length.
  EXPECT_EQ(Bytes(raw->begin() + 8, raw->end()), Bytes(mac.begin(), mac.begin() + 16));
}

// ---- End to end against the Go server -----------------------------------------

// A 32-byte private scalar and its canonical key (the public point).
constexpr const char* kPrivate = "0200000000000000000000000000000000000000000000000000000000000000";
// The servers below get this through `-key` while the client entries made by `build` hold
// kPrivate. The two belong together, so one cannot be changed without the other.
constexpr const char* kCanonical = "c9a3f86aae465f0e56513864510f3997561fa2c9e85ea21dc2292309f3cd6022";

// Holds the peers behind the Sudoku server, a fresh nginx and UDP echo for each test. The Sudoku
// server itself is started by each test, since its flags are what the tests vary.
class SudokuE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_PROGRAM(QUARN_SUDOKU_SERVER);
    QUARN_REQUIRE_PROGRAM(proxy_test::NginxPeer::kPath);
    QUARN_REQUIRE_PROGRAM(proxy_test::SocatUdpEcho::kPath);
    nginx_ = std::make_unique<proxy_test::NginxPeer>(256 * 1024);
    echo_ = std::make_unique<proxy_test::SocatUdpEcho>();
    // Set last, so a SetUp that leaves early at one of the program checks keeps it false. The
    // tests look at it first and return, because `nginx_` and `echo_` would be null.
    ready_ = true;
  }

  // `extra` takes the same form as in `entry`. The name `s` turns up in expected error texts such
  // as "sudoku[s]: ...". The key is quoted because it consists of digits only, which YAML could
  // otherwise take for a number. A bad entry throws, since ASSERT cannot be used in a function
  // that returns a value.
  ProxyPtr build(std::uint16_t port, const std::string& extra) {
    auto p = parse_text(fmt::format("{{name: s, type: sudoku, server: 127.0.0.1, port: {}, key: '{}'{}{}}}", port,
                                    kPrivate, extra.empty() ? "" : ", ", extra));
    if (!p) throw std::runtime_error(p.error());
    return *p;
  }

  // The destination as the Sudoku server has to dial it. It travels inside the tunnel and is not
  // the address the client connects to.
  Metadata blob_target() const {
    Metadata md;
    md.host = Metadata::lower_host("127.0.0.1");
    md.destination_port = nginx_->port();
    return md;
  }

  // GETs the blob, shuts the writing side and reads on to the end: "ok" when
  // more than the blob came back, else the failure or the short count.
  Task<std::string> get_blob_after_shutdown(Proxy& p) const {
    const DialContext ctx;
    auto c = co_await p.dial_tcp(blob_target(), ctx);
    if (!c) co_return c.error().to_string();
    // HTTP/1.0 makes nginx close the connection after the answer. Without that close `read_to_end`
    // would wait for an end that does not come.
    const std::string req = "GET /blob HTTP/1.0\r\nHost: localhost\r\n\r\n";
    auto w = co_await write_all(**c, {reinterpret_cast<const std::uint8_t*>(req.data()), req.size()});
    if (!w) co_return w.error().to_string();
    // Flushed before the shutdown, so that no part of the request is still held back when the
    // writing side ends.
    if (auto f = co_await (*c)->poll_flush(); !f) co_return f.error().to_string();
    auto s = co_await (*c)->poll_shutdown();
    if (!s) co_return s.error().to_string();
    auto total = co_await read_to_end(**c);
    if (!total) co_return total.error().to_string();
    // The count includes the response head, so even a complete answer with an empty head line
    // would be longer than the blob. Equality therefore already means that bytes are missing, and
    // the comparison is strict.
    co_return *total > nginx_->blob().size() ? "ok" : "short: " + std::to_string(*total);
  }

  // Reads `c` to its end: the number of bytes.
  static Task<IoResult<std::size_t>> read_to_end(ProxyConn& c) {
    std::size_t total = 0;
    // Reused for each read and overwritten, since only the count matters. It must not be empty,
    // because a read of zero bytes is taken as the end of the stream.
    Bytes buf(65536);
    for (;;) {
      auto r = co_await c.poll_read(buf);
      if (!r) co_return unexpected(r.error());
      if (*r == 0) co_return total;
      total += *r;
    }
  }

  std::unique_ptr<proxy_test::NginxPeer> nginx_;
  std::unique_ptr<proxy_test::SocatUdpEcho> echo_;
  bool ready_ = false;
};

// The handshake over a connection the server has reset, at SIGPIPE's
// default disposition: TCP and UDP, with the legacy mask and without one,
// each fail with the write's error instead of ending the program.
TEST(SudokuOverStream, HandshakeOverAResetConnectionFailsWithoutTheSignal) {
  test_support::default_sigpipe();
  struct Case {
    std::string entry;
    bool udp;
  };
  // These strings begin with ", " because they are placed right after the key. Entries passed to
  // `build` leave that out, as it adds the separator itself.
  const Case cases[] = {{"", false}, {"", true}, {", http-mask: false", false}, {", http-mask: false", true}};
  for (const auto& c : cases) {
    // Port 9 only fills a required key. `connect_over` and `connect_udp_over` work on the stream
    // they are given, so nothing is dialled.
    auto p = parse_text(fmt::format("{{name: s, type: sudoku, server: 127.0.0.1, port: 9, key: '{}'{}}}", kPrivate,
                                    c.entry));
    ASSERT_TRUE(p) << p.error();
    const std::string outcome = run([&]() -> Task<std::string> {
      auto reset = co_await test_support::reset_connection();
      ConnPtr stream = transport::make_socket_conn(std::move(reset));
      Metadata target;
      target.destination_ip = IpAddr::v4(127, 0, 0, 1);
      target.destination_port = 80;
      const DialContext ctx;
      if (c.udp) {
        auto pc = co_await (*p)->connect_udp_over(std::move(stream), target, ctx);
        co_return pc ? std::string("connected") : pc.error().to_string();
      }
      auto conn = co_await (*p)->connect_over(std::move(stream), target, ctx);
      co_return conn ? std::string("connected") : conn.error().to_string();
    }());
    // One text for all four rows: the write's error passes unchanged through the mask path and the
    // bare handshake, for TCP and for UDP.
    EXPECT_EQ(outcome, "IO error: Broken pipe (os error 32)") << c.entry << (c.udp ? " udp" : " tcp");
  }
}

TEST_F(SudokuE2e, TcpAndUdpForEachProtectionTableAndDownlink) {
  if (!ready_) return;
  struct Case {
    std::string server_flags;  // besides the key
    std::string entry;
  };
  // Each row makes the same choice on both sides: the cipher, the table, and `-packed` on the
  // server wherever the client turns the pure downlink off. Padding is tried at both extremes, 0
  // to 0 and 100 to 100. Adding a row means giving the server its matching flag.
  const Case cases[] = {
      {"", ""},  // legacy mask, entropy, ChaCha20-Poly1305, pure
      {"-aead aes-128-gcm -packed", "aead-method: aes-128-gcm, enable-pure-downlink: false"},
      {"-aead none", "aead-method: none, http-mask: false"},
      {"-aead none -packed", "aead-method: none, enable-pure-downlink: false, padding-min: 0, padding-max: 0"},
      {"-table-type prefer_ascii -packed", "table-type: prefer_ascii, enable-pure-downlink: false"},
      {"-table-type up_ascii_down_entropy", "table-type: up_ascii_down_entropy, padding-min: 100, padding-max: 100"},
      {"-tables xpxvvpvv", "custom-table: xpxvvpvv"},
      {"-tables xpxvvpvv,vvpxpvxv -packed", "custom-tables: [xpxvvpvv, vvpxpvxv], enable-pure-downlink: false"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> flags{"-key", kCanonical};
    // Splits at single blanks. For "-aead none" the first round takes characters 0 to 4 and moves
    // to 6. There `find` gives npos, which `min` clamps to the length 10, so "none" is taken and
    // `at` becomes 11, ending the loop. An empty string adds no flag.
    for (std::size_t at = 0; at < c.server_flags.size();) {
      const std::size_t end = std::min(c.server_flags.find(' ', at), c.server_flags.size());
      flags.push_back(c.server_flags.substr(at, end - at));
      at = end + 1;
    }
    proxy_test::SudokuServer server(flags);
    ProxyPtr p = build(server.port(), c.entry);
    std::string fetched;
    // An exception is turned into text, so that it is reported along with the server's log and the
    // rows after it still run.
    try {
      fetched = run(proxy_test::fetch_blob(*p, blob_target(), nginx_->blob()));
    } catch (const std::exception& e) {
      fetched = e.what();
    }
    EXPECT_EQ(fetched, "ok") << c.entry << "\n" << server.log();
    std::string echoed;
    try {
      echoed = run(proxy_test::echo_datagrams(*p, proxy_test::loopback4(echo_->port())));
    } catch (const std::exception& e) {
      echoed = e.what();
    }
    EXPECT_EQ(echoed, "ok") << c.entry << "\n" << server.log();
    // The legacy mask is the default, so the server should report it unless the row switches the
    // mask off. Comparing the two booleans also catches a mask that appears when it was turned
    // off.
    const bool legacy = c.entry.find("http-mask: false") == std::string::npos;
    EXPECT_EQ(server.events("legacy mask") > 0, legacy) << c.entry;
    // The plural matters: the row with a single `custom-table` does not match and belongs to the
    // other branch. One table leaves nothing to choose, so that hello has 68 bytes; with two it
    // grows by four to 72.
    if (c.entry.find("custom-tables") != std::string::npos) {
      // Two pairs: the hello carries the chosen pair's hint.
      EXPECT_GT(server.events("hint ok"), 0) << server.log();
      EXPECT_GT(server.events("hello len=72"), 0);
    } else {
      EXPECT_GT(server.events("hello len=68"), 0);
    }
  }
}

// Puts a short dial timeout in front of a server that accepts and says nothing, first for a plain
// adapter and then for a multiplexed one. The measured time spans both parts.
TEST_F(SudokuE2e, SilentServerTimesOutTheHandshake) {
  if (!ready_) return;
  proxy_test::SudokuServer server({"-key", kCanonical, "-silent"});
  ProxyPtr p = build(server.port(), "");
  RuntimeTuning tuning = runtime_tuning();
  // The tuning is global to the process. The old values are copied before the timeout is changed
  // and put back ahead of the checks, so that later tests dial with the normal limit.
  const RuntimeTuning saved = tuning;
  tuning.dial_timeout = std::chrono::milliseconds(300);
  configure_runtime_tuning(tuning);
  const auto start = std::chrono::steady_clock::now();
  const std::string outcome = run([&]() -> Task<std::string> {
    const DialContext ctx;
    auto c = co_await p->dial_tcp(blob_target(), ctx);
    co_return c ? std::string("connected") : c.error().to_string();
  }());
  // Two dials that wait for one multiplexed session both end in time.
  ProxyPtr muxed = build(server.port(), "http-mask-multiplex: on");
  const auto both = run([&]() -> Task<std::string> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto dial = [&]() -> Task<std::string> {
      const DialContext ctx;
      auto c = co_await muxed->dial_tcp(blob_target(), ctx);
      co_return c ? std::string("connected") : c.error().to_string();
    };
    // `&&` runs the two dials side by side, so the second arrives while the first is still waiting
    // for the session. Awaiting them one after the other would not test the shared wait.
    auto [a, b] = co_await (dial() && dial());
    co_return a + "; " + b;
  }());
  configure_runtime_tuning(saved);
  EXPECT_EQ(outcome, "IO error: sudoku handshake timed out");
  EXPECT_EQ(both, "IO error: sudoku handshake timed out; IO error: sudoku handshake timed out");
  // Far above the 300 ms set for a dial, to leave room for a loaded machine, and still low enough
  // to show that the dials did not hang.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  // Counted by one server for both adapters, so 3 is the total of the plain dial and the
  // multiplexed pair.
  EXPECT_EQ(server.events("silent"), 3);
}

TEST_F(SudokuE2e, OverAPrecedingHop) {
  if (!ready_) return;
  QUARN_REQUIRE_PROGRAM("/usr/sbin/danted");
  proxy_test::PlainDantePeer dante;
  proxy_test::SudokuServer server({"-key", kCanonical});
  ProxyPtr p = build(server.port(), "");
  auto hop = parse_text(fmt::format("{{name: d, type: socks5, server: 127.0.0.1, port: {}}}", dante.port()));
  ASSERT_TRUE(hop) << hop.error();
  // Where the SOCKS hop has to connect: the Sudoku server. `blob_target()` is the address inside
  // the tunnel. Giving that one to the hop would lead straight to nginx and leave the Sudoku
  // server out.
  Metadata to_server;
  to_server.destination_ip = IpAddr::v4(127, 0, 0, 1);
  to_server.destination_port = server.port();
  const std::string tcp = run([&]() -> Task<std::string> {
    const DialContext ctx;
    auto lower = co_await (*hop)->dial_tcp(to_server, ctx);
    if (!lower) co_return lower.error().to_string();
    // The hop's connection is moved in, so the Sudoku layer owns it from here on. The handshake
    // runs over it as it would over a socket the adapter had dialled itself.
    auto conn = co_await p->connect_over(std::move(*lower), blob_target(), ctx);
    if (!conn) co_return conn.error().to_string();
    auto body = co_await proxy_test::http_get(**conn, "/blob");
    co_return body == nginx_->blob() ? "ok" : "body differs";
  }());
  EXPECT_EQ(tcp, "ok");
  const std::string udp = run([&]() -> Task<std::string> {
    const DialContext ctx;
    auto lower = co_await (*hop)->dial_tcp(to_server, ctx);
    if (!lower) co_return lower.error().to_string();
    // The association has no fixed target, so empty metadata is enough: each datagram names its
    // address in `write_packet`.
    auto pc = co_await p->connect_udp_over(std::move(*lower), Metadata{}, ctx);
    if (!pc) co_return pc.error().to_string();
    const Bytes payload = {'a', 'b', 'c'};
    const SocketAddr echo = proxy_test::loopback4(echo_->port());
    auto w = co_await (*pc)->write_packet(payload, echo);
    if (!w) co_return w.error().to_string();
    Bytes buf(64);
    auto r = co_await (*pc)->read_packet(buf);
    if (!r) co_return r.error().to_string();
    // Only the first `len` bytes of the buffer belong to the datagram. The source address has to
    // match as well, since the server reports it inside the tunnel.
    co_return r->from == echo && Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->len)) == payload
        ? "ok"
        : "echo differs";
  }());
  EXPECT_EQ(udp, "ok");
  // Masks that need connections of their own refuse a handed-over stream.
  ProxyPtr ws = build(server.port(), "http-mask-mode: ws");
  const std::string refused = run([&]() -> Task<std::string> {
    const DialContext ctx;
    // A scripted connection with nothing to read is enough, because the refusal depends on the
    // configured mode and not on what a peer says.
    auto c = co_await ws->connect_over(std::make_unique<test_support::ScriptedConn>(), blob_target(), ctx);
    co_return c ? std::string("connected") : c.error().to_string();
  }());
  EXPECT_EQ(refused,
            "Not supported: sudoku[s]: dialer-proxy cannot provide the extra underlay connections required by "
            "WebSocket HTTP mask");
}

}  // namespace
}  // namespace quarn::sudoku

namespace quarn::sudoku {
namespace {

TEST_F(SudokuE2e, WebSocketMaskWithAndWithoutTls) {
  if (!ready_) return;
  // A function-local static is initialized once, so running this test repeatedly in one process
  // does not add the root again from here.
  static const bool trusted = static_cast<bool>(transport::add_test_root(transport::testing::TestPki::get().root.der));
  ASSERT_TRUE(trusted);
  {
    proxy_test::SudokuServer server({"-key", kCanonical, "-ws", "-path-root", "edge"});
    ProxyPtr p = build(server.port(), "http-mask-mode: ws, path-root: edge, http-mask-host: mask.test");
    EXPECT_EQ(run(proxy_test::fetch_blob(*p, blob_target(), nginx_->blob())), "ok") << server.log();
    EXPECT_EQ(run(proxy_test::echo_datagrams(*p, proxy_test::loopback4(echo_->port()))), "ok");
    // The mask host is given without a port, so the Host header takes the server's own. Two
    // upgrades are expected, one for the blob and one for the datagrams, and none of the
    // connections may have used the legacy mask.
    EXPECT_EQ(server.events(fmt::format("ws host=mask.test:{}", server.port())), 2) << server.log();
    EXPECT_EQ(server.events("legacy mask"), 0);
    // Another key's token is refused at the upgrade.
    auto other = parse_text(fmt::format("{{name: s, type: sudoku, server: 127.0.0.1, port: {}, key: other, "
                                        "http-mask-mode: ws, path-root: edge}}",
                                        server.port()));
    ASSERT_TRUE(other) << other.error();
    const std::string refused = run(proxy_test::fetch_blob(**other, blob_target(), nginx_->blob()));
    // Only the start of the message is fixed, as the rest depends on how the upgrade was answered.
    // The single "auth refused" that follows shows that a refused token is not tried again.
    EXPECT_TRUE(refused.starts_with("Proxy error: sudoku WebSocket: ")) << refused;
    EXPECT_EQ(server.events("auth refused"), 1);
  }
  {
    QUARN_REQUIRE_PROGRAM("/usr/sbin/nginx");
    proxy_test::SudokuServer server({"-key", kCanonical, "-ws", "-packed"});
    // TLS is ended by this front and not by the Sudoku server, which therefore gets no `-tls`. The
    // client connects to the front's port. As its server address is a bare IP, `http-mask-host:
    // localhost` supplies the name for the certificate check.
    proxy_test::FrontPeer front(server.port(), server.port(), server.port());
    ProxyPtr p = build(front.port(),
                       "http-mask-mode: ws, http-mask-tls: true, http-mask-host: localhost, enable-pure-downlink: false");
    EXPECT_EQ(run(proxy_test::fetch_blob(*p, blob_target(), nginx_->blob())), "ok") << server.log();
    EXPECT_EQ(run(proxy_test::echo_datagrams(*p, proxy_test::loopback4(echo_->port()))), "ok");
  }
}

// The mask's TLS client is the adapter's, made once with it: a second dial
// of one adapter resumes the TLS session of the first (a layer made per
// dial would go, with its resumption state, when its dial ends), and after
// the adapter is gone a new one of the same entry starts with a full
// handshake.
TEST_F(SudokuE2e, MaskTlsIsBuiltOncePerAdapter) {
  if (!ready_) return;
  static const bool trusted = static_cast<bool>(transport::add_test_root(transport::testing::TestPki::get().root.der));
  ASSERT_TRUE(trusted);
  proxy_test::SudokuServer server({"-key", kCanonical, "-ws", "-tls"});
  const std::string entry = "http-mask-mode: ws, http-mask-tls: true, http-mask-host: localhost";
  ProxyPtr first = build(server.port(), entry);
  EXPECT_EQ(run(proxy_test::fetch_blob(*first, blob_target(), nginx_->blob())), "ok") << server.log();
  EXPECT_EQ(run(proxy_test::fetch_blob(*first, blob_target(), nginx_->blob())), "ok") << server.log();
  // Counted after both fetches: one full handshake and one resumption mean that the second dial
  // found the session ticket left by the first.
  EXPECT_EQ(server.events("tls full handshake"), 1) << server.log();
  EXPECT_EQ(server.events("tls resumed"), 1) << server.log();
  // Drops the adapter, and its TLS client with it, before the second one is built. Were `first`
  // still alive, the next fetch would not show that the resumption state went with the adapter.
  first.reset();
  ProxyPtr second = build(server.port(), entry);
  EXPECT_EQ(run(proxy_test::fetch_blob(*second, blob_target(), nginx_->blob())), "ok") << server.log();
  // The counts run on from the first half: full handshakes go from 1 to 2 while resumptions stay
  // at 1, so the new adapter took nothing over from the old one.
  EXPECT_EQ(server.events("tls full handshake"), 2) << server.log();
  EXPECT_EQ(server.events("tls resumed"), 1) << server.log();
}

// A refused UDP reply address drops the rest of its frame: the next read
// gets the next frame.
TEST_F(SudokuE2e, RefusedUdpAddressesKeepTheFramesInStep) {
  if (!ready_) return;
  proxy_test::SudokuServer server({"-key", kCanonical, "-bad-udp"});
  ProxyPtr p = build(server.port(), "");
  const SocketAddr echo = proxy_test::loopback4(echo_->port());
  const std::string outcome = run([&]() -> Task<std::string> {
    const DialContext ctx;
    auto pc = co_await p->dial_udp(Metadata{}, ctx);
    if (!pc) co_return pc.error().to_string();
    const Bytes payload = {'p', 'i', 'n', 'g'};
    auto w = co_await (*pc)->write_packet(payload, echo);
    if (!w) co_return w.error().to_string();
    Bytes buf(64);
    std::string seen;
    // One datagram is sent and three are read: with `-bad-udp` two frames with unusable addresses
    // come ahead of the echo. An error is recorded and the loop goes on, because the association
    // has to stay usable after it.
    for (int i = 0; i < 3; ++i) {
      auto r = co_await (*pc)->read_packet(buf);
      if (!r) {
        seen += r.error().to_string() + "; ";
      } else {
        seen += std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->len)) + " from " +
                r->from.to_string();
      }
    }
    co_return seen;
  }());
  // The order is part of the check. If a refused frame left bytes unread, the next read would
  // start in the middle of it and the last entry would not be the intact "ping".
  EXPECT_EQ(outcome, "Proxy error: sudoku UoT invalid address length 0; Proxy error: sudoku UoT server returned a "
                     "domain address where SocketAddr is required; ping from " +
                         echo.to_string());
}

}  // namespace
}  // namespace quarn::sudoku

namespace quarn::sudoku {
namespace {

TEST(SudokuMux, FramesAndIds) {
  const Bytes payload = {'a', 'b'};
  // A frame is a type byte, a four-byte stream id and a four-byte payload length, both big-endian,
  // then the payload. Here Data is 2, the id gives 1, 2, 3, 4, and the length is 0, 0, 0, 2. A
  // Close has no payload, so it is just the nine bytes of header.
  EXPECT_EQ(mux_frame(kMuxData, 0x01020304, payload), (Bytes{2, 1, 2, 3, 4, 0, 0, 0, 2, 'a', 'b'}));
  EXPECT_EQ(mux_frame(kMuxClose, 7, {}), (Bytes{3, 0, 0, 0, 7, 0, 0, 0, 0}));
  auto core = mux::MuxCore::start(std::make_unique<test_support::ScriptedConn>(), make_mux_reader(), mux_options(),
                                  proxy_test::test_io().get_executor());
  MuxSession session(core);
  EXPECT_EQ(session.next_id(), 1u);
  EXPECT_EQ(session.next_id(), 2u);
  // Ids wrap at 32 bits. The step after 0xFFFFFFFF would be 0, and the expected 1 shows that zero
  // is passed over and never handed out.
  session.set_next_id_for_test(0xFFFFFFFFu);
  EXPECT_EQ(session.next_id(), 1u);
}

// 64 streams share one session; when the server dies every open stream
// ends with the reason, and the next dial opens a new session.
TEST_F(SudokuE2e, MultiplexedStreams) {
  if (!ready_) return;
  // Held by pointer because the test stops this server and puts another one in its place. The port
  // is kept aside, since the adapter stays bound to it.
  auto server = std::make_unique<proxy_test::SudokuServer>(std::vector<std::string>{"-key", kCanonical});
  const std::uint16_t port = server->port();
  ProxyPtr p = build(port, "http-mask-multiplex: ' ON '");
  const std::string outcome = run(
      [&]() -> Task<std::string> {
        const DialContext ctx;
        // Keeps the streams open together. They are all opened before the first is read, so the
        // session really carries 64 at once and not one after another.
        std::vector<ConnPtr> conns;
        for (int i = 0; i < 64; ++i) {
          auto c = co_await p->dial_tcp(blob_target(), ctx);
          if (!c) co_return c.error().to_string();
          conns.push_back(std::move(*c));
        }
        for (auto& c : conns) {
          auto body = co_await proxy_test::http_get(*c, "/blob");
          if (body != nginx_->blob()) co_return "body differs";
        }
        co_return "ok";
      }(),
      std::chrono::seconds(120));
  EXPECT_EQ(outcome, "ok");
  // The session count shows the sharing: 64 opens reached the server over a single session.
  EXPECT_EQ(server->events("mux session"), 1) << server->log();
  EXPECT_EQ(server->events("mux open"), 64);

  // A stream left open when the server goes away.
  ConnPtr open;
  // The connection is moved out of the coroutine into `open`, so that it outlives this run and is
  // still open when the server stops.
  run([&]() -> Task<void> {
    const DialContext ctx;
    auto c = co_await p->dial_tcp(blob_target(), ctx);
    EXPECT_TRUE(c);
    if (c) open = std::move(*c);
  }());
  ASSERT_TRUE(open);
  server->stop();
  const std::string ended = run([&]() -> Task<std::string> {
    // The read starts after the server is gone. It has to return the session's failure, and
    // neither wait forever nor report a clean end of stream.
    std::array<std::uint8_t, 16> buf{};
    auto r = co_await open->poll_read(buf);
    co_return r ? "read " + std::to_string(*r) : r.error().to_string();
  }());
  EXPECT_TRUE(ended.starts_with("sudoku multiplex reader failed")) << ended;
  // Started on the same port, the only one the adapter knows. Its log is new, so the single
  // session counted below is the one the adapter opened after the loss.
  server = std::make_unique<proxy_test::SudokuServer>(std::vector<std::string>{"-key", kCanonical}, port);
  EXPECT_EQ(run(proxy_test::fetch_blob(*p, blob_target(), nginx_->blob())), "ok");
  EXPECT_EQ(server->events("mux session"), 1);
}

// One adapter's multiplexed session used from several event loops at once,
// each run by threads of its own as the engine's are: the first dials of
// every loop race to open the one session, and streams opened from every
// loop each carry the blob.
TEST_F(SudokuE2e, MultiplexedStreamsFromManyLoops) {
  if (!ready_) return;
  namespace asio = boost::asio;
  // Three loops with twelve streams each make 36 streams. Two threads on each loop let handlers of
  // one loop run at the same time too.
  constexpr int kLoops = 3;
  constexpr int kThreadsPerLoop = 2;
  constexpr int kStreamsPerLoop = 12;
  // Made before the adapter, so that the adapter (and its session) goes
  // while the loops still run, and then they stop; a dial that never ends
  // stops them at once, before the adapter it uses goes.
  struct Loops {
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    // Releases the work guards, stops the loops, then joins. `io->stop()` makes `run` return even
    // when a dial is still pending, so the join cannot hang on it. The `joinable` check allows a
    // second call, which happens when the destructor runs after an explicit stop.
    void stop() {
      work.clear();
      for (auto& io : contexts) io->stop();
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
    }
    ~Loops() { stop(); }
  } loops;
  for (int i = 0; i < kLoops; ++i) {
    // Each context lives on the heap, so the reference captured by its threads stays valid while
    // the vector grows.
    loops.contexts.push_back(std::make_unique<asio::io_context>(kThreadsPerLoop));
    // The guard has to exist before the threads start: `run` returns at once on a context without
    // work, and the streams spawned later would find no thread.
    loops.work.push_back(asio::make_work_guard(*loops.contexts.back()));
    for (int t = 0; t < kThreadsPerLoop; ++t) {
      loops.threads.emplace_back([&io = *loops.contexts.back()] { io.run(); });
    }
  }
  proxy_test::SudokuServer server({"-key", kCanonical});
  ProxyPtr p = build(server.port(), "http-mask-multiplex: on");
  std::vector<std::future<std::string>> results;
  for (auto& io : loops.contexts) {
    for (int j = 0; j < kStreamsPerLoop; ++j) {
      // Two threads serve each loop, so each coroutine gets a strand of its own to keep its steps
      // from overlapping. `use_future` carries the result, or an exception, to the main thread,
      // which is not part of any loop.
      results.push_back(asio::co_spawn(asio::make_strand(*io),
                                       proxy_test::fetch_blob(*p, blob_target(), nginx_->blob()), asio::use_future));
    }
  }
  // One deadline shared by all futures, so the whole wait is bounded by 120 seconds and not by 120
  // for each stream.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (auto& r : results) {
    if (r.wait_until(deadline) != std::future_status::ready) {
      loops.stop();
      FAIL() << "a stream did not finish\n" << server.log();
    }
    EXPECT_EQ(r.get(), "ok");
  }
  EXPECT_EQ(server.events("mux session"), 1) << server.log();
  // Together with the single session above: 3 * 12 = 36 opens went over it, although the first
  // dials of three loops raced to create it.
  EXPECT_EQ(server.events("mux open"), kLoops * kStreamsPerLoop);
}

// A stream's shutdown sends Close but reads on; a Reset from the server
// ends a stream with its reason, trimmed.
TEST_F(SudokuE2e, MultiplexedHalfCloseAndReset) {
  if (!ready_) return;
  {
    proxy_test::SudokuServer server({"-key", kCanonical});
    ProxyPtr p = build(server.port(), "http-mask-multiplex: on");
    const std::string outcome = run(get_blob_after_shutdown(*p));
    EXPECT_EQ(outcome, "ok");
    // Exactly one Close: the shutdown sends it, and dropping the stream afterwards must not send
    // another.
    EXPECT_EQ(server.events("mux close"), 1) << server.log();
  }
  {
    proxy_test::SudokuServer server({"-key", kCanonical, "-mux-reset"});
    ProxyPtr p = build(server.port(), "http-mask-multiplex: on");
    // In place before the dial, because the reason for the reset is visible only in the log. The
    // reader just sees the end of its stream.
    test_support::LogCapture capture;
    const std::string outcome = run([&]() -> Task<std::string> {
      const DialContext ctx;
      auto c = co_await p->dial_tcp(blob_target(), ctx);
      if (!c) co_return c.error().to_string();
      std::array<std::uint8_t, 16> buf{};
      auto r = co_await (*c)->poll_read(buf);
      co_return r ? "read " + std::to_string(*r) : r.error().to_string();
    }());
    // The Reset ends the stream; its reason, trimmed, goes to the log.
    EXPECT_EQ(outcome, "read 0");
    const auto resets = capture.starting_with("sudoku multiplex stream reset: ");
    ASSERT_EQ(resets.size(), 1u);
    // Looks for the words with and without a blank on either side. Finding only the bare form
    // shows that the reason was trimmed before it was logged.
    EXPECT_NE(resets[0].message.find("going away"), std::string::npos) << resets[0].message;
    EXPECT_EQ(resets[0].message.find(" going away "), std::string::npos) << resets[0].message;
  }
  {
    // nginx ends an HTTP/1.0 answer, and the server the stream with Close:
    // the whole body, end of stream, and a later write fails.
    proxy_test::SudokuServer server({"-key", kCanonical});
    ProxyPtr p = build(server.port(), "http-mask-multiplex: on");
    const std::string outcome = run([&]() -> Task<std::string> {
      const DialContext ctx;
      auto c = co_await p->dial_tcp(blob_target(), ctx);
      if (!c) co_return c.error().to_string();
      const std::string req = "GET /blob HTTP/1.0\r\nHost: localhost\r\n\r\n";
      auto w = co_await write_all(**c, {reinterpret_cast<const std::uint8_t*>(req.data()), req.size()});
      if (!w) co_return w.error().to_string();
      auto total = co_await read_to_end(**c);
      if (!total) co_return total.error().to_string();
      // Reaching the end of the stream is not enough: more bytes than the blob have to arrive
      // before the Close takes effect, so data queued ahead of it is not lost.
      if (*total <= nginx_->blob().size()) co_return "short: " + std::to_string(*total);
      // Written only after the end was read, when the server's Close has certainly been handled.
      // One byte is enough to see the refusal.
      const std::uint8_t byte = 'x';
      auto late = co_await (*c)->poll_write(ConstByteSpan(&byte, 1));
      co_return late ? "a write after the server's Close succeeded" : "write: " + late.error().to_string();
    }());
    // The "write: " prefix is added only at the last step, so it tells the expected failure from
    // an error in the dial, the request or the download.
    EXPECT_NE(outcome.find("write: "), std::string::npos) << outcome;
    EXPECT_NE(outcome.find("sudoku multiplex stream was closed by the server"), std::string::npos) << outcome;
  }
}

// A multiplexed session over an in-memory pipe whose far end the test
// plays as the server.
struct PipeMux {
  // The capacity decides what a test can provoke: a large pipe takes several frames without
  // anybody reading, a small one stalls the session's writer in the middle of a frame. The session
  // gets the near end directly, with no handshake, so `far` carries bare mux frames.
  explicit PipeMux(std::size_t capacity) {
    auto [near, far_end] = make_duplex_pipe(capacity);
    far = std::move(far_end);
    session = MuxSession::start(std::move(near), proxy_test::test_io().get_executor());
  }
  // Reads whole frames from the far end until one of `type` for `id`;
  // counts the Close frames seen on the way.
  Task<std::size_t> closes_until(std::uint8_t type, std::uint32_t id, std::uint32_t counted) {
    std::size_t closes = 0;
    for (;;) {
      // The header of nine bytes: type, id, length.
      std::array<std::uint8_t, 9> head{};
      if (!co_await read_exact(*far, head)) co_return closes;
      // Each byte is widened to 32 bits before the shift. A plain byte is promoted to `int`, and
      // shifting a value of 128 or more by 24 would run into its sign bit.
      const std::uint32_t fid = std::uint32_t{head[1]} << 24 | std::uint32_t{head[2]} << 16 |
                                std::uint32_t{head[3]} << 8 | head[4];
      const std::uint32_t len = std::uint32_t{head[5]} << 24 | std::uint32_t{head[6]} << 16 |
                                std::uint32_t{head[7]} << 8 | head[8];
      Bytes payload(len);
      // The payload is read even when the frame is of no interest, so that the next round starts
      // on a frame boundary. If the pipe ends early, the count so far is returned.
      if (!co_await read_exact(*far, payload)) co_return closes;
      if (head[0] == kMuxClose && fid == counted) ++closes;
      if (head[0] == type && fid == id) co_return closes;
    }
  }
  std::unique_ptr<DuplexPipeEnd> far;
  std::shared_ptr<MuxSession> session;
};

// A stream holds at most 256 KiB received and unread: with that much
// queued, the session's reader waits (holding up the next stream's data)
// until the user reads, and never queues more.
TEST(SudokuMux, ReceiveBufferIsBoundedPerStream) {
  const std::string outcome = run([]() -> Task<std::string> {
    // 4 MiB, so that the frames below fit in the pipe whole and the test's writes do not wait for
    // the session to read.
    PipeMux mux(1u << 22);
    Bytes to80 = {1, 127, 0, 0, 1, 0, 80};
    Bytes to81 = {1, 127, 0, 0, 1, 0, 81};
    auto one = co_await mux.session->open(std::move(to80));
    auto two = co_await mux.session->open(std::move(to81));
    if (!one || !two) co_return "open failed";
    const Bytes block(65536, 'a');
    // Five blocks of 64 KiB are 320 KiB. Four of them fill the 256 KiB that a stream may hold, and
    // the fifth has to wait in the reader.
    for (int i = 0; i < 5; ++i) {
      auto w = co_await write_all(*mux.far, mux_frame(kMuxData, 1, block));
      if (!w) co_return "server write failed";
    }
    const Bytes x = {'x'};
    if (!co_await write_all(*mux.far, mux_frame(kMuxData, 2, x))) co_return "server write failed";
    const auto& core = mux.session->core();
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    // Waits until stream one's queue is full, at most 2000 rounds of 5 ms, about ten seconds. The
    // timer yields to the event loop; a blocking sleep could hold up the work it is waiting for.
    for (int i = 0; core->queued_bytes(1) < kMuxReceiveBuffer; ++i) {
      if (i == 2000) co_return "queued: " + std::to_string(core->queued_bytes(1));
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    // Stream two's data waits behind the fifth block of stream one.
    std::atomic<std::size_t> read_one{0};
    std::size_t most_queued = 0;
    // Gives the number of bytes read from stream one by the time the "x" arrived. A failed or
    // wrong read gives 0, which the check at the end refuses as too early.
    auto read_two = [&]() -> Task<std::size_t> {
      Bytes buf(16);
      auto r = co_await (*two)->poll_read(buf);
      co_return r && *r == 1 && buf[0] == 'x' ? read_one.load() : 0;
    };
    auto read_all_one = [&]() -> Task<std::string> {
      Bytes buf(4096);
      std::size_t total = 0;
      // Stops at the expected total and not at an end of stream, because the stream is never
      // closed. The queue is sampled before each read, when it is likely to be fullest.
      while (total < 5 * block.size()) {
        most_queued = std::max(most_queued, core->queued_bytes(1));
        auto r = co_await (*one)->poll_read(buf);
        if (!r || *r == 0) co_return "stream one ended early";
        total += *r;
        read_one = total;
      }
      co_return "ok";
    };
    using namespace boost::asio::experimental::awaitable_operators;
    // The two readers have to run together. Awaiting stream two alone would never end, since the
    // session's reader is stuck on stream one's full queue until somebody empties it.
    auto both = co_await (read_two() && read_all_one());
    const std::size_t read_when_two_got_data = std::get<0>(both);
    const std::string one_result = std::get<1>(both);
    if (one_result != "ok") co_return one_result;
    if (most_queued > kMuxReceiveBuffer) co_return "queued " + std::to_string(most_queued);
    // (The count lags the reads by at most one read of 4096 bytes.)
    if (read_when_two_got_data + 4096 < block.size()) {
      co_return "stream two's data came after " + std::to_string(read_when_two_got_data) + " bytes of stream one";
    }
    co_return "ok";
  }());
  EXPECT_EQ(outcome, "ok");
}

// A dropped stream sends Close only when the frame queue has room; a full
// queue makes the drop leave it out instead of queueing beyond the bound.
TEST(SudokuMux, CloseFrameOnlyWhenTheQueueHasRoom) {
  const std::string outcome = run([]() -> Task<std::string> {
    std::string out;
    // Runs the same steps twice, once with room in the queue and once with it full. The two counts
    // come out in one string.
    for (const bool full : {false, true}) {
      // Smaller than one filler frame, so the writer cannot finish the first filler until the test
      // reads from the far end.
      PipeMux mux(16384);
      Bytes to80 = {1, 127, 0, 0, 1, 0, 80};
      auto stream = co_await mux.session->open(std::move(to80));
      if (!stream) co_return "open failed";
      const auto& core = mux.session->core();
      // The Open frame, out of the way.
      co_await mux.closes_until(kMuxOpen, 1, 1);
      // 20009 bytes with its header, against a pipe of 16384. Id 999 belongs to no stream of the
      // session, so the filler cannot be mistaken for traffic of stream 1.
      const Bytes filler = mux_frame(kMuxData, 999, Bytes(20000, 'f'));
      if (full) {
        // The writer takes a filler larger than the pipe and stalls on it
        // (its head arrived); the rest fill the queue.
        core->try_push(filler);
        // Seeing the header proves that the writer has already taken the first filler off the
        // queue. Filling before that could leave a slot that opens later, and the Close would find
        // room. The 20000 bytes still to come exceed the pipe, so the writer stays stalled.
        Bytes head(9);
        if (!co_await read_exact(*mux.far, head)) co_return "no filler";
        // Pushes until the queue refuses; the empty body is intended.
        while (core->try_push(filler)) {
        }
      }
      // The step under test. It has to happen while the writer is stalled, because any reading at
      // the far end would free a place in the queue.
      stream->reset();
      if (full) {
        // The nine header bytes were read above. Taking exactly the rest puts the far end back on
        // a frame boundary, which `closes_until` relies on.
        Bytes rest(filler.size() - 9);
        if (!co_await read_exact(*mux.far, rest)) co_return "filler cut";
      }
      // A last frame, waiting for room, marks the end of what was queued.
      using namespace boost::asio::experimental::awaitable_operators;
      const Bytes mark = {'m'};
      // `send_acked` waits for room where `try_push` gives up, so it needs the far end to be read
      // at the same time; one after the other would deadlock on a full queue. The marker queues
      // behind everything sent earlier, so no Close can follow it uncounted.
      auto both = co_await (core->send_acked(mux_frame(kMuxData, 777, mark)) && mux.closes_until(kMuxData, 777, 1));
      if (!std::get<0>(both)) co_return "marker not sent";
      const std::size_t closes = std::get<1>(both);
      out += fmt::format("{}: {} ", full ? "full" : "room", closes);
    }
    co_return out;
  }());
  // One Close when there was room and none when the queue was full. Each round appends a blank,
  // hence the one at the end.
  EXPECT_EQ(outcome, "room: 1 full: 0 ");
}

}  // namespace
}  // namespace quarn::sudoku

namespace quarn::sudoku {
namespace {

namespace asio = boost::asio;

std::vector<std::uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Response heads and bodies of the split masks, as tables: each case is
// what the server sends (in pieces) and what reading the head and then the
// whole body gives.
TEST(SudokuMaskResponse, HeadsAndBodies) {
  struct Case {
    std::vector<std::string> pieces;
    std::string want;  // "status: body", or the error text
  };
  // The name and colon come on top of kMaskLineLimit letters, so this single line is over the
  // limit while the head as a whole is still well below its own.
  const std::string long_line = "X-Long: " + std::string(kMaskLineLimit, 'a') + "\r\n";
  // Built from lines of 1012 bytes, each far below the line limit, so that only the total size can
  // be the reason for the refusal. `filler_lines` does the same for trailers.
  std::string big_head = "HTTP/1.1 200 OK\r\n";
  while (big_head.size() <= kMaskHeadLimit) big_head += "X-Filler: " + std::string(1000, 'b') + "\r\n";
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string filler_lines;
  while (filler_lines.size() <= kMaskHeadLimit) filler_lines += "T: " + std::string(1000, 'b') + "\r\n";
  // A length may have a plus sign, and bytes beyond it are not read: "+5" with "helloextra" gives
  // "hello". A bare LF ends a head line. Without a length the body runs until the connection
  // closes. Chunked encoding overrides a Content-Length beside it. The size 10000000000000000 is
  // 2^64 in hex, one more than 64 bits hold.
  const Case cases[] = {
      {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, "200: hello"},
      {{"HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhelloextra"}, "200: hello"},
      {{"HTTP/1.1 2", "04 No Content\r\n", "Content-Length: 0\r\n\r\n"}, "204: "},
      {{"HTTP/1.1 403 Forbidden\nServer: x\n\nuntil close"}, "403: until close"},
      {{"HTTP/1.1 OK\r\n\r\n"}, "Proxy error: sudoku HTTP mask invalid status line"},
      {{""}, "Proxy error: sudoku HTTP mask invalid status line"},
      {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}, "200: hello"},
      {{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n", "5;name=x\r\nhel",
        "lo\r\n6\r\n world\r\n0\r\nTrailer: t\r\n\r\n"},
       "200: hello world"},
      {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nz\r\n"},
       "Proxy error: sudoku HTTP mask invalid chunk size"},
      {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"}, "Proxy error: sudoku HTTP mask truncated chunk"},
      // Chunk lines are trimmed and cut at ';'; the data ends in CR LF exactly.
      {{chunked_head + " +5 \r\nhello\r\n3;x\nabc\r\n0\r\n\r\n"}, "200: helloabc"},
      {{chunked_head + "5 ;name=x\r\nhello\r\n0\r\n\r\n"}, "Proxy error: sudoku HTTP mask invalid chunk size"},
      {{chunked_head + "-5\r\nhello\r\n0\r\n\r\n"}, "Proxy error: sudoku HTTP mask invalid chunk size"},
      {{chunked_head + "10000000000000000\r\n"}, "Proxy error: sudoku HTTP mask invalid chunk size"},
      {{chunked_head + "5;" + std::string(kMaskLineLimit, 'x') + "\r\nhello\r\n0\r\n\r\n"},
       "Proxy error: sudoku HTTP mask invalid chunk size"},
      {{chunked_head + "5\r\nhello\n0\r\n\r\n"}, "Proxy error: sudoku HTTP mask invalid chunk delimiter"},
      {{chunked_head + "5\r\nhello", "XY0\r\n\r\n"}, "Proxy error: sudoku HTTP mask invalid chunk delimiter"},
      {{chunked_head + "5\r\nhello\r"}, "IO error: early eof"},
      // The end of the stream before a size line is an empty size line; after
      // the last size or in the trailers it ends the body.
      {{chunked_head + "5\r\nhello\r\n"}, "Proxy error: sudoku HTTP mask invalid chunk size"},
      {{chunked_head + "5\r\nhello\r\n0"}, "200: hello"},
      {{chunked_head + "5\r\nhello\r\n0\r\nT: 1\r\n\r\r\n"}, "200: hello"},
      // Trailers are bounded as the head is.
      {{chunked_head + "0\r\n" + filler_lines + "\r\n"}, "Proxy error: sudoku HTTP mask malformed response header"},
      {{chunked_head + "0\r\nT: " + std::string(kMaskLineLimit, 'x') + "\r\n\r\n"},
       "Proxy error: sudoku HTTP mask malformed response header"},
      {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello"},
       "Proxy error: sudoku HTTP mask truncated response body"},
      {{"HTTP/1.1 200 OK\r\nContent-Length: ten\r\n\r\n"}, "Proxy error: sudoku HTTP mask invalid Content-Length"},
      {{"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n"}, "Proxy error: sudoku HTTP mask malformed response header"},
      // Lines are capped at 16 KiB and the head at 64 KiB.
      {{"HTTP/1.1 200 OK\r\n" + long_line + "\r\n"}, "Proxy error: sudoku HTTP mask malformed response header"},
      {{"HTTP/1.1 200 OK\r\nX-Long: " + std::string(kMaskLineLimit - 10, 'a') + "\r\nContent-Length: 1\r\n\r\nz"},
       "200: z"},
      {{big_head + "\r\n"}, "Proxy error: sudoku HTTP mask malformed response header"},
      {{"HTTP/1.1 200 OK\r\nX-Bad: \xff\r\n\r\n"}, "IO error: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    std::vector<Bytes> pieces;
    for (const auto& p : c.pieces) pieces.push_back(text_bytes(p));
    const std::string got = run([&]() -> Task<std::string> {
      // The scripted connection gives out the pieces as separate reads, so rows with several of
      // them check that tokens may be split anywhere between reads.
      auto r = co_await HttpResponse::read(std::make_unique<test_support::ScriptedConn>(pieces));
      if (!r) co_return r.error().to_string();
      // One MiB, far more than any body in the table, so that `read_all`'s own limit plays no part
      // here. It is tested separately below.
      auto body = co_await r->read_all(1 << 20);
      if (!body) co_return body.error().to_string();
      co_return fmt::format("{}: {}", r->status(), std::string(body->begin(), body->end()));
    }());
    // Only the start of the first piece is printed, as some rows are many kilobytes long.
    EXPECT_EQ(got, c.want) << c.pieces[0].substr(0, 80);
  }
  // read_all takes a body of exactly its limit and refuses one byte more.
  for (std::size_t size : {4096u, 4097u}) {
    const std::string got = run([&]() -> Task<std::string> {
      std::vector<Bytes> pieces = {text_bytes(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", size)),
                                   Bytes(size, 'x')};
      auto r = co_await HttpResponse::read(std::make_unique<test_support::ScriptedConn>(pieces));
      if (!r) co_return r.error().to_string();
      auto body = co_await r->read_all(4096);
      co_return body ? std::to_string(body->size()) : body.error().to_string();
    }());
    // The limit is inclusive: 4096 bytes pass, 4097 fail, and the message names the limit and not
    // the size received.
    EXPECT_EQ(got, size == 4096 ? "4096" : "Proxy error: sudoku HTTP mask response exceeds 4096 bytes");
  }
}

// Poll bodies fed in pieces: what comes out after each piece; a line may
// span pieces, carriage returns anywhere are dropped, empty lines skipped,
// and the lines before a fault come out with it.
TEST(SudokuMaskPollLines, PiecesAndFaults) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> want;  // per piece: the bytes, then " | error" on a fault
  };
  // As long as a line may be. Four characters give three bytes, so the 196608 bytes expected below
  // stand for a line of 262144 characters.
  const std::string at_limit(kMaskPollLineLimit, 'A');
  // Nothing comes out before a newline: "aGVs" gives an empty string and the next piece completes
  // "hello". Bytes decoded ahead of a bad line are kept, while lines after it are not decoded, as
  // the row with "hiabc" shows. In the last row the carriage return does not count towards the
  // limit, but the "A" behind it does, and the fault comes without waiting for a newline.
  const Case cases[] = {
      {{"aGVsbG8=\r\n"}, {"hello"}},
      {{"aGVs", "bG8=\n", "IHdvcmxk\n"}, {"", "hello", " world"}},
      {{"\n\r\n\naGk=\n\n"}, {"hi"}},
      {{"aG\rVs\rbG8=\r", "\r\naGk=", "\n"}, {"", "hello", "hi"}},
      {{"aGk=\nYWJj\nYR==\nYWJj\n"}, {"hiabc | sudoku HTTP mask poll base64 failed: Invalid last symbol 82, offset 1."}},
      {{"aGk=\naGk\n"}, {"hi | sudoku HTTP mask poll base64 failed: Invalid padding."}},
      {{"aGk=\n", at_limit.substr(0, 1000), at_limit.substr(1000) + "\n"}, {"hi", "", std::string(196608, '\0')}},
      {{"aGk=\n" + at_limit, "\rA"}, {"hi", " | sudoku HTTP mask poll line exceeds limit"}},
  };
  for (const auto& c : cases) {
    // One decoder for the whole row, as it has to carry an unfinished line from one piece to the
    // next. The output buffer is new for each piece, so that each result stands alone.
    PollLineDecoder lines;
    std::vector<std::string> got;
    for (const auto& piece : c.pieces) {
      std::vector<std::uint8_t> out;
      auto r = lines.feed(text_bytes(piece), out);
      got.emplace_back(out.begin(), out.end());
      if (!r) {
        // `out` was stored before the result is looked at, because a failed `feed` may still have
        // delivered the lines ahead of the fault.
        got.back() += " | " + r.error().text();
        break;
      }
    }
    EXPECT_EQ(got, c.want) << c.pieces[0].substr(0, 40);
  }
}

TEST(SudokuMask, ModesAndWords) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Each mode has a display name and a word. They differ for auto, whose word is "stream". The
  // full "websocket" is no accepted spelling, although the display name is WebSocket; only "ws"
  // is.
  const Case cases[] = {
      {" Stream ", "Stream stream"}, {"WS", "WebSocket ws"}, {"", "Legacy legacy"}, {"poll", "Poll poll"},
      {"AUTO", "Auto stream"},
      {"websocket", "Config error: sudoku http-mask-mode must be legacy, stream, poll, auto, or ws; got 'websocket'"},
  };
  for (const auto& c : cases) {
    auto m = parse_http_mask_mode(c.text);
    EXPECT_EQ(m ? fmt::format("{} {}", http_mask_mode_name(*m), http_mask_mode_word(*m)) : m.error().to_string(),
              c.want);
  }
}

// Stream, poll and auto (after a 403 to stream mode, and without one), each
// with and without TLS, under a path root: TCP and UDP through each.
TEST_F(SudokuE2e, SplitMasksWithAndWithoutTls) {
  if (!ready_) return;
  static const bool trusted = static_cast<bool>(transport::add_test_root(transport::testing::TestPki::get().root.der));
  ASSERT_TRUE(trusted);
  struct Case {
    std::string mode;
    bool tls;
    bool refuse_stream;
    std::string session;  // the mode the server saw
  };
  // Each row names the mode that the server should end up seeing. Auto gives "stream" when the
  // server takes it and "poll" when stream is refused.
  const Case cases[] = {
      {"stream", false, false, "stream"}, {"poll", false, false, "poll"}, {"auto", false, true, "poll"},
      {"auto", false, false, "stream"},   {"stream", true, false, "stream"}, {"poll", true, false, "poll"},
      {"auto", true, true, "poll"},
  };
  for (const auto& c : cases) {
    const std::string name = c.mode + (c.tls ? " tls" : "") + (c.refuse_stream ? " refusing" : "");
    std::vector<std::string> flags{"-key", kCanonical, "-split", "-path-root", "edge"};
    if (c.tls) flags.push_back("-tls");
    if (c.refuse_stream) flags.push_back("-refuse-stream");
    // The packed downlink is tried along with poll. The flag here and `enable-pure-downlink:
    // false` below have to go together, or the two ends would disagree on the format.
    if (c.mode == "poll") flags.push_back("-packed");
    proxy_test::SudokuServer server(flags);
    std::string entry = fmt::format("http-mask-mode: {}, path-root: edge", c.mode);
    if (c.tls) entry += ", http-mask-tls: true, http-mask-host: localhost";
    if (c.mode == "poll") entry += ", enable-pure-downlink: false";
    ProxyPtr p = build(server.port(), entry);
    EXPECT_EQ(run(proxy_test::fetch_blob(*p, blob_target(), nginx_->blob())), "ok") << name << "\n" << server.log();
    EXPECT_EQ(run(proxy_test::echo_datagrams(*p, proxy_test::loopback4(echo_->port()))), "ok") << name;
    // Without a mask host the header names the server's address. The port is written in both forms
    // because it is not the scheme's default.
    const std::string host = c.tls ? fmt::format("localhost:{}", server.port())
                                   : fmt::format("127.0.0.1:{}", server.port());
    // Two sessions: one from the blob and one from the datagrams.
    EXPECT_EQ(server.events(fmt::format("split session mode={} host={}", c.session, host)), 2)
        << name << "\n" << server.log();
    // Also two when refused: auto tries stream again on the second dial, so the fallback to poll
    // is not remembered from the first.
    EXPECT_EQ(server.events("stream refused"), c.refuse_stream ? 2 : 0) << name;
    EXPECT_EQ(server.events("auth refused"), 0) << name;
  }
}

// Split modes and the multiplexer over them: a shutdown of the writing side
// sends the close request, and the download goes on until the server ends.
TEST_F(SudokuE2e, SplitMaskHalfCloseKeepsTheDownlink) {
  if (!ready_) return;
  for (const std::string mode : {"stream", "poll"}) {
    for (const bool muxed : {false, true}) {
      proxy_test::SudokuServer server({"-key", kCanonical, "-split"});
      ProxyPtr p = build(server.port(),
                         fmt::format("http-mask-mode: {}{}", mode, muxed ? ", http-mask-multiplex: on" : ""));
      const std::string outcome = run(get_blob_after_shutdown(*p));
      EXPECT_EQ(outcome, "ok") << mode << (muxed ? " muxed" : "") << "\n" << server.log();
      // Counted only without the multiplexer. With it, the shutdown ends one stream inside the
      // session and not the tunnel that carries it.
      if (!muxed) {
        EXPECT_EQ(server.events("split close"), 1) << mode << "\n" << server.log();
      }
    }
  }
}

// The session answer: its status, its token and its faults.
TEST(SudokuSplitMask, SessionAnswers) {
  // `answer` is changed by the test between rows and read by the acceptor's handler, so both sides
  // take this lock.
  std::mutex lock;
  std::string answer;
  test_support::LoopbackAcceptor host(
      [&](int fd) {
        std::string head;
        char b[4096];
        // Reads up to the blank line that ends the request head, and gives up if the client closes
        // first. The answer does not depend on what was asked.
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::read(fd, b, sizeof b);
          if (n <= 0) return;
          head.append(b, static_cast<std::size_t>(n));
        }
        std::string a;
        {
          // Copied under the lock and sent after its release, so that a slow send does not hold up
          // the test.
          std::lock_guard g(lock);
          a = answer;
        }
        proxy_test::ScriptedTcpServer::send_all(fd, a);
      },
      "mask host");
  struct Case {
    std::string status, body, want;
  };
  // The token is found inside other text and ends at a ';', so "token=;x" counts as empty and not
  // as missing. 4097 bytes are one over the limit for this answer. The last row shows a usable
  // token; its "ok" is the test's own word for an opened tunnel.
  const Case cases[] = {
      {"403 Forbidden", "", "Proxy error: sudoku HTTP mask authorize returned status 403"},
      {"200 OK", "no token here", "Proxy error: sudoku HTTP mask session token is missing"},
      {"200 OK", "a=1; token=", "Proxy error: sudoku HTTP mask session token is empty"},
      {"200 OK", "token=;x", "Proxy error: sudoku HTTP mask session token is empty"},
      {"200 OK", "token=\xff", "Proxy error: sudoku HTTP mask session response is not UTF-8"},
      {"200 OK", std::string(4097, 't'), "Proxy error: sudoku HTTP mask response exceeds 4096 bytes"},
      {"200 OK", "token=ok", "ok"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard g(lock);
      answer = fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\n\r\n{}", c.status, c.body.size(), c.body);
    }
    const std::string got = run([&]() -> Task<std::string> {
      // The runtime is filled in by hand, without an adapter, so only the tunnel's own handling of
      // the answer is involved. Poll is one of the two modes that the function accepts.
      auto rt = std::make_shared<HttpMaskRuntime>();
      rt->server = "127.0.0.1";
      rt->port = host.port();
      rt->key = "k";
      rt->mode = HttpMaskMode::Poll;
      auto tunnel = co_await open_http_mask_tunnel(rt);
      co_return tunnel ? "ok" : tunnel.error().to_string();
    }());
    EXPECT_EQ(got, c.want) << c.body.substr(0, 40);
  }
  const std::string wrong = run([&]() -> Task<std::string> {
    auto rt = std::make_shared<HttpMaskRuntime>();
    // No server or port is set: the mode has to be refused before anything is dialled.
    rt->mode = HttpMaskMode::WebSocket;
    auto tunnel = co_await open_http_mask_tunnel(rt);
    co_return tunnel ? "ok" : tunnel.error().to_string();
  }());
  EXPECT_EQ(wrong, "Config error: sudoku split HTTP mask requires stream or poll mode");
}

// Dropping the split tunnel's stream stops both tasks: a POST the server
// never answers is aborted and the open download is closed.
TEST(SudokuSplitMask, DroppingTheStreamAbortsItsRequests) {
  std::mutex lock;
  std::vector<std::string> events;
  // The upload and the download arrive on separate connections, so their handlers may record
  // events at the same time. The lock guards the list here and in `seen`.
  auto note = [&](std::string e) {
    std::lock_guard g(lock);
    events.push_back(std::move(e));
  };
  auto seen = [&](const std::string& e) {
    std::lock_guard g(lock);
    return std::find(events.begin(), events.end(), e) != events.end();
  };
  test_support::LoopbackAcceptor host(
      [&](int fd) {
        std::string head;
        char b[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::read(fd, b, sizeof b);
          if (n <= 0) return;
          head.append(b, static_cast<std::size_t>(n));
        }
        auto send = [&](std::string_view t) { proxy_test::ScriptedTcpServer::send_all(fd, t); };
        // The method and path up to the '?', leaving out the query, which varies from run to run.
        const std::string kind = head.substr(0, head.find('?'));
        if (kind == "GET /session") {
          // The body has exactly 15 characters. The token stands behind other text and contains
          // '-' and '_', which have to be accepted as part of it.
          send("HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\nx; token=ab-c_9");
          return;
        }
        // The download gets a head and no chunk, so it stays open. The upload gets no answer at
        // all and stays pending until the client gives up.
        if (kind == "GET /stream") send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        note(kind + " open");
        // Discards the request body and blocks until the client closes, so "closed" is recorded
        // only when the connection has really ended.
        while (::read(fd, b, sizeof b) > 0) {
        }
        note(kind + " closed");
      },
      "mask host");
  const std::string outcome = run([&]() -> Task<std::string> {
    auto rt = std::make_shared<HttpMaskRuntime>();
    rt->server = "127.0.0.1";
    rt->port = host.port();
    rt->key = "k";
    rt->host_header = "mask.test";
    rt->mode = HttpMaskMode::Stream;
    auto tunnel = co_await open_http_mask_tunnel(rt);
    if (!tunnel) co_return tunnel.error().to_string();
    // Gives the upload something to send; the POST awaited below depends on it.
    auto w = co_await write_all(**tunnel, text_bytes("abc"));
    if (!w) co_return w.error().to_string();
    // Polls for up to 2000 rounds of 5 ms, about ten seconds, without blocking the loop that runs
    // the tunnel's tasks. The condition is evaluated once more at the end, so a success in the
    // last round counts.
    auto until = [&](auto done) -> Task<bool> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (int i = 0; i < 2000 && !done(); ++i) {
        t.expires_after(std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return done();
    };
    // Both requests have to be seen open before the stream is dropped. Otherwise the later check
    // could not tell an aborted request from one that never started.
    if (!co_await until([&] { return seen("POST /api/v1/upload open") && seen("GET /stream open"); })) {
      co_return "no requests";
    }
    // Destroys the stream but keeps `rt`, so it is the drop of the stream that has to close the
    // connections and not the end of the shared runtime.
    tunnel->reset();
    if (!co_await until([&] { return seen("POST /api/v1/upload closed") && seen("GET /stream closed"); })) {
      co_return "requests left open";
    }
    co_return "ok";
  }());
  EXPECT_EQ(outcome, "ok");
}

// A mask host that accepts and never answers: the session request ends
// within the dial timeout.
TEST_F(SudokuE2e, SilentMaskHostTimesOutTheRequest) {
  if (!ready_) return;
  test_support::LoopbackAcceptor silent(
      [](int fd) {
        // Keeps the connection open and swallows the request until the client leaves. Returning
        // early would close it, and the client would see an end of stream in place of a timeout.
        char b[4096];
        while (::read(fd, b, sizeof b) > 0) {
        }
      },
      "silent mask host");
  RuntimeTuning tuning = runtime_tuning();
  // Saved and put back around the loop as in the handshake timeout test, since the setting holds
  // for the whole process.
  const RuntimeTuning saved = tuning;
  tuning.dial_timeout = std::chrono::milliseconds(300);
  configure_runtime_tuning(tuning);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> got;
  // Auto is included to show that a timeout is reported as such and does not end in some other
  // error from the fallback to poll.
  for (const char* mode : {"stream", "poll", "auto"}) {
    ProxyPtr p = build(silent.port(), fmt::format("http-mask-mode: {}", mode));
    got.push_back(run(proxy_test::fetch_blob(*p, blob_target(), nginx_->blob())));
  }
  configure_runtime_tuning(saved);
  for (const auto& g : got) EXPECT_EQ(g, "IO error: sudoku HTTP mask request timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

}  // namespace
}  // namespace quarn::sudoku
