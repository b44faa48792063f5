// The Cronet-API layer: engines with one network thread each, HTTP/2 and
// HTTP/3 sessions pooled by origin, isolation key and protocol over sockets
// from the installed dialers, and bidirectional streams on them.
//
// Everything a stream or a session owns lives on the network thread: the C
// entry points only check what they can check at once and post the rest
// there, and every callback runs there.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/base64.h"
#include "common/dial.h"
#include "common/log.h"
#include "common/net.h"
#include "common/text.h"
#include "platform/cronet/cronet_c.h"
#include "platform/cronet/layer.h"
#include "quic/connection.h"
#include "quic/h3_session.h"
#include "quic/plain_udp_socket.h"
#include "transport/h2_session.h"
#include "transport/reality_registry.h"
#include "transport/socket_conn.h"
#include "transport/tls_config.h"
#include "transport/tls_interface.h"

namespace quarn::cronet_layer {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kLogTarget = "quarn_cronet_layer";

namespace {

// Path of the CA bundle that system_roots() reads afresh for each engine being built. A system
// that keeps its bundle elsewhere yields no extra roots from here.
constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

// Process-wide settings, copied into each Network when it is built. A change through the setters
// therefore reaches engines started afterwards and leaves running ones as they were.
struct Tuning {
  // Extra trust anchors, one DER certificate per element. The copy an engine takes holds these
  // first, followed by the system's.
  std::vector<std::vector<std::uint8_t>> roots;
  // How long an HTTP/2 session may have carried no stream before Network::acquire pings it ahead
  // of reuse.
  std::chrono::milliseconds idle_check{10000};
  // How long that ping may take. A session that has not answered by then is dropped from the pool
  // and the waiting stream fails.
  std::chrono::milliseconds ping_timeout{5000};
};

// Guards the object that tuning() returns. The function itself takes no lock, so every caller must
// hold this mutex while it uses the reference.
std::mutex g_tuning_mutex;
Tuning& tuning() {
  static Tuning t;
  return t;
}

// The system's trust store as it is now: the certificates of the CA
// bundle, DER. A missing or unreadable file gives none (the built-in copy
// of the bundle still applies).
std::vector<std::vector<std::uint8_t>> system_roots() {
  // Each PEM block is cut out between its markers, stripped of whitespace and decoded. A block
  // whose base64 does not decode is skipped and the scan goes on, so one bad entry does not lose
  // the others; a begin marker with no end marker stops the scan, and what was gathered so far is
  // returned.
  std::vector<std::vector<std::uint8_t>> out;
  std::FILE* f = std::fopen(kSystemRoots, "rb");
  if (f == nullptr) return out;
  std::string text;
  char chunk[65536];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  std::fclose(f);
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::size_t at = 0;
  while ((at = text.find(kBegin, at)) != std::string::npos) {
    const std::size_t body = at + kBegin.size();
    const std::size_t end = text.find(kEnd, body);
    if (end == std::string::npos) break;
    std::string b64;
    for (std::size_t i = body; i < end; ++i) {
      // PEM wraps its base64 over many lines, while the strict decoder is given one unbroken run,
      // so the line breaks and blanks are removed first.
      const char c = text[i];
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64.push_back(c);
    }
    if (auto der = decode_base64_strict(b64)) out.emplace_back(der->begin(), der->end());
    // Continue behind the end marker, so that the next search finds the following certificate
    // instead of this one again.
    at = end + kEnd.size();
  }
  return out;
}

// Builds the settings of one engine. The lock covers only the copy of the shared object; the
// bundle is read and decoded after it is released, so a setter on another thread does not wait for
// file access.
Tuning tuning_copy() {
  Tuning t;
  {
    std::lock_guard lock(g_tuning_mutex);
    t = tuning();
  }
  auto system = system_roots();
  t.roots.insert(t.roots.end(), std::make_move_iterator(system.begin()), std::make_move_iterator(system.end()));
  return t;
}

}  // namespace

// Replaces the whole list instead of appending to it; an empty vector removes the roots set
// before. Engines already started keep their own copy.
void set_additional_roots(std::vector<std::vector<std::uint8_t>> roots) {
  std::lock_guard lock(g_tuning_mutex);
  tuning().roots = std::move(roots);
}

// Sets both times under one lock, so an engine starting at the same moment sees either the old
// pair or the new pair, never one of each.
void set_liveness_check(std::chrono::milliseconds idle, std::chrono::milliseconds timeout) {
  std::lock_guard lock(g_tuning_mutex);
  tuning().idle_check = idle;
  tuning().ping_timeout = timeout;
}

namespace {

// ---- Options --------------------------------------------------------------------------------

struct MapRule {
  // Compared by glob_match with a host that parse_url has already lowered, so both sides must be
  // lower case for a match.
  std::string pattern;  // lower case; '*' matches any run of characters
  // Kept as text, but parse_rules admits only what IpAddr::parse accepts. Network::resolve relies
  // on this and dereferences the second parse without a check.
  std::string address;
};

// Settings of one engine, filled by Cronet_Engine_StartWithParams and apply_experimental before
// the Network exists and not changed by it afterwards.
struct Options {
  bool http2 = true;
  bool quic = true;
  // Receive windows in bytes: 6291456 is 6 MiB for each stream and 15728640 is 15 MiB for the
  // whole session. They hold unless the experimental options name other values.
  std::uint32_t h2_stream_window = 6291456;
  std::uint32_t h2_session_window = 15728640;
  // For both QUIC windows 0 means not set: connect_quic then leaves the transport's own default in
  // place.
  std::uint64_t quic_session_window = 0;
  std::uint64_t quic_stream_window = 0;
  std::vector<MapRule> rules;
};

// Empty pieces are kept, and the result has at least one element: "a,,b" gives "a", "" and "b",
// and an empty text gives one empty piece. Callers skip the empty ones themselves. The views point
// into the caller's text and must not outlive it.
std::vector<std::string_view> split_on(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// Matches the whole text, not a part of it; '*' also matches nothing, so "a*" accepts "a". On a
// mismatch only the latest star is retried with one more character. With "a*c" and "abcbc" the
// star first takes "b", the "c" matches too early, and the retries let the star grow to "bcb"
// before the final "c" fits.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative with one backtrack point: linear enough for host names.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // Remember where the star stands and where its run begins. The run starts out empty, and
      // each later mismatch lengthens it by one through `mark`.
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left over after the text has ended match the empty rest; anything else left in the
  // pattern means no match.
  return p == pattern.size();
}

// Parses the comma-separated rule list. The word MAP is accepted in any case, repeated blanks and
// empty entries such as a trailing comma are tolerated, but one malformed rule rejects the whole
// list, so an engine does not start with only part of its rules.
std::optional<std::vector<MapRule>> parse_rules(std::string_view text) {
  std::vector<MapRule> rules;
  for (std::string_view part : split_on(text, ',')) {
    part = trim(part);
    if (part.empty()) continue;
    std::vector<std::string_view> words;
    for (std::string_view w : split_on(part, ' ')) {
      if (!w.empty()) words.push_back(w);
    }
    // The address must be an IP literal. A host name here would need a lookup of its own, which
    // Network::resolve does not make for a mapped host.
    if (words.size() != 3 || ascii_lower(words[0]) != "map" || !IpAddr::parse(words[2])) return std::nullopt;
    rules.push_back({ascii_lower(words[1]), std::string(words[2])});
  }
  return rules;
}

// A missing key, a negative number, a fraction or another type all give nullopt, and the caller
// then keeps its default.
std::optional<std::uint64_t> json_uint(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->as_uint64();
  // Boost.JSON stores an integer as int64 when it fits and as uint64 only above that, so ordinary
  // sizes such as 65535 arrive through this branch.
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

// False when the text is not a JSON object or the resolver rules do not
// parse.
bool apply_experimental(Options& opts, std::string_view text) {
  // No options text is a normal case and keeps the defaults; it would otherwise fail below, since
  // an empty text is not a JSON document.
  if (text.empty()) return true;
  boost::system::error_code ec;
  boost::json::value root = boost::json::parse(text, ec);
  if (ec || !root.is_object()) return false;
  const auto& top = root.as_object();
  // A section that is missing or is no object is passed over. Only the resolver rules are strict,
  // because a dropped rule would send connections to a different address without any notice.
  if (const auto* h2 = top.if_contains("HTTP2Options"); h2 != nullptr && h2->is_object()) {
    if (auto w = json_uint(h2->as_object(), "initial_window_size")) {
      // Values outside the range are pulled to its ends instead of being refused: 1000 becomes
      // 65535 and 3000000000 becomes 2147483647, the largest window HTTP/2 allows. Clamping as 64
      // bits before the cast keeps a huge value from wrapping to a small one.
      opts.h2_stream_window = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*w, 65535, 2147483647));
    }
    if (auto w = json_uint(h2->as_object(), "session_max_recv_window_size")) {
      opts.h2_session_window = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*w, 65535, 2147483647));
    }
  }
  if (const auto* r = top.if_contains("HostResolverRules"); r != nullptr && r->is_object()) {
    if (const auto* t = r->as_object().if_contains("host_resolver_rules"); t != nullptr) {
      if (!t->is_string()) return false;
      auto rules = parse_rules(std::string_view(t->as_string()));
      if (!rules) return false;
      opts.rules = std::move(*rules);
    }
  }
  if (const auto* q = top.if_contains("QUIC"); q != nullptr && q->is_object()) {
    if (auto w = json_uint(q->as_object(), "initial_session_recv_window_size")) opts.quic_session_window = *w;
    if (auto w = json_uint(q->as_object(), "initial_stream_recv_window_size")) opts.quic_stream_window = *w;
  }
  return true;
}

