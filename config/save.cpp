#include "config/save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <random>

#include "common/blocking.h"
#include "common/io_error.h"
#include "common/log.h"

namespace quarn::config {

namespace {

constexpr std::string_view kSaveLogTarget = "quarn_config";

std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

SaveError os_error(SaveError::Step step) { return SaveError{step, IoError::last_os_error().to_string()}; }

std::string dir_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A new file "<prefix>XXXXXX" with mode 0600; the descriptor, or -1.
int create_private(std::string& name, const std::string& prefix) {
  name = prefix + "XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::fchmod(fd, S_IRUSR | S_IWUSR);
  return fd;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void sync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Copies the file's bytes to a new private file; its name, or empty.
std::string copy_to_private(const std::string& from, const std::string& prefix) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return {};
  std::string name;
  int out = create_private(name, prefix);
  if (out < 0) {
    ::close(in);
    return {};
  }
  bool ok = true;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!write_all(out, std::string_view(buf, static_cast<std::size_t>(n)))) {
      ok = false;
      break;
    }
  }
  if (ok && ::fsync(out) != 0) ok = false;
  ::close(in);
  if (::close(out) != 0) ok = false;
  if (!ok) {
    ::unlink(name.c_str());
    return {};
  }
  return name;
}

// Makes "<path>.bak" hold the current file: a hard link under a fresh name
// renamed over the old backup, or a copy where a link cannot be made. The
// current file stays where it is. Failures only cost the backup.
void make_backup(const std::string& path) {
  const std::string bak = path + ".bak";
  std::string staged;
  std::random_device rd;
  for (int attempt = 0; attempt < 8 && staged.empty(); ++attempt) {
    std::string name = path + ".bak." + std::to_string(rd()) + ".tmp";
    if (::link(path.c_str(), name.c_str()) == 0) {
      staged = name;
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (staged.empty()) staged = copy_to_private(path, path + ".bak.");
  if (staged.empty()) {
    log::warn(kSaveLogTarget, "could not keep a backup of {}", path);
    return;
  }
  if (::rename(staged.c_str(), bak.c_str()) != 0) {
    ::unlink(staged.c_str());
    log::warn(kSaveLogTarget, "could not keep a backup of {}", path);
  }
}

}  // namespace

Result<void, SaveError> write_config_file(const std::string& requested, std::string_view text) {
  std::lock_guard lock(save_mutex());

  // A symbolic link is followed: its target is the file replaced.
  std::string path = requested;
  struct stat lst {};
  if (::lstat(requested.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* real = ::realpath(requested.c_str(), nullptr)) {
      path = real;
      std::free(real);
    }
  }

  std::string tmp;
  int fd = create_private(tmp, path + ".tmp.");
  if (fd < 0) return unexpected(os_error(SaveError::Step::CreateTemp));
  if (!write_all(fd, text)) {
    SaveError e = os_error(SaveError::Step::Write);
    ::close(fd);
    ::unlink(tmp.c_str());
    return unexpected(std::move(e));
  }
  // The replaced file keeps its owner and group (an engine running as root
  // must not leave the user's configuration owned by root); its mode stays
  // the temporary file's, readable and writable by the owner only: the
  // document may hold the controller's secret and proxy passwords.
  struct stat previous {};
  if (::stat(path.c_str(), &previous) == 0 && S_ISREG(previous.st_mode)) {
    (void)::fchown(fd, previous.st_uid, previous.st_gid);
  }
  if (::fsync(fd) != 0) {
    SaveError e = os_error(SaveError::Step::Sync);
    ::close(fd);
    ::unlink(tmp.c_str());
    return unexpected(std::move(e));
  }
  if (::close(fd) != 0) {
    SaveError e = os_error(SaveError::Step::Write);
    ::unlink(tmp.c_str());
    return unexpected(std::move(e));
  }

  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) make_backup(path);

  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    SaveError e = os_error(SaveError::Step::Rename);
    ::unlink(tmp.c_str());
    return unexpected(std::move(e));
  }
  sync_dir(dir_of(path));
  log::info(kSaveLogTarget, "Config saved to {}", requested);
  return {};
}

namespace {

// The written text must load again the way the engine loads its file; a
// document built in memory that would not (a raw value repeating a key, say)
// is refused before any file is touched.
Result<void, SaveError> check_and_write(const std::string& path, const std::string& text) {
  auto again = parse_raw_yaml(text);
  if (!again) {
    return unexpected(SaveError{SaveError::Step::Serialize,
                                "the written document would not load again: " + again.error().to_string()});
  }
  return write_config_file(path, text);
}

}  // namespace

Result<void, SaveError> save_raw_config(const std::string& path, const RawConfig& doc) {
  auto text = doc.serialize_text();
  if (!text) return unexpected(SaveError{SaveError::Step::Serialize, std::move(text).error()});
  return check_and_write(path, *text);
}

Task<Result<void, SaveError>> save_raw_config_async(std::string path, const RawConfig& doc) {
  auto text = doc.serialize_text();
  if (!text) co_return unexpected(SaveError{SaveError::Step::Serialize, std::move(text).error()});
  auto job = [path = std::move(path), body = std::move(*text)]() { return check_and_write(path, body); };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace quarn::config
