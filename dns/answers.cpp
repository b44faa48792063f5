// Building queries and replies, and reading what answers hold.

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <random>

#include "dns/message.h"

namespace quarn::dns {

namespace {

void fill_random(std::uint8_t* p, std::size_t n) noexcept {
  while (n > 0) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal; both cases go
    // round the loop again for the rest.
    const ssize_t got = getrandom(p, n, 0);
    if (got > 0) {
      p += got;
      n -= static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      // No kernel generator (a very old kernel or a sandbox): fall back to
      // the library's non-deterministic source.
      std::random_device rd;
      for (; n > 0; --n) *p++ = static_cast<std::uint8_t>(rd());
    }
  }
}

}  // namespace

// Serves 128 IDs from one 256-byte draw, saving a system call per query. The pool is per thread,
// so no lock is needed.
std::uint16_t random_id() noexcept {
  thread_local std::array<std::uint8_t, 256> pool;
  // Starting at the full size marks the pool as used up, which makes the first call on a thread
  // fill it.
  thread_local std::size_t used = pool.size();
  if (used + 2 > pool.size()) {
    fill_random(pool.data(), pool.size());
    used = 0;
  }
  const auto id = static_cast<std::uint16_t>(pool[used] << 8 | pool[used + 1]);
  // Wipe what was handed out so that a later memory disclosure does not
  // reveal IDs of queries still in flight.
  pool[used] = pool[used + 1] = 0;
  used += 2;
  return id;
}

Message make_query(const Name& name, RecordType type, const QueryOptions& options) {
  Message m;
  // An ID given by the caller wins, even zero, since the optional is tested and not its value.
  m.header.id = options.id ? *options.id : random_id();
  m.header.rd = options.recursion_desired;
  m.questions.push_back(Question{name, type, options.qclass});
  m.edns = options.edns;
  return m;
}

// Echoes the ID, the recursion-desired bit and the questions, which a client uses to match the
// reply to its query. The opcode is set to Query whatever the query carried.
Message make_reply(const Message& query, Rcode rcode) {
  Message m;
  m.header.id = query.header.id;
  m.header.qr = true;
  m.header.opcode = Opcode::Query;
  m.header.rd = query.header.rd;
  m.header.ra = true;
  m.header.rcode = rcode;
  m.questions = query.questions;
  return m;
}

Message make_address_reply(const Message& query, std::span<const IpAddr> addrs, std::uint32_t ttl) {
  Message m = make_reply(query, Rcode::NoError);
  const Question* q = query.question();
  // A query without a question gets the bare reply, as there is no name to attach records to.
  if (q == nullptr) return m;
  const bool want_v4 = q->type == RecordType::A;
  const bool want_v6 = q->type == RecordType::AAAA;
  for (const IpAddr& ip : addrs) {
    // Addresses of the other family are skipped. An AAAA question with only IPv4 addresses at hand
    // thus yields NoError with no answers, meaning that the name exists but has no such record.
    if ((ip.is_v4() && want_v4) || (ip.is_v6() && want_v6)) {
      m.answers.push_back(Record::address(q->name, ttl, ip));
    }
  }
  return m;
}

// Takes addresses whatever name owns them and appends to out without clearing it. The result is
// the smallest TTL among them, or none when there was no address.
std::optional<std::uint32_t> collect_answer_addresses(const Message& msg, std::vector<IpAddr>& out) {
  std::optional<std::uint32_t> min_ttl;
  for (const Record& r : msg.answers) {
    if (r.type != RecordType::A && r.type != RecordType::AAAA) continue;
    const IpAddr* ip = r.ip();
    if (ip == nullptr) continue;
    out.push_back(*ip);
    if (!min_ttl || r.ttl < *min_ttl) min_ttl = r.ttl;
  }
  return min_ttl;
}

CnameChain follow_cnames(const Message& msg, const Name& name) {
  CnameChain chain;
  chain.canonical = name;
  // The largest value, so that an answer without CNAMEs puts no limit on the TTL in
  // answer_addresses_for.
  chain.min_ttl = 0xFFFFFFFFu;
  // Each step follows one CNAME record; more steps than records means the
  // walk has come back to a name already seen.
  const std::size_t max_steps = msg.answers.size();
  while (true) {
    const Record* next = nullptr;
    for (const Record& r : msg.answers) {
      // With several CNAMEs for one name, the first in the message is followed.
      if (r.type == RecordType::CNAME && r.target() != nullptr && r.name == chain.canonical) {
        next = &r;
        break;
      }
    }
    if (next == nullptr) break;
    // Tested after a next record is found, so a chain that uses up all records still ends
    // normally. This catches loops that bypass the start: x to a, a to b, b to a has three
    // records, and the fourth step is refused.
    if (chain.length == max_steps) {
      chain.looped = true;
      break;
    }
    ++chain.length;
    chain.canonical = *next->target();
    if (next->ttl < chain.min_ttl) chain.min_ttl = next->ttl;
    // Back at the start: for a to b and b to a this stops after two steps.
    if (chain.canonical == name) {
      chain.looped = true;
      break;
    }
  }
  return chain;
}

