#pragma once
// Typed record data (MX, SOA, SRV, TXT, SVCB/HTTPS, raw) and the EDNS record.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/net.h"
#include "common/result.h"
#include "dns/error.h"
#include "dns/name.h"
#include "dns/types.h"

namespace quarn::dns {

struct Mx {
  std::uint16_t preference = 0;
  Name exchange;
};

struct Soa {
  Name mname;  // primary server
  Name rname;  // responsible mailbox
  std::uint32_t serial = 0;
  std::uint32_t refresh = 0;
  std::uint32_t retry = 0;
  std::uint32_t expire = 0;
  std::uint32_t minimum = 0;  // negative-caching TTL
};

struct Srv {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  Name target;
};

// TXT data: character strings of at most 255 bytes each.
struct Txt {
  std::vector<std::string> strings;

  // Splits a long text into 255-byte strings (an empty text gives one empty
  // string).
  static Txt from_text(std::string_view text);
  // All strings concatenated.
  std::string joined() const;
};

// Data kept as the bytes it had on the wire: every type this codec does not
// interpret.
struct RawData {
  std::vector<std::uint8_t> bytes;
};

// One SVCB parameter as stored: its key and value bytes.
struct SvcParam {
  std::uint16_t key;
  std::span<const std::uint8_t> value;
};

// The parameters of an SVCB or HTTPS record, kept in their wire form in one
// buffer, always in strictly increasing key order. Values of the keys that
// RFC 9460 defines are checked to have their wire format; other keys are
// kept as opaque bytes.
class SvcParams {
 public:
  class iterator {
   public:
    explicit iterator(const std::uint8_t* p) noexcept : p_(p) {}
    SvcParam operator*() const noexcept {
      return {static_cast<std::uint16_t>(p_[0] << 8 | p_[1]),
              {p_ + 4, static_cast<std::size_t>(p_[2] << 8 | p_[3])}};
    }
    iterator& operator++() noexcept {
      p_ += 4 + (p_[2] << 8 | p_[3]);
      return *this;
    }
    bool operator==(const iterator& o) const noexcept { return p_ == o.p_; }

   private:
    const std::uint8_t* p_;
  };
  iterator begin() const noexcept { return iterator(wire_.data()); }
  iterator end() const noexcept { return iterator(wire_.data() + wire_.size()); }
  bool empty() const noexcept { return wire_.empty(); }
  std::size_t size() const noexcept;

  // Checks parameter bytes as found in record data; error offsets are
  // counted from `base`.
  static Result<SvcParams, Error> from_wire(std::span<const std::uint8_t> wire,
                                            std::size_t base = 0);
  const std::vector<std::uint8_t>& wire() const noexcept { return wire_; }

  std::optional<std::span<const std::uint8_t>> get(std::uint16_t key) const noexcept;
  bool contains(std::uint16_t key) const noexcept { return get(key).has_value(); }
  // Adds or replaces a parameter, keeping the key order. Fails when the
  // value does not have the wire format of its key.
  Result<void, Error> set(std::uint16_t key, std::span<const std::uint8_t> value);
  bool remove(std::uint16_t key);

  // Typed setters.
  Result<void, Error> set_mandatory(std::span<const std::uint16_t> keys);  // sorted here
  Result<void, Error> set_alpn(std::span<const std::string_view> ids);
  Result<void, Error> set_no_default_alpn();
  Result<void, Error> set_port(std::uint16_t port);
  Result<void, Error> set_ipv4_hint(std::span<const IpAddr> addrs);  // IPv4 only
  Result<void, Error> set_ech(std::span<const std::uint8_t> config_list);
  Result<void, Error> set_ipv6_hint(std::span<const IpAddr> addrs);  // IPv6 only

  // Typed getters: nothing when the parameter is absent.
  std::optional<std::vector<std::uint16_t>> mandatory() const;
  std::optional<std::vector<std::string>> alpn() const;
  bool no_default_alpn() const noexcept { return contains(2); }
  std::optional<std::uint16_t> port() const noexcept;
  std::optional<std::vector<IpAddr>> ipv4_hint() const;
  std::optional<std::span<const std::uint8_t>> ech() const noexcept { return get(5); }
  std::optional<std::vector<IpAddr>> ipv6_hint() const;

  friend bool operator==(const SvcParams&, const SvcParams&) = default;

 private:
  friend struct Svcb;
  std::vector<std::uint8_t> wire_;
};

// Checks one parameter value against the wire format of its key.
bool svc_param_value_ok(std::uint16_t key, std::span<const std::uint8_t> value) noexcept;

// SVCB and HTTPS record data. Priority 0 is the alias form.
struct Svcb {
  std::uint16_t priority = 1;
  Name target;  // "." means the owner name itself
  SvcParams params;

  // A copy without address hints: ipv4hint and ipv6hint are dropped, and
  // they are taken out of a mandatory list, which goes away when it empties.
  // Everything else keeps its order.
  Svcb without_ip_hints() const;
};

// The data of a record, by shape. The record's type says which type a
// shape stands for: an IpAddr is A (IPv4) or AAAA (IPv6) data; a Name is
// CNAME, NS or PTR data; Svcb serves SVCB and HTTPS.
using Rdata = std::variant<RawData, IpAddr, Name, Mx, Soa, Srv, Txt, Svcb>;

// ---------------------------------------------------------------------------
// EDNS

struct EdnsOption {
  std::uint16_t code = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const EdnsOption&, const EdnsOption&) = default;
};

// The client-subnet option (RFC 7871).
struct ClientSubnet {
  IpAddr address;  // bits past the source prefix are cleared when encoded
  std::uint8_t source_prefix = 0;
  std::uint8_t scope_prefix = 0;

  // Nothing when the option data is malformed.
  static std::optional<ClientSubnet> from_option(std::span<const std::uint8_t> data) noexcept;
  // Fails when a prefix is longer than the address family allows.
  Result<EdnsOption, Error> to_option() const;
  friend bool operator==(const ClientSubnet&, const ClientSubnet&) = default;
};

struct Edns {
  std::uint16_t udp_payload_size = 1232;
  std::uint8_t version = 0;
  bool dnssec_ok = false;
  std::uint16_t z = 0;  // the other 15 flag bits
  std::vector<EdnsOption> options;
  // Encoding only: when not 0 and no padding option is present, a padding
  // option is added that brings the message length to a multiple of this
  // block size (RFC 8467 suggests 128 for queries, 468 for responses), as
  // far as the size limit allows.
  std::uint16_t pad_block = 0;

  const EdnsOption* find(std::uint16_t code) const noexcept;
  // Replaces the option with the same code or appends it.
  void set_option(EdnsOption option);
  std::optional<ClientSubnet> client_subnet() const noexcept;
  Result<void, Error> set_client_subnet(const ClientSubnet& subnet);

  friend bool operator==(const Edns& a, const Edns& b) noexcept {
    return a.udp_payload_size == b.udp_payload_size && a.version == b.version &&
           a.dnssec_ok == b.dnssec_ok && a.z == b.z && a.options == b.options;
  }
};

}  // namespace quarn::dns
