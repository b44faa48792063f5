/*
 * Loads named domain lists from a file and answers whether a domain belongs to one of them.
 * discover_and_load_from picks a file, and from_bytes chooses the parser: bytes starting with
 * "MRS!" go to read_framed, the rest to read_dat. Both keep just the wanted categories under
 * lower-case keys, either "name" or, from the .dat layout, also "name@attr". The .dat path gathers
 * entries in a GeositeBuilder, which charges stored bytes against a limit and must be finished to
 * yield the GeositeDB. Lookups split a spec into such keys and try the key's trie, then its
 * keywords, then its expressions.
 */
#include "rules/geosite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/io_error.h"
#include "common/log.h"
#include "common/read_file.h"
#include "common/text.h"
#include "common/tuning.h"
#include "common/unicode.h"
#include "rules/zstd_util.h"

namespace quarn {

namespace {

constexpr std::string_view kGeositeTarget = "quarn_rules::geosite";
constexpr std::string_view kDatTarget = "quarn_rules::geosite_dat";

bool has_ascii_upper(std::string_view s) noexcept {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

// Touches ASCII letters only. Bytes of multi-byte UTF-8 sequences pass through unchanged, so valid
// text stays valid and keeps its length.
void lower_in_place(std::string& s) noexcept {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
}

// Returns nullptr for text RE2 rejects, which includes valid expressions of other engines that use
// lookaround or backreferences. RE2's own error logging is off because read_dat reports one total
// instead.
std::shared_ptr<const re2::RE2> compile_regex(std::string_view text) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(text.data(), text.size()), opts);
  if (!re->ok()) return nullptr;
  return re;
}

// Rough bytes a compiled expression holds, charged against the size limit.
std::size_t regex_cost(const re2::RE2& re) {
  // For example, a program size of 50 with a 20-byte pattern costs 50 * 16 + 20 = 820. The clamp
  // at zero keeps a negative size from turning into a huge unsigned number.
  return static_cast<std::size_t>(std::max(re.ProgramSize(), 0)) * 16 + re.pattern().size();
}

// ---------------------------------------------------------------------------
// Framed layout

std::string mrs_truncated(std::string_view field, std::size_t offset, std::size_t need, std::size_t len) {
  // The guard keeps the subtraction from wrapping when the offset lies at or past the end; such a
  // message says "have 0".
  const std::size_t have = offset < len ? len - offset : 0;
  return fmt::format("mrs: truncated {} at offset {}: need {} bytes, have {}", field, offset, need, have);
}

// Decodes the framed payload; more than `max_bytes` of output is an error.
Result<std::string, std::string> decompress_capped(std::span<const std::uint8_t> in, std::size_t max_bytes) {
  auto out = zstd_decompress_capped(in, max_bytes);
  if (!out) return unexpected(fmt::format("mrs: zstd decompression failed: {}", out.error()));
  return out;
}

// Cursor over the decompressed payload, whose integers are big-endian. Each read checks the
// remaining length before it moves, so pos never passes data.size() and the subtraction
// data.size() - pos cannot wrap. The views it returns point into the payload and must not outlive
// it.
struct PayloadReader {
  std::string_view data;
  std::size_t pos = 0;

