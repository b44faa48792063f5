// The Cronet binding against a scripted fake of the Cronet C API that runs
// its callbacks on a thread of its own: terminal handling, the read and
// write hand-overs, half-close on shutdown, the CONNECT retry after a
// failed liveness PING, texts, engine sharing, idle-session cleanup and
// request routes.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "common/tuning.h"
#include "common/wrapped_proxy.h"
#include "cronet/engine.h"
#include "cronet/naive_cronet.h"
#include "cronet/route.h"
#include "cronet/stream.h"
#include "proxy/health_check.h"
#include "tests/cronet/cronet_loop.h"
#include "tests/cronet/fake_cronet_api.h"
#include "tests/support/log_capture.h"

namespace quarn::cronet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using cronet_fake::Fake;

using cronet_test::run;
using cronet_test::start;

std::size_t stream_count() {
  std::size_t n = 0;
  Fake::get().inspect([&] { n = Fake::get().streams.size(); });
  return n;
}

cronet_fake::Stream& stream(std::size_t i) {
  cronet_fake::Stream* s = nullptr;
  Fake::get().inspect([&] { s = Fake::get().streams.at(i).get(); });
  return *s;
}

NaiveOptions cronet_options() {
  NaiveOptions o;
  o.name = "nc";
  o.server = "127.0.0.1";
  o.port = 443;
  o.username = "user";
  o.password = "secret";
  o.engine = NaiveEngine::Cronet;
  return o;
}

std::shared_ptr<NaiveAdapter> adapter(std::uint32_t window = 0, std::uint64_t connections = 8) {
  NaiveOptions o = cronet_options();
  o.h2_receive_window = window;
  o.max_connections = connections;
  auto a = NaiveAdapter::create(std::move(o));
  if (!a) throw std::runtime_error(a.error());
  return *a;
}

struct Installed {
  Installed() { install_naive_backend(); }
};

class Binding : public ::testing::Test {
 protected:
  void SetUp() override {
    static Installed installed;
    first_ = stream_count();
  }
  // Waits for the stream `n` after those that existed at the start.
  std::size_t await_stream(std::size_t n = 0) {
    const std::size_t index = first_ + n;
    EXPECT_TRUE(Fake::get().wait_until([&] { return Fake::get().streams.size() > index; }));
    return index;
  }
  std::size_t first_ = 0;
};

Task<QResult<std::unique_ptr<NaiveConn>>> open(std::shared_ptr<NaiveAdapter> a, std::string target) {
  co_return co_await naive_cronet_backend()->open_tunnel(*a, std::move(target), false, false);
}

// Opens a tunnel the fake answers with 200 and returns it with its index.
std::pair<std::unique_ptr<NaiveConn>, std::size_t> opened(Binding& t, std::size_t index,
                                                          std::shared_ptr<NaiveAdapter> a) {
  auto fut = start(open(std::move(a), "example.com:443"));
  EXPECT_TRUE(Fake::get().wait_until([&] { return Fake::get().streams.size() > index; }));
  Fake::get().respond(index, {{":status", "200"}, {"x-vt-padding-count", "0"}});
  EXPECT_EQ(fut.wait_for(20s), std::future_status::ready);
  auto r = fut.get();
  if (!r) throw std::runtime_error(r.error().to_string());
  (void)t;
  return {std::move(*r), index};
}


