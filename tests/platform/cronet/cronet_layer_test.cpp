// The Cronet-API layer against real peers, through the C client of
// conformance.c: nghttpx in front of squid (with a socat echo behind) and
// the padding-aware Python Naive server. Checks callback order and thread,
// one terminal callback with the stream destroyed inside it, what the dialer
// is asked, isolation keys, idle-session closing, the liveness PING and the
// refusal of a bad isolation key; and, with "-force-quic", the same over
// HTTP/3 against the Go Naive server (naive_h3_server.go), REALITY on QUIC
// included.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "common/dial.h"
#include "common/resolver.h"
#include "platform/cronet/layer.h"
#include "transport/reality_registry.h"
#include "tests/platform/cronet/conformance.h"
#include "tests/proxy/naive_peers.h"
#include "tests/support/log_capture.h"
#include "tests/support/required_peer.h"
#include "tests/support/wait.h"
#include "tests/transport/test_pki.h"

namespace quarn::proxy_test {
namespace {

const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

constexpr const char* kRules = R"({"HostResolverRules":{"host_resolver_rules":"MAP * 127.0.0.1"}})";
constexpr const char* kUrl = "https://localhost:10000/";
constexpr int kWaitMs = 10000;

struct Engine {
  explicit Engine(std::vector<int> ports) {
    cronet_layer::set_additional_roots({transport::testing::TestPki::get().root.der});
    cc_dialer_init(&dialer, ports.data(), static_cast<int>(ports.size()));
    engine = cc_engine_start(&dialer, kRules);
  }
  ~Engine() {
    if (engine != nullptr) {
      EXPECT_EQ(Cronet_Engine_Shutdown(engine), Cronet_RESULT_SUCCESS);
      Cronet_Engine_Destroy(engine);
    }
  }
  cc_dialer dialer{};
  Cronet_EnginePtr engine = nullptr;
};

struct Stream {
  Stream() { cc_stream_init(&s); }
  ~Stream() { cc_stream_dispose(&s); }
  std::string events() {
    pthread_mutex_lock(&s.mutex);
    std::string e(s.events, static_cast<std::size_t>(s.event_count));
    pthread_mutex_unlock(&s.mutex);
    return e;
  }
  std::string data() {
    pthread_mutex_lock(&s.mutex);
    std::string d(s.data, static_cast<std::size_t>(s.data_len));
    pthread_mutex_unlock(&s.mutex);
    return d;
  }
  cc_stream s{};
};

std::string authority(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Echoes `text` through an open stream.
void echo(Stream& st, const std::string& text) {
  const int writes = cc_count(&st.s, 'w');
  ASSERT_EQ(cc_write(&st.s, text.data(), static_cast<int>(text.size()), 0), 1);
  ASSERT_TRUE(cc_wait(&st.s, 'w', writes + 1, kWaitMs)) << st.events();
  while (st.data().size() < text.size()) {
    const int reads = cc_count(&st.s, 'r');
    ASSERT_EQ(cc_read(&st.s), 1);
    ASSERT_TRUE(cc_wait(&st.s, 'r', reads + 1, kWaitMs)) << st.events();
  }
}

TEST(CronetLayer, CallbackOrderThreadAndOneTerminalCallback) {
  QUARN_REQUIRE_PROGRAM("/usr/sbin/nghttpx");
  QUARN_REQUIRE_PROGRAM("/usr/sbin/squid");
  QUARN_REQUIRE_PROGRAM("/usr/bin/socat");
  SocatTcpEcho echo_peer;
  NghttpxSquid proxy(echo_peer.port(), false);
  Engine e({proxy.port()});
  ASSERT_NE(e.engine, nullptr);
  EXPECT_STREQ(Cronet_Engine_GetVersionString(e.engine), std::string(cronet_layer::kVersion).c_str());

  Stream st;
  ASSERT_EQ(cc_stream_open(&st.s, e.engine, kUrl, authority(echo_peer.port()).c_str(), nullptr, 0), 0);
  ASSERT_TRUE(cc_wait(&st.s, 'H', 1, kWaitMs)) << st.events();
  EXPECT_STREQ(st.s.status, "200");
  // The dialer is asked for the mapped address and the URL's port.
  EXPECT_EQ(cc_dialer_calls(&e.dialer), 1);
  EXPECT_STREQ(e.dialer.last_host, "127.0.0.1");
  EXPECT_EQ(e.dialer.last_port, 10000u);
  ASSERT_NO_FATAL_FAILURE(echo(st, "hello through the layer"));
  EXPECT_EQ(st.data(), "hello through the layer");

  st.s.destroy_in_terminal = 1;
  cc_cancel(&st.s);
  ASSERT_TRUE(cc_wait(&st.s, 'C', 1, kWaitMs));
  // Destroyed inside its only terminal callback.
  EXPECT_EQ(st.s.terminal_count, 1);
  EXPECT_EQ(st.events().substr(0, 2), "RH");
  EXPECT_EQ(st.events().back(), 'C');
  EXPECT_EQ(st.s.wrong_thread, 0);
}

TEST(CronetLayer, HalfCloseEndsTheRequestBodyAndKeepsTheAnswer) {
  QUARN_REQUIRE_PROGRAM("/usr/bin/python3");
  QUARN_REQUIRE_PYTHON_MODULE("h2");
  QUARN_REQUIRE_PROGRAM("/usr/bin/socat");
  SocatTcpEcho echo_peer;
  // The Python server passes the end of the request body on to the echo,
  // which then ends too.
  NaivePythonPeer server("-");
  Engine e({server.port()});
  Stream st;
  ASSERT_EQ(cc_stream_open(&st.s, e.engine, kUrl, authority(echo_peer.port()).c_str(), nullptr, 0), 0);
  ASSERT_TRUE(cc_wait(&st.s, 'H', 1, kWaitMs)) << st.events();
  // The last write ends the request body; the echo's answer still arrives
  // and then the end of the response, and the stream succeeds. (The server
  // pads its first frames: the text is one padded frame.)
  const std::string text = "last words";
  const std::string frame = std::string("\x00\x0a\x00", 3) + text;
  ASSERT_EQ(cc_write(&st.s, frame.data(), static_cast<int>(frame.size()), 1), 1);
  ASSERT_TRUE(cc_wait(&st.s, 'w', 1, kWaitMs));
  EXPECT_EQ(cc_write(&st.s, "x", 1, 0), 0);
  auto settled = [&] { return cc_count(&st.s, 'S') + cc_count(&st.s, 'F') > 0; };
  while (!settled()) {
    const int done = cc_count(&st.s, 'r') + cc_count(&st.s, 'e');
    if (cc_read(&st.s) != 1) break;
    ASSERT_TRUE(test_support::wait_until(
        [&] { return settled() || cc_count(&st.s, 'r') + cc_count(&st.s, 'e') > done; }))
        << st.events();
  }
  ASSERT_TRUE(cc_wait(&st.s, 'S', 1, kWaitMs)) << st.events();
  EXPECT_NE(st.data().find(text), std::string::npos);
  EXPECT_EQ(st.s.terminal_count, 1);
  EXPECT_EQ(st.s.wrong_thread, 0);
}

TEST(CronetLayer, IsolationKeysSeparateSessionsAndCloseIdleTakesOnlyTheIdleOne) {
  QUARN_REQUIRE_PROGRAM("/usr/sbin/nghttpx");
  QUARN_REQUIRE_PROGRAM("/usr/sbin/squid");
  QUARN_REQUIRE_PROGRAM("/usr/bin/socat");
  SocatTcpEcho echo_peer;
  NghttpxSquid proxy(echo_peer.port(), false);
  Engine e({proxy.port()});
  const std::string target = authority(echo_peer.port());
  Stream a, b, c;
  ASSERT_EQ(cc_stream_open(&a.s, e.engine, kUrl, target.c_str(), "https://pool-1:443", 0), 0);
  ASSERT_TRUE(cc_wait(&a.s, 'H', 1, kWaitMs)) << a.events();
  ASSERT_EQ(cc_stream_open(&b.s, e.engine, kUrl, target.c_str(), "https://pool-2:443", 0), 0);
  ASSERT_TRUE(cc_wait(&b.s, 'H', 1, kWaitMs)) << b.events();
  ASSERT_EQ(cc_stream_open(&c.s, e.engine, kUrl, target.c_str(), "https://pool-1:443", 0), 0);
  ASSERT_TRUE(cc_wait(&c.s, 'H', 1, kWaitMs)) << c.events();
  // Two keys, two connections; the third stream shares the first's.
  EXPECT_EQ(cc_dialer_calls(&e.dialer), 2);
  ASSERT_NO_FATAL_FAILURE(echo(c, "on the shared session"));

  cc_cancel(&a.s);
  cc_cancel(&c.s);
  ASSERT_TRUE(cc_wait(&a.s, 'C', 1, kWaitMs));
  ASSERT_TRUE(cc_wait(&c.s, 'C', 1, kWaitMs));
  // pool-1's session is idle, pool-2's carries b.
  EXPECT_EQ(cc_close_idle(e.engine, "https://localhost:10000", kWaitMs), 1);
  EXPECT_EQ(cc_close_idle(e.engine, "https://localhost:10000/", kWaitMs), 0);
  // Another port of the same host has no session.
  EXPECT_EQ(cc_close_idle(e.engine, "https://localhost/", kWaitMs), 0);
  ASSERT_NO_FATAL_FAILURE(echo(b, "still open"));
  EXPECT_EQ(cc_close_idle(e.engine, "not a url", kWaitMs), CRONET_NET_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(cc_close_idle(e.engine, nullptr, kWaitMs), CRONET_NET_ERR_INVALID_ARGUMENT);
}

// One padded frame (no padding) around `text`: the servers here pad the
// first frame of each direction (padding count 1).
std::string padded(const std::string& text) {
  std::string frame(3, '\0');
  frame[0] = static_cast<char>(text.size() >> 8);
  frame[1] = static_cast<char>(text.size() & 0xFF);
  return frame + text;
}

// The payload of the leading padded frame of `data` and what follows it
// unframed; nullopt while the frame is incomplete.
std::optional<std::string> unpadded(const std::string& data) {
  if (data.size() < 3) return std::nullopt;
  const std::size_t len = (static_cast<unsigned char>(data[0]) << 8) | static_cast<unsigned char>(data[1]);
  const std::size_t pad = static_cast<unsigned char>(data[2]);
  if (data.size() < 3 + len + pad) return std::nullopt;
  return data.substr(3, len) + data.substr(3 + len + pad);
}

// Reads until the unframed answer holds `want` bytes.
void read_answer(Stream& st, std::size_t want) {
  auto enough = [&] {
    auto plain = unpadded(st.data());
    return plain && plain->size() >= want;
  };
  while (!enough()) {
    const int reads = cc_count(&st.s, 'r');
    ASSERT_EQ(cc_read(&st.s), 1) << st.events();
    ASSERT_TRUE(cc_wait(&st.s, 'r', reads + 1, kWaitMs)) << st.events();
  }
}

TEST(CronetLayer, ForcedQuicCarriesStreamsOverHttp3) {
  QUARN_REQUIRE_PROGRAM(QUARN_NAIVE_H3_SERVER);
  QUARN_REQUIRE_PROGRAM("/usr/bin/socat");
  SocatTcpEcho echo_peer;
  NaiveH3Server server("1");
  Engine e({server.port()});
  const std::string target = authority(echo_peer.port());

  Stream a;
  ASSERT_EQ(cc_stream_open(&a.s, e.engine, kUrl, target.c_str(), nullptr, 1), 0);
  ASSERT_TRUE(cc_wait(&a.s, 'H', 1, kWaitMs)) << a.events();
  EXPECT_STREQ(a.s.status, "200");
  EXPECT_STREQ(a.s.protocol, "h3");
  // The UDP dialer is asked for the mapped address and the URL's port; no
  // TCP connection is made.
  EXPECT_EQ(cc_dialer_udp_calls(&e.dialer), 1);
  EXPECT_EQ(cc_dialer_calls(&e.dialer), 0);
  EXPECT_STREQ(e.dialer.last_udp_host, "127.0.0.1");
  EXPECT_EQ(e.dialer.last_udp_port, 10000u);
  // (A write's buffer stays valid until its completion.)
  const std::string first = "over HTTP/3";
  const std::string first_frame = padded(first);
  ASSERT_EQ(cc_write(&a.s, first_frame.data(), static_cast<int>(first_frame.size()), 0), 1);
  ASSERT_TRUE(cc_wait(&a.s, 'w', 1, kWaitMs)) << a.events();
  ASSERT_NO_FATAL_FAILURE(read_answer(a, first.size()));
  EXPECT_EQ(*unpadded(a.data()), first);
  // After the first frame the bytes pass unframed, a large write included.
  const std::string bulk(60000, 'q');
  ASSERT_EQ(cc_write(&a.s, bulk.data(), static_cast<int>(bulk.size()), 0), 1);
  ASSERT_TRUE(cc_wait(&a.s, 'w', 2, kWaitMs)) << a.events();
  ASSERT_NO_FATAL_FAILURE(read_answer(a, first.size() + bulk.size()));
  EXPECT_EQ(*unpadded(a.data()), first + bulk);

  // A second stream shares the QUIC connection; another isolation key
  // gets its own.
  Stream b, c;
  ASSERT_EQ(cc_stream_open(&b.s, e.engine, kUrl, target.c_str(), nullptr, 1), 0);
  ASSERT_TRUE(cc_wait(&b.s, 'H', 1, kWaitMs)) << b.events();
  EXPECT_EQ(cc_dialer_udp_calls(&e.dialer), 1);
  ASSERT_EQ(cc_stream_open(&c.s, e.engine, kUrl, target.c_str(), "https://pool-2:443", 1), 0);
  ASSERT_TRUE(cc_wait(&c.s, 'H', 1, kWaitMs)) << c.events();
  EXPECT_EQ(cc_dialer_udp_calls(&e.dialer), 2);
  EXPECT_EQ(server.lines("handshake "), 2u) << server.log();
  // Closing idle sessions leaves HTTP/3 ones alone.
  cc_cancel(&b.s);
  ASSERT_TRUE(cc_wait(&b.s, 'C', 1, kWaitMs));
  EXPECT_EQ(cc_close_idle(e.engine, kUrl, kWaitMs), 0);

  // The last write ends the request body: the echo ends, then the response,
  // and the stream succeeds, destroyed inside its one terminal callback.
  const std::string last = "last words";
  const std::string last_frame = padded(last);
  c.s.destroy_in_terminal = 1;
  ASSERT_EQ(cc_write(&c.s, last_frame.data(), static_cast<int>(last_frame.size()), 1), 1);
  ASSERT_TRUE(cc_wait(&c.s, 'w', 1, kWaitMs)) << c.events();
  EXPECT_EQ(cc_write(&c.s, "x", 1, 0), 0);
  auto settled = [&] { return cc_count(&c.s, 'S') + cc_count(&c.s, 'F') > 0; };
  while (!settled()) {
    const int done = cc_count(&c.s, 'r') + cc_count(&c.s, 'e');
    if (cc_read(&c.s) != 1) break;
    ASSERT_TRUE(test_support::wait_until(
        [&] { return settled() || cc_count(&c.s, 'r') + cc_count(&c.s, 'e') > done; }))
        << c.events();
  }
  ASSERT_TRUE(cc_wait(&c.s, 'S', 1, kWaitMs)) << c.events();
  EXPECT_EQ(*unpadded(c.data()), last);
  EXPECT_EQ(c.s.terminal_count, 1);
  for (Stream* st : {&a, &b, &c}) EXPECT_EQ(st->s.wrong_thread, 0);
}

TEST(CronetLayer, ForcedQuicWithoutUdpPeerFails) {
  Engine e({0});
  Stream st;
  ASSERT_EQ(cc_stream_open(&st.s, e.engine, kUrl, "127.0.0.1:1", nullptr, 1), 0);
  ASSERT_TRUE(cc_wait(&st.s, 'F', 1, kWaitMs)) << st.events();
  // The UDP dialer's refusal is the stream's error.
  EXPECT_EQ(st.s.net_error, CRONET_NET_ERR_CONNECTION_FAILED);
  EXPECT_EQ(cc_dialer_udp_calls(&e.dialer), 1);
}

// A REALITY registration for the server name makes QUIC connections
// REALITY ones too: a server with an ordinary certificate fails the check,
// the handshake ends (alert 42) and no request reaches the server.
TEST(CronetLayer, RealityOnQuicRefusesAnOrdinaryServer) {
  QUARN_REQUIRE_PROGRAM(QUARN_NAIVE_H3_SERVER);
  NaiveH3Server server("-");
  std::array<std::uint8_t, 32> key{};
  key.fill(0x42);
  const std::uint32_t version = cronet::kCronetRealityClientVersion;
  ASSERT_EQ(cronet::set_reality_config_for_server_name("localhost", key.data(), nullptr, 0, &version), 1);
  Engine e({server.port()});
  test_support::LogCapture logs;
  Stream st;
  ASSERT_EQ(cc_stream_open(&st.s, e.engine, kUrl, "127.0.0.1:1", nullptr, 1), 0);
  ASSERT_TRUE(cc_wait(&st.s, 'F', 1, kWaitMs)) << st.events();
  EXPECT_EQ(st.s.net_error, CRONET_NET_ERR_QUIC_PROTOCOL_ERROR);
  // The check failed on our side (which then sends alert 42), not the
  // server's.
  const auto failed = logs.starting_with("QUIC to \"localhost\":10000 failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].message.find("REALITY verification failed"), std::string::npos) << failed[0].message;
  ASSERT_EQ(cronet::set_reality_config_for_server_name("localhost", nullptr, nullptr, 0, nullptr), 1);
  EXPECT_EQ(server.lines("connect "), 0u) << server.log();
  // Without the registration the same server is trusted.
  Stream ok;
  ASSERT_EQ(cc_stream_open(&ok.s, e.engine, kUrl, "127.0.0.1:1", "https://pool-9:443", 1), 0);
  ASSERT_TRUE(cc_wait(&ok.s, 'H', 1, kWaitMs)) << ok.events();
  // (Its target refuses: the server's answer.)
  EXPECT_STREQ(ok.s.status, "502");
}

// Answers a fixed list of addresses for "localhost" (and no other name).
class FixedAnswer final : public HostResolver {
 public:
  explicit FixedAnswer(std::vector<IpAddr> answer) : answer_(std::move(answer)) {}
  Task<IoResult<IpAddr>> resolve(std::string host) override {
    auto all = co_await resolve_all(std::move(host));
    if (!all) co_return unexpected(all.error());
    co_return all->front();
  }
  Task<IoResult<std::vector<IpAddr>>> resolve_all(std::string host) override {
    if (host != "localhost") co_return unexpected(IoError(IoErrorKind::NotFound, "no such name"));
    co_return answer_;
  }
  void preload(std::string_view, std::vector<IpAddr>, Duration) override {}

 private:
  std::vector<IpAddr> answer_;
};

// Without a resolver rule for it, a name resolves to all its addresses,
// IPv4 ones first, and the connect falls back across them: a dead first
// address costs one failed dial, then the next one carries the stream.
TEST(CronetLayer, NamesResolveToEveryAddressAndTheDialFallsBack) {
  QUARN_REQUIRE_PROGRAM("/usr/bin/python3");
  QUARN_REQUIRE_PYTHON_MODULE("h2");
  QUARN_REQUIRE_PROGRAM("/usr/bin/socat");
  SocatTcpEcho echo_peer;
  NaivePythonPeer server("-");
  set_resolver(std::make_shared<FixedAnswer>(
      std::vector<IpAddr>{*IpAddr::parse("::1"), *IpAddr::parse("127.0.0.2"), *IpAddr::parse("127.0.0.1")}));
  {
    // The dialer refuses its first call (port 0) and connects the second to
    // the server.
    cronet_layer::set_additional_roots({transport::testing::TestPki::get().root.der});
    std::vector<int> ports{0, server.port()};
    cc_dialer dialer{};
    cc_dialer_init(&dialer, ports.data(), static_cast<int>(ports.size()));
    Cronet_EnginePtr engine = cc_engine_start(&dialer, "{}");
    ASSERT_NE(engine, nullptr);
    {
      Stream st;
      ASSERT_EQ(cc_stream_open(&st.s, engine, kUrl, authority(echo_peer.port()).c_str(), nullptr, 0), 0);
      EXPECT_TRUE(cc_wait(&st.s, 'H', 1, kWaitMs)) << st.events();
      EXPECT_EQ(cc_dialer_calls(&dialer), 2);
      // The second address of the name: the IPv4 ones come first.
      EXPECT_STREQ(dialer.last_host, "127.0.0.1");
      EXPECT_EQ(dialer.last_port, 10000u);
      cc_cancel(&st.s);
      EXPECT_TRUE(cc_wait(&st.s, 'C', 1, kWaitMs)) << st.events();
    }
    EXPECT_EQ(Cronet_Engine_Shutdown(engine), Cronet_RESULT_SUCCESS);
    Cronet_Engine_Destroy(engine);
  }
  set_resolver(nullptr);
}

TEST(CronetLayer, BadIsolationKeyFailsTheStart) {
  Engine e({1});
  ASSERT_NE(e.engine, nullptr);
  Stream st;
  EXPECT_EQ(cc_stream_open(&st.s, e.engine, kUrl, "127.0.0.1:1", "not a url", 0), -1);
  EXPECT_EQ(cc_dialer_calls(&e.dialer), 0);
  Stream plain;
  EXPECT_EQ(cc_stream_open(&plain.s, e.engine, "ftp://localhost:10000/", "127.0.0.1:1", nullptr, 0), -1);
}

TEST(CronetLayer, RefusedDialFailsTheStreamWithTheDialersError) {
  Engine e({0});
  Stream st;
  ASSERT_EQ(cc_stream_open(&st.s, e.engine, kUrl, "127.0.0.1:1", nullptr, 0), 0);
  ASSERT_TRUE(cc_wait(&st.s, 'F', 1, kWaitMs)) << st.events();
  EXPECT_EQ(st.s.net_error, CRONET_NET_ERR_CONNECTION_REFUSED);
  EXPECT_EQ(st.events(), "F");
}

// A dial still out when the engine shuts down completes later, on the
// dialer's own thread, with the engine's event loop gone: nothing of the
// engine is touched then (the sanitizers would tell), and the descriptor
// the dialer hands over is closed.
TEST(CronetLayer, ADialCompletingAfterTheEngineStoppedTouchesNothingOfIt) {
  Engine e({-1});
  ASSERT_NE(e.engine, nullptr);
  Stream st;
  ASSERT_EQ(cc_stream_open(&st.s, e.engine, kUrl, "127.0.0.1:1", nullptr, 0), 0);
  ASSERT_TRUE(test_support::wait_until([&] { return cc_dialer_held(&e.dialer) == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(Cronet_Engine_Shutdown(e.engine), Cronet_RESULT_SUCCESS);
  Cronet_Engine_Destroy(e.engine);
  e.engine = nullptr;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  cc_dialer_complete_held(&e.dialer, pair[0]);
  EXPECT_EQ(::fcntl(pair[0], F_GETFD), -1) << "the handed-over descriptor is still open";
  ::close(pair[1]);
}

TEST(CronetLayer, QuietSessionThatIgnoresPingFailsWith352) {
  QUARN_REQUIRE_PROGRAM("/usr/bin/python3");
  QUARN_REQUIRE_PYTHON_MODULE("h2");
  QUARN_REQUIRE_PROGRAM("/usr/bin/socat");
  SocatTcpEcho echo_peer;
  NaivePythonPeer server("-");
  cronet_layer::set_liveness_check(std::chrono::milliseconds(0), std::chrono::milliseconds(500));
  Engine e({server.port()});
  cronet_layer::set_liveness_check(std::chrono::milliseconds(10000), std::chrono::milliseconds(5000));
  const std::string target = authority(echo_peer.port());
  {
    Stream first;
    ASSERT_EQ(cc_stream_open(&first.s, e.engine, kUrl, target.c_str(), nullptr, 0), 0);
    ASSERT_TRUE(cc_wait(&first.s, 'H', 1, kWaitMs)) << first.events();
    cc_cancel(&first.s);
    ASSERT_TRUE(cc_wait(&first.s, 'C', 1, kWaitMs));
  }
  {
    // The session answers its PING: kept.
    Stream second;
    ASSERT_EQ(cc_stream_open(&second.s, e.engine, kUrl, target.c_str(), nullptr, 0), 0);
    ASSERT_TRUE(cc_wait(&second.s, 'H', 1, kWaitMs)) << second.events();
    cc_cancel(&second.s);
    ASSERT_TRUE(cc_wait(&second.s, 'C', 1, kWaitMs));
  }
  EXPECT_EQ(cc_dialer_calls(&e.dialer), 1);
  EXPECT_EQ(server.control("silence-existing"), "ok");
  Stream third;
  ASSERT_EQ(cc_stream_open(&third.s, e.engine, kUrl, target.c_str(), nullptr, 0), 0);
  ASSERT_TRUE(cc_wait(&third.s, 'F', 1, kWaitMs)) << third.events();
  EXPECT_EQ(third.s.net_error, CRONET_NET_ERR_HTTP2_PING_FAILED);
  // The next stream gets a fresh session.
  Stream fourth;
  ASSERT_EQ(cc_stream_open(&fourth.s, e.engine, kUrl, target.c_str(), nullptr, 0), 0);
  ASSERT_TRUE(cc_wait(&fourth.s, 'H', 1, kWaitMs)) << fourth.events();
  EXPECT_EQ(cc_dialer_calls(&e.dialer), 2);
}

TEST(CronetLayer, SetupRefusals) {
  Cronet_EnginePtr engine = Cronet_Engine_Create();
  Cronet_EngineParamsPtr params = Cronet_EngineParams_Create();
  Cronet_EngineParams_experimental_options_set(params, "[1,2]");
  EXPECT_EQ(Cronet_Engine_StartWithParams(engine, params), Cronet_RESULT_ILLEGAL_ARGUMENT);
  EXPECT_EQ(Cronet_Engine_GetStreamEngine(engine), nullptr);
  Cronet_EngineParams_experimental_options_set(
      params, R"({"HostResolverRules":{"host_resolver_rules":"MAP * not-an-address"}})");
  EXPECT_EQ(Cronet_Engine_StartWithParams(engine, params), Cronet_RESULT_ILLEGAL_ARGUMENT);
  EXPECT_EQ(Cronet_Engine_Shutdown(engine), Cronet_RESULT_ILLEGAL_STATE_ENGINE_NOT_STARTED);
  EXPECT_EQ(Cronet_Engine_CloseIdleSpdySessionsForUrlAsync(engine, "https://a:1/",
                                                           [](void*, int32_t) {}, nullptr),
            CRONET_NET_ERR_UNEXPECTED);
  Cronet_EngineParams_experimental_options_set(params, kRules);
  EXPECT_EQ(Cronet_Engine_StartWithParams(engine, params), Cronet_RESULT_SUCCESS);
  EXPECT_EQ(Cronet_Engine_StartWithParams(engine, params), Cronet_RESULT_ILLEGAL_STATE_ENGINE_ALREADY_STARTED);
  Cronet_EngineParams_Destroy(params);
  EXPECT_EQ(Cronet_Engine_Shutdown(engine), Cronet_RESULT_SUCCESS);
  EXPECT_EQ(bidirectional_stream_create(Cronet_Engine_GetStreamEngine(engine), nullptr, nullptr), nullptr);
  Cronet_Engine_Destroy(engine);
}

}  // namespace
}  // namespace quarn::proxy_test
