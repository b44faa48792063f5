/*
 * Converts DNS messages between wire bytes and the Message structure, in both directions. Decoding
 * checks the header counts against the message size, then one Decoder walks the bytes with a
 * cursor that the caller holds, and keeps the error and the upper rcode bits for the caller to
 * fetch. Encoding appends to the caller's vector through one Encoder: header space is taken first,
 * then come questions, records and the OPT record, and the header is patched in last, when the
 * counts and the truncation flag are known. The entry points that fill a caller's object empty it
 * first and again on an error, so a returned error leaves no half-built result.
 */
#include "dns/message.h"

#include <array>
#include <cstring>
#include <algorithm>

namespace quarn::dns {

namespace {

// ---------------------------------------------------------------------------
// Decoding

constexpr std::size_t kHeaderSize = 12;
// These two minimums let decode_message reject impossible counts before it allocates anything.
constexpr std::size_t kMinQuestion = 5;   // root name, type, class
constexpr std::size_t kMinRecord = 11;    // root name, type, class, ttl, rdlength

// Reads big-endian, so bytes 01 02 give 0x0102. There is no bounds check here or in rd32; callers
// compare the remaining size first.
inline std::uint16_t rd16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline std::uint32_t rd32(const std::uint8_t* p) noexcept {
  // Widening each byte before the shift keeps a first byte of 0x80 or more out of the sign bit of
  // int.
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Borrows the message bytes, which must outlive it. All positions are offsets from the start of
// the message, because compression pointers count from there; record data is therefore parsed in
// place and not as a separate slice.
class Decoder {
 public:
  Decoder(const std::uint8_t* msg, std::size_t size) noexcept : msg_(msg), size_(size) {}

  // Reads a possibly compressed name starting at `pos`, whose own bytes
  // must end by `end`. On success `pos` moves past the name as it sits in
  // place (up to and including the first pointer).
  bool name(std::size_t& pos, std::size_t end, Name& out) noexcept {
    NameBuilder b(out);
    std::size_t p = pos;
    // `bound` is where reading must stop. It starts at the end of the enclosing field, so a name
    // inside record data cannot run into the next record, and widens to the whole message once a
    // pointer has been followed.
    std::size_t bound = end;
    std::size_t limit = pos;  // pointers must go below this
    std::size_t after = 0;
    bool jumped = false;
    while (true) {
      if (p >= bound) return fail(ErrorKind::Truncated, p);
      const std::uint8_t len = msg_[p];
      if (len == 0) {
        ++p;
        break;
      }
      if ((len & 0xC0) == 0xC0) {
        // A pointer takes two bytes, so the second one must lie inside the bound too.
        if (p + 1 >= bound) return fail(ErrorKind::Truncated, p);
        const std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | msg_[p + 1];
        if (target >= size_) return fail(ErrorKind::PointerOutOfRange, p);
        // Each pointer must go strictly below the previous target, or below the start of the name
        // for the first one, so the loop has to end. With a name at 40 that points to 12, a
        // further pointer met there must go below 12; one back to 12 is refused.
        if (target >= limit) return fail(ErrorKind::PointerLoop, p);
        // Only the first pointer ends the name where it stands; later ones are met elsewhere and
        // must not move the caller's cursor.
        if (!jumped) after = p + 2;
        jumped = true;
        limit = target;
        bound = size_;
        p = target;
        continue;
      }
      // The prefixes 01 and 10 are refused here, so from this point `len` is between 1 and 63.
      if (len & 0xC0) return fail(ErrorKind::BadLabelType, p);
      // Covers the label's own bytes only. The next length byte is checked at the top of the loop.
      if (p + 1 + len > bound) return fail(ErrorKind::Truncated, p);
      if (!b.fits(len)) return fail(ErrorKind::NameTooLong, p);
      b.add(msg_ + p + 1, len);
      p += 1 + len;
    }
    // Reached only through the zero-length label, so a name that failed part way is not finished.
    b.finish();
    pos = jumped ? after : p;
    return true;
  }

  bool question(std::size_t& pos, Question& q) noexcept {
    if (!name(pos, size_, q.name)) return false;
    // A successful name() leaves `pos` at or below `size_`, so this subtraction cannot wrap.
    if (size_ - pos < 4) return fail(ErrorKind::Truncated, pos);
    q.type = static_cast<RecordType>(rd16(msg_ + pos));
    q.qclass = static_cast<DnsClass>(rd16(msg_ + pos + 2));
    pos += 4;
    return true;
  }

  // Reads one record. An OPT record is stored into `edns` instead (only
  // allowed when `edns` is given, that is in the additional section); the
  // return value `is_opt` tells the caller to drop the record slot.
  bool record(std::size_t& pos, Record& r, std::optional<Edns>* edns, bool& is_opt) {
    is_opt = false;
    // Kept because name() moves `pos`, while a misplaced OPT is reported at the start of its
    // record.
    const std::size_t record_start = pos;
    if (!name(pos, size_, r.name)) return false;
    // Type, class, ttl and data length make up the ten fixed bytes after the owner name.
    if (size_ - pos < 10) return fail(ErrorKind::Truncated, pos);
    const std::uint8_t* h = msg_ + pos;
    r.type = static_cast<RecordType>(rd16(h));
    r.rclass = static_cast<DnsClass>(rd16(h + 2));
    r.ttl = rd32(h + 4);
    const std::size_t rdlen = rd16(h + 8);
    const std::size_t start = pos + 10;
    if (size_ - start < rdlen) return fail(ErrorKind::Truncated, start);
    const std::size_t end = start + rdlen;
    if (r.type == RecordType::OPT) {
      // Refuses an OPT outside the additional section, a second OPT in the same message, and one
      // whose owner is not the root.
      if (edns == nullptr || edns->has_value() || !r.name.is_root()) {
        return fail(ErrorKind::BadOpt, record_start);
      }
      is_opt = true;
      // The optional is filled before the options are parsed, so a failure leaves a partial Edns
      // behind; decode_into clears it.
      if (!opt(r, start, end, edns->emplace())) return false;
      pos = end;
      return true;
    }
    if (!rdata(r, start, end)) return false;
    pos = end;
    return true;
  }

  const Error& error() const noexcept { return err_; }
  // The upper eight bits of the rcode, already shifted down, or 0 when no OPT record was read.
  std::uint16_t extended_rcode() const noexcept { return ext_rcode_; }

 private:
  // Returns false so that a check can record its error and leave in one expression, as in `p ==
  // end || fail(...)`.
  bool fail(ErrorKind kind, std::size_t offset) noexcept {
    err_ = make_error(kind, offset);
    return false;
  }

  bool rdata(Record& r, std::size_t start, std::size_t end) {
    const std::size_t len = end - start;
    const std::uint8_t* d = msg_ + start;
    // Update messages carry empty data for deletions of any type.
    const bool empty_special =
        len == 0 && (r.rclass == DnsClass::ANY || r.rclass == DnsClass::NONE);
    // Without this exception an MX record of class ANY with no data would fail the minimum length
    // check. It is kept as an empty RawData instead.
    if (!empty_special) {
      switch (r.type) {
        case RecordType::A:
          // The address layout is tied to class IN. In another class the break leads to the raw
          // copy below, whatever the length.
          if (r.rclass != DnsClass::IN) break;
          if (len != 4) return fail(ErrorKind::RdataLength, start);
          r.data.emplace<IpAddr>(IpAddr::v4(d[0], d[1], d[2], d[3]));
          return true;
        case RecordType::AAAA: {
          if (r.rclass != DnsClass::IN) break;
          if (len != 16) return fail(ErrorKind::RdataLength, start);
          std::array<std::uint8_t, 16> b;
          std::memcpy(b.data(), d, 16);
          r.data.emplace<IpAddr>(IpAddr::v6(b));
          return true;
        }
        case RecordType::CNAME:
        case RecordType::NS:
        case RecordType::PTR: {
          std::size_t p = start;
          Name& n = r.data.emplace<Name>();
          if (!name(p, end, n)) return false;
          // The name has to fill the data exactly. Leftover bytes are an error, although the name
          // itself was readable.
          return p == end || fail(ErrorKind::RdataLength, start);
        }
        case RecordType::MX: {
          // Two bytes of preference plus at least the single byte of a root name.
          if (len < 3) return fail(ErrorKind::RdataLength, start);
          Mx& mx = r.data.emplace<Mx>();
          mx.preference = rd16(d);
          std::size_t p = start + 2;
          if (!name(p, end, mx.exchange)) return false;
          return p == end || fail(ErrorKind::RdataLength, start);
        }
        case RecordType::SOA: {
          Soa& soa = r.data.emplace<Soa>();
          std::size_t p = start;
          if (!name(p, end, soa.mname) || !name(p, end, soa.rname)) return false;
          // Five 32-bit fields must remain, no more and no less. Both names were bounded by `end`,
          // so the difference cannot wrap.
          if (end - p != 20) return fail(ErrorKind::RdataLength, start);
          const std::uint8_t* f = msg_ + p;
          soa.serial = rd32(f);
          soa.refresh = rd32(f + 4);
          soa.retry = rd32(f + 8);
          soa.expire = rd32(f + 12);
          soa.minimum = rd32(f + 16);
          return true;
        }
        case RecordType::SRV: {
          // Three 16-bit fields plus at least a one-byte root name.
          if (len < 7) return fail(ErrorKind::RdataLength, start);
          Srv& srv = r.data.emplace<Srv>();
          srv.priority = rd16(d);
          srv.weight = rd16(d + 2);
          srv.port = rd16(d + 4);
          std::size_t p = start + 6;
          if (!name(p, end, srv.target)) return false;
          return p == end || fail(ErrorKind::RdataLength, start);
        }
        case RecordType::TXT: {
          Txt& txt = r.data.emplace<Txt>();
          std::size_t p = start;
          // The data is a run of strings, each after its length byte: 03 61 62 63 00 gives "abc"
          // and then an empty string. Empty data gives no strings and is accepted.
          while (p < end) {
            const std::size_t n = msg_[p];
            // `p < end` holds here, so taking one off for the length byte cannot go below zero.
            if (end - p - 1 < n) return fail(ErrorKind::RdataLength, p);
            txt.strings.emplace_back(reinterpret_cast<const char*>(msg_ + p + 1), n);
            p += 1 + n;
          }
          return true;
        }
        case RecordType::SVCB:
        case RecordType::HTTPS: {
          if (len < 3) return fail(ErrorKind::RdataLength, start);
          Svcb& s = r.data.emplace<Svcb>();
          s.priority = rd16(d);
          std::size_t p = start + 2;
          if (!name(p, end, s.target)) return false;
          // Everything after the target belongs to the parameters. A failure brings its own Error,
          // which is stored directly and not built through fail().
          auto params = SvcParams::from_wire({msg_ + p, end - p}, p);
          if (!params) {
            err_ = params.error();
            return false;
          }
          s.params = std::move(*params);
          return true;
        }
        default:
          break;
      }
    }
    // Reached by types without a case above, by addresses outside class IN and by empty update
    // data. The bytes are kept as they are, so a compression pointer inside them is not expanded.
    RawData& raw = r.data.emplace<RawData>();
    raw.bytes.assign(d, d + len);
    return true;
  }

  // OPT reuses the fixed record fields: the class holds the payload size, and the ttl holds the
  // upper rcode bits, the version and the flags. A ttl of 0x01008000 gives upper rcode 1, version
  // 0, dnssec_ok set and z 0.
  bool opt(const Record& r, std::size_t start, std::size_t end, Edns& e) {
    ext_rcode_ = static_cast<std::uint16_t>(r.ttl >> 24);
    e.udp_payload_size = static_cast<std::uint16_t>(r.rclass);
    e.version = static_cast<std::uint8_t>(r.ttl >> 16);
    e.dnssec_ok = (r.ttl & 0x8000) != 0;
    e.z = static_cast<std::uint16_t>(r.ttl & 0x7FFF);
    std::size_t p = start;
    while (p < end) {
      // Each option needs four bytes of code and length before its data; one to three stray bytes
      // at the end are an error.
      if (end - p < 4) return fail(ErrorKind::BadOpt, p);
      const std::uint16_t code = rd16(msg_ + p);
      const std::size_t n = rd16(msg_ + p + 2);
      if (end - p - 4 < n) return fail(ErrorKind::BadOpt, p);
      EdnsOption& o = e.options.emplace_back();
      o.code = code;
      o.data.assign(msg_ + p + 4, msg_ + p + 4 + n);
      p += 4 + n;
    }
    return true;
  }

  const std::uint8_t* msg_;
  std::size_t size_;
  Error err_;
  std::uint16_t ext_rcode_ = 0;
};

// The caller must have checked the size. Flags 0x8180, for example, set qr, rd and ra and leave
// opcode and rcode 0. Only the low four rcode bits are here; decode_message adds the rest from the
// OPT record.
Header parse_header(const std::uint8_t* p) noexcept {
  Header h;
  h.id = rd16(p);
  const std::uint16_t f = rd16(p + 2);
  h.qr = f & 0x8000;
  h.opcode = static_cast<Opcode>((f >> 11) & 0xF);
  h.aa = f & 0x0400;
  h.tc = f & 0x0200;
  h.rd = f & 0x0100;
  h.ra = f & 0x0080;
  h.z = f & 0x0040;
  h.ad = f & 0x0020;
  h.cd = f & 0x0010;
  h.rcode = static_cast<Rcode>(f & 0xF);
  return h;
}

// ---------------------------------------------------------------------------
// Encoding

// Offsets of names already written, for compression: a small fixed table
// with an open-addressing index on the suffix hash. When it is full, later
// names are still written correctly, only less compactly.
class CompressionTable {
 public:
  struct Entry {
    std::uint32_t hash;
    std::uint16_t offset;
    std::uint16_t length;  // uncompressed wire length of the suffix
  };
  static constexpr std::size_t kCapacity = 64;
  // At most half the slots are ever used, so a probe is sure to meet a free one; both probing
  // loops rely on that to end. A power of two lets a mask replace the modulo.
  static constexpr std::size_t kSlots = 128;  // power of two, twice the capacity

  CompressionTable() noexcept { slots_.fill(0); }

  std::size_t size() const noexcept { return n_; }
  // Forgets the entries from `n` on (rolling back a record that did not fit).
  void truncate(std::size_t n) noexcept {
    if (n >= n_) return;
    n_ = n;
    // Emptying single slots would break probe chains that run through them, so the index is
    // rebuilt from the entries that stay.
    slots_.fill(0);
    for (std::size_t i = 0; i < n_; ++i) index(i);
  }
  void add(std::uint32_t hash, std::size_t offset, std::size_t length) noexcept {
    // A pointer has 14 bits for its offset, so a name at 0x4000 or later can't be a target and is
    // not worth an entry.
    if (n_ < kCapacity && offset < 0x4000) {
      e_[n_] = Entry{hash, static_cast<std::uint16_t>(offset), static_cast<std::uint16_t>(length)};
      index(n_++);
    }
  }
  // Calls `f(entry)` for each entry with this hash until it returns true.
  template <class F>
  bool find(std::uint32_t hash, F&& f) const noexcept {
    // Linear probing that wraps from slot 127 to 0. A slot may hold an entry with another hash
    // that landed nearby, hence the full hash comparison.
    for (std::size_t s = hash & (kSlots - 1);; s = (s + 1) & (kSlots - 1)) {
      const std::uint8_t i = slots_[s];
      if (i == 0) return false;
      if (e_[i - 1].hash == hash && f(e_[i - 1])) return true;
    }
  }

 private:
  // Entries with equal hashes are all kept, each in the next free slot, and find() offers them in
  // the order they were added.
  void index(std::size_t i) noexcept {
    std::size_t s = e_[i].hash & (kSlots - 1);
    while (slots_[s] != 0) s = (s + 1) & (kSlots - 1);
    slots_[s] = static_cast<std::uint8_t>(i + 1);
  }

  std::array<std::uint8_t, kSlots> slots_;  // entry index + 1, 0 when free
  // Not initialized by the constructor. Only entries below `n_` have a slot that leads to them, so
  // the others are never read.
  Entry e_[kCapacity];
  std::size_t n_ = 0;
};

// Mixes one label into a suffix hash. Only the length and three bytes of
// the label are looked at: a candidate suffix is always verified byte for
// byte, so the hash only has to keep candidates few, and reading whole
// labels would cost more than the verification it saves.
inline std::uint32_t hash_label(std::uint32_t h, const std::uint8_t* label) noexcept {
  const std::uint32_t len = label[0];  // 1..63
  // The three bytes are the first, the last and the middle one: for "mail" they are m, l and a. In
  // a one-byte label all three are the same byte, so no index goes past the label.
  const std::uint32_t mix = len | static_cast<std::uint32_t>(label[1]) << 8 |
                            static_cast<std::uint32_t>(label[len]) << 16 |
                            static_cast<std::uint32_t>(label[(len + 1) / 2]) << 24;
  h = (h ^ mix) * 0x9E3779B1u;
  return h ^ (h >> 15);
}

// `pos_` is the real length of the message, while `out_` is kept larger as working room. The
// vector is held by reference and must not be touched from outside before finish().
class Encoder {
 public:
  // Writes from the start of `out`, whose contents are replaced; call
  // finish() to cut it to the bytes written.
  Encoder(std::vector<std::uint8_t>& out, bool compress) : out_(out), compress_(compress) {
    // Takes over the capacity the vector already has, so a reused buffer rarely needs to grow.
    out_.resize(std::max<std::size_t>(out_.capacity(), 512));
  }
  void finish() { out_.resize(pos_); }

  void u8(std::uint8_t v) { *grow(1) = v; }
  void u16(std::uint16_t v) {
    std::uint8_t* p = grow(2);
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
  }
  void u32(std::uint32_t v) {
    std::uint8_t* p = grow(4);
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
  }
  void bytes(const std::uint8_t* p, std::size_t n) {
    // The test avoids passing memcpy the null pointer that an empty vector may return.
    if (n > 0) std::memcpy(grow(n), p, n);
  }
  // Overwrites two bytes that were already taken with grow() or u16(); it neither grows the buffer
  // nor moves `pos_`.
  void patch16(std::size_t at, std::uint16_t v) noexcept {
    out_[at] = static_cast<std::uint8_t>(v >> 8);
    out_[at + 1] = static_cast<std::uint8_t>(v);
  }

  // Writes a name; when `compressible`, reuses earlier names and records
  // this one for later reuse.
  void name(const Name& n, bool compressible) {
    const std::span<const std::uint8_t> w = n.wire();
    const std::size_t len = w.size();
    // The root name is one byte, shorter than a two-byte pointer. Names written by this branch are
    // not recorded, so later names cannot refer to them.
    if (len == 1 || !compress_ || !compressible) {
      bytes(w.data(), len);
      return;
    }
    // Owner names repeat from record to record (a question and its
    // answers, an RRset, a CNAME target and the next owner): check the
    // previous name first.
    if (len == last_len_ && std::memcmp(w.data(), last_wire_, len) == 0) {
      u16(static_cast<std::uint16_t>(0xC000 | last_offset_));
      return;
    }
    // A name within the DNS limit of 255 bytes has at most 127 labels, and its offsets fit in one
    // byte.
    std::uint8_t starts[128];
    std::uint32_t hashes[128];
    std::size_t k = 0;
    for (std::size_t p = 0; w[p] != 0; p += 1 + w[p]) starts[k++] = static_cast<std::uint8_t>(p);
    std::uint32_t acc = 0x811C9DC5u;
    for (std::size_t i = k; i-- > 0;) {
      acc = hash_label(acc, w.data() + starts[i]);
      hashes[i] = acc;
    }
    std::size_t match = k;
    std::uint16_t match_offset = 0;
    // Tries the longest suffix first, so the first match is the one that saves the most bytes.
    for (std::size_t i = 0; i < k; ++i) {
      const std::size_t suffix_len = len - starts[i];
      const std::uint8_t* suffix = w.data() + starts[i];
      if (table_.find(hashes[i], [&](const CompressionTable::Entry& e) {
            // Equal hashes prove nothing. The stored length rules out most false candidates
            // cheaply before the bytes are compared.
            if (e.length != suffix_len || !same_suffix(e.offset, suffix)) return false;
            match_offset = e.offset;
            return true;
          })) {
        match = i;
        break;
      }
    }
    const std::size_t base = pos_;
    if (match == k) {
      bytes(w.data(), len);
    } else {
      bytes(w.data(), starts[match]);
      u16(static_cast<std::uint16_t>(0xC000 | match_offset));
    }
    // Only suffixes that start in the newly written labels are added; the matched one is in the
    // table already.
    for (std::size_t i = 0; i < match; ++i) table_.add(hashes[i], base + starts[i], len - starts[i]);
    // A name written as a single pointer is remembered by its target, so
    // that pointers never chain through it.
    const std::size_t at = match == 0 ? match_offset : base;
    // The shortcut above builds its pointer without going through the table, so the 14-bit limit
    // is enforced here as well. A name too far out leaves the earlier one remembered.
    if (at < 0x4000) {
      last_wire_ = w.data();
      last_len_ = len;
      last_offset_ = static_cast<std::uint16_t>(at);
    }
  }

  std::size_t size() const noexcept { return pos_; }
  void rollback(std::size_t size, std::size_t table_size) {
    pos_ = size;
    table_.truncate(table_size);
    // The remembered name may lie in the bytes just dropped, and a pointer to it would then lead
    // into whatever is written there next.
    last_len_ = 0;
  }
  // Takes `n` bytes at the end and returns where they start. The pointer holds only until the next
  // call, since a resize can move the buffer.
  std::uint8_t* grow(std::size_t n) {
    if (out_.size() - pos_ < n) out_.resize(std::max(out_.size() * 2, pos_ + n));
    std::uint8_t* p = out_.data() + pos_;
    pos_ += n;
    return p;
  }
  std::size_t table_size() const noexcept { return table_.size(); }

 private:
  // Compares the name written at `offset` (following our own pointers) with
  // the uncompressed labels at `w`, byte for byte.
  bool same_suffix(std::size_t offset, const std::uint8_t* w) const noexcept {
    std::size_t p = offset;
    std::size_t q = 0;
    // Bounds the number of labels and pointers followed; running out counts as no match, which
    // costs only some compression.
    for (int guard = 0; guard < 256; ++guard) {
      const std::uint8_t c = out_[p];
      if ((c & 0xC0) == 0xC0) {
        p = static_cast<std::size_t>(c & 0x3F) << 8 | out_[p + 1];
        continue;
      }
      // Comparing the length byte first ensures that the memcmp below stays within the label at
      // `w`.
      if (c != w[q]) return false;
      if (c == 0) return true;
      if (std::memcmp(out_.data() + p + 1, w + q + 1, c) != 0) return false;
      p += 1 + c;
      q += 1 + c;
    }
    return false;
  }

  std::vector<std::uint8_t>& out_;
  std::size_t pos_ = 0;
  bool compress_;
  // The last compressible name written in full or in part, and where.
  const std::uint8_t* last_wire_ = nullptr;
  std::size_t last_len_ = 0;
  std::uint16_t last_offset_ = 0;
  CompressionTable table_;
};

// Checks that the stored alternative suits the record type. The case numbers are positions in the
// Rdata variant, so reordering its alternatives means changing them here.
bool shape_fits(RecordType type, const Rdata& data) noexcept {
  switch (data.index()) {
    // Raw bytes may stand for any type, as the decoder produces them for several. OPT is excluded
    // because it is written from Message::edns.
    case 0: return type != RecordType::OPT;  // raw
    case 1: {
      const auto& ip = std::get<IpAddr>(data);
      return (type == RecordType::A && ip.is_v4()) || (type == RecordType::AAAA && ip.is_v6());
    }
    case 2: return type == RecordType::CNAME || type == RecordType::NS || type == RecordType::PTR;
    case 3: return type == RecordType::MX;
    case 4: return type == RecordType::SOA;
    case 5: return type == RecordType::SRV;
    case 6: return type == RecordType::TXT;
    case 7: return type == RecordType::SVCB || type == RecordType::HTTPS;
  }
  return false;
}

Result<void, Error> write_rdata(Encoder& enc, const Record& r) {
  struct Visitor {
    Encoder& enc;
    Result<void, Error> operator()(const RawData& raw) {
      enc.bytes(raw.bytes.data(), raw.bytes.size());
      return {};
    }
    Result<void, Error> operator()(const IpAddr& ip) {
      enc.bytes(ip.bytes().data(), ip.is_v4() ? 4 : 16);
      return {};
    }
    Result<void, Error> operator()(const Name& n) {
      enc.name(n, true);
      return {};
    }
    Result<void, Error> operator()(const Mx& mx) {
      enc.u16(mx.preference);
      enc.name(mx.exchange, true);
      return {};
    }
    Result<void, Error> operator()(const Soa& s) {
      enc.name(s.mname, true);
      enc.name(s.rname, true);
      enc.u32(s.serial);
      enc.u32(s.refresh);
      enc.u32(s.retry);
      enc.u32(s.expire);
      enc.u32(s.minimum);
      return {};
    }
    Result<void, Error> operator()(const Srv& s) {
      enc.u16(s.priority);
      enc.u16(s.weight);
      enc.u16(s.port);
      // SRV and SVCB targets are written in full and not offered as pointer targets, though the
      // decoder accepts a compressed name in both.
      enc.name(s.target, false);
      return {};
    }
    Result<void, Error> operator()(const Txt& t) {
      for (const std::string& s : t.strings) {
        // The length prefix is a single byte. A longer string is refused, not split in two.
        if (s.size() > 255) {
          return unexpected(Error{ErrorKind::InvalidValue,
                                  static_cast<std::uint32_t>(InvalidWhat::TxtString)});
        }
        enc.u8(static_cast<std::uint8_t>(s.size()));
        enc.bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
      }
      return {};
    }
    Result<void, Error> operator()(const Svcb& s) {
      enc.u16(s.priority);
      enc.name(s.target, false);
      enc.bytes(s.params.wire().data(), s.params.wire().size());
      return {};
    }
  };
  return std::visit(Visitor{enc}, r.data);
}

Result<void, Error> write_record(Encoder& enc, const Record& r) {
  if (!shape_fits(r.type, r.data)) {
    return unexpected(make_error(ErrorKind::TypeMismatch, static_cast<std::uint16_t>(r.type)));
  }
  enc.name(r.name, true);
  enc.u16(static_cast<std::uint16_t>(r.type));
  enc.u16(static_cast<std::uint16_t>(r.rclass));
  enc.u32(r.ttl);
  const std::size_t len_at = enc.size();
  // Placeholder for the data length, which depends on how far the names compress and is known only
  // after they are written.
  enc.u16(0);
  auto ok = write_rdata(enc, r);
  if (!ok) return ok;
  // Subtracts the length field's own two bytes, so an A record yields 4.
  const std::size_t len = enc.size() - len_at - 2;
  if (len > 0xFFFF) return unexpected(make_error(ErrorKind::RdataTooLarge));
  enc.patch16(len_at, static_cast<std::uint16_t>(len));
  return {};
}

// The size write_opt produces without added padding, and the two must stay in step. The fixed part
// is 11 bytes; a single option with 8 bytes of data makes it 11 + 4 + 8 = 23.
std::size_t opt_size(const Edns& e) noexcept {
  std::size_t n = 11;
  for (const EdnsOption& o : e.options) n += 4 + o.data.size();
  return n;
}

// A padding option supplied by the caller turns off automatic padding in encode_message.
bool has_padding(const Edns& e) noexcept {
  return e.find(static_cast<std::uint16_t>(EdnsCode::Padding)) != nullptr;
}

// `pad` is the number of zero bytes in an added padding option, or the largest size_t value for no
// such option. A pad of 0 still writes the four-byte option header.
Result<void, Error> write_opt(Encoder& enc, const Edns& e, std::uint16_t rcode, std::size_t pad) {
  enc.u8(0);
  enc.u16(static_cast<std::uint16_t>(RecordType::OPT));
  enc.u16(e.udp_payload_size);
  // The rcode is split: bits above the low four go here, the rest into the header. Rcode 16 gives
  // 1 here and 0 there.
  enc.u32(static_cast<std::uint32_t>(rcode >> 4) << 24 | static_cast<std::uint32_t>(e.version) << 16 |
          (e.dnssec_ok ? 0x8000u : 0u) | (e.z & 0x7FFFu));
  const std::size_t len_at = enc.size();
  enc.u16(0);
  for (const EdnsOption& o : e.options) {
    if (o.data.size() > 0xFFFF) {
      return unexpected(Error{ErrorKind::InvalidValue,
                              static_cast<std::uint32_t>(InvalidWhat::EdnsOption)});
    }
    enc.u16(o.code);
    enc.u16(static_cast<std::uint16_t>(o.data.size()));
    enc.bytes(o.data.data(), o.data.size());
  }
  if (pad != static_cast<std::size_t>(-1)) {
    enc.u16(static_cast<std::uint16_t>(EdnsCode::Padding));
    // Fits in 16 bits because encode_message keeps the padded total within a limit of at most
    // 65535.
    enc.u16(static_cast<std::uint16_t>(pad));
    for (std::size_t i = 0; i < pad; ++i) enc.u8(0);
  }
  const std::size_t len = enc.size() - len_at - 2;
  if (len > 0xFFFF) return unexpected(make_error(ErrorKind::RdataTooLarge));
  enc.patch16(len_at, static_cast<std::uint16_t>(len));
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------

void Message::clear() noexcept {
  header = Header{};
  // Clearing a vector keeps its capacity, so a Message decoded into repeatedly can reuse its
  // storage.
  questions.clear();
  answers.clear();
  authorities.clear();
  additionals.clear();
  edns.reset();
}

// Looks at the header alone, so an rcode above 15 shows only its low four bits; the counts are not
// returned.
Result<Header, Error> decode_header(std::span<const std::uint8_t> wire) noexcept {
  if (wire.size() < kHeaderSize) return unexpected(make_error(ErrorKind::Truncated, 0));
  return parse_header(wire.data());
}

namespace {

// Expects an already cleared `m`: records are appended, and an `edns` still set would make a valid
// OPT look like a second one. On failure `m` stays partly filled for decode_into to clear.
Result<void, Error> decode_message(std::span<const std::uint8_t> wire, Message& m) {
  const std::uint8_t* msg = wire.data();
  const std::size_t size = wire.size();
  if (size < kHeaderSize) return unexpected(make_error(ErrorKind::Truncated, 0));
  m.header = parse_header(msg);
  const std::size_t qd = rd16(msg + 4);
  const std::size_t an = rd16(msg + 6);
  const std::size_t ns = rd16(msg + 8);
  const std::size_t ar = rd16(msg + 10);
  // Keeps the reserve calls below in proportion to the input. A bare 12-byte header that announces
  // one question needs 5 more bytes and has 0, so it fails here before any allocation.
  if (qd * kMinQuestion + (an + ns + ar) * kMinRecord > size - kHeaderSize) {
    return unexpected(make_error(ErrorKind::TooManyRecords, size));
  }
  Decoder dec(msg, size);
  std::size_t pos = kHeaderSize;
  m.questions.reserve(qd);
  for (std::size_t i = 0; i < qd; ++i) {
    if (!dec.question(pos, m.questions.emplace_back())) return unexpected(dec.error());
  }
  struct Section {
    std::vector<Record>* records;
    std::size_t count;
    bool additional;
  };
  // The order matters, because the sections lie one after another on the wire and share the cursor
  // `pos`.
  const Section sections[3] = {{&m.answers, an, false}, {&m.authorities, ns, false},
                               {&m.additionals, ar, true}};
  for (const Section& s : sections) {
    if (!s.additional) {
      s.records->reserve(s.count);
      for (std::size_t i = 0; i < s.count; ++i) {
        bool is_opt = false;
        if (!dec.record(pos, s.records->emplace_back(), nullptr, is_opt)) {
          return unexpected(dec.error());
        }
      }
      continue;
    }
    // The additional section usually holds only the OPT record: decode into
    // a scratch record and keep what is not OPT.
    Record scratch;
    for (std::size_t i = 0; i < s.count; ++i) {
      bool is_opt = false;
      if (!dec.record(pos, scratch, &m.edns, is_opt)) return unexpected(dec.error());
      // The scratch record is used again after the move; record() sets its type, class, ttl and
      // data anew for each record that is kept.
      if (!is_opt) s.records->push_back(std::move(scratch));
    }
  }
  if (m.edns) {
    // Must wait until the additional section has been read. Upper bits 1 and low bits 0 give rcode
    // 16.
    const auto low = static_cast<std::uint16_t>(m.header.rcode);
    m.header.rcode = static_cast<Rcode>(dec.extended_rcode() << 4 | low);
  }
  return {};
}

}  // namespace

Result<void, Error> decode_into(std::span<const std::uint8_t> wire, Message& m) {
  m.clear();
  auto r = decode_message(wire, m);
  if (!r) m.clear();
  return r;
}

Result<Message, Error> decode(std::span<const std::uint8_t> wire) {
  Message m;
  auto r = decode_into(wire, m);
  if (!r) return unexpected(r.error());
  return m;
}

namespace {

// Appends in wire order and may return with `out` partly written; encode_into clears it then.
// `msg` must not change meanwhile, as the encoder remembers a pointer to the last name's bytes.
Result<void, Error> encode_message(const Message& msg, std::vector<std::uint8_t>& out,
                                   const EncodeOptions& options) {
  const std::size_t max_size = std::min<std::size_t>(options.max_size, 65535);
  const auto rcode = static_cast<std::uint16_t>(msg.header.rcode);
  if (rcode > 0xF && !msg.edns) return unexpected(make_error(ErrorKind::RcodeNeedsEdns, rcode));
  // Four header bits and eight OPT bits hold an rcode up to 0xFFF, so a larger one fails even with
  // EDNS present.
  if (rcode > 0xFFF) return unexpected(make_error(ErrorKind::RcodeNeedsEdns, rcode));
  // Every count field is 16 bits wide, and the OPT record takes up one of the additional records.
  if (msg.questions.size() > 0xFFFF || msg.answers.size() > 0xFFFF ||
      msg.authorities.size() > 0xFFFF || msg.additionals.size() + (msg.edns ? 1 : 0) > 0xFFFF) {
    return unexpected(Error{ErrorKind::InvalidValue, static_cast<std::uint32_t>(InvalidWhat::Count)});
  }
  const auto too_large = [&] { return unexpected(make_error(ErrorKind::MessageTooLarge, max_size)); };

  Encoder enc(out, options.compress);
  enc.grow(kHeaderSize);
  for (const Question& q : msg.questions) {
    enc.name(q.name, true);
    enc.u16(static_cast<std::uint16_t>(q.type));
    enc.u16(static_cast<std::uint16_t>(q.qclass));
  }
  // Room for the OPT record is set aside first, so cutting records can never squeeze it out. With
  // a limit of 512 and a bare OPT of 11 bytes, everything before it must end by byte 501.
  const std::size_t reserve = msg.edns ? opt_size(*msg.edns) : 0;
  // Questions are not dropped, so if they and the OPT record do not fit, this is an error even
  // when truncation is allowed.
  if (enc.size() + reserve > max_size) return too_large();

  std::size_t counts[3] = {0, 0, 0};
  bool truncated = false;
  bool lost_required = false;  // an answer or authority record was dropped
  const std::vector<Record>* sections[3] = {&msg.answers, &msg.authorities, &msg.additionals};
  for (std::size_t s = 0; s < 3 && !truncated; ++s) {
    for (const Record& r : *sections[s]) {
      const std::size_t mark = enc.size();
      const std::size_t table_mark = enc.table_size();
      auto ok = write_record(enc, r);
      if (!ok) return ok;
      // The size is tested after writing, because compression makes it hard to know beforehand. A
      // record that does not fit is rolled back whole, names included, and nothing after it is
      // tried.
      if (enc.size() + reserve > max_size) {
        if (!options.truncate) return too_large();
        enc.rollback(mark, table_mark);
        truncated = true;
        // Losing an additional record does not set the tc flag; losing an answer or authority
        // record does.
        lost_required = s < 2;
        break;
      }
      ++counts[s];
    }
  }
  const bool tc = msg.header.tc || lost_required;

  if (msg.edns) {
    std::size_t pad = static_cast<std::size_t>(-1);
    if (msg.edns->pad_block > 0 && !has_padding(*msg.edns)) {
      const std::size_t block = msg.edns->pad_block;
      // The extra 4 is the header of the padding option itself.
      const std::size_t unpadded = enc.size() + reserve + 4;
      // With 100 bytes written and a bare OPT, `unpadded` is 115; a block of 128 then needs 13
      // bytes. The outer modulo turns a full block into 0 when the size is already a multiple.
      const std::size_t want = (block - unpadded % block) % block;
      if (unpadded + want <= max_size) {
        pad = want;
      } else if (unpadded <= max_size) {
        // For example, 500 bytes unpadded with block 468 would need 436 more. Under a limit of 512
        // it gets 12 instead. If even the option header does not fit, no padding is added.
        pad = max_size - unpadded;  // as close to the block as the limit allows
      }
    }
    auto ok = write_opt(enc, *msg.edns, rcode, pad);
    if (!ok) return ok;
  }

  const Header& h = msg.header;
  // Uses the computed `tc`, which keeps a flag set by the caller, and masks opcode and rcode to
  // four bits each so they cannot spill into neighbouring flags.
  const std::uint16_t flags = static_cast<std::uint16_t>(
      (h.qr ? 0x8000 : 0) | (static_cast<unsigned>(h.opcode) & 0xF) << 11 | (h.aa ? 0x0400 : 0) |
      (tc ? 0x0200 : 0) | (h.rd ? 0x0100 : 0) | (h.ra ? 0x0080 : 0) | (h.z ? 0x0040 : 0) |
      (h.ad ? 0x0020 : 0) | (h.cd ? 0x0010 : 0) | (rcode & 0xF));
  enc.patch16(0, h.id);
  enc.patch16(2, flags);
  enc.patch16(4, static_cast<std::uint16_t>(msg.questions.size()));
  // The counts of records really written, which after truncation are lower than the sizes of the
  // vectors.
  enc.patch16(6, static_cast<std::uint16_t>(counts[0]));
  enc.patch16(8, static_cast<std::uint16_t>(counts[1]));
  enc.patch16(10, static_cast<std::uint16_t>(counts[2] + (msg.edns ? 1 : 0)));
  enc.finish();
  return {};
}

}  // namespace

Result<void, Error> encode_into(const Message& msg, std::vector<std::uint8_t>& out,
                                const EncodeOptions& options) {
  // Clearing keeps the capacity, which the Encoder then uses as its initial room.
  out.clear();
  auto r = encode_message(msg, out, options);
  if (!r) out.clear();
  return r;
}

Result<std::vector<std::uint8_t>, Error> encode(const Message& msg, const EncodeOptions& options) {
  std::vector<std::uint8_t> out;
  auto r = encode_into(msg, out, options);
  if (!r) return unexpected(r.error());
  return out;
}

}  // namespace quarn::dns