  Result<std::uint32_t, std::string> u32(std::string_view field) {
    if (data.size() - pos < 4) return unexpected(mrs_truncated(field, pos, 4, data.size()));
    std::uint32_t v = 0;
    // Each byte shifts the earlier ones up, so 00 00 01 02 reads as 258. The cast to an unsigned
    // byte matters: a plain char of 0x80 or more could sign-extend and set all higher bits.
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(data[pos++]);
    return v;
  }
  Result<std::uint16_t, std::string> u16(std::string_view field) {
    if (data.size() - pos < 2) return unexpected(mrs_truncated(field, pos, 2, data.size()));
    const auto v = static_cast<std::uint16_t>((static_cast<std::uint8_t>(data[pos]) << 8) |
                                              static_cast<std::uint8_t>(data[pos + 1]));
    pos += 2;
    return v;
  }
  Result<std::string_view, std::string> bytes(std::string_view field, std::size_t n) {
    if (data.size() - pos < n) return unexpected(mrs_truncated(field, pos, n, data.size()));
    std::string_view v = data.substr(pos, n);
    pos += n;
    return v;
  }
  // A u16-prefixed string.
  Result<std::string_view, std::string> text(std::string_view len_field, std::string_view field) {
    // The length and the body carry separate field names so that a truncation error tells which of
    // the two was cut short.
    auto n = u16(len_field);
    if (!n) return unexpected(std::move(n).error());
    return bytes(field, *n);
  }
};

// Returns an owned copy, so the result may outlive the payload. The error names the field that
// held the bad bytes.
Result<std::string, std::string> checked_lower(std::string_view text, std::string_view field) {
  if (auto e = check_utf8(text)) return unexpected(fmt::format("mrs: invalid UTF-8 in {}: {}", field, e->to_string()));
  std::string s(text);
  lower_in_place(s);
  return s;
}

using CategoryList = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Layout: a category count, then per category a name, a domain count and the domains. One
// malformed length fails the whole payload, since nothing marks where the next category would
// begin. Bytes after the last category are ignored.
Result<CategoryList, std::string> parse_geosite_payload(std::string_view payload, const GeositeWanted& wanted) {
  PayloadReader r{payload};
  CategoryList out;
  auto count = r.u32("category_count");
  if (!count) return unexpected(std::move(count).error());
  // The counts come from the file and are used only as loop bounds, never to reserve memory. A
  // count larger than the data ends in a truncation error at the first missing item.
  for (std::uint32_t c = 0; c < *count; ++c) {
    auto raw_name = r.text("category_name_len", "category_name");
    if (!raw_name) return unexpected(std::move(raw_name).error());
    auto name = checked_lower(*raw_name, "category_name");
    if (!name) return unexpected(std::move(name).error());
    auto domains = r.u32("domain_count");
    if (!domains) return unexpected(std::move(domains).error());
    const bool keep = wanted.contains(*name);
    std::vector<std::string> list;
    for (std::uint32_t d = 0; d < *domains; ++d) {
      auto raw = r.text("domain_len", "domain");
      if (!raw) return unexpected(std::move(raw).error());
      // Domains of an unwanted category must still be read to reach the next category, but they
      // are neither checked for UTF-8 nor copied.
      if (!keep) continue;
      auto domain = checked_lower(*raw, "domain");
      if (!domain) return unexpected(std::move(domain).error());
      list.push_back(std::move(*domain));
    }
    if (keep) out.emplace_back(std::move(*name), std::move(list));
  }
  return out;
}

// ---------------------------------------------------------------------------
// .dat layout (protocol buffers)

enum class PbFail : std::uint8_t { Truncated, Overflow, WireType, Utf8 };

// Minimal protocol buffers cursor over a borrowed buffer. Nested messages are handled by building
// another reader over the view read_bytes returns. As pos_ moves only after a length check, it
// stays at or below the buffer size.
class PbReader {
 public:
  explicit PbReader(std::string_view data) noexcept : data_(data) {}

  bool at_end() const noexcept { return pos_ >= data_.size(); }

  // Seven bits per byte, lowest group first, with the top bit meaning that more follows: AC 02
  // gives 0x2C + (2 << 7) = 300. A tenth byte that still has its top bit set is an Overflow.
  Result<std::uint64_t, PbFail> read_varint() noexcept {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < 10; ++i) {
      if (pos_ >= data_.size()) return unexpected(PbFail::Truncated);
      const auto b = static_cast<std::uint8_t>(data_[pos_++]);
      // The tenth byte carries only bit 63; its other bits are dropped.
      v |= static_cast<std::uint64_t>(b & (i < 9 ? 0x7F : 0x01)) << (7 * i);
      if ((b & 0x80) == 0) return v;
    }
    return unexpected(PbFail::Overflow);
  }

