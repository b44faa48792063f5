#include "dns/fakeip_file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <iterator>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/blocking.h"
#include "common/log.h"
#include "common/text.h"
#include "config/json_codec.h"

namespace quarn::dns::fakeip {

namespace asio = boost::asio;

namespace {

// How often the writer looks for changes, and how long a change waits
// before it is written (changes arriving meanwhile join the same write).
constexpr auto kWriterTick = std::chrono::milliseconds(100);
constexpr auto kWriteDelay = std::chrono::seconds(1);

}  // namespace

struct FileStore::Shared {
  explicit Shared(std::string p) : path(std::move(p)) {}

  const std::string path;

  // The snapshot: mappings, cursor and flag.
  mutable std::mutex mu;
  MappingTable table;
  std::optional<IpAddr> offset;
  bool cycle = false;
  std::uint64_t generation = 0;  // of the last copy taken

  std::atomic<bool> dirty{false};
  std::atomic<bool> stopped{false};

  // Writes, one at a time; an older copy never replaces a newer file.
  std::mutex write_mu;
  std::uint64_t written = 0;
};

namespace {

struct SnapshotCopy {
  PersistedSnapshot snapshot;
  std::uint64_t generation = 0;
};

SnapshotCopy take_copy(FileStore::Shared& s) {
  SnapshotCopy copy;
  std::lock_guard lock(s.mu);
  s.table.for_each_host([&](const std::string& host, const IpAddr& ip) { copy.snapshot.entries.emplace(host, ip); });
  copy.snapshot.offset = s.offset;
  copy.snapshot.cycle = s.cycle;
  copy.generation = ++s.generation;
  return copy;
}

// Creates the missing directories of `dir`, each private to the user.
bool create_private_dirs(const std::string& dir, std::string& error) {
  if (dir.empty()) return true;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    error = IoError::from_errno(ENOTDIR).to_string();
    return false;
  }
  const std::size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash != 0) {
    if (!create_private_dirs(dir.substr(0, slash), error)) return false;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = IoError::last_os_error().to_string();
    return false;
  }
  return true;
}

std::string parent_dir(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writes the text to `tmp` (mode 0600), syncs it and renames it over
// `path`; then syncs the directory. The error text on failure.
std::optional<std::string> write_atomically(const std::string& path, const std::string& text) {
  const std::string tmp = snapshot_temp_path(path);
  const std::string dir = parent_dir(path);
  std::string error;
  if (!create_private_dirs(dir, error)) return error;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return IoError::last_os_error().to_string();
  const auto fail = [&](std::string e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::optional<std::string>(std::move(e));
  };
  // An earlier temporary file may have had a wider mode.
  if (::fchmod(fd, 0600) != 0) return fail(IoError::last_os_error().to_string());
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::last_os_error().to_string());
    }
    if (n == 0) return fail("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(IoError::last_os_error().to_string());
  }
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return IoError::last_os_error().to_string();
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string e = IoError::last_os_error().to_string();
    ::unlink(tmp.c_str());
    return e;
  }
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return std::nullopt;
}

void persist_to_file(FileStore::Shared& s, const SnapshotCopy& copy) {
  std::lock_guard lock(s.write_mu);
  if (copy.generation <= s.written) return;  // a newer snapshot is already on disk
  const std::string text = serialize_snapshot(copy.snapshot);
  if (std::optional<std::string> error = write_atomically(s.path, text)) {
    log::warn(kFakeIpTarget, "fakeip: persist {} failed: {}", s.path, *error);
    return;
  }
  s.written = copy.generation;
}

Task<void> writer_loop(std::shared_ptr<FileStore::Shared> s) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  std::optional<std::chrono::steady_clock::time_point> since;
  for (;;) {
    tick.expires_after(kWriterTick);
    auto waited = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)waited;
    if (s->stopped.load(std::memory_order_acquire)) co_return;
    if (!s->dirty.load(std::memory_order_acquire)) {
      since.reset();
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!since) {
      since = now;
      continue;
    }
    if (now - *since < kWriteDelay) continue;
    since.reset();
    if (!s->dirty.exchange(false, std::memory_order_acq_rel)) continue;
    auto copy = std::make_shared<SnapshotCopy>(take_copy(*s));
    auto job = [s, copy] { persist_to_file(*s, *copy); };
    try {
      co_await run_blocking(std::move(job));
    } catch (const std::exception& e) {
      if (s->stopped.load(std::memory_order_acquire)) co_return;
      log::warn(kFakeIpTarget, "fakeip: persist task failed: {}", e.what());
    }
  }
}

// ---- JSON ----------------------------------------------------------------------------------------

using yaml::Node;

