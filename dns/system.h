#pragma once
// The "system" DNS upstream: the servers the operating system uses.
//
// Two sources answer a system query. While TUN mode runs, the desktop TUN
// host pins the DNS servers of the physical network here
// (set_system_nameservers), and queries go straight to them over UDP, one
// after another within the query timeout. Without a pinned list the query
// goes to the C library's resolver (res_nsearch with a per-call resolver
// state read from /etc/resolv.conf), run on the blocking pool.
//
// Each system client owns a SystemNameserverProvider that caches the pinned
// list and re-reads it once per refresh interval (runtime tuning) or as soon
// as the list has been replaced (a process-wide generation counter).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/async.h"
#include "common/io_error.h"
#include "common/net.h"
#include "common/tuning.h"
#include "dns/exchange.h"

namespace quarn::dns {

// Log target of the system transport.
inline constexpr std::string_view kSystemDnsTarget = "quarn_dns::system";

// ---- The pinned list ---------------------------------------------------------

// Replaces the pinned list, then moves the generation counter on.
void set_system_nameservers(std::vector<SocketAddr> nameservers);
// Empties the pinned list, then moves the generation counter on.
void clear_system_nameservers();
// A copy of the pinned list.
std::vector<SocketAddr> system_nameservers();
// The generation counter: 0 at start, +1 per set or clear.
std::uint64_t system_nameservers_generation() noexcept;

// ---- resolv.conf -------------------------------------------------------------

// One token of a resolv.conf "nameserver" line: an IPv4 or IPv6 address
// (with an optional "%zone": a decimal scope, or an interface name turned
// into its index, 0 when there is none) on port 53.
std::optional<SocketAddr> parse_nameserver_token(std::string_view token);

// How strictly a nameserver list is read.
struct NameserverRules {
  // A zone that gives no interface (index 0) skips the line.
  bool require_zone_index = false;
  // An address already taken is skipped.
  bool unique = false;
};

// The nameservers of resolv.conf text, in order: trimmed lines that begin
// with "nameserver" (exact case), the first word after it.
std::vector<SocketAddr> parse_resolv_conf_nameservers(std::string_view text, NameserverRules rules = {});

// The nameservers of the resolver file at `path` (read on the blocking pool),
// by default with both rules of NameserverRules; the read error when it
// cannot be read.
Task<IoResult<std::vector<SocketAddr>>> read_resolv_conf_nameservers(std::string path = "/etc/resolv.conf",
                                                                     NameserverRules rules = {true, true});

// The text of the not-found error given when no list is pinned.
inline constexpr std::string_view kNoActiveDnsServers = "the operating system has no active DNS servers";

// One system client's cache of the pinned list.
class SystemNameserverProvider {
 public:
  // Starts empty, at the counter's current generation.
  SystemNameserverProvider();
  static std::shared_ptr<SystemNameserverProvider> create();

  // The pinned list (never empty), or the NotFound error
  // "the operating system has no active DNS servers". Re-reads the list when
  // the cache is older than the refresh interval or the list was replaced;
  // logs "system DNS nameservers refreshed" at debug level when it changed.
  //
  // The cache lock guards a copy and a compare and is never held across a
  // suspension, so queries of one client wait on it only for that long.
  Task<IoResult<std::vector<SocketAddr>>> nameservers();

 private:
  std::mutex mu_;
  std::vector<SocketAddr> cached_;
  std::optional<std::chrono::steady_clock::time_point> refreshed_at_;
  std::uint64_t generation_;
};

// ---- Exchanges ---------------------------------------------------------------

// One attempt of the nameserver loop against one server.
using NameserverAttempt = std::function<Task<ClientResult<Bytes>>(SocketAddr server)>;

// The direct system exchange: the pinned list when there is one, else the
// resolver library.
Task<ClientResult<Bytes>> system_direct_exchange(Duration timeout, std::shared_ptr<SystemNameserverProvider> provider,
                                                 ConstByteSpan query);

// Asks the servers in order within `timeout`: each attempt gets the time
// left divided by the number of servers not yet tried (at least 1 ms); the
// first answer that decodes wins whatever its response code, otherwise the
// last error (Timeout carrying the attempt's budget when it ran out), or
// "system resolver has no nameservers" for an empty list.
Task<ClientResult<Bytes>> system_exchange_with_nameservers(std::vector<SocketAddr> nameservers, Duration timeout,
                                                           ConstByteSpan query, NameserverAttempt attempt);

// The loop above with udp_exchange as the attempt.
Task<ClientResult<Bytes>> system_udp_exchange_with_nameservers(std::vector<SocketAddr> nameservers, Duration timeout,
                                                               ConstByteSpan query);

// The resolver-library path for the first question of `query`, bounded by
// `timeout` (the library call itself runs on to its end on the blocking
// pool; its late result is dropped). NXDOMAIN and no-data outcomes come back
// as synthesized answers; the answer carries the query's ID and QR.
Task<ClientResult<Bytes>> system_exchange(Duration timeout, ConstByteSpan query);

// The outcome of one library search: the answer bytes (at most 4096), or
// the resolver's h_errno value.
using SearchOutcome = std::variant<Bytes, int>;

// h_errno values of the resolver library.
inline constexpr int kHostNotFound = 1;
inline constexpr int kTryAgain = 2;
inline constexpr int kNoRecovery = 3;
inline constexpr int kNoData = 4;

// One res_nsearch call with a fresh resolver state. Blocks; never throws.
SearchOutcome blocking_search(const std::string& name, std::uint16_t qclass, std::uint16_t qtype);

// The answer to `query` without records: the query's ID, QR and RA set,
// opcode and RD kept, AA and TC clear, the given response code, and the
// first question copied when the query holds it whole. A query shorter than
// a header gives an empty result.
Bytes synthesize_status_response(ConstByteSpan query, std::uint8_t rcode);

// Takes one attempt's outcome: the bytes when they decode as a DNS message;
// otherwise records the error (Decode for bytes that do not decode) in
// `last_error` and gives nothing.
std::optional<Bytes> accept_system_response(ClientResult<Bytes> outcome, std::optional<ClientError>& last_error);

}  // namespace quarn::dns