// Unlike collect_answer_addresses, this accepts only records of the asked type owned by the name
// at the end of the CNAME chain. On a loop it returns none and leaves out unchanged.
std::optional<std::uint32_t> answer_addresses_for(const Message& msg, const Name& name,
                                                  RecordType type, std::vector<IpAddr>& out) {
  const CnameChain chain = follow_cnames(msg, name);
  if (chain.looped) return std::nullopt;
  std::optional<std::uint32_t> min_ttl;
  for (const Record& r : msg.answers) {
    if (r.type != type || r.ip() == nullptr || !(r.name == chain.canonical)) continue;
    out.push_back(*r.ip());
    if (!min_ttl || r.ttl < *min_ttl) min_ttl = r.ttl;
  }
  // The result may live no longer than the aliases leading to it: an address with TTL 300 behind a
  // CNAME with TTL 60 gives 60.
  if (min_ttl && chain.min_ttl < *min_ttl) min_ttl = chain.min_ttl;
  return min_ttl;
}

std::optional<std::uint32_t> negative_ttl(const Message& msg) noexcept {
  for (const Record& r : msg.authorities) {
    if (r.type != RecordType::SOA) continue;
    const Soa* soa = r.soa_data();
    if (soa == nullptr) continue;
    // Negative answers are kept for the smaller of the SOA record's own TTL and its minimum field,
    // as in RFC 2308: 3600 and 300 give 300.
    return std::min(r.ttl, soa->minimum);
  }
  return std::nullopt;
}

// Returns the first non-empty value; HTTPS records without one are passed over. The span owns
// nothing, so the storage behind it must outlive its use.
std::optional<std::span<const std::uint8_t>> find_ech_config(const Message& msg) noexcept {
  for (const Record& r : msg.answers) {
    if (r.type != RecordType::HTTPS) continue;
    const Svcb* s = r.svcb_data();
    if (s == nullptr) continue;
    auto ech = s->params.ech();
    if (ech && !ech->empty()) return ech;
  }
  return std::nullopt;
}

Record strip_svc_ip_hints(const Record& record) {
  const Svcb* s = record.svcb_data();
  // A record without SVCB data comes back as an unchanged copy.
  if (s == nullptr) return record;
  Record out;
  out.name = record.name;
  out.type = record.type;
  out.rclass = DnsClass::IN;
  out.ttl = record.ttl;
  out.data = s->without_ip_hints();
  return out;
}

// ---------------------------------------------------------------------------
// Record constructors

namespace {
// Shared by the constructors below; the class is not set here and keeps Record's default.
Record make(Name name, RecordType type, std::uint32_t ttl, Rdata data) {
  Record r;
  r.name = std::move(name);
  r.type = type;
  r.ttl = ttl;
  r.data = std::move(data);
  return r;
}
}  // namespace

Record Record::address(Name name, std::uint32_t ttl, const IpAddr& ip) {
  // The type follows the address family, so type and data cannot disagree.
  return make(std::move(name), ip.is_v4() ? RecordType::A : RecordType::AAAA, ttl, ip);
}
Record Record::cname(Name name, std::uint32_t ttl, Name target) {
  return make(std::move(name), RecordType::CNAME, ttl, std::move(target));
}
Record Record::ns(Name name, std::uint32_t ttl, Name target) {
  return make(std::move(name), RecordType::NS, ttl, std::move(target));
}
Record Record::ptr(Name name, std::uint32_t ttl, Name target) {
  return make(std::move(name), RecordType::PTR, ttl, std::move(target));
}
Record Record::mx(Name name, std::uint32_t ttl, std::uint16_t preference, Name exchange) {
  return make(std::move(name), RecordType::MX, ttl, Mx{preference, std::move(exchange)});
}
Record Record::soa(Name name, std::uint32_t ttl, Soa soa) {
  return make(std::move(name), RecordType::SOA, ttl, std::move(soa));
}
Record Record::srv(Name name, std::uint32_t ttl, Srv srv) {
  return make(std::move(name), RecordType::SRV, ttl, std::move(srv));
}
Record Record::txt(Name name, std::uint32_t ttl, Txt txt) {
  return make(std::move(name), RecordType::TXT, ttl, std::move(txt));
}
Record Record::svcb(Name name, std::uint32_t ttl, Svcb data) {
  return make(std::move(name), RecordType::SVCB, ttl, std::move(data));
}
Record Record::https(Name name, std::uint32_t ttl, Svcb data) {
  return make(std::move(name), RecordType::HTTPS, ttl, std::move(data));
}
// The type is the caller's choice and is not checked against the bytes.
Record Record::raw(Name name, RecordType type, std::uint32_t ttl, std::vector<std::uint8_t> bytes) {
  return make(std::move(name), type, ttl, RawData{std::move(bytes)});
}

}  // namespace quarn::dns
