/*
 * Builds host-to-address tables from two sources, the configuration map and a hosts file on disk,
 * and answers lookups from them. File reads run on the blocking pool and yield bytes, modification
 * time and parsed table together. SystemHosts swaps those three in under one exclusive lock, while
 * lookups copy their answer under a shared lock. install_system_hosts() loads the file first, then
 * starts the refresh loop, then publishes the snapshot in the slot. The loop keeps just a weak
 * handle between ticks, so dropping the last owner ends it.
 */
#include "dns/hosts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/blocking.h"
#include "common/log.h"
#include "common/unicode.h"
#include "trie/domain_text.h"
#include "common/text.h"

namespace quarn::dns {

namespace {

constexpr std::string_view kSystemHostsTarget = "quarn_dns::system_hosts";
constexpr std::string_view kHostsTarget = "quarn_dns::hosts";

bool is_ascii_space(unsigned char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the white-space run at the start of the text (Unicode
// White_Space), 0 when the text does not start with white space.
std::size_t space_run(std::string_view text) noexcept {
  if (text.empty()) return 0;
  const auto c = static_cast<unsigned char>(text.front());
  if (c < 0x80) {
    std::size_t n = 0;
    while (n < text.size() && static_cast<unsigned char>(text[n]) < 0x80 &&
           is_ascii_space(static_cast<unsigned char>(text[n]))) {
      ++n;
    }
    if (n == 0) return 0;
    // The recursion picks up a non-ASCII space after the ASCII run, and stops at the first
    // character that is not white space. Space, tab, U+00A0, "x" gives 2 + 2 = 4 bytes.
    return n + space_run(text.substr(n));
  }
  return text.size() - trim_unicode_space_start(text).size();
}

// Splits trimmed text into fields at runs of white space.
template <class F>
void for_each_field(std::string_view text, F&& f) {
  // The text must not start with white space, or the first field would be empty. A trailing run is
  // removed before the loop tests again, so it adds no empty field.
  while (!text.empty()) {
    std::size_t end = 0;
    while (end < text.size() && space_run(text.substr(end)) == 0) ++end;
    f(text.substr(0, end));
    text.remove_prefix(end);
    text.remove_prefix(space_run(text));
  }
}

// Seals a built table for compact reads; a table too large to seal keeps
// its building form, which answers the same.
void seal_if_possible(HostsTable& table) {
  try {
    table.seal();
  } catch (const std::length_error&) {
  }
}

std::optional<FileTime> modification_time(const struct stat& st) {
#if defined(__APPLE__)
  return FileTime{static_cast<std::int64_t>(st.st_mtimespec.tv_sec),
                  static_cast<std::uint32_t>(st.st_mtimespec.tv_nsec)};
#else
  return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
#endif
}

// The blocking half of read_hosts_file.
Result<HostsFile, IoError> read_hosts_file_blocking(const std::string& path) {
  struct stat st {};
  // The time is taken before the bytes are read. If the file changes in between, the recorded time
  // is the older one, so the next refresh sees a difference and reads the change as new.
  if (::stat(path.c_str(), &st) != 0) return unexpected(IoError::last_os_error());
  HostsFile out;
  out.modified = modification_time(st);

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(IoError::last_os_error());
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is captured before close(), which may overwrite errno.
      IoError err = IoError::last_os_error();
      ::close(fd);
      return unexpected(std::move(err));
    }
    if (n == 0) break;
    out.content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The table comes from the decoded text, but content keeps the raw bytes, which refresh()
  // compares.
  out.table = parse_hosts_content(lossy_utf8(out.content));
  return out;
}

}  // namespace

HostsTable parse_hosts_content(std::string_view text) {
  // Names in first-seen order with their lists.
  std::vector<std::pair<std::string, std::vector<IpAddr>>> names;
  std::unordered_map<std::string, std::size_t> position;

  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline consumes the rest of the text, which ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim_unicode_space(line);
    if (line.empty()) continue;

    std::optional<IpAddr> addr;
    bool first = true;
    // The callback cannot stop the field walk, so after a bad address this flag turns the
    // remaining fields of the line into no-ops.
    bool skip = false;
    for_each_field(line, [&](std::string_view field) {
      if (skip) return;
      if (first) {
        first = false;
        addr = IpAddr::parse(field);
        if (!addr) skip = true;
        return;
      }
      // Dots and case are normalized before the index lookup, so "Host." and "host" share one
      // list. A field of dots alone becomes empty and is dropped.
      field = domain_text::strip_trailing_dots(field);
      if (field.empty()) return;
      std::string name(field);
      ascii_lower_in_place(name);
      // The key is copied into the map, so the name can still be moved into the vector below. The
      // value offered is the index the new element will get, and it is ignored when the name is
      // already known.
      auto [it, inserted] = position.try_emplace(name, names.size());
      if (inserted) names.emplace_back(std::move(name), std::vector<IpAddr>{});
      std::vector<IpAddr>& list = names[it->second].second;
      if (std::find(list.begin(), list.end(), *addr) == list.end()) list.push_back(*addr);
    });
  }