// Coroutines over a stream (parameters, not captures: a lambda coroutine's
// captures go with the temporary lambda).
Task<IoResult<std::size_t>> read_some(ProxyConn& c) {
  std::array<std::uint8_t, 16> buf{};
  co_return co_await c.poll_read(buf);
}
Task<std::string> read_all_small(ProxyConn& c) {
  std::string got;
  std::array<std::uint8_t, 3> buf{};
  while (true) {
    auto n = co_await c.poll_read(buf);
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return got;
}
Task<IoResult<std::size_t>> write_text(ProxyConn& c, std::string data) {
  co_return co_await c.poll_write(ConstByteSpan(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}
// A write whose wait is given up after `after`: true when it was.
Task<bool> abandoned_write(ProxyConn& c, std::string data, std::chrono::milliseconds after) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, after);
  auto raced = co_await (write_text(c, data) || t.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return raced.index() == 1;
}
Task<IoResult<void>> shutdown(ProxyConn& c) { co_return co_await c.poll_shutdown(); }

TEST_F(Binding, ConnectRequestCarriesTheTargetAndTheSpreadIsolationKeys) {
  auto a = adapter(0, 4);
  for (int i = 0; i < 5; ++i) {
    auto [conn, index] = opened(*this, first_ + static_cast<std::size_t>(i), a);
    const auto& s = stream(index);
    EXPECT_EQ(s.method, "CONNECT");
    EXPECT_TRUE(s.url.starts_with("https://127.0.0.1:")) << s.url;
    EXPECT_EQ(s.headers.at(0), (std::pair<std::string, std::string>{"-connect-authority", "example.com:443"}));
    EXPECT_EQ(s.headers.at(1).first, "proxy-authorization");
    EXPECT_EQ(s.headers.at(2).first, "padding");
    const std::string want = fmt::format("https://pool-{}:443", (i + 1) % 4);
    EXPECT_NE(std::find(s.headers.begin(), s.headers.end(),
                        std::pair<std::string, std::string>{"-network-isolation-key", want}),
              s.headers.end())
        << i;
  }
}

// The "-network-isolation-key" a stream was opened with, "" for none.
std::string isolation_key_of(std::size_t index) {
  std::string key;
  Fake::get().inspect([&] {
    for (const auto& [name, value] : Fake::get().streams.at(index)->headers) {
      if (name == "-network-isolation-key") key = value;
    }
  });
  return key;
}

TEST_F(Binding, HealthCheckDialsTakeIsolationIndexZeroAndLeaveTheSpreadAlone) {
  auto a = adapter(0, 4);
  const ProxyPtr proxy = std::make_shared<WrappedProxy>(a);
  // In dialling order: a URL test through the prober, or an ordinary dial;
  // a URL test neither moves the counter nor takes its index.
  struct Case {
    bool health_check;
    int index;
  };
  const Case cases[] = {{true, 0}, {false, 1}, {true, 0}, {false, 2}, {false, 3}, {true, 0}, {false, 0}, {false, 1}};
  std::size_t next = first_;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "dial " << next - first_);
    const std::string want = fmt::format("https://pool-{}:443", c.index);
    if (!c.health_check) {
      auto [conn, index] = opened(*this, next, a);
      EXPECT_EQ(isolation_key_of(index), want);
    } else {
      auto fut = start(probe_and_record_with_force(proxy, "http://192.0.2.1/generate_204", std::nullopt, 30s, true));
      // The stream is created, then started with its headers.
      ASSERT_TRUE(Fake::get().wait_until(
          [&] { return Fake::get().streams.size() > next && !Fake::get().streams[next]->method.empty(); }));
      EXPECT_EQ(isolation_key_of(next), want);
      Fake::get().fail(next, -101);
      ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
      const ProbeOutcome outcome = fut.get();
      EXPECT_FALSE(outcome.ok());
    }
    ++next;
  }
}

TEST_F(Binding, TerminalHandlingRunsOnceAndDestroysTheStreamOnce) {
  auto [conn, index] = opened(*this, first_, adapter());
  Fake::get().canceled(index);
  Fake::get().fail(index, -101);
  Fake::get().succeeded(index);
  EXPECT_EQ(stream(index).destroys, 1);
  // The reader sees the first outcome.
  auto r = run(read_some(conn->inner()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Cronet request was canceled");
  conn.reset();
  EXPECT_EQ(stream(index).cancels, 0);  // a finished stream is not cancelled on drop
}

TEST_F(Binding, ReadsHandChunksOverAndEndOfStreamStays) {
  auto [conn, index] = opened(*this, first_, adapter());
  auto& raw = conn->inner();
  auto fut = start(read_all_small(raw));
  Fake::get().wait_until([&, &index = index] { return stream(index).reading; });
  Fake::get().complete_read(index, "hello");
  Fake::get().wait_until([&, &index = index] { return stream(index).reading; });
  Fake::get().complete_read(index, "");
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "hello");
}

TEST_F(Binding, ACancelledWriteIsReportedByTheNextWrite) {
  auto [conn, index] = opened(*this, first_, adapter());
  auto& raw = conn->inner();
  // The first write's wait is given up; the native write stays in flight.
  EXPECT_TRUE(run(abandoned_write(raw, "first slice", 50ms)));
  auto second = start(write_text(raw, "xy"));
  Fake::get().complete_write(index);
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  auto n = second.get();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, std::string("first slice").size());
  EXPECT_EQ(stream(index).writes.size(), 1u);
}

