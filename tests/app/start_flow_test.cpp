// The start flow in process against the mock account service, with inputs
// the command line never hands it: both default-route flags at once (its
// parser refuses the pair first).

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/business/start.h"
#include "tests/app/mock_account.h"
#include "tests/support/files.h"
#include "tests/support/required_peer.h"

namespace quarn::business {
namespace {

namespace fs = std::filesystem;
using testing_support::json_reply;
using testing_support::MockAccount;

// The refusal has to come from the flow itself and has to come late: the session, the service
// list, the service and its lines are all fetched first, then the error is returned.
TEST(StartFlow, BothDefaultRouteFlagsFailAfterTheAccountCalls) {
  QUARN_REQUIRE_PROGRAM("/usr/bin/python3");
  const fs::path root = fs::temp_directory_path() / ("quarn-start-flow-" + std::to_string(::getpid()));
  // A failed ASSERT returns before the cleanup at the end, and process ids are reused; a leftover
  // settings.json would make the last check fail.
  fs::remove_all(root);
  const fs::path data = root / "home" / ".veltrip";
  test_support::put_file(data / "session.json", "{\n  \"jwt_token\": \"tok\"\n}");
  fs::permissions(data / "session.json", fs::perms::owner_read | fs::perms::owner_write);
  test_support::put_file(data / "device.json", "{\"id\": \"6ba7b810-9dad-41d1-80b4-00c04fd430c8\"}");
  // The two sevens in the paths differ in origin: in /api/users/7/services/7 the first is the
  // session reply's user_id, the second the service chosen in the arguments.
  MockAccount mock(root / "mock",
                   "{\"routes\": {\"GET /api/sessions\": " + json_reply(200, R"({"user_id": 7, "jwt_token": "tok2"})") +
                       ", \"GET /api/users/7/services\": " +
                       json_reply(200, R"([{"id": 7, "cate": "Premium", "status": "on"}])") +
                       ", \"GET /api/users/7/services/7\": " +
                       json_reply(200, R"({"cate": "Premium", "extra": {"trojan_password": "pw"}})") +
                       ", \"GET /api/users/7/services/7/lines\": " +
                       json_reply(200, R"([{"id": 1, "name": "Tokyo", "trojan": true, "host": "127.0.0.1", "port": 443}])") +
                       "}}");
  ASSERT_GT(mock.port(), 0) << "the mock account service did not start";

  StartArgs args;
  args.service = 7;
  args.no_tui = true;
  args.default_to_proxy = true;
  args.default_to_direct = true;
  // The parse results are dereferenced unchecked, so this stays below the check that the mock has
  // a port.
  Endpoints endpoints{*config::Url::parse(mock.base()), *config::Url::parse(mock.event_base()), "site.example"};
  // The flow works in its data directory.
  const fs::path cwd = fs::current_path();
  boost::asio::io_context io;
  // Spawning only queues the flow; it runs inside io.run() on this thread, so calling get() before
  // that would block forever.
  auto done = boost::asio::co_spawn(
      io, prepare_start(args, BusinessPaths(data), nullptr, standard_start_environment(std::move(endpoints))),
      boost::asio::use_future);
  io.run();
  auto r = done.get();
  // The working directory belongs to the whole process, so it is restored before the first ASSERT
  // that could leave the test.
  fs::current_path(cwd);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string_alternate(), "default route flags must not be combined");
  std::vector<std::string> asked;
  for (const auto& q : mock.requests()) asked.push_back(q.method + " " + q.path);
  // Sorting leaves the order of the requests open, while a missing, extra or repeated one still
  // fails the comparison.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"GET /api/sessions", "GET /api/users/7/services",
                                             "GET /api/users/7/services/7", "GET /api/users/7/services/7/lines"}));
  // Before the generation: no choice is saved.
  EXPECT_FALSE(fs::exists(data / "settings.json"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace quarn::business
