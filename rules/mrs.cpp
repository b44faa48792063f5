/*
 * Decodes rule-set files into string entries, networks or a compact domain trie, and answers host
 * lookups on that trie. read_mrs looks at the first four bytes: a framed file has a 10-byte header
 * before its compressed payload, while the other layout is compressed as a whole and shows its
 * header only once unpacked. Both paths decompress under a size cap, read with bounds checks and
 * refuse a file whose behavior differs from the configured one. Domain sets pass
 * validate_upstream_domain_set before UpstreamDomainSet::build indexes them, and the index is what
 * walk uses to follow edges. Keys are walked from the end of the host to its start, so names with
 * a common suffix share a path.
 */
#include "rules/mrs.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/unicode.h"
#include "rules/zstd_util.h"
#include "common/text.h"

namespace quarn {

namespace {

// The first two markers are compared with the start of the file and choose the reader; the third
// is compared with the start of the decompressed body.
constexpr std::uint8_t kZstdMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
constexpr std::uint8_t kFramedMagic[4] = {'M', 'R', 'S', '!'};
constexpr std::uint8_t kBodyMagic[4] = {0x4D, 0x52, 0x53, 0x01};

// Longest host a succinct set is asked about.
constexpr std::size_t kMaxHostLen = 253;

// Walk budget: steps per key byte plus a constant. A step is one node visit or
// one key byte skipped by a "*" edge. Honest tries need about one step per key
// byte and a few more per "*" edge on the path.
constexpr std::uint64_t kWalkStepsPerKeyByte = 32;
// A key of 11 bytes, such as "example.com", may take 32 * 11 + 256 = 608 steps.
constexpr std::uint64_t kWalkBaseSteps = 256;
// Pending "*" alternatives a walk may hold at once (one per key position at
// most, so this only limits keys longer than any host key).
constexpr std::size_t kMaxPendingWildcards = 512;

// The result only views the string's storage, so the string must outlive it.
std::span<const std::uint8_t> as_bytes(std::string_view s) noexcept {
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

bool starts_with(std::span<const std::uint8_t> b, const std::uint8_t (&magic)[4]) noexcept {
  return b.size() >= 4 && std::memcmp(b.data(), magic, 4) == 0;
}

std::string behavior_mismatch(RuleSetBehavior configured, RuleSetBehavior file) {
  return fmt::format("mrs: behavior mismatch: config says {}, file says {}", to_string(configured), to_string(file));
}

// ---------------------------------------------------------------------------
// Bitmaps

bool bit_at(std::span<const std::uint64_t> words, std::uint64_t b) noexcept {
  // Bits are numbered from the lowest bit of word 0. There is no range check here, so the caller
  // must keep b below 64 times the word count.
  return ((words[b / 64] >> (b % 64)) & 1u) != 0;
}

// The first set bit at or after `from`, or none.
std::optional<std::uint64_t> next_set_bit(std::span<const std::uint64_t> words, std::uint64_t from) noexcept {
  std::uint64_t w = from / 64;
  if (w >= words.size()) return std::nullopt;
  // Clears the bits below `from` in its word. For from = 70 the search starts in word 1 with its
  // low 6 bits masked off; later words are taken whole.
  std::uint64_t cur = words[w] & (~std::uint64_t{0} << (from % 64));
  while (true) {
    if (cur != 0) return w * 64 + static_cast<std::uint64_t>(std::countr_zero(cur));
    if (++w >= words.size()) return std::nullopt;
    cur = words[w];
  }
}

// The first index in [lo, hi) whose label is not below `v` (hi when none),
// by binary search; on unsorted (malformed) labels it still stays in range.
std::size_t first_not_below(const std::uint8_t* labels, std::size_t lo, std::size_t hi, std::uint8_t v) noexcept {
  while (lo < hi) {
    // Written as lo plus half the distance so that the sum cannot overflow. With labels a, c, e
    // and v = d the search ends at index 2, so callers must still compare the label they get.
    const std::size_t mid = lo + (hi - lo) / 2;
    if (labels[mid] < v) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// ---------------------------------------------------------------------------
// Keys for the succinct walk

// A key given in walk order.
struct ForwardKey {
  std::string_view text;
  std::size_t size() const noexcept { return text.size(); }
  unsigned char operator[](std::size_t i) const noexcept { return static_cast<unsigned char>(text[i]); }
};

// An ASCII host read from its last byte to its first, A-Z lowered on the fly.
struct ReversedAsciiKey {
  // Gives walk the reversed key without building a string: "Ab.C" reads as c, ., b, a. It views
  // the host, which must stay alive during the walk.
  std::string_view host;
  std::size_t size() const noexcept { return host.size(); }
  unsigned char operator[](std::size_t i) const noexcept {
    const auto c = static_cast<unsigned char>(host[host.size() - 1 - i]);
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
  }
};

// The host's characters in reverse order, each replaced by its lower-case
// form when that is a single character. Bytes that are not UTF-8 stay as
// they are.
std::string reversed_lower_key(std::string_view host) {
  // UTF-8 is decoded front to back, so the character boundaries are collected first and then
  // visited in reverse. Reversing the bytes themselves would break up multi-byte characters.
  struct Char {
    std::size_t start;
    std::size_t len;
    bool valid;
    char32_t cp;
  };
  std::vector<Char> chars;
  chars.reserve(host.size());
  for (std::size_t i = 0; i < host.size();) {
    char32_t cp = 0;
    const std::size_t n = decode_utf8(host, i, cp);
    if (n == 0) {
      // An undecodable byte becomes a character of its own length 1, which also guarantees that
      // the loop moves forward.
      chars.push_back({i, 1, false, 0});
      ++i;
    } else {
      chars.push_back({i, n, true, cp});
      i += n;
    }
  }
  std::string key;
  // Reserves half as much again, since a lower-case form can take more bytes than the original.
  key.reserve(host.size() + host.size() / 2);
  std::string one;
  for (auto it = chars.rbegin(); it != chars.rend(); ++it) {
    const std::string_view original = host.substr(it->start, it->len);
    if (!it->valid) {
      key += original;
    } else if (it->cp < 0x80) {
      const char c = static_cast<char>(it->cp);
      key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    } else {
      const std::string lower = unicode_lower(original);
      char32_t first = 0;
      const std::size_t n = lower.empty() ? 0 : decode_utf8(lower, 0, first);
      // The lower-case text is used only when one decoded character spans all of it; an empty or
      // multi-character result keeps the original bytes.
      key += (n != 0 && n == lower.size()) ? std::string_view(lower) : original;
    }
  }
  return key;
}

// ---------------------------------------------------------------------------
// Compressed body

std::array<std::uint8_t, 16> addr16(std::span<const std::uint8_t> b) noexcept {
  // The span must hold at least 16 bytes; read_ip_cidr_set ensures this by reading exactly 16 for
  // each end.
  std::array<std::uint8_t, 16> a{};
  std::memcpy(a.data(), b.data(), 16);
  return a;
}

// True for ten zero bytes followed by two 0xFF bytes, the IPv6 form that carries an IPv4 address
// in its last four bytes.
bool is_v4_mapped(const std::array<std::uint8_t, 16>& a) noexcept {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xFF && a[11] == 0xFF;
}

using U128 = unsigned __int128;

U128 to_u128(const std::array<std::uint8_t, 16>& a) noexcept {
  U128 v = 0;
  for (std::uint8_t b : a) v = (v << 8) | b;
  return v;
}

// The value must not be zero, as there is no highest set bit to find; decompose handles the one
// range whose size would wrap to zero beforehand.
unsigned floor_log2(U128 v) noexcept {
  const auto hi = static_cast<std::uint64_t>(v >> 64);
  if (hi != 0) return 127 - static_cast<unsigned>(std::countl_zero(hi));
  return 63 - static_cast<unsigned>(std::countl_zero(static_cast<std::uint64_t>(v)));
}

unsigned trailing_zeros(U128 v, unsigned width) noexcept {
  // Zero is aligned to every block size, so it reports the full width and leaves the size of the
  // range to limit the block.
  if (v == 0) return width;
  const auto lo = static_cast<std::uint64_t>(v);
  if (lo != 0) return static_cast<unsigned>(std::countr_zero(lo));
  return 64 + static_cast<unsigned>(std::countr_zero(static_cast<std::uint64_t>(v >> 64)));
}

IpNet v4_net(std::uint32_t a, unsigned prefix) {
  const IpAddr ip = IpAddr::v4({static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                                static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)});
  return *IpNet::make(ip, static_cast<std::uint8_t>(prefix));
}

IpNet v6_net(U128 a, unsigned prefix) {
  std::array<std::uint8_t, 16> b{};
  for (int i = 15; i >= 0; --i) {
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(a);
    a >>= 8;
  }
  return *IpNet::make(IpAddr::v6(b), static_cast<std::uint8_t>(prefix));
}

// The networks covering [a, b] in a space of `width` bits, largest aligned
// blocks first.
bool decompose(U128 a, U128 b, unsigned width, bool v4, std::vector<IpNet>& out, std::size_t max_networks) {
  const U128 top = width == 128 ? ~U128{0} : (U128{1} << width) - 1;
  // The whole space needs its own case: in 128 bits b - a + 1 would wrap to zero, which floor_log2
  // cannot take.
  if (a == 0 && b == top) {
    if (out.size() >= max_networks) return false;
    out.push_back(v4 ? v4_net(0, 0) : v6_net(0, 0));
    return true;
  }
  // A range whose start lies past its end adds nothing and still returns true.
  while (a <= b) {
    // The block is limited both by the alignment of a and by what is left of the range. In 32 bits
    // the range 1 to 6 gives 1 as a /32, 2-3 as a /31, 4-5 as a /31 and 6 as a /32; at 4 the
    // alignment allows four addresses but only three remain.
    const unsigned h = std::min(trailing_zeros(a, width), floor_log2(b - a + 1));
    if (out.size() >= max_networks) return false;
    out.push_back(v4 ? v4_net(static_cast<std::uint32_t>(a), width - h) : v6_net(a, width - h));
    const U128 step = U128{1} << h;
    // Without this stop, a range ending at the highest 128-bit address would wrap a to zero and go
    // on emitting blocks.
    if (a > top - step) break;  // the next block would pass the end of the space
    a += step;
  }
  return true;
}

// Reads a version byte, the leaf bitmap, the label bitmap and the label bytes, in that order. The
// reader has no way back, so the order of the calls is the file layout.
Result<UpstreamDomainSet, MrsError> read_domain_set(ByteReader& r) {
  if (r.remaining() == 0) return unexpected(MrsError::truncated("domain_set_version", r.position(), 1, 0));
  auto version = r.read_u8("domain_set_version");
  if (!version) return unexpected(std::move(version).error());
  if (*version != 1) return unexpected(MrsError::invalid_domain_set_version(*version));
  auto leaves = r.read_u64_vec("domain_set_leaves");
  if (!leaves) return unexpected(std::move(leaves).error());
  auto bitmap = r.read_u64_vec("domain_set_label_bitmap");
  if (!bitmap) return unexpected(std::move(bitmap).error());
  auto len = r.read_i64_be("domain_set_labels_len");
  if (!len) return unexpected(std::move(len).error());
  // The length is signed in the file and must be ruled out as negative before it is cast to an
  // unsigned byte count.
  if (*len < 1) return unexpected(MrsError::invalid_length("domain_set_labels_len", *len));
  auto labels = r.read_bytes("domain_set_labels", static_cast<std::uint64_t>(*len));
  if (!labels) return unexpected(std::move(labels).error());
  if (r.remaining() != 0) return unexpected(MrsError::invalid_topology("unexpected trailing bytes after labels"));
  // The labels are copied because the span points into the decompressed body, which
  // read_mrs_compressed frees on return.
  return UpstreamDomainSet::build(std::move(*leaves), *bitmap, std::vector<std::uint8_t>(labels->begin(), labels->end()));
}

Result<std::vector<IpNet>, std::string> read_ip_cidr_set(ByteReader& r, std::size_t max_networks) {
  if (r.remaining() == 0) return unexpected(MrsError::truncated("ipcidr_set_version", r.position(), 1, 0).to_string());
  auto version = r.read_u8("ipcidr_set_version");
  if (!version) return unexpected(version.error().to_string());
  if (*version != 1) return unexpected(MrsError::invalid_ip_cidr_set_version(*version).to_string());
  auto count = r.read_i64_be("ipcidr_set_ranges_len");
  if (!count) return unexpected(count.error().to_string());
  if (*count < 1) return unexpected(MrsError::invalid_length("ipcidr_set_ranges_len", *count).to_string());
  std::vector<IpNet> out;
  // Every range needs 32 bytes, so the bytes left bound the reservation.
  out.reserve(std::min<std::uint64_t>(static_cast<std::uint64_t>(*count), std::min(r.remaining() / 32, max_networks)));
  // One range can expand into several networks, so the cap applies to the networks collected in
  // out and not to the range count. The count may be far larger than the data: the first read past
  // the end stops the loop.
  for (std::int64_t k = 0; k < *count; ++k) {
    auto from = r.read_bytes("ipcidr_from", 16);
    if (!from) return unexpected(from.error().to_string());
    auto to = r.read_bytes("ipcidr_to", 16);
    if (!to) return unexpected(to.error().to_string());
    if (!append_range_networks(addr16(*from), addr16(*to), out, max_networks)) {
      return unexpected(fmt::format("mrs: ip-cidr set expands to more than {} networks", max_networks));
    }
  }
  return out;
}

// The body holds the 4-byte marker, a behavior byte, an 8-byte count, an 8-byte length with that
// many extra bytes, and then the set itself.
Result<MrsContent, std::string> read_body(std::span<const std::uint8_t> body, const MrsLimits& limits) {
  if (body.size() < 4) return unexpected(MrsError::truncated("upstream_magic", 0, 4, body.size()).to_string());
  if (!starts_with(body, kBodyMagic)) return unexpected(MrsError::wrong_format().to_string());
  if (body.size() == 4) return unexpected(MrsError::truncated("behavior", 4, 1, 0).to_string());
  ByteReader br(body);
  (void)br.read_bytes("upstream_magic", 4);
  auto behavior = br.read_u8("behavior");
  if (!behavior) return unexpected(behavior.error().to_string());
  auto count = br.read_i64_be("count");
  if (!count) return unexpected(count.error().to_string());
  if (*count < 0) return unexpected(MrsError::invalid_length("count", *count).to_string());
  auto extra_len = br.read_i64_be("extra_len");
  if (!extra_len) return unexpected(extra_len.error().to_string());
  if (*extra_len < 0) return unexpected(MrsError::invalid_reserved_length(*extra_len).to_string());
  // The extra bytes are read only to move past them to the set; their content is not interpreted.
  auto extra = br.read_bytes("extra", static_cast<std::uint64_t>(*extra_len));
  if (!extra) return unexpected(extra.error().to_string());
  switch (*behavior) {
    case 0: {
      auto set = read_domain_set(br);
      if (!set) return unexpected(set.error().to_string());
      // The count from the header travels with the domain set as declared. The network branch does
      // not pass it on, since its list has a size of its own.
      return MrsContent(MrsDomainSetContent{std::move(*set), static_cast<std::size_t>(*count)});
    }
    case 1: {
      auto nets = read_ip_cidr_set(br, limits.max_entries);
      if (!nets) return unexpected(std::move(nets).error());
      return MrsContent(MrsIpCidrContent{std::move(*nets)});
    }
    default: return unexpected(MrsError::invalid_behavior(*behavior).to_string());
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// MrsError

MrsError MrsError::invalid_reserved_length(std::int64_t v) {
  // Each factory fills just the members that to_string prints for its kind; the others keep their
  // defaults.
  MrsError e(Kind::InvalidReservedLength);
  e.value_ = v;
  return e;
}

MrsError MrsError::truncated(std::string_view field, std::size_t offset, std::uint64_t need, std::size_t have) {
  MrsError e(Kind::Truncated);
  // The name is copied into the error, so the error does not depend on the caller's text.
  e.field_ = std::string(field);
  e.offset_ = offset;
  e.need_ = need;
  e.have_ = have;
  return e;
}

MrsError MrsError::decompress(std::string detail) {
  MrsError e(Kind::Decompress);
  e.detail_ = std::move(detail);
  return e;
}

MrsError MrsError::invalid_utf8(std::string_view field, std::string detail) {
  MrsError e(Kind::InvalidUtf8);
  e.field_ = std::string(field);
  e.detail_ = std::move(detail);
  return e;
}

MrsError MrsError::invalid_topology(std::string_view reason) {
  MrsError e(Kind::InvalidTopology);
  e.detail_ = std::string(reason);
  return e;
}

MrsError MrsError::invalid_length(std::string_view field, std::int64_t value) {
  MrsError e(Kind::InvalidLength);
  e.field_ = std::string(field);
  e.value_ = value;
  return e;
}

std::string MrsError::to_string() const {
  switch (kind_) {
    case Kind::WrongFormat: return "mrs: wrong format (not an mrs file \u2014 first 4 bytes are not 'MRS!')";
    case Kind::UnsupportedVersion: return fmt::format("mrs: unsupported version {} (expected 1)", value_);
    case Kind::UnsupportedType: return fmt::format("mrs: unsupported type {}", value_);
    case Kind::InvalidBehavior: return fmt::format("mrs: invalid behavior {}", value_);
    case Kind::InvalidReservedLength: return fmt::format("mrs: invalid reserved length {}", value_);
    case Kind::Truncated:
      return fmt::format("mrs: truncated {} at offset {}: need {} bytes, have {}", field_, offset_, need_, have_);
    case Kind::Decompress: return fmt::format("mrs: zstd decompression failed: {}", detail_);
    case Kind::InvalidUtf8: return fmt::format("mrs: invalid UTF-8 in {}: {}", field_, detail_);
    case Kind::InvalidDomainSetVersion: return fmt::format("mrs: invalid domain-set version {}", value_);
    case Kind::InvalidTopology: return fmt::format("mrs: invalid domain-set topology: {}", detail_);
    case Kind::InvalidIpCidrSetVersion: return fmt::format("mrs: invalid ip-cidr-set version {}", value_);
    case Kind::InvalidLength: return fmt::format("mrs: invalid length for {}: {}", field_, value_);
  }
  // Reached only if kind_ holds a value outside the cases above; the text is then empty.
  return {};
}

// ---------------------------------------------------------------------------
// ByteReader

Result<std::uint8_t, MrsError> ByteReader::read_u8(std::string_view field) {
  // The check comes before the position moves, so a failed read leaves the reader where it was and
  // the error reports the offset at which the field starts.
  if (remaining() < 1) return unexpected(MrsError::truncated(field, pos_, 1, remaining()));
  return data_[pos_++];
}

Result<std::uint32_t, MrsError> ByteReader::read_u32_be(std::string_view field) {
  if (remaining() < 4) return unexpected(MrsError::truncated(field, pos_, 4, remaining()));
  std::uint32_t v = 0;
  // Most significant byte first: the bytes 0, 0, 1, 2 give 258.
  for (int i = 0; i < 4; ++i) v = (v << 8) | data_[pos_++];
  return v;
}

Result<std::int64_t, MrsError> ByteReader::read_i64_be(std::string_view field) {
  if (remaining() < 8) return unexpected(MrsError::truncated(field, pos_, 8, remaining()));
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | data_[pos_++];
  // Assembled as unsigned so that the shifts are well defined, then reinterpreted: eight 0xFF
  // bytes become -1, which callers can reject as a negative length.
  return static_cast<std::int64_t>(v);
}

Result<std::vector<std::uint64_t>, MrsError> ByteReader::read_u64_vec(std::string_view field) {
  auto count = read_i64_be(field);
  if (!count) return unexpected(std::move(count).error());
  if (*count < 1) return unexpected(MrsError::invalid_length(field, *count));
  // From 2^61 words on, the multiplication by 8 below would overflow 64 bits. The error carries
  // the largest 64-bit signed value in place of the count read.
  if (*count >= (std::int64_t{1} << 61)) {
    return unexpected(MrsError::invalid_length(field, std::numeric_limits<std::int64_t>::max()));
  }
  const std::uint64_t need = static_cast<std::uint64_t>(*count) * 8;
  // Compared with the bytes left before the vector is allocated, so a huge count in a short file
  // fails without reserving memory for it.
  if (remaining() < need) return unexpected(MrsError::truncated(field, pos_, need, remaining()));
  std::vector<std::uint64_t> out(static_cast<std::size_t>(*count));
  for (std::uint64_t& w : out) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | data_[pos_++];
    w = v;
  }
  return out;
}

Result<std::span<const std::uint8_t>, MrsError> ByteReader::read_bytes(std::string_view field, std::uint64_t n) {
  if (remaining() < n) return unexpected(MrsError::truncated(field, pos_, n, remaining()));
  // The span shares the reader's data and copies nothing. The cast is lossless because n was just
  // found to be no larger than what remains.
  auto out = data_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return out;
}

// ---------------------------------------------------------------------------
// Decompression and validation

Result<std::string, MrsError> decompress_payload(std::span<const std::uint8_t> bytes, std::size_t max_bytes) {
  // The output cap is passed to the decompressor, so a small input cannot expand past max_bytes.
  auto out = zstd_decompress_capped(bytes, max_bytes);
  if (!out) return unexpected(MrsError::decompress(std::move(out).error()));
  return std::move(*out);
}

Result<void, MrsError> validate_upstream_domain_set(std::span<const std::uint64_t> leaves,
                                                    std::span<const std::uint64_t> label_bitmap,
                                                    std::span<const std::uint8_t> labels) {
  const auto topology = [](std::string_view reason) { return unexpected(MrsError::invalid_topology(reason)); };
  // The label bitmap lists the nodes in order, each as one 0 bit per edge followed by a 1 bit.
  // With l labels there are l edges and l + 1 nodes, hence 2l + 1 bits. A chain with the labels a,
  // b is 0 1 0 1 1: the root's edge and end, node 1's edge and end, and the end of node 2.
  const std::uint64_t l = labels.size();
  // Keeps 2 * l + 64 within 64 bits for the size check that follows.
  if (l > (std::uint64_t{1} << 63) - 33) return topology("label bitmap word count overflow");
  // Rounds 2l + 1 bits up to whole words: 3 labels need 7 bits, so one word, and 32 labels need 65
  // bits, so two.
  if (label_bitmap.size() != (2 * l + 64) / 64) return topology("label bitmap length does not match label count");
  if (leaves.size() != (l + 64) / 64) return topology("leaf bitmap length does not match node count");
  // The bits after the last used one must be zero, and a full last word has none. Testing used <
  // 64 first also avoids an undefined shift by 64.
  const auto padding_set = [](std::uint64_t last_word, std::uint64_t last_bit) {
    const unsigned used = static_cast<unsigned>(last_bit % 64) + 1;
    return used < 64 && (last_word >> used) != 0;
  };
  if (padding_set(label_bitmap.back(), 2 * l) || padding_set(leaves.back(), l)) {
    return topology("bitmap padding bits must be zero");
  }
  // Edge number k leads to node k + 1, so each node but the root belongs to exactly one edge.
  const std::uint64_t nodes_needed = l + 1;
  std::uint64_t edges = 0;
  std::uint64_t nodes = 0;
  bool have_prev = false;
  std::uint8_t prev = 0;
  for (std::uint64_t b = 0; b <= 2 * l; ++b) {
    if (!bit_at(label_bitmap, b)) {
      // Must come before the label is read, since a surplus edge would index past the labels.
      if (edges >= l) return topology("label bitmap contains too many edges");
      const std::uint8_t label = labels[static_cast<std::size_t>(edges)];
      // Labels rise strictly within a node, which the binary search in walk relies on and which
      // rules out duplicate edges. The comparison starts afresh after each terminator.
      if (have_prev && label <= prev) return topology("node labels must be strictly sorted");
      have_prev = true;
      prev = label;
      ++edges;
      if (b == 2 * l) return topology("node is missing its terminator bit");
      continue;
    }
    have_prev = false;
    if (++nodes == nodes_needed) {
      // The last terminator has to fall on bit 2l with every label used; reaching the node count
      // sooner means the bitmap and the labels disagree.
      if (edges != l || b != 2 * l) return topology("label bitmap topology does not match labels");
      return {};
    }
  }
  return topology("node is missing its terminator bit");
}

// ---------------------------------------------------------------------------
// UpstreamDomainSet

Result<UpstreamDomainSet, MrsError> UpstreamDomainSet::build(std::vector<std::uint64_t> leaves,
                                                             std::span<const std::uint64_t> label_bitmap,
                                                             std::vector<std::uint8_t> labels) {
  // Validation has to come first: the indexing loop below takes for granted that every node has a
  // terminator.
  if (auto ok = validate_upstream_domain_set(leaves, label_bitmap, labels); !ok) {
    return unexpected(std::move(ok).error());
  }
  const auto topology = [](std::string_view reason) { return unexpected(MrsError::invalid_topology(reason)); };
  // Keeps the bit count, 64 per word, within 64 bits.
  if (label_bitmap.size() >= (std::uint64_t{1} << 58)) return topology("label bitmap bit count overflow");
  const std::uint64_t n = static_cast<std::uint64_t>(labels.size()) + 1;
  UpstreamDomainSet set;
  set.block_bases_.reserve(static_cast<std::size_t>((n + 255) / 256));
  set.node_offsets_.reserve(static_cast<std::size_t>(n));
  std::uint64_t i = 0;
  std::uint64_t base = 0;
  // Records the bit where each node starts, as a 32-bit base per block of 256 nodes plus a 16-bit
  // offset per node. For the bitmap 0 1 0 1 1 the three nodes start at bits 0, 2 and 4, all with
  // base 0.
  for (std::uint64_t k = 0; k < n; ++k) {
    if (k % 256 == 0) {
      // The base is stored in 32 bits, so a block that starts beyond that range is refused instead
      // of being cut short.
      if (i >= (std::uint64_t{1} << 32)) return topology("label bitmap exceeds compact index range");
      set.block_bases_.push_back(static_cast<std::uint32_t>(i));
      base = i;
    }
    // A node has at most 256 distinct byte labels plus its terminator, so the last node of a block
    // starts at most 255 * 257 = 65535 bits after the base, which just fits in 16 bits.
    if (i - base >= 65536) return topology("node adjacency block exceeds compact index range");
    set.node_offsets_.push_back(static_cast<std::uint16_t>(i - base));
    const auto close = next_set_bit(label_bitmap, i);
    if (!close) return topology("node is missing its terminator bit");
    // The node after this one starts right behind the terminator just found.
    i = *close + 1;
  }
  set.block_bases_.shrink_to_fit();
  set.node_offsets_.shrink_to_fit();
  // Only leaves and labels are kept from the input; the start positions now stand in for the label
  // bitmap.
  set.leaves_ = std::move(leaves);
  set.labels_ = std::move(labels);
  return set;
}

UpstreamDomainSet UpstreamDomainSet::from_raw_parts(std::vector<std::uint64_t> leaves,
                                                    std::vector<std::uint8_t> labels,
                                                    std::vector<std::uint32_t> block_bases,
                                                    std::vector<std::uint16_t> node_offsets) {
  // Takes the parts as given, with no validation. This is why leaf, start_bit and edge_range do
  // their own range checks instead of relying on build.
  UpstreamDomainSet set;
  set.leaves_ = std::move(leaves);
  set.labels_ = std::move(labels);
  set.block_bases_ = std::move(block_bases);
  set.node_offsets_ = std::move(node_offsets);
  return set;
}

bool UpstreamDomainSet::leaf(std::uint64_t node) const noexcept {
  const std::uint64_t w = node / 64;
  // A node beyond the bitmap counts as not being a leaf.
  return w < leaves_.size() && ((leaves_[static_cast<std::size_t>(w)] >> (node % 64)) & 1u) != 0;
}

bool UpstreamDomainSet::start_bit(std::uint64_t node, std::uint64_t& out) const noexcept {
  const std::uint64_t block = node / 256;
  // Both tables are checked, as parts given to from_raw_parts need not agree in size.
  if (block >= block_bases_.size() || node >= node_offsets_.size()) return false;
  out = std::uint64_t{block_bases_[static_cast<std::size_t>(block)]} + node_offsets_[static_cast<std::size_t>(node)];
  return true;
}

// Turns a node into its slice of labels_. Before the node's start bit lie `node` terminators and
// all earlier edges, so start - node is the index of its first edge. In the bitmap 0 1 0 1 1, node
// 1 starts at bit 2 and ends at bit 3, giving the labels from 1 up to 2. A node without edges
// returns false, as do inconsistent tables.
bool UpstreamDomainSet::edge_range(std::uint64_t node, std::size_t& first, std::size_t& last) const noexcept {
  const std::uint64_t l = labels_.size();
  if (node > l) return false;
  std::uint64_t start = 0;
  if (!start_bit(node, start)) return false;
  // The last node has no successor to measure against; its terminator is bit 2l, the last one in
  // the bitmap.
  std::uint64_t end = 2 * l;
  if (node < l) {
    std::uint64_t next = 0;
    if (!start_bit(node + 1, next) || next == 0) return false;
    end = next - 1;
  }
  // The second test keeps start - node from wrapping below zero.
  if (end <= start || start < node) return false;
  // Keeps last within labels_, so walk can read the slice without further checks.
  if (end - node > l) return false;
  first = static_cast<std::size_t>(start - node);
  last = static_cast<std::size_t>(end - node);
  return true;
}

// The walk keeps one pending "*" alternative for each node where both a "*"
// edge and the literal edge matched: the literal branch is tried first and
// the "*" step runs when it fails. Iterative, so a deep trie cannot exhaust
// the stack, and budgeted, so a crafted trie cannot make it run long.
template <class Key>
bool UpstreamDomainSet::walk(const Key& key, std::uint32_t start_node, std::size_t start_index) const noexcept {
  const std::size_t n = key.size();
  if (start_index > n) return false;
  struct Pending {
    std::uint64_t star_child;
    std::size_t index;
  };
  // Left uninitialised on purpose of cost: only the first `depth` entries are ever written and
  // read.
  std::array<Pending, kMaxPendingWildcards> pending;
  std::size_t depth = 0;
  std::uint64_t budget = kWalkStepsPerKeyByte * static_cast<std::uint64_t>(n) + kWalkBaseSteps;
  const std::uint8_t* labels = labels_.data();

  std::uint64_t node = start_node;
  std::size_t i = start_index;
  bool wildcard = false;  // the current step is the "*" step of `node`
  while (true) {
    // Running out of budget counts as no match.
    if (budget == 0) return false;
    --budget;
    bool failed = false;
    // Here `node` is already the child behind the "*" edge and i is the first byte that the "*"
    // covers.
    if (wildcard) {
      wildcard = false;
      // A "*" consumes one whole name label, possibly empty.
      std::size_t j = i;
      while (j < n && key[j] != '.') ++j;
      const std::uint64_t skipped = j - i;
      // Skipped bytes are charged as well, since otherwise repeated wildcard steps could rescan a
      // long key at the price of one step each.
      if (skipped >= budget) return false;
      budget -= skipped;
      if (j == n) {
        // The "*" took the rest of the key, so the pattern has to end at this node.
        if (leaf(node)) return true;
        failed = true;
      } else {
        std::size_t first = 0, last = 0;
        if (!edge_range(node, first, last)) {
          failed = true;
        } else {
          // After a "*" only a "." edge can continue, because the skip stopped at a dot. Both the
          // dot and the edge are consumed together.
          const std::size_t dot = first_not_below(labels, first, last, '.');
          if (dot == last || labels[dot] != '.') {
            failed = true;
          } else {
            node = static_cast<std::uint64_t>(dot) + 1;
            i = j + 1;
          }
        }
      }
    } else if (i == n) {
      // The key is used up, so only a leaf matches. This branch comes before the edge scan, so a
      // "+" edge needs at least one remaining byte.
      if (leaf(node)) return true;
      failed = true;
    } else {
      const unsigned char c = key[i];
      std::size_t first = 0, last = 0;
      if (!edge_range(node, first, last)) {
        failed = true;
      } else {
        bool have_star = false;
        std::uint64_t star = 0;
        std::size_t k = first;
        bool moved = false;
        // Labels up to "+" in order: "*" is remembered, "+" accepts the rest,
        // a literal match below "*" is taken without a "*" alternative.
        for (; k < last && labels[k] <= '+'; ++k) {
          const std::uint8_t lab = labels[k];
          if (lab == '*') {
            have_star = true;
            // The child of edge k is node k + 1, the numbering that edge_range and validation
            // share.
            star = k + 1;
          } else if (lab == '+') {
            // No leaf test is needed: "+" accepts everything left of the key, whatever its dots.
            // It also wins over a literal edge with a higher label, since labels are scanned in
            // ascending order.
            return true;
          } else if (lab == c) {
            node = k + 1;
            ++i;
            moved = true;
            break;
          }
        }
        // Labels up to "+" were compared above, so only a higher byte can still match, and the
        // search may start at k.
        if (!moved && c > '+') {
          const std::size_t hit = first_not_below(labels, k, last, c);
          if (hit != last && labels[hit] == c) {
            if (have_star) {
              // With no room to remember the alternative, the walk gives up and reports no match.
              if (depth == pending.size()) return false;
              // Stores i before it advances, so the "*" starts at the same byte. With the patterns
              // "ab" and "*" and the key "ac", the walk takes a, fails on c, returns to index 0
              // and lets the "*" cover both bytes.
              pending[depth++] = Pending{star, i};
            }
            node = static_cast<std::uint64_t>(hit) + 1;
            ++i;
            moved = true;
          }
        }
        if (!moved) {
          // Without a literal match there is nothing to return to, so the "*" is taken at once and
          // no entry is stored.
          if (have_star) {
            node = star;
            wildcard = true;
          } else {
            failed = true;
          }
        }
      }
    }
    if (failed) {
      // Alternatives are tried newest first, and the walk fails for good once none is left.
      if (depth == 0) return false;
      --depth;
      node = pending[depth].star_child;
      i = pending[depth].index;
      wildcard = true;
    }
  }
}

// The key must already be reversed and lower-cased, since it is compared byte for byte. The node
// and index let a caller resume from a position inside the trie; an index past the end of the key
// never matches.
bool UpstreamDomainSet::matches_reversed(std::string_view key, std::uint32_t node, std::size_t index) const noexcept {
  return walk(ForwardKey{key}, node, index);
}

bool UpstreamDomainSet::matches_host(std::string_view host) const {
  // The length is counted in bytes of the host as given, before any case conversion.
  if (host.empty() || host.size() > kMaxHostLen) return false;
  // ASCII hosts are read in place; only others pay for a converted copy of the key.
  if (all_ascii(host)) return walk(ReversedAsciiKey{host}, 0, 0);
  const std::string key = reversed_lower_key(host);
  return walk(ForwardKey{key}, 0, 0);
}

// ---------------------------------------------------------------------------
// Framed payloads

Result<std::vector<std::string>, std::string> parse_string_list_payload(std::string_view payload,
                                                                        std::size_t max_entries) {
  // The payload is a run of entries, each a 2-byte big-endian length and its text: 0, 3, c, o, m
  // gives "com". An empty payload gives an empty list, and a length of 0 gives an empty entry.
  std::vector<std::string> out;
  std::size_t p = 0;
  while (p < payload.size()) {
    if (payload.size() - p < 2) return unexpected(std::string("mrs: truncated string length"));
    const std::size_t n = (static_cast<std::size_t>(static_cast<std::uint8_t>(payload[p])) << 8) |
                          static_cast<std::uint8_t>(payload[p + 1]);
    // Written as a subtraction, which cannot wrap because the check above ensured that the two
    // length bytes are there.
    if (payload.size() - (p + 2) < n) return unexpected(fmt::format("mrs: truncated string entry at offset {}", p + 2));
    const std::string_view text = payload.substr(p + 2, n);
    if (auto e = check_utf8(text)) return unexpected(fmt::format("mrs: invalid UTF-8: {}", e->to_string()));
    // Tested before adding, so exactly max_entries entries are still accepted and one more fails
    // the whole payload.
    if (out.size() >= max_entries) return unexpected(fmt::format("mrs: payload holds more than {} entries", max_entries));
    out.emplace_back(text);
    p += 2 + n;
  }
  return out;
}

Result<std::vector<std::string>, std::string> parse_ipcidr_payload(std::string_view payload, std::size_t max_entries) {
  std::vector<std::string> out;
  std::size_t p = 0;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(payload[i]); };
  while (p < payload.size()) {
    const std::uint8_t family = byte(p);
    if (family != 4 && family != 16) return unexpected(fmt::format("mrs: unknown ip family {}", family));
    const std::size_t record = family == 4 ? 6 : 18;
    if (payload.size() - p < record) return unexpected(std::string("mrs: truncated ip address"));
    if (out.size() >= max_entries) return unexpected(fmt::format("mrs: payload holds more than {} entries", max_entries));
    IpAddr ip;
    if (family == 4) {
      ip = IpAddr::v4({byte(p + 1), byte(p + 2), byte(p + 3), byte(p + 4)});
    } else {
      std::array<std::uint8_t, 16> b{};
      for (std::size_t k = 0; k < 16; ++k) b[k] = byte(p + 1 + k);
      ip = IpAddr::v6(b);
    }
    out.push_back(fmt::format("{}/{}", ip.to_string(), byte(p + record - 1)));
    p += record;
  }
  return out;
}

// ---------------------------------------------------------------------------
// File readers

bool has_mrs_magic(std::span<const std::uint8_t> bytes) noexcept {
  // The zstd marker alone is enough here, so other zstd data passes too; the body's own marker is
  // checked only after decompression.
  return starts_with(bytes, kFramedMagic) || starts_with(bytes, kZstdMagic);
}

bool append_range_networks(const std::array<std::uint8_t, 16>& first, const std::array<std::uint8_t, 16>& last,
                           std::vector<IpNet>& out, std::size_t max_networks) {
  // Both ends must be mapped for the range to become IPv4 networks over the low 32 bits. If just
  // one is, the range is split as IPv6.
  if (is_v4_mapped(first) && is_v4_mapped(last)) {
    const U128 a = to_u128(first) & 0xFFFFFFFFu;
    const U128 b = to_u128(last) & 0xFFFFFFFFu;
    return decompose(a, b, 32, true, out, max_networks);
  }
  return decompose(to_u128(first), to_u128(last), 128, false, out, max_networks);
}

Result<MrsFramedContent, std::string> read_mrs_framed(std::span<const std::uint8_t> bytes, RuleSetBehavior configured,
                                                      const MrsLimits& limits) {
  if (!starts_with(bytes, kFramedMagic)) return unexpected(MrsError::wrong_format().to_string());
  // The marker matched, so at least 4 bytes exist and the subtraction cannot wrap.
  if (bytes.size() < 10) return unexpected(MrsError::truncated("header", 4, 6, bytes.size() - 4).to_string());
  if (bytes[4] != 1) return unexpected(MrsError::unsupported_version(bytes[4]).to_string());
  // Leaves the tags 0 to 2 for the cast below.
  if (bytes[5] >= 3) return unexpected(fmt::format("mrs: unsupported type tag {}", bytes[5]));
  const auto tag = static_cast<RuleSetBehavior>(bytes[5]);
  // Checked before decompressing, so a mismatched file costs nothing more.
  if (tag != configured) return unexpected(behavior_mismatch(configured, tag));
  // The payload starts at offset 10; of the six bytes after the marker, only the version and the
  // type are interpreted.
  auto payload = decompress_payload(bytes.subspan(10), limits.max_decompressed_bytes);
  if (!payload) return unexpected(payload.error().to_string());
  // Tags other than Ipcidr share the string-list layout.
  auto entries = tag == RuleSetBehavior::Ipcidr ? parse_ipcidr_payload(*payload, limits.max_entries)
                                                : parse_string_list_payload(*payload, limits.max_entries);
  if (!entries) return unexpected(std::move(entries).error());
  return MrsFramedContent{tag, std::move(*entries)};
}

Result<MrsContent, std::string> read_mrs_compressed(std::span<const std::uint8_t> bytes, RuleSetBehavior configured,
                                                    const MrsLimits& limits) {
  auto body = decompress_payload(bytes, limits.max_decompressed_bytes);
  if (!body) return unexpected(body.error().to_string());
  auto content = read_body(as_bytes(*body), limits);
  if (!content) return content;
  // The behavior byte lies inside the compressed data, so unlike in the framed layout a mismatch
  // shows only after decoding. The kind of content that read_body returned stands for the file's
  // behavior.
  const RuleSetBehavior file =
      std::holds_alternative<MrsDomainSetContent>(*content) ? RuleSetBehavior::Domain : RuleSetBehavior::Ipcidr;
  if (file != configured) return unexpected(behavior_mismatch(configured, file));
  return content;
}

Result<MrsContent, std::string> read_mrs(std::span<const std::uint8_t> bytes, RuleSetBehavior configured,
                                         const MrsLimits& limits) {
  if (starts_with(bytes, kFramedMagic)) {
    auto framed = read_mrs_framed(bytes, configured, limits);
    if (!framed) return unexpected(std::move(framed).error());
    // Wraps the framed result so that callers get one content type for both layouts.
    return MrsContent(std::move(*framed));
  }
  if (starts_with(bytes, kZstdMagic)) return read_mrs_compressed(bytes, configured, limits);
  return unexpected(MrsError::wrong_format().to_string());
}

}  // namespace quarn
