// The XHTTP layer: its settings and the requests they shape, and every mode
// end to end over TLS against a python3-h2 XHTTP server (xhttp_peer.py)
// that echoes what a session uploads and logs each request it reads.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/dial.h"
#include "tests/support/peer_process.h"
#include "tests/support/nginx.h"
#include "tests/support/required_peer.h"
#include "tests/support/run_task.h"
#include "tests/support/wait.h"
#include "tests/transport/test_pki.h"
#include "transport/socket_conn.h"
#include "transport/tls_config.h"
#include "transport/xhttp.h"
#include "tests/transport/xhttp_peers.h"

namespace quarn::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::run;
using testing::TempDir;
using testing::TestPki;
using testing::XhttpPeer;
using testing::NginxFront;
using testing::Logged;

// The lambda runs for its side effect during static initialization; the bool only gives it a place
// to run. Writing to a socket whose peer has closed raises SIGPIPE, which by default ends the
// whole test process. Ignored, the write fails with an error code that the code under test can
// report.
const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Stands in for ASSERT_* inside coroutines: those macros use a plain `return`, which a coroutine
// may not contain. The exception leaves through the task instead and carries the text of the
// condition. `cond` is evaluated once, so it may hold a co_await with side effects.
#define CO_REQUIRE(cond)                                                   \
  do {                                                                     \
    if (!(cond)) throw std::runtime_error("requirement failed: " #cond); \
  } while (0)

// Leaves the mode at its default, Auto. "localhost" is also the name that tls_layer() asks for, so
// a different host here would not match the TLS side of the live tests.
XhttpConfig base_config() {
  XhttpConfig c;
  c.host = "localhost";
  c.path = "/xh";
  return c;
}

// For settings that must be accepted: a refusal throws with the layer's own message. Tests that
// expect a refusal call XhttpLayer::create themselves.
std::shared_ptr<const XhttpLayer> layer_of(XhttpConfig c) {
  auto l = XhttpLayer::create(std::move(c));
  if (!l) throw std::runtime_error(l.error().to_string());
  return *l;
}

// Returns the first header whose name matches exactly, case included, so names must be given in
// lower case. "-" stands for an absent header, the same mark the expectation tables use.
std::string header(const XhttpRequest& r, std::string_view name) {
  for (const auto& h : r.headers) {
    if (h.name == name) return h.value;
  }
  return "-";
}

// ---- Settings and requests --------------------------------------------------------------------

TEST(XhttpSettings, Refusals) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to this plain function pointer, so a new case cannot
    // capture anything.
    void (*edit)(XhttpConfig&);
    // The complete error text, or "" when the settings must be accepted.
    const char* error;
  };
  // The two zero rules differ. An upload size may not even start at zero, so {0, 10} is refused,
  // while an interval is refused only when its maximum is zero: {0, 0} fails and {0, 10} passes.
  // Equal ends, as in {7, 7}, are a valid range.
  const Case cases[] = {
      {"empty host", [](XhttpConfig& c) { c.host = ""; }, "invalid config: xhttp: invalid authority ``: empty string"},
      {"bad host", [](XhttpConfig& c) { c.host = "a b"; },
       "invalid config: xhttp: invalid authority `a b`: invalid uri character"},
      {"bad path", [](XhttpConfig& c) { c.path = "/a b"; },
       "invalid config: xhttp: invalid path `/a b`: invalid uri character"},
      {"padding", [](XhttpConfig& c) { c.padding = {9, 5}; },
       "invalid config: xhttp: x-padding-bytes minimum 9 exceeds maximum 5"},
      {"post size order", [](XhttpConfig& c) { c.upload_size = {9, 5}; },
       "invalid config: xhttp: sc-max-each-post-bytes minimum 9 exceeds maximum 5"},
      {"post size zero", [](XhttpConfig& c) { c.upload_size = {0, 10}; },
       "invalid config: xhttp: sc-max-each-post-bytes must be greater than zero"},
      {"interval order", [](XhttpConfig& c) { c.upload_interval_ms = {9, 5}; },
       "invalid config: xhttp: sc-min-posts-interval-ms minimum 9 exceeds maximum 5"},
      {"interval zero", [](XhttpConfig& c) { c.upload_interval_ms = {0, 0}; },
       "invalid config: xhttp: sc-min-posts-interval-ms must be greater than zero"},
      {"interval from zero", [](XhttpConfig& c) { c.upload_interval_ms = {0, 10}; }, ""},
      {"equal ends", [](XhttpConfig& c) { c.upload_size = {7, 7}; }, ""},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh copy, so its error can come only from its own change.
    XhttpConfig config = base_config();
    c.edit(config);
    auto l = XhttpLayer::create(config);
    EXPECT_EQ(l ? std::string() : l.error().to_string(), c.error) << c.name;
  }
}

