#include "dns/rdata.h"

#include <algorithm>
#include <array>

namespace quarn::dns {

namespace {

std::uint16_t rd16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

Error invalid(InvalidWhat what) {
  return Error{ErrorKind::InvalidValue, static_cast<std::uint32_t>(what)};
}

}  // namespace

// ---------------------------------------------------------------------------
// TXT

Txt Txt::from_text(std::string_view text) {
  Txt t;
  do {
    const std::size_t n = std::min<std::size_t>(text.size(), 255);
    t.strings.emplace_back(text.substr(0, n));
    text.remove_prefix(n);
  } while (!text.empty());
  return t;
}

std::string Txt::joined() const {
  std::string s;
  for (const auto& p : strings) s += p;
  return s;
}

// ---------------------------------------------------------------------------
// SVCB parameters

bool svc_param_value_ok(std::uint16_t key, std::span<const std::uint8_t> v) noexcept {
  switch (key) {
    case 0: {  // mandatory: a non-empty list of keys in increasing order, not itself
      if (v.empty() || v.size() % 2 != 0) return false;
      std::uint32_t prev = 0;
      for (std::size_t i = 0; i < v.size(); i += 2) {
        const std::uint16_t k = rd16(v.data() + i);
        if (k == 0 || (i > 0 && k <= prev)) return false;
        prev = k;
      }
      return true;
    }
    case 1: {  // alpn: non-empty identifiers, each with a length byte
      if (v.empty()) return false;
      std::size_t p = 0;
      while (p < v.size()) {
        const std::size_t n = v[p];
        if (n == 0 || p + 1 + n > v.size()) return false;
        p += 1 + n;
      }
      return true;
    }
    case 2: return v.empty();               // no-default-alpn
    case 3: return v.size() == 2;           // port
    case 4: return !v.empty() && v.size() % 4 == 0;   // ipv4hint
    case 6: return !v.empty() && v.size() % 16 == 0;  // ipv6hint
    default: return true;                   // ech and unknown keys: opaque
  }
}

std::size_t SvcParams::size() const noexcept {
  std::size_t n = 0;
  for (auto it = begin(); it != end(); ++it) ++n;
  return n;
}

Result<SvcParams, Error> SvcParams::from_wire(std::span<const std::uint8_t> wire,
                                              std::size_t base) {
  std::size_t p = 0;
  std::int32_t prev = -1;
  while (p < wire.size()) {
    if (wire.size() - p < 4) return unexpected(make_error(ErrorKind::BadSvcParam, base + p));
    const std::uint16_t key = rd16(wire.data() + p);
    const std::size_t len = rd16(wire.data() + p + 2);
    if (static_cast<std::int32_t>(key) <= prev || wire.size() - p - 4 < len ||
        !svc_param_value_ok(key, wire.subspan(p + 4, len))) {
      return unexpected(make_error(ErrorKind::BadSvcParam, base + p));
    }
    prev = key;
    p += 4 + len;
  }
  SvcParams out;
  out.wire_.assign(wire.begin(), wire.end());
  return out;
}

std::optional<std::span<const std::uint8_t>> SvcParams::get(std::uint16_t key) const noexcept {
  for (SvcParam p : *this) {
    if (p.key == key) return p.value;
    if (p.key > key) break;
  }
  return std::nullopt;
}

Result<void, Error> SvcParams::set(std::uint16_t key, std::span<const std::uint8_t> value) {
  if (value.size() > 0xFFFF) return unexpected(invalid(InvalidWhat::SvcParamValue));
  if (!svc_param_value_ok(key, value)) return unexpected(make_error(ErrorKind::BadSvcParam));
  // Find the place: the first parameter whose key is not below `key`.
  std::size_t p = 0;
  while (p < wire_.size()) {
    const std::uint16_t k = rd16(wire_.data() + p);
    const std::size_t len = rd16(wire_.data() + p + 2);
    if (k == key) {
      wire_.erase(wire_.begin() + static_cast<std::ptrdiff_t>(p),
                  wire_.begin() + static_cast<std::ptrdiff_t>(p + 4 + len));
      break;
    }
    if (k > key) break;
    p += 4 + len;
  }
  std::uint8_t head[4] = {static_cast<std::uint8_t>(key >> 8), static_cast<std::uint8_t>(key),
                          static_cast<std::uint8_t>(value.size() >> 8),
                          static_cast<std::uint8_t>(value.size())};
  auto at = wire_.insert(wire_.begin() + static_cast<std::ptrdiff_t>(p), head, head + 4);
  wire_.insert(at + 4, value.begin(), value.end());
  return {};
}

bool SvcParams::remove(std::uint16_t key) {
  std::size_t p = 0;
  while (p < wire_.size()) {
    const std::uint16_t k = rd16(wire_.data() + p);
    const std::size_t len = rd16(wire_.data() + p + 2);
    if (k == key) {
      wire_.erase(wire_.begin() + static_cast<std::ptrdiff_t>(p),
                  wire_.begin() + static_cast<std::ptrdiff_t>(p + 4 + len));
      return true;
    }
    if (k > key) return false;
    p += 4 + len;
  }
  return false;
}

Result<void, Error> SvcParams::set_mandatory(std::span<const std::uint16_t> keys) {
  std::vector<std::uint16_t> sorted(keys.begin(), keys.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::vector<std::uint8_t> v;
  for (std::uint16_t k : sorted) put16(v, k);
  return set(0, v);
}

Result<void, Error> SvcParams::set_alpn(std::span<const std::string_view> ids) {
  std::vector<std::uint8_t> v;
  for (std::string_view id : ids) {
    if (id.empty() || id.size() > 255) return unexpected(invalid(InvalidWhat::AlpnId));
    v.push_back(static_cast<std::uint8_t>(id.size()));
    v.insert(v.end(), id.begin(), id.end());
  }
  return set(1, v);
}

Result<void, Error> SvcParams::set_no_default_alpn() { return set(2, {}); }

Result<void, Error> SvcParams::set_port(std::uint16_t port) {
  const std::uint8_t v[2] = {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  return set(3, v);
}

Result<void, Error> SvcParams::set_ipv4_hint(std::span<const IpAddr> addrs) {
  std::vector<std::uint8_t> v;
  for (const IpAddr& a : addrs) {
    if (!a.is_v4()) return unexpected(make_error(ErrorKind::BadSvcParam));
    v.insert(v.end(), a.bytes().begin(), a.bytes().begin() + 4);
  }
  return set(4, v);
}

Result<void, Error> SvcParams::set_ech(std::span<const std::uint8_t> config_list) {
  return set(5, config_list);
}

Result<void, Error> SvcParams::set_ipv6_hint(std::span<const IpAddr> addrs) {
  std::vector<std::uint8_t> v;
  for (const IpAddr& a : addrs) {
    if (!a.is_v6()) return unexpected(make_error(ErrorKind::BadSvcParam));
    v.insert(v.end(), a.bytes().begin(), a.bytes().end());
  }
  return set(6, v);
}

std::optional<std::vector<std::uint16_t>> SvcParams::mandatory() const {
  auto v = get(0);
  if (!v) return std::nullopt;
  std::vector<std::uint16_t> keys;
  for (std::size_t i = 0; i + 1 < v->size(); i += 2) keys.push_back(rd16(v->data() + i));
  return keys;
}

std::optional<std::vector<std::string>> SvcParams::alpn() const {
  auto v = get(1);
  if (!v) return std::nullopt;
  std::vector<std::string> ids;
  std::size_t p = 0;
  while (p < v->size()) {
    const std::size_t n = (*v)[p];
    if (p + 1 + n > v->size()) break;
    ids.emplace_back(reinterpret_cast<const char*>(v->data() + p + 1), n);
    p += 1 + n;
  }
  return ids;
}

std::optional<std::uint16_t> SvcParams::port() const noexcept {
  auto v = get(3);
  if (!v || v->size() != 2) return std::nullopt;
  return rd16(v->data());
}

std::optional<std::vector<IpAddr>> SvcParams::ipv4_hint() const {
  auto v = get(4);
  if (!v) return std::nullopt;
  std::vector<IpAddr> out;
  for (std::size_t i = 0; i + 4 <= v->size(); i += 4) {
    out.push_back(IpAddr::v4((*v)[i], (*v)[i + 1], (*v)[i + 2], (*v)[i + 3]));
  }
  return out;
}

std::optional<std::vector<IpAddr>> SvcParams::ipv6_hint() const {
  auto v = get(6);
  if (!v) return std::nullopt;
  std::vector<IpAddr> out;
  for (std::size_t i = 0; i + 16 <= v->size(); i += 16) {
    std::array<std::uint8_t, 16> b;
    std::copy_n(v->data() + i, 16, b.begin());
    out.push_back(IpAddr::v6(b));
  }
  return out;
}

Svcb Svcb::without_ip_hints() const {
  Svcb out;
  out.priority = priority;
  out.target = target;
  std::vector<std::uint8_t>& w = out.params.wire_;
  w.reserve(params.wire_.size());
  for (SvcParam p : params) {
    if (p.key == 4 || p.key == 6) continue;
    if (p.key == 0 && p.value.size() % 2 == 0) {
      const std::size_t head = w.size();
      put16(w, 0);
      put16(w, 0);
      for (std::size_t i = 0; i < p.value.size(); i += 2) {
        const std::uint16_t k = rd16(p.value.data() + i);
        if (k != 4 && k != 6) put16(w, k);
      }
      const std::size_t len = w.size() - head - 4;
      if (len == 0) {
        w.resize(head);
      } else {
        w[head + 2] = static_cast<std::uint8_t>(len >> 8);
        w[head + 3] = static_cast<std::uint8_t>(len);
      }
      continue;
    }
    put16(w, p.key);
    put16(w, static_cast<std::uint16_t>(p.value.size()));
    w.insert(w.end(), p.value.begin(), p.value.end());
  }
  return out;
}

// ---------------------------------------------------------------------------
// EDNS

std::optional<ClientSubnet> ClientSubnet::from_option(std::span<const std::uint8_t> d) noexcept {
  if (d.size() < 4) return std::nullopt;
  const std::uint16_t family = rd16(d.data());
  ClientSubnet s;
  s.source_prefix = d[2];
  s.scope_prefix = d[3];
  const std::size_t max_bits = family == 1 ? 32 : family == 2 ? 128 : 0;
  if (max_bits == 0 || s.source_prefix > max_bits || s.scope_prefix > max_bits) return std::nullopt;
  const std::size_t n = (s.source_prefix + 7u) / 8u;
  if (d.size() - 4 != n) return std::nullopt;
  std::array<std::uint8_t, 16> b{};
  std::copy_n(d.data() + 4, n, b.begin());
  if (family == 1) {
    s.address = IpAddr::v4(b[0], b[1], b[2], b[3]);
  } else {
    s.address = IpAddr::v6(b);
  }
  return s;
}

Result<EdnsOption, Error> ClientSubnet::to_option() const {
  const std::size_t max_bits = address.is_v4() ? 32 : 128;
  if (source_prefix > max_bits || scope_prefix > max_bits) {
    return unexpected(invalid(InvalidWhat::ClientSubnet));
  }
  EdnsOption o;
  o.code = static_cast<std::uint16_t>(EdnsCode::ClientSubnet);
  put16(o.data, address.is_v4() ? 1 : 2);
  o.data.push_back(source_prefix);
  o.data.push_back(scope_prefix);
  const std::size_t n = (source_prefix + 7u) / 8u;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t b = address.bytes()[i];
    const std::size_t bits_here = std::min<std::size_t>(8, source_prefix - i * 8);
    if (bits_here < 8) b = static_cast<std::uint8_t>(b & (0xFF << (8 - bits_here)));
    o.data.push_back(b);
  }
  return o;
}

const EdnsOption* Edns::find(std::uint16_t code) const noexcept {
  for (const EdnsOption& o : options) {
    if (o.code == code) return &o;
  }
  return nullptr;
}

void Edns::set_option(EdnsOption option) {
  for (EdnsOption& o : options) {
    if (o.code == option.code) {
      o = std::move(option);
      return;
    }
  }
  options.push_back(std::move(option));
}

std::optional<ClientSubnet> Edns::client_subnet() const noexcept {
  const EdnsOption* o = find(static_cast<std::uint16_t>(EdnsCode::ClientSubnet));
  if (o == nullptr) return std::nullopt;
  return ClientSubnet::from_option(o->data);
}

Result<void, Error> Edns::set_client_subnet(const ClientSubnet& subnet) {
  auto o = subnet.to_option();
  if (!o) return unexpected(o.error());
  set_option(std::move(*o));
  return {};
}

}  // namespace quarn::dns
