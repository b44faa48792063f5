// DNS over HTTPS, end to end on loopback: against a scriptable HTTP/2 and
// HTTP/1.1 peer (doh_peer.py, python3-h2) whose behaviour is chosen by the
// query name, and against dnsdist's DoH frontend forwarding to dnsmasq. The
// pure pieces (authority, content type, the HTTP/1.1 response reader) are
// checked with tables.

#include "dns/doh.h"

#include "common/sleep.h"
#include "tests/support/eventually.h"
#include "tests/support/run_task.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/dial.h"
#include "dns/message.h"
#include "tests/dns/test_util.h"
#include "tests/support/peer_process.h"
#include "tests/transport/test_pki.h"
#include "transport/socket_conn.h"
#include "transport/tls_roots.h"
#include "common/asio_glue.h"

// Drives the DoH client's exchange functions against child processes on loopback and compares
// reply bytes, error text, pool state and what the peer logged. A peer child prints its port
// first, then lines for connections and requests, which the tests count by prefix. Queries run as
// coroutines inside run(), and the route pools are shared pointers that outlive a single run,
// while a pooled connection ends with its event loop. Tests about connection reuse therefore keep
// their queries inside one run. The test root has to be added before the client TLS configuration
// is fetched, which doh_config takes care of.
extern char** environ;

namespace quarn::dns {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::ip;
using test::name;

// The initializer runs before main. With the signal ignored, writing to a socket or pipe whose
// other end has closed fails with EPIPE and becomes an ordinary error; otherwise it would kill the
// whole test process. Several tests make the peer drop connections on purpose.
const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

using test_support::run;

// The exchange, or nothing when it has not ended after `limit`.
Task<std::optional<ClientResult<Bytes>>> within(Task<ClientResult<Bytes>> exchange, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // The clock starts here, when the coroutine body first runs, not when the caller creates the
  // task. `after` relies on this.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto wait = timer.async_wait(kAwait);
  // The operator cancels whichever side loses and waits for it to finish unwinding, so nothing of
  // the exchange is still running when this returns. An exchange that ignored cancellation would
  // hold up the return beyond `limit`. Index 0 means the exchange ended first, with an answer or
  // an error.
  auto raced = co_await (std::move(exchange) || std::move(wait));
  if (raced.index() == 0) co_return std::get<0>(std::move(raced));
  co_return std::nullopt;
}

// Encodes an A query for `qname`. The ID lands in the first two bytes, 0x2345 by default, and
// tests that issue several queries pass different IDs so that swapped answers show up. An encoding
// failure is recorded as a test failure and gives empty bytes.
Bytes query_bytes(std::string_view qname, std::uint16_t id = 0x2345) {
  QueryOptions opts;
  opts.id = id;
  auto b = encode(make_query(name(qname), RecordType::A, opts));
  EXPECT_TRUE(b.has_value());
  return b ? *b : Bytes{};
}

// What the peer answers: the query with QR and RA set, zero-padded to `size`.
Bytes peer_reply(const Bytes& query, std::size_t size = 0) {
  // The query must hold at least the four bytes up to the end of the DNS flags. Setting the top
  // bit of byte 2 marks a response and keeps the opcode and RD; byte 3 is overwritten, leaving RA
  // set and the response code zero.
  Bytes r = query;
  r[2] |= 0x80;
  r[3] = 0x80;
  // Padding never shortens the reply: with the default size of 0 it keeps the query's length.
  if (size > r.size()) r.resize(size, 0);
  return r;
}

// Folds a result into one string, so tests can compare successes and exact error texts in the same
// table or vector.
std::string text_of(const ClientResult<Bytes>& r) { return r ? std::string("ok") : r.error().to_string(); }

// ---- Peers -------------------------------------------------------------------------------------

// The test certificate chain and key, and the test root trusted by every
// shared client configuration.
struct PkiFiles {
  transport::testing::TempDir dir;
  std::string chain;
  std::string key;
  PkiFiles() {
    const auto& pki = transport::testing::TestPki::get();
    // The leaf comes first, as TLS expects of a chain file, followed by the intermediate. The root
    // is left out because the client gets it through add_test_root.
    chain = dir.write("chain.pem", pki.leaf.cert_pem + pki.intermediate.cert_pem);
    key = dir.write("key.pem", pki.leaf.key_pem);
    // A function-local static, so the root is added once per process however many PkiFiles are
    // built. A failure is reported in whichever test happens to get here first.
    static const bool trusted = [] {
      auto r = transport::add_test_root(transport::testing::TestPki::get().root.der);
      EXPECT_TRUE(r.has_value());
      return true;
    }();
    (void)trusted;
  }
  // Built on first use and kept for the rest of the process, so the paths handed to child
  // processes refer to the same files in every test.
  static const PkiFiles& get() {
    static const PkiFiles files;
    return files;
  }
};

// A child process whose standard output is read line by line.
class Child {
 public:
  // Starts args[0] with its standard output connected to a pipe. posix_spawn does not search PATH,
  // so args[0] must be a full path. With `quiet` the child's standard error is discarded too.
  explicit Child(std::vector<std::string> args, bool quiet = false) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // File actions run in the child in the order added. Standard input comes from /dev/null so the
    // child cannot wait on the test's terminal.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    if (quiet) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The read end belongs to the parent; the child has no use for it.
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    // These pointers point into `args`, so `args` must stay unchanged until posix_spawn has
    // returned. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns the error number itself and does not report through errno, hence the
    // check of `rc` below.
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    // After the spawn the parent also closes its copy of the write end. While it stayed open,
    // reading the pipe could never report end of file, even with the child gone.
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    fd_ = fds[0];
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  }
  // Asks the child to stop and then blocks until it has exited. Reaping it avoids a zombie and
  // means its ports and connections are gone before the next peer starts, but a child that ignored
  // SIGTERM would hang the test here.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns a process and a descriptor; a copy would signal the process and close the
  // descriptor a second time.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads what has arrived, waiting up to `wait` for the first bytes.
  void drain(std::chrono::milliseconds wait = 100ms) {
    // `wait` applies to the first poll. Once something has arrived, the timeout drops to 20 ms, so
    // the loop returns when the output has been quiet that long.
    int timeout = static_cast<int>(wait.count());
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout) <= 0) return;
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      // Zero is end of file, negative an error; either way the lines collected so far stay
      // available.
      if (n <= 0) return;
      partial_.append(buf, static_cast<std::size_t>(n));
      // A read can end in the middle of a line, so the unfinished tail stays in partial_ for the
      // next read. Reading "acc" and then "ept\nport" yields the line "accept" and leaves "port"
      // waiting.
      std::size_t nl;
      while ((nl = partial_.find('\n')) != std::string::npos) {
        lines_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
      }
      timeout = 20;
    }
  }
  // The first line, waiting for it.
  std::string first_line(std::chrono::seconds limit) {
    // The line is returned but not removed, so it still counts in lines_with. An empty string
    // means that no complete line came within the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (lines_.empty() && std::chrono::steady_clock::now() < deadline) drain(100ms);
    return lines_.empty() ? std::string() : lines_.front();
  }
  // Collects new output and then returns the matching lines since the child started. Nothing is
  // consumed, so results are running totals and tests compare them with absolute counts. The call
  // blocks its thread for up to 100 ms when there is no output, also when made from a coroutine.
  std::vector<std::string> lines_with(std::string_view prefix) {
    drain();
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    }
    return out;
  }
  std::size_t count(std::string_view prefix) { return lines_with(prefix).size(); }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  // Text after the last newline seen, not yet a line.
  std::string partial_;
  std::vector<std::string> lines_;
};