TEST(XhttpSettings, RequestsTable) {
  struct Case {
    const char* path;
    // Both ends are equal in every row, which fixes the random padding: {3, 3} gives exactly
    // "XXX", and {0, 0} an empty value after "x_padding=".
    XhttpRange padding;
    const char* method;
    const char* suffix;
    bool grpc;
    // The body length when known in advance. With nullopt no content-length is sent, which the row
    // expects as "-".
    std::optional<std::size_t> length;
    const char* uri;
    const char* referer;  // with the padding as "<P>"
    const char* content_type;
    const char* content_length;
  };
  // The base path gains its missing slashes, and the suffix goes in before the query: "/a?b=1"
  // with "abc/7" becomes "/a/abc/7?b=1". The Referer is built from the base path without the
  // suffix, so it shows no session id or post number. Its padding is joined with "&" when the path
  // already has a query, as in "?b=1&x_padding=XX", and with "?" otherwise.
  const Case cases[] = {
      {"", {0, 0}, "GET", "abc", false, std::nullopt, "/abc", "https://localhost/?x_padding=", "-", "-"},
      {"ws", {3, 3}, "POST", "abc", true, std::nullopt, "/ws/abc", "https://localhost/ws/?x_padding=XXX",
       "application/grpc", "-"},
      {"/a?b=1", {2, 2}, "POST", "abc/7", false, 1000, "/a/abc/7?b=1", "https://localhost/a/?b=1&x_padding=XX", "-",
       "1000"},
      {"/x/", {0, 0}, "POST", "", true, std::nullopt, "/x/", "https://localhost/x/?x_padding=", "application/grpc",
       "-"},
  };
  for (const auto& c : cases) {
    XhttpConfig config = base_config();
    config.path = c.path;
    config.padding = c.padding;
    auto layer = layer_of(config);
    auto r = layer->settings().build_request(c.method, c.suffix, c.grpc, c.length);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->authority, "localhost");
    EXPECT_EQ(r->path, c.uri) << c.path;
    EXPECT_EQ(header(*r, "referer"), c.referer) << c.path;
    EXPECT_EQ(header(*r, "content-type"), c.content_type) << c.path;
    EXPECT_EQ(header(*r, "content-length"), c.content_length) << c.path;
    // An HTTP/2 request carries four pseudo-headers (method, scheme, authority, path) ahead of its
    // ordinary ones, hence at least four entries. The second must hold the scheme.
    const auto refs = r->refs();
    ASSERT_GE(refs.size(), 4u);
    EXPECT_EQ(refs[1].value, "https");
  }
}

