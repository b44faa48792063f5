#pragma once
// Binary rule-set files (".mrs"). Two layouts, told apart by their first four
// bytes:
//
//   framed      "MRS!", version, type tag, 4 reserved bytes, then one zstd
//               stream holding u16-length-prefixed texts (domain and
//               classical sets) or address records (ipcidr sets);
//   compressed  the whole file is one zstd stream whose body starts with
//               "MRS" 0x01 and holds a succinct domain trie or a list of
//               inclusive address ranges.
//
// All integers are big-endian. Decoding stops at the first fault with an
// error text; nothing partial is returned. Decompression is capped and every
// declared count is checked against the bytes that remain before anything is
// allocated for it, so a hostile file is an error, never exhausted memory.
//
// UpstreamDomainSet keeps a decoded succinct trie in its file form (leaf
// bits and edge labels) plus a compact index (a 32-bit base per 256 nodes and
// a 16-bit offset per node) that finds a node's edges in constant time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/net.h"
#include "common/result.h"
#include "rules/rule_set.h"

namespace quarn {

// Largest decompressed body or payload the readers accept.
inline constexpr std::size_t kMrsMaxDecompressedBytes = std::size_t{64} << 20;

struct MrsLimits {
  std::size_t max_decompressed_bytes = kMrsMaxDecompressedBytes;
  // Most text entries (framed files) or networks (compressed IP-CIDR sets) a
  // file may yield; each costs far more memory than the bytes encoding it.
  std::size_t max_entries = kMrsMaxDecompressedBytes / 16;
};

class MrsError {
 public:
  enum class Kind : std::uint8_t {
    WrongFormat = 0,
    UnsupportedVersion = 1,
    UnsupportedType = 2,
    InvalidBehavior = 3,
    InvalidReservedLength = 4,
    Truncated = 5,
    Decompress = 6,
    InvalidUtf8 = 7,
    InvalidDomainSetVersion = 8,
    InvalidTopology = 9,
    InvalidIpCidrSetVersion = 10,
    InvalidLength = 11,
  };

  static MrsError wrong_format() { return MrsError(Kind::WrongFormat); }
  static MrsError unsupported_version(std::uint8_t v) { return with_byte(Kind::UnsupportedVersion, v); }
  static MrsError unsupported_type(std::uint8_t v) { return with_byte(Kind::UnsupportedType, v); }
  static MrsError invalid_behavior(std::uint8_t v) { return with_byte(Kind::InvalidBehavior, v); }
  static MrsError invalid_reserved_length(std::int64_t v);
  // `have` is the number of bytes from `offset` to the end (0 past the end).
  static MrsError truncated(std::string_view field, std::size_t offset, std::uint64_t need, std::size_t have);
  static MrsError decompress(std::string detail);
  static MrsError invalid_utf8(std::string_view field, std::string detail);
  static MrsError invalid_domain_set_version(std::uint8_t v) { return with_byte(Kind::InvalidDomainSetVersion, v); }
  static MrsError invalid_topology(std::string_view reason);
  static MrsError invalid_ip_cidr_set_version(std::uint8_t v) { return with_byte(Kind::InvalidIpCidrSetVersion, v); }
  static MrsError invalid_length(std::string_view field, std::int64_t value);

  Kind kind() const noexcept { return kind_; }
  const std::string& field() const noexcept { return field_; }
  const std::string& detail() const noexcept { return detail_; }

  std::string to_string() const;

 private:
  explicit MrsError(Kind k) : kind_(k) {}
  static MrsError with_byte(Kind k, std::uint8_t v) {
    MrsError e(k);
    e.value_ = v;
    return e;
  }

  Kind kind_;
  std::string field_;
  std::string detail_;  // decoder reason, UTF-8 error text or topology reason
  std::int64_t value_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t need_ = 0;
  std::uint64_t have_ = 0;
};

// A cursor over a byte slice. Reads are bounds-checked and report the field
// name, position, width and bytes left when the slice is too short.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> data) noexcept : data_(data) {}

  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return data_.size() - pos_; }

  Result<std::uint8_t, MrsError> read_u8(std::string_view field);
  Result<std::uint32_t, MrsError> read_u32_be(std::string_view field);
  Result<std::int64_t, MrsError> read_i64_be(std::string_view field);
  // An i64 word count (at least 1 and below 2^61) and that many u64 words.
  Result<std::vector<std::uint64_t>, MrsError> read_u64_vec(std::string_view field);
  // `n` raw bytes.
  Result<std::span<const std::uint8_t>, MrsError> read_bytes(std::string_view field, std::uint64_t n);

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Decodes one zstd stream to its end (concatenated frames included); more
// output than `max_bytes` is an error.
Result<std::string, MrsError> decompress_payload(std::span<const std::uint8_t> bytes,
                                                 std::size_t max_bytes = kMrsMaxDecompressedBytes);

// Checks the shape of a succinct trie: word counts against the label count,
// zero padding bits, one sorted edge run per node, each closed by a 1 bit.
Result<void, MrsError> validate_upstream_domain_set(std::span<const std::uint64_t> leaves,
                                                    std::span<const std::uint64_t> label_bitmap,
                                                    std::span<const std::uint8_t> labels);

