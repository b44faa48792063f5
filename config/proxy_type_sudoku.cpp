// `type: sudoku`: the Sudoku outbound. Flat keys first; a nested `httpmask`
// mapping then overrides the mask settings. The checks that need the
// protocol (key, padding range, table type, path root, multiplex word) are
// the adapter's.

#include "config/proxy_types.h"

#include <fmt/format.h>

#include "common/text.h"
#include "common/unicode.h"
#include "proxy/sudoku/adapter.h"

namespace quarn::config {
namespace {

using yaml::Node;
using sudoku::SudokuOptions;

std::string strip_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

ParseResult<std::uint8_t> read_percent(const ProxyEntry& entry, std::string_view label, std::string_view key,
                                       std::uint8_t fallback) {
  const Node* n = entry_value(entry, key);
  if (!n) return fallback;
  if (n->is_int()) {
    if (auto v = n->as_i64(); v && *v >= 0 && *v <= 100) return static_cast<std::uint8_t>(*v);
  }
  return err(fmt::format("{}: {} must be an integer from 0 to 100", label, key));
}

ParseResult<std::vector<std::string>> parse_sudoku_custom_tables(const std::string& name, const Node* value) {
  std::vector<std::string> out;
  if (!value) return out;
  if (!value->is_sequence()) return err(fmt::format("sudoku[{}]: custom-tables must be a string sequence", name));
  for (const Node& item : value->items()) {
    if (!item.is_string() || trim_unicode_space(item.text()).empty()) {
      return err(fmt::format("sudoku[{}]: custom-tables entries must be non-empty strings", name));
    }
    out.push_back(item.text());
  }
  return out;
}

AdapterResult parse_sudoku(const std::string& name, const ProxyEntry& entry) {
  const std::string label = fmt::format("sudoku[{}]", name);
  const Node* server = entry_value(entry, "server");
  if (!is_text(server)) return err(label + ": missing server");
  auto port = required_port(entry, label);
  if (!port) return err(port.error());
  const Node* key = entry_value(entry, "key");
  if (!is_text(key)) return err(label + ": missing key");

  SudokuOptions o;
  auto text_or = [&](std::string_view k, std::string fallback) {
    const Node* n = entry_value(entry, k);
    return is_text(n) ? n->text() : fallback;
  };
  auto bool_or = [&](std::string_view k, bool fallback) {
    const Node* n = entry_value(entry, k);
    return is_boolean(n) ? *n->as_bool() : fallback;
  };
  const std::string aead = text_or("aead-method", "chacha20-poly1305");
  const std::string method = ascii_lower(trim_unicode_space(aead));
  if (method == "chacha20-poly1305" || method.empty()) {
    o.aead_method = sudoku::AeadMethod::ChaCha20Poly1305;
  } else if (method == "aes-128-gcm") {
    o.aead_method = sudoku::AeadMethod::Aes128Gcm;
  } else if (method == "none") {
    o.aead_method = sudoku::AeadMethod::None;
  } else {
    return err(fmt::format("{}: Config error: sudoku aead-method must be chacha20-poly1305, aes-128-gcm, or none; got '{}'",
                           label, aead));
  }
  auto lo = read_percent(entry, label, "padding-min", 10);
  if (!lo) return err(lo.error());
  auto hi = read_percent(entry, label, "padding-max", 30);
  if (!hi) return err(hi.error());
  o.padding_min = *lo;
  o.padding_max = *hi;
  o.table_type = text_or("table-type", "prefer_entropy");
  o.enable_pure_downlink = bool_or("enable-pure-downlink", true);
  o.http_mask = bool_or("http-mask", true);
  auto mode = sudoku::parse_http_mask_mode(text_or("http-mask-mode", "legacy"));
  if (!mode) return err(fmt::format("{}: {}", label, mode.error().to_string()));
  o.http_mask_mode = *mode;
  o.http_mask_tls = bool_or("http-mask-tls", false);
  o.http_mask_host = text_or("http-mask-host", "");
  o.path_root = strip_slashes(text_or("path-root", ""));
  o.http_mask_multiplex = ascii_lower(text_or("http-mask-multiplex", "off"));
  o.custom_table = text_or("custom-table", "");
  auto tables = parse_sudoku_custom_tables(name, entry_value(entry, "custom-tables"));
  if (!tables) return err(tables.error());
  o.custom_tables = std::move(*tables);

  if (const Node* mask = entry_value(entry, "httpmask")) {
    if (!mask->is_mapping()) return err(label + ": httpmask must be a mapping");
    if (const Node* n = mask->find("disable")) {
      if (!n->is_bool()) return err(label + ": httpmask.disable must be boolean");
      o.http_mask = !*n->as_bool();
    }
    if (const Node* n = mask->find("mode")) {
      if (!n->is_string()) return err(label + ": httpmask.mode must be a string");
      auto m = sudoku::parse_http_mask_mode(n->text());
      if (!m) return err(fmt::format("{}: {}", label, m.error().to_string()));
      o.http_mask_mode = *m;
    }
    if (const Node* n = mask->find("tls")) {
      if (!n->is_bool()) return err(label + ": httpmask.tls must be boolean");
      o.http_mask_tls = *n->as_bool();
    }
    if (const Node* n = mask->find("host")) {
      if (!n->is_string()) return err(label + ": httpmask.host must be a string");
      o.http_mask_host = n->text();
    }
    if (const Node* n = mask->find("path-root")) {
      if (!n->is_string()) return err(label + ": httpmask.path-root must be a string");
      o.path_root = strip_slashes(n->text());
    }
    if (const Node* n = mask->find("multiplex")) {
      if (!n->is_string()) return err(label + ": httpmask.multiplex must be a string");
      o.http_mask_multiplex = ascii_lower(n->text());
    }
  }
  auto adapter = sudoku::SudokuAdapter::create(name, server->text(), *port, key->text(), std::move(o));
  if (!adapter) return err(fmt::format("{}: {}", label, adapter.error().to_string()));
  return std::shared_ptr<ProxyAdapter>(std::move(*adapter));
}

}  // namespace

void register_sudoku_proxy_type(ProxyTypeRegistry& registry) {
  registry.add({"sudoku", AdapterType::Sudoku, {.udp = true, .udp_over_stream = true}, &parse_sudoku});
}

}  // namespace quarn::config
