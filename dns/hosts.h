#pragma once
// Hosts tables: the configured `hosts` map and a snapshot of the system hosts
// file, kept current by a periodic refresh task. A lookup asks the configured
// table first (when enabled), then the system snapshot.
//
// A hosts table is a DomainTrie of address lists. In a table parsed from a
// hosts file every prefixed name is the trie pattern it spells ("+.", "*."
// and "." cover only names below their base), lists keep first-seen order
// without duplicates. The configured table files "*." names as "+." and adds
// the base name of every "+." name as an exact entry, so a configured
// wildcard answers its base name too.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/async.h"
#include "common/io_error.h"
#include "common/net.h"
#include "common/result.h"
#include "common/tuning.h"
#include "config/raw_dns.h"
#include "trie/domain_trie.h"

namespace quarn::dns {

using HostsTable = DomainTrie<std::vector<IpAddr>>;

inline constexpr std::string_view kSystemHostsPath = "/etc/hosts";

// Parses hosts-file text. Never fails: lines without a valid address are
// skipped silently; text without a usable line gives an empty table.
HostsTable parse_hosts_content(std::string_view text);

// A file's modification time since the epoch.
struct FileTime {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const FileTime&, const FileTime&) = default;
};

// One successful read of a hosts file.
struct HostsFile {
  std::string content;              // raw bytes
  std::optional<FileTime> modified;  // absent when the platform reports none
  HostsTable table;
};

// Reads the file's metadata and bytes on the blocking pool, decodes the bytes
// as UTF-8 (invalid sequences become U+FFFD) and parses them. A blocking job
// that cannot complete gives the error "background task failed".
Task<Result<HostsFile, IoError>> read_hosts_file(std::string path);

// Builds the configured table from the top-level `hosts` map (absent: an
// empty table). A list without addresses is skipped with a warning; an
// address that does not parse fails the build with the message returned.
Result<HostsTable, std::string> build_hosts_trie(
    const std::optional<std::unordered_map<std::string, config::HostsValue>>& hosts);

// The snapshot of a system hosts file: the bytes, modification time and table
// of the last good read (all empty before the first one).
class SystemHosts {
 public:
  enum class RefreshOutcome : std::uint8_t { Unchanged, Replaced, Failed };

  explicit SystemHosts(std::string path = std::string(kSystemHostsPath)) : path_(std::move(path)) {}
  SystemHosts(const SystemHosts&) = delete;
  SystemHosts& operator=(const SystemHosts&) = delete;

  const std::string& path() const noexcept { return path_; }

  // Installs a read result as the snapshot (the first read at installation).
  void set_state(HostsFile file);

  // A copy of the address list for the name, or none.
  std::optional<std::vector<IpAddr>> lookup(std::string_view name) const;

  std::string content() const;
  std::optional<FileTime> modified() const;

  // One refresh step: reads and parses the file, and replaces the snapshot
  // when the content or the modification time changed. A failed read keeps
  // the last good snapshot and logs a warning.
  Task<RefreshOutcome> refresh();

  // Starts the refresh task on the awaiting coroutine's executor and returns
  // at once. The first tick is immediate, later ones follow every period
  // (ticks that fall due during a refresh run back to back). The task holds
  // only a weak handle and ends at the first tick after the last strong
  // handle is gone.
  static Task<void> spawn_refresh(std::shared_ptr<SystemHosts> hosts, Duration period);

 private:
  std::string path_;
  mutable std::shared_mutex mu_;
  std::string content_;
  std::optional<FileTime> modified_;
  HostsTable table_;
};

// The resolver's slot for the installed system hosts snapshot (shared with
// the inner proxy-server resolver): empty or one shared snapshot.
class SystemHostsSlot {
 public:
  std::shared_ptr<SystemHosts> get() const;
  // Replaces the installed snapshot; the previous one is released after the
  // slot's lock.
  void set(std::shared_ptr<SystemHosts> hosts);
  // Searches the installed snapshot, holding the slot's and the snapshot's
  // read locks only while searching and copying.
  std::optional<std::vector<IpAddr>> lookup(std::string_view name) const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<SystemHosts> hosts_;
};

// Creates the snapshot of the hosts file at `path`, reads it once (a failure
// is logged and the empty snapshot installed all the same), starts its
// refresh task with the period and stores it in the slot.
Task<std::shared_ptr<SystemHosts>> install_system_hosts(SystemHostsSlot& slot, Duration period,
                                                        std::string path = std::string(kSystemHostsPath));

// The hosts answer for a name: the configured table when `use_hosts` is set,
// then the system snapshot whatever `use_hosts` says; none when neither has
// the name.
std::optional<std::vector<IpAddr>> lookup_hosts_all(const HostsTable& configured, bool use_hosts,
                                                    const SystemHostsSlot& system, std::string_view name);

}  // namespace quarn::dns