std::string type_name(const Node& n) {
  if (n.is_null()) return "null";
  if (n.is_sequence()) return "sequence";
  if (n.is_mapping()) return "map";
  if (n.is_bool()) return fmt::format("boolean `{}`", n.text());
  if (n.is_int() || n.is_float()) return fmt::format("number {}", n.text());
  return fmt::format("string \"{}\"", n.text());
}

Result<std::map<std::string, IpAddr>, std::string> read_entries(const Node& n) {
  if (!n.is_mapping()) return unexpected(fmt::format("invalid type: {}, expected a map", type_name(n)));
  std::map<std::string, IpAddr> out;
  for (const auto& e : n.entries()) {
    if (!e.key.is_string()) return unexpected(std::string("invalid type: key must be a string"));
    if (!e.value.is_string()) {
      return unexpected(fmt::format("invalid type: {}, expected IP address", type_name(e.value)));
    }
    const std::optional<IpAddr> ip = IpAddr::parse(e.value.text());
    if (!ip) return unexpected(std::string("invalid IP address syntax"));
    out.insert_or_assign(e.key.text(), *ip);
  }
  return out;
}

Result<std::optional<IpAddr>, std::string> read_offset(const Node& n) {
  if (n.is_null()) return std::optional<IpAddr>();
  if (!n.is_string()) return unexpected(fmt::format("invalid type: {}, expected IP address", type_name(n)));
  const std::optional<IpAddr> ip = IpAddr::parse(n.text());
  if (!ip) return unexpected(std::string("invalid IP address syntax"));
  return std::optional<IpAddr>(*ip);
}

Result<bool, std::string> read_cycle(const Node& n) {
  if (!n.is_bool()) return unexpected(fmt::format("invalid type: {}, expected a boolean", type_name(n)));
  return *n.as_bool();
}

}  // namespace

// ---- Snapshot text ---------------------------------------------------------------------------------

std::string serialize_snapshot(const PersistedSnapshot& snapshot) {
  std::string out;
  out.reserve(128);
  out += "{\"entries\":{";
  bool first = true;
  for (const auto& [host, ip] : snapshot.entries) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, host);
    out += ':';
    append_json_string(out, ip.to_string());
  }
  out += "},\"offset\":";
  if (snapshot.offset) {
    append_json_string(out, snapshot.offset->to_string());
  } else {
    out += "null";
  }
  out += ",\"cycle\":";
  out += snapshot.cycle ? "true" : "false";
  out += '}';
  return out;
}

Result<PersistedSnapshot, std::string> parse_snapshot(std::string_view text) {
  auto parsed = config::json::parse(text);
  if (!parsed) return unexpected(parsed.error().to_string());
  const Node& root = *parsed;
  PersistedSnapshot out;
  if (root.is_sequence()) {
    if (root.items().size() != 3) {
      return unexpected(fmt::format("invalid length {}, expected struct PersistedSnapshot with 3 elements",
                                    root.items().size()));
    }
    auto entries = read_entries(root.items()[0]);
    if (!entries) return unexpected(entries.error());
    auto offset = read_offset(root.items()[1]);
    if (!offset) return unexpected(offset.error());
    auto cycle = read_cycle(root.items()[2]);
    if (!cycle) return unexpected(cycle.error());
    out.entries = std::move(*entries);
    out.offset = *offset;
    out.cycle = *cycle;
    return out;
  }
  if (!root.is_mapping()) {
    return unexpected(fmt::format("invalid type: {}, expected struct PersistedSnapshot", type_name(root)));
  }
  bool seen_entries = false, seen_offset = false, seen_cycle = false;
  for (const auto& e : root.entries()) {
    const std::string& key = e.key.text();
    const auto once = [&](bool& seen) -> std::optional<std::string> {
      if (seen) return fmt::format("duplicate field `{}`", key);
      seen = true;
      return std::nullopt;
    };
    if (key == "entries") {
      if (auto dup = once(seen_entries)) return unexpected(*dup);
      auto entries = read_entries(e.value);
      if (!entries) return unexpected(entries.error());
      out.entries = std::move(*entries);
    } else if (key == "offset") {
      if (auto dup = once(seen_offset)) return unexpected(*dup);
      auto offset = read_offset(e.value);
      if (!offset) return unexpected(offset.error());
      out.offset = *offset;
    } else if (key == "cycle") {
      if (auto dup = once(seen_cycle)) return unexpected(*dup);
      auto cycle = read_cycle(e.value);
      if (!cycle) return unexpected(cycle.error());
      out.cycle = *cycle;
    }
  }
  if (!seen_entries) return unexpected(std::string("missing field `entries`"));
  if (!seen_cycle) return unexpected(std::string("missing field `cycle`"));
  return out;
}

std::string snapshot_temp_path(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.find_last_of('.');
  std::string stem(path);
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash + 1)) {
    stem.resize(dot);
  }
  return stem + ".json.tmp";
}

