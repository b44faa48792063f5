#include "app/config_source.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml.h>

#include <cerrno>
#include <cstdint>

#include "common/blocking.h"
#include "common/io_error.h"
#include "common/unicode.h"

namespace quarn {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";


// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto fault = check_utf8(s);
    if (!fault) {
      out += s;
      break;
    }
    out += s.substr(0, fault->valid_up_to);
    out += kReplacement;
    std::size_t skip = fault->error_len ? *fault->error_len : s.size() - fault->valid_up_to;
    s.remove_prefix(fault->valid_up_to + skip);
  }
  return out;
}

// Reads the whole of an open descriptor.
Result<std::string, IoError> read_all(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::last_os_error());
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::string, IoError> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(IoError::last_os_error());
  auto r = read_all(fd);
  ::close(fd);
  return r;
}

// A plain function (not a coroutine) builds the blocking task, so that the
// closure is created outside any coroutine frame.
Task<Result<std::string, IoError>> read_file_blocking(std::string path) {
  return run_blocking([p = std::move(path)] { return read_file(p); });
}

std::string mark_text(const yaml_mark_t& m) {
  return "line " + std::to_string(m.line + 1) + " column " + std::to_string(m.column + 1);
}

bool is_null_scalar(const yaml_node_t& n) {
  if (n.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return false;
  std::string_view v(reinterpret_cast<const char*>(n.data.scalar.value), n.data.scalar.length);
  return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
}

// Owns one parser and the documents it loads.
class YamlReader {
 public:
  explicit YamlReader(std::string_view text) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_) {
      // libyaml refuses a null pointer even for no input.
      static const unsigned char kNoInput = 0;
      yaml_parser_set_input_string(&parser_, text.empty() ? &kNoInput : reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
    }
  }
  ~YamlReader() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  YamlReader(const YamlReader&) = delete;
  YamlReader& operator=(const YamlReader&) = delete;

  bool initialized() const noexcept { return ok_; }
  yaml_parser_t& parser() noexcept { return parser_; }

  // The parser's fault: "did not find expected key at line 3 column 1
  // (while parsing a block mapping at line 1 column 1)".
  std::string fault() const {
    std::string out = parser_.problem != nullptr ? parser_.problem : "malformed document";
    if (parser_.error != YAML_MEMORY_ERROR) out += " at " + mark_text(parser_.problem_mark);
    if (parser_.context != nullptr) {
      out += std::string(" (") + parser_.context + " at " + mark_text(parser_.context_mark) + ")";
    }
    return out;
  }

 private:
  yaml_parser_t parser_{};
  bool ok_ = false;
};

class YamlDocument {
 public:
  YamlDocument() = default;
  ~YamlDocument() {
    if (loaded_) yaml_document_delete(&doc_);
  }
  YamlDocument(const YamlDocument&) = delete;
  YamlDocument& operator=(const YamlDocument&) = delete;

  bool load(yaml_parser_t& parser) {
    loaded_ = yaml_parser_load(&parser, &doc_) != 0;
    return loaded_;
  }
  yaml_document_t& get() noexcept { return doc_; }
  yaml_node_t* root() noexcept { return yaml_document_get_root_node(&doc_); }

 private:
  yaml_document_t doc_{};
  bool loaded_ = false;
};

}  // namespace


std::string form_config_path(std::string_view config, const std::optional<std::string>& directory) {
  if (!directory || (!config.empty() && config[0] == '/')) return std::string(config);
  std::string joined = *directory;
  if (config.empty()) {
    // Joining an empty component keeps the directory and adds a separator.
    if (!joined.empty() && joined.back() != '/') joined.push_back('/');
  } else {
    if (!joined.empty() && joined.back() != '/') joined.push_back('/');
    joined += config;
  }
  return utf8_lossy(joined);
}

Result<std::string, ChainError> read_config_content(std::string_view value) {
  return read_config_content(value, STDIN_FILENO);
}