TEST(XhttpSettings, PaddingHeadersAndGrpc) {
  XhttpConfig c = base_config();
  c.padding = {100, 1000};
  auto layer = layer_of(c);
  // The length is drawn anew for each request, so repeated draws check that both ends hold as
  // inclusive bounds. The loop does not check how the lengths are distributed.
  for (int i = 0; i < 50; ++i) {
    auto r = layer->settings().build_request("GET", "s", false, std::nullopt);
    ASSERT_TRUE(r);
    const std::string ref = header(*r, "referer");
    const std::string prefix = "https://localhost/xh/?x_padding=";
    ASSERT_TRUE(ref.starts_with(prefix));
    const std::string pad = ref.substr(prefix.size());
    EXPECT_GE(pad.size(), 100u);
    EXPECT_LE(pad.size(), 1000u);
    EXPECT_EQ(pad.find_first_not_of('X'), std::string::npos);
  }
  // A configured Referer goes out unchanged, without padding; no content
  // type with no-grpc-header; connection headers are not HTTP/2's.
  c.headers = {{"referer", "https://example.org/"}, {"User-Agent", "t"}, {"connection", "close"}};
  // The request below still passes true for gRPC, so this setting alone must suppress the content
  // type.
  c.no_grpc_header = true;
  auto plain = layer_of(c)->settings().build_request("POST", "", true, std::nullopt);
  ASSERT_TRUE(plain);
  // Three headers were configured and two remain, because "connection" is dropped. "User-Agent"
  // comes out in lower case, since HTTP/2 does not allow upper case in field names.
  ASSERT_EQ(plain->headers.size(), 2u);
  EXPECT_EQ(plain->headers[0].name, "referer");
  EXPECT_EQ(plain->headers[0].value, "https://example.org/");
  EXPECT_EQ(plain->headers[1].name, "user-agent");
  EXPECT_EQ(header(*plain, "content-type"), "-");
  // The defaults.
  const XhttpConfig d;
  EXPECT_EQ(d.mode, XhttpMode::Auto);
  EXPECT_EQ(d.upload_size, (XhttpRange{1000000, 1000000}));
  EXPECT_EQ(d.upload_interval_ms, (XhttpRange{30, 30}));
  // Auto is resolved when the layer is created: the settings report PacketUp, not Auto.
  EXPECT_EQ(layer_of(base_config())->settings().mode(), XhttpMode::PacketUp);
  // The top of the 32-bit range: a draw that computed the maximum plus one in 32 bits would wrap
  // to 0.
  EXPECT_EQ((XhttpRange{0xFFFFFFFFu, 0xFFFFFFFFu}).random(), 0xFFFFFFFFu);
}

// ---- Live ---------------------------------------------------------------------------------------

TlsLayer tls_layer() {
  TlsConfig c;
  c.sni = "localhost";
  // Only HTTP/2 is offered, since the XHTTP layer speaks it directly over the connection it is
  // handed.
  c.alpn = {"h2"};
  c.additional_roots = {TestPki::get().root.der};
  auto l = TlsLayer::create(std::move(c));
  if (!l) throw std::runtime_error(l.error().to_string());
  return std::move(*l);
}

// Stacks TCP, TLS and XHTTP, each layer taking ownership of the connection below it. A failure
// throws with the name of its step. `layer` is held by reference across suspensions, so it must
// outlive the task; callers await it at once.
Task<ConnPtr> open_xhttp(std::uint16_t port, const XhttpLayer& layer) {
  auto socket = co_await connect_tcp(SocketAddr(IpAddr::v4(127, 0, 0, 1), port));
  if (!socket) throw std::runtime_error("connect: " + socket.error().to_string());
  // Lives in this coroutine's frame and is gone once the function returns, while the connection
  // made from it goes on being used.
  const TlsLayer tls = tls_layer();
  auto secured = co_await tls.connect(make_socket_conn(std::move(*socket)));
  if (!secured) throw std::runtime_error("tls: " + secured.error().to_string());
  auto conn = co_await layer.connect(std::move(*secured));
  if (!conn) throw std::runtime_error("xhttp: " + conn.error().to_string());
  co_return std::move(*conn);
}

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  // The period of 251 is a prime that divides none of the post sizes used here, so lost or swapped
  // posts change the data. With posts of 120000 bytes, for example, the second starts at value
  // 120000 % 251 = 22, not 0.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i % 251);
  return out;
}

