#pragma once
// Readers shared by the proxy builders: how keys of a proxy entry are read,
// the port reader, the stream-transport option readers (`ws-opts`,
// `http-opts`, `xhttp-opts`) and the TLS readers (certificate pin,
// `reality-opts`). Every reader returns a value or the error text that ends
// the entry's build; the caller's label opens each message.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "config/raw_config.h"
#include "config/yaml_doc.h"
#include "transport/tls_config.h"
#include "transport/http_disguise.h"
#include "transport/transport.h"
#include "transport/xhttp.h"

namespace quarn::config {

template <class T>
using ParseResult = Result<T, std::string>;

// The failure of a reader or builder, for `return err(...)`.
inline Unexpected<std::string> err(std::string text) { return {std::move(text)}; }

// Log target of the proxy parser.
inline constexpr std::string_view kProxyParserTarget = "quarn_config::proxy_parser";

// ---- Key reading -------------------------------------------------------------

// The value under `key`, or nullptr.
const yaml::Node* entry_value(const ProxyEntry& entry, std::string_view key);
// Kinds as the builders test them. "Through tags": a tag on the value is not
// looked at; the *_untagged forms count a tagged value as the wrong kind.
bool is_text(const yaml::Node* n) noexcept;
bool is_text_untagged(const yaml::Node* n) noexcept;
bool is_uint(const yaml::Node* n) noexcept;  // a non-negative integer
bool is_boolean(const yaml::Node* n) noexcept;

// `port`: a non-negative integer 1..65535.
ParseResult<std::uint16_t> required_port(const ProxyEntry& entry, std::string_view label);

// An entry from a mapping node: its string keys (tags looked through) with
// their values; a later repeated key wins. Nothing for a non-mapping.
std::optional<ProxyEntry> proxy_entry_from_node(const yaml::Node& node);

// Makes "smux" an alias of "mux" in the VLESS entries of a proxy list.
void normalize_vless_mux_aliases(yaml::Node& proxies);

// ---- Stream transports -------------------------------------------------------

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// WebSocket (or HTTP upgrade) settings from `ws-opts`.
struct WsSettings {
  std::string path = "/";
  std::string host;
  HeaderPairs headers;
  std::size_t max_early_data = 0;
  std::optional<std::string> early_data_header;
  bool http_upgrade = false;  // `v2ray-http-upgrade: true`
};
inline constexpr std::size_t kMaxWsEarlyData = 2048;
ParseResult<WsSettings> read_ws_settings(std::string_view label, std::string_view server, const ProxyEntry& entry);
// Appends the layer `ws-opts` asks for to `chain`: HTTP upgrade with
// `v2ray-http-upgrade: true`, else WebSocket. A refusal of the layer is
// "<label>: <reason>" and leaves the chain as it was.
ParseResult<void> push_ws_or_http_upgrade_layer(std::string_view label, std::string_view server,
                                                const ProxyEntry& entry, transport::TransportChain& chain);

// `h2-opts`: the path ("/" when absent) and the authorities (the server
// when `host` is absent; the strings of a `host` sequence, which may be
// none: the caller refuses that with its own text).
struct H2Settings {
  std::string path = "/";
  std::vector<std::string> hosts;
};
H2Settings read_h2_settings(const ProxyEntry& entry, std::string_view server);
// `grpc-opts.grpc-service-name`, "GunService" when absent.
std::string read_grpc_service_name(const ProxyEntry& entry);

// HTTP/1.1 header-obfuscation settings from `http-opts`.
using HttpLayerSettings = transport::HttpConfig;
ParseResult<std::shared_ptr<const HttpLayerSettings>> parse_v2ray_http_layer(std::string_view label,
                                                                             std::string_view server,
                                                                             const ProxyEntry& entry);

// XHTTP settings from `xhttp-opts`, as the layer takes them.
using XhttpMode = transport::XhttpMode;
using XhttpRange = transport::XhttpRange;
using XhttpConfig = transport::XhttpConfig;
ParseResult<XhttpConfig> parse_xhttp_config(std::string_view label, std::string_view host, const ProxyEntry& entry,
                                            bool uses_reality);
// "N" or "A-B" (trimmed, unsigned 32-bit parts, A <= B).
Result<XhttpRange, std::string> parse_xhttp_range_text(std::string_view text);

// ---- TLS ---------------------------------------------------------------------

// How one protocol reads the TLS keys of its entries (`tls`, the server-name
// key, `alpn`, `skip-cert-verify`, `fingerprint`, `client-fingerprint`,
// `certificate`/`private-key`, `ech-opts`, `reality-opts`). Every builder
// reads them through `read_tls_keys` with its own rules.
struct TlsKeyRules {
  // Opens every message ("http", "trojan[name]").
  std::string_view label;
  // Strict: a present, non-null `tls`, `skip-cert-verify` or server-name
  // value of the wrong kind is an error ("<label>: 'tls' must be a boolean",
  // "<label>: 'sni' must be a string", "<label>: 'sni' must not be empty").
  // Lenient: such a value counts as absent (as does an empty server name).
  bool strict = false;
  // Whether the entry's `tls` switches TLS on; false for protocols that
  // always run over TLS (the key is then not read).
  bool tls_key = true;
  // The key of the TLS server name ("sni", "servername"); empty: always the
  // server.
  std::string_view server_name_key = "sni";
  // Read `alpn` (a list; items that are not strings are skipped).
  bool alpn = false;
  // The ALPN list when `alpn` gives none.
  std::vector<std::string> default_alpn{};
  enum class Fingerprint : std::uint8_t {
    Ignored,
    // `fingerprint` is a SHA-256 certificate pin; it requires TLS
    // ("<label>: 'fingerprint' requires tls: true").
    CertificatePin,
    // `client-fingerprint` names the browser ClientHello; when the key is
    // absent, `fingerprint` does. A present non-text value names none.
    Browser,
    // `client-fingerprint` alone names the browser ClientHello.
    Client,
  };
  Fingerprint fingerprint = Fingerprint::Ignored;
  // Read `reality-opts`.
  bool reality = false;
  // Read `ech-opts` (see read_ech_opts).
  bool ech = false;
  // Client certificates are not offered by any outbound. When set, the
  // presence of `certificate` or `private-key` (any value) is refused with
  // this text, given the label and the key.
  std::string (*refuse_client_certificate)(std::string_view label, std::string_view key) = nullptr;
  // How a lenient server name is taken.
  enum class ServerNameText : std::uint8_t {
    NonEmpty,   // a string; an empty one counts as absent
    AsWritten,  // a string, the empty one too
    Trimmed,    // a string trimmed of blanks; an empty one then counts as absent
  };
  ServerNameText server_name_text = ServerNameText::NonEmpty;
  // How `alpn` is written, when it is read.
  enum class AlpnSyntax : std::uint8_t {
    // A sequence; items that are not strings are skipped, and any other
    // value gives no list.
    Lenient,
    // A sequence of non-empty strings ("<label>: alpn must be a string
    // list", "<label>: alpn entries must be non-empty strings").
    List,
    // As List, or one string for a one-entry list ("<label>: alpn must be a
    // string or string list", "<label>: alpn must not contain an empty
    // value").
    StringOrList,
  };
  AlpnSyntax alpn_syntax = AlpnSyntax::Lenient;
};

// What read_tls_settings finds: whether the entry switches TLS on, and the
// settings it gives for when it does.
struct TlsKeys {
  bool enabled = true;
  transport::TlsConfig config;
  // The server name came from the entry's server-name key, not the server.
  bool server_name_given = false;
};

// The TLS settings of an entry, read whether TLS is on or off. `server` is
// the entry's server, the default server name.
ParseResult<TlsKeys> read_tls_settings(const ProxyEntry& entry, std::string_view server, const TlsKeyRules& rules);

// The TLS settings of an entry, or nothing when TLS is off. The certificate
// pin and the client fingerprint stay unused when TLS is off.
ParseResult<std::optional<transport::TlsConfig>> read_tls_keys(const ProxyEntry& entry, std::string_view server,
                                                               const TlsKeyRules& rules);

// `ech-opts`: a mapping whose `enable` is the boolean true and whose
// `config` is a string gives the ECH configuration list (standard base64,
// padded); "<label>: ech-opts.config base64 decode: <reason>" when it does
// not decode. Anything else gives no ECH, but with `requires_config` an
// enabled mapping without a string `config` is refused ("<label>:
// ech-opts.enable=true requires config after DNS ECH resolution").
ParseResult<std::optional<std::vector<std::uint8_t>>> read_ech_opts(std::string_view label, const ProxyEntry& entry,
                                                                    bool requires_config = false);

// The entry's "client-fingerprint" when it is a string (the one key the
// caller reads, `key`). Any other value asks for no fingerprint, as a
// missing key does; since that is most often an unquoted word YAML read as
// a number (client-fingerprint: 360), it is warned once, naming the dotted
// key and the value.
std::optional<std::string> client_fingerprint_text(const ProxyEntry& entry, std::string_view key = "client-fingerprint");

using CertificatePin = std::array<std::uint8_t, 32>;
// `fingerprint` as a SHA-256 certificate pin; `value` is nullptr when absent.
ParseResult<std::optional<CertificatePin>> parse_certificate_fingerprint(std::string_view label,
                                                                         const yaml::Node* value);

ParseResult<std::optional<transport::RealityConfig>> parse_reality_opts(std::string_view label,
                                                                        const ProxyEntry& entry);
// A REALITY short ID: at most 16 hex digits, an even number of them, as
// 8 bytes padded with zeros ("<label>: invalid REALITY short ID").
ParseResult<std::array<std::uint8_t, 8>> parse_reality_short_id(std::string_view label, std::string_view text);
// The spider (`spider-x`, ranges), REALITY engine and client-version keys
// of a `reality-opts` mapping, stored into `cfg`.
ParseResult<void> read_reality_handshake_keys(std::string_view label, const yaml::Node& reality,
                                              transport::RealityConfig& cfg);
struct SpiderSettings {
  std::string path = "/";
  std::array<std::uint64_t, 10> ranges{};
};
ParseResult<SpiderSettings> parse_reality_spider(std::string_view label, const yaml::Node& reality);
ParseResult<transport::RealityEngine> parse_reality_engine(std::string_view label, const yaml::Node& reality);
ParseResult<std::uint32_t> parse_reality_client_version(std::string_view label, const yaml::Node& reality);
ParseResult<std::optional<std::vector<std::uint8_t>>> parse_reality_mldsa65_verify(std::string_view label,
                                                                                   const yaml::Node& reality);

}  // namespace quarn::config