// ---- FileStore -----------------------------------------------------------------------------------

PersistedSnapshot FileStore::load_snapshot(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  std::string text;
  std::optional<IoError> read_error;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    read_error = IoError::last_os_error();
  } else {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        read_error = IoError::last_os_error();
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  if (read_error) {
    log::warn(kFakeIpTarget, "fakeip: cannot read {} ({}); starting fresh", path, read_error->to_string());
    return {};
  }
  Result<PersistedSnapshot, std::string> parsed = parse_snapshot(text);
  if (!parsed) {
    log::warn(kFakeIpTarget, "fakeip: corrupt snapshot {} ({}); starting fresh", path, parsed.error());
    return {};
  }
  // The snapshot is private; tighten a file left readable by others.
  if ((st.st_mode & 077) != 0) (void)::chmod(path.c_str(), st.st_mode & 0700);
  return std::move(*parsed);
}

Task<Result<std::shared_ptr<FileStore>, IoError>> FileStore::open_async(std::string path) {
  using Out = Result<std::shared_ptr<FileStore>, IoError>;
  auto load = [path] { return load_snapshot(path); };
  PersistedSnapshot snapshot;
  try {
    snapshot = co_await run_blocking(std::move(load));
  } catch (const std::exception& e) {
    co_return Out(unexpected(IoError(IoErrorKind::Other, fmt::format("fakeip snapshot load task failed: {}", e.what()))));
  }
  auto shared = std::make_shared<Shared>(std::move(path));
  for (const auto& [host, ip] : snapshot.entries) shared->table.put(host, ip);
  shared->offset = snapshot.offset;
  shared->cycle = snapshot.cycle;
  std::shared_ptr<FileStore> store(new FileStore(shared));
  auto writer = writer_loop(shared);
  asio::co_spawn(co_await asio::this_coro::executor, std::move(writer), asio::detached);
  co_return Out(std::move(store));
}

FileStore::~FileStore() {
  shared_->stopped.store(true, std::memory_order_release);
  const bool dirty = shared_->dirty.exchange(false, std::memory_order_acq_rel);
  // The writer clears the dirty mark when it takes its copy, before the copy
  // reaches the disk on the blocking pool; a drop in between must still
  // write it (the pool may not get to it before the process ends).
  std::uint64_t taken = 0;
  {
    std::lock_guard lock(shared_->mu);
    taken = shared_->generation;
  }
  std::uint64_t written = 0;
  {
    std::lock_guard lock(shared_->write_mu);
    written = shared_->written;
  }
  if (dirty || written < taken) {
    const SnapshotCopy copy = take_copy(*shared_);
    persist_to_file(*shared_, copy);
  }
}

const std::string& FileStore::path() const noexcept { return shared_->path; }

PersistedSnapshot FileStore::serialise() const { return take_copy(*shared_).snapshot; }

void FileStore::mark_dirty() { shared_->dirty.store(true, std::memory_order_release); }

std::optional<IpAddr> FileStore::get_by_host(std::string_view host) {
  std::lock_guard lock(shared_->mu);
  return shared_->table.get_by_host(host);
}

std::optional<std::string> FileStore::get_by_ip(const IpAddr& ip) {
  std::lock_guard lock(shared_->mu);
  return shared_->table.get_by_ip(ip);
}

void FileStore::put(std::string_view host, const IpAddr& ip) {
  {
    std::lock_guard lock(shared_->mu);
    shared_->table.put(host, ip);
  }
  mark_dirty();
}

void FileStore::del_by_ip(const IpAddr& ip) {
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->table.exists(ip)) return;
    shared_->table.del_by_ip(ip);
  }
  mark_dirty();
}

bool FileStore::exists(const IpAddr& ip) {
  std::lock_guard lock(shared_->mu);
  return shared_->table.exists(ip);
}

void FileStore::flush() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->table.clear();
    shared_->offset.reset();
    shared_->cycle = false;
  }
  mark_dirty();
}

void FileStore::put_state(const IpAddr& cursor, bool cycled) {
  {
    std::lock_guard lock(shared_->mu);
    shared_->offset = cursor;
    shared_->cycle = cycled;
  }
  mark_dirty();
}

std::optional<std::pair<IpAddr, bool>> FileStore::get_state() {
  std::lock_guard lock(shared_->mu);
  if (!shared_->offset) return std::nullopt;
  return std::pair<IpAddr, bool>(*shared_->offset, shared_->cycle);
}

std::size_t FileStore::retain(const std::function<bool(const IpAddr&)>& keep) {
  std::size_t dropped = 0;
  {
    std::lock_guard lock(shared_->mu);
    dropped = shared_->table.retain(keep);
  }
  if (dropped != 0) mark_dirty();
  return dropped;
}

}  // namespace quarn::dns::fakeip