// Reads until at least `n` bytes have come. Each read is appended whole, so the result can be
// longer than `n`; it is shorter when the stream ends first, so callers compare the size or the
// content.
Task<std::vector<std::uint8_t>> read_n(ProxyConn& conn, std::size_t n) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(16384);
  while (out.size() < n) {
    auto r = co_await conn.poll_read(ByteSpan(buf));
    if (!r) throw std::runtime_error("read: " + r.error().to_string());
    if (*r == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
  co_return out;
}

// The last path segment of a logged path without its query.
std::string last_segment(const std::string& path) {
  // "/xh/abc/0?ed=1" gives "0". Without a query, find returns npos and the whole path is kept;
  // without a slash, npos + 1 wraps to 0 and the whole string is returned.
  const std::string p = path.substr(0, path.find('?'));
  return p.substr(p.rfind('/') + 1);
}

TEST(XhttpLive, EveryModeEchoesThroughTheServer) {
  QUARN_REQUIRE_PYTHON_MODULE("h2");
  XhttpPeer peer;
  struct Case {
    const char* name;
    XhttpMode mode;
    const char* methods;  // of the logged requests, in order
  };
  const Case cases[] = {
      {"stream-one", XhttpMode::StreamOne, "POST"},
      {"stream-up", XhttpMode::StreamUp, "GET POST"},
      {"packet-up", XhttpMode::PacketUp, "GET POST POST POST"},
      {"auto", XhttpMode::Auto, "GET POST POST POST"},
  };
  const auto data = pattern(300000);
  // All modes share one peer, whose log keeps growing. This is the number of entries that belong
  // to earlier modes, and so the index of the current mode's first request.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XhttpConfig config = base_config();
    config.path = "/xh?ed=1";
    config.mode = c.mode;
    // Splits the 300000 bytes of the packet modes into three posts, 120000 + 120000 + 60000, which
    // is why their rows expect three POSTs after the GET.
    config.upload_size = {120000, 120000};
    auto layer = layer_of(config);
    // On a loop run by several threads: the uploader and the session's
    // driver are on strands of their own.
    const auto echoed = test_support::run_threaded([&]() -> Task<std::vector<std::uint8_t>> {
      auto conn = co_await open_xhttp(peer.port(), *layer);
      auto w = co_await write_all(*conn, ConstByteSpan(data));
      CO_REQUIRE(w);
      // In the packet modes the last 60000 bytes do not fill a post; the flush sends them without
      // waiting for the upload interval.
      CO_REQUIRE(co_await conn->poll_flush());
      auto back = co_await read_n(*conn, data.size());
      CO_REQUIRE(co_await conn->poll_shutdown());
      if (c.mode == XhttpMode::StreamOne || c.mode == XhttpMode::StreamUp) {
        // The server ends the download once the upload has ended.
        std::uint8_t extra[16];
        auto end = co_await conn->poll_read(ByteSpan(extra, sizeof extra));
        CO_REQUIRE(end && *end == 0);
      }
      co_return back;
    }());
    // Compared as a bool so that a mismatch prints the received size rather than 300000 bytes.
    EXPECT_TRUE(echoed == data) << echoed.size();
    std::size_t count = 1;
    // The expected number of requests is the number of spaces plus one: "GET POST" gives 2.
    for (char ch : std::string_view(c.methods)) count += ch == ' ' ? 1 : 0;
    const auto all = peer.wait_for(seen + count);
    // wait_for returns what it has when its time runs out, so this guards the indexing below.
    // Surplus requests pass here but fail the comparison of methods.
    ASSERT_GE(all.size(), seen + count);
    std::string methods;
    for (std::size_t i = seen; i < all.size(); ++i) methods += (methods.empty() ? "" : " ") + all[i].method;
    EXPECT_EQ(methods, c.methods);
    for (std::size_t i = seen; i < all.size(); ++i) {
      const Logged& r = all[i];
      EXPECT_TRUE(r.path.starts_with("/xh/")) << r.path;
      EXPECT_TRUE(r.path.ends_with("?ed=1")) << r.path;
      EXPECT_TRUE(r.referer.starts_with("https://localhost/xh/?ed=1&x_padding=")) << r.referer;
      if (c.mode == XhttpMode::StreamOne || c.mode == XhttpMode::StreamUp) {
        EXPECT_EQ(r.content_type, r.method == "POST" ? "application/grpc" : "-");
      } else if (r.method == "POST") {
        EXPECT_EQ(r.content_type, "-");
        EXPECT_EQ(r.content_length, std::to_string(r.length));
      }
    }
    if (c.mode == XhttpMode::PacketUp || c.mode == XhttpMode::Auto) {
      // Session id, then the numbered posts of 120000, 120000 and 60000.
      const std::string session = last_segment(all[seen].path);
      EXPECT_EQ(session.size(), 32u);
      for (std::size_t k = 0; k < 3; ++k) {
        const Logged& post = all[seen + 1 + k];
        EXPECT_EQ(post.path, "/xh/" + session + "/" + std::to_string(k) + "?ed=1");
        EXPECT_EQ(post.length, k < 2 ? 120000u : 60000u);
      }
    }
    seen = all.size();
  }
}