// ---- URLs -----------------------------------------------------------------------------------

struct Origin {
  std::string scheme;
  std::string host;  // without brackets, lower case
  std::uint16_t port = 0;
  friend auto operator<=>(const Origin&, const Origin&) = default;
};

// "scheme://host[:port][/...]" for http and https; the host in brackets for
// IPv6; the scheme's port when none is given.
std::optional<Origin> parse_url(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Origin o;
  o.scheme = ascii_lower(url.substr(0, sep));
  if (o.scheme == "https") {
    o.port = 443;
  } else if (o.scheme == "http") {
    o.port = 80;
  } else {
    return std::nullopt;
  }
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information in the authority is refused. Otherwise the text before the '@' would end up
  // as part of the host.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view port_text;
  bool has_port = false;
  // In an IPv6 literal the colons belong to the address, so the host runs to the closing bracket
  // and only a ':' directly behind it starts a port. "[::1]:8443" gives host "::1" and port 8443.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    o.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
      has_port = true;
    }
    const auto ip = IpAddr::parse(o.host);
    if (!ip || !ip->is_v6()) return std::nullopt;
  } else {
    const std::size_t colon = authority.rfind(':');
    // Without a colon `colon` is npos, and substr(0, npos) takes the whole authority as the host.
    o.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
  }
  if (o.host.empty()) return std::nullopt;
  for (const char c : o.host) {
    const auto b = static_cast<unsigned char>(c);
    // Control characters, blanks and delimiters are refused. Network::tls_for depends on it as
    // well: it joins host and port with a line feed in its cache key, which no host can contain.
    if (b <= 0x20 || b == 0x7F || c == '/' || c == '\\' || c == '[' || c == ']') return std::nullopt;
  }
  o.host = ascii_lower(o.host);
  if (has_port) {
    auto p = parse_int<std::uint16_t>(port_text);
    // Port 0 is refused along with text that is no 16-bit number, so a port written out such as
    // ":70000" fails the URL instead of falling back to the default.
    if (!p || *p == 0) return std::nullopt;
    o.port = *p;
  }
  return o;
}

// ---- Errors ---------------------------------------------------------------------------------

int net_error_of(const IoError& e, bool quic = false) {
  if (quic) {
    switch (e.kind()) {
      case IoErrorKind::ConnectionReset:
      case IoErrorKind::InvalidData:
      case IoErrorKind::ConnectionAborted: return CRONET_NET_ERR_QUIC_PROTOCOL_ERROR;
      case IoErrorKind::TimedOut: return CRONET_NET_ERR_TIMED_OUT;
      default: return CRONET_NET_ERR_CONNECTION_CLOSED;
    }
  }
  switch (e.kind()) {
    case IoErrorKind::ConnectionReset:
      // REFUSED_STREAM has a code of its own because in HTTP/2 it says that the server did not
      // process the request, which a caller may treat differently from a broken protocol.
      return e.message().find("REFUSED_STREAM") != std::string::npos ? CRONET_NET_ERR_HTTP2_SERVER_REFUSED_STREAM
                                                                      : CRONET_NET_ERR_HTTP2_PROTOCOL_ERROR;
    case IoErrorKind::TimedOut: return CRONET_NET_ERR_TIMED_OUT;
    case IoErrorKind::InvalidInput: return CRONET_NET_ERR_INVALID_ARGUMENT;
    case IoErrorKind::InvalidData: return CRONET_NET_ERR_HTTP2_PROTOCOL_ERROR;
    default: return CRONET_NET_ERR_CONNECTION_CLOSED;
  }
}

// Used only when the layer connects a TCP socket itself. A dialer reports net errors directly, and
// dial_one passes them on unchanged.
int net_error_of_connect(const boost::system::error_code& ec) {
  switch (io_error_kind_from_errno(ec.value())) {
    case IoErrorKind::ConnectionRefused: return CRONET_NET_ERR_CONNECTION_REFUSED;
    case IoErrorKind::HostUnreachable:
    case IoErrorKind::NetworkUnreachable:
    case IoErrorKind::AddrNotAvailable: return CRONET_NET_ERR_ADDRESS_UNREACHABLE;
    case IoErrorKind::TimedOut: return CRONET_NET_ERR_CONNECTION_TIMED_OUT;
    default: return CRONET_NET_ERR_CONNECTION_FAILED;
  }
}

// ---- Sessions -------------------------------------------------------------------------------

struct PoolKey {
  // Identifies which streams may share a session: all three parts must be equal. The same origin
  // over HTTP/2 and over HTTP/3, or under two isolation sites, therefore gets separate
  // connections. The generated ordering is what the pool's maps sort by.
  Origin origin;
  std::string isolation;  // the isolation key's site, "" for none
  bool quic = false;
  friend auto operator<=>(const PoolKey&, const PoolKey&) = default;
};

// One pooled connection. Exactly one of `h2` and `h3` is set, which usable() and close_session
// rely on. The pool and each stream using the connection hold a reference, so taking it out of the
// pool does not take it away from running streams.
struct Conn {
  PoolKey key;
  std::shared_ptr<transport::H2Session> h2;  // or
  std::shared_ptr<quic::H3Session> h3;
  std::shared_ptr<quic::Endpoint> endpoint;  // under `h3`
  // Streams now on the connection, plus one while acquire pings it. Above zero it protects the
  // session from close_idle and from a second ping.
  std::size_t active = 0;
  // Meaningful only while `active` is 0: it is set again each time the count falls back to zero.
  Clock::time_point idle_since = Clock::now();
  bool usable() const { return h2 ? h2->usable() : h3->usable(); }
};

// A connection attempt that several streams wait for. The timer never expires by itself;
// cancelling it wakes all who wait. `done` must be set before the cancel, because a waiter checks
// it again after each wake, and one arriving later does not wait at all.
struct PendingConn {
  explicit PendingConn(asio::io_context& ioc) : ready(ioc, Clock::time_point::max()) {}
  asio::steady_timer ready;
  bool done = false;
  std::shared_ptr<Conn> conn;
  int error = 0;
};

// A descriptor owned until taken.
struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  // Gives up ownership: the descriptor becomes the caller's to close, and the destructor then
  // finds -1 and does nothing.
  int take() { return std::exchange(fd, -1); }
};

// One TCP dial through the installed dialer; its result lands here on the
// network thread. The dialer's completion may come on any thread and after
// the engine has stopped, so what it holds owns no object of the event loop
// (the last reference may go on that thread, with the loop gone): the
// waiter's timer stays in the waiter and is reached through `wake` while
// it waits.
struct DialWait {
  std::optional<int> result;
  asio::steady_timer* wake = nullptr;  // network thread only
};

// Everything run() needs, built by StreamImpl::start on the caller's thread. It owns its strings,
// since the caller's URL and header array need not live beyond the start call.
struct Request {
  PoolKey key;
  std::string method;
  std::string authority;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  bool end_of_stream = false;
};

class StreamImpl;
using Acquired = std::variant<std::shared_ptr<Conn>, int>;