  Result<std::string_view, PbFail> read_bytes() noexcept {
    auto n = read_varint();
    if (!n) return unexpected(n.error());
    // Compared as a 64-bit value against what is left, rather than by adding to pos_, so an
    // enormous length can neither wrap the sum nor be cut down by the cast below.
    if (*n > data_.size() - pos_) return unexpected(PbFail::Truncated);
    std::string_view v = data_.substr(pos_, static_cast<std::size_t>(*n));
    pos_ += static_cast<std::size_t>(*n);
    return v;
  }

  Result<std::string_view, PbFail> read_string() noexcept {
    auto s = read_bytes();
    // check_utf8 yields a value only for invalid text, so a truthy result here is the failure
    // case.
    if (s && check_utf8(*s)) return unexpected(PbFail::Utf8);
    return s;
  }

  // Steps over a field the caller does not use, going by its wire type alone; this is what lets
  // files with extra fields load. Group markers (3 and 4) and the unassigned types 6 and 7 fail
  // with WireType.
  Result<void, PbFail> skip_field(std::uint32_t wire_type) noexcept {
    switch (wire_type) {
      case 0: {
        auto v = read_varint();
        if (!v) return unexpected(v.error());
        return {};
      }
      case 1: return skip(8);
      case 2: {
        auto b = read_bytes();
        if (!b) return unexpected(b.error());
        return {};
      }
      case 5: return skip(4);
      default: return unexpected(PbFail::WireType);
    }
  }

  // The next field's (number, wire type).
  Result<std::pair<std::uint64_t, std::uint32_t>, PbFail> read_tag() noexcept {
    auto t = read_varint();
    if (!t) return unexpected(t.error());
    // The low three bits are the wire type and the rest is the field number: 0x12 is 18, so field
    // 2 with wire type 2.
    return std::pair{*t >> 3, static_cast<std::uint32_t>(*t & 7)};
  }

 private:
  Result<void, PbFail> skip(std::size_t n) noexcept {
    if (data_.size() - pos_ < n) return unexpected(PbFail::Truncated);
    pos_ += n;
    return {};
  }

  std::string_view data_;
  std::size_t pos_ = 0;
};

// Expands to two statements and declares var in the enclosing scope. It therefore needs a braced
// block, cannot be the body of an unbraced if, and needs a fresh name for each use in a block.
#define QUARN_PB_TRY(var, expr)              \
  auto var = (expr);                         \
  if (!var) return unexpected(var.error())

// One decoded entry. A type missing from the message stays 0, which insert_domain_entry treats as
// a keyword. The optional value separates an absent field from an empty one, though read_dat skips
// both.
struct DatDomain {
  std::uint64_t type = 0;
  std::optional<std::string> value;
  std::vector<std::string> attrs;
};

// Returns the attribute's trimmed, lower-cased key, or nullopt when there is none. If the key
// field repeats, the last one that is not blank wins. Other fields, such as the attribute's value,
// are skipped.
Result<std::optional<std::string>, PbFail> parse_attribute(std::string_view msg) {
  PbReader r(msg);
  std::optional<std::string> key;
  while (!r.at_end()) {
    QUARN_PB_TRY(tag, r.read_tag());
    if (tag->first == 1 && tag->second == 2) {
      QUARN_PB_TRY(s, r.read_string());
      std::string k(trim(*s));
      if (!k.empty()) {
        lower_in_place(k);
        key = std::move(k);
      }
    } else {
      QUARN_PB_TRY(skipped, r.skip_field(tag->second));
    }
  }
  return key;
}

