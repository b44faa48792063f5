#pragma once
// The engine's own DNS listener (UDP on `dns.listen`).
//
// A and AAAA queries are answered here, from the hosts tables, the fake-IP
// pools, the answer cache or the resolver's lookup, with replies assembled
// byte by byte from the query's own question bytes. Every other query type
// is forwarded: the upstream nameservers are asked for the same name and
// type, and a new reply carries their answer records (in fake-IP mode
// without the address hints of SVCB and HTTPS records for names that get
// fake addresses).
//
// The receive loop answers whatever needs no upstream traffic inline, with
// one receive buffer and one reply buffer reused for every datagram. Queries
// that need the upstream nameservers run as tasks, each bounded by a
// 10-second deadline; at most `resources.dns-burst-capacity` of them run at
// once, and a query arriving while that many are in flight is dropped
// unanswered (the client retries), so a flood cannot pile up tasks.
//
// A message with the QR bit set is a response, not a query: it is dropped
// unanswered, so that two resolvers cannot be made to answer each other.
//
// handle_query is the same handling as a plain function of one message, for
// callers with their own framing (DNS hijacked from the TUN device).
//
// All events use the log target "quarn_dns::server".

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.h"
#include "common/error.h"
#include "common/io_error.h"
#include "common/net.h"
#include "common/result.h"

namespace quarn::dns {

class Resolver;

inline constexpr std::string_view kDnsServerTarget = "quarn_dns::server";

using Bytes = std::vector<std::uint8_t>;

// Why a message could not be handled.
enum class QueryError : std::uint8_t {
  PacketTooShort,      // "DNS packet too short"
  NoQuestions,         // "No questions in DNS query"
  LabelTruncated,      // "DNS label truncated"
  QuestionTruncated,   // "DNS question truncated"
  TypeClassTruncated,  // "DNS question type/class truncated"
  NotAQuery,           // "DNS message is a response" (QR set)
};
std::string_view query_error_text(QueryError e) noexcept;

// The first question of a query.
struct ParsedQuestion {
  std::string name;        // labels joined by ".", case as received, no trailing dot
  std::uint16_t qtype = 0;
  std::size_t end = 0;     // offset just past the class field, from the start of the question

  friend bool operator==(const ParsedQuestion&, const ParsedQuestion&) = default;
};

class DnsServer {
 public:
  static constexpr std::size_t kReceiveBufferSize = 4096;
  static constexpr std::chrono::seconds kQueryDeadline{10};
  static constexpr std::uint32_t kHostsTtl = 60;
  static constexpr std::size_t kHeaderSize = 12;

  DnsServer(SocketAddr listen, std::shared_ptr<Resolver> resolver)
      : listen_(listen), resolver_(std::move(resolver)) {}

  const SocketAddr& listen() const noexcept { return listen_; }

  // Binds the UDP socket on the listen address and serves forever. Returns
  // only when binding fails, with that error.
  static Task<Result<void, IoError>> run(DnsServer server);

  // One complete DNS message to its complete reply. Fails only for
  // malformed messages (the error's text is query_error_text's).
  static Task<Result<Bytes, QuarnError>> handle_query(std::shared_ptr<Resolver> resolver, Bytes packet);

  // A query of any type other than A and AAAA: asks the upstream
  // nameservers for the name and type and relays their answer records in a
  // new reply (NOERROR, or SERVFAIL when every nameserver failed; NXDOMAIN
  // when the query cannot be decoded). Never fails.
  static Task<Bytes> handle_generic_forward(std::shared_ptr<Resolver> resolver, Bytes query, std::string name,
                                            std::uint16_t id, std::uint16_t qtype);

  // ---- Wire helpers (pure) ---------------------------------------------------------

  // Parses the first question; `bytes` is the message after its header.
  // Compression pointers are not followed: every byte 1..255 is a label
  // length.
  static Result<ParsedQuestion, QueryError> parse_question(std::span<const std::uint8_t> bytes);
  // The same into a reused name buffer; gives (type, end).
  static Result<std::pair<std::uint16_t, std::size_t>, QueryError> parse_question_into(
      std::span<const std::uint8_t> bytes, std::string& name);

  // A reply with one address answer (TTL in seconds) to a query whose first
  // question is complete.
  static Bytes build_response(std::uint16_t id, std::span<const std::uint8_t> query, std::uint16_t qtype,
                              const IpAddr& address, std::uint32_t ttl);
  // NXDOMAIN and NOERROR replies without answers (SERVFAIL: write_servfail).
  static Bytes build_nxdomain(std::uint16_t id, std::span<const std::uint8_t> query);
  static Bytes build_noerror_empty(std::uint16_t id, std::span<const std::uint8_t> query);
  // The builders writing into `out` (its contents replaced, its capacity
  // reused).
  static void write_response(std::uint16_t id, std::span<const std::uint8_t> query, std::uint16_t qtype,
                             const IpAddr& address, std::uint32_t ttl, Bytes& out);
  static void write_nxdomain(std::uint16_t id, std::span<const std::uint8_t> query, Bytes& out);
  static void write_noerror_empty(std::uint16_t id, std::span<const std::uint8_t> query, Bytes& out);
  static void write_servfail(std::uint16_t id, std::span<const std::uint8_t> query, Bytes& out);

  // ---- The steps of an address query ---------------------------------------------------

  // Answers an A or AAAA query into `out` from the hosts tables, the
  // fake-IP pools or the cache; false when the resolver's lookup is needed
  // (a cached failure is asked again: it cannot tell a missing name from an
  // upstream fault). AAAA while IPv6 is off is NOERROR without answers.
  static bool answer_locally(Resolver& resolver, std::span<const std::uint8_t> packet, std::uint16_t id,
                             std::string_view name, std::uint16_t qtype, Bytes& out);
  // The rest: the resolver's lookup, then the reply: the address; NOERROR
  // without answers when the name has addresses of the other family only or
  // an upstream answered without any; NXDOMAIN when an upstream said the
  // name does not exist; SERVFAIL when no upstream answered.
  static Task<Bytes> answer_from_lookup(std::shared_ptr<Resolver> resolver, Bytes packet, std::uint16_t id,
                                        std::string name, std::uint16_t qtype);

 private:
  SocketAddr listen_;
  std::shared_ptr<Resolver> resolver_;
};

}  // namespace quarn::dns