// The scriptable peer as a child process. Its constructor returns after the peer has reported its
// port, so queries can be sent at once, and the accessors read its log as running totals.
class DohPeer {
 public:
  explicit DohPeer(std::string alpn, int max_streams = 0)
      : child_({"/usr/bin/python3", QUARN_DOH_PEER_SCRIPT, PkiFiles::get().chain, PkiFiles::get().key, std::move(alpn),
                std::to_string(max_streams)}) {
    // The peer announces itself with a line such as "port 40123"; the text after the first five
    // characters is the port number. Any other first line, or none within 20 seconds, is treated
    // as a failed start.
    const std::string line = child_.first_line(20s);
    if (line.rfind("port ", 0) != 0) throw std::runtime_error("doh peer did not start (python3-h2)");
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  }
  SocketAddr addr() const { return SocketAddr(ip("127.0.0.1"), port_); }
  std::uint16_t port() const { return port_; }
  std::size_t accepted() { return child_.count("accept"); }
  std::size_t ended() { return child_.count("end"); }
  // The trailing space is part of the prefix, so the protocol tag has to be a whole word. The
  // lines come back in the order the peer wrote them.
  std::vector<std::string> h2_requests() { return child_.lines_with("h2 "); }
  std::vector<std::string> h1_requests() { return child_.lines_with("h1 "); }
  // The streams the client reset, as the peer took them.
  std::size_t resets() { return child_.count("reset "); }

 private:
  Child child_;
  std::uint16_t port_ = 0;
};

std::shared_ptr<const transport::GeneralTlsConfig> doh_config() {
  (void)PkiFiles::get();
  // Fetching PkiFiles first puts the test root in place before this configuration is requested.
  // Without the root, handshakes with the peers would fail on an unknown issuer.
  return tls_client_config("doh");
}

Task<ClientResult<Bytes>> ask_at(SocketAddr server, std::shared_ptr<DohRoutePools> pools, Bytes query,
                                 std::string server_name = "127.0.0.1") {
  // The arguments are taken by value, so they live in this coroutine's frame until the exchange
  // ends, and callers may pass temporaries to a task they start later.
  co_return co_await doh_exchange(server, std::move(pools), std::move(server_name), "/dns-query", doh_config(), query);
}

// One query on the direct pool of `pools`.
Task<ClientResult<Bytes>> ask(const DohPeer& peer, std::shared_ptr<DohRoutePools> pools, Bytes query,
                              std::string path = "/dns-query", std::string server_name = "127.0.0.1") {
  // `peer` is a reference, unlike the other parameters, so the DohPeer must outlive the task. The
  // default server name is the loopback address, which the test certificate has to cover.
  co_return co_await doh_exchange(peer.addr(), std::move(pools), std::move(server_name), std::move(path), doh_config(),
                                  query);
}

// ---- Pure pieces -------------------------------------------------------------------------------

