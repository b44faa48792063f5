#include "dns/pool_race.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "dns/client.h"
#include "common/asio_glue.h"

namespace quarn::dns {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;

// The start gate of one attempt. It opens when its start time has come or
// when it is kicked. Touched only on the race's strand.
struct Gate {
  explicit Gate(const Strand& ex) : timer(ex) {}

  // Sets the start time and wakes the waiter so that it re-arms.
  void schedule(Clock::time_point at) {
    start_at = at;
    timer.cancel();
  }
  // Opens at once.
  void kick() {
    open = true;
    timer.cancel();
  }

  asio::steady_timer timer;
  std::optional<Clock::time_point> start_at;
  bool open = false;
};

// Waits until the gate opens; false when the awaiting task was cancelled.
Task<bool> pass_gate(Gate& gate) {
  for (;;) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
    if (gate.open) co_return true;
    if (gate.start_at && Clock::now() >= *gate.start_at) co_return true;
    gate.timer.expires_at(gate.start_at.value_or(Clock::time_point::max()));
    auto [ec] = co_await gate.timer.async_wait(kAwait);
    (void)ec;  // expired, re-scheduled, kicked or cancelled: checked above
  }
}

// Ends a group as soon as an operation completes with a value.
struct FirstValueWins {
  template <class V>
  asio::cancellation_type_t operator()(const std::exception_ptr& e, const V& v) const {
    return (!e && v.has_value()) ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
};

template <class T>
struct RaceState {
  RaceState(const Strand& strand, std::size_t count, Duration hs, RaceAttempt<T> make)
      : headstart(hs), attempt(std::move(make)) {
    gates.reserve(count);
    for (std::size_t i = 0; i < count; ++i) gates.push_back(std::make_unique<Gate>(strand));
  }

  std::vector<std::unique_ptr<Gate>> gates;
  std::size_t launched = 0;  // attempts started, in order
  std::size_t running = 0;   // started and not yet finished
  Duration headstart;
  RaceAttempt<T> attempt;
};

template <class T>
Task<std::optional<T>> race_attempt(std::shared_ptr<RaceState<T>> st, std::size_t i) {
  if (i > 0) {
    const bool go = co_await pass_gate(*st->gates[i]);
    if (!go) co_return std::nullopt;
  }
  st->launched = i + 1;
  ++st->running;
  if (i + 1 < st->gates.size()) st->gates[i + 1]->schedule(Clock::now() + st->headstart);

  auto op = st->attempt(i);
  std::optional<T> result = co_await std::move(op);

  --st->running;
  if (!result && st->running == 0 && st->launched < st->gates.size()) st->gates[st->launched]->kick();
  co_return result;
}

template <class T>
struct ChoiceSide {
  bool primary = false;
  std::optional<T> value;