// Posts that fill the size limit leave at once, the rest after the delay
// unless a flush or the end posts it first. "At once" is checked under a
// delay of a minute, which no busy machine comes near; "after the delay"
// under a short one, which a busy machine can only lengthen.
TEST(XhttpLive, PacketUpBatchesByTheDelayAndFlushes) {
  QUARN_REQUIRE_PYTHON_MODULE("h2");
  XhttpPeer peer;
  XhttpConfig config = base_config();
  config.upload_size = {1000, 1000};
  config.upload_interval_ms = {400, 400};
  auto layer = layer_of(config);
  // 2500 bytes: posts 0 and 1 leave at once, 2 after the delay.
  run([&]() -> Task<void> {
    auto conn = co_await open_xhttp(peer.port(), *layer);
    // The temporary vector lives until the end of the full expression, including the suspension at
    // co_await, so the span stays valid. Keeping such a span in a variable for a later statement
    // would leave it dangling.
    CO_REQUIRE(co_await write_all(*conn, ConstByteSpan(pattern(2500))));
    auto back = co_await read_n(*conn, 2500);
    CO_REQUIRE(back == pattern(2500));
  }());
  // One GET that opens the download, then posts of 1000, 1000 and 500 bytes.
  auto first = peer.wait_for(4);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[1].length, 1000u);
  EXPECT_EQ(first[2].length, 1000u);
  EXPECT_EQ(first[3].length, 500u);
  EXPECT_GE(first[3].ms - first[2].ms, 300);

  // A flush posts the rest at once; numbers restart in a new connection
  // and go on across flushes and shutdown.
  constexpr long kLongDelay = 60'000;
  config.upload_interval_ms = {kLongDelay, kLongDelay};
  auto patient = layer_of(config);
  run([&]() -> Task<void> {
    auto conn = co_await open_xhttp(peer.port(), *patient);
    CO_REQUIRE(co_await write_all(*conn, ConstByteSpan(pattern(2500))));
    // The two full posts come back without a flush.
    auto back = co_await read_n(*conn, 2000);
    // An exact comparison works although read_n may overshoot: the remaining 500 bytes have not
    // been posted yet, so no more than 2000 can be echoed.
    CO_REQUIRE(back == pattern(2000));
    CO_REQUIRE(co_await conn->poll_flush());
    CO_REQUIRE(co_await write_all(*conn, ConstByteSpan(pattern(10))));
    // The 10 bytes just written are still waiting for the delay; the shutdown posts them as number
    // 3. A second shutdown must succeed too, whereas a later write is refused.
    CO_REQUIRE(co_await conn->poll_shutdown());
    CO_REQUIRE(co_await conn->poll_shutdown());
    auto again = co_await conn->poll_write(ConstByteSpan(pattern(1)));
    CO_REQUIRE(!again);
    EXPECT_EQ(again.error().to_string(), "xhttp: packet uploader is closed");
  }());
  // Four entries from the first connection, then this one's GET at index 4 and its posts at 5 to
  // 8.
  auto second = peer.wait_for(9);
  ASSERT_EQ(second.size(), 9u);
  const std::string session = last_segment(second[4].path);
  std::vector<std::string> paths;
  for (std::size_t i = 5; i < 9; ++i) paths.push_back(second[i].path + " " + std::to_string(second[i].length));
  EXPECT_EQ(paths, (std::vector<std::string>{"/xh/" + session + "/0 1000", "/xh/" + session + "/1 1000",
                                             "/xh/" + session + "/2 500", "/xh/" + session + "/3 10"}));
  EXPECT_LT(second[6].ms - second[5].ms, kLongDelay);
  EXPECT_LT(second[7].ms - second[6].ms, kLongDelay);
}

