#include "app/business/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/io_error.h"
#include "common/log.h"
#include "common/read_file.h"
#include "common/uuid.h"
#include "config/json_codec.h"

namespace quarn::business {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSessionLogTarget = "quarn_business::session";

std::string os_error_text(int err) { return IoError::from_errno(err).to_string(); }

// "unknown variant `x`, expected `a` or `b`" / "…, expected one of `a`, `b`, …".
DocError unknown_variant(const Cursor& c, std::string_view text, std::span<const std::string_view> names) {
  std::string msg = fmt::format("unknown variant `{}`, expected ", text);
  if (names.size() == 2) {
    msg += fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    msg += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) msg += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  }
  return c.error(std::move(msg));
}

constexpr std::array<std::string_view, 2> kModeNames = {"rule", "global"};
constexpr std::array<std::string_view, 8> kProtocolNames = {"auto",      "corvale", "vless",  "trojan",
                                                            "hysteria2", "tuic",    "sudoku", "naive"};

ReadStatus read_mode(const Cursor& c, std::optional<ProxyMode>& out) {
  if (c.is_null()) return {};
  auto text = c.read_string();
  if (!text) return unexpected(std::move(text).error());
  auto mode = parse_proxy_mode_arg(*text);
  if (!mode) return unexpected(unknown_variant(c, *text, kModeNames));
  out = *mode;
  return {};
}

ReadStatus read_protocol(const Cursor& c, std::optional<ProxyProtocol>& out) {
  if (c.is_null()) return {};
  auto text = c.read_string();
  if (!text) return unexpected(std::move(text).error());
  auto protocol = parse_proxy_protocol_json(*text);
  if (!protocol) return unexpected(unknown_variant(c, *text, kProtocolNames));
  out = *protocol;
  return {};
}

// A record of one required string member (session.json, device.json).
ReadResult<std::string> read_one_string(const Cursor& c, std::string_view struct_name, std::string_view key) {
  const std::array<std::string_view, 1> keys = {key};
  std::optional<std::string> value;
  ReadStatus st = c.read_record(struct_name, keys, [&](std::size_t, const Cursor& v) -> ReadStatus {
    auto s = v.read_string();
    if (!s) return unexpected(std::move(s).error());
    value = std::move(*s);
    return {};
  });
  if (!st) return unexpected(std::move(st).error());
  if (!value) return unexpected(c.missing_field(key));
  return std::move(*value);
}

yaml::Node opt_string_node(const std::optional<std::string>& v) {
  return v ? yaml::Node::string(*v) : yaml::Node::null();
}

template <class T>
yaml::Node opt_uint_node(const std::optional<T>& v) {
  return v ? yaml::Node::uinteger(*v) : yaml::Node::null();
}

bool blank(std::string_view s) { return trim(s).empty(); }

}  // namespace

namespace {

// Makes the missing directories of `dir` with mode 0700 (existing ones are
// left as they are).
Result<void, int> make_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return unexpected(ENOTDIR);
  }
  if (errno != ENOENT) return unexpected(errno);
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto r = make_private_dirs(dir.parent_path()); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return unexpected(errno);
  return {};
}

Unexpected<ChainError> chain_with_os(std::string message, int err) {
  return unexpected(ChainError::with_causes(std::move(message), {os_error_text(err)}));
}

Unexpected<ChainError> load_failure(const fs::path& path, const DocError& e) {
  return unexpected(ChainError::with_causes("failed to load " + path.string(),
                                            {"invalid JSON in " + path.string(), e.to_string()}));
}

}  // namespace

Result<std::uint64_t, ChainError> AccountSession::account_user_id() const {
  if (user_id) return *user_id;
  if (id) return *id;
  return chain_fail("session response does not contain user_id or id");
}

// ---- Readers ------------------------------------------------------------------

ReadResult<AccountSession> read_account_session(std::string_view json) {
  return read_json_document<AccountSession>(json, [](const Cursor& c) -> ReadResult<AccountSession> {
    static constexpr std::array<std::string_view, 7> kKeys = {"id",          "user_id", "email", "jwt_token",
                                                              "site_domain", "admin",   "money"};
    AccountSession s;
    bool has_token = false;
    if (c.is_null() || !c.node().is_mapping()) return unexpected(c.invalid_type("struct AccountSession"));
    // The extra members first: read_record skips them.
    for (const yaml::Entry& e : c.node().entries()) {
      const std::string& key = e.key.text();
      bool known = false;
      for (auto k : kKeys) known = known || k == key;
      if (!known) s.extra.insert_or_assign(key, e.value);
    }
    ReadStatus st = c.read_record("struct AccountSession", kKeys, [&](std::size_t i, const Cursor& v) -> ReadStatus {
      switch (i) {
        case 0: return v.opt_u64(s.id);
        case 1: return v.opt_u64(s.user_id);
        case 2: return v.opt_string(s.email);
        case 3: {
          auto t = v.read_string();
          if (!t) return unexpected(std::move(t).error());
          s.jwt_token = std::move(*t);
          has_token = true;
          return {};
        }
        case 4: return v.opt_string(s.site_domain);
        case 5: return v.opt_bool(s.admin);
        default: return v.opt_f64(s.money);
      }
    });
    if (!st) return unexpected(std::move(st).error());
    if (!has_token) return unexpected(c.missing_field("jwt_token"));
    return s;
  });
}