Result<DatDomain, PbFail> parse_domain(std::string_view msg) {
  PbReader r(msg);
  DatDomain d;
  // Fields may arrive in any order, so lower-casing waits until the loop has ended and the final
  // type is known. Doing it while reading the value could damage an expression whose type field
  // comes later.
  while (!r.at_end()) {
    QUARN_PB_TRY(tag, r.read_tag());
    if (tag->first == 1 && tag->second == 0) {
      QUARN_PB_TRY(v, r.read_varint());
      d.type = *v;
    } else if (tag->first == 2 && tag->second == 2) {
      QUARN_PB_TRY(s, r.read_string());
      d.value = std::string(*s);
    } else if (tag->first == 3 && tag->second == 2) {
      QUARN_PB_TRY(b, r.read_bytes());
      QUARN_PB_TRY(key, parse_attribute(*b));
      if (*key) d.attrs.push_back(std::move(**key));
    } else {
      QUARN_PB_TRY(skipped, r.skip_field(tag->second));
    }
  }
  // Regular expressions keep their case: lower-casing would change their
  // meaning (\D is not \d).
  if (d.value && d.type != 1) lower_in_place(*d.value);
  return d;
}

#undef QUARN_PB_TRY

}  // namespace

// Collects entries per key while a file is read, then freezes them.
class GeositeBuilder {
 public:
  explicit GeositeBuilder(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // Everything gathered for one key. Expressions are kept as text here and replaced in finish by
  // the compiled objects from the cache, so keys that use the same text share one object.
  struct Accum {
    DomainTrie<void> trie;
    std::vector<std::string> regex_texts;
    std::vector<std::string> keywords;
  };

  // References stay valid while more keys are added (node-based map).
  Accum& key(const std::string& k) { return keys_[k]; }

  // A later trie under the same key replaces the earlier one.
  static void put_trie(GeositeDB& db, std::string key, DomainTrie<void> trie) {
    db.tries_.insert_or_assign(std::move(key), std::move(trie));
  }

  // Charges stored bytes; false once the limit is passed.
  bool charge(std::size_t n) {
    // used_ never exceeds max_bytes_, and the test avoids computing used_ + n, which could
    // overflow. With a limit of 100 and 90 used, 10 is accepted and 11 refused; a refused charge
    // leaves used_ as it was.
    if (n > max_bytes_ - std::min(max_bytes_, used_)) return false;
    used_ += n;
    return true;
  }

  // The compiled expression for a text (compiled once per distinct text);
  // nullptr when it does not compile.
  const GeositeDB::Regex* regex(const std::string& text, bool& over_limit) {
    // Failed compilations are cached as null too, so a bad pattern used under many keys is
    // compiled once. The compile cost is charged on first use only, and over_limit is raised only
    // by that call. It is never cleared here, so the caller must start it at false.
    auto it = regex_cache_.find(text);
    if (it == regex_cache_.end()) {
      auto re = compile_regex(text);
      if (re && !charge(regex_cost(*re))) over_limit = true;
      it = regex_cache_.emplace(text, std::move(re)).first;
    }
    return it->second ? &it->second : nullptr;
  }

  // Inserts one entry under one key.
  bool insert_domain_entry(const DatDomain& d, Accum& a, std::size_t& invalid_regex) {
    const std::string& v = *d.value;
    switch (d.type) {
      case 0:
        if (!charge(v.size())) return false;
        a.keywords.push_back(v);
        return true;
      case 1: {
        bool over = false;
        if (regex(v, over) == nullptr) {
          ++invalid_regex;
          return !over;
        }
        if (over || !charge(v.size())) return false;
        a.regex_texts.push_back(v);
        return true;
      }
      case 2:
        // Two strings are stored, the text and the same text behind "+.", hence twice the length
        // plus two: "a.com" is charged 12.
        if (!charge(2 * v.size() + 2)) return false;
        a.trie.insert(v);
        a.trie.insert(fmt::format("+.{}", v));
        return true;
      case 3:
        if (!charge(v.size())) return false;
        a.trie.insert(v);
        return true;
      default:
        // An unknown type is dropped without an error, so one unfamiliar entry does not make the
        // file unusable.
        return true;
    }
  }

  // Moves the gathered data out, so the builder is spent afterwards. Each key gets an entry in all
  // three maps, even an empty one, so a category whose entries were all skipped still counts as
  // known to has_key.
  GeositeDB finish() {
    GeositeDB db;
    for (auto& [k, a] : keys_) {
      a.trie.seal();
      db.tries_.emplace(k, std::move(a.trie));
      std::vector<GeositeDB::Regex> res;
      for (const std::string& t : a.regex_texts) {
        auto it = regex_cache_.find(t);
        if (it != regex_cache_.end() && it->second) res.push_back(it->second);
      }
      db.regexes_.emplace(k, std::move(res));
      db.keywords_.emplace(k, std::move(a.keywords));
    }
    return db;
  }

 private:
  std::size_t max_bytes_;
  std::size_t used_ = 0;
  GeositeDB::KeyMap<Accum> keys_;
  GeositeDB::KeyMap<GeositeDB::Regex> regex_cache_;
};

namespace {

GeositeError over_limit_error(std::size_t max_bytes) {
  return GeositeError::io(fmt::format("geosite data exceeds the limit of {} bytes", max_bytes));
}

Result<GeositeDB, GeositeError> read_framed(std::span<const std::uint8_t> bytes, const GeositeWanted& wanted,
                                            const GeositeLimits& limits) {
  // The header is ten bytes and from_bytes has already matched the first four. A 7-byte input is
  // thus reported at offset 4 as needing 6 bytes and having 3. The check also makes the indexing
  // and subspan(10) below valid.
  if (bytes.size() < 10) return unexpected(GeositeError::mrs(mrs_truncated("header", 4, 6, bytes.size())));
  if (bytes[4] != 1) {
    return unexpected(GeositeError::mrs(fmt::format("mrs: unsupported version {} (expected 1)", bytes[4])));
  }
  if (bytes[5] != 0) return unexpected(GeositeError::header_type(bytes[5]));
  auto payload = decompress_capped(bytes.subspan(10), limits.max_bytes);
  if (!payload) return unexpected(GeositeError::mrs(std::move(payload).error()));
  auto cats = parse_geosite_payload(*payload, wanted);
  if (!cats) return unexpected(GeositeError::mrs(std::move(cats).error()));
  // The tries hold no more text than the (capped) payload.
  GeositeDB db;
  // Domains go into the trie as written in the file, with no entry types, attributes, keywords or
  // expressions in this layout. If a category name repeats, the last list replaces the earlier
  // ones, whereas read_dat merges them.
  for (auto& [name, domains] : *cats) {
    DomainTrie<void> trie;
    for (const std::string& d : domains) trie.insert(d);
    trie.seal();
    GeositeBuilder::put_trie(db, std::move(name), std::move(trie));
  }
  return db;
}

}  // namespace

namespace {

Result<GeositeDB, GeositeError> read_dat(std::string_view data, const GeositeWanted& wanted,
                                         const GeositeLimits& limits) {
  // The .dat layout has no magic number, so a parse failure is the only sign that a file is
  // something else. Every wire-level error therefore maps to the same kind. Empty input parses as
  // zero categories and gives an empty database.
  const auto bad = [](PbFail) { return GeositeError::unrecognised_format(); };
  GeositeBuilder builder(limits.max_bytes);
  std::size_t empty_values = 0;
  std::size_t invalid_regex = 0;
  PbReader top(data);
  // Views into data, collected first because the category code may follow its domains in the
  // message. Parsing waits until the code is known to be wanted, so damaged entries inside an
  // unwanted category do not fail the load.
  std::vector<std::string_view> domains;
  while (!top.at_end()) {
    auto tag = top.read_tag();
    if (!tag) return unexpected(bad(tag.error()));
    if (tag->first != 1 || tag->second != 2) {
      if (auto s = top.skip_field(tag->second); !s) return unexpected(bad(s.error()));
      continue;
    }
    auto cat = top.read_bytes();
    if (!cat) return unexpected(bad(cat.error()));
    PbReader r(*cat);
    std::optional<std::string> code;
    bool code_unwanted = false;
    domains.clear();
    while (!r.at_end()) {
      auto t = r.read_tag();
      if (!t) return unexpected(bad(t.error()));
      if (t->first == 1 && t->second == 2) {
        auto s = r.read_string();
        if (!s) return unexpected(bad(s.error()));
        code = std::string(*s);
        lower_in_place(*code);
        code_unwanted = !wanted.contains(*code);
      } else if (t->first == 2 && t->second == 2) {
        auto b = r.read_bytes();
        if (!b) return unexpected(bad(b.error()));
        // Once an unwanted code has been seen, later domains need not be remembered. Before any
        // code is seen they must be.
        if (!code_unwanted) domains.push_back(*b);
      } else if (auto s = r.skip_field(t->second); !s) {
        return unexpected(bad(s.error()));
      }
    }
    if (!code || wanted.empty() || !wanted.contains(*code)) continue;
    // Creates the key even if no entry follows. The pointer stays usable while the loop below adds
    // "name@attr" keys.
    GeositeBuilder::Accum* base = &builder.key(*code);
    for (std::string_view msg : domains) {
      auto d = parse_domain(msg);
      if (!d) return unexpected(bad(d.error()));
      if (!d->value || d->value->empty()) {
        ++empty_values;
        continue;
      }
      if (!builder.insert_domain_entry(*d, *base, invalid_regex)) {
        return unexpected(over_limit_error(limits.max_bytes));
      }
      // The entry is stored again under each attribute's key, so "cn@ads" can be searched alone,
      // and each copy is charged. An invalid expression is counted per key: with two attributes it
      // adds 3 to invalid_regex.
      for (const std::string& attr : d->attrs) {
        auto& a = builder.key(fmt::format("{}@{}", *code, attr));
        if (!builder.insert_domain_entry(*d, a, invalid_regex)) {
          return unexpected(over_limit_error(limits.max_bytes));
        }
      }
    }
  }
  if (empty_values != 0) log::warn(kDatTarget, "geosite.dat: skipped {} empty-value entries", empty_values);
  if (invalid_regex != 0) log::warn(kDatTarget, "geosite.dat: skipped {} invalid regex patterns", invalid_regex);
  return builder.finish();
}

}  // namespace

std::string GeositeError::to_string() const {
  switch (kind_) {
    case Kind::UnrecognisedFormat:
      return "geosite: unrecognised format (neither .mrs magic nor a parseable V2Ray .dat)";
    case Kind::Io: return fmt::format("geosite: file I/O error: {}", detail_);
    case Kind::Mrs: return fmt::format("geosite: mrs parse error: {}", detail_);
    case Kind::HeaderType: return fmt::format("geosite: mrs header type {} is not 'domain' (expected 0)", type_byte_);
  }
  return {};
}

// The name keeps its case while attributes are lower-cased. Empty pieces are dropped, so " CN
// @Ads@ " gives the name "CN" and the single attribute "ads".
std::pair<std::string, std::vector<std::string>> split_category_attrs(std::string_view spec) {
  spec = trim(spec);
  const std::size_t at = spec.find('@');
  std::string name(trim(spec.substr(0, at)));
  std::vector<std::string> attrs;
  if (at != std::string_view::npos) {
    std::string_view rest = spec.substr(at + 1);
    while (true) {
      const std::size_t next = rest.find('@');
      std::string_view piece = trim(rest.substr(0, next));
      if (!piece.empty()) attrs.push_back(ascii_lower(piece));
      if (next == std::string_view::npos) break;
      rest = rest.substr(next + 1);
    }
  }
  return {std::move(name), std::move(attrs)};
}

Result<GeositeDB, GeositeError> GeositeDB::from_bytes(std::span<const std::uint8_t> bytes,
                                                      const GeositeWanted& wanted, GeositeLimits limits) {
  // The limit is applied to the raw input here, then again by each parser to the decompressed
  // payload or to the stored entries, because a small file can expand into much more.
  if (bytes.size() > limits.max_bytes) return unexpected(over_limit_error(limits.max_bytes));
  if (bytes.size() >= 4 && std::memcmp(bytes.data(), "MRS!", 4) == 0) return read_framed(bytes, wanted, limits);
  return read_dat(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), wanted, limits);
}

