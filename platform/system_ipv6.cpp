/*
 * Reads and switches IPv6 per interface through small integer files below conf_dir(), and formats
 * the outcome as a Report. Settings::open checks privileges and the directory; the read and write
 * methods don't repeat that, so it belongs before them. read_method folds three files into one
 * word, while write_method changes them one by one and keeps an undo list for a failure midway.
 */
#include "platform/system_ipv6.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/io_error.h"

namespace quarn::system_ipv6 {

void Report::add_failure(std::string name, std::string error) {
  failed.push_back({std::move(name), std::move(error)});
}

void Report::settle_all_off() {
  // With no interfaces the loop below would yield true, so the value is left unset, which text()
  // prints as "unknown".
  if (interfaces.empty()) {
    all_off.reset();
    return;
  }
  bool off = true;
  // An "unknown" interface counts as not off: "off" and "unknown" together give false.
  for (const auto& entry : interfaces) off = off && entry.method == "off";
  all_off = off;
}

std::string Report::text() const {
  std::string out = fmt::format("System IPv6 {}: {} interface(s), {} failed\n", operation, interfaces.size(), failed.size());
  for (const auto& entry : interfaces) out += fmt::format("  [{}] {}\n", entry.method, entry.name);
  for (const auto& failure : failed) out += fmt::format("  [FAILED] {}: {}\n", failure.name, failure.error);
  out += fmt::format("  all off: {}", all_off ? (*all_off ? "true" : "false") : "unknown");
  return out;
}

namespace platform {

namespace {

// Takes its text from errno, so it is for use directly in the branch of the failed system call.
ChainError os_error(const std::string& what) {
  return ChainError(IoError::last_os_error().to_string()).context(what);
}

// A sysctl value: one decimal integer and a line break.
Result<int, ChainError> read_value(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return unexpected(os_error(fmt::format("cannot read {}", path.string())));
  char buf[32];
  std::size_t used = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf + used, sizeof buf - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(os_error(fmt::format("cannot read {}", path.string())));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    // A full buffer ends the loop, since a further read would have no room. Normal content is far
    // shorter: "1\n" fills two bytes and is trimmed to "1" before parsing.
    if (used == sizeof buf) break;
  }
  auto value = parse_int<int>(trim(std::string_view(buf, used)));
  if (!value) {
    return unexpected(ChainError(std::string(int_error_text(value.error())))
                          .context(fmt::format("invalid value in {}", path.string())));
  }
  return *value;
}

Result<void, ChainError> write_value(const std::filesystem::path& path, int value) {
  const std::string what = fmt::format("cannot write {}", path.string());
  // There is no O_CREAT, so a key the interface doesn't have is an error and not a new file.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd) return unexpected(os_error(what));
  std::string text = fmt::format("{}\n", value);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(os_error(what));
    }
    // Without this exit a write that makes no progress would repeat forever.
    if (n == 0) return unexpected(ChainError("write returned zero").context(what));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

struct Write {
  const char* key;
  int value;
};

}  // namespace

std::filesystem::path Settings::conf_dir() const { return proc_root / "sys" / "net" / "ipv6" / "conf"; }

Result<void, ChainError> Settings::open(bool for_change) const {
  if (for_change) {
    // The hook replaces geteuid() when set; a query (`for_change` false) skips the check
    // altogether.
    unsigned uid = effective_uid ? effective_uid() : static_cast<unsigned>(::geteuid());
    if (uid != 0) return unexpected(ChainError(fmt::format("changing IPv6 settings needs root (effective user id {})", uid)));
  }
  auto dir = conf_dir();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return unexpected(os_error(fmt::format("cannot open {}", dir.string())).context("IPv6 settings are unavailable"));
  }
  if (!S_ISDIR(st.st_mode)) {
    return unexpected(ChainError(fmt::format("{} is not a directory", dir.string())).context("IPv6 settings are unavailable"));
  }
  return {};
}

Result<std::vector<quarn::platform::NetworkService>, ChainError> Settings::services() const {
  return quarn::platform::list_services(links, rule);
}

bool Settings::has_ipv6(std::string_view name) const {
  // The name becomes a path component, so it is checked before any path is built from it.
  if (!quarn::platform::is_interface_name(name)) return false;
  struct stat st {};
  auto dir = conf_dir() / std::string(name);
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Settings::read_method(std::string_view name) const {
  if (!quarn::platform::is_interface_name(name)) return "unknown";
  auto dir = conf_dir() / std::string(name);
  auto disabled = read_value(dir / "disable_ipv6");
  auto accept_ra = read_value(dir / "accept_ra");
  auto autoconf = read_value(dir / "autoconf");
  // A value of 1 decides alone, even when the other two files can't be read. Otherwise all three
  // must be readable, and both others must be 0 for "off": accept_ra=0 with autoconf=1 is
  // "automatic".
  if (disabled && *disabled == 1) return "off";
  if (!disabled || !accept_ra || !autoconf) return "unknown";
  return *accept_ra == 0 && *autoconf == 0 ? "off" : "automatic";
}

Result<void, ChainError> Settings::write_method(std::string_view name, Method method) const {
  if (!quarn::platform::is_interface_name(name)) {
    return unexpected(ChainError(fmt::format("invalid interface name {}", quote_debug(name))));
  }
  auto dir = conf_dir() / std::string(name);
  std::vector<Write> writes;
  if (method == Method::LinkLocal) {
    // disable_ipv6 is neither read nor written here, so switching to link-local leaves it as it
    // is.
    writes = {{"accept_ra", 0}, {"autoconf", 0}};
  } else {
    writes = {{"accept_ra", 1}, {"autoconf", 1}};
    // Read before anything is written, so an unreadable flag fails with the interface unchanged.
    auto disabled = read_value(dir / "disable_ipv6");
    if (!disabled) return unexpected(std::move(disabled).error());
    // Goes last, so that accept_ra and autoconf already hold their new values when IPv6 comes up
    // on the interface.
    if (*disabled != 0) writes.push_back({"disable_ipv6", 0});
  }

  std::vector<Write> undo;  // earlier values of the keys written so far
  for (const auto& w : writes) {
    auto path = dir / w.key;
    auto before = read_value(path);
    auto written = write_value(path, w.value);
    if (!written) {
      // Puts values back in reverse order and ignores errors, so the caller sees the write that
      // failed first. If accept_ra went from 1 to 0 and autoconf then fails, accept_ra is written
      // back to 1.
      for (auto it = undo.rbegin(); it != undo.rend(); ++it) (void)write_value(dir / it->key, it->value);
      return unexpected(std::move(written).error());
    }
    if (before) undo.push_back({w.key, *before});
  }
  return {};
}

}  // namespace platform
}  // namespace quarn::system_ipv6
