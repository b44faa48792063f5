#pragma once
// Saving the configuration document to its file.
//
// The file is replaced atomically: the new text goes to a temporary file in
// the same directory (created readable and writable by the owner only) and
// is flushed to the disk; the previous file is kept as "<path>.bak" (a hard
// link, or a copy where links are not possible) before the temporary file
// is renamed over the path. At no moment is the configuration file missing.
// Saves in one process are serialised.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/async.h"
#include "common/result.h"
#include "config/raw_config.h"

namespace quarn::config {

struct SaveError {
  // The step that failed.
  enum class Step : std::uint8_t { Serialize, CreateTemp, Write, Sync, Rename };
  Step step = Step::Serialize;
  // The YAML writer's or the file system's error text, without context.
  std::string text;

  std::string to_string() const { return text; }
};

// Writes `text` to `path` by the steps above and logs "Config saved to
// <path>" (target quarn_config). Blocking; a symbolic link at `path` is
// followed and its target replaced.
Result<void, SaveError> write_config_file(const std::string& path, std::string_view text);

// Serialises the document, checks that the text loads again as a
// configuration file (else a Serialize error and no file is touched) and
// writes it with `write_config_file`. Blocking.
Result<void, SaveError> save_raw_config(const std::string& path, const RawConfig& doc);

// The same from a coroutine. Await it at once: the document is serialised
// when the coroutine starts, before its first suspension, so `doc` must
// live until then (not longer); the file work then runs on the blocking
// pool and, once started, completes even if the awaiting coroutine is
// cancelled.
Task<Result<void, SaveError>> save_raw_config_async(std::string path, const RawConfig& doc);

}  // namespace quarn::config