TEST(XhttpLive, FailuresOfDownloadAndUploads) {
  QUARN_REQUIRE_PYTHON_MODULE("h2");
  XhttpPeer peer;
  // A download answered 204.
  XhttpConfig c204 = base_config();
  c204.path = "/s204";
  auto l204 = layer_of(c204);
  const std::string download = run([&]() -> Task<std::string> {
    auto conn = co_await open_xhttp(peer.port(), *l204);
    // Opening the connection succeeds even though the download is refused; the status shows up
    // only at the first read.
    std::vector<std::uint8_t> buf(16);
    auto r = co_await conn->poll_read(ByteSpan(buf));
    co_return r ? std::string("read ok") : r.error().to_string();
  }());
  EXPECT_EQ(download, "xhttp: download returned HTTP 204 No Content");

  // A packet answered 500 ends the uploader; its error is sticky.
  XhttpConfig c500 = base_config();
  c500.path = "/s500";
  c500.upload_size = {1000, 1000};
  auto l500 = layer_of(c500);
  const std::vector<std::string> sticky = run([&]() -> Task<std::vector<std::string>> {
    auto conn = co_await open_xhttp(peer.port(), *l500);
    std::vector<std::string> out;
    // Ten bytes are below the post size of 1000, so the write is only buffered and succeeds. The
    // flush sends the post and is the first call to see the 500. From then on writes, reads and
    // flushes all return that same error, so a failed upload ends the read side as well.
    auto w = co_await conn->poll_write(ConstByteSpan(pattern(10)));
    out.push_back(w ? "write ok" : w.error().to_string());
    auto f = co_await conn->poll_flush();
    out.push_back(f ? "flush ok" : f.error().to_string());
    auto w2 = co_await conn->poll_write(ConstByteSpan(pattern(10)));
    out.push_back(w2 ? "write ok" : w2.error().to_string());
    std::vector<std::uint8_t> buf(16);
    auto r = co_await conn->poll_read(ByteSpan(buf));
    out.push_back(r ? "read ok" : r.error().to_string());
    auto f2 = co_await conn->poll_flush();
    out.push_back(f2 ? "flush ok" : f2.error().to_string());
    co_return out;
  }());
  const std::string e500 = "xhttp: packet 0 returned HTTP 500 Internal Server Error";
  EXPECT_EQ(sticky, (std::vector<std::string>{"write ok", e500, e500, e500, e500}));

  // A stream-up upload answered 500: the watcher stores it.
  c500.mode = XhttpMode::StreamUp;
  auto up500 = layer_of(c500);
  const std::string upload = run([&]() -> Task<std::string> {
    auto conn = co_await open_xhttp(peer.port(), *up500);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The server's answer arrives independently of the writes, so the first few may still succeed.
    // The loop keeps writing until one reports the stored error.
    while (std::chrono::steady_clock::now() < deadline) {
      auto w = co_await conn->poll_write(ConstByteSpan(pattern(10)));
      if (!w) co_return w.error().to_string();
      // Waiting on a timer suspends only this coroutine. Sleeping in the thread would hold up the
      // event loop that has to receive the response.
      asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return "no failure";
  }());
  EXPECT_EQ(upload, "xhttp: upload returned HTTP 500 Internal Server Error");
}

// Dropping the stream ends its tasks and its HTTP/2 connection, in every
// mode, without a shutdown first.
TEST(XhttpLive, DroppedStreamEndsTheConnection) {
  QUARN_REQUIRE_PYTHON_MODULE("h2");
  XhttpPeer peer;
  for (XhttpMode mode : {XhttpMode::StreamOne, XhttpMode::StreamUp, XhttpMode::PacketUp}) {
    XhttpConfig config = base_config();
    config.mode = mode;
    auto layer = layer_of(config);
    const bool closed = run([&]() -> Task<bool> {
      {
        auto conn = co_await open_xhttp(peer.port(), *layer);
        CO_REQUIRE(co_await write_all(*conn, ConstByteSpan(pattern(100))));
        CO_REQUIRE(co_await conn->poll_flush());
        CO_REQUIRE((co_await read_n(*conn, 100)) == pattern(100));
      }
      // The scope above has just destroyed the connection. Polling from inside the coroutine keeps
      // the event loop running, so the remaining tasks can wind down and close the socket.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < deadline) {
        // `true` keeps the CLOSE entries, which requests() otherwise filters out. The last entry
        // must be one.
        const auto logged = peer.requests(true);
        if (!logged.empty() && logged.back().method == "CLOSE") co_return true;
        asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return false;
    }());
    EXPECT_TRUE(closed) << static_cast<int>(mode);
  }
}

TEST(XhttpLive, EveryModeThroughNginx) {
  QUARN_REQUIRE_PYTHON_MODULE("h2");
  QUARN_REQUIRE_PROGRAM(NginxFront::kPath);
  // Cleartext, because nginx ends the TLS connection and passes the requests on over unencrypted
  // HTTP/2.
  XhttpPeer backend(false);
  NginxFront front(backend.port());
  const auto data = pattern(200000);
  for (XhttpMode mode : {XhttpMode::StreamOne, XhttpMode::StreamUp, XhttpMode::PacketUp}) {
    SCOPED_TRACE(static_cast<int>(mode));
    XhttpConfig config = base_config();
    config.mode = mode;
    // 200000 bytes make exactly four full posts in packet-up mode, with no remainder.
    config.upload_size = {50000, 50000};
    auto layer = layer_of(config);
    // Both directions at once, as a relay runs them: nginx stops taking
    // the request body while the response cannot go out.
    const auto echoed = run([&]() -> Task<std::vector<std::uint8_t>> {
      using namespace asio::experimental::awaitable_operators;
      auto conn = co_await open_xhttp(front.port(), *layer);
      // The captures live in the lambda object, not in the coroutine frame, so `upload` has to
      // stay a named variable that outlives its task. Calling a temporary lambda and awaiting the
      // task later would leave the references dangling.
      auto upload = [&]() -> Task<void> {
        CO_REQUIRE(co_await write_all(*conn, ConstByteSpan(data)));
        CO_REQUIRE(co_await conn->poll_flush());
      };
      // `&&` runs both tasks concurrently and finishes when both have; if one throws, the other is
      // cancelled. The void result of the upload is dropped, so `both` is just the bytes read. The
      // parentheses are needed because co_await binds more tightly than `&&`.
      auto both = co_await (upload() && read_n(*conn, data.size()));
      co_return both;
    }());
    EXPECT_TRUE(echoed == data) << static_cast<int>(mode) << " " << echoed.size();
  }
}

TEST(XhttpLive, StreamWriterShutdownOnce) {
  QUARN_REQUIRE_PYTHON_MODULE("h2");
  XhttpPeer peer;
  XhttpConfig config = base_config();
  config.mode = XhttpMode::StreamOne;
  auto layer = layer_of(config);
  const std::vector<std::string> got = run([&]() -> Task<std::vector<std::string>> {
    auto conn = co_await open_xhttp(peer.port(), *layer);
    std::vector<std::string> out;
    CO_REQUIRE(co_await write_all(*conn, ConstByteSpan(pattern(5))));
    // No flush comes first: the shutdown itself must deliver the five bytes, which the echo and
    // the logged length confirm. Repeating it is not an error.
    CO_REQUIRE(co_await conn->poll_shutdown());
    CO_REQUIRE(co_await conn->poll_shutdown());
    auto w = co_await conn->poll_write(ConstByteSpan(pattern(1)));
    out.push_back(w ? "write ok" : w.error().to_string());
    // The echo ends with the upload.
    auto back = co_await read_n(*conn, 100);
    // 100 bytes were asked for but only 5 exist, so read_n returns through the end of the stream.
    // This shows that the shutdown closed only the upload and that the download could still be
    // read to its end.
    out.push_back(std::to_string(back.size()));
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"xhttp: upload is closed", "5"}));
  auto logged = peer.wait_for(1);
  ASSERT_GE(logged.size(), 1u);
  EXPECT_EQ(logged[0].method, "POST");
  EXPECT_EQ(logged[0].length, 5u);
}

}  // namespace
}  // namespace quarn::transport
