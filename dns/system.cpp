#include "dns/system.h"

#include <arpa/nameser.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <shared_mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/blocking.h"
#include "common/read_file.h"
#include "common/log.h"
#include "common/text.h"
#include "dns/message.h"
#include "common/asio_glue.h"

namespace quarn::dns {

// ---- resolv.conf -------------------------------------------------------------

namespace {

// The token's address; `zoned` tells whether it named a zone that gave no
// scope.
std::optional<SocketAddr> parse_token(std::string_view token, bool& unresolved_zone) {
  unresolved_zone = false;
  const auto pct = token.find('%');
  const std::string_view addr = token.substr(0, pct);
  if (auto v4 = IpAddr::parse_v4(addr)) return SocketAddr(*v4, 53);
  if (auto v6 = IpAddr::parse_v6(addr)) {
    std::uint32_t scope = 0;
    if (pct != std::string_view::npos) {
      std::string_view zone = token.substr(pct + 1);
      std::string_view digits = zone.starts_with('+') ? zone.substr(1) : zone;
      if (auto n = parse_int<std::uint32_t>(digits); n && !digits.empty() && digits.front() != '+') {
        scope = *n;
      } else if (!zone.empty()) {
        const std::string name(zone);
        scope = name.find('\0') == std::string::npos ? ::if_nametoindex(name.c_str()) : 0;
      }
      unresolved_zone = scope == 0;
    }
    return SocketAddr(*v6, 53, 0, scope);
  }
  return std::nullopt;
}

}  // namespace

std::optional<SocketAddr> parse_nameserver_token(std::string_view token) {
  bool unresolved = false;
  return parse_token(token, unresolved);
}

std::vector<SocketAddr> parse_resolv_conf_nameservers(std::string_view text, NameserverRules rules) {
  std::vector<SocketAddr> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';' || line.size() < 10) continue;
    if (!line.starts_with("nameserver")) continue;
    std::string_view rest = trim(line.substr(10));
    const auto ws = rest.find_first_of(" \t");
    bool unresolved = false;
    auto a = parse_token(rest.substr(0, ws), unresolved);
    if (!a || (rules.require_zone_index && unresolved)) continue;
    if (rules.unique && std::find(out.begin(), out.end(), *a) != out.end()) continue;
    out.push_back(*a);
  }
  return out;
}

Task<IoResult<std::vector<SocketAddr>>> read_resolv_conf_nameservers(std::string path, NameserverRules rules) {
  auto job = [path = std::move(path), rules]() -> IoResult<std::vector<SocketAddr>> {
    auto text = read_whole_file(path);
    if (!text) return Unexpected<IoError>{IoError::from_errno(text.error())};
    return parse_resolv_conf_nameservers(*text, rules);
  };
  co_return co_await run_blocking(std::move(job));
}
namespace {

namespace asio = boost::asio;
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kSearchBufferSize = 4096;

struct PinnedList {
  std::shared_mutex mu;
  std::vector<SocketAddr> list;
  std::atomic<std::uint64_t> generation{0};
};

PinnedList& pinned() {
  static PinnedList p;
  return p;
}

std::string list_text(const std::vector<SocketAddr>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out += ", ";
    out += list[i].to_string();
  }
  out += ']';
  return out;
}

// The library outcome as the waiting task sees it: the search result, or
// nothing when the blocking job itself failed.
using GuardedOutcome = std::optional<SearchOutcome>;

}  // namespace

static_assert(kHostNotFound == HOST_NOT_FOUND && kTryAgain == TRY_AGAIN && kNoRecovery == NO_RECOVERY &&
              kNoData == NO_DATA);

// ---- The pinned list ---------------------------------------------------------

void set_system_nameservers(std::vector<SocketAddr> nameservers) {
  PinnedList& p = pinned();
  {
    std::unique_lock lock(p.mu);
    p.list = std::move(nameservers);
  }
  p.generation.fetch_add(1, std::memory_order_acq_rel);
}

void clear_system_nameservers() {
  PinnedList& p = pinned();
  {
    std::unique_lock lock(p.mu);
    p.list.clear();
  }
  p.generation.fetch_add(1, std::memory_order_acq_rel);
}

std::vector<SocketAddr> system_nameservers() {
  PinnedList& p = pinned();
  std::shared_lock lock(p.mu);
  return p.list;
}

