#include "dns/server.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/asio_glue.h"
#include "common/log.h"
#include "common/strand.h"
#include "common/tuning.h"
#include "dns/fakeip_filter.h"
#include "dns/message.h"
#include "dns/pool_race.h"
#include "dns/resolver.h"

namespace quarn::dns {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAaaa = 28;

bool want_family(std::uint16_t qtype, const IpAddr& ip) noexcept {
  return qtype == kTypeA ? ip.is_v4() : ip.is_v6();
}

template <class List>
std::optional<IpAddr> first_of_family(const List& list, std::uint16_t qtype) {
  for (const IpAddr& ip : list) {
    if (want_family(qtype, ip)) return ip;
  }
  return std::nullopt;
}

bool admits_fake(const Resolver& r, std::string_view name) {
  const std::shared_ptr<const Skipper>& filter = r.fake_ip_filter();
  return filter == nullptr || !filter->skips(name);
}

// The reply for an address query once the address (or what stands in for
// it) is known.
enum class Missing : std::uint8_t { NoData, NoSuchName, Failed };

void finish_address(const Resolver& r, std::span<const std::uint8_t> packet, std::uint16_t id, std::string_view name,
                    std::uint16_t qtype, const std::optional<IpAddr>& address, Missing missing, Bytes& out,
                    std::optional<Duration> cached_time_left = std::nullopt) {
  if (address) {
    const std::uint64_t ttl = r.response_ttl(name, *address, cached_time_left);
    const std::uint32_t clamped =
        static_cast<std::uint32_t>(std::clamp<std::uint64_t>(ttl, 1, std::numeric_limits<std::uint32_t>::max()));
    DnsServer::write_response(id, packet, qtype, *address, clamped, out);
    return;
  }
  switch (missing) {
    case Missing::NoData: DnsServer::write_noerror_empty(id, packet, out); return;
    case Missing::NoSuchName: DnsServer::write_nxdomain(id, packet, out); return;
    case Missing::Failed: DnsServer::write_servfail(id, packet, out); return;
  }
}

// A message that is no query of ours to answer. A response (QR set) is
// dropped: answering it would let two resolvers answer each other forever.
std::optional<QueryError> header_fault(std::span<const std::uint8_t> packet) {
  if (packet.size() < DnsServer::kHeaderSize) return QueryError::PacketTooShort;
  if ((packet[2] & 0x80) != 0) return QueryError::NotAQuery;
  if (packet[4] == 0 && packet[5] == 0) return QueryError::NoQuestions;
  return std::nullopt;
}

QuarnError query_error(QueryError e) { return QuarnError::other(std::string(query_error_text(e))); }

void log_query(std::string_view name, std::uint16_t qtype) {
  if (log::enabled(log::Level::Debug, kDnsServerTarget)) {
    log::debug(kDnsServerTarget, "DNS query: {} type={}", name, qtype);
  }
}

// The upstream exchange of generic forwarding.
Task<std::optional<Message>> forward_exchange(std::shared_ptr<Resolver> r, std::string name, RecordType type) {
  const Duration headstart = r->headstart();
  Resolver* self = r.get();
  PoolOperation<Message> by_default = [self, name, type]() { return self->query_default_generic(name, type); };
  PoolOperation<Message> by_primary = [self, name, type]() { return self->query_primary_generic(name, type); };
  PoolOperation<Message> by_fallback = [self, name, type]() { return self->query_fallback_generic(name, type); };
  if (r->respect_rules()) {
    if (r->match_dns_route(name, std::nullopt) == DnsRouteClass::Proxy) {
      auto race = prefer_primary_result<Message>(std::move(by_fallback), std::move(by_default), headstart);
      co_return co_await std::move(race);
    }
    auto race = prefer_primary_result<Message>(std::move(by_default), std::move(by_fallback), headstart);
    co_return co_await std::move(race);
  }
  const bool forced = r->fallback_filter() && r->fallback_filter()->domain_matches(name);
  auto race = choose_with_fallback<Message>(std::move(by_primary), std::move(by_fallback), headstart, forced);
  co_return co_await std::move(race);
}

// ---- The listener --------------------------------------------------------------------------------

struct Listener {
  Listener(asio::strand<asio::any_io_executor> s, std::shared_ptr<Resolver> r, std::size_t cap)
      : strand(s), socket(s), resolver(std::move(r)), capacity(cap) {}
  asio::strand<asio::any_io_executor> strand;
  udp::socket socket;
  std::shared_ptr<Resolver> resolver;
  std::size_t capacity;
  std::size_t in_flight = 0;  // touched on the strand only
};

// One place in the in-flight count, given back when the query task ends.
class Slot {
 public:
  explicit Slot(std::shared_ptr<Listener> l) : l_(std::move(l)) { ++l_->in_flight; }
  Slot(Slot&& o) noexcept : l_(std::move(o.l_)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (l_) --l_->in_flight;
  }
  Listener& listener() const noexcept { return *l_; }

