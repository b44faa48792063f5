#pragma once
// The account commands that talk to the account service: login, info and
// website. Each runs as one task on the desktop runtime; file and terminal
// work goes to the blocking pool.

#include <optional>
#include <string>

#include "app/business/api.h"
#include "app/business/session.h"
#include "app/business_command.h"
#include "common/async.h"
#include "common/result.h"
#include "common/text.h"

namespace quarn::business {

// Signs in and stores the session token. The returned session carries a
// user id.
Task<Result<AccountSession, ChainError>> login(BusinessPaths paths, LoginArgs args, Endpoints endpoints);

// The account report: "Account: …", "User ID: …", optional "Admin: yes" and
// "Balance: …", "Services:" and one line per service. Every line ends in a
// line feed.
Task<Result<std::string, ChainError>> info(BusinessPaths paths, Endpoints endpoints);

// Opens the account web site with the opener (xdg-open from PATH) and
// returns the address.
Task<Result<std::string, ChainError>> website(BusinessPaths paths, Endpoints endpoints);

// "https://{host}/" for the session's site_domain, else for `site_host`.
Result<std::string, ChainError> website_url(const AccountSession* session, const std::string& site_host);

// ---- Steps the commands share ------------------------------------------------

// The user id of a session the service refreshed; its token must not be
// blank ("session response does not contain jwt_token").
Result<std::uint64_t, ChainError> check_refreshed(const AccountSession& s);
// The data directory's files, on the blocking pool.
Task<Result<AccountSession, ChainError>> load_session_task(BusinessPaths paths);
Task<Result<std::string, ChainError>> device_id_task(BusinessPaths paths);
Task<Result<void, ChainError>> save_session_task(BusinessPaths paths, AccountSession session);
// One line of standard input without its line feed (a blocking read);
// nothing at the end of input. Input that is not UTF-8 is "stream did not
// contain valid UTF-8".
Result<std::optional<std::string>, ChainError> read_stdin_line();

// The report's service line for one item of the service list, without the
// line feed: "  {id}: {name} [{status}] expires {valid_to}".
std::string service_line(const yaml::Node& item);

}  // namespace quarn::business