std::uint64_t system_nameservers_generation() noexcept {
  return pinned().generation.load(std::memory_order_acquire);
}

// ---- Provider ----------------------------------------------------------------

SystemNameserverProvider::SystemNameserverProvider() : generation_(system_nameservers_generation()) {}

std::shared_ptr<SystemNameserverProvider> SystemNameserverProvider::create() {
  return std::make_shared<SystemNameserverProvider>();
}

Task<IoResult<std::vector<SocketAddr>>> SystemNameserverProvider::nameservers() {
  std::vector<SocketAddr> copy;
  {
    std::lock_guard lock(mu_);
    const std::uint64_t generation = system_nameservers_generation();
    const auto now = std::chrono::steady_clock::now();
    const Duration interval = runtime_tuning_field(&RuntimeTuning::system_dns_refresh_interval);
    bool fresh = false;
    if (generation_ == generation && refreshed_at_) {
      const auto elapsed = std::max(now - *refreshed_at_, std::chrono::steady_clock::duration::zero());
      fresh = elapsed < interval;
    }
    if (fresh) {
      copy = cached_;
    } else {
      copy = system_nameservers();
      if (copy != cached_ && log::enabled(log::Level::Debug, kSystemDnsTarget)) {
        log::emit(log::Level::Debug, kSystemDnsTarget, "system DNS nameservers refreshed",
                  {log::Field{"nameservers", list_text(copy), log::FieldKind::Value}});
      }
      cached_ = copy;
      refreshed_at_ = copy.empty() ? std::nullopt : std::optional(now);
      generation_ = generation;
    }
  }
  if (copy.empty()) co_return io_fail(IoErrorKind::NotFound, std::string(kNoActiveDnsServers));
  co_return copy;
}

// ---- Nameserver loop ---------------------------------------------------------

std::optional<Bytes> accept_system_response(ClientResult<Bytes> outcome, std::optional<ClientError>& last_error) {
  if (!outcome) {
    last_error = std::move(outcome).error();
    return std::nullopt;
  }
  auto decoded = decode(*outcome);
  if (!decoded) {
    last_error = ClientError::decode(decoded.error());
    return std::nullopt;
  }
  return std::move(*outcome);
}

Task<ClientResult<Bytes>> system_exchange_with_nameservers(std::vector<SocketAddr> nameservers, Duration timeout,
                                                           ConstByteSpan query, NameserverAttempt attempt) {
  using namespace asio::experimental::awaitable_operators;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<ClientError> last_error;
  auto executor = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < nameservers.size(); ++i) {
    const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    Duration budget = std::chrono::duration_cast<Duration>(left) / static_cast<Duration::rep>(nameservers.size() - i);
    if (budget == Duration::zero()) budget = std::chrono::milliseconds(1);

    asio::steady_timer timer(executor, budget);
    auto exchange = attempt(nameservers[i]);
    auto wait = timer.async_wait(kAwait);
    auto raced_op = std::move(exchange) || std::move(wait);
    auto raced = co_await std::move(raced_op);
    ClientResult<Bytes> outcome = raced.index() == 0 ? std::get<0>(std::move(raced))
                                                     : ClientResult<Bytes>(client_fail(ClientError::timeout(budget)));
    if (auto bytes = accept_system_response(std::move(outcome), last_error)) co_return std::move(*bytes);
  }
  if (last_error) co_return client_fail(std::move(*last_error));
  co_return client_fail(ClientError::invalid_response("system resolver has no nameservers"));
}

Task<ClientResult<Bytes>> system_udp_exchange_with_nameservers(std::vector<SocketAddr> nameservers, Duration timeout,
                                                               ConstByteSpan query) {
  NameserverAttempt attempt = [query](SocketAddr server) { return udp_exchange(server, query); };
  auto loop = system_exchange_with_nameservers(std::move(nameservers), timeout, query, std::move(attempt));
  co_return co_await std::move(loop);
}

Task<ClientResult<Bytes>> system_direct_exchange(Duration timeout, std::shared_ptr<SystemNameserverProvider> provider,
                                                 ConstByteSpan query) {
  auto list = co_await provider->nameservers();
  if (list) {
    auto loop = system_udp_exchange_with_nameservers(std::move(*list), timeout, query);
    co_return co_await std::move(loop);
  }
  co_return co_await system_exchange(timeout, query);
}

// ---- Resolver library --------------------------------------------------------