ReadResult<std::string> read_stored_session(std::string_view json) {
  return read_json_document<std::string>(
      json, [](const Cursor& c) { return read_one_string(c, "struct StoredSession", "jwt_token"); });
}

ReadResult<std::string> read_device_record(std::string_view json) {
  return read_json_document<std::string>(json,
                                       [](const Cursor& c) { return read_one_string(c, "struct DeviceRecord", "id"); });
}

ReadResult<BusinessSettings> read_settings(std::string_view json) {
  return read_json_document<BusinessSettings>(json, [](const Cursor& c) -> ReadResult<BusinessSettings> {
    static constexpr std::array<std::string_view, 7> kKeys = {
        "service_id", "line_id", "mode", "protocol", "proxy_port", "controller_port", "tun_interface"};
    BusinessSettings s;
    ReadStatus st = c.read_record("struct BusinessSettings", kKeys, [&](std::size_t i, const Cursor& v) -> ReadStatus {
      switch (i) {
        case 0: return v.opt_u64(s.service_id);
        case 1: return v.opt_string(s.line_id);
        case 2: return read_mode(v, s.mode);
        case 3: return read_protocol(v, s.protocol);
        case 4: return v.opt_u16(s.proxy_port);
        case 5: return v.opt_u16(s.controller_port);
        default: return v.opt_string(s.tun_interface);
      }
    });
    if (!st) return unexpected(std::move(st).error());
    return s;
  });
}

std::string write_stored_session(std::string_view token) {
  yaml::Node n = yaml::Node::mapping();
  n.append(yaml::Node::string("jwt_token"), yaml::Node::string(std::string(token)));
  return config::json::to_pretty(n);
}

std::string write_device_record(std::string_view id) {
  yaml::Node n = yaml::Node::mapping();
  n.append(yaml::Node::string("id"), yaml::Node::string(std::string(id)));
  return config::json::to_pretty(n);
}

std::string write_settings(const BusinessSettings& s) {
  yaml::Node n = yaml::Node::mapping();
  auto put = [&](std::string_view key, yaml::Node v) { n.append(yaml::Node::string(std::string(key)), std::move(v)); };
  put("service_id", opt_uint_node(s.service_id));
  put("line_id", opt_string_node(s.line_id));
  put("mode", s.mode ? yaml::Node::string(std::string(proxy_mode_name(*s.mode))) : yaml::Node::null());
  put("protocol",
      s.protocol ? yaml::Node::string(std::string(proxy_protocol_json_name(*s.protocol))) : yaml::Node::null());
  put("proxy_port", opt_uint_node(s.proxy_port));
  put("controller_port", opt_uint_node(s.controller_port));
  put("tun_interface", opt_string_node(s.tun_interface));
  return config::json::to_pretty(n);
}

// ---- Files ----------------------------------------------------------------------

Result<void, ChainError> write_private_atomic(const fs::path& path, std::string_view bytes) {
  if (!path.has_filename() || !path.has_parent_path()) {
    // "name" alone has the working directory as its parent.
    if (!path.has_filename() || path.is_absolute()) return chain_fail(path.string() + " has no parent directory");
  }
  const fs::path parent = path.parent_path();
  if (auto r = make_private_dirs(parent); !r) return unexpected(ChainError(os_error_text(r.error())));

  fs::path tmp = path;
  tmp.replace_extension("tmp-" + Uuid::new_v4_strong().to_string());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return chain_with_os("failed to open " + tmp.string(), errno);
  auto fail = [&](ChainError e) -> Result<void, ChainError> {
    ::close(fd);
    return unexpected(std::move(e));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ChainError(os_error_text(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  // fsync is Linux's full flush to the device.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(ChainError(os_error_text(errno)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(ChainError::with_causes(
        fmt::format("failed to atomically replace {} with {}", path.string(), tmp.string()), {os_error_text(errno)}));
  }
  ::close(fd);
  return {};
}

Result<void, ChainError> remove_file_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return chain_with_os("failed to remove " + path.string(), errno);
}

Result<BusinessPaths, ChainError> BusinessPaths::from_env() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return chain_fail("cannot determine the current user's home directory");
  return BusinessPaths(fs::path(home) / kDataDirName);
}

