#pragma once
// DNS messages (RFC 1035 and successors): the message model, the wire
// decoder and encoder, and the helpers the DNS client, resolver, server and
// tunnels build their queries and replies with.
//
// Decoding never trusts its input: every read is bounds-checked, compression
// pointers must point strictly backwards (so a decode always ends), names
// are capped at 255 bytes, and the record counts of the header are checked
// against the message size before anything is reserved.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/net.h"
#include "common/result.h"
#include "dns/error.h"
#include "dns/name.h"
#include "dns/rdata.h"
#include "dns/types.h"

namespace quarn::dns {

struct Header {
  std::uint16_t id = 0;
  bool qr = false;  // response
  Opcode opcode = Opcode::Query;
  bool aa = false;  // authoritative answer
  bool tc = false;  // truncated
  bool rd = false;  // recursion desired
  bool ra = false;  // recursion available
  bool z = false;   // reserved bit
  bool ad = false;  // authentic data
  bool cd = false;  // checking disabled
  // The full response code: the header's four bits plus, with EDNS, the
  // eight extended bits of the OPT record.
  Rcode rcode = Rcode::NoError;
};

struct Question {
  // User-provided so that emplacing a question does not zero its whole
  // inline name buffer first.
  Question() noexcept {}
  Question(Name n, RecordType t, DnsClass c = DnsClass::IN) noexcept
      : name(std::move(n)), type(t), qclass(c) {}

  Name name;
  RecordType type = RecordType::A;
  DnsClass qclass = DnsClass::IN;

  // "example.com. IN A"
  std::string to_text() const;
};

struct Record {
  // User-provided for the same reason as Question's.
  Record() noexcept {}

  Name name;
  RecordType type = RecordType::A;
  DnsClass rclass = DnsClass::IN;
  std::uint32_t ttl = 0;
  Rdata data;

  // Class IN records of each kind.
  static Record address(Name name, std::uint32_t ttl, const IpAddr& ip);  // A or AAAA by family
  static Record cname(Name name, std::uint32_t ttl, Name target);
  static Record ns(Name name, std::uint32_t ttl, Name target);
  static Record ptr(Name name, std::uint32_t ttl, Name target);
  static Record mx(Name name, std::uint32_t ttl, std::uint16_t preference, Name exchange);
  static Record soa(Name name, std::uint32_t ttl, Soa soa);
  static Record srv(Name name, std::uint32_t ttl, Srv srv);
  static Record txt(Name name, std::uint32_t ttl, Txt txt);
  static Record svcb(Name name, std::uint32_t ttl, Svcb data);
  static Record https(Name name, std::uint32_t ttl, Svcb data);
  static Record raw(Name name, RecordType type, std::uint32_t ttl, std::vector<std::uint8_t> bytes);

  // Typed views; null when the data has another shape.
  const IpAddr* ip() const noexcept { return std::get_if<IpAddr>(&data); }
  const Name* target() const noexcept { return std::get_if<Name>(&data); }  // CNAME, NS, PTR
  const Svcb* svcb_data() const noexcept { return std::get_if<Svcb>(&data); }
  const Soa* soa_data() const noexcept { return std::get_if<Soa>(&data); }

  // Zone-file line: "example.com. 300 IN A 192.0.2.1". Unknown types use
  // the generic "TYPEnnn \# len hex" form of RFC 3597.
  std::string to_text() const;
  // Only the data part of the line.
  std::string rdata_text() const;
};

struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;  // never holds the OPT record
  std::optional<Edns> edns;         // the OPT record, when present

  const Question* question() const noexcept {
    return questions.empty() ? nullptr : &questions.front();
  }
  // Empties the message but keeps the capacity of its sections.
  void clear() noexcept;
  // A multi-line summary in the manner of dig: header, then each section.
  std::string to_text() const;
};

// ---------------------------------------------------------------------------
// Wire form

// Decodes one message. Bytes after the last record are ignored.
Result<Message, Error> decode(std::span<const std::uint8_t> wire);
// The same into an existing message, reusing its capacity: decoding into the
// same message again allocates nothing for answers of addresses, names, MX,
// SOA and SRV data. On failure the message is left empty.
Result<void, Error> decode_into(std::span<const std::uint8_t> wire, Message& out);
// Only the 12-byte header.
Result<Header, Error> decode_header(std::span<const std::uint8_t> wire) noexcept;

