// The stream layers over loopback peers started by the tests: the WebSocket
// layer against a python3-websockets server (early data, limits, control
// frames), the HTTP upgrade layer against a raw Python backend, and the
// transport chain (order, first failure, deadline). Byte-exact tables of the
// requests the layers write.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <csignal>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/dial.h"
#include "http/buffered_conn.h"
#include "tests/support/loopback_acceptor.h"
#include "tests/support/peer_process.h"
#include "tests/support/required_peer.h"
#include "tests/support/run_task.h"
#include "transport/grpc_layer.h"
#include "transport/http_disguise.h"
#include "transport/http_upgrade.h"
#include "transport/socket_conn.h"
#include "transport/transport.h"
#include "transport/ws_layer.h"

namespace quarn::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::run;

const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

std::string text(ConstByteSpan b) { return std::string(b.begin(), b.end()); }
ConstByteSpan bytes_of(std::string_view s) {
  return ConstByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// ---- Peer -------------------------------------------------------------------------------------

class PyPeer {
 public:
  explicit PyPeer(const char* mode)
      : port_(test_support::free_port()),
        process_("/usr/bin/python3", {"/usr/bin/python3", QUARN_WS_PEER_SCRIPT, mode, std::to_string(port_)}) {
    test_support::wait_for_tcp(process_, port_, std::string("ws_peer.py ") + mode);
  }
  std::uint16_t port() const noexcept { return port_; }

 private:
  std::uint16_t port_;
  test_support::PeerProcess process_;
};

Task<ConnPtr> dial(std::uint16_t port) {
  auto socket = co_await connect_tcp(SocketAddr(IpAddr::v4(127, 0, 0, 1), port));
  if (!socket) throw std::runtime_error("connect: " + socket.error().to_string());
  co_return make_socket_conn(std::move(*socket));
}

// Reads exactly `n` bytes (or what came before the end).
Task<std::string> read_n(ProxyConn& conn, std::size_t n) {
  std::string out;
  std::vector<std::uint8_t> buf(65536);
  while (out.size() < n) {
    auto r = co_await conn.poll_read(ByteSpan(buf.data(), std::min(buf.size(), n - out.size())));
    if (!r) throw std::runtime_error("read: " + r.error().to_string());
    if (*r == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  co_return out;
}

Task<void> write_all_or_throw(ProxyConn& conn, std::string_view data) {
  auto r = co_await write_all(conn, bytes_of(data));
  if (!r) throw std::runtime_error("write: " + r.error().to_string());
  auto f = co_await conn.poll_flush();
  if (!f) throw std::runtime_error("flush: " + f.error().to_string());
}

std::shared_ptr<const WsLayer> ws_layer(std::string path, std::size_t early = 0,
                                        std::optional<std::string> early_header = std::nullopt) {
  WsConfig c;
  c.path = std::move(path);
  c.host_header = "127.0.0.1";
  c.max_early_data = early;
  c.early_data_header_name = std::move(early_header);
  auto layer = WsLayer::create(std::move(c));
  if (!layer) throw std::runtime_error(layer.error().to_string());
  return *layer;
}

// A failed precondition inside a test coroutine (where ASSERT cannot return).
#define CO_REQUIRE(cond)                                                   \
  do {                                                                     \
    if (!(cond)) throw std::runtime_error("requirement failed: " #cond); \
  } while (0)

#define REQUIRE_PY_PEERS()                            \
  do {                                                \
    QUARN_REQUIRE_PYTHON_MODULE("websockets");        \
  } while (0)

// ---- WebSocket: request and checks --------------------------------------------------------------

TEST(WsRequest, HeadersInOrder) {
  WsConfig c;
  c.path = "/p?q=1";
  c.host_header = "front.example";
  c.extra_headers = {{"X-A", "1"}, {"HOST", "dropped"}, {"X-A", "2"}};
  auto r = build_ws_request(c, "dGhlIHNhbXBsZSBub25jZQ==", "");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r,
            "GET /p?q=1 HTTP/1.1\r\nHost: front.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nX-A: 1\r\nX-A: 2\r\n\r\n");
  c.early_data_header_name = "X-Early";
  r = build_ws_request(c, "k", "ZWFybHk");
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("X-A: 2\r\nX-Early: ZWFybHk\r\n\r\n"), std::string::npos);
  c.path = "";
  r = build_ws_request(c, "k", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rfind("GET / HTTP/1.1\r\n", 0), 0u);
}

TEST(WsRequest, LayerRefusals) {
  struct Case {
    const char* name;
    WsConfig config;
    std::string error;  // empty: accepted
  };
  auto cfg = [](std::string path, std::size_t early, std::optional<std::string> header, HeaderList extra = {},
                std::optional<std::string> host = "h") {
    WsConfig c;
    c.path = std::move(path);
    c.max_early_data = early;
    c.early_data_header_name = std::move(header);
    c.extra_headers = std::move(extra);
    c.host_header = std::move(host);
    return c;
  };
  const Case cases[] = {
      {"no host", cfg("/", 0, {}, {}, std::nullopt),
       "invalid config: ws: host_header must be set; fall back to the proxy server address in the config layer"},
      {"early header with a space", cfg("/", 2048, "Bad Name"),
       "invalid config: ws: invalid request config: invalid header name \"Bad Name\""},
      {"same header without early data", cfg("/", 0, "Bad Name"), ""},
      {"space in path", cfg("/a b", 0, {}), "invalid config: ws: invalid request config: invalid path \"/a b\" in "
                                              "the request URI"},
      {"newline in a value", cfg("/", 0, {}, {{"X", "a\r\nb"}}),
       "invalid config: ws: invalid request config: invalid value for header \"X\""},
      {"upper-case HOST extra", cfg("/", 0, {}, {{"HOST", "x"}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto layer = WsLayer::create(c.config);
    if (c.error.empty()) {
      EXPECT_TRUE(layer);
    } else {
      ASSERT_FALSE(layer);
      EXPECT_EQ(layer.error().to_string(), c.error);
    }
  }
}

TEST(WsRequest, ResponseChecks) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  auto headers = [&](std::initializer_list<std::pair<const char*, std::string>> list) {
    http::HeaderMap h;
    for (const auto& [n, v] : list) h.append(n, v);
    return h;
  };
  struct Case {
    const char* name;
    int status;
    http::HeaderMap headers;
    std::string offered;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"good", 101, headers({{"upgrade", "WebSocket"}, {"connection", "keep-alive, Upgrade"}, {"sec-websocket-accept", accept}}),
       "", std::nullopt},
      {"200", 200, headers({}), "", "server answered 200 instead of 101 Switching Protocols"},
      {"no upgrade", 101, headers({{"connection", "upgrade"}, {"sec-websocket-accept", accept}}), "",
       "response without Upgrade: websocket"},
      {"bad accept", 101, headers({{"upgrade", "websocket"}, {"connection", "upgrade"}, {"sec-websocket-accept", "x"}}),
       "", "Sec-WebSocket-Accept does not match the key"},
      {"protocol not offered", 101,
       headers({{"upgrade", "websocket"}, {"connection", "upgrade"}, {"sec-websocket-accept", accept},
                {"sec-websocket-protocol", "p"}}),
       "", "server chose a sub-protocol although none was offered"},
      {"offered one echoed", 101,
       headers({{"upgrade", "websocket"}, {"connection", "upgrade"}, {"sec-websocket-accept", accept},
                {"sec-websocket-protocol", "ZWFybHk"}}),
       "ZWFybHk", std::nullopt},
      {"offered none chosen", 101,
       headers({{"upgrade", "websocket"}, {"connection", "upgrade"}, {"sec-websocket-accept", accept}}), "ZWFybHk",
       "server chose no sub-protocol of those offered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_ws_response(c.status, c.headers, key, c.offered), c.error);
  }
}

// ---- WebSocket against python3-websockets ---------------------------------------------------------

// The JSON of the head the server saw: [[name, value], ...] as text.
std::string header_value(const std::string& json, const std::string& name) {
  const std::string needle = "[\"" + name + "\", \"";
  const auto at = json.find(needle);
  if (at == std::string::npos) return {};
  const auto start = at + needle.size();
  return json.substr(start, json.find('"', start) - start);
}

TEST(WsLayerLive, EchoAndLimits) {
  REQUIRE_PY_PEERS();
  PyPeer peer("ws");
  run([&]() -> Task<void> {
    auto conn = co_await ws_layer("/")->connect(co_await dial(peer.port()));
    if (!conn) throw std::runtime_error(conn.error().to_string());
    ProxyConn& ws = **conn;
    co_await write_all_or_throw(ws, "hello");
    EXPECT_EQ(co_await read_n(ws, 5), "hello");
    // A 64 KiB write takes what fits one message, then the rest.
    std::string big(65536, 'z');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    auto n = co_await ws.poll_write(bytes_of(big));
    CO_REQUIRE(n);
    EXPECT_EQ(*n, 65528u);
    auto m = co_await ws.poll_write(bytes_of(big).subspan(*n));
    CO_REQUIRE(m);
    EXPECT_EQ(*m, 8u);
    EXPECT_EQ(co_await read_n(ws, big.size()), big);
    auto shut = co_await ws.poll_shutdown();
    EXPECT_TRUE(shut);
    EXPECT_EQ(co_await read_n(ws, 1), "");
  }());
}

TEST(WsLayerLive, EarlyDataTravelsInTheRequest) {
  REQUIRE_PY_PEERS();
  PyPeer peer("ws");
  run([&]() -> Task<void> {
    // 100 bytes and a flush: all of them in the header, none as a message.
    {
      auto conn = co_await ws_layer("/headers", 2048)->connect(co_await dial(peer.port()));
      CO_REQUIRE(conn);
      std::string first(100, 'e');
      auto n = co_await (*conn)->poll_write(bytes_of(first));
      CO_REQUIRE(n);
      EXPECT_EQ(*n, 100u);
      CO_REQUIRE(co_await (*conn)->poll_flush());
      std::vector<std::uint8_t> buf(65536);
      auto r = co_await (*conn)->poll_read(ByteSpan(buf));
      CO_REQUIRE(r);
      const std::string json = text(ConstByteSpan(buf.data(), *r));
      EXPECT_EQ(header_value(json, "Sec-WebSocket-Protocol").size(), 134u) << json;
      EXPECT_EQ(co_await read_n(**conn, 100), first);
      co_await write_all_or_throw(**conn, "after");
      EXPECT_EQ(co_await read_n(**conn, 5), "after");
    }
    // 3000 bytes: 2048 in the request, the next write the remaining 952.
    {
      auto conn = co_await ws_layer("/", 2048)->connect(co_await dial(peer.port()));
      CO_REQUIRE(conn);
      std::string data(3000, '\0');
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13);
      auto n = co_await (*conn)->poll_write(bytes_of(data));
      CO_REQUIRE(n);
      EXPECT_EQ(*n, 2048u);
      auto m = co_await (*conn)->poll_write(bytes_of(data).subspan(2048));
      CO_REQUIRE(m);
      EXPECT_EQ(*m, 952u);
      EXPECT_EQ(co_await read_n(**conn, 3000), data);
    }
    // A read before any write starts the handshake without early data.
    {
      auto conn = co_await ws_layer("/headers", 2048)->connect(co_await dial(peer.port()));
      CO_REQUIRE(conn);
      std::vector<std::uint8_t> buf(65536);
      auto r = co_await (*conn)->poll_read(ByteSpan(buf));
      CO_REQUIRE(r);
      const std::string json = text(ConstByteSpan(buf.data(), *r));
      EXPECT_EQ(json.find("Sec-WebSocket-Protocol"), std::string::npos) << json;
      EXPECT_EQ(header_value(json, "Host"), "127.0.0.1");
    }
    // A header of our own naming carries it as well.
    {
      auto conn = co_await ws_layer("/headers", 16, "X-Early-Data")->connect(co_await dial(peer.port()));
      CO_REQUIRE(conn);
      co_await write_all_or_throw(**conn, "0123456789abcdefXYZ");
      std::vector<std::uint8_t> buf(65536);
      auto r = co_await (*conn)->poll_read(ByteSpan(buf));
      CO_REQUIRE(r);
      EXPECT_EQ(header_value(text(ConstByteSpan(buf.data(), *r)), "X-Early-Data"), "MDEyMzQ1Njc4OWFiY2RlZg");
      EXPECT_EQ(co_await read_n(**conn, 19), "0123456789abcdefXYZ");
    }
  }());
}

TEST(WsLayerLive, ControlFramesAndTextMessages) {
  REQUIRE_PY_PEERS();
  PyPeer peer("ws");
  run([&]() -> Task<void> {
    {
      auto conn = co_await ws_layer("/ping")->connect(co_await dial(peer.port()));
      CO_REQUIRE(conn);
      EXPECT_EQ(co_await read_n(**conn, 7), "pong-ok");
    }
    {
      auto conn = co_await ws_layer("/close")->connect(co_await dial(peer.port()));
      CO_REQUIRE(conn);
      EXPECT_EQ(co_await read_n(**conn, 1), "");
    }
    {
      auto conn = co_await ws_layer("/text")->connect(co_await dial(peer.port()));
      CO_REQUIRE(conn);
      std::vector<std::uint8_t> buf(16);
      auto r = co_await (*conn)->poll_read(ByteSpan(buf));
      CO_REQUIRE(!(r));
      EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
      EXPECT_EQ(r.error().to_string(), "ws: unexpected text frame");
    }
  }());
}

// The layer takes a frame of up to 1 MiB and a message of up to 4 MiB from
// the server; one byte more fails the read (and the connection).
TEST(WsLayerLive, MessageAndFrameLimits) {
  REQUIRE_PY_PEERS();
  PyPeer peer("ws");
  struct Case {
    const char* path;
    std::size_t size;
    bool taken;
    std::string error;
  };
  const Case cases[] = {
      {"/frame-1m", 1u << 20, true, ""},
      {"/frame-1m-plus-1", (1u << 20) + 1, false, "websocket: frame too long: 1048577 > 1048576"},
      {"/message-4m", 4u << 20, true, ""},
      {"/message-4m-plus-1", (4u << 20) + 1, false, "websocket: message too long: 4194305 > 4194304"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    run([&]() -> Task<void> {
      auto conn = co_await ws_layer(c.path)->connect(co_await dial(peer.port()));
      CO_REQUIRE(conn);
      ProxyConn& ws = **conn;
      std::vector<std::uint8_t> buf(65536);
      std::size_t got = 0;
      for (;;) {
        auto r = co_await ws.poll_read(ByteSpan(buf));
        if (!r) {
          EXPECT_FALSE(c.taken) << r.error().to_string();
          EXPECT_EQ(r.error().to_string(), c.error);
          EXPECT_EQ(got, 0u);
          co_return;
        }
        if (*r == 0) break;
        for (std::size_t i = 0; i < *r; ++i) {
          if (got + i < c.size && buf[i] != 0x5A) {
            ADD_FAILURE() << "byte " << got + i << " differs";
            co_return;
          }
        }
        got += *r;
        if (got >= c.size + 5) break;
      }
      EXPECT_TRUE(c.taken);
      EXPECT_EQ(got, c.size + 5);  // the message, then "after"
    }());
  }
}

TEST(WsLayerLive, HandshakeFailuresThroughTheChain) {
  REQUIRE_PY_PEERS();
  PyPeer upgrade("upgrade");
  run([&]() -> Task<void> {
    TransportChain chain;
    chain.push(ws_layer("/200"));
    auto conn = co_await chain.connect(co_await dial(upgrade.port()));
    CO_REQUIRE(!(conn));
    EXPECT_EQ(conn.error().to_string(),
              "Proxy error: websocket handshake: server answered 200 instead of 101 Switching Protocols");
    // Deferred: the failure comes with the operation that ran the handshake.
    auto deferred = co_await ws_layer("/200", 64)->connect(co_await dial(upgrade.port()));
    CO_REQUIRE(deferred);
    auto f = co_await (*deferred)->poll_flush();
    CO_REQUIRE(!(f));
    EXPECT_EQ(f.error().to_string(), "websocket handshake: server answered 200 instead of 101 Switching Protocols");
    auto again = co_await (*deferred)->poll_write(bytes_of("x"));
    EXPECT_FALSE(again);
  }());
}

// ---- HTTP upgrade -------------------------------------------------------------------------------

TEST(HttpUpgradeRequest, BytesAndRefusals) {
  auto layer = HttpUpgradeLayer::create({.path = "/x", .extra_headers = {}, .host_header = std::nullopt});
  ASSERT_TRUE(layer);
  EXPECT_EQ((*layer)->request(),
            "GET /x HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  layer = HttpUpgradeLayer::create({.path = "/y?a=b", .extra_headers = {{"X-A", "a\tb"}}, .host_header = "front"});
  ASSERT_TRUE(layer);
  EXPECT_EQ((*layer)->request(),
            "GET /y?a=b HTTP/1.1\r\nHost: front\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nX-A: a\tb\r\n\r\n");
  struct Case {
    HttpUpgradeConfig config;
    std::string error;
  };
  const Case cases[] = {
      {{"", {}, {}}, "httpupgrade: path must start with '/'"},
      {{"x", {}, {}}, "httpupgrade: path must start with '/'"},
      {{"/a b", {}, {}}, "httpupgrade: path contains whitespace or control bytes"},
      {{"/", {}, "a\x7f"}, "httpupgrade: host_header contains whitespace or control bytes"},
      {{"/", {{"Bad Name", "v"}}, {}}, "httpupgrade: invalid extra header name \"Bad Name\""},
      {{"/", {{"X", "a\nb"}}, {}}, "httpupgrade: invalid value for extra header \"X\""},
  };
  for (const auto& c : cases) {
    auto r = HttpUpgradeLayer::create(c.config);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(HttpUpgradeLive, ResponsesAndTail) {
  REQUIRE_PY_PEERS();
  PyPeer peer("upgrade");
  auto layer = [](std::string path) {
    return *HttpUpgradeLayer::create({.path = std::move(path), .extra_headers = {}, .host_header = "h"});
  };
  run([&]() -> Task<void> {
    {
      auto conn = co_await layer("/echo")->connect(co_await dial(peer.port()));
      CO_REQUIRE(conn);
      // Nothing behind the head: the lower stream itself.
      EXPECT_EQ(dynamic_cast<http::BufferedConn*>(conn->get()), nullptr);
      co_await write_all_or_throw(**conn, "raw bytes");
      EXPECT_EQ(co_await read_n(**conn, 9), "raw bytes");
    }
    {
      auto conn = co_await layer("/tail")->connect(co_await dial(peer.port()));
      CO_REQUIRE(conn);
      EXPECT_EQ(co_await read_n(**conn, 4), "HELL");
      EXPECT_EQ(co_await read_n(**conn, 6), "O-TAIL");
      co_await write_all_or_throw(**conn, "next");
      EXPECT_EQ(co_await read_n(**conn, 4), "next");
    }
    {
      auto conn = co_await layer("/bighead")->connect(co_await dial(peer.port()));
      EXPECT_TRUE(conn) << conn.error().to_string();
    }
    const std::pair<const char*, const char*> failures[] = {
        {"/200", "http upgrade: server returned 200, expected 101 Switching Protocols"},
        {"/noupgrade", "http upgrade: server returned 101 without Upgrade header"},
        {"/hugehead", "http upgrade: HTTP response headers exceeded 8192 bytes"},
    };
    for (const auto& [path, error] : failures) {
      auto conn = co_await layer(path)->connect(co_await dial(peer.port()));
      CO_REQUIRE(!(conn));
      EXPECT_EQ(conn.error().to_string(), error);
    }
  }());
}

// ---- gun messages ------------------------------------------------------------------------------

std::vector<std::uint8_t> hex(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(GunCodec, VarintsAndHeads) {
  const std::pair<std::uint64_t, std::vector<std::uint8_t>> varints[] = {
      {0, hex({0x00})},
      {127, hex({0x7F})},
      {128, hex({0x80, 0x01})},
      {300, hex({0xAC, 0x02})},
      {16383, hex({0xFF, 0x7F})},
      {16384, hex({0x80, 0x80, 0x01})},
      {UINT64_MAX, hex({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const auto& [v, bytes] : varints) {
    std::uint8_t out[10];
    const std::size_t n = gun::encode_varint(v, out);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + n), bytes) << v;
  }
  std::uint8_t head[gun::kMaxHead];
  std::size_t n = gun::encode_head(5, head);
  EXPECT_EQ(std::vector<std::uint8_t>(head, head + n), hex({0x00, 0x00, 0x00, 0x00, 0x07, 0x0A, 0x05}));
  n = gun::encode_head(300, head);
  EXPECT_EQ(std::vector<std::uint8_t>(head, head + n), hex({0x00, 0x00, 0x00, 0x01, 0x2F, 0x0A, 0xAC, 0x02}));
}

// Decodes `in` in pieces of `step` bytes with room for `room` payload
// bytes per call: the payload, or "error: <text>".
std::string gun_decode(const std::vector<std::uint8_t>& in, std::size_t step, std::size_t room = 1 << 20) {
  gun::Decoder d;
  std::string out;
  std::size_t pos = 0;
  while (pos < in.size()) {
    const std::size_t end = std::min(in.size(), pos + step);
    ConstByteSpan piece(in.data() + pos, end - pos);
    while (!piece.empty()) {
      const auto st = d.step(piece, room);
      if (st.failed) return "error: " + d.error();
      out.append(st.payload.begin(), st.payload.end());
      piece = piece.subspan(st.consumed);
    }
    pos = end;
  }
  return out;
}

TEST(GunCodec, DecoderTable) {
  auto msg = [](std::vector<std::uint8_t> body, int flag = 0) {
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(flag)};
    const std::uint32_t l = static_cast<std::uint32_t>(body.size());
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(l >> s));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> in;
    std::string out;
  };
  std::vector<std::uint8_t> two = msg(hex({0x0A, 0x02, 'h', 'i'}));
  const auto second = msg(hex({0x0A, 0x00}));
  two.insert(two.end(), second.begin(), second.end());
  const auto third = msg(hex({0x0A, 0x01, '!'}));
  two.insert(two.end(), third.begin(), third.end());
  const Case cases[] = {
      {"trailing field ignored", msg(hex({0x0A, 0x03, 'a', 'b', 'c', 0x12, 0x00})), "abc"},
      {"messages back to back, an empty one among them", two, "hi!"},
      {"largest length", hex({0x00, 0x01, 0x00, 0x00, 0x00, 0x0A}), ""},
      {"length over the cap", hex({0x00, 0x01, 0x00, 0x00, 0x01}),
       "error: grpc: frame inner_len 16777217 exceeds cap 16777216"},
      {"compressed", msg(hex({0x0A, 0x00}), 1),
       "error: grpc framing: grpc: compressed messages not supported (compression flag = 0x01)"},
      {"empty body", msg({}), "error: grpc framing: grpc: expected proto field tag 0x0A at inner[0], got 0x00"},
      {"other field first", msg(hex({0x12, 0x00})),
       "error: grpc framing: grpc: expected proto field tag 0x0A at inner[0], got 0x12"},
      {"tag only", msg(hex({0x0A})), "error: grpc framing: grpc varint truncated"},
      {"varint running out", msg(hex({0x0A, 0x80, 0x80})), "error: grpc framing: grpc varint truncated"},
      {"tenth varint byte too big",
       msg(hex({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02})),
       "error: grpc framing: grpc varint overflow"},
      {"payload past the body", msg(hex({0x0A, 0x05, 'a'})),
       "error: grpc framing: grpc: payload truncated in inner (need 7 bytes, have 3)"},
      {"body ends mid-message", hex({0x00, 0x00, 0x00, 0x00, 0x09, 0x0A, 0x07, 'p', 'a', 'r'}), "par"},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, c.in.size() == 0 ? std::size_t{1} : c.in.size()}) {
      EXPECT_EQ(gun_decode(c.in, step), c.out) << c.name << " step " << step;
    }
  }
  // Small rooms hand the payload out piecewise.
  EXPECT_EQ(gun_decode(msg(hex({0x0A, 0x05, '1', '2', '3', '4', '5'})), 100, 2), "12345");
}

// ---- HTTP disguise ------------------------------------------------------------------------------

TEST(HttpDisguise, RequestHead) {
  HttpConfig c;
  c.method = "GET";
  c.paths = {"/a", "/b"};
  c.host = "h";
  c.headers = {{"Accept", {"*/*"}}};
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string head = build_disguise_head(c, 5);
    const std::string path = head.substr(4, 2);
    seen.insert(path);
    EXPECT_EQ(head, "GET " + path +
                        " HTTP/1.1\r\nHost: h\r\nAccept: */*\r\nUser-Agent: Go-http-client/1.1\r\n"
                        "Content-Length: 5\r\n\r\n");
  }
  EXPECT_EQ(seen, (std::set<std::string>{"/a", "/b"}));
  // Host and Content-Length entries are never extra lines; a user-agent
  // replaces the default line and keeps its spelling; an entry without
  // values writes nothing.
  c.paths = {};
  c.headers = {{"content-length", {"9"}}, {"HOST", {"front"}}, {"user-agent", {"ua"}}, {"X-Empty", {}}};
  EXPECT_EQ(build_disguise_head(c, 0),
            "GET / HTTP/1.1\r\nHost: front\r\nuser-agent: ua\r\nContent-Length: 0\r\n\r\n");
  c.headers = {{"Host", {}}};
  EXPECT_EQ(build_disguise_head(c, 1), "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: Go-http-client/1.1\r\n"
                                       "Content-Length: 1\r\n\r\n");
}

// A response head of `total` bytes: a status line, one padding header
// sized to fit, and the blank line.
std::string head_of(std::size_t total) {
  const std::string start = "HTTP/1.1 200 OK\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(total - start.size() - end.size(), 'p') + end;
}

// The response side over loopback: a server reads the disguised request,
// answers with a scripted response and closes. A head is taken up to 8,192
// bytes and the bytes after it are the stream's first; anything longer,
// an end before the head ended and a malformed head fail the read.
TEST(HttpDisguise, ResponseSide) {
  struct Case {
    const char* name;
    std::string response;
    std::optional<IoErrorKind> kind;  // none: the read gives "tail"
    std::string message;
  };
  std::string many_fields = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 65; ++i) many_fields += "X-" + std::to_string(i) + ": v\r\n";
  many_fields += "\r\n";
  const std::vector<Case> cases = {
      {"plain head", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\ntail", std::nullopt, ""},
      {"HTTP/1.0", "HTTP/1.0 404 Not Found\r\n\r\ntail", std::nullopt, ""},
      {"head of 8,192 bytes", head_of(8192) + "tail", std::nullopt, ""},
      {"nothing", "", IoErrorKind::UnexpectedEof, "http transport response headers"},
      {"end inside the head", "HTTP/1.1 200 OK\r\nServer: x\r\n", IoErrorKind::UnexpectedEof,
       "http transport response headers"},
      {"head of 8,193 bytes", head_of(8193) + "tail", IoErrorKind::InvalidData,
       "http transport headers exceed 8192 bytes"},
      {"head of 9,000 bytes", head_of(9000) + "tail", IoErrorKind::InvalidData,
       "http transport headers exceed 8192 bytes"},
      {"20,000 bytes without an end", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(20000, 'p'),
       IoErrorKind::InvalidData, "http transport headers exceed 8192 bytes"},
      {"bad status", "HTTP/1.1 abc OK\r\n\r\ntail", IoErrorKind::InvalidData,
       "http transport response: invalid status code"},
      {"bad version", "HTTP/x.1 200 OK\r\n\r\ntail", IoErrorKind::InvalidData,
       "http transport response: invalid HTTP version"},
      {"bad header name", "HTTP/1.1 200 OK\r\nBad Name: v\r\n\r\ntail", IoErrorKind::InvalidData,
       "http transport response: invalid header name"},
      {"65 header fields", many_fields + "tail", IoErrorKind::InvalidData,
       "http transport response: too many headers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LoopbackAcceptor server(
        [&c](int fd) {
          // The request head and its five body bytes, then the answer.
          std::string got;
          char buf[4096];
          while (got.find("\r\n\r\nhello") == std::string::npos) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return;
            got.append(buf, static_cast<std::size_t>(n));
          }
          std::size_t done = 0;
          while (done < c.response.size()) {
            const ssize_t n = ::write(fd, c.response.data() + done, c.response.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
          }
          ::shutdown(fd, SHUT_WR);
        },
        "disguise response server");
    auto config = std::make_shared<HttpConfig>();
    config->host = "example.com";
    run([&]() -> Task<void> {
      auto conn = co_await HttpLayer(config).connect(co_await dial(server.port()));
      CO_REQUIRE(conn);
      ProxyConn& s = **conn;
      auto w = co_await s.poll_write(bytes_of("hello"));
      CO_REQUIRE(w);
      std::vector<std::uint8_t> buf(64);
      auto r = co_await s.poll_read(ByteSpan(buf.data(), buf.size()));
      if (!c.kind) {
        if (!r) {
          ADD_FAILURE() << "read failed: " << r.error().to_string();
          co_return;
        }
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r)), "tail");
      } else {
        if (r) {
          ADD_FAILURE() << "read gave " << *r << " bytes";
          co_return;
        }
        EXPECT_EQ(r.error().kind(), *c.kind);
        EXPECT_EQ(r.error().message(), c.message);
      }
    }());
  }
}

// ---- gRPC and HTTP/2 ------------------------------------------------------------------------

TEST(GrpcLayerLive, RelaysThroughAGunBackend) {
  QUARN_REQUIRE_PYTHON_MODULE("h2");
  PyPeer echo("echo");
  const std::uint16_t gun_port = test_support::free_port();
  test_support::PeerProcess gun("/usr/bin/python3", {"/usr/bin/python3", QUARN_GUN_PEER_SCRIPT, "tunnel",
                                                     std::to_string(gun_port), std::to_string(echo.port())});
  test_support::wait_for_tcp(gun, gun_port, "gun_peer.py");
  run([&]() -> Task<void> {
    GrpcLayer layer("GunService", "127.0.0.1");
    auto conn = co_await layer.connect(co_await dial(gun_port));
    if (!conn) throw std::runtime_error(conn.error().to_string());
    co_await write_all_or_throw(**conn, "hello");
    EXPECT_EQ(co_await read_n(**conn, 5), "hello");
    std::string big(200000, 'q');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
    co_await write_all_or_throw(**conn, big);
    EXPECT_EQ(co_await read_n(**conn, big.size()), big);
    CO_REQUIRE(co_await (*conn)->poll_shutdown());
    EXPECT_EQ(co_await read_n(**conn, 1), "");
  }());
}

// The two HTTP/2 tunnel layers against h2_peer.py (prior knowledge), which
// answers by path: connect returns once the response head arrived, so a
// reset request fails there with the layer's error; a 404 head still gives
// a working stream; an empty DATA frame delivers nothing and ends nothing;
// a write after the server reset the stream fails.
TEST(H2TunnelLayers, ConnectWaitsForTheResponseHead) {
  QUARN_REQUIRE_PYTHON_MODULE("h2");
  const std::uint16_t port = test_support::free_port();
  test_support::PeerProcess peer("/usr/bin/python3",
                                 {"/usr/bin/python3", QUARN_H2_PEER_SCRIPT, std::to_string(port)});
  test_support::wait_for_tcp(peer, port, "h2_peer.py");
  struct Case {
    const char* route;  // first path segment
    std::vector<std::string> want;  // per layer (gRPC, HTTP/2): the outcome, or parts of the error
  };
  const Case cases[] = {
      {"rst", {"connect: grpc framing: ", "connect: h2: ", "stream reset: INTERNAL_ERROR"}},
      {"e404", {"echo: hello"}},
      {"blank", {"echo: hello"}},
      {"cut", {"write: grpc: h2 send stream closed", "write: h2: send stream closed"}},
  };
  for (const Case& c : cases) {
    for (const bool grpc : {true, false}) {
      const std::string got = run([&]() -> Task<std::string> {
        std::shared_ptr<const Transport> layer;
        if (grpc) {
          layer = std::make_shared<GrpcLayer>(c.route, "127.0.0.1");
        } else {
          layer = std::make_shared<H2Layer>(fmt::format("/{}/tunnel", c.route), std::vector<std::string>{"127.0.0.1"});
        }
        auto conn = co_await layer->connect(co_await dial(port));
        if (!conn) co_return "connect: " + conn.error().to_string();
        auto w = co_await write_all(**conn, bytes_of("hello"));
        if (!w) co_return "write: " + w.error().to_string();
        std::vector<std::uint8_t> buf(64);
        std::string echoed;
        while (echoed.size() < 5) {
          auto r = co_await (*conn)->poll_read(buf);
          if (!r || *r == 0) {
            // The server cut the stream: a later write finds it gone.
            auto again = co_await write_all(**conn, bytes_of("again"));
            co_return again ? std::string("a write after the reset succeeded") : "write: " + again.error().to_string();
          }
          echoed += text(ConstByteSpan(buf.data(), *r));
        }
        co_return "echo: " + echoed;
      }());
      const std::string label = fmt::format("{} over {}", c.route, grpc ? "gRPC" : "HTTP/2");
      if (c.want.size() == 1) {
        EXPECT_EQ(got, c.want[0]) << label;
      } else if (c.want.size() == 2) {
        // gRPC's connect sends an empty message itself: the cut may come
        // back before the connect has returned.
        const bool cut_at_connect = grpc && got == "connect: grpc framing: stream reset: CANCEL";
        EXPECT_TRUE(cut_at_connect || got.find(c.want[grpc ? 0 : 1]) != std::string::npos) << label << ": " << got;
      } else {
        EXPECT_NE(got.find(c.want[grpc ? 0 : 1]), std::string::npos) << label << ": " << got;
        EXPECT_NE(got.find(c.want[2]), std::string::npos) << label << ": " << got;
      }
    }
  }
}

// ---- Transport chain ----------------------------------------------------------------------------

// A layer that records that it ran and passes the stream on, or fails.
class MarkLayer final : public Transport {
 public:
  MarkLayer(std::vector<int>& ran, int id, bool fails) : ran_(ran), id_(id), fails_(fails) {}
  Task<TResult<ConnPtr>> connect(ConnPtr lower) const override {
    ran_.push_back(id_);
    if (fails_) co_return transport_fail(TransportError::websocket("refused by layer " + std::to_string(id_)));
    co_return std::move(lower);
  }

 private:
  std::vector<int>& ran_;
  int id_;
  bool fails_;
};

TEST(TransportChainTest, OrderFirstFailureAndDeadline) {
  REQUIRE_PY_PEERS();
  PyPeer peer("upgrade");
  run([&]() -> Task<void> {
    TransportChain empty;
    ConnPtr base = co_await dial(peer.port());
    ProxyConn* raw = base.get();
    auto same = co_await empty.connect(std::move(base));
    CO_REQUIRE(same);
    EXPECT_EQ(same->get(), raw);

    std::vector<int> ran;
    TransportChain chain;
    chain.push(std::make_shared<MarkLayer>(ran, 1, false));
    chain.push(std::make_shared<MarkLayer>(ran, 2, true));
    chain.push(std::make_shared<MarkLayer>(ran, 3, false));
    auto failed = co_await chain.connect(co_await dial(peer.port()));
    CO_REQUIRE(!(failed));
    EXPECT_EQ(failed.error().to_string(), "Proxy error: websocket handshake: refused by layer 2");
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));

    // A server that never answers the upgrade cannot hold the chain.
    TransportChain stalled;
    stalled.push(*HttpUpgradeLayer::create({.path = "/silent", .extra_headers = {}, .host_header = {}}));
    const auto start = std::chrono::steady_clock::now();
    auto timed = co_await stalled.connect(co_await dial(peer.port()), 300ms);
    CO_REQUIRE(!(timed));
    EXPECT_EQ(timed.error().to_string(), "Proxy error: io: stream layers not ready after 300 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }());
}

}  // namespace
}  // namespace quarn::transport
