#pragma once
// Domain names held in uncompressed wire form in an inline buffer: a name
// never allocates, whatever its length (at most 255 bytes on the wire).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/net.h"
#include "common/result.h"
#include "dns/error.h"

namespace quarn::dns {

class Name {
 public:
  static constexpr std::size_t kMaxWire = 255;  // including the root label
  static constexpr std::size_t kMaxLabel = 63;

  // The root name ".", fully qualified.
  Name() noexcept { wire_[0] = 0; }
  Name(const Name& o) noexcept { copy_from(o); }
  Name& operator=(const Name& o) noexcept {
    if (this != &o) copy_from(o);
    return *this;
  }

  static Name root() noexcept { return Name(); }

  // Reads the presentation form: labels separated by dots, "\." and "\\"
  // for literal characters, "\DDD" for any byte. A trailing dot makes the
  // name fully qualified; "." alone is the root, and so is the empty text
  // (not fully qualified). Bytes outside ASCII are kept as they are.
  // Fails on an empty label, a label over 63 bytes, a name over 255 bytes
  // and a bad escape.
  static Result<Name, Error> parse(std::string_view text) noexcept;

  // Builds a name from raw labels (no escapes), fully qualified.
  static Result<Name, Error> from_labels(std::span<const std::string_view> labels) noexcept;

  // Checks uncompressed wire bytes (labels ending in the root label) and
  // takes them as a fully qualified name.
  static Result<Name, Error> from_wire(std::span<const std::uint8_t> wire) noexcept;

  // The reverse-lookup name of an address: "4.3.2.1.in-addr.arpa." or the
  // 32 nibble labels under "ip6.arpa.".
  static Name reverse_pointer(const IpAddr& addr) noexcept;
  // The address a reverse-lookup name stands for (ASCII case ignored);
  // nothing for any other name, a partial one included.
  std::optional<IpAddr> parse_reverse_pointer() const noexcept;

  bool is_root() const noexcept { return len_ == 1; }
  bool is_fqdn() const noexcept { return fqdn_; }
  void set_fqdn(bool v) noexcept { fqdn_ = v; }

  // Uncompressed wire form, root label included.
  std::span<const std::uint8_t> wire() const noexcept { return {wire_, len_}; }
  std::size_t wire_length() const noexcept { return len_; }
  std::size_t label_count() const noexcept;

  // Iterates over the labels (raw bytes, no escapes), root label excluded.
  class LabelIterator {
   public:
    LabelIterator(const std::uint8_t* p) noexcept : p_(p) {}
    std::string_view operator*() const noexcept {
      return {reinterpret_cast<const char*>(p_ + 1), p_[0]};
    }
    LabelIterator& operator++() noexcept {
      p_ += 1 + p_[0];
      return *this;
    }
    bool operator==(const LabelIterator& o) const noexcept { return p_ == o.p_; }

   private:
    const std::uint8_t* p_;
  };
  LabelIterator begin() const noexcept { return {wire_}; }
  LabelIterator end() const noexcept { return {wire_ + len_ - 1}; }

  // Presentation form: escaped labels joined by dots, a trailing dot when
  // fully qualified; the root is ".". Printable ASCII stays as it is except
  // for . " ( ) ; \ @ $ which get a backslash; other bytes become \DDD.
  std::string to_string() const;
  void append_to(std::string& out) const;

  // Labels joined by dots without escapes and without a trailing dot (the
  // root is empty): the plain host-name text the resolver keys on.
  std::string to_host() const;

  // Case-insensitive (ASCII) comparison of the labels, as DNS compares
  // names; whether a name is fully qualified is not compared.
  friend bool operator==(const Name& a, const Name& b) noexcept;
  // Byte-exact comparison of the labels.
  bool same_bytes(const Name& o) const noexcept {
    return len_ == o.len_ && std::memcmp(wire_, o.wire_, len_) == 0;
  }
  // True when the name equals `text` read as a name (case ignored).
  bool equals_text(std::string_view text) const noexcept;
  // True when the name is `parent` or below it (case ignored).
  bool is_subdomain_of(const Name& parent) const noexcept;
  // ASCII lower-case copy.
  Name to_lowercase() const noexcept;
  // Case-insensitive hash, consistent with operator==.
  std::size_t hash() const noexcept;

 private:
  void copy_from(const Name& o) noexcept {
    len_ = o.len_;
    fqdn_ = o.fqdn_;
    std::memcpy(wire_, o.wire_, o.len_);
  }

  friend class NameBuilder;
  std::uint8_t len_ = 1;
  bool fqdn_ = true;
  std::uint8_t wire_[kMaxWire];
};

struct NameHash {
  std::size_t operator()(const Name& n) const noexcept { return n.hash(); }
};

// Appends labels to a name under construction; used by the decoder.
class NameBuilder {
 public:
  explicit NameBuilder(Name& n) noexcept : n_(n) {
    n_.len_ = 0;
    n_.fqdn_ = true;
  }
  // Room for a label of `len` bytes plus the final root label.
  bool fits(std::size_t len) const noexcept { return n_.len_ + 1 + len + 1 <= Name::kMaxWire; }
  void add(const std::uint8_t* label, std::size_t len) noexcept {
    n_.wire_[n_.len_] = static_cast<std::uint8_t>(len);
    std::memcpy(n_.wire_ + n_.len_ + 1, label, len);
    n_.len_ = static_cast<std::uint8_t>(n_.len_ + 1 + len);
  }
  void finish() noexcept { n_.wire_[n_.len_++] = 0; }

 private:
  Name& n_;
};

inline char ascii_lower_char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

}  // namespace quarn::dns