  bool has_value() const noexcept { return primary && value.has_value(); }
};

template <class T>
Task<ChoiceSide<T>> primary_side(std::shared_ptr<Gate> secondary_gate, PoolOperation<T> op) {
  auto task = op();
  ChoiceSide<T> out;
  out.primary = true;
  out.value = co_await std::move(task);
  if (!out.value) secondary_gate->kick();
  co_return out;
}

template <class T>
Task<ChoiceSide<T>> secondary_side(std::shared_ptr<Gate> gate, PoolOperation<T> op) {
  ChoiceSide<T> out;
  const bool go = co_await pass_gate(*gate);
  if (!go) co_return out;
  auto task = op();
  out.value = co_await std::move(task);
  co_return out;
}

// Ends the choice only when the primary operation has a value.
struct PrimaryValueWins {
  template <class V>
  asio::cancellation_type_t operator()(const std::exception_ptr& e, const V& side) const {
    return (!e && side.has_value()) ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
};

Task<std::optional<PoolLookupResult>> pool_attempt(std::shared_ptr<DnsClient> client, std::string name,
                                                   std::shared_ptr<LookupTrace> trace) {
  auto op = client->lookup_ip(name);
  const ClientResult<LookupResult> outcome = co_await std::move(op);
  log_pool_client_failure(*client, name, outcome);
  PoolVerdict verdict = pool_verdict(*client, outcome);
  if (verdict.kind == PoolVerdict::Kind::Empty && trace != nullptr) {
    (outcome->no_such_name ? trace->no_such_name : trace->no_addresses).store(true, std::memory_order_relaxed);
  }
  if (verdict.kind != PoolVerdict::Kind::Answer) co_return std::nullopt;
  co_return PoolLookupResult{std::move(verdict.addresses), std::move(verdict.upstream), verdict.ttl};
}

Task<std::optional<Message>> generic_attempt(std::shared_ptr<DnsClient> client, std::string name, RecordType type) {
  auto op = client->query(std::move(name), type);
  ClientResult<Message> outcome = co_await std::move(op);
  if (!outcome) co_return std::nullopt;
  co_return std::move(*outcome);
}

}  // namespace

Duration clamp_answer_ttl(std::uint32_t ttl_secs) {
  const Duration min_ttl = runtime_tuning_field(&RuntimeTuning::dns_min_ttl);
  const Duration max_ttl = runtime_tuning_field(&RuntimeTuning::dns_max_ttl);
  Duration ttl = std::chrono::seconds(ttl_secs);
  ttl = std::max(ttl, min_ttl);
  return std::min(ttl, max_ttl);
}

PoolVerdict pool_verdict(const DnsClient& client, const ClientResult<LookupResult>& outcome) {
  PoolVerdict v;
  if (!outcome) {
    v.kind = PoolVerdict::Kind::Failed;
    return v;
  }
  if (outcome->addresses.empty()) {
    v.kind = PoolVerdict::Kind::Empty;
    return v;
  }
  v.kind = PoolVerdict::Kind::Answer;
  v.addresses = outcome->addresses;
  v.upstream = client.upstream_label();
  v.ttl = clamp_answer_ttl(outcome->ttl);
  return v;
}

void log_pool_client_failure(const DnsClient& client, std::string_view name,
                             const ClientResult<LookupResult>& outcome) {
  if (outcome && !outcome->addresses.empty()) return;
  if (!log::enabled(log::Level::Debug, kResolverTarget)) return;
  if (!outcome) {
    log::write(log::Level::Debug, kResolverTarget, "DNS {}: {} failed: {}", name, client.upstream_label(),
               outcome.error().to_string());
  } else {
    log::write(log::Level::Debug, kResolverTarget, "DNS {}: {} answered with no addresses", name,
               client.upstream_label());
  }
}

template <class T>
Task<std::optional<T>> staggered_race(std::size_t count, Duration headstart, RaceAttempt<T> attempt) {
  if (count == 0) co_return std::nullopt;
  if (headstart < Duration::zero()) headstart = Duration::zero();
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  auto state = std::make_shared<RaceState<T>>(strand, count, headstart, std::move(attempt));

  using Op = decltype(asio::co_spawn(strand, race_attempt<T>(state, 0), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    ops.push_back(asio::co_spawn(strand, race_attempt<T>(state, i), asio::deferred));
  }

  auto group = asio::experimental::make_parallel_group(std::move(ops));
  FirstValueWins condition;
  auto [order, errors, results] = co_await group.async_wait(condition, asio::use_awaitable);
  for (const std::size_t index : order) {
    if (!errors[index] && results[index]) co_return std::move(results[index]);
  }
  co_return std::nullopt;
}

template <class T>
Task<std::optional<T>> prefer_primary_result(PoolOperation<T> primary, PoolOperation<T> secondary,
                                             Duration headstart) {
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  auto gate = std::make_shared<Gate>(strand);
  if (headstart <= Duration::zero()) {
    gate->open = true;
  } else {
    gate->start_at = Clock::now() + headstart;
  }

  auto first = asio::co_spawn(strand, primary_side<T>(gate, std::move(primary)), asio::deferred);
  auto second = asio::co_spawn(strand, secondary_side<T>(gate, std::move(secondary)), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(first), std::move(second));
  PrimaryValueWins condition;
  auto [order, primary_error, primary_out, secondary_error, secondary_out] =
      co_await group.async_wait(condition, asio::use_awaitable);
  (void)order;
  if (!primary_error && primary_out.value) co_return std::move(primary_out.value);
  if (!secondary_error && secondary_out.value) co_return std::move(secondary_out.value);
  co_return std::nullopt;
}

template <class T>
Task<std::optional<T>> choose_with_fallback(PoolOperation<T> primary, PoolOperation<T> fallback, Duration headstart,
                                            bool fallback_only) {
  if (fallback_only) {
    auto alone = fallback();
    co_return co_await std::move(alone);
  }
  auto choice = prefer_primary_result<T>(std::move(primary), std::move(fallback), headstart);
  co_return co_await std::move(choice);
}

Task<std::optional<PoolLookupResult>> query_pool(DnsClientList clients, std::string name, Duration headstart,
                                                 std::shared_ptr<LookupTrace> trace) {
  if (clients.empty()) co_return std::nullopt;
  if (clients.size() == 1) {
    auto single = pool_attempt(clients.front(), std::move(name), std::move(trace));
    co_return co_await std::move(single);
  }
  const std::size_t count = clients.size();
  RaceAttempt<PoolLookupResult> attempt = [clients = std::move(clients), name = std::move(name),
                                           trace = std::move(trace)](std::size_t i) {
    return pool_attempt(clients[i], name, trace);
  };
  auto race = staggered_race<PoolLookupResult>(count, headstart, std::move(attempt));
  co_return co_await std::move(race);
}

Task<std::optional<Message>> query_pool_generic(DnsClientList clients, std::string name, RecordType type,
                                                Duration headstart) {
  if (clients.empty()) co_return std::nullopt;
  if (clients.size() == 1) {
    auto single = generic_attempt(clients.front(), std::move(name), type);
    co_return co_await std::move(single);
  }
  const std::size_t count = clients.size();
  RaceAttempt<Message> attempt = [clients = std::move(clients), name = std::move(name), type](std::size_t i) {
    return generic_attempt(clients[i], name, type);
  };
  auto race = staggered_race<Message>(count, headstart, std::move(attempt));
  co_return co_await std::move(race);
}

template Task<std::optional<PoolLookupResult>> staggered_race<PoolLookupResult>(std::size_t, Duration,
                                                                                RaceAttempt<PoolLookupResult>);
template Task<std::optional<Message>> staggered_race<Message>(std::size_t, Duration, RaceAttempt<Message>);
template Task<std::optional<PoolLookupResult>> prefer_primary_result<PoolLookupResult>(
    PoolOperation<PoolLookupResult>, PoolOperation<PoolLookupResult>, Duration);
template Task<std::optional<Message>> prefer_primary_result<Message>(PoolOperation<Message>, PoolOperation<Message>,
                                                                     Duration);
template Task<std::optional<PoolLookupResult>> choose_with_fallback<PoolLookupResult>(PoolOperation<PoolLookupResult>,
                                                                                      PoolOperation<PoolLookupResult>,
                                                                                      Duration, bool);
template Task<std::optional<Message>> choose_with_fallback<Message>(PoolOperation<Message>, PoolOperation<Message>,
                                                                    Duration, bool);

}  // namespace quarn::dns
