// The proxy entries of the service lines: one entry per line and concrete
// protocol, from the line, the service and the two "extra" objects, with
// the protocol overrides of both extra objects applied last.

#include <fmt/format.h>

#include "app/business/config.h"
#include "common/unicode.h"

namespace quarn::business {

namespace {

// Stricter than a null check: blank text counts as absent, while false, 0 and empty containers
// count as present.
bool present(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !trim_unicode_space(v.text()).empty();
  return true;
}

Json text(std::string s) { return Json::string(std::move(s)); }

Json texts(std::initializer_list<std::string_view> items) {
  Json seq = Json::sequence();
  for (auto s : items) seq.push_back(Json::string(std::string(s)));
  return seq;
}

// A missing required value: the error names the keys.
Unexpected<ChainError> missing(std::string_view what) { return chain_fail(fmt::format("missing {}", what)); }

}  // namespace

// Takes an integer or text that parses as one, so "443" and 443 give the same port. Other types
// and unreadable text give nothing instead of an error, which lets first_u64 try its next key.
std::optional<std::uint64_t> unsigned_value(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_int()) return value->as_u64();
  if (value->is_string()) {
    auto n = parse_int<std::uint64_t>(value->text());
    if (n) return *n;
  }
  return std::nullopt;
}

// Order of the keys is order of preference. An unusable value does not end the search: with
// "cv_port" set to "x" and "ap_port" to 443, the result is 443. Zero is a value and does end it.
std::optional<std::uint64_t> first_u64(const Json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (auto n = unsigned_value(object.find(key))) return n;
  }
  return std::nullopt;
}

