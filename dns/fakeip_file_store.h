#pragma once
// The persisted fake-IP store: the same bounded maps as the memory store,
// plus the pool's cursor, written as a JSON snapshot so that addresses
// handed out before a restart or a rebuild map to the same hosts after it.
//
// The snapshot is loaded when the store is opened (on the blocking pool)
// and written back by a background task about one second after a change;
// a burst of changes costs one write. Dropping the store with unsaved
// changes writes them at once on the dropping thread.
//
// The file is private to the user: it is created with mode 0600, missing
// parent directories with 0700, and it is replaced atomically (a temporary
// file in the same directory, synced, then renamed over the snapshot). Every
// write carries a generation number and a write never replaces a newer
// snapshot, so the final write at drop cannot be overtaken by an older one
// still queued on the blocking pool.
//
// Snapshot text: {"entries":{"host":"address",...},"offset":"address"|null,
// "cycle":bool}. Reading also accepts white space, keys in any order, extra
// keys, a missing "offset", and the three-element array form
// [entries, offset, cycle].

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/async.h"
#include "common/io_error.h"
#include "common/net.h"
#include "common/result.h"
#include "dns/fakeip.h"

namespace quarn::dns::fakeip {

struct PersistedSnapshot {
  std::map<std::string, IpAddr> entries;
  std::optional<IpAddr> offset;
  bool cycle = false;

  friend bool operator==(const PersistedSnapshot&, const PersistedSnapshot&) = default;
};

// The compact JSON text of a snapshot.
std::string serialize_snapshot(const PersistedSnapshot& snapshot);
// Reads a snapshot text; the error names what is wrong.
Result<PersistedSnapshot, std::string> parse_snapshot(std::string_view text);

// "<path without extension>.json.tmp": the file a write goes through.
std::string snapshot_temp_path(std::string_view path);

class FileStore final : public Store {
 public:
  // Opens the store over the snapshot file: reads it on the blocking pool
  // (a missing file is a fresh start; an unreadable or corrupt one a fresh
  // start with a warning) and starts the writer task on the current
  // executor. Fails only when the loading task itself fails.
  static Task<Result<std::shared_ptr<FileStore>, IoError>> open_async(std::string path);

  // Reads the snapshot file as open_async does, synchronously.
  static PersistedSnapshot load_snapshot(const std::string& path);

  ~FileStore() override;
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  std::optional<IpAddr> get_by_host(std::string_view host) override;
  std::optional<std::string> get_by_ip(const IpAddr& ip) override;
  void put(std::string_view host, const IpAddr& ip) override;
  void del_by_ip(const IpAddr& ip) override;
  bool exists(const IpAddr& ip) override;
  void flush() override;
  void put_state(const IpAddr& cursor, bool cycled) override;
  std::optional<std::pair<IpAddr, bool>> get_state() override;
  bool persists_state() const override { return true; }
  std::size_t retain(const std::function<bool(const IpAddr&)>& keep) override;

  const std::string& path() const noexcept;
  // A copy of what the next write would hold.
  PersistedSnapshot serialise() const;

  struct Shared;  // state shared with the writer task

 private:
  explicit FileStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void mark_dirty();

  std::shared_ptr<Shared> shared_;
};

}  // namespace quarn::dns::fakeip
