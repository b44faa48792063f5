#pragma once
// How one pool of upstream DNS clients answers one name: the clients are
// asked one after another with a fixed head start between them, the first
// answer that carries addresses wins and every other exchange still running
// is cancelled. The resolver's policy, main and fallback pools, the DNS
// server's generic forwarding and the bootstrap of encrypted upstreams all
// ask their pools this way.
//
// A race runs inside the awaiting task: its attempts finish (or are
// cancelled and finish) before the race returns, nothing outlives it, and
// cancelling the awaiting task cancels every exchange it started.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.h"
#include "common/net.h"
#include "common/tuning.h"
#include "dns/exchange.h"
#include "dns/message.h"
#include "dns/types.h"

namespace quarn::dns {

class DnsClient;
struct LookupResult;

using DnsClientList = std::vector<std::shared_ptr<DnsClient>>;

// Log target of the resolver (pool races, lookups, construction).
inline constexpr std::string_view kResolverTarget = "quarn_dns::resolver";

// What one pool answered: the addresses (never empty), the label of the
// upstream that gave them and their time to live, already clamped.
struct PoolLookupResult {
  std::vector<IpAddr> addresses;
  std::string source;
  Duration ttl{0};

  friend bool operator==(const PoolLookupResult&, const PoolLookupResult&) = default;
};

// What the upstreams of one lookup said when none gave addresses: whether
// one answered that the name has no addresses (NOERROR without them) or that
// it does not exist (NXDOMAIN). Set by the attempts of any number of races,
// read once the lookup has ended.
struct LookupTrace {
  std::atomic<bool> no_addresses{false};
  std::atomic<bool> no_such_name{false};
};

// The outcome of one upstream exchange.
struct PoolVerdict {
  enum class Kind : std::uint8_t { Answer, Empty, Failed };
  Kind kind = Kind::Failed;
  std::vector<IpAddr> addresses;  // Answer only
  std::string upstream;           // Answer only
  Duration ttl{0};                // Answer only: clamped to the tuning's TTL bounds
};

// The TTL of an answer clamped to [dns.min-ttl, dns.max-ttl] as the runtime
// tuning says at this moment (the upper bound wins should they cross).
Duration clamp_answer_ttl(std::uint32_t ttl_secs);

// Classifies one lookup outcome of `client`.
PoolVerdict pool_verdict(const DnsClient& client, const ClientResult<LookupResult>& outcome);

// Logs a failed or empty exchange at debug level; an answer logs nothing.
void log_pool_client_failure(const DnsClient& client, std::string_view name,
                             const ClientResult<LookupResult>& outcome);

// Starts attempt i of a race; the attempt yields a present value to win.
template <class T>
using RaceAttempt = std::function<Task<std::optional<T>>(std::size_t index)>;

// The staggered race over `count` attempts (two or more): attempt 0 starts
// at once, attempt i one head start after attempt i - 1 started, or at once
// when every running attempt finished without a value. The first present
// value wins; the other attempts are cancelled. Nothing when every attempt
// yields nothing. Instantiated for PoolLookupResult and Message.
template <class T>
Task<std::optional<T>> staggered_race(std::size_t count, Duration headstart, RaceAttempt<T> attempt);

// One pool answering a name: nothing for an empty pool, the single client
// directly, a staggered race otherwise.
// Empty answers are noted in `trace` when one is given.
Task<std::optional<PoolLookupResult>> query_pool(DnsClientList clients, std::string name, Duration headstart,
                                                 std::shared_ptr<LookupTrace> trace = nullptr);

// As query_pool, for any record type: a response message wins, an error
// gives nothing; no logging, no TTL clamping, the message is unchanged.
Task<std::optional<Message>> query_pool_generic(DnsClientList clients, std::string name, RecordType type,
                                                Duration headstart);

// One operation of a two-pool choice.
template <class T>
using PoolOperation = std::function<Task<std::optional<T>>()>;

// The primary operation starts at once; the secondary starts when the head
// start has passed without a primary value (at once for a zero head start,
// and as soon as the primary yields nothing). The primary's value wins
// whenever it is present; the secondary's is used only when the primary
// yields nothing. Instantiated for PoolLookupResult and Message.
template <class T>
Task<std::optional<T>> prefer_primary_result(PoolOperation<T> primary, PoolOperation<T> secondary,
                                             Duration headstart);

// prefer_primary_result, or the fallback operation alone when
// `fallback_only` is set.
template <class T>
Task<std::optional<T>> choose_with_fallback(PoolOperation<T> primary, PoolOperation<T> fallback, Duration headstart,
                                            bool fallback_only);

}  // namespace quarn::dns
