#pragma once
// The account subcommands: login, start, logout, website, reset, info.
//
// The per-user data directory is HOME/.veltrip (never the -d directory).
// logout and reset work on it locally; the other four need the account
// service and build the desktop runtime first.

#include <filesystem>
#include <string>

#include "api/log_broadcast.h"
#include "app/business/session.h"
#include "app/business_command.h"
#include "common/result.h"
#include "common/text.h"

namespace quarn {

// Runs one subcommand. Everything it prints goes to standard output; an
// error is returned for the program entry to report. `start` takes the log
// broadcast sender along; the other subcommands release it on return.
Result<void, ChainError> run_business_command(BusinessCommand command, api::LogSender logs);

// HOME joined with ".veltrip". Fails with "cannot determine the current
// user's home directory" when HOME is unset or empty.
Result<std::filesystem::path, ChainError> business_data_dir();

// The data directory's file removals (app/business/session.h).
using business::logout_data_dir;
using business::remove_file_if_present;
using business::reset_data_dir;

}  // namespace quarn