TEST_F(Binding, ShutdownWaitsForTheWriteThenHalfCloses) {
  auto [conn, index] = opened(*this, first_, adapter());
  auto& raw = conn->inner();
  auto written = start(write_text(raw, "last bytes"));
  Fake::get().wait_until([&, &index = index] { return stream(index).writing; });
  Fake::get().complete_write(index);
  auto r = written.get();
  ASSERT_TRUE(r);
  auto closing = start(shutdown(raw));
  ASSERT_TRUE(Fake::get().wait_until([&, &index = index] { return stream(index).writes.size() == 2; }));
  EXPECT_NE(closing.wait_for(50ms), std::future_status::ready);
  Fake::get().complete_write(index);
  ASSERT_EQ(closing.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(closing.get());
  const auto& s = stream(index);
  EXPECT_EQ(s.writes[1].bytes, "");
  EXPECT_TRUE(s.writes[1].end_of_stream);
  EXPECT_EQ(s.cancels, 0);
}

TEST_F(Binding, ShutdownWithAWriteInFlightWaitsForIt) {
  auto [conn, index] = opened(*this, first_, adapter());
  auto& raw = conn->inner();
  EXPECT_TRUE(run(abandoned_write(raw, "in flight", 20ms)));
  auto closing = start(shutdown(raw));
  EXPECT_NE(closing.wait_for(50ms), std::future_status::ready);
  EXPECT_EQ(stream(index).writes.size(), 1u);  // no end of stream before the data is written
  Fake::get().complete_write(index);
  ASSERT_TRUE(Fake::get().wait_until([&, &index = index] { return stream(index).writes.size() == 2; }));
  Fake::get().complete_write(index);
  ASSERT_EQ(closing.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(closing.get());
  EXPECT_TRUE(stream(index).writes[1].end_of_stream);
}

TEST_F(Binding, OneRetryAfterAFailedLivenessPing) {
  test_support::LogCapture logs;
  auto a = adapter();
  auto fut = start(open(a, "example.com:443"));
  const std::size_t first = await_stream(0);
  Fake::get().fail(first, -352);
  const std::size_t second = await_stream(1);
  Fake::get().respond(second, {{":STATUS", "+200"}});
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  EXPECT_EQ(logs.with_message("Naive Cronet H2 liveness PING failed; retrying on a fresh session").size(), 1u);

  auto again = start(open(a, "example.com:443"));
  const std::size_t third = await_stream(2);
  Fake::get().fail(third, -352);
  const std::size_t fourth = await_stream(3);
  Fake::get().fail(fourth, -352);
  ASSERT_EQ(again.wait_for(20s), std::future_status::ready);
  auto r = again.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Proxy error: naive Cronet CONNECT: Cronet request failed with net error -352");
  EXPECT_EQ(stream_count(), first_ + 4);
}

TEST_F(Binding, RefusedAnswers) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string error;
  };
  const Case cases[] = {
      {{{":status", "407"}}, QuarnError::proxy_auth_failed().to_string()},
      {{{":status", "503"}}, QuarnError::http_connect_failed(503).to_string()},
      {{{":status", "abc"}}, "Proxy error: naive Cronet CONNECT response has no :status"},
      {{{"server", "x"}}, "Proxy error: naive Cronet CONNECT response has no :status"},
  };
  auto a = adapter();
  std::size_t n = 0;
  for (const auto& c : cases) {
    auto fut = start(open(a, "example.com:443"));
    const std::size_t i = await_stream(n++);
    Fake::get().respond(i, c.headers);
    ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
    auto r = fut.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_TRUE(Fake::get().wait_until([&] { return stream(i).destroys == 1; }));
  }
}

