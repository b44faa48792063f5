#pragma once
// The account data directory (HOME/.veltrip) and its files: the saved
// session, the start settings, the device identity and the generated
// configuration, all written by `write_private_atomic`.
//
// Every operation is synchronous file work on the calling thread; an async
// caller runs it on the blocking pool. Errors are context chains naming the
// step and the path, the operating-system or JSON reader's error as cause.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/business_command.h"
#include "common/result.h"
#include "common/text.h"
#include "config/codec.h"
#include "config/json_codec.h"
#include "config/yaml_doc.h"

namespace quarn::business {

inline constexpr std::string_view kDataDirName = ".veltrip";

// The JSON readers' vocabulary, shared by the account files and the outbox.
using config::Cursor;
using config::DocError;
using config::ReadResult;
using config::ReadStatus;
using config::Source;

// The signed-in session as the account service returns it. One read from
// session.json carries only the token.
struct AccountSession {
  std::optional<std::uint64_t> id;
  std::optional<std::uint64_t> user_id;
  std::optional<std::string> email;
  std::string jwt_token;
  std::optional<std::string> site_domain;
  std::optional<bool> admin;
  std::optional<double> money;
  // Every other member of the reply, by key.
  std::map<std::string, yaml::Node> extra;

  // `user_id`, else `id`; else "session response does not contain user_id
  // or id".
  Result<std::uint64_t, ChainError> account_user_id() const;
};

// The start command's remembered choices; every field may be unset.
struct BusinessSettings {
  std::optional<std::uint64_t> service_id;
  std::optional<std::string> line_id;
  std::optional<ProxyMode> mode;
  std::optional<ProxyProtocol> protocol;
  std::optional<std::uint16_t> proxy_port;
  std::optional<std::uint16_t> controller_port;
  std::optional<std::string> tun_interface;

  friend bool operator==(const BusinessSettings&, const BusinessSettings&) = default;
};

// ---- Readers of the files and replies --------------------------------------
// Lenient: any JSON layout, unknown keys skipped; a key given twice is
// "duplicate field `k`", a value of the wrong kind "invalid type: …,
// expected …", an unknown name "unknown variant `x`, expected …"; each at
// the line and column of the value (DocError::to_string).

// Parses `json` and reads the value at its root with `read(const Cursor&)`;
// an error carries the place of the value, no key path.
template <class T, class F>
ReadResult<T> read_json_document(std::string_view json, F&& read) {
  auto root = config::json::parse(json);
  if (!root) {
    DocError e = std::move(root).error();
    e.path.clear();
    return unexpected(std::move(e));
  }
  const Cursor c(*root, Source::ValueTree);
  auto r = read(c);
  if (!r) {
    DocError e = config::json::locate(std::move(r).error(), c);
    e.path.clear();
    return unexpected(std::move(e));
  }
  return std::move(*r);
}

config::ReadResult<AccountSession> read_account_session(std::string_view json);
// session.json: { "jwt_token": string }.
config::ReadResult<std::string> read_stored_session(std::string_view json);
config::ReadResult<BusinessSettings> read_settings(std::string_view json);
// device.json: { "id": string }.
config::ReadResult<std::string> read_device_record(std::string_view json);

// The pretty writers: every key present, unset values as null.
std::string write_stored_session(std::string_view token);
std::string write_settings(const BusinessSettings& settings);
std::string write_device_record(std::string_view id);

// ---- Files ------------------------------------------------------------------

// Replaces the file at `path` with `bytes`: missing parent directories are
// made with mode 0700, the bytes go to "<stem>.tmp-<uuid>" beside it
// (created exclusively, mode 0600), are synchronised to disk and renamed
// over the path. A failure after the temporary file was made leaves it.
Result<void, ChainError> write_private_atomic(const std::filesystem::path& path, std::string_view bytes);

// Removes one file; a file that is already gone is no error.
Result<void, ChainError> remove_file_if_present(const std::filesystem::path& path);

class BusinessPaths {
 public:
  explicit BusinessPaths(std::filesystem::path root) : root_(std::move(root)) {}

  // HOME joined with ".veltrip". An unset or empty HOME fails with "cannot
  // determine the current user's home directory" (an empty one would put
  // the token into whatever the working directory is).
  static Result<BusinessPaths, ChainError> from_env();

  const std::filesystem::path& root() const noexcept { return root_; }
  std::filesystem::path session_path() const { return root_ / "session.json"; }
  std::filesystem::path settings_path() const { return root_ / "settings.json"; }
  std::filesystem::path device_path() const { return root_ / "device.json"; }
  std::filesystem::path config_path() const { return root_ / "config.yaml"; }
  // The controller's bearer secret while an account start runs, for the
  // user's own tools (readable by the owner only).
  std::filesystem::path controller_secret_path() const { return root_ / "controller-secret"; }

  // Makes sure the directory exists, is a real directory (never a symbolic
  // link) and has mode 0700.
  Result<void, ChainError> ensure_root() const;

  // A session.json that group or others may read logs one warning.
  Result<AccountSession, ChainError> load_session() const;
  // Stores the token of a session the service returned (it must carry a
  // user id and a non-blank token).
  Result<void, ChainError> save_session(const AccountSession& session) const;
  Result<BusinessSettings, ChainError> load_settings() const;
  Result<void, ChainError> save_settings(const BusinessSettings& settings) const;
  // The device identity, made on first use and kept.
  Result<std::string, ChainError> device_id() const;
  Result<std::filesystem::path, ChainError> write_generated_config(std::string_view text) const;

 private:
  std::filesystem::path root_;
};

// logout: removes session.json, settings.json and config.yaml, stopping at
// the first error. Returns the line to print.
Result<std::string, ChainError> logout_data_dir(const std::filesystem::path& root);
// reset: removes the data directory (only one named ".veltrip"; a symbolic
// link itself, not its target). A missing one is success.
Result<std::string, ChainError> reset_data_dir(const std::filesystem::path& root);

}  // namespace quarn::business