Result<GeositeDB, GeositeError> GeositeDB::from_bytes(std::string_view bytes, const GeositeWanted& wanted,
                                                      GeositeLimits limits) {
  return from_bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                    wanted, limits);
}

bool GeositeDB::has_key(std::string_view key) const {
  return tries_.contains(key) || keywords_.contains(key) || regexes_.contains(key);
}

// Text without ASCII capitals is returned as it is, without checking that the key exists; callers
// must still look it up. Text with capitals is searched by a linear scan, and nullopt means no
// match. The returned view points either into the argument or into a stored key, so it must not
// outlive them.
std::optional<std::string_view> GeositeDB::category_key(std::string_view text) const {
  if (!has_ascii_upper(text)) return text;
  for (const auto& [k, v] : tries_) {
    if (ascii_iequals(k, text)) return std::string_view(k);
  }
  for (const auto& [k, v] : keywords_) {
    if (ascii_iequals(k, text)) return std::string_view(k);
  }
  for (const auto& [k, v] : regexes_) {
    if (ascii_iequals(k, text)) return std::string_view(k);
  }
  return std::nullopt;
}

bool GeositeDB::lookup_one(std::string_view key, std::string_view domain) const {
  const auto k = category_key(key);
  if (!k) return false;
  if (auto it = tries_.find(*k); it != tries_.end() && it->second.search(domain)) return true;
  if (auto it = keywords_.find(*k); it != keywords_.end()) {
    for (const std::string& kw : it->second) {
      // A plain substring test on bytes. Stored keywords are lower-case, so the domain must be
      // passed in lower case to match.
      if (domain.find(kw) != std::string_view::npos) return true;
    }
  }
  if (auto it = regexes_.find(*k); it != regexes_.end()) {
    const re2::StringPiece text(domain.data(), domain.size());
    for (const Regex& re : it->second) {
      if (re2::RE2::PartialMatch(text, *re)) return true;
    }
  }
  return false;
}