Result<std::string, ChainError> read_config_content(std::string_view value, int stdin_fd) {
  if (value == "-") {
    auto text = read_all(stdin_fd);
    if (!text) return unexpected(ChainError("failed to read configuration from stdin: " + text.error().to_string()));
    if (auto fault = check_utf8(*text)) {
      return unexpected(ChainError("failed to read configuration from stdin: stream did not contain valid UTF-8: " +
                                   fault->to_string()));
    }
    return std::move(*text);
  }
  auto decoded = decode_base64_strict(value);
  if (!decoded) {
    return unexpected(ChainError("invalid base64 configuration supplied via -c: " + decoded.error()));
  }
  if (auto fault = check_utf8(*decoded)) {
    return unexpected(ChainError("configuration decoded from -c is not valid UTF-8: " + fault->to_string()));
  }
  return std::move(*decoded);
}

Result<LoadedConfig, ChainError> check_config_text(std::string path, std::string text, bool from_content) {
  const std::string origin = from_content ? std::string("-c input") : "config file " + path;
  LoadedConfig out;
  out.log_level = "info";

  YamlReader reader(text);
  if (!reader.initialized()) return unexpected(ChainError("failed to set up the YAML parser for " + origin));
  {
    YamlDocument doc;
    if (!doc.load(reader.parser())) return unexpected(ChainError(origin + " is not valid YAML: " + reader.fault()));
    yaml_node_t* root = doc.root();
    if (root != nullptr && root->type == YAML_MAPPING_NODE) {
      for (yaml_node_pair_t* p = root->data.mapping.pairs.start; p < root->data.mapping.pairs.top; ++p) {
        yaml_node_t* key = yaml_document_get_node(&doc.get(), p->key);
        yaml_node_t* val = yaml_document_get_node(&doc.get(), p->value);
        if (key == nullptr || val == nullptr || key->type != YAML_SCALAR_NODE) continue;
        std::string_view k(reinterpret_cast<const char*>(key->data.scalar.value), key->data.scalar.length);
        if (k != "log-level") continue;
        if (val->type != YAML_SCALAR_NODE) {
          return unexpected(ChainError(origin + ": log-level must be a string (" + mark_text(val->start_mark) + ")"));
        }
        if (!is_null_scalar(*val)) {
          out.log_level.assign(reinterpret_cast<const char*>(val->data.scalar.value), val->data.scalar.length);
        }
      }
    }
    // A document that is not a mapping is left to the configuration reader,
    // whose error ("invalid type: sequence, expected struct RawConfig" with
    // the position) is the same for a run and for -t.
  }
  {
    // Exactly one document: the stream must end here.
    YamlDocument next;
    if (!next.load(reader.parser())) return unexpected(ChainError(origin + " is not valid YAML: " + reader.fault()));
    if (yaml_node_t* second = next.root()) {
      return unexpected(
          ChainError(origin + " holds more than one YAML document (the second starts at " + mark_text(second->start_mark) + ")"));
    }
  }
  out.path = std::move(path);
  out.text = std::move(text);
  out.from_content = from_content;
  return out;
}

Task<Result<LoadedConfig, ChainError>> load_requested_config(std::string path, std::optional<std::string> content) {
  if (content) co_return check_config_text(std::move(path), std::move(*content), true);

  auto bytes = co_await read_file_blocking(path);
  if (!bytes) {
    co_return unexpected(ChainError("failed to read config file " + path + ": " + bytes.error().to_string()));
  }
  std::string text = std::move(*bytes);
  if (auto fault = check_utf8(text)) {
    co_return unexpected(ChainError("config file " + path + " is not valid UTF-8 at byte " +
                                    std::to_string(fault->valid_up_to) + ": " + fault->to_string() +
                                    ". Re-save the file with UTF-8 encoding."));
  }
  if (text.starts_with(kBom)) text.erase(0, kBom.size());
  co_return check_config_text(std::move(path), std::move(text), false);
}

}  // namespace quarn