 private:
  std::shared_ptr<Listener> l_;
};

// The upstream part of one query, or generic forwarding.
Task<Bytes> answer_upstream(std::shared_ptr<Resolver> r, Bytes packet, std::uint16_t id, std::string name,
                            std::uint16_t qtype) {
  if (qtype != kTypeA && qtype != kTypeAaaa) {
    auto forwarded = DnsServer::handle_generic_forward(std::move(r), std::move(packet), std::move(name), id, qtype);
    co_return co_await std::move(forwarded);
  }
  auto looked_up = DnsServer::answer_from_lookup(std::move(r), std::move(packet), id, std::move(name), qtype);
  co_return co_await std::move(looked_up);
}

Task<void> query_task(Slot slot, Bytes packet, udp::endpoint client, std::uint16_t id, std::string name,
                      std::uint16_t qtype) {
  using namespace asio::experimental::awaitable_operators;
  Listener& l = slot.listener();
  asio::steady_timer deadline(co_await asio::this_coro::executor, DnsServer::kQueryDeadline);
  auto work = answer_upstream(l.resolver, std::move(packet), id, std::move(name), qtype);
  auto wait = deadline.async_wait(asio::use_awaitable);
  auto raced_op = std::move(work) || std::move(wait);
  std::variant<Bytes, std::monostate> raced = co_await std::move(raced_op);
  if (raced.index() == 1) {
    log::debug(kDnsServerTarget, "DNS query dropped after the {} deadline", "10s");
    co_return;
  }
  const Bytes& reply = std::get<0>(raced);
  auto [ec, sent] = co_await l.socket.async_send_to(asio::buffer(reply), client, asio::as_tuple(asio::use_awaitable));
  (void)sent;
  if (ec) log::warn(kDnsServerTarget, "DNS send error: {}", io_error_from(ec).to_string());
}

Task<void> serve(std::shared_ptr<Listener> l) {
  Bytes buffer(DnsServer::kReceiveBufferSize);
  Bytes reply;
  reply.reserve(512);
  std::string name;
  udp::endpoint client;
  unsigned in_a_row = 0;
  for (;;) {
    // Under load datagrams are usually waiting: take them without suspending,
    // but let the query tasks on the strand run every so often.
    if (++in_a_row == 64) {
      in_a_row = 0;
      co_await asio::post(l->strand, asio::use_awaitable);
    }
    boost::system::error_code ec;
    std::size_t n = l->socket.receive_from(asio::buffer(buffer), client, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wec, got] =
          co_await l->socket.async_receive_from(asio::buffer(buffer), client, asio::as_tuple(asio::use_awaitable));
      ec = wec;
      n = got;
      in_a_row = 0;
    }
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;  // closed
      log::error(kDnsServerTarget, "DNS recv error: {}", io_error_from(ec).to_string());
      continue;
    }
    const std::span<const std::uint8_t> packet(buffer.data(), n);
    if (const std::optional<QueryError> bad = header_fault(packet)) {
      log::debug(kDnsServerTarget, "DNS query handling error: {}", query_error_text(*bad));
      continue;
    }
    const std::uint16_t id = static_cast<std::uint16_t>(packet[0] << 8 | packet[1]);
    auto parsed = DnsServer::parse_question_into(packet.subspan(DnsServer::kHeaderSize), name);
    if (!parsed) {
      log::debug(kDnsServerTarget, "DNS query handling error: {}", query_error_text(parsed.error()));
      continue;
    }
    const std::uint16_t qtype = parsed->first;
    log_query(name, qtype);
    if ((qtype == kTypeA || qtype == kTypeAaaa) &&
        DnsServer::answer_locally(*l->resolver, packet, id, name, qtype, reply)) {
      boost::system::error_code sec;
      (void)l->socket.send_to(asio::buffer(reply), client, 0, sec);
      if (sec == asio::error::would_block || sec == asio::error::try_again) {
        auto [aec, sent] =
            co_await l->socket.async_send_to(asio::buffer(reply), client, asio::as_tuple(asio::use_awaitable));
        (void)sent;
        sec = aec;
      }
      if (sec) log::warn(kDnsServerTarget, "DNS send error: {}", io_error_from(sec).to_string());
      continue;
    }
    if (l->in_flight >= l->capacity) {
      if (log::enabled(log::Level::Debug, kDnsServerTarget)) {
        log::debug(kDnsServerTarget, "DNS query dropped: {} queries already in flight", l->in_flight);
      }
      continue;
    }
    Slot slot(l);
    auto task = query_task(std::move(slot), Bytes(packet.begin(), packet.end()), client, id, name, qtype);
    asio::co_spawn(l->strand, std::move(task), asio::detached);
  }
}

}  // namespace