// One engine's network thread and everything on it.
class Network : public std::enable_shared_from_this<Network> {
 public:
  // The thread is started in the body, once all members exist, because it may touch them at once.
  // The work guard has to be in place before run(), or the loop would return immediately for lack
  // of work.
  Network(Options opts, Cronet_TcpDialerFunc tcp, void* tcp_ctx, Cronet_UdpDialerFunc udp, void* udp_ctx)
      : opts_(std::move(opts)), tcp_(tcp), tcp_ctx_(tcp_ctx), udp_(udp), udp_ctx_(udp_ctx), tuning_(tuning_copy()) {
    ioc_.emplace(1);
    work_.emplace(asio::make_work_guard(*ioc_));
    thread_ = std::thread([this] {
      thread_id_.store(std::this_thread::get_id());
      started_.store(true);
      ioc_->run();
    });
  }
  ~Network() { stop(); }
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Runs `fn` on the network thread; false when the engine has stopped.
  template <class F>
  bool post(F fn) {
    // The lock is held across both the check and the asio::post. stop() clears `running_` under
    // the same lock before it destroys the loop, so a task is never posted to a loop that is
    // already gone.
    std::lock_guard lock(mutex_);
    if (!running_) return false;
    asio::post(*ioc_, std::move(fn));
    return true;
  }
  // Lets the C entry points see whether they run inside a callback, where waiting for this thread
  // would block it for ever.
  bool on_network_thread() const { return std::this_thread::get_id() == thread_id_.load(); }
  asio::io_context& ioc() { return *ioc_; }

  // Ends every stream and session, then stops and joins the thread. Not on
  // the network thread.
  void stop();

  // Network thread.
  void close_all();
  int close_idle(const Origin& origin);
  Task<Acquired> acquire(PoolKey key);
  // The set keeps a started stream alive and lets close_all find it. StreamImpl::release takes it
  // out again when the stream ends.
  void add_stream(const std::shared_ptr<StreamImpl>& s) { streams_.insert(s); }
  void remove_stream(const std::shared_ptr<StreamImpl>& s) { streams_.erase(s); }

 private:
  Task<Acquired> connect(PoolKey key);
  Task<Acquired> connect_quic(PoolKey key);
  Task<int> dial_one(SocketAddr address);
  int dial_udp(SocketAddr address);
  Task<bool> answers_ping(std::shared_ptr<Conn> conn);
  Task<std::optional<std::vector<SocketAddr>>> resolve(const Origin& origin) const;
  std::shared_ptr<transport::TlsLayer> tls_for(const std::string& sni, std::uint16_t port);
  void close_session(const std::shared_ptr<Conn>& conn);

  Options opts_;
  Cronet_TcpDialerFunc tcp_;
  void* tcp_ctx_;
  Cronet_UdpDialerFunc udp_;
  void* udp_ctx_;
  Tuning tuning_;
  // Optional so that stop() can destroy the loop at a chosen moment, after the containers below
  // whose timers and sockets belong to it.
  std::optional<asio::io_context> ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::atomic<std::thread::id> thread_id_{};
  // Set by the thread itself just before it enters the loop; stop() waits for it.
  std::atomic<bool> started_{false};
  std::mutex mutex_;
  bool running_ = true;
  bool stopped_ = false;

  // Network thread only.
  std::multimap<PoolKey, std::shared_ptr<Conn>> pool_;
  // At most one attempt per key. Streams that ask for the same key meanwhile wait on the entry
  // instead of dialing again.
  std::map<PoolKey, std::shared_ptr<PendingConn>> pending_;
  std::set<std::shared_ptr<StreamImpl>> streams_;
  // `reality` is the registration the layer was built from. tls_for compares it with the current
  // one to notice that a cached layer is outdated.
  struct TlsEntry {
    std::shared_ptr<transport::TlsLayer> layer;
    cronet::RealityGlobalConfig reality;
  };
  std::map<std::string, TlsEntry> tls_;
};

void on_dial_complete(void* context, int result);

// Handed to a dialer as its opaque completion context. The network is held weakly, so a dial still
// outstanding does not keep a stopped engine alive.
struct DialCompletion {
  std::weak_ptr<Network> net;
  std::shared_ptr<DialWait> wait;
};

void on_dial_complete(void* context, int result) {
  // Takes back ownership of the context that dial_one allocated. It is freed here, so a second
  // completion of the same dial would touch freed memory; a dialer must complete exactly once.
  std::unique_ptr<DialCompletion> c(static_cast<DialCompletion*>(context));
  if (!c) return;
  // The posted task must be copyable in what it captures and may be dropped without running.
  // Shared ownership covers both: if the post is refused or the task is discarded, the last
  // reference closes the descriptor.
  auto fd = std::make_shared<OwnedFd>();
  if (result >= 0) fd->fd = result;
  auto net = c->net.lock();
  if (!net) return;  // the descriptor closes with `fd`
  net->post([wait = c->wait, fd, result] {
    // The result is stored before the wake, as dial_one checks it when it resumes. With no waiter
    // hooked up, `wake` is null and there is no timer to touch.
    wait->result = result >= 0 ? fd->take() : result;
    if (wait->wake != nullptr) wait->wake->cancel();
  });
}

// A bidirectional stream. Its C handle is a member; the handle's
// reference (`self`) goes at bidirectional_stream_destroy, while posted
// work and coroutines hold their own.
class StreamImpl : public std::enable_shared_from_this<StreamImpl> {
 public:
  StreamImpl(std::shared_ptr<Network> net, bidirectional_stream_callback* cb, void* annotation)
      : net_(std::move(net)), cb_(cb) {
    // The C side holds only a pointer to `handle`; stream_of() follows `obj` back to the object.
    handle.obj = this;
    handle.annotation = annotation;
  }

  bidirectional_stream handle{};
  // A deliberate reference to itself that stands for the application's ownership. It is set in
  // bidirectional_stream_create and dropped in destroy().
  std::shared_ptr<StreamImpl> self;

  int start(const char* url, const char* method, const bidirectional_stream_header_array* headers, bool eos);
  int read(char* buffer, int capacity);
  int write(const char* buffer, int count, bool eos);
  void cancel();
  void destroy();
  // Network thread: ends the stream with `net_error` (on_failed).
  void fail(int net_error);

 private:
  Task<void> run(Request request);
  // Hands the response head to the application.
  template <class Headers>
  void respond(int status, const Headers& headers, bool end_of_stream, const char* protocol);
  void trailers_received();
  Task<void> do_read(char* buffer, int capacity);
  Task<void> do_write(const char* buffer, int count, bool eos);
  // Asked before each callback. `terminal_` changes on the network thread only, while `destroyed_`
  // can be set by any thread, hence the atomic.
  bool live() const { return !terminal_ && !destroyed_.load(); }
  // Ends the stream's network side; `reset` resets an unfinished HTTP/2
  // stream so that pending reads and writes end.
  void release(bool reset);
  void cancel_now(bool notify);
  void maybe_succeed();

  std::shared_ptr<Network> net_;
  bidirectional_stream_callback* cb_;
  // The atomic flags let read() and write() give their 0 or 1 at once on the caller's thread. The
  // plain flags further down are the ones the network thread decides by.
  std::atomic<bool> destroyed_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> responded_{false};
  std::atomic<bool> reading_{false};
  std::atomic<bool> writing_{false};
  std::atomic<bool> write_closed_{false};
  std::atomic<bool> ended_{false};

  // Network thread only.
  bool terminal_ = false;
  bool read_eof_ = false;
  bool write_eos_done_ = false;
  // The request's stream: HTTP/2 or HTTP/3, and `body_` as either.
  std::shared_ptr<transport::H2Stream> h2_;
  std::shared_ptr<quic::H3Stream> h3_;
  std::shared_ptr<ProxyConn> body_;
  bool quic_ = false;
  std::shared_ptr<Conn> conn_;
  // Backs the C strings passed to on_response_headers_received. As a member it outlives that call,
  // unlike the array of pointers, which is local to respond().
  std::vector<std::string> response_texts_;
};

// The codes sent when a stream is abandoned: CANCEL in HTTP/2 and H3_REQUEST_CANCELLED in HTTP/3.
// The type differs too, which is why spawn_reset is a template over both.
constexpr std::uint32_t kCancel = 8;
constexpr std::uint64_t kH3RequestCancelled = 0x10c;

// Resetting is a coroutine, but release() is not and cannot wait for it. The spawned task keeps
// its own reference, so the stream object lives until the reset is done even though release()
// drops the member right away.
template <class S, class Code>
void spawn_reset(asio::io_context& ioc, std::shared_ptr<S> st, Code code) {
  asio::co_spawn(
      ioc, [st = std::move(st), code]() -> Task<void> { co_await st->reset(code); }, asio::detached);
}