struct EncodeOptions {
  // Largest message to produce.
  std::size_t max_size = 65535;
  // When the message does not fit: false fails with MessageTooLarge; true
  // drops whole records from the end and sets TC when an answer or
  // authority record had to go (dropped additional records leave TC alone).
  // The header, the questions and the OPT record are always kept.
  bool truncate = false;
  // Name compression on owner names and in the data of NS, CNAME, PTR, MX
  // and SOA records. SRV and SVCB targets are never compressed.
  bool compress = true;
};

// Encodes into `out`, replacing its contents (its capacity is reused).
Result<void, Error> encode_into(const Message& msg, std::vector<std::uint8_t>& out,
                                const EncodeOptions& options = {});
Result<std::vector<std::uint8_t>, Error> encode(const Message& msg,
                                                const EncodeOptions& options = {});

// ---------------------------------------------------------------------------
// Queries and replies

// A fresh 16-bit ID from a thread-local buffer filled by the kernel's
// cryptographically secure generator; takes no lock.
std::uint16_t random_id() noexcept;

struct QueryOptions {
  std::optional<std::uint16_t> id{};  // a random ID when absent
  bool recursion_desired = true;
  DnsClass qclass = DnsClass::IN;
  std::optional<Edns> edns{};  // no OPT record when absent
};

// A standard query with one question: opcode QUERY, RD as asked, every
// other flag clear.
Message make_query(const Name& name, RecordType type, const QueryOptions& options = {});

// A reply to `query`: its ID and questions, QR and RA set, RD copied,
// opcode QUERY, AA/TC/AD/CD clear, the given response code, no records and
// no EDNS record. Serves NOERROR/NODATA, NXDOMAIN, SERVFAIL and REFUSED.
Message make_reply(const Message& query, Rcode rcode = Rcode::NoError);

// A NOERROR reply answering the first question with one A or AAAA record
// per address of the matching family (the question's type decides; other
// addresses are skipped), owned by the question's name, with `ttl`.
Message make_address_reply(const Message& query, std::span<const IpAddr> addrs,
                           std::uint32_t ttl);

// ---------------------------------------------------------------------------
// Reading answers

// Appends the address of every A and AAAA record of the answer section, in
// order, and gives the smallest TTL among them (nothing when none).
std::optional<std::uint32_t> collect_answer_addresses(const Message& msg,
                                                      std::vector<IpAddr>& out);

struct CnameChain {
  Name canonical;             // the name at the end of the chain
  std::size_t length = 0;     // CNAME records followed
  std::uint32_t min_ttl = 0;  // smallest TTL along the chain (0xFFFFFFFF when none)
  bool looped = false;        // the chain came back to a name already seen
};

// Follows CNAME records of the answer section from `name` (case ignored).
// A loop or a chain longer than the section stops the walk.
CnameChain follow_cnames(const Message& msg, const Name& name);

// The addresses of `type` (A or AAAA) owned by the end of the CNAME chain
// that starts at `name`, appended in order; gives the smallest TTL over the
// chain and those records (nothing when no address was found).
std::optional<std::uint32_t> answer_addresses_for(const Message& msg, const Name& name,
                                                  RecordType type, std::vector<IpAddr>& out);

// The negative-caching TTL of a NXDOMAIN or NODATA reply (RFC 2308): the
// smaller of the TTL and the minimum field of the first SOA record of the
// authority section; nothing without one.
std::optional<std::uint32_t> negative_ttl(const Message& msg) noexcept;

// The ECH configuration list of the first HTTPS answer record whose ech
// parameter is not empty.
std::optional<std::span<const std::uint8_t>> find_ech_config(const Message& msg) noexcept;

// A copy of the record; SVCB and HTTPS records come back without address
// hints (Svcb::without_ip_hints) and with class IN.
Record strip_svc_ip_hints(const Record& record);

}  // namespace quarn::dns
