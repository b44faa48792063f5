// The HTTP/2 client session against real servers started here on loopback:
// nghttpd (Debian's nghttp2-server) and a python3-h2 script. Every test runs
// on an event loop of several threads, with callers on strands of their own
// and, in one test, on a foreign event loop.

#include "transport/h2_session.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/dial.h"
#include "common/sleep.h"
#include "common/strand.h"
#include "tests/support/peer_process.h"
#include "tests/support/eventually.h"
#include "tests/support/run_task.h"
#include "tests/transport/test_pki.h"
#include "transport/socket_conn.h"

namespace quarn::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::run_threaded;

const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// ---- Peers ------------------------------------------------------------------------------------

class PythonPeer {
 public:
  // With `max_streams`, each connection announces that limit late and
  // refuses the streams beyond it (see h2_peer.py).
  explicit PythonPeer(std::optional<int> max_streams = std::nullopt)
      : port_(test_support::free_port()), process_("/usr/bin/python3", args(port_, max_streams)) {
    test_support::wait_for_tcp(process_, port_, "h2_peer.py");
  }
  std::uint16_t port() const noexcept { return port_; }
  void stop() { process_.stop(); }

 private:
  static std::vector<std::string> args(std::uint16_t port, std::optional<int> max_streams) {
    std::vector<std::string> a{"/usr/bin/python3", QUARN_H2_PEER_SCRIPT, std::to_string(port)};
    if (max_streams) a.push_back(std::to_string(*max_streams));
    return a;
  }

  std::uint16_t port_;
  test_support::PeerProcess process_;
};

// nghttpd without TLS (prior knowledge), echoing uploads, serving `docroot`.
class Nghttpd {
 public:
  Nghttpd(const std::string& docroot, int max_streams)
      : port_(test_support::free_port()),
        process_("/usr/sbin/nghttpd", {"/usr/sbin/nghttpd", "--no-tls", "--echo-upload", "-a", "127.0.0.1", "-d",
                                       docroot, "-m", std::to_string(max_streams), std::to_string(port_)}) {
    if (!test_support::have_program("/usr/sbin/nghttpd")) throw std::runtime_error("nghttpd missing");
    test_support::wait_for_tcp(process_, port_, "nghttpd");
  }
  std::uint16_t port() const noexcept { return port_; }

 private:
  std::uint16_t port_;
  test_support::PeerProcess process_;
};

// ---- Helpers ----------------------------------------------------------------------------------

using test_support::eventually;

Task<std::shared_ptr<H2Session>> connect(std::uint16_t port, H2SessionOptions options = {}) {
  auto socket = co_await connect_tcp(SocketAddr(*IpAddr::parse("127.0.0.1"), port));
  if (!socket) throw std::runtime_error("connect: " + socket.error().to_string());
  // Without it every small frame (a window update, the end of a body) that
  // follows an unacknowledged one waits for the peer's delayed ACK.
  socket->set_option(asio::ip::tcp::no_delay(true));
  auto session = co_await H2Session::start(make_socket_conn(std::move(*socket)), std::move(options));
  if (!session) throw std::runtime_error("h2 start: " + session.error().to_string());
  co_return std::move(*session);
}

std::string pattern(std::size_t n, std::size_t seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) % 251);
  return s;
}

