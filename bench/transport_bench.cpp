// Throughput of one loopback stream through each stream layer: the client
// writes 64 MiB through the layer chain to an in-process peer on its own
// thread (plain sockets and TLS from Asio, Boost.Beast for WebSocket, an
// nghttp2 server session for gRPC, HTTP/2 and XHTTP, raw HTTP/1 heads for
// the disguise and HTTP upgrade), which counts the payload and answers one
// byte once all of it came. Each layer's MB/s is printed with its ratio to
// plain loopback TCP measured first in the same run. Last, the Naive
// outbound: 64 MiB through one tunnel and through 16 tunnels sharing one
// HTTP/2 session (the same nghttp2 server session answering CONNECT),
// each with its ratio to the plain TLS stream of the same run, and the 16
// tunnels' also to the one tunnel's; then the same two on the Cronet engine
// (`engine: chrome`, the Cronet binding on the Cronet-API layer) with their
// ratios to the native engine's figures; and the Cronet engine over HTTP/3
// (`transport: h3`), one and 16 tunnels through the Go Naive server
// (tests/proxy/naive_h3_server.go) relaying each tunnel to an in-process
// TCP sink, with their ratios to the Cronet engine's HTTP/2 figures (the
// native engine has no HTTP/3; the relay's extra TCP hop and the Go
// server's own speed are part of these figures).

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/ssl.hpp>
// The engine builds Asio separately (common/asio_impl.cpp) without its TLS
// part; the peers here are its only users.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "bench/tcp_peer.h"
#include "common/dial.h"
#include "cronet/naive_cronet.h"
#include "platform/cronet/layer.h"
#include "common/strand.h"
#include "proxy/naive.h"
#include "tests/support/peer_process.h"
#include "tests/support/run_task.h"
#include "tests/transport/test_pki.h"
#include "transport/grpc_layer.h"
#include "transport/http_disguise.h"
#include "transport/http_upgrade.h"
#include "transport/socket_conn.h"
#include "transport/transport.h"
#include "transport/ws_layer.h"
#include "transport/xhttp.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace quarn;
using namespace quarn::transport;
using tcp = asio::ip::tcp;

constexpr std::size_t kTotal = 64u << 20;
constexpr std::size_t kChunk = 64u << 10;

// ---- Peers ------------------------------------------------------------------------------------

// Counts payload bytes; true once all came.
struct Tally {
  std::size_t got = 0;
  std::size_t total = kTotal;
  bool add(std::size_t n) {
    got += n;
    return got >= total;
  }
};

// Reads until the client goes, so that the answer is not cut off by a reset.
template <class S>
void wait_for_close(S& s) {
  std::uint8_t buf[4096];
  boost::system::error_code ec;
  while (!ec) s.read_some(asio::buffer(buf), ec);
}

template <class S>
void sink_raw(S& s, std::size_t already, std::size_t total = kTotal) {
  Tally t{0, total};
  std::vector<std::uint8_t> buf(1 << 16);
  bool done = t.add(already);
  while (!done) {
    boost::system::error_code ec;
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) return;
    done = t.add(n);
  }
  asio::write(s, asio::buffer("k", 1));
  wait_for_close(s);
}

// Reads an HTTP/1 request head; returns the bytes after it.
template <class S>
std::size_t read_head(S& s) {
  std::string in;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const std::size_t n = s.read_some(asio::buffer(buf));
    in.append(buf.data(), n);
    if (const auto end = in.find("\r\n\r\n"); end != std::string::npos) return in.size() - end - 4;
  }
}

template <class S>
void sink_disguise(S& s) {
  std::size_t already = read_head(s);
  Tally t;
  std::vector<std::uint8_t> buf(1 << 16);
  bool done = t.add(already);
  while (!done) done = t.add(s.read_some(asio::buffer(buf)));
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\nk";
  asio::write(s, asio::buffer(reply));
  wait_for_close(s);
}

