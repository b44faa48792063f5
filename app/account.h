#pragma once
// The account subcommands: login, start, logout, website, reset, info.
//
// The per-user data directory is HOME/.veltrip (never the -d directory).
// logout and reset work on it locally; the other four need the account
// service and build the desktop runtime first.

#include <filesystem>
#include <string>

#include "api/log_broadcast.h"
#include "app/business_command.h"
#include "common/result.h"
#include "common/text.h"

namespace quarn {

// Runs one subcommand. Everything it prints goes to standard output; an
// error is returned for the program entry to report. `start` takes the log
// broadcast sender along; the other subcommands release it on return.
Result<void, ChainError> run_business_command(BusinessCommand command, api::LogSender logs);

// HOME joined with ".veltrip"; HOME is used as it is. Fails with "cannot
// determine the current user's home directory" when HOME is unset.
Result<std::filesystem::path, ChainError> business_data_dir();

// Removes the file; a file that does not exist is not an error. Fails with
// "failed to remove {path}" caused by the I/O error.
Result<void, ChainError> remove_file_if_present(const std::filesystem::path& path);

// logout: removes session.json, settings.json and config.yaml from the data
// directory, stopping at the first error. Returns the line to print.
Result<std::string, ChainError> logout_data_dir(const std::filesystem::path& root);

// reset: removes the data directory. Only an entry whose final component is
// ".veltrip" is touched; a symbolic link is removed itself (not its target),
// a directory with everything below it; anything else is refused. A missing
// entry is success. Returns the line to print.
Result<std::string, ChainError> reset_data_dir(const std::filesystem::path& root);

}  // namespace quarn