TEST_F(Binding, TheConnectWaitIsBoundedByTheDialTimeout) {
  RuntimeTuning tuning;
  tuning.dial_timeout = std::chrono::milliseconds(200);
  configure_runtime_tuning(tuning);
  auto fut = start(open(adapter(), "example.com:443"));
  const std::size_t i = await_stream(0);
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  auto r = fut.get();
  configure_runtime_tuning(RuntimeTuning{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Proxy error: naive Cronet CONNECT: timed out after 200 ms");
  EXPECT_TRUE(Fake::get().wait_until([&] { return stream(i).cancels == 1 && stream(i).destroys == 1; }));
}

TEST_F(Binding, StartFailureDestroysTheStream) {
  Fake::get().inspect([] { Fake::get().next_start_result = -1; });
  auto fut = start(open(adapter(), "example.com:443"));
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Proxy error: naive Cronet CONNECT: Cronet stream start failed with result -1");
  EXPECT_EQ(stream(first_).destroys, 1);
}

TEST_F(Binding, EqualWindowsShareOneEngine) {
  auto a = run(Engine::shared(1 << 20));
  auto b = run(Engine::shared(1 << 20));
  auto c = run(Engine::shared(65535));
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(*a == *b);
  EXPECT_FALSE(*a == *c);
  EXPECT_EQ(Engine::experimental_options(65535),
            "{\"HTTP2Options\":{\"initial_window_size\":32767,\"session_max_recv_window_size\":65535},"
            "\"HostResolverRules\":{\"host_resolver_rules\":\"MAP * 127.0.0.1\"},"
            "\"QUIC\":{\"initial_session_recv_window_size\":134217728,\"initial_stream_recv_window_size\":67108864},"
            "\"SocketPoolOptions\":{\"max_sockets_per_group\":2040,\"max_sockets_per_pool\":2048,"
            "\"max_sockets_per_proxy_chain\":2048}}");
  // Many first requests at once create one engine.
  int before = 0;
  Fake::get().inspect([&] { before = Fake::get().engines_created; });
  std::vector<std::future<Result<Engine, CronetError>>> many;
  for (int i = 0; i < 8; ++i) many.push_back(start(Engine::shared(1 << 21)));
  for (auto& f : many) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
  int after = 0;
  Fake::get().inspect([&] { after = Fake::get().engines_created; });
  EXPECT_EQ(after, before + 1);
}

TEST_F(Binding, TwoIdleReleasesWithin50MsMakeOneCleanup) {
  auto a = adapter(1 << 22);
  EXPECT_EQ(a->release_idle_connections(), 0u);  // no route yet
  auto [conn, index] = opened(*this, first_, a);
  const std::string url = stream(index).url;
  std::size_t before = 0;
  Fake::get().inspect([&] { before = Fake::get().idle_cleanups.size(); });
  test_support::LogCapture logs;
  EXPECT_EQ(a->release_idle_connections(), 1u);
  EXPECT_EQ(a->release_idle_connections(), 0u);
  ASSERT_TRUE(Fake::get().wait_until([&] { return Fake::get().idle_cleanups.size() == before + 1; }));
  EXPECT_EQ(Fake::get().idle_cleanups.back(), url);
  // Once that cleanup has finished, a new release schedules again.
  // (The completion is logged on the runtime after the fake answered.)
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (logs.with_message("completed coalesced idle Cronet HTTP/2 cleanup").empty() &&
         std::chrono::steady_clock::now() < deadline) {
    Fake::get().wait_until([] { return false; }, 1s);
  }
  ASSERT_FALSE(logs.with_message("completed coalesced idle Cronet HTTP/2 cleanup").empty());
  EXPECT_EQ(a->release_idle_connections(), 1u);
  ASSERT_TRUE(Fake::get().wait_until([&] { return Fake::get().idle_cleanups.size() == before + 2; }));
}

TEST_F(Binding, ExtraHeaderValuesBeyondVisibleAsciiAreRefusedAtConstruction) {
  NaiveOptions o = cronet_options();
  o.headers = {{"X-Note", "caf\xc3\xa9"}};
  auto r = NaiveAdapter::create(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "naive: invalid value for header 'x-note': engine=chrome sends only tab and visible ASCII (0x20 to 0x7E)");
  o.engine = NaiveEngine::Native;
  EXPECT_TRUE(NaiveAdapter::create(o));
}

TEST(BindingTexts, ErrorsAndFailureDescriptions) {
  EXPECT_EQ(CronetError::net(-352).display(), "Cronet request failed with net error -352");
  EXPECT_EQ(CronetError::null("stream engine").display(), "Cronet returned a null stream engine");
  EXPECT_EQ(CronetError::config("x").debug(), "Config(\"x\")");
  EXPECT_EQ(CronetError::canceled().debug(), "Canceled");
  EXPECT_EQ(CronetError::route_exhausted().display(), "Cronet request route ports are exhausted");
  struct Case {
    std::optional<std::string> via;
    std::string negotiated;
    int net_error;
    std::string text;
  };
  const Case cases[] = {
      {std::nullopt, "h2", -352,
       "Cronet bidirectional stream failed from 192.0.2.1:443 (via H2) to example.com:443 | ERR_HTTP2_PING_FAILED | "
       "net_error=-352"},
      {"192.0.2.1", "h3-29", -101,
       "Cronet bidirectional stream failed from 192.0.2.1:443 (192.0.2.1, via H3) to example.com:443 | "
       "ERR_CONNECTION_RESET | net_error=-101"},
      {std::nullopt, "http/1.1", -2,
       "Cronet bidirectional stream failed from 192.0.2.1:443 (via HTTP/1.1) to example.com:443 | UNKNOWN_NET_ERROR | "
       "net_error=-2"},
      {std::nullopt, "", -104,
       "Cronet bidirectional stream failed from 192.0.2.1:443 (via H2) to example.com:443 | ERR_CONNECTION_FAILED | "
       "net_error=-104"},
  };
  auto engine = run(Engine::shared(3 << 20));
  ASSERT_TRUE(engine);
  for (const auto& c : cases) {
    StreamState state(StreamLabel{"192.0.2.1:443", "example.com:443", "H2", c.via}, *engine);
    EXPECT_EQ(format_stream_failure(state, c.negotiated, c.net_error), c.text);
  }
  EXPECT_EQ(parse_status("+200"), 200);
  EXPECT_EQ(parse_status("65536"), std::nullopt);
  EXPECT_EQ(parse_status("+"), std::nullopt);
  EXPECT_EQ(parse_status("-1"), std::nullopt);
}

TEST(BindingBuffers, ReadBufferPools) {
  auto engine = run(Engine::shared(5 << 20));
  ASSERT_TRUE(engine);
  auto& e = **engine;
  for (int i = 0; i < 9; ++i) e.release_read_buffer(ReadBuffer{std::make_unique<char[]>(kLargeReadBuffer), kLargeReadBuffer});
  EXPECT_EQ(e.pooled_read_buffers(kLargeReadBuffer), 8u);
  e.release_read_buffer(ReadBuffer{std::make_unique<char[]>(4096), 4096});
  e.release_read_buffer(ReadBuffer{});
  EXPECT_EQ(e.pooled_read_buffers(kSmallReadBuffer), 0u);
}

// Uses up every fresh route port: ended routes' ports come back.
TEST(ZRoutes, SixtyThousandRoutesCreatedAndDroppedKeepWorking) {
  set_route_port_quarantine(0ms);
  for (int i = 0; i < 60000; ++i) {
    auto route = RequestRoute::create("proxy.example", RequestRoute::direct("127.0.0.1", 9), std::nullopt, nullptr);
    ASSERT_TRUE(route) << i << ": " << route.error().display();
    ASSERT_TRUE(request_route(route->port()));
  }
  EXPECT_EQ(RequestRoute::create("", nullptr, std::nullopt, nullptr).error().display(),
            "Cronet configuration: server_name must not be empty");
  EXPECT_EQ(RequestRoute::create("a b", nullptr, std::nullopt, nullptr).error().display(),
            "Cronet configuration: server_name must not contain whitespace");
  EXPECT_TRUE(RequestRoute::create("a\vb", nullptr, std::nullopt, nullptr));
  auto v6 = RequestRoute::create("2001:db8::1", nullptr, std::nullopt, nullptr);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->url(), fmt::format("https://[2001:db8::1]:{}/", v6->port()));
}

TEST(Routes, DroppedRouteDialsFailAndUdpDialerNeedsATarget) {
  auto route = RequestRoute::create("proxy.example", RequestRoute::direct("127.0.0.1", 9), std::nullopt, nullptr);
  ASSERT_TRUE(route);
  const std::uint16_t port = route->port();
  char ip[46] = {};
  std::uint16_t local_port = 0;
  EXPECT_EQ(request_route_udp_dialer(nullptr, "127.0.0.1", port, ip, &local_port), -104);
  auto with_udp =
      RequestRoute::create("proxy.example", nullptr, SocketAddr(*IpAddr::parse("::1"), 53), nullptr);
  ASSERT_TRUE(with_udp);
  const int fd = request_route_udp_dialer(nullptr, "127.0.0.1", with_udp->port(), ip, &local_port);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(std::string(ip), "::1");
  EXPECT_NE(local_port, 0);
  route = unexpected(CronetError::canceled());  // the last handle goes
  EXPECT_FALSE(request_route(port));
  EXPECT_EQ(run(dial_route("127.0.0.1", port)), -104);
  // A refusing peer: port 9 on loopback has no listener.
  auto refused = RequestRoute::create("proxy.example", RequestRoute::direct("127.0.0.1", 9), std::nullopt, nullptr);
  ASSERT_TRUE(refused);
  EXPECT_EQ(run(dial_route("127.0.0.1", refused->port())), -102);
}

}  // namespace
}  // namespace quarn::cronet