template <class S>
void sink_upgrade(S& s) {
  const std::size_t already = read_head(s);
  const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  asio::write(s, asio::buffer(reply));
  sink_raw(s, already);
}

template <class S>
void sink_websocket(S& s) {
  beast::websocket::stream<S&> ws(s);
  ws.read_message_max(8u << 20);
  ws.accept();
  Tally t;
  beast::flat_buffer buf;
  bool done = false;
  while (!done) {
    buf.clear();
    done = t.add(ws.read(buf));
  }
  ws.binary(true);
  ws.write(asio::buffer("k", 1));
  boost::system::error_code ec;
  while (!ec) {
    buf.clear();
    ws.read(buf, ec);
  }
}

// An HTTP/2 server session: every request is answered 200 at once (a
// numbered XHTTP packet once its body came); request bodies are counted
// (gRPC: their gun payload); the answer goes on the download stream (an
// XHTTP GET) or else on the stream that carried the bytes. As a Naive
// server (`per_tunnel` set) each CONNECT stream is counted on its own and
// answered, in one padded frame, once `per_tunnel` bytes came on it.
class H2Peer {
 public:
  explicit H2Peer(bool gun, std::size_t per_tunnel = 0) : gun_(gun), per_tunnel_(per_tunnel) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, &H2Peer::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Peer::on_frame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Peer::on_data);
    nghttp2_session_server_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1u << 24},
                                               {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 1u << 14}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 1 << 28);
  }
  ~H2Peer() { nghttp2_session_del(session_); }

  template <class S>
  void serve(S& s) {
    std::vector<std::uint8_t> buf(1 << 16);
    for (;;) {
      for (;;) {
        const std::uint8_t* out = nullptr;
        const auto n = nghttp2_session_mem_send(session_, &out);
        if (n <= 0) break;
        asio::write(s, asio::buffer(out, static_cast<std::size_t>(n)));
      }
      boost::system::error_code ec;
      const std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) return;
      if (nghttp2_session_mem_recv(session_, buf.data(), n) < 0) return;
    }
  }

 private:
  struct Request {
    std::string method, path;
  };

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* self = static_cast<H2Peer*>(user);
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string v(reinterpret_cast<const char*>(value), valuelen);
    Request& r = self->requests_[frame->hd.stream_id];
    if (n == ":method") r.method = v;
    if (n == ":path") r.path = v;
    return 0;
  }

  static bool is_packet(const Request& r) {
    // /x/<session>/<seq>
    return r.method == "POST" && std::count(r.path.begin(), r.path.end(), '/') >= 3;
  }

  void respond(std::int32_t id, bool end) {
    const nghttp2_nv status{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(":status")),
                            const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("200")), 7, 3,
                            NGHTTP2_NV_FLAG_NONE};
    nghttp2_submit_headers(session_, end ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, id, nullptr, &status, 1,
                           nullptr);
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Peer*>(user);
    const std::int32_t id = frame->hd.stream_id;
    auto it = self->requests_.find(id);
    if (it == self->requests_.end()) return 0;
    const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS) {
      if (it->second.method == "GET") self->download_ = id;
      if (!is_packet(it->second)) self->respond(id, false);
    }
    if (ends && is_packet(it->second)) self->respond(id, true);
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                     void* user) {
    auto* self = static_cast<H2Peer*>(user);
    std::size_t payload = len;
    if (self->gun_) {
      payload = 0;
      ConstByteSpan in(data, len);
      while (!in.empty()) {
        const auto st = self->decoder_.step(in, in.size());
        if (st.failed) return NGHTTP2_ERR_CALLBACK_FAILURE;
        payload += st.payload.size();
        in = in.subspan(st.consumed);
      }
    }
    if (self->per_tunnel_ != 0) {
      std::size_t& got = self->tunnels_[id];
      const bool was_short = got < self->per_tunnel_;
      got += payload;
      if (was_short && got >= self->per_tunnel_) self->answer(id);
      return 0;
    }
    if (!self->answered_ && self->tally_.add(payload)) {
      self->answered_ = true;
      self->answer(self->download_ != 0 ? self->download_ : id);
    }
    return 0;
  }

  void answer(std::int32_t id) {
    answer_.clear();
    // Naive: the first read of a tunnel is a padded frame.
    if (per_tunnel_ != 0) answer_ = {0x00, 0x01, 0x00};
    if (gun_) {
      std::uint8_t head[gun::kMaxHead];
      answer_.assign(head, head + gun::encode_head(1, head));
    }
    answer_.push_back('k');
    nghttp2_data_provider provider{};
    provider.source.ptr = this;
    provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                std::uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
      auto* self = static_cast<H2Peer*>(source->ptr);
      const std::size_t n = std::min(length, self->answer_.size());
      std::memcpy(buf, self->answer_.data(), n);
      self->answer_.erase(self->answer_.begin(), self->answer_.begin() + static_cast<std::ptrdiff_t>(n));
      if (self->answer_.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      return static_cast<ssize_t>(n);
    };
    nghttp2_submit_data(session_, NGHTTP2_FLAG_NONE, id, &provider);
  }

  bool gun_;
  std::size_t per_tunnel_;
  std::map<std::int32_t, std::size_t> tunnels_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Request> requests_;
  std::int32_t download_ = 0;
  gun::Decoder decoder_;
  Tally tally_;
  bool answered_ = false;
  std::vector<std::uint8_t> answer_;
};