std::string size_body(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

ConstByteSpan bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

Task<IoResult<std::string>> read_all(H2Stream& stream) {
  std::string out;
  std::array<std::uint8_t, 7000> buf;
  while (true) {
    auto n = co_await stream.poll_read(ByteSpan(buf));
    if (!n) co_return unexpected(std::move(n).error());
    if (*n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

Task<IoResult<std::unique_ptr<H2Stream>>> open(H2Session& session, std::string_view method, std::string_view path,
                                               std::string_view tag = {}) {
  std::vector<H2HeaderRef> headers{
      {":method", method}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}};
  if (!tag.empty()) headers.push_back({"x-tag", tag});
  co_return co_await session.open_stream(headers, method == "GET");
}

struct Exchange {
  int status = 0;
  std::string body;
  std::string tag;
};

// Opens a request and hands the session its body, written in pieces (a GET
// has none), without ending it.
Task<IoResult<std::unique_ptr<H2Stream>>> send_request(H2Session& session, std::string_view method,
                                                       std::string_view path, std::string_view body = {},
                                                       std::string_view tag = {}) {
  auto stream = co_await open(session, method, path, tag);
  if (!stream || method == "GET") co_return std::move(stream);
  H2Stream& s = **stream;
  for (std::size_t at = 0; at < body.size(); at += 5000) {
    auto w = co_await write_all(s, bytes_of(body.substr(at, 5000)));
    if (!w) co_return unexpected(std::move(w).error());
  }
  if (auto f = co_await s.poll_flush(); !f) co_return unexpected(std::move(f).error());
  co_return std::move(stream);
}

// The response head, then the whole body.
Task<IoResult<std::string>> response_body(H2Stream& s) {
  if (auto h = co_await s.wait_response(); !h) co_return unexpected(std::move(h).error());
  co_return co_await read_all(s);
}

// One request: the body written in pieces, then the whole response.
Task<IoResult<Exchange>> exchange(H2Session& session, std::string_view method, std::string path,
                                  std::string body = {}, std::string tag = {}) {
  auto stream = co_await send_request(session, method, path, body, tag);
  if (!stream) co_return unexpected(std::move(stream).error());
  H2Stream& s = **stream;
  if (method != "GET") {
    if (auto sh = co_await s.poll_shutdown(); !sh) co_return unexpected(std::move(sh).error());
  }
  auto all = co_await response_body(s);
  if (!all) co_return unexpected(std::move(all).error());
  Exchange out;
  out.status = s.response().status;
  if (const std::string* t = s.response().find("x-tag")) out.tag = *t;
  out.body = std::move(*all);
  co_return out;
}

Task<std::string> events(H2Session& session) {
  auto r = co_await exchange(session, "GET", "/events");
  co_return r ? r->body : std::string("error: ") + r.error().to_string();
}

// Runs `make(i)` for i in [0, n) at once, each on its own strand, until all
// have ended (the caller's run limit guards against a hang); counts the ones
// that returned true. (`make` is a named lambda of the caller: GCC 12
// destroys a capturing lambda temporary passed to a coroutine twice.)
template <class Make>
Task<int> all_at_once(int n, const Make& make) {
  auto ex = co_await asio::this_coro::executor;
  auto ok = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(
        fresh_strand(ex),
        [](Task<bool> t, std::shared_ptr<std::atomic<int>> ok, std::shared_ptr<std::atomic<int>> done) -> Task<void> {
          if (co_await std::move(t)) ++*ok;
          ++*done;
        }(make(i), ok, done),
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
  }
  while (done->load() != n) co_await sleep_for(std::chrono::milliseconds(5));
  co_return ok->load();
}

// ---- python3-h2 peer ---------------------------------------------------------------------------

TEST(H2SessionPython, ManyConcurrentStreamsFromManyStrands) {
  PythonPeer peer;
  const int ok = run_threaded([](std::uint16_t port) -> Task<int> {
    H2SessionOptions options;
    options.max_concurrent_streams = 8;  // the rest wait their turn
    auto session = co_await connect(port, std::move(options));
    const auto one = [session](int i) -> Task<bool> {
      const std::string body = pattern(20000 + static_cast<std::size_t>(i) * 97, static_cast<std::size_t>(i));
      auto r = co_await exchange(*session, "POST", "/echo", body, "t" + std::to_string(i));
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
      co_return r && r->status == 200 && r->body == body && r->tag == "t" + std::to_string(i);
    };
    const int ok = co_await all_at_once(64, one);
    EXPECT_TRUE(co_await eventually([&]() -> Task<bool> { co_return session->open_streams() == 0; }));
    co_return ok;
  }(peer.port()));
  EXPECT_EQ(ok, 64);
}

TEST(H2SessionPython, SlowReaderHoldsThePeerAtTheWindow) {
  PythonPeer peer;
  auto r = run_threaded([](std::uint16_t port) -> Task<std::vector<std::string>> {
    H2SessionOptions options;
    options.stream_window = 16384;
    auto session = co_await connect(port, std::move(options));
    std::vector<std::string> out;
    auto big = co_await open(*session, "GET", "/size/300000");
    EXPECT_TRUE(big.has_value());
    if (!big) co_return out;
    H2Stream& s = **big;
    EXPECT_TRUE((co_await s.wait_response()).has_value());
    const std::string progress = "/progress/" + std::to_string(s.id());
    // Nothing read yet: the peer fills the stream window and stops there.
    const bool filled = co_await eventually([&]() -> Task<bool> {
      auto p = co_await exchange(*session, "GET", progress);
      co_return p && p->body == "16384";
    });
    out.push_back(filled ? "filled" : "not filled");
    EXPECT_TRUE((co_await session->ping()).has_value());  // a round trip later it still waits
    auto still = co_await exchange(*session, "GET", progress);
    out.push_back(still ? still->body : still.error().to_string());
    auto all = co_await read_all(s);
    out.push_back(all && *all == size_body(300000) ? "complete" : "damaged");
    auto after = co_await exchange(*session, "GET", progress);
    out.push_back(after ? after->body : after.error().to_string());
    co_return out;
  }(peer.port()));
  EXPECT_EQ(r, (std::vector<std::string>{"filled", "16384", "complete", "300000"}));
}

TEST(H2SessionPython, ResetsEitherWay) {
  PythonPeer peer;
  auto r = run_threaded([](std::uint16_t port) -> Task<std::vector<std::string>> {
    using namespace asio::experimental::awaitable_operators;
    auto session = co_await connect(port);
    std::vector<std::string> out;
    // The peer refuses a stream.
    auto refused = co_await exchange(*session, "GET", "/reset/7");
    out.push_back(refused ? "answered" : refused.error().message());
    out.push_back(refused || refused.error().kind() == IoErrorKind::ConnectionReset ? "reset kind" : "other kind");

    // A stream dropped while its read waits, one reset on purpose, one cut.
    std::int32_t dropped_id = 0;
    std::int32_t reset_id = 0;
    {
      auto held = co_await open(*session, "GET", "/hold");
      EXPECT_TRUE((co_await (*held)->wait_response()).has_value());
      dropped_id = (*held)->id();
    }
    {
      auto held = co_await open(*session, "GET", "/hold");
      EXPECT_TRUE((co_await (*held)->wait_response()).has_value());
      reset_id = (*held)->id();
      co_await (*held)->reset(2);
      std::array<std::uint8_t, 16> buf;
      auto n = co_await (*held)->poll_read(ByteSpan(buf));
      out.push_back(n ? "read" : n.error().message());
    }
    {
      auto held = co_await open(*session, "GET", "/hold");
      std::array<std::uint8_t, 16> buf;
      auto raced = co_await ((*held)->poll_read(ByteSpan(buf)) || sleep_for(50ms));
      out.push_back(raced.index() == 1 ? "cut" : "read");
    }
    const std::string want = "reset " + std::to_string(dropped_id) + " 8\nreset " + std::to_string(reset_id) + " 2\n";
    const bool seen = co_await eventually([&]() -> Task<bool> {
      const std::string e = co_await events(*session);
      co_return e.rfind(want, 0) == 0 && e.size() > want.size();
    });
    const std::string seen_events = co_await events(*session);
    out.push_back(seen ? "peer saw the resets" : seen_events);
    auto after = co_await exchange(*session, "POST", "/echo", "still here");
    out.push_back(after ? after->body : after.error().to_string());
    co_return out;
  }(peer.port()));
  EXPECT_EQ(r, (std::vector<std::string>{"stream reset: REFUSED_STREAM", "reset kind", "stream reset: INTERNAL_ERROR",
                                         "cut", "peer saw the resets", "still here"}));
}

TEST(H2SessionPython, GoawayStopsNewStreamsAndFinishesOpenOnes) {
  PythonPeer peer;
  auto r = run_threaded([](std::uint16_t port) -> Task<std::vector<std::string>> {
    auto closed = std::make_shared<std::atomic<int>>(0);
    H2SessionOptions options;
    options.on_closed = [closed](const std::string& end_error) { *closed = end_error.empty() ? 1 : 2; };
    auto session = co_await connect(port, std::move(options));
    std::vector<std::string> out;
    auto open_one = co_await open(*session, "POST", "/echo");  // below the GOAWAY's last stream
    EXPECT_TRUE(open_one.has_value());
    auto bye = co_await exchange(*session, "GET", "/goaway");
    out.push_back(bye ? bye->body : bye.error().to_string());
    out.push_back(co_await eventually([&]() -> Task<bool> { co_return !session->usable(); }) ? "unusable" : "usable");
    auto refused = co_await open(*session, "GET", "/echo");
    out.push_back(refused ? "opened" : refused.error().message());
    H2Stream& s = **open_one;
    EXPECT_TRUE((co_await write_all(s, bytes_of("late"))).has_value());
    EXPECT_TRUE((co_await s.poll_shutdown()).has_value());
    EXPECT_TRUE((co_await s.wait_response()).has_value());
    auto body = co_await read_all(s);
    out.push_back(body ? *body : body.error().to_string());
    open_one->reset();
    out.push_back(co_await eventually([&]() -> Task<bool> { co_return !session->alive(); }) ? "ended" : "running");
    out.push_back(std::to_string(closed->load()));
    co_return out;
  }(peer.port()));
  EXPECT_EQ(r, (std::vector<std::string>{"bye", "unusable", "received GOAWAY", "late", "ended", "1"}));
}

TEST(H2SessionPython, PingTrailersAndRefusedHeaders) {
  PythonPeer peer;
  auto r = run_threaded([](std::uint16_t port) -> Task<std::vector<std::string>> {
    auto session = co_await connect(port);
    std::vector<std::string> out;
    auto rtt = co_await session->ping();
    out.push_back(rtt && rtt->count() > 0 ? "pong" : "no pong");
    auto stream = co_await open(*session, "GET", "/trailers");
    EXPECT_TRUE((co_await (*stream)->wait_response()).has_value());
    auto body = co_await read_all(**stream);
    out.push_back(body ? *body : body.error().to_string());
    for (const auto& t : (*stream)->trailers()) out.push_back(t.name + ": " + t.value);
    struct Bad {
      H2HeaderRef header;
    } bad[] = {{{"x-a", "line\r\nx-b: 1"}}, {{"X-Upper", "v"}}, {{"", "v"}}, {{"x-nul", std::string_view("a\0b", 3)}}};
    for (const auto& b : bad) {
      const std::array<H2HeaderRef, 5> headers{{
          {":method", "GET"}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", "/echo"}, b.header}};
      auto refused = co_await session->open_stream(headers, true);
      out.push_back(!refused && refused.error().kind() == IoErrorKind::InvalidInput ? "refused" : "sent");
    }
    const std::string e = co_await events(*session);
    out.push_back(e.find("ping\n") != std::string::npos ? "peer saw the ping" : e);
    co_return out;
  }(peer.port()));
  EXPECT_EQ(r, (std::vector<std::string>{"pong", "abc", "x-checksum: 42", "refused", "refused", "refused", "refused",
                                         "peer saw the ping"}));
}

// The session lives on one event loop; a coroutine on another loop (as the
// rule-provider download's own runtime) opens streams, writes, reads, pings
// and drops its stream there, and is always resumed on its own loop.
TEST(H2SessionPython, CallerOnAForeignEventLoop) {
  PythonPeer peer;
  asio::io_context foreign;
  auto work = asio::make_work_guard(foreign);
  std::thread foreign_thread([&] { foreign.run(); });
  auto r = run_threaded([](std::uint16_t port, asio::io_context& foreign) -> Task<std::vector<std::string>> {
    auto session = co_await connect(port);
    auto use = [](std::shared_ptr<H2Session> session, asio::io_context& foreign) -> Task<std::vector<std::string>> {
      std::vector<std::string> out;
      auto at_home = [&] { return foreign.get_executor().running_in_this_thread(); };
      bool home = at_home();
      auto stream = co_await open(*session, "POST", "/echo", "far");
      home = home && at_home();
      if (!stream) co_return std::vector<std::string>{stream.error().to_string()};
      H2Stream& s = **stream;
      const std::string body = pattern(150000, 3);
      auto w = co_await write_all(s, bytes_of(body));
      home = home && at_home();
      EXPECT_TRUE((co_await s.poll_shutdown()).has_value());
      home = home && at_home();
      EXPECT_TRUE((co_await s.wait_response()).has_value());
      home = home && at_home();
      auto all = co_await read_all(s);
      home = home && at_home();
      out.push_back(w && all && *all == body ? "echoed" : "damaged");
      out.push_back(s.response().find("x-tag") ? *s.response().find("x-tag") : "no tag");
      auto pong = co_await session->ping();
      home = home && at_home();
      out.push_back(pong ? "pong" : pong.error().to_string());
      stream->reset();  // dropped on this loop's thread
      auto second = co_await exchange(*session, "POST", "/echo", "again");
      home = home && at_home();
      out.push_back(second ? second->body : second.error().to_string());
      out.push_back(home ? "resumed at home" : "resumed elsewhere");
      co_return out;
    };
    auto out = co_await asio::co_spawn(foreign, use(session, foreign), asio::use_awaitable);
    co_await session->close();
    out.push_back(co_await eventually([&]() -> Task<bool> { co_return !session->alive(); }) ? "closed" : "open");
    co_return out;
  }(peer.port(), foreign));
  work.reset();
  foreign_thread.join();
  EXPECT_EQ(r, (std::vector<std::string>{"echoed", "far", "pong", "again", "resumed at home", "closed"}));
}

TEST(H2SessionPython, PeerGoneEndsOpenStreams) {
  PythonPeer peer;
  auto r = run_threaded([](PythonPeer& peer) -> Task<std::vector<std::string>> {
    auto closed = std::make_shared<std::atomic<int>>(0);
    H2SessionOptions options;
    options.on_closed = [closed](const std::string& end_error) { *closed = end_error.empty() ? 1 : 2; };
    auto session = co_await connect(peer.port(), std::move(options));
    std::vector<std::string> out;
    auto held = co_await open(*session, "GET", "/hold");
    EXPECT_TRUE((co_await (*held)->wait_response()).has_value());
    peer.stop();
    auto rest = co_await read_all(**held);
    out.push_back(!rest && rest.error().kind() == IoErrorKind::ConnectionAborted ? "aborted" : "other");
    out.push_back(co_await eventually([&]() -> Task<bool> { co_return !session->alive(); }) ? "ended" : "running");
    out.push_back(std::to_string(closed->load()));
    auto after = co_await open(*session, "GET", "/echo");
    out.push_back(!after && after.error().kind() == IoErrorKind::ConnectionAborted ? "aborted" : "other");
    co_return out;
  }(peer));
  EXPECT_EQ(r, (std::vector<std::string>{"aborted", "ended", "2", "aborted"}));
}

// The peer tells its limit of 3 streams only after six were opened, and
// refuses the three beyond it: the session sends them again on the same connection,
// with the body bytes already sent, once fewer than 3 are open (the streams
// opened before the limit counted). A request whose body went beyond what a
// stream keeps (the send buffer), and a refusal the limit does not explain,
// reach the caller.
TEST(H2SessionPython, StreamsRefusedBeyondALateLimitAreSentAgain) {
  PythonPeer peer(3);
  auto r = run_threaded([](std::uint16_t port) -> Task<std::vector<std::string>> {
    H2SessionOptions options;
    options.send_buffer = 8192;
    auto session = co_await connect(port, std::move(options));
    std::vector<std::string> out;
    // Three uploads within the limit, then one beyond the send buffer and a
    // small one; each body sent whole, none ended yet.
    std::vector<std::string> bodies;
    std::vector<std::unique_ptr<H2Stream>> uploads;
    for (std::size_t i = 0; i < 5; ++i) {
      bodies.push_back(pattern(i == 3 ? 20000 : 3000 + i, i));
      auto s = co_await send_request(*session, "POST", "/echo", bodies.back());
      if (!s) co_return std::vector<std::string>{"upload " + std::to_string(i) + ": " + s.error().to_string()};
      uploads.push_back(std::move(*s));
    }
    // A GET the peer refuses at once; then its SETTINGS go out.
    auto get = co_await send_request(*session, "GET", "/size/5000");
    if (!get) co_return std::vector<std::string>{"get: " + get.error().to_string()};
    for (std::size_t i = 3; i < 5; ++i) EXPECT_TRUE((co_await uploads[i]->poll_shutdown()).has_value());
    // The peer answers the first three once the limit is acknowledged; they
    // stay open, so a stream sent again now would be one too many.
    EXPECT_TRUE((co_await uploads[0]->wait_response()).has_value());
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE((co_await uploads[i]->poll_shutdown()).has_value());
    for (std::size_t i = 0; i < 5; ++i) {
      auto body = co_await response_body(*uploads[i]);
      out.push_back(!body ? body.error().message() : *body == bodies[i] ? "echoed" : "damaged");
    }
    auto sized = co_await response_body(**get);
    out.push_back(!sized ? sized.error().message() : *sized == size_body(5000) ? "sized" : "damaged");
    auto refused = co_await exchange(*session, "GET", "/refuse");
    out.push_back(refused ? "answered" : refused.error().message());
    const std::string e = co_await events(*session);
    std::size_t refusals = 0;
    for (std::size_t at = e.find("refused "); at != std::string::npos; at = e.find("refused ", at + 1)) ++refusals;
    out.push_back(std::to_string(refusals) + " refused");
    out.push_back(e.find("over the limit") == std::string::npos ? "within the limit" : e);
    co_return out;
  }(peer.port()));
  EXPECT_EQ(r, (std::vector<std::string>{"echoed", "echoed", "echoed", "stream reset: REFUSED_STREAM", "echoed",
                                         "sized", "stream reset: REFUSED_STREAM", "4 refused", "within the limit"}));
}

// ---- nghttpd ----------------------------------------------------------------------------------

TEST(H2SessionNghttpd, UploadsAndDownloadsOverFewStreamSlots) {
  testing::TempDir docroot;
  const std::string file = size_body(1 << 20);
  docroot.write("big.bin", file);
  Nghttpd server(docroot.path().string(), 4);
  const int ok = run_threaded([](std::uint16_t port, const std::string& file) -> Task<int> {
    H2SessionOptions options;
    options.stream_window = 16384;  // many window updates, read as consumed
    options.connection_window = 65535;
    auto session = co_await connect(port, std::move(options));
    const auto one = [session, &file](int i) -> Task<bool> {
      if (i % 2 == 0) {
        auto r = co_await exchange(*session, "GET", "/big.bin");
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
        EXPECT_TRUE(!r || (r->status == 200 && r->body == file))
            << "GET " << i << ": status " << r->status << ", " << r->body.size() << " bytes";
        co_return r && r->status == 200 && r->body == file;
      }
      const std::string body = pattern(50000 + static_cast<std::size_t>(i), static_cast<std::size_t>(i));
      auto r = co_await exchange(*session, "POST", "/upload", body);
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
      EXPECT_TRUE(!r || (r->status == 200 && r->body == body))
          << "POST " << i << ": status " << r->status << ", " << r->body.size() << " of " << body.size() << " bytes";
      co_return r && r->status == 200 && r->body == body;
    };
    const int ok = co_await all_at_once(40, one);
    auto missing = co_await exchange(*session, "GET", "/nothing-here");
    EXPECT_TRUE(missing && missing->status == 404);
    auto pong = co_await session->ping();
    EXPECT_TRUE(pong.has_value());
    co_await session->close();
    EXPECT_TRUE(co_await eventually([&]() -> Task<bool> { co_return !session->alive(); }));
    co_return ok;
  }(server.port(), file), test_support::kTestLoopThreads, 120s);  // 21 MiB: a hang guard only
  EXPECT_EQ(ok, 40);
}

// ---- Read budget ------------------------------------------------------------------------------

// A lower stream that always has a frame ready at once, as a TLS stream with
// records already buffered has: first the server's SETTINGS, then frames of
// an unknown type, which need no answer; after `limit` reads, the end. Each
// read notes how far a competing task on the same thread has come.
class AlwaysReadyConn final : public ProxyConn {
 public:
  AlwaysReadyConn(std::size_t limit, std::shared_ptr<std::size_t> ticks, std::shared_ptr<std::vector<std::size_t>> seen)
      : limit_(limit), ticks_(std::move(ticks)), seen_(std::move(seen)) {}

  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override {
    if (seen_->size() >= limit_ || buf.size() < 9) co_return std::size_t{0};
    static constexpr std::uint8_t kSettings[9] = {0, 0, 0, 0x04, 0, 0, 0, 0, 0};
    static constexpr std::uint8_t kUnknown[9] = {0, 0, 0, 0xfa, 0, 0, 0, 0, 0};
    std::memcpy(buf.data(), seen_->empty() ? kSettings : kUnknown, 9);
    seen_->push_back(*ticks_);
    co_return std::size_t{9};
  }
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override { co_return data.size(); }
  Task<IoResult<void>> poll_shutdown() override { co_return IoResult<void>{}; }

 private:
  std::size_t limit_;
  std::shared_ptr<std::size_t> ticks_;
  std::shared_ptr<std::vector<std::size_t>> seen_;
};

// The longest run of reads during which the competing task made no step.
std::size_t longest_run(const std::vector<std::size_t>& seen) {
  std::size_t best = 0, run = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    run = i > 0 && seen[i] == seen[i - 1] ? run + 1 : 1;
    best = std::max(best, run);
  }
  return best;
}

constexpr std::size_t kReads = 2000;

TEST(H2SessionReadBudget, AReceiveOnlySessionSharesItsThread) {
  struct Case {
    std::uint32_t budget;
    std::size_t longest_at_most;
    std::size_t longest_at_least;
  };
  // Without a budget the driver keeps the thread for every read the stream
  // has ready: the other task waits for the end of the connection.
  for (const Case c : {Case{32, 32, 32}, Case{0, kReads, kReads - 1}}) {
    SCOPED_TRACE(c.budget);
    asio::io_context io;
    auto ticks = std::make_shared<std::size_t>(0);
    auto seen = std::make_shared<std::vector<std::size_t>>();
    auto ended = std::make_shared<bool>(false);
    std::shared_ptr<H2Session> session;
    asio::co_spawn(
        io,
        [](std::shared_ptr<std::size_t> ticks, std::shared_ptr<bool> ended) -> Task<void> {
          while (!*ended) {
            ++*ticks;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          }
        }(ticks, ended),
        asio::detached);
    asio::co_spawn(
        io,
        [](std::uint32_t budget, std::shared_ptr<std::size_t> ticks, std::shared_ptr<std::vector<std::size_t>> seen,
           std::shared_ptr<bool> ended, std::shared_ptr<H2Session>& out) -> Task<void> {
          H2SessionOptions options;
          options.read_budget = budget;
          options.on_closed = [ended](const std::string&) { *ended = true; };
          auto started = co_await H2Session::start(std::make_unique<AlwaysReadyConn>(kReads, ticks, seen), options);
          EXPECT_TRUE(started.has_value());
          if (started) out = std::move(*started);
        }(c.budget, ticks, seen, ended, session),
        asio::detached);
    io.run();
    EXPECT_TRUE(*ended);
    ASSERT_EQ(seen->size(), kReads);
    const std::size_t longest = longest_run(*seen);
    EXPECT_LE(longest, c.longest_at_most);
    EXPECT_GE(longest, c.longest_at_least);
  }
}

}  // namespace
}  // namespace quarn::transport