TEST(DohAuthority, BracketsIpv6AndOmitsPort443) {
  // An IPv6 literal needs brackets, otherwise its colons could not be told from the one before the
  // port. The long spelling must come out compressed: 2001:db8:0:0:0:0:0:1 with port 8443 gives
  // [2001:db8::1]:8443. Port 443 is the https default and is dropped, while 853 stays.
  struct Case {
    std::string_view host;
    std::uint16_t port;
    std::string_view want;
  } cases[] = {
      {"2001:db8:0:0:0:0:0:1", 443, "[2001:db8::1]"},
      {"2001:db8:0:0:0:0:0:1", 8443, "[2001:db8::1]:8443"},
      {"dns.example", 443, "dns.example"},
      {"dns.example", 8443, "dns.example:8443"},
      {"192.0.2.1", 443, "192.0.2.1"},
      {"192.0.2.1", 853, "192.0.2.1:853"},
      {"::1", 443, "[::1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(doh_authority(c.host, c.port), c.want) << c.host << " " << c.port;
}

TEST(DohContentType, AcceptsTheDnsMessageTypeOnly) {
  // The type is matched without regard to case, ignoring surrounding blanks and whatever follows a
  // semicolon. The "+json" and "messagex" rows catch a mere prefix comparison, and the row
  // starting with a semicolon has an empty type before its parameters.
  struct Case {
    std::string_view value;
    bool ok;
  } cases[] = {
      {"application/dns-message", true},
      {"Application/DNS-Message; charset=utf-8", true},
      {"  application/dns-message  ", true},
      {"application/dns-message;", true},
      {"application/dns-message+json", false},
      {"application/json", false},
      {"", false},
      {"application/dns-messagex", false},
      {"; application/dns-message", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_dns_message_content_type(c.value), c.ok) << c.value;
}

TEST(DohFindSubseq, FirstOccurrence) {
  // The sequence searched for is the blank line that ends an HTTP/1.1 head.
  const Bytes crlf2{'\r', '\n', '\r', '\n'};
  auto find = [&](std::string_view s) {
    Bytes b(s.begin(), s.end());
    return find_subseq(b, crlf2);
  };
  EXPECT_EQ(find("\r\n\r\n"), 0u);
  // The sequence occurs at offsets 2 and 4 here, and the first one counts: a later match would
  // move body bytes into the head.
  EXPECT_EQ(find("ab\r\n\r\n\r\n"), 2u);
  // Input shorter than the sequence, empty input and an interrupted sequence all give no match.
  EXPECT_EQ(find("\r\n\r"), std::nullopt);
  EXPECT_EQ(find(""), std::nullopt);
  EXPECT_EQ(find("abc\r\n\rx\n"), std::nullopt);
}

// The HTTP/1.1 reader: each response fed whole, byte by byte, and in
// 7-byte pieces must give the same result.
TEST(DohHttp1Response, ParsesHeadAndBodyFraming) {
  // Ends with its own CRLF, so adding one more "\r\n" closes the head.
  const std::string ct = "Content-Type: application/dns-message\r\n";
  // In the "chunked" row, "2" announces AB and hexadecimal "a" announces ten bytes, 0123456789;
  // the extension ";x=y" is ignored and ZZ after the final chunk is not body. Sizes that exceed 64
  // bits, in decimal or hexadecimal, must be reported as too large and not wrap round to something
  // small. Rows with `eof` false must finish by their own framing.
  struct Case {
    std::string name;
    std::string input;
    bool eof;            // the stream ends after the input
    std::string want;    // body, or "!" + error text
  } cases[] = {
      {"plain to eof", "HTTP/1.1 200 OK\r\n" + ct + "\r\nBODY", true, "BODY"},
      {"http/1.0 no reason, no space", "HTTP/1.0 200\r\ncontent-type:application/dns-message\r\n\r\nAB", true, "AB"},
      {"lf-only lines in head", "HTTP/1.1 200 OK\nContent-Type: application/dns-message\r\n\r\nX", true, "X"},
      {"content-length stops early", "HTTP/1.1 200 OK\r\n" + ct + "Content-Length: 3\r\n\r\nABCDEF", false, "ABC"},
      {"content-length zero", "HTTP/1.1 200 OK\r\n" + ct + "Content-Length: 0\r\n\r\n", false, ""},
      {"content-length short", "HTTP/1.1 200 OK\r\n" + ct + "Content-Length: 5\r\n\r\nAB", true,
       "!invalid response: doh: truncated response body"},
      {"content-length conflicting", "HTTP/1.1 200 OK\r\n" + ct + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nABCD",
       true, "!invalid response: doh: invalid content-length"},
      {"content-length not a number", "HTTP/1.1 200 OK\r\n" + ct + "Content-Length: 3x\r\n\r\nABC", true,
       "!invalid response: doh: invalid content-length"},
      {"content-length too large", "HTTP/1.1 200 OK\r\n" + ct + "Content-Length: 65536\r\n\r\n", false,
       "!invalid response: doh: response body too large"},
      {"content-length huge", "HTTP/1.1 200 OK\r\n" + ct + "Content-Length: 99999999999999999999999\r\n\r\n", false,
       "!invalid response: doh: response body too large"},
      {"chunked", "HTTP/1.1 200 OK\r\n" + ct + "Transfer-Encoding: chunked\r\n\r\n2\r\nAB\r\na;x=y\r\n0123456789\r\n0\r\n\r\nZZ",
       false, "AB0123456789"},
      {"chunked with trailers", "HTTP/1.1 200 OK\r\n" + ct + "Transfer-Encoding: gzip, Chunked\r\n\r\n1\r\nA\r\n0\r\nX-T: 1\r\n\r\n",
       false, "A"},
      {"chunked wins over length", "HTTP/1.1 200 OK\r\n" + ct + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nAB\r\n0\r\n\r\n",
       false, "AB"},
      {"chunked bad size", "HTTP/1.1 200 OK\r\n" + ct + "Transfer-Encoding: chunked\r\n\r\nzz\r\nAB\r\n0\r\n\r\n", true,
       "!invalid response: doh: invalid chunked body"},
      {"chunked missing crlf", "HTTP/1.1 200 OK\r\n" + ct + "Transfer-Encoding: chunked\r\n\r\n2\r\nABC\r\n0\r\n\r\n", true,
       "!invalid response: doh: invalid chunked body"},
      {"chunked cut", "HTTP/1.1 200 OK\r\n" + ct + "Transfer-Encoding: chunked\r\n\r\n5\r\nAB", true,
       "!invalid response: doh: truncated response body"},
      {"chunked too large", "HTTP/1.1 200 OK\r\n" + ct + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFFFF\r\n", true,
       "!invalid response: doh: response body too large"},
      {"other transfer coding reads to eof", "HTTP/1.1 200 OK\r\n" + ct + "Transfer-Encoding: gzip\r\n\r\nAB", true, "AB"},
      {"204", "HTTP/1.1 204 No Content\r\n\r\n", true, "!invalid response: doh: non-200 status"},
      {"status is the second token", "HTTP/1.1 2000 OK\r\n" + ct + "\r\n", true, "!invalid response: doh: non-200 status"},
      {"no status token", "HTTP/1.1\r\n" + ct + "\r\n", true, "!invalid response: doh: non-200 status"},
      {"starts with the terminator", "\r\n\r\nHTTP/1.1 200 OK\r\n" + ct + "\r\nX", true,
       "!invalid response: doh: empty response"},
      {"no terminator", "HTTP/1.1 200 OK\r\n" + ct, true, "!invalid response: doh: missing header terminator"},
      {"too short", "\r\n", true, "!invalid response: doh: missing header terminator"},
      {"nothing", "", true, "!invalid response: doh: missing header terminator"},
      {"head not utf-8", "HTTP/1.1 200 OK\r\nX: \xff\r\n" + ct + "\r\nX", true, "!invalid response: doh: bad headers"},
      {"body need not be utf-8", "HTTP/1.1 200 OK\r\n" + ct + "\r\n\xff\xfe", true, "\xff\xfe"},
      {"wrong content type", "HTTP/1.1 200 OK\r\nContent-Type: application/dns-message+json\r\n\r\nX", true,
       "!invalid response: doh: invalid content-type"},
      {"missing content type", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nX", true,
       "!invalid response: doh: invalid content-type"},
      {"any content-type line may match", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n content-TYPE : application/DNS-message\r\nnocolon\r\n\r\nX",
       true, "X"},
      {"content type in the status line does not count", "HTTP/1.1 200 content-type: application/dns-message\r\n\r\nX",
       true, "!invalid response: doh: invalid content-type"},
      {"head too large", "HTTP/1.1 200 OK\r\n" + ct + "X: " + std::string(17000, 'a') + "\r\n\r\n", true,
       "!invalid response: doh: response head too large"},
      {"body to eof too large", "HTTP/1.1 200 OK\r\n" + ct + "\r\n" + std::string(65536, 'b'), true,
       "!invalid response: doh: response body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first step covers the whole input in one feed, and the +1 keeps it above zero for the
    // empty input. Steps of 1 and 7 split line ends, the head terminator and chunk sizes at
    // different places, so state must survive between feeds.
    for (std::size_t piece : {c.input.size() + 1, std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(piece);
      DohHttp1Response r;
      const Bytes in(c.input.begin(), c.input.end());
      // Feeding stops as soon as the reader has decided. In the whole-input pass, surplus bytes
      // arrive in the same feed as the body and must be left out: "ABCDEF" with a length of 3
      // gives "ABC".
      for (std::size_t i = 0; i < in.size() && r.state() == DohHttp1Response::State::NeedMore; i += piece) {
        r.feed(ConstByteSpan(in.data() + i, std::min(piece, in.size() - i)));
      }
      // This is also called when the reader has already finished or failed, and then it must not
      // change the outcome. For a body without a length, the end of the stream is what completes
      // it.
      if (c.eof) r.finish();
      // For rows without an end of stream this proves that the reader does not wait for the peer
      // to close.
      ASSERT_NE(r.state(), DohHttp1Response::State::NeedMore);
      if (r.state() == DohHttp1Response::State::Failed) {
        // The "!" separates an expected error from a body that might contain the same text.
        EXPECT_EQ("!" + r.error().to_string(), c.want);
      } else {
        const Bytes body = r.take_body();
        EXPECT_EQ(std::string(body.begin(), body.end()), c.want);
      }
    }
  }
  // A body of exactly the bound is accepted.
  DohHttp1Response r;
  // Neither a length nor chunking is given, so the reader stays undecided until finish(), even
  // with the body already at its bound.
  const std::string in = "HTTP/1.1 200 OK\r\n" + ct + "\r\n" + std::string(kDohMaxBody, 'b');
  r.feed(ConstByteSpan(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()));
  EXPECT_EQ(r.finish(), DohHttp1Response::State::Done);
  EXPECT_EQ(r.take_body().size(), kDohMaxBody);
}

// ---- HTTP/2 ------------------------------------------------------------------------------------

std::string json_string(std::string_view s) {
  // Quotes a string the way it appears in the peer's log. Carriage return and line feed are the
  // only characters escaped, so the input must not contain quotes, backslashes or other control
  // characters.
  std::string out = "\"";
  for (char c : s) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

TEST(DohHttp2, AnswersOnOneConnectionWithTheRequestHeaders) {
  DohPeer peer("h2");
  auto pools = make_doh_route_pools();
  const Bytes q1 = query_bytes("ok.test", 0x0101);
  const Bytes q2 = query_bytes("ok2.test", 0x0202);
  // Filled in from within the coroutine, because after run() has returned the connection is gone
  // and the pool no longer has an id to report.
  std::optional<std::uint64_t> id;
  // State is passed as parameters instead of captures. Parameters are kept in the coroutine frame,
  // whereas captures stay in the lambda object, which must then outlive the coroutine.
  auto [r1, r2] = run([](DohPeer& peer, std::shared_ptr<DohRoutePools> pools, Bytes q1, Bytes q2,
                         std::optional<std::uint64_t>& id) -> Task<std::pair<ClientResult<Bytes>, ClientResult<Bytes>>> {
    // The second query starts after the first has ended, so it finds a pooled connection and must
    // reuse it; the single accept below confirms this.
    auto a = co_await ask(peer, pools, q1);
    auto b = co_await ask(peer, pools, q2);
    id = doh_pooled_connection_id(*doh_direct_pool(*pools));
    co_return std::make_pair(std::move(a), std::move(b));
  }(peer, pools, q1, q2, id));
  ASSERT_TRUE(r1.has_value()) << r1.error().to_string();
  ASSERT_TRUE(r2.has_value()) << r2.error().to_string();
  EXPECT_EQ(*r1, peer_reply(q1));
  EXPECT_EQ(*r2, peer_reply(q2));
  EXPECT_EQ(peer.accepted(), 1u);
  // Connection ids start at 1 within a pool, which lets later tests use 0 for "no connection".
  EXPECT_EQ(id, std::optional<std::uint64_t>(1));
  EXPECT_FALSE(doh_http11_only(*doh_direct_pool(*pools)));
  // The connection ended with its event loop, and took itself out of the pool.
  EXPECT_EQ(doh_pooled_connection_id(*doh_direct_pool(*pools)), std::nullopt);

  const auto requests = peer.h2_requests();
  ASSERT_EQ(requests.size(), 2u);
  // The whole header list is compared, so order counts as well as content. The pseudo-headers come
  // first, as HTTP/2 requires, and the authority carries the port because it is not 443.
  const std::string headers = "[[\":method\", \"POST\"], [\":scheme\", \"https\"], [\":authority\", \"127.0.0.1:" +
                              std::to_string(peer.port()) +
                              "\"], [\":path\", \"/dns-query\"], [\"user-agent\", \"quarn-core\"], [\"accept\", "
                              "\"application/dns-message\"], [\"content-type\", \"application/dns-message\"], "
                              "[\"content-length\", \"" +
                              std::to_string(q1.size()) + "\"]]";
  EXPECT_EQ(requests[0], "h2 1 ok.test 1 " + headers);
}

TEST(DohHttp2, ConcurrentQueriesOnANewPoolShareOneConnection) {
  DohPeer peer("h2");
  auto pools = make_doh_route_pools();
  auto results = run([](DohPeer& peer, std::shared_ptr<DohRoutePools> pools) -> Task<std::vector<std::string>> {
    using namespace asio::experimental::awaitable_operators;
    // Creating a task does not run it; both start at the co_await below. They therefore meet an
    // empty pool together, and the later one has to wait for the connection being opened instead
    // of dialing its own.
    auto a = ask(peer, pools, query_bytes("ok.test", 1));
    auto b = ask(peer, pools, query_bytes("ok.test", 2));
    auto [ra, rb] = co_await (std::move(a) && std::move(b));
    co_return std::vector<std::string>{text_of(ra), text_of(rb)};
  }(peer, pools));
  EXPECT_EQ(results, (std::vector<std::string>{"ok", "ok"}));
  EXPECT_EQ(peer.accepted(), 1u);
  EXPECT_EQ(peer.h2_requests().size(), 2u);
}

TEST(DohHttp2, StatusContentTypeAndBodyChecks) {
  DohPeer peer("h2");
  auto pools = make_doh_route_pools();
  struct Case {
    std::string qname;
    std::string want;  // "ok" or the error text
  } cases[] = {
      {"ok.test", "ok"},
      {"ctmixed.test", "ok"},
      {"info.test", "ok"},  // a 103 head before the final one
      {"ctjson.test", "invalid response: doh: invalid content-type"},
      {"ctnone.test", "invalid response: doh: invalid content-type"},
      {"s204.test", "invalid response: doh: non-200 status"},
      {"mismatch.test", "invalid response: response id mismatch"},
      {"size65535.test", "ok"},
      {"size65536.test", "invalid response: doh: response body too large"},
      {"size200000.test", "invalid response: doh: response body too large"},
      {"ok.test", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.qname);
    const Bytes q = query_bytes(c.qname);
    auto r = run(ask(peer, pools, q));
    EXPECT_EQ(text_of(r), c.want);
    // 65535 bytes is the largest size a DNS message can have over stream transports, and one more
    // is refused in the next row. The full comparison shows that the long answer was joined
    // without loss.
    if (r && c.qname == "size65535.test") {
      EXPECT_EQ(*r, peer_reply(q, 65535));
    }
  }
  // Each case above ran on its own event loop: a connection ends with its
  // loop and the pool connects again. On one loop, none of these failures
  // (not HTTP/2-layer errors) costs the pooled connection.
  DohPeer peer2("h2");
  auto pools2 = make_doh_route_pools();
  auto n = run([](DohPeer& peer, std::shared_ptr<DohRoutePools> pools) -> Task<int> {
    int failures = 0;
    // The four names in the middle fail and the two ok.test queries around them succeed, hence the
    // expected count of 4. The last success, together with a single accept, shows that the
    // connection survived the failures.
    for (const char* qn : {"ok.test", "ctjson.test", "s204.test", "size65536.test", "mismatch.test", "ok.test"}) {
      auto r = co_await ask(peer, pools, query_bytes(qn));
      failures += r ? 0 : 1;
    }
    co_return failures;
  }(peer2, pools2));
  EXPECT_EQ(n, 4);
  EXPECT_EQ(peer2.accepted(), 1u);
}

TEST(DohHttp2, DeadPooledConnectionCostsOneRetry) {
  DohPeer peer("h2");
  auto pools = make_doh_route_pools();
  std::optional<std::uint64_t> id;
  auto r = run([](DohPeer& peer, std::shared_ptr<DohRoutePools> pools,
                  std::optional<std::uint64_t>& id) -> Task<ClientResult<Bytes>> {
    auto first = co_await ask(peer, pools, query_bytes("ok.test"));
    EXPECT_TRUE(first.has_value());
    // The peer drops the connection instead of answering a second stream.
    auto second = co_await ask(peer, pools, query_bytes("closeifreused.test", 0x7777));
    id = doh_pooled_connection_id(*doh_direct_pool(*pools));
    co_return second;
  }(peer, pools, id));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // The first byte is the high half of ID 0x7777, so this is the answer to the second query; the
  // first query used 0x2345.
  EXPECT_EQ((*r)[0], 0x77);
  EXPECT_EQ(peer.accepted(), 2u);
  // The retry's connection has taken the pool slot under the next id.
  EXPECT_EQ(id, std::optional<std::uint64_t>(2));
}

TEST(DohHttp2, TwoLayerErrorsEndTheQuery) {
  DohPeer peer("h2");
  auto pools = make_doh_route_pools();
  // The peer resets the stream on both attempts. One retry on a new connection is allowed, then
  // the error goes to the caller, which is why exactly two requests and two connections are
  // expected.
  auto r = run(ask(peer, pools, query_bytes("reset.test")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Http2);
  EXPECT_EQ(r.error().to_string(), "http/2: stream reset: REFUSED_STREAM");
  EXPECT_EQ(peer.h2_requests().size(), 2u);
  EXPECT_EQ(peer.accepted(), 2u);
}

TEST(DohHttp2, OldConnectionEndingLeavesTheNewerOne) {
  DohPeer peer("h2");
  auto pools = make_doh_route_pools();
  auto r = run([](DohPeer& peer, std::shared_ptr<DohRoutePools> pools) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    out.push_back(text_of(co_await ask(peer, pools, query_bytes("ok.test"))));
    // Connection 1 resets this stream and stays open; the retry opens
    // connection 2. Connection 1, now without handles, then closes.
    out.push_back(text_of(co_await ask(peer, pools, query_bytes("resetifreused.test"))));
    // Between checks the event loop has to run, since connection 1 closes from its own work on
    // that loop.
    co_await test_support::eventually([&] { return peer.ended() != 0; }, 10s);
    out.push_back(peer.ended() == 1 ? "connection 1 ended" : "connections ended: " + std::to_string(peer.ended()));
    auto pool = doh_direct_pool(*pools);
    out.push_back(std::to_string(doh_pooled_connection_id(*pool).value_or(0)));
    invalidate_sender(*pool, 1);  // an older id leaves the slot alone
    out.push_back(std::to_string(doh_pooled_connection_id(*pool).value_or(0)));
    out.push_back(text_of(co_await ask(peer, pools, query_bytes("ok.test"))));
    // The id matches the pooled connection this time, so the slot is emptied and value_or shows 0.
    invalidate_sender(*pool, 2);
    out.push_back(std::to_string(doh_pooled_connection_id(*pool).value_or(0)));
    co_return out;
  }(peer, pools));
  // In order: two answered queries, the old connection's end, the id after that end, the id after
  // the outdated invalidation, a query on connection 2, and the emptied slot.
  EXPECT_EQ(r, (std::vector<std::string>{"ok", "ok", "connection 1 ended", "2", "2", "ok", "0"}));
  EXPECT_EQ(peer.accepted(), 2u);
}

TEST(DohHttp2, RespectsThePeersStreamLimit) {
  // The peer is started with a limit of one concurrent stream.
  DohPeer peer("h2", 1);
  auto pools = make_doh_route_pools();
  auto results = run([](DohPeer& peer, std::shared_ptr<DohRoutePools> pools) -> Task<std::vector<std::string>> {
    using namespace asio::experimental::awaitable_operators;
    std::vector<std::string> out;
    out.push_back(text_of(co_await ask(peer, pools, query_bytes("ok.test"))));  // settings known from here on
    // All three start together on one connection, so two must wait until a stream is free. They
    // may not fail, nor open further connections.
    auto a = ask(peer, pools, query_bytes("slow.test", 1));
    auto b = ask(peer, pools, query_bytes("slow.test", 2));
    auto c = ask(peer, pools, query_bytes("slow.test", 3));
    auto [ra, rb, rc] = co_await (std::move(a) && std::move(b) && std::move(c));
    out.push_back(text_of(ra));
    out.push_back(text_of(rb));
    out.push_back(text_of(rc));
    co_return out;
  }(peer, pools));
  EXPECT_EQ(results, (std::vector<std::string>{"ok", "ok", "ok", "ok"}));
  EXPECT_EQ(peer.accepted(), 1u);
  const auto requests = peer.h2_requests();
  ASSERT_EQ(requests.size(), 4u);
  // The number between the query name and the header list must be 1 for every request, including
  // the three issued together.
  for (const auto& l : requests) EXPECT_NE(l.find(".test 1 ["), std::string::npos) << l;
}

TEST(DohHttp2, AbandonedQueryLeavesTheConnectionUsable) {
  DohPeer peer("h2");
  auto pools = make_doh_route_pools();
  auto r = run([](DohPeer& peer, std::shared_ptr<DohRoutePools> pools) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    out.push_back(text_of(co_await ask(peer, pools, query_bytes("ok.test"))));
    auto slow = ask(peer, pools, query_bytes("slow.test"));
    // 50 ms has to be shorter than the peer's delay for slow.test, or the query would end
    // normally. The timeout cancels the exchange, which must give up its stream alone and leave
    // the connection in the pool.
    auto cut = co_await within(std::move(slow), 50ms);
    out.push_back(cut ? "ended" : "cut");
    out.push_back(text_of(co_await ask(peer, pools, query_bytes("ok.test"))));
    // Once the peer has taken the reset of the abandoned stream (and dropped
    // its slow answer), the connection still serves.
    co_await test_support::eventually([&] { return peer.resets() == 1; });
    out.push_back(text_of(co_await ask(peer, pools, query_bytes("ok.test"))));
    out.push_back(std::to_string(peer.resets()));
    co_return out;
  }(peer, pools));
  // The final "1" is the number of resets: the abandoned stream caused one and the completed
  // queries none.
  EXPECT_EQ(r, (std::vector<std::string>{"ok", "cut", "ok", "ok", "1"}));
  EXPECT_EQ(peer.accepted(), 1u);
}

TEST(DohHttp2, RequestTargetIsChecked) {
  DohPeer peer("h2");
  auto pools = make_doh_route_pools();
  // In turn: a space, a missing leading slash, a line break that would add a header, and bytes
  // outside ASCII. The peer must see no request for these.
  for (std::string path : {"/dns query", "dns-query", "/a\r\nX-Injected: 1", "/\xc3\xa9"}) {
    SCOPED_TRACE(path);
    auto r = run(ask(peer, pools, query_bytes("ok.test"), path));
    EXPECT_EQ(text_of(r), "invalid response: doh: invalid HTTP/2 URI");
  }
  EXPECT_EQ(peer.h2_requests().size(), 0u);
  // A query string and percent escapes are valid in a target, and the pool still works after the
  // refusals.
  auto ok = run(ask(peer, pools, query_bytes("ok.test"), "/dns-query?ct=1&x=%20"));
  EXPECT_EQ(text_of(ok), "ok");
}

TEST(DohHttp2, ConnectionAndTlsFailures) {
  DohPeer peer("h2");
  // Nothing listens on a port no other test process takes.
  const std::uint16_t closed_port = test_support::free_port();
  // Fresh pools in each of these cases force a new connection attempt; a pooled connection would
  // skip the step under test.
  auto refused = run(doh_exchange(SocketAddr(ip("127.0.0.1"), closed_port), make_doh_route_pools(), "127.0.0.1",
                                  "/dns-query", doh_config(), query_bytes("ok.test")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ClientError::Kind::Io);
  EXPECT_EQ(refused.error().io_error().kind(), IoErrorKind::ConnectionRefused);

  // The space makes this an invalid DNS name, so the failure concerns the name itself and not the
  // certificate.
  auto bad_name = run(ask(peer, make_doh_route_pools(), query_bytes("ok.test"), "/dns-query", "bad name"));
  EXPECT_EQ(text_of(bad_name), "tls: invalid SNI: invalid dns name");

  // The certificate does not name this host.
  auto wrong_host = run(ask(peer, make_doh_route_pools(), query_bytes("ok.test"), "/dns-query", "dns.example"));
  ASSERT_FALSE(wrong_host.has_value());
  EXPECT_EQ(wrong_host.error().kind(), ClientError::Kind::Tls);
}

// A peer that accepts TCP connections and never answers: a query that opens
// a connection there holds the pool's connect lock until it is cut.
Task<void> accept_and_hold(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<int> accepted) {
  // Keeps the accepted sockets open. If they were destroyed, the client would see the connection
  // close and fail at once instead of hanging in its handshake.
  std::vector<asio::ip::tcp::socket> held;
  while (true) {
    auto [ec, s] = co_await acceptor.async_accept(kAwait);
    // Closing the acceptor ends the loop this way. The reference is not touched afterwards, which
    // matters because this coroutine is detached and its starter may have finished by then.
    if (ec) co_return;
    ++*accepted;
    held.push_back(std::move(s));
  }
}

// Starts `task` once `delay` has passed. As a task does nothing before it is awaited, a limit
// inside it counts from that moment: after(100ms, one(100ms)) is cut about 200 ms after the start.
template <class T>
Task<T> after(std::chrono::milliseconds delay, Task<T> task) {
  co_await sleep_for(delay);
  co_return co_await std::move(task);
}

TEST(DohPool, CutQueriesReleaseOrLeaveTheConnectLock) {
  auto r = run([]() -> Task<std::vector<std::string>> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system choose a free port, which is read back for the client's address.
    asio::ip::tcp::acceptor acceptor(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const SocketAddr addr(ip("127.0.0.1"), acceptor.local_endpoint().port());
    // Shared with the detached accept loop, which may still exist when this coroutine ends.
    auto accepted = std::make_shared<int>(0);
    asio::co_spawn(ex, accept_and_hold(acceptor, accepted), asio::detached);
    auto pools = make_doh_route_pools();
    auto one = [&](std::chrono::milliseconds limit) {
      return within(ask_at(addr, pools, query_bytes("ok.test")), limit);
    };
    // The first holds the lock in its TLS handshake; the second waits for
    // the lock and is cut first; the third gets the lock once the first is cut.
    (void)doh_config();  // certificates and configurations made before the clocks start
    const auto start = std::chrono::steady_clock::now();
    // The first query holds the lock from 0 to about 600 ms. The second arrives at 100 ms and is
    // cut at 200 ms while still waiting, so it never connects and the accept count stays at 1.
    auto a = one(600ms);
    auto b = after(100ms, one(100ms));
    auto [ra, rb] = co_await (std::move(a) && std::move(b));
    const auto both = std::chrono::steady_clock::now() - start;
    std::vector<std::string> out;
    out.push_back(ra || rb ? "ended" : "cut");
    out.push_back(std::to_string(*accepted));
    // This query can reach the peer only if the cut first query released the lock. The count then
    // rises to 2; with the lock still held it would be cut with the count at 1.
    auto c = one(100ms);
    auto rc = co_await std::move(c);

    out.push_back(rc ? "ended" : "cut");
    out.push_back(std::to_string(*accepted));
    // The two should end after about 600 ms. The wide margin allows for a loaded machine and still
    // catches a cut query that does not unwind.
    out.push_back(both < 3s ? "prompt" : "slow");
    // Ends accept_and_hold, which would otherwise keep waiting for another connection.
    acceptor.close();
    co_return out;
  }());
  EXPECT_EQ(r, (std::vector<std::string>{"cut", "1", "cut", "2", "prompt"}));
}

// ---- HTTP/1.1 fallback ------------------------------------------------------------------------

TEST(DohHttp11, UpstreamWithoutH2MakesThePoolHttp11Only) {
  for (std::string alpn : {"http1", "none"}) {
    SCOPED_TRACE(alpn);
    DohPeer peer(alpn);
    auto pools = make_doh_route_pools();
    const Bytes q = query_bytes("ok.test", 0x1111);
    auto r = run(ask(peer, pools, q));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, peer_reply(q));
    // One connection dropped after the handshake, one carrying HTTP/1.1.
    EXPECT_EQ(peer.accepted(), 2u);
    // The finding is stored in the pool, not in a connection, so it lasts across the separate
    // event loops of the queries below.
    EXPECT_TRUE(doh_http11_only(*doh_direct_pool(*pools)));
    const auto requests = peer.h1_requests();
    ASSERT_EQ(requests.size(), 1u);
    // The expected head stops before the blank line that ends it. "Connection: close" fits the use
    // of one connection per query.
    const std::string head = "POST /dns-query HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
                             "\r\nUser-Agent: quarn-core\r\nAccept: application/dns-message\r\n"
                             "Content-Type: application/dns-message\r\nContent-Length: " +
                             std::to_string(q.size()) + "\r\nConnection: close";
    EXPECT_EQ(requests[0], "h1 ok.test " + json_string(head));

    // Later queries: exactly one HTTP/1.1 connection each.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(text_of(run(ask(peer, pools, query_bytes("ok.test")))), "ok");
    // Two connections from the first query plus one for each of the two later ones make 4. Of
    // these, 3 carried a request.
    EXPECT_EQ(peer.accepted(), 4u);
    EXPECT_EQ(peer.h1_requests().size(), 3u);
  }
}

TEST(DohHttp11, ResponseHandling) {
  DohPeer peer("http1");
  auto pools = make_doh_route_pools();
  struct Case {
    std::string qname;
    std::string want;
  } cases[] = {
      {"ok.test", "ok"},
      {"h10.test", "ok"},       // HTTP/1.0 200, content-type without a space, body to the close
      {"chunked.test", "ok"},   // chunked, trailers, then the peer keeps the connection open
      {"clextra.test", "ok"},   // bytes after Content-Length are not the body
      {"s204.test", "invalid response: doh: non-200 status"},
      {"crlf.test", "invalid response: doh: empty response"},
      {"big.test", "invalid response: doh: response body too large"},
      {"mismatch.test", "invalid response: response id mismatch"},
  };
  // The first row turns the pool into an HTTP/1.1-only one, so the remaining rows go straight to
  // the response reader.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.qname);
    const Bytes q = query_bytes(c.qname);
    auto r = run(ask(peer, pools, q), 8s);
    EXPECT_EQ(text_of(r), c.want);
    if (r) {
      EXPECT_EQ(*r, peer_reply(q));
    }
  }
}

TEST(DohHttp11, LineBreaksInTheTargetAreRefused) {
  DohPeer peer("http1");
  auto pools = make_doh_route_pools();
  // Settles the pool on HTTP/1.1 first; the target below is then judged by the HTTP/1.1 check and
  // its error text.
  EXPECT_EQ(text_of(run(ask(peer, pools, query_bytes("ok.test")))), "ok");
  const std::size_t before = peer.accepted();
  // Copied into the request line as it stands, this target would end the head early and add a
  // header of its own.
  auto r = run(ask(peer, pools, query_bytes("ok.test"), "/dns-query HTTP/1.1\r\nX-Injected: 1\r\n\r\n"));
  EXPECT_EQ(text_of(r), "invalid response: doh: invalid HTTP/1.1 request");
  // The refusal comes before any connection is opened.
  EXPECT_EQ(peer.accepted(), before);
}

// ---- Proxied pools ----------------------------------------------------------------------------

// An outbound that connects straight to the destination and counts dials.
class CountingDialer : public ProxyAdapter {
 public:
  std::string_view name() const override { return "counting"; }
  AdapterType adapter_type() const override { return AdapterType::Direct; }
  std::string_view addr() const override { return ""; }
  bool support_udp() const override { return false; }
  Task<QResult<ConnPtr>> dial_tcp(const Metadata& md, const DialContext&) override {
    // Counted before connecting, so a failed dial is included.
    ++dials;
    // The destination must already be an IP address: destination_ip is dereferenced without a
    // check, and the tests here pass numeric addresses.
    auto s = co_await connect_tcp(SocketAddr(*md.destination_ip, md.destination_port));
    if (!s) co_return unexpected(QuarnError(std::move(s).error()));
    co_return transport::make_socket_conn(std::move(*s));
  }
  Task<QResult<PacketConnPtr>> dial_udp(const Metadata&, const DialContext&) override {
    co_return unexpected(QuarnError::other("no udp"));
  }
  ProxyHealth& health() const override { return health_; }
  int dials = 0;

 private:
  // Mutable because health() is const but hands out a modifiable reference.
  mutable ProxyHealth health_;
};

TEST(DohProxied, PoolFollowsTheDialerObject) {
  DohPeer peer("h2");
  auto pools = make_doh_route_pools();
  auto a = std::make_shared<CountingDialer>();
  auto b = std::make_shared<CountingDialer>();
  auto r = run([](DohPeer& peer, std::shared_ptr<DohRoutePools> pools, std::shared_ptr<CountingDialer> a,
                  std::shared_ptr<CountingDialer> b) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    // This coroutine captures by reference, so `through` and the locals it uses must outlive each
    // task. They do, as the tasks are awaited within this same scope.
    auto through = [&](std::shared_ptr<CountingDialer> d) -> Task<ClientResult<Bytes>> {
      auto pool = co_await proxied_pool(pools, d);
      co_return co_await proxy_doh_exchange(peer.addr(), pool, d, DialContext{}, "127.0.0.1", "/dns-query",
                                            doh_config(), query_bytes("ok.test"));
    };
    // Two lookups with the same dialer must give the same pool, and not the one used for direct
    // queries.
    auto pa1 = co_await proxied_pool(pools, a);
    auto pa2 = co_await proxied_pool(pools, a);
    out.push_back(pa1 == pa2 ? "same" : "different");
    out.push_back(pa1 == doh_direct_pool(*pools) ? "direct" : "own");
    auto q1 = through(a);
    out.push_back(text_of(co_await std::move(q1)));
    auto q2 = through(a);
    out.push_back(text_of(co_await std::move(q2)));
    // A different dialer object must not reuse a connection made through the first, so this query
    // dials through `b`.
    auto q3 = through(b);
    out.push_back(text_of(co_await std::move(q3)));
    // Asking for `b` has displaced the pool of `a`, so going back to `a` gives a third pool.
    // Comparing pointers is reliable because pa1 and pb are still held and their addresses cannot
    // be reused. No query is sent on the new pool, so a->dials stays at 1.
    auto pb = co_await proxied_pool(pools, b);
    auto pa3 = co_await proxied_pool(pools, a);
    out.push_back(pb != pa1 && pa3 != pa1 && pa3 != pb ? "replaced" : "kept");
    co_return out;
  }(peer, pools, a, b));
  EXPECT_EQ(r, (std::vector<std::string>{"same", "own", "ok", "ok", "ok", "replaced"}));
  EXPECT_EQ(a->dials, 1);
  EXPECT_EQ(b->dials, 1);
  EXPECT_EQ(peer.accepted(), 2u);
}

TEST(DohProxied, DialFailureIsReturnedAsIs) {
  auto pools = make_doh_route_pools();
  auto d = std::make_shared<CountingDialer>();
  auto r = run([](std::shared_ptr<DohRoutePools> pools, std::shared_ptr<CountingDialer> d) -> Task<ClientResult<Bytes>> {
    auto pool = co_await proxied_pool(pools, d);
    // Port 1 on loopback: refused.
    co_return co_await proxy_doh_exchange(SocketAddr(ip("127.0.0.1"), 1), pool, d, DialContext{}, "127.0.0.1",
                                          "/dns-query", doh_config(), query_bytes("ok.test"));
  }(pools, d));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Io);
  // A starts-with test: the prefix is fixed, while the rest of the text comes from the failed
  // connect.
  EXPECT_EQ(r.error().to_string().rfind("io: dns-via-proxy dial: ", 0), 0u) << r.error().to_string();
}

// ---- dnsdist -----------------------------------------------------------------------------------

using test_support::free_port;

// Returns true once a TCP connection to the loopback port succeeds, or false when the limit passes
// first.
bool wait_tcp(std::uint16_t port, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int t = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    // On loopback a connect to a port without a listener fails at once, so the sleep below sets
    // the pace. A new socket is made for each attempt, since one whose connect failed cannot
    // portably be used again.
    const bool up = ::connect(t, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(t);
    if (up) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(DohDnsdist, RealAnswersOverHttp2) {
  QUARN_REQUIRE_PROGRAM("/usr/bin/dnsdist");
  QUARN_REQUIRE_PROGRAM("/usr/sbin/dnsmasq");
  // A port picked as free can be taken by a parallel test before dnsmasq
  // binds it; then try another.
  std::uint16_t dns_port = 0;
  // Optional, so that a failed attempt can be destroyed, which stops and reaps the process before
  // the next one starts.
  std::optional<Child> dnsmasq;
  for (int attempt = 0; attempt < 3; ++attempt) {
    dns_port = free_port();
    dnsmasq.emplace(std::vector<std::string>{"/usr/sbin/dnsmasq", "--no-daemon", "--port=" + std::to_string(dns_port),
                                             "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv",
                                             "--no-hosts", "--conf-file=/dev/null", "--pid-file",
                                             "--address=/example.test/192.0.2.7"},
                    true);
    if (wait_tcp(dns_port, 5s)) break;
    // If the last attempt fails too, the optional stays empty, and that is what the assertion
    // below checks.
    dnsmasq.reset();
  }
  ASSERT_TRUE(dnsmasq.has_value()) << "dnsmasq did not start";

  // dnsdist starts slowly on a loaded machine, and its ports can be taken
  // in between like dnsmasq's.
  const auto& files = PkiFiles::get();
  std::uint16_t doh_port = 0;
  std::optional<Child> dnsdist;
  for (int attempt = 0; attempt < 3; ++attempt) {
    doh_port = free_port();
    // dnsdist also gets a plain DNS listener on a free port; its default would be port 53, which
    // needs privileges.
    const std::uint16_t plain_port = free_port();
    // Written anew for each attempt because both listening ports change.
    const std::string conf = files.dir.write(
        "dnsdist.conf", "setSecurityPollSuffix('')\nsetLocal('127.0.0.1:" + std::to_string(plain_port) + "')\n" +
                            "newServer({address='127.0.0.1:" + std::to_string(dns_port) + "'})\n" +
                            "addDOHLocal('127.0.0.1:" + std::to_string(doh_port) + "', '" + files.chain + "', '" +
                            files.key + "', '/dns-query')\n");
    // --supervised keeps dnsdist in the foreground, so stopping the child stops the server itself.
    dnsdist.emplace(std::vector<std::string>{"/usr/bin/dnsdist", "--supervised", "--disable-syslog", "-C", conf});
    if (wait_tcp(doh_port, 20s)) break;
    dnsdist.reset();
  }
  ASSERT_TRUE(dnsdist.has_value()) << "dnsdist did not start";

  const SocketAddr server(ip("127.0.0.1"), doh_port);
  auto pools = make_doh_route_pools();
  auto r = run([](SocketAddr server, std::shared_ptr<DohRoutePools> pools) -> Task<std::vector<ClientResult<Bytes>>> {
    using namespace asio::experimental::awaitable_operators;
    std::vector<ClientResult<Bytes>> out;
    // The name checked against the certificate is "localhost", although the connection goes to the
    // numeric address.
    auto one = [&](std::string qn, std::uint16_t id) { return ask_at(server, pools, query_bytes(qn, id), "localhost"); };
    auto a = one("www.example.test", 1);
    auto b = one("mail.example.test", 2);
    auto [ra, rb] = co_await (std::move(a) && std::move(b));
    out.push_back(std::move(ra));
    out.push_back(std::move(rb));
    auto c = one("www.example.test", 3);
    out.push_back(co_await std::move(c));
    // Still id 1 after two concurrent queries and a later one: all three shared the first
    // connection. It has to be read here, while the event loop is alive.
    EXPECT_EQ(doh_pooled_connection_id(*doh_direct_pool(*pools)), std::optional<std::uint64_t>(1));
    co_return out;
  }(server, pools));
  ASSERT_EQ(r.size(), 3u);
  for (auto& a : r) {
    ASSERT_TRUE(a.has_value()) << a.error().to_string();
    auto m = decode(*a);
    ASSERT_TRUE(m.has_value());
    std::vector<IpAddr> addrs;
    (void)collect_answer_addresses(*m, addrs);
    // Exactly one address is expected, the one configured in dnsmasq, so the answer really passed
    // through dnsdist from its backend.
    EXPECT_EQ(addrs, std::vector<IpAddr>{ip("192.0.2.7")});
  }
  // Shows that the answers came over HTTP/2 and not through the fallback.
  EXPECT_FALSE(doh_http11_only(*doh_direct_pool(*pools)));
}

}  // namespace
}  // namespace quarn::dns