Result<void, ChainError> BusinessPaths::ensure_root() const {
  const std::string shown = root_.string();
  struct stat st {};
  if (::lstat(root_.c_str(), &st) != 0) {
    if (errno != ENOENT) return chain_with_os("failed to inspect " + shown, errno);
    std::error_code ec;
    fs::create_directories(root_, ec);
    if (ec) return chain_with_os("failed to create " + shown, ec.value());
  } else if (S_ISLNK(st.st_mode)) {
    return chain_fail("refusing to use symlinked data directory " + shown);
  } else if (!S_ISDIR(st.st_mode)) {
    return chain_fail("data path is not a directory: " + shown);
  }
  if (::chmod(root_.c_str(), 0700) != 0) return chain_with_os("failed to protect " + shown, errno);
  return {};
}

Result<AccountSession, ChainError> BusinessPaths::load_session() const {
  const fs::path path = session_path();
  const std::string not_logged_in =
      fmt::format("not logged in: run `quarncore login` first (session path: {})", path.string());
  auto text = read_whole_file(path);
  if (!text) return chain_with_os(not_logged_in, text.error());
  auto token = read_stored_session(*text);
  if (!token) {
    return unexpected(
        ChainError::with_causes(not_logged_in, {"invalid JSON in " + path.string(), token.error().to_string()}));
  }
  if (blank(*token)) return chain_fail("session file does not contain jwt_token");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    log::warn(kSessionLogTarget, "{} is readable by other users; its mode should be 0600",
              quote_debug(path.string()));
  }
  AccountSession s;
  s.jwt_token = std::move(*token);
  return s;
}

Result<void, ChainError> BusinessPaths::save_session(const AccountSession& session) const {
  if (auto id = session.account_user_id(); !id) return unexpected(std::move(id).error());
  if (blank(session.jwt_token)) return chain_fail("session response does not contain jwt_token");
  if (auto r = ensure_root(); !r) return r;
  return write_private_atomic(session_path(), write_stored_session(session.jwt_token));
}

Result<BusinessSettings, ChainError> BusinessPaths::load_settings() const {
  const fs::path path = settings_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return BusinessSettings{};
  auto text = read_whole_file(path);
  if (!text) return chain_with_os("failed to load " + path.string(), text.error());
  auto settings = read_settings(*text);
  if (!settings) return load_failure(path, settings.error());
  return std::move(*settings);
}

Result<void, ChainError> BusinessPaths::save_settings(const BusinessSettings& settings) const {
  if (auto r = ensure_root(); !r) return r;
  return write_private_atomic(settings_path(), write_settings(settings));
}

Result<std::string, ChainError> BusinessPaths::device_id() const {
  const fs::path path = device_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (auto r = ensure_root(); !r) return unexpected(std::move(r).error());
    std::string id = Uuid::new_v4_strong().to_string();
    if (auto w = write_private_atomic(path, write_device_record(id)); !w) return unexpected(std::move(w).error());
    return id;
  }
  auto text = read_whole_file(path);
  if (!text) return chain_with_os("failed to load " + path.string(), text.error());
  auto id = read_device_record(*text);
  if (!id) return load_failure(path, id.error());
  if (auto parsed = parse_uuid_text(*id); !parsed) {
    return unexpected(ChainError::with_causes(path.string() + " contains an invalid device UUID", {parsed.error()}));
  }
  return std::move(*id);
}

Result<fs::path, ChainError> BusinessPaths::write_generated_config(std::string_view text) const {
  if (auto r = ensure_root(); !r) return unexpected(std::move(r).error());
  const fs::path path = config_path();
  if (auto w = write_private_atomic(path, text); !w) return unexpected(std::move(w).error());
  return path;
}

Result<std::string, ChainError> logout_data_dir(const fs::path& root) {
  for (const char* name : {"session.json", "settings.json", "config.yaml"}) {
    if (auto r = remove_file_if_present(root / name); !r) return unexpected(std::move(r).error());
  }
  return std::string("Logged out; local account session removed.\n");
}

Result<std::string, ChainError> reset_data_dir(const fs::path& root) {
  const std::string display = root.string();
  const std::string done = "Removed Veltrip CLI data from " + display + "\n";

  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return done;
    return chain_with_os("failed to inspect " + display, errno);
  }
  if (root.filename() != kDataDirName) {
    return chain_fail("refusing to reset unexpected data directory " + display);
  }
  if (S_ISLNK(st.st_mode)) {
    // The link only; what it points to stays.
    if (::unlink(root.c_str()) != 0) return chain_with_os("failed to remove " + display, errno);
  } else if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::remove_all(root, ec);
    if (ec) return chain_with_os("failed to remove " + display, ec.value());
  } else {
    return chain_fail(display + " is not a data directory");
  }
  return done;
}

}  // namespace quarn::business