// Gives back everything the stream holds on the network side: protocol stream, share of the
// connection and place in the network's set. Callers set `terminal_` first and hold a reference to
// the object, since the set may have owned the last other one.
void StreamImpl::release(bool reset) {
  if (h2_) {
    if (reset) spawn_reset(net_->ioc(), h2_, kCancel);
    h2_.reset();
  }
  if (h3_) {
    if (reset) spawn_reset(net_->ioc(), h3_, kH3RequestCancelled);
    h3_.reset();
  }
  body_.reset();
  if (conn_) {
    // When the last stream leaves, the idle period starts; acquire measures the need for a ping
    // from this moment.
    if (--conn_->active == 0) conn_->idle_since = Clock::now();
    conn_.reset();
  }
  net_->remove_stream(shared_from_this());
}

void StreamImpl::fail(int net_error) {
  if (terminal_) return;
  // Keeps the object alive to the end of the function. The application may call
  // bidirectional_stream_destroy inside the callback, which drops `self`.
  auto me = shared_from_this();
  // `terminal_` is set before anything else, so coroutines that resume because of the reset see it
  // and return in silence. This, with the check at the top, is what makes the terminal callback
  // the only one and the last.
  terminal_ = true;
  ended_.store(true);
  release(true);
  if (!destroyed_.load() && cb_->on_failed != nullptr) cb_->on_failed(&handle, net_error);
}

// Shared by cancel and destroy: `notify` is true for the first and false for the second. If
// another terminal callback has already run, neither does anything.
void StreamImpl::cancel_now(bool notify) {
  if (terminal_) return;
  auto me = shared_from_this();
  terminal_ = true;
  ended_.store(true);
  release(true);
  if (notify && !destroyed_.load() && cb_->on_canceled != nullptr) cb_->on_canceled(&handle);
}

void StreamImpl::maybe_succeed() {
  // Success needs both directions finished: the response read to its end and the request body
  // closed. Whichever of do_read and do_write finishes last gets through here; the earlier one
  // returns at this line.
  if (terminal_ || !read_eof_ || !write_eos_done_) return;
  auto me = shared_from_this();
  terminal_ = true;
  ended_.store(true);
  // Both directions have ended in an orderly way, so there is nothing left to reset.
  release(false);
  if (!destroyed_.load() && cb_->on_succeded != nullptr) cb_->on_succeded(&handle);
}

bool is_token(std::string_view s) { return !s.empty() && is_http_token(s); }

// Checks and copies everything on the caller's thread, then posts the rest. The bad-argument
// returns come before `started_` is set, so a start refused for its arguments does not use up the
// stream's single start.
int StreamImpl::start(const char* url, const char* method, const bidirectional_stream_header_array* headers,
                      bool eos) {
  if (url == nullptr || method == nullptr || !is_token(method)) return -1;
  auto origin = parse_url(url);
  if (!origin || origin->scheme != "https") return -1;
  Request req;
  req.method = method;
  req.end_of_stream = eos;
  req.key.origin = *origin;
  {
    const std::string_view u(url);
    const std::size_t authority_end = u.find_first_of("/?#", u.find("://") + 3);
    req.path = authority_end == std::string_view::npos ? "/" : std::string(u.substr(authority_end));
    if (req.path.front() != '/') req.path.insert(req.path.begin(), '/');
  }
  // The port is always written out, even the default one, and an IPv6 host gets back the brackets
  // that parse_url removed: "example.com:443" or "[::1]:443".
  req.authority = origin->host.find(':') != std::string::npos
                      ? fmt::format("[{}]:{}", origin->host, origin->port)
                      : fmt::format("{}:{}", origin->host, origin->port);
  if (headers != nullptr && headers->headers != nullptr) {
    for (std::size_t i = 0; i < headers->count; ++i) {
      const auto& h = headers->headers[i];
      std::string name = ascii_lower(h.key != nullptr ? h.key : "");
      std::string value = h.value != nullptr ? h.value : "";
      if (name == "-connect-authority") {
        // For other methods the header is dropped without effect, and the authority stays the
        // URL's host and port.
        if (ascii_lower(req.method) == "connect") req.authority = std::move(value);
      } else if (name == "-force-quic") {
        req.key.quic = value == "true";
      } else if (name == "-network-isolation-key") {
        auto site = parse_url(value);
        if (!site) {
          log::emit(log::Level::Error, kLogTarget, fmt::format("Invalid -network-isolation-key {}", quote_debug(value)));
          return -1;
        }
        req.key.isolation = site->scheme + "://" + site->host;
      } else {
        req.headers.emplace_back(std::move(name), std::move(value));
      }
    }
  }
  // The exchange decides between two threads that start the same stream at once: one sees false
  // and goes on, the other sees true and gets -1.
  if (started_.exchange(true)) return -1;
  auto me = shared_from_this();
  const bool posted = net_->post([me, req = std::move(req)]() mutable {
    // A cancel or destroy issued before the start has already run by now; the stream must then not
    // enter the set or open a connection.
    if (me->terminal_) return;
    me->net_->add_stream(me);
    asio::co_spawn(me->net_->ioc(), me->run(std::move(req)), asio::detached);
  });
  return posted ? 0 : -1;
}

// The whole opening of a stream: get a connection, report ready, send the request head, wait for
// the response head. After every co_await `terminal_` is checked again, because a cancel, destroy
// or engine stop may have ended the stream meanwhile and released what it held.
Task<void> StreamImpl::run(Request req) {
  auto me = shared_from_this();
  Acquired acquired = co_await net_->acquire(req.key);
  if (terminal_) co_return;
  if (const int* e = std::get_if<int>(&acquired)) {
    fail(*e);
    co_return;
  }
  conn_ = std::get<std::shared_ptr<Conn>>(std::move(acquired));
  // Counted with no suspension since acquire delivered the connection. From here release() is
  // responsible for the matching decrement.
  ++conn_->active;
  if (live() && cb_->on_stream_ready != nullptr) cb_->on_stream_ready(&handle);
  if (terminal_) co_return;

  std::vector<transport::H2HeaderRef> refs;
  refs.reserve(req.headers.size() + 4);
  refs.push_back({":method", req.method});
  refs.push_back({":authority", req.authority});
  // An ordinary CONNECT request carries neither :scheme nor :path in HTTP/2 and HTTP/3; both are
  // sent for every other method.
  if (ascii_lower(req.method) != "connect") {
    refs.push_back({":scheme", "https"});
    refs.push_back({":path", req.path});
  }
  for (const auto& [name, value] : req.headers) {
    // The third field marks credentials as sensitive; it is carried over to the HTTP/3 list below.
    refs.push_back({name, value, name == "proxy-authorization" || name == "authorization"});
  }
  quic_ = req.key.quic;
  if (conn_->h3) {
    std::vector<quic::H3HeaderRef> h3refs;
    h3refs.reserve(refs.size());
    for (const auto& r : refs) h3refs.push_back({r.name, r.value, r.sensitive});
    auto opened = co_await conn_->h3->open_stream(h3refs, req.end_of_stream);
    if (terminal_) co_return;
    if (!opened) {
      fail(net_error_of(opened.error(), true));
      co_return;
    }
    h3_ = std::shared_ptr<quic::H3Stream>(std::move(*opened));
    body_ = h3_;
    // A local reference, because release() clears the member while this coroutine may still be
    // suspended inside the call on the stream.
    auto st = h3_;
    auto head = co_await st->wait_response();
    if (terminal_) co_return;
    if (!head) {
      fail(net_error_of(head.error(), true));
      co_return;
    }
    respond(st->response().status, st->response().headers, req.end_of_stream, "h3");
    co_return;
  }
  auto opened = co_await conn_->h2->open_stream(refs, req.end_of_stream);
  if (terminal_) co_return;
  if (!opened) {
    fail(net_error_of(opened.error()));
    co_return;
  }
  h2_ = std::shared_ptr<transport::H2Stream>(std::move(*opened));
  body_ = h2_;
  auto st = h2_;
  auto head = co_await st->wait_response();
  if (terminal_) co_return;
  if (!head) {
    fail(net_error_of(head.error()));
    co_return;
  }
  respond(st->response().status, st->response().headers, req.end_of_stream, "h2");
}

