#pragma once
// The selector store: the user's choices of group members (selector
// selections, fixed url-test members, preferred fallback members) kept
// across restarts in `selector-cache.json`, a JSON object mapping group
// names to member names.
//
// Writes are private and atomic: the snapshot goes to a fresh temporary file
// (mode 0600) in the store's directory, is flushed to disk and renamed over
// the store. Writers are serialised, and every snapshot carries a sequence
// number taken under the map's lock, so a save that lost the race to a newer
// one is skipped instead of overwriting it. `open`, `set` and `flush` do
// blocking file work; callers run them on the blocking pool. Runtime threads
// use `set_async`: its writes are made by one writer at a time on the
// blocking pool, each writing the newest map, so bursts of selections cost
// one or two writes and the file always ends with the latest choice. The
// runtime's shutdown waits for the pool's jobs, which flushes them; `open`
// first flushes the pending writes of any live store of the same file.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"

namespace quarn {

inline constexpr std::string_view kSelectorStoreLogTarget = "quarn_proxy::group::selector_store";
inline constexpr std::string_view kSelectorStoreFileName = "selector-cache.json";

class SelectorStore : public std::enable_shared_from_this<SelectorStore> {
 public:
  using Map = std::unordered_map<std::string, std::string>;

  // Reads the file; a missing file gives an empty store silently, an
  // unreadable or malformed one an empty store and a warning. Never fails.
  static std::shared_ptr<SelectorStore> open(std::filesystem::path path);

  std::optional<std::string> get(std::string_view group) const;
  // Records a selection and rewrites the file unless the entry already holds
  // this member. Persist failures are logged; the in-memory entry stays.
  void set(std::string_view group, std::string_view member);
  // Records a selection; the file is rewritten on the blocking pool.
  void set_async(std::string_view group, std::string_view member);
  // Waits until every selection recorded so far is written (or its write
  // has failed and been logged).
  void flush();

  const std::filesystem::path& path() const noexcept { return path_; }
  Map entries() const;

 private:
  explicit SelectorStore(std::filesystem::path path) : path_(std::move(path)) {}
  // Records the entry; false when it already holds this member.
  bool record(std::string_view group, std::string_view member);
  // Writes `snapshot` unless a newer one was written already.
  void persist(const Map& snapshot, std::uint64_t sequence);
  // The background writer: writes the newest map until no newer one is
  // recorded.
  void write_pending();

  std::filesystem::path path_;
  mutable std::mutex lock_;
  Map entries_;
  std::uint64_t sequence_ = 0;  // under lock_
  std::uint64_t queued_ = 0;    // under lock_: the newest sequence a background write took
  bool writing_ = false;        // under lock_: a background writer is queued or running
  std::condition_variable idle_;
  std::mutex write_lock_;
  std::uint64_t written_ = 0;  // under write_lock_
};

// The file's written form: pretty-printed, two-space indent, "{}" when empty.
std::string serialize_selector_map(const SelectorStore::Map& map);
// A JSON object whose values are all strings (a repeated key keeps its last
// value); the error is the parser's message.
Result<SelectorStore::Map, std::string> parse_selector_map(std::string_view text);

}  // namespace quarn