// ---- DnsServer -----------------------------------------------------------------------------------

Task<Result<void, IoError>> DnsServer::run(DnsServer server) {
  using Out = Result<void, IoError>;
  auto strand = fresh_strand(co_await asio::this_coro::executor);
  const std::size_t capacity = std::max<std::size_t>(1, runtime_tuning_field(&RuntimeTuning::dns_burst_capacity));
  auto listener = std::make_shared<Listener>(strand, server.resolver_, capacity);
  const udp::endpoint endpoint = to_udp_endpoint(server.listen_);
  boost::system::error_code ec;
  listener->socket.open(endpoint.protocol(), ec);
  if (!ec) listener->socket.bind(endpoint, ec);
  if (!ec) listener->socket.non_blocking(true, ec);
  if (ec) co_return Out(unexpected(io_error_from(ec)));
  log::info(kDnsServerTarget, "DNS server listening on {}", server.listen_.to_string());
  auto serving = asio::co_spawn(strand, serve(listener), asio::use_awaitable);
  co_await std::move(serving);
  co_return Out();
}

bool DnsServer::answer_locally(Resolver& r, std::span<const std::uint8_t> packet, std::uint16_t id,
                               std::string_view name, std::uint16_t qtype, Bytes& out) {
  if (std::optional<std::vector<IpAddr>> listed = r.lookup_hosts_all(name)) {
    if (const std::optional<IpAddr> ip = first_of_family(*listed, qtype)) {
      write_response(id, packet, qtype, *ip, kHostsTtl, out);
    } else {
      write_noerror_empty(id, packet, out);
    }
    return true;
  }
  if (qtype == kTypeAaaa && !r.ipv6()) {
    write_noerror_empty(id, packet, out);
    return true;
  }
  if (r.fake_ip_mode()) {
    const auto& v4 = r.fakeip_v4();
    const auto& v6 = r.fakeip_v6();
    const bool has_pool = qtype == kTypeA ? v4 != nullptr : (v4 != nullptr || v6 != nullptr);
    if (has_pool && admits_fake(r, name)) {
      const auto& pool = qtype == kTypeA ? v4 : v6;
      const std::optional<IpAddr> ip = pool ? pool->allocate(name) : std::nullopt;
      finish_address(r, packet, id, name, qtype, ip, pool ? Missing::Failed : Missing::NoData, out);
      return true;
    }
  }
  if (auto cached = r.cache()->get_with_time_left(name); cached && !cached->addresses.empty()) {
    finish_address(r, packet, id, name, qtype, first_of_family(cached->addresses, qtype), Missing::NoData, out,
                   cached->time_left);
    return true;
  }
  return false;
}