  HostsTable table;
  for (auto& [name, list] : names) table.insert(name, std::move(list));
  seal_if_possible(table);
  return table;
}

Task<Result<HostsFile, IoError>> read_hosts_file(std::string path) {
  auto job = [path = std::move(path)]() { return read_hosts_file_blocking(path); };
  // An exception from the blocking job is swallowed here and reported as an error value, so the
  // refresh loop carries on with its next tick.
  try {
    co_return co_await run_blocking(std::move(job));
  } catch (...) {
  }
  co_return unexpected(IoError(IoErrorKind::Other, "background task failed"));
}

Result<HostsTable, std::string> build_hosts_trie(
    const std::optional<std::unordered_map<std::string, config::HostsValue>>& hosts) {
  HostsTable table;
  if (!hosts) return table;
  for (const auto& [raw_name, value] : *hosts) {
    const std::vector<std::string_view> texts = config::addresses(value);
    // An entry without addresses costs just that entry, whereas one bad address below abandons the
    // whole table.
    if (texts.empty()) {
      log::warn(kHostsTarget, "dns.hosts: entry '{}' has no IPs, skipping", raw_name);
      continue;
    }
    std::vector<IpAddr> list;
    list.reserve(texts.size());
    for (std::string_view text : texts) {
      const auto addr = IpAddr::parse(text);
      if (!addr) {
        return unexpected(fmt::format(
            "dns.hosts: invalid IP '{}' for host '{}': {} (Class A per ADR-0002 — malformed hosts entries are "
            "almost certainly typos)",
            text, raw_name, "invalid IP address syntax"));
      }
      list.push_back(*addr);
    }
    std::string name(trim_unicode_space(raw_name));
    // Only the first character changes: "*.lan" becomes "+.lan", which then also takes the
    // base-name branch below.
    if (name.starts_with("*.")) name[0] = '+';
    // The list is passed without a move because the base name may still need it.
    if (!table.insert(name, list)) {
      log::warn(kHostsTarget, "dns.hosts: failed to insert '{}' into trie", name);
    }
    // The length test excludes a bare "+.", which has no base name.
    if (name.starts_with("+.") && name.size() > 2) {
      // The base name answers too, as an exact entry.
      std::string storage;
      const std::string_view base = domain_text::normalize_pattern(std::string_view(name).substr(2), storage);
      if (!base.empty()) table.insert_into_tree(base, std::move(list), MatchKind::exact);
    }
  }
  seal_if_possible(table);
  return table;
}

// ---------------------------------------------------------------------------
// SystemHosts

void SystemHosts::set_state(HostsFile file) {
  {
    std::unique_lock lock(mu_);
    // Bytes, time and table change under one lock, so a reader cannot meet a new table beside old
    // bytes.
    std::swap(content_, file.content);
    std::swap(modified_, file.modified);
    std::swap(table_, file.table);
  }
  // `file` now holds the previous state and is released here, unlocked.
}

std::optional<std::vector<IpAddr>> SystemHosts::lookup(std::string_view name) const {
  std::shared_lock lock(mu_);
  // The copy is made while the lock is held; the pointer leads into the table, which a refresh may
  // swap out as soon as the lock is released.
  if (const std::vector<IpAddr>* hit = table_.search(name)) return *hit;
  return std::nullopt;
}

std::string SystemHosts::content() const {
  std::shared_lock lock(mu_);
  return content_;
}

// Locks separately from content(), so two calls in a row may describe different snapshots.
std::optional<FileTime> SystemHosts::modified() const {
  std::shared_lock lock(mu_);
  return modified_;
}

Task<SystemHosts::RefreshOutcome> SystemHosts::refresh() {
  // The file is read and parsed before the lock is taken, so lookups keep answering from the old
  // snapshot during the I/O.
  auto read = co_await read_hosts_file(path_);
  if (!read) {
    if (log::enabled(log::Level::Warn, kSystemHostsTarget)) {
      log::emit(log::Level::Warn, kSystemHostsTarget,
                "failed to refresh system hosts file; retaining last-known-good entries",
                {log::field("path", path_), log::field("error", read.error().to_string())});
    }
    co_return RefreshOutcome::Failed;
  }
  HostsFile& fresh = *read;
  {
    std::unique_lock lock(mu_);
    // Both must match: a file that was touched but holds the same bytes still counts as replaced,
    // which records its new time.
    if (fresh.modified == modified_ && fresh.content == content_) {
      lock.unlock();
      co_return RefreshOutcome::Unchanged;  // the new table is discarded, unlocked
    }
    std::swap(content_, fresh.content);
    std::swap(modified_, fresh.modified);
    std::swap(table_, fresh.table);
  }
  // `fresh` holds the old state now; it goes when the frame ends, unlocked.
  if (log::enabled(log::Level::Debug, kSystemHostsTarget)) {
    log::emit(log::Level::Debug, kSystemHostsTarget, "system hosts file refreshed", {log::field("path", path_)});
  }
  co_return RefreshOutcome::Replaced;
}

namespace {

Task<void> refresh_loop(std::weak_ptr<SystemHosts> weak, Duration period) {
  namespace asio = boost::asio;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // A zero or negative period is raised to 1 ms, so the deadline moves forward on each round.
  const auto step = std::max<Duration>(period, std::chrono::milliseconds(1));
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    // The next deadline counts from the previous one, not from the end of the refresh. With a 10 s
    // period and a first refresh lasting 25 s, the ticks due at 10 and 20 run at once and the
    // following one waits for 30.
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(step);
    // The strong handle lasts for one round. It keeps the object alive during the refresh and is
    // gone before the next wait, so the loop does not prolong its life while idle.
    std::shared_ptr<SystemHosts> strong = weak.lock();
    if (!strong) co_return;
    co_await strong->refresh();
  }
}

}  // namespace