// A succinct, level-ordered trie over reversed domain names. Node 0 is the
// root; the edge with label index j leads to node j + 1. A label "*" stands
// for one whole name label (possibly empty) and "+" for any non-empty rest.
class UpstreamDomainSet {
 public:
  UpstreamDomainSet() = default;

  // Validates the file form and builds the compact index; the bitmap is not
  // kept.
  static Result<UpstreamDomainSet, MrsError> build(std::vector<std::uint64_t> leaves,
                                                   std::span<const std::uint64_t> label_bitmap,
                                                   std::vector<std::uint8_t> labels);

  // Takes the vectors as they are, without any check. Matching stays safe on
  // any content: out-of-range or inconsistent index data makes it answer no.
  static UpstreamDomainSet from_raw_parts(std::vector<std::uint64_t> leaves, std::vector<std::uint8_t> labels,
                                          std::vector<std::uint32_t> block_bases,
                                          std::vector<std::uint16_t> node_offsets);

  // Whether the walk from `node` with the key's characters from `index` on
  // reaches a member. The key is the host reversed and lower-cased. Work is
  // bounded by a budget proportional to the key length; a walk that exceeds
  // it (only a crafted trie can make it) answers no. Never allocates.
  bool matches_reversed(std::string_view key, std::uint32_t node = 0, std::size_t index = 0) const noexcept;

  // Whether the host (in its written order) is a member: hosts of 1 to 253
  // bytes only; ASCII hosts are read backwards and lower-cased on the fly
  // without allocating, others through a reversed, lower-cased copy.
  bool matches_host(std::string_view host) const;

  std::size_t node_count() const noexcept { return labels_.size() + 1; }
  std::size_t label_count() const noexcept { return labels_.size(); }
  const std::vector<std::uint64_t>& leaves() const noexcept { return leaves_; }
  const std::vector<std::uint8_t>& labels() const noexcept { return labels_; }
  const std::vector<std::uint32_t>& block_bases() const noexcept { return block_bases_; }
  const std::vector<std::uint16_t>& node_offsets() const noexcept { return node_offsets_; }

 private:
  template <class Key>
  bool walk(const Key& key, std::uint32_t node, std::size_t index) const noexcept;
  bool leaf(std::uint64_t node) const noexcept;
  // Start bit of the node's block; false when the index cannot answer.
  bool start_bit(std::uint64_t node, std::uint64_t& out) const noexcept;
  // The node's label range [first, last) in `labels_`; false when it has no
  // edges or the index data is out of range.
  bool edge_range(std::uint64_t node, std::size_t& first, std::size_t& last) const noexcept;

  std::vector<std::uint64_t> leaves_;
  std::vector<std::uint8_t> labels_;
  std::vector<std::uint32_t> block_bases_;
  std::vector<std::uint16_t> node_offsets_;
};

// The payload decoders of framed files. Errors are the plain texts
// "mrs: truncated string length", "mrs: truncated string entry at offset {}",
// "mrs: invalid UTF-8: {}", "mrs: truncated ip address" and
// "mrs: unknown ip family {}"; more than `max_entries` entries is
// "mrs: payload holds more than {} entries".
Result<std::vector<std::string>, std::string> parse_string_list_payload(
    std::string_view payload, std::size_t max_entries = MrsLimits{}.max_entries);
Result<std::vector<std::string>, std::string> parse_ipcidr_payload(std::string_view payload,
                                                                   std::size_t max_entries = MrsLimits{}.max_entries);

// Decoded content of a framed file: the type tag and its text entries.
struct MrsFramedContent {
  RuleSetBehavior behavior = RuleSetBehavior::Domain;
  std::vector<std::string> entries;
};
// Decoded content of a compressed domain set: the trie and the header count.
struct MrsDomainSetContent {
  UpstreamDomainSet set;
  std::size_t count = 0;
};
// Decoded content of a compressed IP-CIDR set: the networks in the order the
// ranges produced them.
struct MrsIpCidrContent {
  std::vector<IpNet> networks;
};
using MrsContent = std::variant<MrsFramedContent, MrsDomainSetContent, MrsIpCidrContent>;

// True when the bytes start with "MRS!" or the zstd frame magic.
bool has_mrs_magic(std::span<const std::uint8_t> bytes) noexcept;

// Reads a binary rule-set file whose configured behaviour is `configured`.
// The error is the decoder's full message ("mrs: ...").
Result<MrsContent, std::string> read_mrs(std::span<const std::uint8_t> bytes, RuleSetBehavior configured,
                                         const MrsLimits& limits = {});
Result<MrsFramedContent, std::string> read_mrs_framed(std::span<const std::uint8_t> bytes,
                                                      RuleSetBehavior configured, const MrsLimits& limits = {});
Result<MrsContent, std::string> read_mrs_compressed(std::span<const std::uint8_t> bytes, RuleSetBehavior configured,
                                                    const MrsLimits& limits = {});

// Splits the inclusive range [first, last] (16-byte addresses; IPv4 as
// IPv4-mapped) into the fewest aligned networks, appended in address order.
// False (with the networks so far appended) when the list would pass
// `max_networks`.
bool append_range_networks(const std::array<std::uint8_t, 16>& first, const std::array<std::uint8_t, 16>& last,
                           std::vector<IpNet>& out, std::size_t max_networks);

}  // namespace quarn
