#include "app/config_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/blocking.h"
#include "common/io_error.h"
#include "common/unicode.h"
#include "config/yaml_doc.h"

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
  // A regular file is read straight into a text of its size.
  struct stat st {};
  std::string out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        auto e = IoError::last_os_error();
        ::close(fd);
        return unexpected(std::move(e));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    if (got < static_cast<std::size_t>(st.st_size)) {
      ::close(fd);
      return out;
    }
  }
  // Whatever is left (the file grew, or it is not a regular file).
  auto rest = read_all(fd);
  ::close(fd);
  if (!rest) return rest;
  if (out.empty()) return rest;
  out += *rest;
  return out;
}

// A plain function (not a coroutine) builds the blocking task, so that the
// closure is created outside any coroutine frame.
Task<Result<std::string, IoError>> read_file_blocking(std::string path) {
  return run_blocking([p = std::move(path)] { return read_file(p); });
}

std::string mark_text(const yaml::Mark& m) {
  return "line " + std::to_string(m.line) + " column " + std::to_string(m.column);
}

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

  // The configuration reader applies its nesting limit while it reads, so
  // any text is refused or read in time linear in its size.
  auto root = yaml::parse(text);
  if (!root) {
    const yaml::ParseError& e = root.error();
    if (e.message == yaml::kSecondDocumentMessage) {
      return unexpected(ChainError(origin + " holds more than one YAML document (the second starts at " +
                                   mark_text(e.mark) + ")"));
    }
    return unexpected(ChainError(origin + " is not valid YAML: " + e.to_string()));
  }
  // A document that is not a mapping is left to the configuration reader,
  // whose error ("invalid type: sequence, expected struct RawConfig" with
  // the position) is the same for a run and for -t.
  if (root->is_mapping()) {
    for (const yaml::Entry& e : root->entries()) {
      if (!e.key.is_string() || e.key.text() != "log-level") continue;
      if (!e.value.is_scalar() && !e.value.is_null()) {
        return unexpected(ChainError(origin + ": log-level must be a string (" + mark_text(e.value.mark()) + ")"));
      }
      out.log_level = e.value.is_null() ? "info" : e.value.text();
    }
  }
  out.parsed = std::move(*root);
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
