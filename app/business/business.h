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

// The report's service line for one item of the service list, without the
// line feed: "  {id}: {name} [{status}] expires {valid_to}".
std::string service_line(const yaml::Node& item);

}  // namespace quarn::business