template <class Headers>
void StreamImpl::respond(int status, const Headers& headers, bool end_of_stream, const char* protocol) {
  response_texts_.clear();
  response_texts_.push_back(":status");
  response_texts_.push_back(std::to_string(status));
  for (const auto& h : headers) {
    response_texts_.push_back(h.name);
    response_texts_.push_back(h.value);
  }
  // The texts lie in pairs, so entry 1 uses elements 2 and 3. The pointers are taken only after
  // the last push_back: growing the vector moves its strings and would invalidate pointers to
  // short ones.
  std::vector<bidirectional_stream_header> array(response_texts_.size() / 2);
  for (std::size_t i = 0; i < array.size(); ++i) {
    array[i] = {response_texts_[2 * i].c_str(), response_texts_[2 * i + 1].c_str()};
  }
  const bidirectional_stream_header_array arr{array.size(), array.size(), array.data()};
  // The request ended with its head, so no write will report the end of the body. Marking it here
  // lets the end of the response alone complete the stream.
  if (end_of_stream) write_eos_done_ = true;
  // Set ahead of the callback, so that the application can start its first read or write from
  // inside it.
  responded_.store(true);
  if (live() && cb_->on_response_headers_received != nullptr) {
    cb_->on_response_headers_received(&handle, &arr, protocol);
  }
}

// The data goes straight into the caller's buffer, which must therefore stay valid while the read
// is pending. `reading_` admits one read at a time; a second one gets 0 until the first completes.
int StreamImpl::read(char* buffer, int capacity) {
  if (buffer == nullptr || capacity <= 0 || !responded_.load() || ended_.load()) return 0;
  if (reading_.exchange(true)) return 0;
  auto me = shared_from_this();
  if (!net_->post([me, buffer, capacity] {
        asio::co_spawn(me->net_->ioc(), me->do_read(buffer, capacity), asio::detached);
      })) {
    reading_.store(false);
    return 0;
  }
  return 1;
}

Task<void> StreamImpl::do_read(char* buffer, int capacity) {
  auto me = shared_from_this();
  if (terminal_) co_return;
  // Reading on after the end is allowed while the request body is still open: each such read
  // completes with 0 bytes again and does not touch the protocol stream.
  if (read_eof_) {
    reading_.store(false);
    if (live() && cb_->on_read_completed != nullptr) cb_->on_read_completed(&handle, buffer, 0);
    co_return;
  }
  auto st = body_;
  auto n = co_await st->poll_read(ByteSpan(reinterpret_cast<std::uint8_t*>(buffer), static_cast<std::size_t>(capacity)));
  if (terminal_) co_return;
  // Cleared before any callback, so that on_read_completed can start the next read directly.
  reading_.store(false);
  if (!n) {
    fail(net_error_of(n.error(), quic_));
    co_return;
  }
  if (*n == 0) {
    read_eof_ = true;
    // The trailers are complete once the body has ended. The order the application sees is
    // trailers, then the read of 0 bytes, then success if the request body is finished too.
    trailers_received();
    if (live() && cb_->on_read_completed != nullptr) cb_->on_read_completed(&handle, buffer, 0);
    maybe_succeed();
    co_return;
  }
  if (live() && cb_->on_read_completed != nullptr) cb_->on_read_completed(&handle, buffer, static_cast<int>(*n));
}

// As with reads, one write at a time and the buffer is not copied. A count of 0 is valid, also
// with a null buffer, and together with `eos` serves to close the request body alone.
int StreamImpl::write(const char* buffer, int count, bool eos) {
  if (count < 0 || (buffer == nullptr && count > 0) || !responded_.load() || ended_.load() || write_closed_.load()) {
    return 0;
  }
  if (writing_.exchange(true)) return 0;
  if (eos) write_closed_.store(true);
  auto me = shared_from_this();
  if (!net_->post([me, buffer, count, eos] {
        asio::co_spawn(me->net_->ioc(), me->do_write(buffer, count, eos), asio::detached);
      })) {
    writing_.store(false);
    return 0;
  }
  return 1;
}

void StreamImpl::trailers_received() {
  auto report = [&](const auto& trailers) {
    if (trailers.empty() || !live() || cb_->on_response_trailers_received == nullptr) return;
    std::vector<bidirectional_stream_header> array;
    // These pointers refer to strings owned by the protocol stream, so both they and the array are
    // good only for the duration of the callback.
    for (const auto& h : trailers) array.push_back({h.name.c_str(), h.value.c_str()});
    const bidirectional_stream_header_array arr{array.size(), array.size(), array.data()};
    cb_->on_response_trailers_received(&handle, &arr);
  };
  if (h2_) report(h2_->trailers());
  if (h3_) report(h3_->trailers());
}

Task<void> StreamImpl::do_write(const char* buffer, int count, bool eos) {
  auto me = shared_from_this();
  if (terminal_) co_return;
  auto st = body_;
  std::size_t done = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer);
  // The transport may accept fewer bytes than offered. For 10 bytes of which the first call takes
  // 6, the second offers the 4 from offset 6; on_write_completed runs once, after all of them.
  while (done < static_cast<std::size_t>(count)) {
    auto n = co_await st->poll_write(ConstByteSpan(bytes + done, static_cast<std::size_t>(count) - done));
    if (terminal_) co_return;
    if (!n) {
      fail(net_error_of(n.error(), quic_));
      co_return;
    }
    done += *n;
  }
  if (eos) {
    // The body is closed only after its last byte was accepted, and the write counts as complete
    // only when the close has succeeded.
    auto r = co_await st->poll_shutdown();
    if (terminal_) co_return;
    if (!r) {
      fail(net_error_of(r.error(), quic_));
      co_return;
    }
  }
  // Cleared before the callback so that it can start the next write; maybe_succeed() comes last so
  // that success never overtakes the write's own completion.
  writing_.store(false);
  if (eos) write_eos_done_ = true;
  if (live() && cb_->on_write_completed != nullptr) cb_->on_write_completed(&handle, buffer);
  maybe_succeed();
}

void StreamImpl::cancel() {
  auto me = shared_from_this();
  net_->post([me] { me->cancel_now(true); });
}

void StreamImpl::destroy() {
  // Set at once on the caller's thread, ahead of the posted cleanup, so callbacks that have not
  // yet passed their check are suppressed from here on.
  destroyed_.store(true);
  auto me = shared_from_this();
  net_->post([me] { me->cancel_now(false); });
  // The posted task holds its own reference, so the object survives until the cleanup has run. If
  // the engine has stopped and refuses the task, `me` is the one that lasts to the end of this
  // function.
  self.reset();
}

}  // namespace

// ---- Network --------------------------------------------------------------------------------

void Network::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    // From here post() refuses new work. The final task below is therefore handed to asio
    // directly.
    running_ = false;
  }
  // Wait for the thread to have started before posting its last task.
  while (!started_.load()) std::this_thread::yield();
  asio::post(*ioc_, [this] {
    close_all();
    for (auto& [key, pend] : pending_) pend->ready.cancel();
    work_.reset();
    ioc_->stop();
  });
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  // The thread's state holds timers and sockets of the loop: it goes while
  // the loop is still there (this thread is its only user now). Then the
  // work that never ran goes, on this thread.
  pending_.clear();
  pool_.clear();
  streams_.clear();
  ioc_.reset();
}

// Closing is a coroutine that outlives this call. The lambda holds the session, and for HTTP/3
// also the endpoint under it, because the pool's Conn may be gone before the close has finished.
void Network::close_session(const std::shared_ptr<Conn>& conn) {
  if (conn->h3) {
    asio::co_spawn(
        *ioc_, [h3 = conn->h3, ep = conn->endpoint]() -> Task<void> { co_await h3->close(); }, asio::detached);
    return;
  }
  asio::co_spawn(
      *ioc_, [h2 = conn->h2]() -> Task<void> { co_await h2->close(); }, asio::detached);
}

void Network::close_all() {
  // A copy, because fail() ends in remove_stream(), which erases from `streams_` and would
  // invalidate the iteration.
  const auto streams = streams_;
  // Streams are failed before their sessions are closed, so they report the abort and not an error
  // caused by the closing connection.
  for (const auto& s : streams) s->fail(CRONET_NET_ERR_ABORTED);
  for (auto& [key, conn] : pool_) close_session(conn);
  pool_.clear();
}

