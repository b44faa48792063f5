#pragma once
// Where the configuration comes from: a file (-f, relative to -d), base64
// text given with -c, or standard input with "-c -".

#include <optional>
#include <string>
#include <string_view>

#include "common/async.h"
#include "common/base64.h"
#include "common/result.h"
#include "common/text.h"
#include "config/yaml_doc.h"

namespace quarn {


// The configuration path: `config` unchanged without a directory or when it
// is absolute; otherwise the directory joined with it (with a "/" between
// them unless the directory ends with one), invalid UTF-8 replaced by U+FFFD.
std::string form_config_path(std::string_view config, const std::optional<std::string>& directory);

// The text of the -c value: standard input when the value is "-", otherwise
// the value decoded from base64. The text must be UTF-8.
Result<std::string, ChainError> read_config_content(std::string_view value);
// The same with standard input read from `stdin_fd`.
Result<std::string, ChainError> read_config_content(std::string_view value, int stdin_fd);

// The configuration as loaded at start-up. Today it carries the checked
// document text and the one value the run needs from it; the configuration
// build replaces it with the built configuration.
struct LoadedConfig {
  std::string path;       // the configuration path (also when the text came from -c)
  std::string text;       // the document, without a byte-order mark
  std::string log_level;  // the top-level `log-level`, "info" when absent
  bool from_content = false;
  yaml::Node parsed;      // the text as yaml::parse read it, for the configuration reader
};

// Loads the configuration: `content` when present (the file is then not
// read), otherwise the file at `path`, read on the blocking pool. A leading
// UTF-8 byte-order mark of the file is skipped; the text must be UTF-8 and
// hold exactly one well-formed YAML document. Errors name the file (or
// "-c input") and, for YAML faults, the line and column. Whether the
// document is a mapping is the configuration reader's check.
Task<Result<LoadedConfig, ChainError>> load_requested_config(std::string path, std::optional<std::string> content);

// The synchronous part of load_requested_config, for text already in memory:
// checks the document and reads its log level. `origin` names the source in
// errors.
Result<LoadedConfig, ChainError> check_config_text(std::string path, std::string text, bool from_content);

}  // namespace quarn