enum class Peer { Raw, Disguise, Upgrade, WebSocket, H2, Gun, Naive1, Naive16 };

// One connection accepted on a loopback port by a thread of its own,
// optionally with TLS (the test leaf), served by `peer`.
class Server {
 public:
  Server(Peer peer, bool tls) {
    listen_fd_ = test_support::bound_socket(SOCK_STREAM, port_);
    ::listen(listen_fd_, 1);
    thread_ = std::thread([this, peer, tls] {
      try {
        serve(peer, tls);
      } catch (const std::exception&) {
        // The client went away; the benchmark reports its own failure.
      }
    });
  }
  ~Server() {
    thread_.join();
    ::close(listen_fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  template <class S>
  static void run_peer(Peer peer, S& s) {
    switch (peer) {
      case Peer::Raw: sink_raw(s, 0); break;
      case Peer::Disguise: sink_disguise(s); break;
      case Peer::Upgrade: sink_upgrade(s); break;
      case Peer::WebSocket: sink_websocket(s); break;
      case Peer::H2: H2Peer(false).serve(s); break;
      case Peer::Gun: H2Peer(true).serve(s); break;
      case Peer::Naive1: H2Peer(false, kTotal).serve(s); break;
      case Peer::Naive16: H2Peer(false, kTotal / 16).serve(s); break;
    }
  }

  void serve(Peer peer, bool tls) {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    asio::io_context io;
    tcp::socket sock(io, tcp::v4(), fd);
    sock.set_option(tcp::no_delay(true));
    if (!tls) {
      run_peer(peer, sock);
      return;
    }
    const auto& pki = transport::testing::TestPki::get();
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    const std::string chain = pki.leaf.cert_pem + pki.intermediate.cert_pem;
    ctx.use_certificate_chain(asio::buffer(chain));
    ctx.use_private_key(asio::buffer(pki.leaf.key_pem), asio::ssl::context::pem);
    // "h2" when the client offers it (the Cronet engine insists on it).
    SSL_CTX_set_alpn_select_cb(
        ctx.native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
           void*) -> int {
          for (unsigned int i = 0; i < inlen; i += 1u + in[i]) {
            if (in[i] == 2 && i + 3 <= inlen && std::memcmp(in + i + 1, "h2", 2) == 0) {
              *out = in + i + 1;
              *outlen = 2;
              return SSL_TLSEXT_ERR_OK;
            }
          }
          return SSL_TLSEXT_ERR_NOACK;
        },
        nullptr);
    asio::ssl::stream<tcp::socket&> s(sock, ctx);
    s.handshake(asio::ssl::stream_base::server);
    run_peer(peer, s);
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// ---- Client -------------------------------------------------------------------------------------

TlsLayer tls_layer(std::vector<std::string> alpn) {
  TlsConfig c;
  c.sni = "localhost";
  c.alpn = std::move(alpn);
  c.additional_roots = {transport::testing::TestPki::get().root.der};
  auto l = TlsLayer::create(std::move(c));
  if (!l) throw std::runtime_error(l.error().to_string());
  return std::move(*l);
}

Task<void> transfer(const TransportChain& chain, std::uint16_t port) {
  auto socket = co_await connect_tcp(SocketAddr(IpAddr::v4(127, 0, 0, 1), port));
  if (!socket) throw std::runtime_error("connect: " + socket.error().to_string());
  auto conn = co_await chain.connect(make_socket_conn(std::move(*socket)));
  if (!conn) throw std::runtime_error("chain: " + conn.error().to_string());
  static const std::vector<std::uint8_t> chunk(kChunk, 0x5A);
  for (std::size_t sent = 0; sent < kTotal; sent += kChunk) {
    if (auto w = co_await write_all(**conn, ConstByteSpan(chunk)); !w) {
      throw std::runtime_error("write: " + w.error().to_string());
    }
  }
  if (auto f = co_await (*conn)->poll_flush(); !f) throw std::runtime_error("flush: " + f.error().to_string());
  std::uint8_t answer = 0;
  auto r = co_await (*conn)->poll_read(ByteSpan(&answer, 1));
  if (!r || *r != 1 || answer != 'k') throw std::runtime_error("no answer from the peer");
}

// `tunnels` Naive tunnels on one session, each carrying its share of the
// total, to `sink_port` on 127.0.0.1 (0: a target the server sinks itself).
Task<void> naive_transfer(std::shared_ptr<NaiveAdapter> adapter, std::size_t tunnels, std::uint16_t sink_port = 0) {
  auto one = [](std::shared_ptr<NaiveAdapter> a, std::size_t bytes, std::uint16_t sink_port) -> Task<void> {
    Metadata md;
    md.host = ShortStr(sink_port != 0 ? "127.0.0.1" : "sink.invalid");
    md.destination_port = sink_port != 0 ? sink_port : 9;
    auto conn = co_await a->dial_tcp(md, {});
    if (!conn) throw std::runtime_error("naive dial: " + conn.error().to_string());
    static const std::vector<std::uint8_t> chunk(kChunk, 0x5A);
    for (std::size_t sent = 0; sent < bytes; sent += kChunk) {
      if (auto w = co_await write_all(**conn, ConstByteSpan(chunk)); !w) {
        throw std::runtime_error("write: " + w.error().to_string());
      }
    }
    std::uint8_t answer = 0;
    auto r = co_await (*conn)->poll_read(ByteSpan(&answer, 1));
    if (!r || *r != 1 || answer != 'k') throw std::runtime_error("no answer from the peer");
  };
  const auto ex = co_await asio::this_coro::executor;
  std::vector<std::future<void>> runs;
  for (std::size_t i = 0; i < tunnels; ++i) {
    runs.push_back(asio::co_spawn(fresh_strand(ex), one(adapter, kTotal / tunnels, sink_port), asio::use_future));
  }
  for (auto& r : runs) {
    while (r.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      asio::steady_timer t(ex, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    r.get();
  }
}

double& tcp_rate() {
  static double rate = 0;
  return rate;
}

double& tls_rate() {
  static double rate = 0;
  return rate;
}

// Runs `transfer` (given the peer's port) once per iteration against a
// fresh `peer`; the MB/s, or 0 when a run failed.
// Runs `iteration` (which returns the seconds its transfer took) once per
// iteration; the MB/s, or 0 when a run failed.
double measure_runs(benchmark::State& state, const std::function<double()>& iteration) {
  double seconds = 0;
  for (auto _ : state) {
    try {
      seconds += iteration();
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return 0;
    }
  }
  if (seconds <= 0) return 0;
  const double rate = static_cast<double>(state.iterations() * kTotal) / seconds / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  state.counters["MB/s"] = rate;
  return rate;
}

// The seconds `run` takes.
double timed(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double measure(benchmark::State& state, Peer peer, bool tls, const std::function<void(std::uint16_t)>& transfer) {
  return measure_runs(state, [&] {
    Server server(peer, tls);
    return timed([&] { transfer(server.port()); });
  });
}

void run_case(benchmark::State& state, Peer peer, bool tls, const TransportChain& chain, bool baseline = false) {
  const double rate = measure(state, peer, tls, [&chain](std::uint16_t port) {
    test_support::run(transfer(chain, port), std::chrono::seconds(120));
  });
  if (rate <= 0) return;
  if (baseline) tcp_rate() = rate;
  if (tcp_rate() > 0) state.counters["ratio_to_tcp"] = rate / tcp_rate();
  if (peer == Peer::Raw && tls) tls_rate() = rate;
}

double& native_naive_rate(std::size_t tunnels) {
  static double rates[2] = {0, 0};
  return rates[tunnels == 1 ? 0 : 1];
}

double& cronet_h2_rate(std::size_t tunnels) {
  static double rates[2] = {0, 0};
  return rates[tunnels == 1 ? 0 : 1];
}

// The test PKI's server certificate and key as files for the Go server, and
// its output file.
struct H3Files {
  std::string dir, cert, key, log;
};
const H3Files& h3_files() {
  static const H3Files files = [] {
    H3Files f;
    char tmpl[] = "/tmp/quarn-bench-h3-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (d == nullptr) throw std::runtime_error("mkdtemp failed");
    f.dir = d;
    const auto& pki = transport::testing::TestPki::get();
    auto write = [](const std::string& path, const std::string& text) {
      std::FILE* out = std::fopen(path.c_str(), "wb");
      if (out == nullptr) throw std::runtime_error("cannot write " + path);
      std::fwrite(text.data(), 1, text.size(), out);
      std::fclose(out);
    };
    f.cert = f.dir + "/cert.pem";
    f.key = f.dir + "/key.pem";
    f.log = f.dir + "/server.log";
    write(f.cert, pki.leaf.cert_pem + pki.intermediate.cert_pem);
    write(f.key, pki.leaf.key_pem);
    return f;
  }();
  return files;
}

// The Go Naive server over HTTP/3, started once for the run.
std::uint16_t h3_server_port() {
  static std::uint16_t port = [] {
    const std::uint16_t p = test_support::free_port();
    static test_support::PeerProcess server(
        QUARN_NAIVE_H3_SERVER, {QUARN_NAIVE_H3_SERVER, "-listen", "127.0.0.1:" + std::to_string(p), "-cert",
                                h3_files().cert, "-key", h3_files().key, "-user", "u", "-password", "p"},
        h3_files().log);
    if (!test_support::wait_until(
            [] { return test_support::read_text_file(h3_files().log).find("listening") != std::string::npos; },
            std::chrono::seconds(30))) {
      throw std::runtime_error("naive_h3_server did not start");
    }
    return p;
  }();
  return port;
}

// The runtime of the Cronet cases: the shared Cronet engine keeps the
// executor it was created on for its dials, so it outlives the iterations.
asio::io_context& cronet_loop() {
  static auto* io = [] {
    auto* ctx = new asio::io_context(static_cast<int>(test_support::kTestLoopThreads));
    for (unsigned i = 0; i < test_support::kTestLoopThreads; ++i) {
      std::thread([ctx] {
        auto work = asio::make_work_guard(*ctx);
        ctx->run();
      }).detach();
    }
    cronet_layer::set_additional_roots({transport::testing::TestPki::get().root.der});
    cronet::install_naive_backend();
    return ctx;
  }();
  return *io;
}

// One transfer on the Cronet runtime, bounded at two minutes.
void run_on_cronet_loop(Task<void> transfer, const char* what) {
  auto done = asio::co_spawn(asio::make_strand(cronet_loop()), std::move(transfer), asio::use_future);
  if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    throw std::runtime_error(std::string(what) + " transfer timed out");
  }
  done.get();
}

// The options every Naive case starts from: one session to the bench server.
NaiveOptions bench_naive_options(std::string name, std::uint16_t port) {
  NaiveOptions o;
  o.name = std::move(name);
  o.server = "127.0.0.1";
  o.port = port;
  o.username = "u";
  o.password = "p";
  o.max_connections = 1;
  return o;
}

// The Cronet engine over HTTP/3 through the Go server to fresh sinks, once
// per iteration; against the Cronet engine's HTTP/2 run of the same case.
void run_naive_h3_case(benchmark::State& state, std::size_t tunnels) {
  const double rate = measure_runs(state, [tunnels] {
    const std::uint16_t server = h3_server_port();
    // Each tunnel's target: sunk until its share came, then answered.
    quarn::bench::TcpPeer sinks(static_cast<int>(tunnels), quarn::bench::TcpPeer::Threads::PerConnection,
                                [tunnels](int fd) {
                                  try {
                                    asio::io_context io;
                                    tcp::socket sock(io, tcp::v4(), fd);
                                    sink_raw(sock, 0, kTotal / tunnels);
                                  } catch (const std::exception&) {
                                    // The client went away; the benchmark reports its own failure.
                                  }
                                });
    NaiveOptions o = bench_naive_options("bench-h3", server);
    o.engine = NaiveEngine::Cronet;
    o.transport = NaiveTransport::H3;
    auto adapter = NaiveAdapter::create(std::move(o));
    if (!adapter) throw std::runtime_error(adapter.error());
    return timed([&] {
      run_on_cronet_loop(naive_transfer(std::move(*adapter), tunnels, sinks.port()), "Cronet HTTP/3");
    });
  });
  if (rate <= 0) return;
  if (tls_rate() > 0) state.counters["ratio_to_tls"] = rate / tls_rate();
  if (cronet_h2_rate(tunnels) > 0) state.counters["ratio_to_cronet_h2"] = rate / cronet_h2_rate(tunnels);
}

// Naive tunnels against one plain TLS stream (BM_Tls, earlier in the run);
// on the Cronet engine against the native engine's run of the same case.
void run_naive_case(benchmark::State& state, Peer peer, std::size_t tunnels, bool chrome = false) {
  const double rate = measure(state, peer, true, [tunnels, chrome](std::uint16_t port) {
    NaiveOptions o = bench_naive_options("bench", port);
    o.additional_roots = {transport::testing::TestPki::get().root.der};
    if (chrome) {
      o.engine = NaiveEngine::Cronet;
      o.h2_receive_window = 4194304;  // the native engine's window
    }
    auto adapter = NaiveAdapter::create(std::move(o));
    if (!adapter) throw std::runtime_error(adapter.error());
    if (chrome) {
      run_on_cronet_loop(naive_transfer(std::move(*adapter), tunnels), "Cronet");
      return;
    }
    // The adapter (and its session) goes with the transfer, on its loop.
    test_support::run_threaded(naive_transfer(std::move(*adapter), tunnels), test_support::kTestLoopThreads,
                               std::chrono::seconds(120));
  });
  if (rate <= 0) return;
  if (tls_rate() > 0) state.counters["ratio_to_tls"] = rate / tls_rate();
  if (chrome) {
    cronet_h2_rate(tunnels) = rate;
    if (native_naive_rate(tunnels) > 0) state.counters["ratio_to_native"] = rate / native_naive_rate(tunnels);
    return;
  }
  native_naive_rate(tunnels) = rate;
  // 16 tunnels move the same total as one: their rate against the single
  // tunnel's (BM_NaiveOneTunnel, just before) shows what sharing the
  // session costs.
  if (tunnels != 1 && native_naive_rate(1) > 0) state.counters["ratio_to_one_tunnel"] = rate / native_naive_rate(1);
}

TransportChain chain_of(std::vector<TransportPtr> layers) {
  TransportChain chain;
  for (auto& l : layers) chain.push(std::move(l));
  return chain;
}

TransportPtr tls(std::vector<std::string> alpn = {}) { return std::make_shared<TlsTransport>(tls_layer(std::move(alpn))); }

TransportPtr xhttp(XhttpMode mode) {
  XhttpConfig c;
  c.host = "localhost";
  c.path = "/x";
  c.mode = mode;
  auto l = XhttpLayer::create(std::move(c));
  if (!l) throw std::runtime_error(l.error().to_string());
  return *l;
}

void BM_Tcp(benchmark::State& state) { run_case(state, Peer::Raw, false, TransportChain(), true); }

void BM_Tls(benchmark::State& state) { run_case(state, Peer::Raw, true, chain_of({tls()})); }

void BM_TlsWebSocket(benchmark::State& state) {
  WsConfig c;
  c.path = "/ws";
  c.host_header = "localhost";
  auto ws = WsLayer::create(std::move(c));
  if (!ws) throw std::runtime_error(ws.error().to_string());
  run_case(state, Peer::WebSocket, true, chain_of({tls({"http/1.1"}), *ws}));
}

void BM_TlsGrpc(benchmark::State& state) {
  run_case(state, Peer::Gun, true, chain_of({tls({"h2"}), std::make_shared<GrpcLayer>("GunService", "localhost")}));
}

void BM_TlsH2(benchmark::State& state) {
  run_case(state, Peer::H2, true,
           chain_of({tls({"h2"}), std::make_shared<H2Layer>("/h2", std::vector<std::string>{"localhost"})}));
}

void BM_HttpDisguise(benchmark::State& state) {
  auto c = std::make_shared<HttpConfig>();
  c->host = "localhost";
  run_case(state, Peer::Disguise, false, chain_of({std::make_shared<HttpLayer>(c)}));
}

void BM_HttpUpgrade(benchmark::State& state) {
  HttpUpgradeConfig c;
  c.path = "/up";
  auto up = HttpUpgradeLayer::create(c);
  if (!up) throw std::runtime_error(up.error());
  run_case(state, Peer::Upgrade, false, chain_of({*up}));
}

void BM_XhttpStreamOne(benchmark::State& state) {
  run_case(state, Peer::H2, true, chain_of({tls({"h2"}), xhttp(XhttpMode::StreamOne)}));
}

void BM_XhttpPacketUp(benchmark::State& state) {
  run_case(state, Peer::H2, true, chain_of({tls({"h2"}), xhttp(XhttpMode::PacketUp)}));
}

void BM_NaiveOneTunnel(benchmark::State& state) { run_naive_case(state, Peer::Naive1, 1); }

void BM_Naive16Tunnels(benchmark::State& state) { run_naive_case(state, Peer::Naive16, 16); }

void BM_NaiveCronetOneTunnel(benchmark::State& state) { run_naive_case(state, Peer::Naive1, 1, true); }

void BM_NaiveCronet16Tunnels(benchmark::State& state) { run_naive_case(state, Peer::Naive16, 16, true); }

void BM_NaiveCronetH3OneTunnel(benchmark::State& state) { run_naive_h3_case(state, 1); }

void BM_NaiveCronetH316Tunnels(benchmark::State& state) { run_naive_h3_case(state, 16); }

}  // namespace

// The baseline first.
BENCHMARK(BM_Tcp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Tls)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TlsWebSocket)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TlsGrpc)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TlsH2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_HttpDisguise)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_HttpUpgrade)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_XhttpStreamOne)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_XhttpPacketUp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_NaiveOneTunnel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Naive16Tunnels)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_NaiveCronetOneTunnel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_NaiveCronet16Tunnels)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_NaiveCronetH3OneTunnel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_NaiveCronetH316Tunnels)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