// Blank text and values of other types fall through to the next key, and the result is trimmed. A
// number is not turned into text.
std::optional<std::string> first_string(const Json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Json* v = object.find(key);
    if (v == nullptr || !v->is_string()) continue;
    const std::string_view t = trim_unicode_space(v->text());
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

// Pairs read as target name, then source name. Values keep their type and are not trimmed; absent
// or blank ones leave the target as it was.
void copy_fields(Json& target, const Json& source,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  for (const auto& [to, from] : pairs) {
    const Json* v = source.find(from);
    if (v != nullptr && present(*v)) target.set(to, *v);
  }
}

// Differs from first_string in turning absence into an error that names the key. A number under
// the key counts as missing too.
Result<std::string, ChainError> required_string(const Json& object, std::string_view key) {
  const Json* v = object.find(key);
  if (v != nullptr && v->is_string()) {
    const std::string_view t = trim_unicode_space(v->text());
    if (!t.empty()) return std::string(t);
  }
  return missing(key);
}

// Builds one entry in three steps: the common checks, the fields of the protocol, then the
// overrides. Any missing required value ends the build with an error, so no partial entry is
// returned. Overrides come too late to supply such a value, because the checks have already failed
// by then.
Result<Json, ChainError> generate_proxy(ProxyProtocol protocol, const Json& service, const Json& line,
                                        std::string_view line_name) {
  auto service_extra_r = optional_object(service);
  if (!service_extra_r) return unexpected(std::move(service_extra_r).error());
  auto line_extra_r = optional_object(line);
  if (!line_extra_r) return unexpected(std::move(line_extra_r).error());
  // From here on sx is the service's extra object and lx the line's. Both references point to data
  // held by the two results above, which must stay in scope.
  const Json& sx = **service_extra_r;
  const Json& lx = **line_extra_r;

  const auto user_id = first_u64(service, {"user_id"});
  if (!user_id) return chain_fail("missing or invalid user_id");
  // Rejected before the switch, so the Auto case at its end merely completes the enumeration.
  if (protocol == ProxyProtocol::Auto) return chain_fail("Auto is a selector, not a concrete proxy protocol");

  Json e = Json::mapping();
  e.set("name", text(fmt::format("{} | {}", line_name, proxy_protocol_label(protocol))));
  switch (protocol) {
    case ProxyProtocol::Corvale: {
      e.set("type", text("http"));
      auto server = first_string(line, {"cv_host", "host"});
      if (!server) return missing("cv_host/host");
      // The service's extra object is asked first, and the line's own port is a fallback; the
      // other protocols read their port from the line.
      auto port = first_u64(sx, {"cv_port", "ap_port"});
      if (!port) port = first_u64(line, {"corvale_port"});
      if (!port) return missing("cv_port/ap_port/corvale_port");
      auto password = first_string(sx, {"sslpwd", "pac_name"});
      if (!password) return missing("sslpwd/pac_name");
      e.set("server", text(*server));
      e.set("port", Json::uinteger(*port));
      // The user id goes out as a number here, whereas the naive entry writes it as text.
      e.set("username", Json::uinteger(*user_id));
      e.set("password", text(*password));
      e.set("tls", Json::boolean(true));
      e.set("skip-cert-verify", Json::boolean(true));
      break;
    }
    case ProxyProtocol::Vless: {
      e.set("type", text("vless"));
      auto server = first_string(line, {"vless_host", "host"});
      if (!server) return missing("vless_host/host");
      auto port = first_u64(line, {"vless_port", "port"});
      if (!port) return missing("vless_port/port");
      auto uuid = first_string(sx, {"vless_id", "v2_id"});
      if (!uuid) return missing("vless_id/v2_id");
      e.set("server", text(*server));
      e.set("port", Json::uinteger(*port));
      e.set("uuid", text(*uuid));
      // These are optional: a field the line does not give is left out of the entry rather than
      // filled with a default.
      copy_fields(e, line,
                  {{"flow", "vless_flow"},
                   {"packet-encoding", "vless_packet_encoding"},
                   {"encryption", "vless_encryption"},
                   {"tls", "vless_tls"},
                   {"udp", "vless_udp"},
                   {"alpn", "vless_alpn"},
                   {"fingerprint", "vless_fingerprint"},
                   {"client-fingerprint", "vless_client_fingerprint"},
                   {"skip-cert-verify", "vless_skip_cert_verify"},
                   {"network", "vless_network"}});
      if (auto sni = first_string(line, {"vless_servername", "vless_sni"})) e.set("servername", text(*sni));
      // The key's presence decides, not its value: a null in the service's extra object is copied
      // and hides the options on the line.
      if (const Json* r = sx.find("vless_reality_opts")) {
        e.set("reality-opts", *r);
      } else if (const Json* lr = line.find("vless_reality_opts")) {
        e.set("reality-opts", *lr);
      }
      Json smux = Json::mapping();
      // Written in each case, so multiplexing is explicitly off unless the line clearly says yes.
      smux.set("enabled", Json::boolean(boolish(line.find("vless_smux_enabled")) == Boolish::Yes));
      e.set("smux", std::move(smux));
      break;
    }
    case ProxyProtocol::Trojan: {
      e.set("type", text("trojan"));
      auto server = first_string(line, {"tr_host", "host"});
      if (!server) return missing("tr_host/host");
      auto port = first_u64(line, {"tr_port", "corvale_port", "port"});
      if (!port) return missing("tr_port/port");
      auto password = first_string(sx, {"trojan_password", "pac_name"});
      if (!password) return missing("trojan_password/pac_name");
      e.set("server", text(*server));
      e.set("port", Json::uinteger(*port));
      // User id and shared password are joined by a colon: user 42 with password "abc" gives
      // "42:abc". Hysteria2 below joins them with an underscore, so the two formats must not be
      // swapped.
      e.set("password", text(fmt::format("{}:{}", *user_id, *password)));
      e.set("alpn", texts({"h2", "http/1.1"}));
      e.set("udp", Json::boolean(true));
      e.set("skip-cert-verify", Json::boolean(true));
      break;
    }
    case ProxyProtocol::Hysteria2: {
      e.set("type", text("hysteria2"));
      auto server = first_string(line, {"hy2_host", "host"});
      if (!server) return missing("hy2_host/host");
      auto port = first_u64(line, {"hy2_port", "corvale_port", "port"});
      if (!port) return missing("hy2_port/port");
      auto auth = required_string(sx, "hy2_auth");
      if (!auth) return unexpected(std::move(auth).error());
      e.set("server", text(*server));
      e.set("port", Json::uinteger(*port));
      // For user 42 and auth text "abc" this gives "42_abc".
      e.set("password", text(fmt::format("{}_{}", *user_id, *auth)));
      // Without an SNI of its own the entry uses the server's host name. The search repeats the
      // keys that found the server, so it finds at least that one.
      e.set("sni", text(first_string(line, {"hy2_sni", "hy2_host", "host"}).value_or(*server)));
      e.set("skip-cert-verify", Json::boolean(true));
      // Both bandwidth keys are present but null, so the entry states no speed; an override can
      // replace them.
      e.set("up", Json::null());
      e.set("down", Json::null());
      const Json* obfs = sx.find("hy2_obfs");
      e.set("obfs", obfs ? *obfs : Json::null());
      const Json* obfs_password = sx.find("hy2_obfs_password");
      e.set("obfs-password", obfs_password ? *obfs_password : Json::null());
      e.set("alpn", texts({"h3"}));
      // A port range for port hopping, added next to the single port when the line has one.
      copy_fields(e, line, {{"ports", "hy2_ports"}});
      break;
    }
    case ProxyProtocol::Tuic: {
      e.set("type", text("tuic"));
      auto server = first_string(line, {"tuic_host", "host"});
      if (!server) return missing("tuic_host/host");
      // There is no fallback to the line's general port, unlike most of the other protocols.
      auto port = first_u64(line, {"tuic_port"});
      if (!port) return chain_fail("missing or invalid tuic_port");
      e.set("server", text(*server));
      e.set("port", Json::uinteger(*port));
      // Copied as far as they are given, and none is required: TUIC version 5 uses uuid and
      // password, version 4 a token.
      copy_fields(e, sx, {{"uuid", "tuic_uuid"}, {"password", "tuic_password"}, {"token", "tuic_token"}});
      break;
    }
    case ProxyProtocol::Sudoku: {
      e.set("type", text("sudoku"));
      auto server = first_string(line, {"sudoku_host", "host"});
      if (!server) return missing("sudoku_host/host");
      auto port = first_u64(line, {"sudoku_port", "port"});
      if (!port) return missing("sudoku_port/port");
      auto key = required_string(sx, "sudoku_private_key");
      if (!key) return unexpected(std::move(key).error());
      e.set("server", text(*server));
      e.set("port", Json::uinteger(*port));
      e.set("key", text(*key));
      e.set("aead-method", text("chacha20-poly1305"));
      e.set("enable-pure-downlink", Json::boolean(false));
      break;
    }
    case ProxyProtocol::Naive: {
      e.set("type", text("naive"));
      const Json* given = lx.find("naive");
      // An absent or differently typed value becomes an empty mapping, so the lookups below need
      // no further checks and fall back to their defaults.
      const Json naive = given && given->is_mapping() ? *given : Json::mapping();
      auto server = first_string(line, {"naive_host", "host"});
      if (!server) return missing("naive_host/host");
      // The one protocol with a default port: a line that gives neither key gets 2083 instead of
      // an error.
      const auto port = first_u64(line, {"naive_port", "port"}).value_or(2083);
      auto password = first_string(sx, {"v2_id", "pac_name"});
      if (!password) return missing("v2_id/pac_name");
      e.set("server", text(*server));
      e.set("port", Json::uinteger(port));
      e.set("username", text(std::to_string(*user_id)));
      e.set("password", text(*password));
      // On unless clearly refused: an absent or unreadable value leaves TLS on, and the same holds
      // for UDP below. The smux switch of VLESS works the other way round.
      e.set("tls", Json::boolean(boolish(naive.find("tls")) != Boolish::No));
      e.set("udp", Json::boolean(boolish(naive.find("udp")) != Boolish::No));
      // Stays "auto" unless the line gives non-blank text; the given mode is trimmed but not
      // checked against a list.
      std::string udp_mode = "auto";
      if (const Json* m = naive.find("udp-mode"); m && m->is_string()) {
        const std::string_view t = trim_unicode_space(m->text());
        if (!t.empty()) udp_mode = std::string(t);
      }
      e.set("udp-mode", text(udp_mode));
      e.set("engine", text("chrome"));
      e.set("chrome-insecure-concurrency", Json::uinteger(16));
      copy_fields(e, naive,
                  {{"sni", "sni"},
                   {"client-fingerprint", "client_fingerprint"},
                   {"alpn", "alpn"},
                   {"skip-cert-verify", "skip_cert_verify"}});
      break;
    }
    case ProxyProtocol::Auto: break;
  }

  // The overrides: the line's, then the service's; neither renames the
  // entry or changes its type.
  const Json* name = e.find("name");
  const Json* type = e.find("type");
  if (name == nullptr) return chain_fail("proxy is missing name");
  if (type == nullptr) return chain_fail("proxy is missing type");
  // Copies, because the overrides may replace these two values or move the entry's storage, which
  // would leave the pointers dangling.
  const Json kept_name = *name;
  const Json kept_type = *type;
  const std::string_view key = proxy_protocol_arg_name(protocol);
  // The order sets the precedence: the service's object comes last and wins. With port 1 from the
  // line and port 2 from the service, the entry ends with 2.
  for (const Json* extra : {&lx, &sx}) {
    const Json* o = extra->find(key);
    if (o == nullptr) continue;
    // An explicit null is an error as well, since the check above lets just an absent key pass.
    if (!o->is_mapping()) return chain_fail(fmt::format("{} protocol override must be an object", key));
    // Replaces whole values without merging: an override for a nested mapping must hold all of its
    // fields. Names are used as written, so they have to be the engine's own.
    for (const auto& entry : o->entries()) e.set(entry.key.text(), entry.value);
  }
  // Groups and chains refer to proxies by name, so the generated one is put back after the
  // overrides.
  e.set("name", kept_name);
  e.set("type", kept_type);
  return e;
}

}  // namespace quarn::business