// With several attributes all must match: "cn@a@b" needs hits under both "cn@a" and "cn@b", though
// different entries may supply them. It stops at the first miss.
bool GeositeDB::lookup(std::string_view spec, std::string_view domain) const {
  auto [name, attrs] = split_category_attrs(spec);
  if (attrs.empty()) return lookup_one(name, domain);
  std::string key;
  for (const std::string& attr : attrs) {
    key.clear();
    fmt::format_to(std::back_inserter(key), "{}@{}", name, attr);
    if (!lookup_one(key, domain)) return false;
  }
  return true;
}

// Gives the stored keys a spec stands for, one per attribute, or the bare name if it has none. It
// is all or nothing: an empty name or one unknown key yields nullopt.
std::optional<std::vector<std::string>> GeositeDB::resolve_keys(std::string_view spec) const {
  auto [name, attrs] = split_category_attrs(spec);
  if (name.empty()) return std::nullopt;
  std::vector<std::string> texts;
  if (attrs.empty()) {
    texts.push_back(std::move(name));
  } else {
    for (const std::string& attr : attrs) texts.push_back(fmt::format("{}@{}", name, attr));
  }
  std::vector<std::string> out;
  for (const std::string& t : texts) {
    const auto k = category_key(t);
    // has_key is needed because category_key passes lower-case text through unchecked.
    if (!k || !has_key(*k)) return std::nullopt;
    out.emplace_back(*k);
  }
  return out;
}

