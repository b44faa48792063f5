#include "config/cache_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "common/read_file.h"

namespace quarn::config {

bool safe_file_name(std::string_view name) noexcept {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

bool path_climbs(std::string_view path) noexcept {
  if (path.find('\0') != std::string_view::npos) return true;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

namespace {
std::string os_error(int code) { return std::error_code(code, std::generic_category()).message(); }
}  // namespace

Result<void, std::string> write_file_atomic_private(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> bytes) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return unexpected(fmt::format("failed to create {}: {}", parent.string(), ec.message()));
  }
  std::string tmpl = (parent.empty() ? std::filesystem::path(".") : parent).string() + "/." +
                     path.filename().string() + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return unexpected(fmt::format("failed to write {}: {}", path.string(), os_error(errno)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmpl.c_str());
      return unexpected(fmt::format("failed to write {}: {}", path.string(), os_error(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return unexpected(fmt::format("failed to write {}: {}", path.string(), os_error(err)));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return unexpected(fmt::format("failed to write {}: {}", path.string(), os_error(err)));
  }
  return {};
}

Result<std::string, std::string> read_file_capped(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto read = read_whole_file(path, max_bytes);
  if (read) return std::move(*read);
  if (read.error() == EFBIG) return unexpected(fmt::format("file is larger than {} bytes", max_bytes));
  return unexpected(os_error(read.error()));
}

}  // namespace quarn::config