Task<void> SystemHosts::spawn_refresh(std::shared_ptr<SystemHosts> hosts, Duration period) {
  namespace asio = boost::asio;
  const auto executor = co_await asio::this_coro::executor;
  std::weak_ptr<SystemHosts> weak = hosts;
  // The parameter itself is a strong handle, so it is dropped before the loop starts.
  hosts.reset();
  auto loop = refresh_loop(std::move(weak), period);
  asio::co_spawn(executor, std::move(loop), asio::detached);
}

// ---------------------------------------------------------------------------
// Slot, installation and the combined lookup

std::shared_ptr<SystemHosts> SystemHostsSlot::get() const {
  std::shared_lock lock(mu_);
  return hosts_;
}

void SystemHostsSlot::set(std::shared_ptr<SystemHosts> hosts) {
  {
    std::unique_lock lock(mu_);
    std::swap(hosts_, hosts);
  }
  // The previous snapshot (now in `hosts`) is released here.
}

std::optional<std::vector<IpAddr>> SystemHostsSlot::lookup(std::string_view name) const {
  std::shared_lock lock(mu_);
  if (!hosts_) return std::nullopt;
  // Locks are taken slot first, then snapshot. SystemHosts does not reach back to the slot, so the
  // order cannot reverse.
  return hosts_->lookup(name);
}

Task<std::shared_ptr<SystemHosts>> install_system_hosts(SystemHostsSlot& slot, Duration period, std::string path) {
  auto hosts = std::make_shared<SystemHosts>(std::move(path));
  // The first read finishes before the slot is set, so lookups through the slot do not see a
  // snapshot still waiting for its first load. If it fails, the loop's immediate first tick tries
  // again.
  auto first = co_await read_hosts_file(hosts->path());
  if (first) {
    hosts->set_state(std::move(*first));
  } else if (log::enabled(log::Level::Warn, kSystemHostsTarget)) {
    log::emit(log::Level::Warn, kSystemHostsTarget, "use-system-hosts: cannot load system hosts file",
              {log::field("path", hosts->path()), log::field("error", first.error().to_string())});
  }
  co_await SystemHosts::spawn_refresh(hosts, period);
  slot.set(hosts);
  co_return hosts;
}

std::optional<std::vector<IpAddr>> lookup_hosts_all(const HostsTable& configured, bool use_hosts,
                                                    const SystemHostsSlot& system, std::string_view name) {
  if (use_hosts) {
    // A configured hit ends the search; its addresses are not merged with those of the system
    // file.
    if (const std::vector<IpAddr>* hit = configured.search(name)) return *hit;
  }
  return system.lookup(name);
}

}  // namespace quarn::dns