// Candidates in order of preference, with .mrs before .dat in each directory. A directory from
// home_dir is used as it is, while the environment fallbacks get the "quarn" part appended.
std::vector<std::filesystem::path> default_geosite_candidates() {
  std::filesystem::path base;
  if (auto home = home_dir()) {
    base = *home;
  } else if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) {
    base = std::filesystem::path(xdg) / "quarn";
  } else if (const char* h = std::getenv("HOME")) {
    base = std::filesystem::path(h) / ".config" / "quarn";
  } else {
    base = std::filesystem::path("./quarn");
  }
  return {base / "geosite.mrs", base / "geosite.dat", std::filesystem::path("./quarn/geosite.mrs"),
          std::filesystem::path("./quarn/geosite.dat")};
}

namespace {

// Reads a whole file of at most `max_bytes`.
Result<std::string, GeositeError> read_file_capped(const std::filesystem::path& path, std::size_t max_bytes) {
  auto read = read_whole_file(path, max_bytes);
  if (read) return std::move(*read);
  // EFBIG is singled out so the message can state the configured limit instead of the system's
  // general text.
  if (read.error() == EFBIG) {
    return unexpected(GeositeError::io(fmt::format("file is larger than the limit of {} bytes", max_bytes)));
  }
  return unexpected(GeositeError::io(IoError::from_errno(read.error()).to_string()));
}

}  // namespace