int Network::close_idle(const Origin& origin) {
  int closed = 0;
  for (auto it = pool_.begin(); it != pool_.end();) {
    const auto& conn = it->second;
    // Only HTTP/2 sessions count, under any isolation site; the origin's scheme is not compared.
    // close_session must come before the erase, as `conn` refers into the pool entry.
    if (!conn->key.quic && conn->key.origin.host == origin.host && conn->key.origin.port == origin.port &&
        conn->active == 0) {
      close_session(conn);
      it = pool_.erase(it);
      ++closed;
    } else {
      ++it;
    }
  }
  return closed;
}

Task<std::optional<std::vector<SocketAddr>>> Network::resolve(const Origin& origin) const {
  // A literal address is used as it is, and the resolver rules are not consulted for it.
  if (auto ip = IpAddr::parse(origin.host)) co_return std::vector<SocketAddr>{SocketAddr(*ip, origin.port)};
  // Rules are tried in the order given and the first match wins, so a "*" rule placed early hides
  // those behind it. The port stays the origin's.
  for (const auto& rule : opts_.rules) {
    if (glob_match(rule.pattern, origin.host)) {
      co_return std::vector<SocketAddr>{SocketAddr(*IpAddr::parse(rule.address), origin.port)};
    }
  }
  // Every address of the name: its IPv4 ones first, then its IPv6 ones, each
  // in the order of the answer; a connect tries them in turn.
  auto all = co_await resolve_host_all(DialContext{}, origin.host, origin.port);
  if (!all || all->empty()) {
    log::debug(kLogTarget, "{} not resolved: {}", quote_debug(origin.host),
               all ? std::string("no address") : all.error().to_string());
    co_return std::nullopt;
  }
  std::stable_partition(all->begin(), all->end(), [](const SocketAddr& a) { return a.is_v4(); });
  co_return std::move(*all);
}

std::shared_ptr<transport::TlsLayer> Network::tls_for(const std::string& sni, std::uint16_t port) {
  // A REALITY registration for the authority, else for the server name,
  // makes the connection a REALITY one (certificate check by its HMAC).
  auto reality = cronet::reality_config_for_authority(sni, port);
  if (!reality) reality = cronet::reality_config_for_server_name(sni);
  // A plain layer is shared by all ports of a host, while a REALITY one is kept per port, as
  // registrations may differ between ports. The line feed keeps the two kinds of key apart.
  const std::string cache_key = reality ? fmt::format("{}\n{}", sni, port) : sni;
  if (auto it = tls_.find(cache_key); it != tls_.end()) {
    // A registration changes when a route ends and another takes its port.
    if (!reality || it->second.reality == *reality) return it->second.layer;
    tls_.erase(it);
  }
  transport::TlsConfig config;
  config.sni = sni;
  config.alpn = {"h2", "http/1.1"};
  config.fingerprint = "chrome";
  config.additional_roots = tuning_.roots;
  if (reality) {
    transport::RealityConfig r;
    r.public_key = reality->public_key;
    r.short_id = reality->short_id;
    // The three version bytes are packed with the first one lowest: 1, 8, 3 gives 1 + 8*256 +
    // 3*65536 = 198657, or 0x030801.
    r.client_version = static_cast<std::uint32_t>(reality->client_version[0]) |
                       (static_cast<std::uint32_t>(reality->client_version[1]) << 8) |
                       (static_cast<std::uint32_t>(reality->client_version[2]) << 16);
    r.engine = transport::RealityEngine::Boring;
    config.reality = std::move(r);
  }
  auto layer = transport::TlsLayer::create(std::move(config));
  if (!layer) {
    log::debug(kLogTarget, "TLS settings for {} refused: {}", quote_debug(sni), layer.error().to_string());
    return nullptr;
  }
  auto shared = std::make_shared<transport::TlsLayer>(std::move(*layer));
  tls_[cache_key] = TlsEntry{shared, reality ? *reality : cronet::RealityGlobalConfig{}};
  return shared;
}

Task<int> Network::dial_one(SocketAddr address) {
  if (tcp_ != nullptr) {
    auto wait = std::make_shared<DialWait>();
    asio::steady_timer wake(*ioc_, Clock::time_point::max());
    wait->wake = &wake;
    // Declared after `wake` and so destroyed before it: the pointer is cleared while the timer
    // still exists, however the coroutine ends. A late completion then finds null instead of a
    // dead timer.
    struct Unhook {
      DialWait& wait;
      ~Unhook() { wait.wake = nullptr; }
    } unhook{*wait};
    // Ownership goes to the dialer as a raw pointer and comes back in on_dial_complete.
    auto* completion = new DialCompletion{weak_from_this(), wait};
    const std::string host = address.ip().to_string();
    // The dialer may complete inside this call. on_dial_complete only posts the result, so it
    // still arrives later on this thread and cannot be missed by the loop that follows.
    tcp_(tcp_ctx_, host.c_str(), address.port(), &on_dial_complete, completion);
    while (!wait->result) co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return *wait->result;
  }
  asio::ip::tcp::socket socket(*ioc_);
  const asio::ip::tcp::endpoint ep(asio::ip::make_address(address.ip().to_string()), address.port());
  auto [ec] = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return net_error_of_connect(ec);
  // Detaches the descriptor from the asio socket, so both ways of dialing hand a bare descriptor
  // to connect(), which wraps it again.
  co_return socket.release();
}

Task<bool> Network::answers_ping(std::shared_ptr<Conn> conn) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(*ioc_, tuning_.ping_timeout);
  auto raced = co_await (conn->h2->ping() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 0 means that the ping finished before the timer; it must also have succeeded. The
  // operator cancels whichever of the two loses.
  co_return raced.index() == 0 && std::get<0>(raced).has_value();
}

// Yields a usable connection for the key or a net error, in this order: a pooled session, an
// attempt already under way, a new attempt. The loop is there for waiters, who look in the pool
// again once the attempt they waited for has succeeded.
Task<Acquired> Network::acquire(PoolKey key) {
  while (true) {
    std::shared_ptr<Conn> found;
    auto [first, last] = pool_.equal_range(key);
    for (auto it = first; it != last;) {
      if (!it->second->usable()) {
        // Sessions that can take no more streams are dropped from the pool here, in passing.
        // Streams still running on them hold their own reference.
        it = pool_.erase(it);
        continue;
      }
      if (!found) found = it->second;
      ++it;
    }
    if (found) {
      // A connection unused for a while may have died without a sign, for example behind a NAT.
      // With the default, one idle for 12 s is pinged first and one idle for 3 s is used directly.
      if (found->h2 && found->active == 0 && Clock::now() - found->idle_since >= tuning_.idle_check) {
        ++found->active;  // one check at a time
        const bool ok = co_await answers_ping(found);
        if (--found->active == 0) found->idle_since = Clock::now();
        if (!ok) {
          // The pool may have changed during the ping, so iterators from before it are not used;
          // the entry is looked up again by identity.
          for (auto it = pool_.begin(); it != pool_.end(); ++it) {
            if (it->second == found) {
              pool_.erase(it);
              break;
            }
          }
          close_session(found);
          co_return CRONET_NET_ERR_HTTP2_PING_FAILED;
        }
      }
      co_return found;
    }
    if (auto it = pending_.find(key); it != pending_.end()) {
      // A reference of its own, because the coroutine that made the attempt erases the map entry
      // before it wakes anyone.
      auto pend = it->second;
      while (!pend->done) co_await pend->ready.async_wait(asio::as_tuple(asio::use_awaitable));
      // Go round again instead of taking pend->conn directly, so the session gets the same
      // usability check as any other pooled one. A failed attempt is shared: all waiters get its
      // error and none dials again.
      if (pend->conn) continue;
      co_return pend->error;
    }
    auto pend = std::make_shared<PendingConn>(*ioc_);
    pending_[key] = pend;
    Acquired made = co_await connect(key);
    if (auto it = pending_.find(key); it != pending_.end() && it->second == pend) pending_.erase(it);
    // Pool entry, `conn` or `error` and `done` are all in place before the timer is cancelled, and
    // no suspension lies between, so a waiter never sees half a result.
    pend->done = true;
    if (auto* conn = std::get_if<std::shared_ptr<Conn>>(&made)) {
      pool_.emplace(key, *conn);
      pend->conn = *conn;
    } else {
      pend->error = std::get<int>(made);
    }
    pend->ready.cancel();
    co_return made;
  }
}