Task<Bytes> DnsServer::answer_from_lookup(std::shared_ptr<Resolver> r, Bytes packet, std::uint16_t id, std::string name,
                                          std::uint16_t qtype) {
  auto lookup = r->lookup_actual(name);
  const AddressLookup found = co_await std::move(lookup);
  std::optional<IpAddr> ip;
  Missing missing = Missing::Failed;
  switch (found.status) {
    case AddressLookup::Status::Addresses:
      ip = first_of_family(found.addresses, qtype);
      missing = Missing::NoData;
      break;
    case AddressLookup::Status::NoAddresses: missing = Missing::NoData; break;
    case AddressLookup::Status::NoSuchName: missing = Missing::NoSuchName; break;
    case AddressLookup::Status::Failed: missing = Missing::Failed; break;
  }
  Bytes out;
  finish_address(*r, packet, id, name, qtype, ip, missing, out);
  co_return out;
}

Task<Result<Bytes, QuarnError>> DnsServer::handle_query(std::shared_ptr<Resolver> r, Bytes packet) {
  using Out = Result<Bytes, QuarnError>;
  if (const std::optional<QueryError> bad = header_fault(packet)) co_return Out(unexpected(query_error(*bad)));
  const std::uint16_t id = static_cast<std::uint16_t>(packet[0] << 8 | packet[1]);
  auto parsed = parse_question(std::span<const std::uint8_t>(packet).subspan(kHeaderSize));
  if (!parsed) co_return Out(unexpected(query_error(parsed.error())));
  log_query(parsed->name, parsed->qtype);
  if (parsed->qtype == kTypeA || parsed->qtype == kTypeAaaa) {
    Bytes out;
    if (answer_locally(*r, packet, id, parsed->name, parsed->qtype, out)) co_return Out(std::move(out));
  }
  auto upstream = answer_upstream(std::move(r), std::move(packet), id, std::move(parsed->name), parsed->qtype);
  Bytes reply = co_await std::move(upstream);
  co_return Out(std::move(reply));
}

Task<Bytes> DnsServer::handle_generic_forward(std::shared_ptr<Resolver> r, Bytes query, std::string name,
                                              std::uint16_t id, std::uint16_t qtype) {
  const RecordType type = static_cast<RecordType>(qtype);
  if (log::enabled(log::Level::Debug, kDnsServerTarget)) {
    log::debug(kDnsServerTarget, "DNS forward (generic): {} type={}", name, to_string(type));
  }
  auto exchange = forward_exchange(r, name, type);
  std::optional<Message> upstream = co_await std::move(exchange);

  Result<Message, Error> decoded = decode(query);
  if (!decoded) co_return build_nxdomain(id, query);
  Message reply = make_reply(*decoded, upstream ? Rcode::NoError : Rcode::ServFail);
  reply.header.id = id;
  if (upstream) {
    const bool strip = r->fake_ip_mode() && !r->lookup_hosts_all(name) &&
                       (r->fakeip_v4() != nullptr || r->fakeip_v6() != nullptr) && admits_fake(*r, name);
    reply.answers.reserve(upstream->answers.size());
    for (const Record& rec : upstream->answers) reply.answers.push_back(strip ? strip_svc_ip_hints(rec) : rec);
  }
  Result<Bytes, Error> encoded = encode(reply);
  if (!encoded) co_return build_nxdomain(id, query);
  co_return std::move(*encoded);
}

}  // namespace quarn::dns