// The first candidate that exists decides the outcome. If it cannot be read or parsed, the error
// is logged and nullptr returned without trying later paths, so a broken geosite.mrs is not hidden
// by an older geosite.dat beside it.
std::shared_ptr<const GeositeDB> discover_and_load_from(std::span<const std::filesystem::path> candidates,
                                                        const GeositeWanted& wanted, GeositeLimits limits) {
  for (const std::filesystem::path& path : candidates) {
    struct stat st {};
    // Any stat failure, not just a missing file, moves on to the next candidate.
    if (::stat(path.c_str(), &st) != 0) continue;
    const std::string path_text = path.string();
    auto bytes = read_file_capped(path, limits.max_bytes);
    // A read failure is folded into the same result type as a parse failure, so both go through
    // the reporting below.
    Result<GeositeDB, GeositeError> db =
        bytes ? GeositeDB::from_bytes(std::string_view(*bytes), wanted, limits)
              : Result<GeositeDB, GeositeError>(unexpected(std::move(bytes).error()));
    if (db) return std::make_shared<const GeositeDB>(std::move(*db));
    if (db.error().kind() == GeositeError::Kind::UnrecognisedFormat) {
      if (log::enabled(log::Level::Error, kGeositeTarget)) {
        log::emit(log::Level::Error, kGeositeTarget,
                  fmt::format("geosite file at {} is neither a valid .mrs nor a parseable V2Ray .dat", path_text),
                  {log::field("path", path_text)});
      }
    } else if (log::enabled(log::Level::Error, kGeositeTarget)) {
      log::emit(log::Level::Error, kGeositeTarget, fmt::format("failed to load geosite DB: {}", db.error().to_string()),
                {log::field("path", path_text)});
    }
    return nullptr;
  }
  std::string joined;
  for (const auto& p : candidates) {
    if (!joined.empty()) joined += ", ";
    joined += p.string();
  }
  log::warn(kGeositeTarget,
            "geosite DB not found in any of the discovery paths; GEOSITE rules will not match. Place a "
            "geosite.mrs or geosite.dat file at one of: {}",
            joined);
  return nullptr;
}

}  // namespace quarn