// Builds an HTTP/2 session from the bottom up: address, TCP, TLS, ALPN check, session start. Each
// layer takes over the one below, so an early return closes whatever has been opened.
Task<Acquired> Network::connect(PoolKey key) {
  if (key.quic) co_return co_await connect_quic(std::move(key));
  auto addresses = co_await resolve(key.origin);
  if (!addresses) co_return CRONET_NET_ERR_NAME_NOT_RESOLVED;
  int last = CRONET_NET_ERR_CONNECTION_FAILED;
  OwnedFd fd;
  for (const auto& address : *addresses) {
    const int r = co_await dial_one(address);
    if (r >= 0) {
      fd.fd = r;
      break;
    }
    // Only the error of the last address tried is reported when all of them fail.
    last = r;
  }
  if (fd.fd < 0) co_return last;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  // Asio needs the address family to adopt a foreign descriptor, and a dialer may deliver either
  // one. A socket of another family, such as a Unix one, is refused.
  if (::getsockname(fd.fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
      (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
    co_return CRONET_NET_ERR_CONNECTION_FAILED;
  }
  asio::ip::tcp::socket socket(*ioc_);
  boost::system::error_code ec;
  socket.assign(local.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd.fd, ec);
  if (ec) co_return CRONET_NET_ERR_CONNECTION_FAILED;
  // The asio socket owns the descriptor from here on. Without this it would be closed twice, the
  // second time perhaps after the number was given to another file.
  fd.take();
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  auto tls = tls_for(key.origin.host, key.origin.port);
  if (!tls) co_return CRONET_NET_ERR_SSL_PROTOCOL_ERROR;
  const bool reality = cronet::reality_config_for_authority(key.origin.host, key.origin.port).has_value() ||
                       cronet::reality_config_for_server_name(key.origin.host).has_value();
  auto secured = co_await tls->connect(transport::make_socket_conn(std::move(socket)));
  if (!secured) {
    log::debug(kLogTarget, "TLS to {}:{} failed: {}", quote_debug(key.origin.host), key.origin.port,
               secured.error().to_string());
    // A REALITY server whose answer fails the check is an untrusted
    // certificate.
    co_return reality ? CRONET_NET_ERR_CERT_AUTHORITY_INVALID : CRONET_NET_ERR_SSL_PROTOCOL_ERROR;
  }
  // A REALITY server that names no protocol speaks HTTP/2 all the same.
  if (const auto* t = dynamic_cast<const transport::TlsStream*>(secured->get());
      t != nullptr && t->alpn_protocol() != "h2" && !(reality && t->alpn_protocol().empty())) {
    co_return CRONET_NET_ERR_ALPN_NEGOTIATION_FAILED;
  }
  transport::H2SessionOptions so;
  so.header_table_size = 65536;
  so.stream_window = opts_.h2_stream_window;
  so.announce_stream_window = true;
  so.connection_window = opts_.h2_session_window;
  so.max_header_list_size = 262144;
  so.max_concurrent_streams = 65535;
  so.send_buffer = 409600;
  so.send_within_window = true;
  auto h2 = co_await transport::H2Session::start(std::move(*secured), std::move(so));
  if (!h2) co_return CRONET_NET_ERR_HTTP2_PROTOCOL_ERROR;
  auto conn = std::make_shared<Conn>();
  conn->key = std::move(key);
  conn->h2 = std::move(*h2);
  co_return conn;
}


// A UDP socket connected to `address`: from the UDP dialer (synchronously,
// on this thread) or, without one, our own. A descriptor or a net error.
int Network::dial_udp(SocketAddr address) {
  const std::string host = address.ip().to_string();
  if (udp_ != nullptr) {
    char local_ip[46] = {};
    std::uint16_t local_port = 0;
    // The local address and port are required by the dialer's signature; nothing here reads them.
    return udp_(udp_ctx_, host.c_str(), address.port(), local_ip, &local_port);
  }
  sockaddr_storage peer{};
  const socklen_t len = address.to_sockaddr(peer);
  const int fd = ::socket(peer.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return CRONET_NET_ERR_CONNECTION_FAILED;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), len) != 0) {
    ::close(fd);
    return CRONET_NET_ERR_ADDRESS_UNREACHABLE;
  }
  return fd;
}

// The HTTP/3 counterpart of connect(). For UDP a connected socket proves nothing about the server,
// so the address loop only skips addresses for which no socket could be made; a silent server
// shows up as a handshake timeout, with no further address tried.
Task<Acquired> Network::connect_quic(PoolKey key) {
  auto addresses = co_await resolve(key.origin);
  if (!addresses) co_return CRONET_NET_ERR_NAME_NOT_RESOLVED;
  int last = CRONET_NET_ERR_CONNECTION_FAILED;
  OwnedFd fd;
  for (const auto& address : *addresses) {
    const int r = dial_udp(address);
    if (r >= 0) {
      fd.fd = r;
      break;
    }
    last = r;
  }
  if (fd.fd < 0) co_return last;
  // The dialer's socket is connected to the real server: that is where the
  // connection's packets go.
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd.fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) co_return CRONET_NET_ERR_CONNECTION_FAILED;
  const auto server = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&peer));
  if (!server) co_return CRONET_NET_ERR_CONNECTION_FAILED;
  asio::ip::udp::socket socket(*ioc_);
  boost::system::error_code ec;
  socket.assign(peer.ss_family == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd.fd, ec);
  if (ec) co_return CRONET_NET_ERR_CONNECTION_FAILED;
  fd.take();
  auto udp = quic::make_plain_udp_socket(std::move(socket));
  if (!udp) co_return CRONET_NET_ERR_CONNECTION_FAILED;
  auto endpoint = quic::Endpoint::start(ioc_->get_executor(), std::move(*udp));

  quic::ClientConfig config;
  config.server_name = key.origin.host;
  config.alpn = {"h3"};
  config.verification.additional_roots = tuning_.roots;
  // A REALITY registration for the server name applies to QUIC too.
  config.verification.reality_by_server_name = true;
  if (opts_.quic_stream_window != 0) config.transport.stream_receive_window = opts_.quic_stream_window;
  if (opts_.quic_session_window != 0) config.transport.connection_receive_window = opts_.quic_session_window;
  config.transport.idle_timeout = std::chrono::milliseconds(30000);
  config.transport.handshake_timeout = std::chrono::milliseconds(10000);
  auto conn = co_await endpoint->connect(*server, std::move(config));
  if (!conn) {
    log::debug(kLogTarget, "QUIC to {}:{} failed: {}", quote_debug(key.origin.host), key.origin.port,
               conn.error().to_string());
    // The handshake is given 10 s; running out of it is told apart from every other handshake
    // failure.
    co_return conn.error().kind() == IoErrorKind::TimedOut ? CRONET_NET_ERR_CONNECTION_TIMED_OUT
                                                           : CRONET_NET_ERR_QUIC_PROTOCOL_ERROR;
  }
  if ((*conn)->alpn() != "h3") co_return CRONET_NET_ERR_ALPN_NEGOTIATION_FAILED;
  auto h3 = co_await quic::H3Session::start(*conn);
  if (!h3) co_return CRONET_NET_ERR_QUIC_PROTOCOL_ERROR;
  auto made = std::make_shared<Conn>();
  made->key = std::move(key);
  made->h3 = std::move(*h3);
  // Stored with the session because the QUIC endpoint has to live as long as the connection it
  // carries.
  made->endpoint = std::move(endpoint);
  co_return made;
}

}  // namespace quarn::cronet_layer

// ---- The C API ------------------------------------------------------------------------------

using quarn::cronet_layer::Network;

struct Cronet_EngineParams {
  bool http2 = true;
  bool quic = true;
  // Kept as raw text and parsed only at the engine's start, so malformed options are reported
  // there and not by the setter.
  std::string experimental;
};

// The object behind the C engine pointer. `mutex` guards the dialers, `net` and `started`; calls
// into the network are made on a copy of `net` after the lock is released.
struct Cronet_Engine {
  std::mutex mutex;
  Cronet_TcpDialerFunc tcp = nullptr;
  void* tcp_ctx = nullptr;
  Cronet_UdpDialerFunc udp = nullptr;
  void* udp_ctx = nullptr;
  std::shared_ptr<Network> net;
  // Stays true after a shutdown, so an engine cannot be started a second time, while `net` becomes
  // null again.
  bool started = false;
  stream_engine streams{};
  std::string version{quarn::cronet_layer::kVersion};
};

