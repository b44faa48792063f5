#include "app/account.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace quarn {
namespace {

namespace fs = std::filesystem;

class EntryAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("quarn-entry-home-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    data_ = home_ / ".veltrip";
  }
  void TearDown() override { fs::remove_all(home_); }

  void touch(const fs::path& p, const std::string& text = "{}") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  fs::path home_;
  fs::path data_;
};

TEST_F(EntryAccount, DataDirectoryFromHome) {
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(business_data_dir()->string(), "/home/someone/.veltrip");
  // An empty HOME counts as unset: the data directory would otherwise be
  // wherever the command happens to run.
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    if (home) {
      ::setenv("HOME", home, 1);
    } else {
      ::unsetenv("HOME");
    }
    auto none = business_data_dir();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "cannot determine the current user's home directory");
    for (auto cmd : {BusinessCommand{BusinessCommand::Logout{}}, BusinessCommand{BusinessCommand::Reset{}}}) {
      auto run = run_business_command(cmd, nullptr);
      ASSERT_FALSE(run);
      EXPECT_EQ(run.error().message(), "cannot determine the current user's home directory");
    }
  }
  if (old) ::setenv("HOME", saved.c_str(), 1);
}

TEST_F(EntryAccount, LogoutWithoutDataDirectory) {
  auto line = logout_data_dir(data_);
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line, "Logged out; local account session removed.\n");
  EXPECT_FALSE(fs::exists(data_));
}

TEST_F(EntryAccount, LogoutRemovesSessionFilesOnly) {
  touch(data_ / "settings.json");
  touch(data_ / "device.json");
  touch(data_ / "outbox" / "1.json");
  ASSERT_TRUE(logout_data_dir(data_));
  EXPECT_FALSE(fs::exists(data_ / "settings.json"));
  EXPECT_TRUE(fs::exists(data_ / "device.json"));
  EXPECT_TRUE(fs::exists(data_ / "outbox" / "1.json"));

  touch(data_ / "session.json");
  touch(data_ / "settings.json");
  touch(data_ / "config.yaml");
  ASSERT_TRUE(logout_data_dir(data_));
  for (const char* name : {"session.json", "settings.json", "config.yaml"}) EXPECT_FALSE(fs::exists(data_ / name));
  EXPECT_TRUE(fs::exists(data_ / "device.json"));
}

TEST_F(EntryAccount, LogoutStopsAtTheFirstFailure) {
  touch(data_ / "session.json");
  // A non-empty directory where settings.json should be cannot be unlinked.
  touch(data_ / "settings.json" / "inner");
  touch(data_ / "config.yaml");
  auto r = logout_data_dir(data_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to remove " + (data_ / "settings.json").string());
  ASSERT_EQ(r.error().chain().size(), 2U);
  EXPECT_EQ(r.error().chain()[1], "Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(data_ / "session.json"));
  EXPECT_TRUE(fs::exists(data_ / "config.yaml"));
}

TEST_F(EntryAccount, ResetRemovesTheWholeDirectory) {
  touch(data_ / "session.json");
  touch(data_ / "device.json");
  touch(data_ / "outbox" / "deep" / "x.json");
  auto line = reset_data_dir(data_);
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line, "Removed Veltrip CLI data from " + data_.string() + "\n");
  EXPECT_FALSE(fs::exists(data_));
  // Twice is fine.
  line = reset_data_dir(data_);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "Removed Veltrip CLI data from " + data_.string() + "\n");
}

TEST_F(EntryAccount, ResetRemovesALinkButNotItsTarget) {
  fs::path target = home_ / "real-data";
  touch(target / "session.json");
  fs::create_directory_symlink(target, data_);
  ASSERT_TRUE(reset_data_dir(data_));
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_)));
  EXPECT_TRUE(fs::exists(target / "session.json"));
}

TEST_F(EntryAccount, ResetRefusesOtherEntries) {
  touch(data_, "not a directory");
  auto r = reset_data_dir(data_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), data_.string() + " is not a data directory");
  EXPECT_TRUE(fs::is_regular_file(data_));
  fs::remove(data_);

  // A socket is not a data directory either.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = data_.string();
  if (p.size() < sizeof(addr.sun_path)) {
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto s = reset_data_dir(data_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), data_.string() + " is not a data directory");
    EXPECT_TRUE(fs::exists(fs::symlink_status(data_)));
  }
  ::close(fd);
}

TEST_F(EntryAccount, ResetChecksTheName) {
  fs::path other = home_ / "veltrip";
  touch(other / "session.json");
  auto r = reset_data_dir(other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refusing to reset unexpected data directory " + other.string());
  EXPECT_TRUE(fs::exists(other / "session.json"));
  // A missing entry is success before the name is looked at.
  EXPECT_TRUE(reset_data_dir(home_ / "missing"));
}

TEST_F(EntryAccount, ResetReportsInspectionFailures) {
  // A path through a regular file cannot be inspected (ENOTDIR).
  touch(home_ / "file");
  fs::path through = home_ / "file" / ".veltrip";
  auto r = reset_data_dir(through);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to inspect " + through.string());
  ASSERT_EQ(r.error().chain().size(), 2U);
  EXPECT_EQ(r.error().chain()[1], "Not a directory (os error 20)");
}

TEST_F(EntryAccount, DispatchLogoutAndResetThroughHome) {
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", home_.c_str(), 1);
  // Runtime variables are not read for the local subcommands.
  ::setenv("QUARN_RUNTIME_WORKERS", "bogus", 1);
  touch(data_ / "session.json");
  touch(data_ / "device.json");
  EXPECT_TRUE(run_business_command(BusinessCommand{BusinessCommand::Logout{}}, nullptr));
  EXPECT_FALSE(fs::exists(data_ / "session.json"));
  EXPECT_TRUE(fs::exists(data_ / "device.json"));
  EXPECT_TRUE(run_business_command(BusinessCommand{BusinessCommand::Reset{}}, nullptr));
  EXPECT_FALSE(fs::exists(data_));
  // The service subcommands build the runtime first.
  for (auto cmd : {BusinessCommand{BusinessCommand::Login{}}, BusinessCommand{BusinessCommand::Website{}},
                   BusinessCommand{BusinessCommand::Info{}}, BusinessCommand{BusinessCommand::Start{}}}) {
    auto r = run_business_command(cmd, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "QUARN_RUNTIME_WORKERS must be \"auto\" or a canonical integer from 1 through 256, got \"bogus\"");
  }
  ::setenv("QUARN_RUNTIME_WORKERS", "1", 1);
  auto r = run_business_command(BusinessCommand{BusinessCommand::Start{}}, nullptr);
  ASSERT_FALSE(r);
  // The runtime is built: the start goes on to the session, which is missing.
  EXPECT_TRUE(r.error().message().starts_with("not logged in: run `quarncore login` first")) << r.error().message();
  ::unsetenv("QUARN_RUNTIME_WORKERS");
  if (old) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
}  // namespace quarn
