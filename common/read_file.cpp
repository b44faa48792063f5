#include "common/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.h"

namespace quarn {

Result<std::string, int> read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return unexpected(errno);
  // A regular file says its size up front: one larger than the cap is
  // refused unread, and the buffer is sized once.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(errno);
  const std::uint64_t size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (size > max_bytes) return unexpected(EFBIG);
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno);
    }
    if (n == 0) return out;
    if (static_cast<std::uint64_t>(n) > max_bytes - out.size()) return unexpected(EFBIG);
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace quarn