namespace {

// Returns a reference of the caller's own, so the network object stays alive during the call even
// if another thread shuts the engine down. Null means not started or already shut down.
std::shared_ptr<Network> network_of(Cronet_EnginePtr engine) {
  if (engine == nullptr) return nullptr;
  std::lock_guard lock(engine->mutex);
  return engine->net;
}

quarn::cronet_layer::StreamImpl* stream_of(bidirectional_stream* stream) {
  return stream == nullptr ? nullptr : static_cast<quarn::cronet_layer::StreamImpl*>(stream->obj);
}

}  // namespace

extern "C" {

Cronet_EngineParamsPtr Cronet_EngineParams_Create(void) { return new (std::nothrow) Cronet_EngineParams(); }
void Cronet_EngineParams_Destroy(Cronet_EngineParamsPtr params) { delete params; }
void Cronet_EngineParams_enable_check_result_set(Cronet_EngineParamsPtr, bool) {}
void Cronet_EngineParams_enable_http2_set(Cronet_EngineParamsPtr params, bool enable) {
  if (params != nullptr) params->http2 = enable;
}
void Cronet_EngineParams_enable_quic_set(Cronet_EngineParamsPtr params, bool enable) {
  if (params != nullptr) params->quic = enable;
}
void Cronet_EngineParams_enable_brotli_set(Cronet_EngineParamsPtr, bool) {}
void Cronet_EngineParams_http_cache_mode_set(Cronet_EngineParamsPtr, int32_t) {}
void Cronet_EngineParams_experimental_options_set(Cronet_EngineParamsPtr params, const char* options) {
  if (params == nullptr) return;
  try {
    params->experimental = options != nullptr ? options : "";
  } catch (...) {
  }
}

Cronet_EnginePtr Cronet_Engine_Create(void) { return new (std::nothrow) Cronet_Engine(); }

Cronet_RESULT Cronet_Engine_StartWithParams(Cronet_EnginePtr engine, Cronet_EngineParamsPtr params) {
  if (engine == nullptr || params == nullptr) return Cronet_RESULT_ILLEGAL_ARGUMENT;
  try {
    std::lock_guard lock(engine->mutex);
    // A start refused for its options below leaves `started` false, so the same engine can be
    // tried again with other parameters.
    if (engine->started) return Cronet_RESULT_ILLEGAL_STATE_ENGINE_ALREADY_STARTED;
    quarn::cronet_layer::Options opts;
    opts.http2 = params->http2;
    opts.quic = params->quic;
    if (!quarn::cronet_layer::apply_experimental(opts, params->experimental)) return Cronet_RESULT_ILLEGAL_ARGUMENT;
    engine->net = std::make_shared<Network>(std::move(opts), engine->tcp, engine->tcp_ctx, engine->udp, engine->udp_ctx);
    engine->started = true;
    // The way back from the stream engine to the engine; bidirectional_stream_create follows it.
    engine->streams.obj = engine;
    return Cronet_RESULT_SUCCESS;
  } catch (...) {
    return Cronet_RESULT_ILLEGAL_ARGUMENT;
  }
}

stream_engine* Cronet_Engine_GetStreamEngine(Cronet_EnginePtr engine) {
  if (engine == nullptr) return nullptr;
  std::lock_guard lock(engine->mutex);
  return engine->net ? &engine->streams : nullptr;
}

const char* Cronet_Engine_GetVersionString(Cronet_EnginePtr engine) {
  return engine == nullptr ? "" : engine->version.c_str();
}

Cronet_RESULT Cronet_Engine_Shutdown(Cronet_EnginePtr engine) {
  auto net = network_of(engine);
  if (!net) return Cronet_RESULT_ILLEGAL_STATE_ENGINE_NOT_STARTED;
  // stop() joins the network thread, which that thread cannot do to itself.
  if (net->on_network_thread()) return Cronet_RESULT_ILLEGAL_STATE_ENGINE_NOT_STARTED;
  try {
    // Called without engine->mutex: callbacks that run while the thread winds down may enter API
    // functions that take that lock, and the join would then never end.
    net->stop();
    std::lock_guard lock(engine->mutex);
    engine->net.reset();
  } catch (...) {
  }
  return Cronet_RESULT_SUCCESS;
}

void Cronet_Engine_Destroy(Cronet_EnginePtr engine) {
  if (engine == nullptr) return;
  if (auto net = network_of(engine); net && !net->on_network_thread()) net->stop();
  delete engine;
}

void Cronet_Engine_SetDialer(Cronet_EnginePtr engine, Cronet_TcpDialerFunc dialer, void* dialer_context) {
  if (engine == nullptr) return;
  std::lock_guard lock(engine->mutex);
  if (engine->started) std::abort();  // a dialer set after the start would never be used
  engine->tcp = dialer;
  engine->tcp_ctx = dialer_context;
}

void Cronet_Engine_SetUdpDialer(Cronet_EnginePtr engine, Cronet_UdpDialerFunc dialer, void* dialer_context) {
  if (engine == nullptr) return;
  std::lock_guard lock(engine->mutex);
  if (engine->started) std::abort();
  engine->udp = dialer;
  engine->udp_ctx = dialer_context;
}

void Cronet_Engine_CloseAllConnections(Cronet_EnginePtr engine) {
  auto net = network_of(engine);
  if (!net) return;
  try {
    if (net->on_network_thread()) {
      // Posted even though this already is the right thread: the caller is probably inside a
      // stream's callback, and failing every stream from within it would nest their callbacks.
      net->post([net] { net->close_all(); });
      return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    if (!net->post([net, done] {
          net->close_all();
          done->set_value();
        })) {
      return;
    }
    future.wait();
  } catch (...) {
  }
}

int32_t Cronet_Engine_CloseIdleSpdySessionsForUrlAsync(Cronet_EnginePtr engine, const char* url,
                                                       Cronet_IdleSessionsClosedFunc done, void* context) {
  if (url == nullptr || done == nullptr) return CRONET_NET_ERR_INVALID_ARGUMENT;
  try {
    auto origin = quarn::cronet_layer::parse_url(url);
    if (!origin) return CRONET_NET_ERR_INVALID_ARGUMENT;
    auto net = network_of(engine);
    if (!net) return CRONET_NET_ERR_UNEXPECTED;
    if (!net->post([net, o = *origin, done, context] { done(context, net->close_idle(o)); })) {
      return CRONET_NET_ERR_UNEXPECTED;
    }
    return CRONET_NET_ERR_IO_PENDING;
  } catch (...) {
    return CRONET_NET_ERR_UNEXPECTED;
  }
}

bidirectional_stream* bidirectional_stream_create(stream_engine* engine, void* annotation,
                                                  bidirectional_stream_callback* callback) {
  if (engine == nullptr || callback == nullptr) return nullptr;
  try {
    auto net = network_of(static_cast<Cronet_EnginePtr>(engine->obj));
    if (!net) return nullptr;
    auto s = std::make_shared<quarn::cronet_layer::StreamImpl>(std::move(net), callback, annotation);
    // From here the stream owns itself, and it stays allocated until bidirectional_stream_destroy,
    // even if it is never started or has long ended.
    s->self = s;
    return &s->handle;
  } catch (...) {
    return nullptr;
  }
}

int bidirectional_stream_destroy(bidirectional_stream* stream) {
  auto* s = stream_of(stream);
  if (s == nullptr) return 0;
  try {
    s->destroy();
  } catch (...) {
  }
  return 1;
}

// The priority argument is accepted for the API's sake and has no effect.
int bidirectional_stream_start(bidirectional_stream* stream, const char* url, int, const char* method,
                               const bidirectional_stream_header_array* headers, bool end_of_stream) {
  auto* s = stream_of(stream);
  if (s == nullptr) return -1;
  try {
    return s->start(url, method, headers, end_of_stream);
  } catch (...) {
    return -1;
  }
}

int bidirectional_stream_read(bidirectional_stream* stream, char* buffer, int capacity) {
  auto* s = stream_of(stream);
  if (s == nullptr) return 0;
  try {
    return s->read(buffer, capacity);
  } catch (...) {
    return 0;
  }
}

int bidirectional_stream_write(bidirectional_stream* stream, const char* buffer, int count, bool end_of_stream) {
  auto* s = stream_of(stream);
  if (s == nullptr) return 0;
  try {
    return s->write(buffer, count, end_of_stream);
  } catch (...) {
    return 0;
  }
}

void bidirectional_stream_cancel(bidirectional_stream* stream) {
  auto* s = stream_of(stream);
  if (s == nullptr) return;
  try {
    s->cancel();
  } catch (...) {
  }
}

}  // extern "C"