SearchOutcome blocking_search(const std::string& name, std::uint16_t qclass, std::uint16_t qtype) {
  Bytes answer(kSearchBufferSize, 0);
  // A fresh state per call: res_ninit reads /etc/resolv.conf, so a changed
  // configuration is seen by the next query, and no state is shared between
  // pool threads.
  struct __res_state state;
  std::memset(&state, 0, sizeof state);
  if (res_ninit(&state) != 0) {
    res_nclose(&state);
    return kNoRecovery;
  }
  state.res_h_errno = 0;
  const int n = res_nsearch(&state, name.c_str(), qclass, qtype, answer.data(), static_cast<int>(answer.size()));
  const int herr = state.res_h_errno;
  res_nclose(&state);
  if (n > 0) {
    answer.resize(std::min(static_cast<std::size_t>(n), kSearchBufferSize));
    return answer;
  }
  return herr;
}

Bytes synthesize_status_response(ConstByteSpan query, std::uint8_t rcode) {
  if (query.size() < kHeaderSize) return {};
  // The first question: its name walked label by label from byte 12, then
  // type and class.
  std::size_t pos = kHeaderSize;
  bool whole = false;
  while (pos < query.size()) {
    const std::uint8_t len = query[pos];
    if (len == 0) {
      whole = pos + 1 + 4 <= query.size();
      pos += 1 + 4;
      break;
    }
    // A compression pointer or a reserved label type cannot start a name here.
    if ((len & 0xC0) != 0) break;
    pos += 1 + std::size_t(len);
  }

  Bytes out;
  out.reserve(whole ? pos : kHeaderSize);
  out.push_back(query[0]);
  out.push_back(query[1]);
  out.push_back(static_cast<std::uint8_t>(0x80 | (query[2] & 0x79)));
  out.push_back(static_cast<std::uint8_t>(0x80 | (rcode & 0x0F)));
  out.push_back(0);
  out.push_back(whole ? 1 : 0);
  out.insert(out.end(), 6, 0);
  if (whole) out.insert(out.end(), query.begin() + kHeaderSize, query.begin() + static_cast<std::ptrdiff_t>(pos));
  return out;
}

Task<ClientResult<Bytes>> system_exchange(Duration timeout, ConstByteSpan query) {
  using namespace asio::experimental::awaitable_operators;
  auto decoded = decode(query);
  if (!decoded) co_return client_fail(ClientError::decode(decoded.error()));
  const Question* question = decoded->question();
  if (question == nullptr) co_return client_fail(ClientError::invalid_response("system query has no question"));
  std::string name = question->name.to_string();
  if (name.find('\0') != std::string::npos) {
    co_return client_fail(ClientError::invalid_response("system query name contains NUL"));
  }
  const auto qclass = static_cast<std::uint16_t>(question->qclass);
  const auto qtype = static_cast<std::uint16_t>(question->type);

  auto search = [name = std::move(name), qclass, qtype]() noexcept -> GuardedOutcome {
    try {
      return blocking_search(name, qclass, qtype);
    } catch (...) {
      return std::nullopt;
    }
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto blocking = run_blocking(std::move(search));
  auto wait = timer.async_wait(kAwait);
  auto raced_op = std::move(blocking) || std::move(wait);
  auto raced = co_await std::move(raced_op);
  if (raced.index() == 1) co_return client_fail(ClientError::timeout(timeout));
  GuardedOutcome outcome = std::get<0>(std::move(raced));
  if (!outcome) co_return client_fail(ClientError::invalid_response("system resolver task failed"));

  if (auto* answer = std::get_if<Bytes>(&*outcome)) {
    Bytes bytes = std::move(*answer);
    if (bytes.size() >= 2 && query.size() >= 2) {
      bytes[0] = query[0];
      bytes[1] = query[1];
    }
    if (bytes.size() > 2) bytes[2] |= 0x80;
    co_return bytes;
  }
  switch (std::get<int>(*outcome)) {
    case kHostNotFound:
      co_return synthesize_status_response(query, 3);
    case kTryAgain:
      co_return client_fail(ClientError::invalid_response("system resolver: try again"));
    case kNoRecovery:
      co_return client_fail(ClientError::invalid_response("system resolver: no recovery"));
    case kNoData:
      co_return synthesize_status_response(query, 0);
    default:
      co_return client_fail(ClientError::invalid_response("system resolver: unknown h_errno"));
  }
}

}  // namespace quarn::dns
