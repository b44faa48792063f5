// The account data directory's files, their readers and writers, and the
// pure parts of the account commands (site address, service lines, error
// bodies, the client's request paths, the service menu).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/business/business.h"
#include "app/business/https.h"
#include "app/business/session.h"
#include "app/business/start.h"
#include "common/text.h"
#include "common/uuid.h"
#include "config/json_codec.h"
#include "tests/app/log_capture.h"

namespace quarn::business {
namespace {

namespace fs = std::filesystem;

// Gives a test its own directory under the system temp path. The name joins process id and test
// name, so tests running in parallel processes do not share files. The account data root is
// `.veltrip` inside it.
class AccountFiles : public ::testing::Test {
 protected:
  // Clears what an aborted run with the same process id and test name may have left. The
  // `.veltrip` root is named but not created: the refused-save test checks that it stays absent,
  // and the symlink test puts a link in its place.
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("quarn-account-files-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    paths_ = BusinessPaths(home_ / ".veltrip");
  }
  void TearDown() override { fs::remove_all(home_); }

  // Reads in binary mode so comparisons are exact to the byte. A file that cannot be opened gives
  // an empty string rather than an error, so compare the result with non-empty text.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Plants a file without going through the code under test, so content may be malformed and
  // permissions come from the process umask. The temporary stream closes at the end of the
  // statement, so the bytes are written out before the next call reads them.
  static void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // Uses lstat, so a symlink reports its own mode and not that of its target. The mask 07777 drops
  // the file type and keeps the permission, setuid, setgid and sticky bits. The check is an EXPECT
  // because ASSERT needs a function returning void; on failure the zeroed struct gives 0.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Directory iteration order is unspecified, so the names are sorted to allow comparison with a
  // fixed list.
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path home_;
  // Holds an empty path only until SetUp assigns the real one, which depends on the directory
  // built there.
  BusinessPaths paths_{""};
};

// Neither `a` nor `a/b` exists beforehand, so the 0700 modes checked here are those the writer
// gave to directories it made itself.
TEST_F(AccountFiles, PrivateAtomicWriteMakesPrivateParentsAndLeavesNoTemporary) {
  const fs::path target = home_ / "a" / "b" / "settings.json";
  ASSERT_TRUE(write_private_atomic(target, "one"));
  EXPECT_EQ(slurp(target), "one");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(home_ / "a"), 0700u);
  EXPECT_EQ(mode_of(home_ / "a" / "b"), 0700u);
  // A temporary file left by an earlier failure does not stand in the way.
  put(home_ / "a" / "b" / "settings.tmp-00000000-0000-4000-8000-000000000000", "old");
  ASSERT_TRUE(write_private_atomic(target, "two"));
  EXPECT_EQ(slurp(target), "two");
  // The exact listing shows two things: the second write left no temporary of its own, and it did
  // not remove or reuse the stale one.
  EXPECT_EQ(names_in(home_ / "a" / "b"),
            (std::vector<std::string>{"settings.json", "settings.tmp-00000000-0000-4000-8000-000000000000"}));

  // The filesystem library returns `/` as the parent of `/`, so the root path needs handling
  // beyond a test for an empty parent.
  auto no_parent = write_private_atomic("/", "x");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message(), "/ has no parent directory");
}

TEST_F(AccountFiles, PrivateAtomicWriteFailureKeepsTheOldContent) {
  const fs::path dir = home_ / "ro";
  const fs::path target = dir / "session.json";
  // The old file has to be in place before the directory loses its write bit, since creating it
  // needs that bit.
  put(target, "old");
  ::chmod(dir.c_str(), 0500);
  // Mode 0500 stops new entries in the directory while `session.json` itself stays writable, so
  // the call fails only if it goes through a temporary file. The mode is restored straight after
  // the call, before any assertion can return early, so that TearDown can delete the tree.
  auto r = write_private_atomic(target, "new");
  ::chmod(dir.c_str(), 0700);
  if (::geteuid() == 0) {
    // root writes through the mode bits; nothing to refuse.
    ASSERT_TRUE(r);
    return;
  }
  ASSERT_FALSE(r);
  // The rest of the temporary's name varies from run to run, so only the part up to `session.tmp-`
  // is compared.
  EXPECT_TRUE(r.error().message().starts_with("failed to open " + (dir / "session.tmp-").string()));
  EXPECT_EQ(slurp(target), "old");
}

// Of the three members set, only the token reaches the disk, with its inner and outer spaces kept.
// The user id is still needed, because saving refuses a session without one.
TEST_F(AccountFiles, SessionFileBytesAndReadBack) {
  AccountSession s;
  s.user_id = 7;
  s.jwt_token = "  tok en ";
  s.email = "a@b";
  ASSERT_TRUE(paths_.save_session(s));
  EXPECT_EQ(slurp(paths_.session_path()), "{\n  \"jwt_token\": \"  tok en \"\n}");
  EXPECT_EQ(mode_of(paths_.session_path()), 0600u);
  EXPECT_EQ(mode_of(paths_.root()), 0700u);
  auto back = paths_.load_session();
  ASSERT_TRUE(back) << back.error().to_string_alternate();
  EXPECT_EQ(back->jwt_token, "  tok en ");
  // The id and email come back unset after a load, so callers cannot rely on them from a stored
  // session.
  EXPECT_FALSE(back->user_id);
  EXPECT_FALSE(back->email);
}

// Error chains run from the outermost context to the root cause. A missing file and unreadable
// JSON both start with the hint to log in, while a token of blanks, which parses correctly, gives
// a single message without that hint.
TEST_F(AccountFiles, SessionFileFailures) {
  const std::string path = paths_.session_path().string();
  const std::string not_logged_in = "not logged in: run `quarncore login` first (session path: " + path + ")";
  auto missing = paths_.load_session();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(),
            (std::vector<std::string>{not_logged_in, "No such file or directory (os error 2)"}));

  struct Case {
    std::string text;
    std::vector<std::string> chain;
  };
  // Columns count from 1 and point at the start of the offending item. In the duplicate case the
  // first pair and its comma end at column 18, a space follows, and the second key opens at column
  // 20. A missing field is reported at the object's opening brace, column 1.
  const std::vector<Case> cases = {
      {R"({"jwt_token": "   "})", {"session file does not contain jwt_token"}},
      {R"({"other": 1})", {not_logged_in, "invalid JSON in " + path, "missing field `jwt_token` at line 1 column 1"}},
      {R"({"jwt_token": "a", "jwt_token": "b"})",
       {not_logged_in, "invalid JSON in " + path, "duplicate field `jwt_token` at line 1 column 20"}},
      {R"({"jwt_token": 5})",
       {not_logged_in, "invalid JSON in " + path, "invalid type: integer `5`, expected a string at line 1 column 15"}},
      {"[]", {not_logged_in, "invalid JSON in " + path, "invalid type: sequence, expected struct StoredSession at line 1 column 1"}},
  };
  for (const Case& c : cases) {
    put(paths_.session_path(), c.text);
    auto r = paths_.load_session();
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().chain(), c.chain) << c.text;
  }
  // Unknown keys and any layout are fine.
  put(paths_.session_path(), "\n\t{ \"x\" : [1, {\"y\": null}],\n \"jwt_token\":\"t\" }  \n");
  auto ok = paths_.load_session();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->jwt_token, "t");
}

TEST_F(AccountFiles, SessionReadableByOthersWarnsOnce) {
  // The mode is set explicitly after writing because the umask would otherwise decide it, and the
  // warning depends on it.
  put(paths_.session_path(), R"({"jwt_token": "t"})");
  ::chmod(paths_.session_path().c_str(), 0600);
  {
    // The inner scope confines this sink to the load at mode 0600, which must log nothing.
    testing_support::CaptureSink sink;
    ASSERT_TRUE(paths_.load_session());
    EXPECT_TRUE(sink.events().empty());
  }
  ::chmod(paths_.session_path().c_str(), 0644);
  // At mode 0644 group and others can read the token. The load still succeeds and reports the
  // exposure as a single warning, so loose permissions do not lock the user out.
  testing_support::CaptureSink sink;
  ASSERT_TRUE(paths_.load_session());
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_NE(events[0].message.find("readable by other users"), std::string::npos) << events[0].message;
}

// Validation comes before any file work: after each refusal the data root still does not exist.
TEST_F(AccountFiles, SaveSessionNeedsAUserIdAndAToken) {
  AccountSession none;
  none.jwt_token = "t";
  auto r = paths_.save_session(none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "session response does not contain user_id or id");
  EXPECT_FALSE(fs::exists(paths_.root()));

  // This session has an id, so the failure comes from the token alone. A space and a tab count as
  // no token.
  AccountSession blank;
  blank.id = 9;
  blank.jwt_token = " \t";
  r = paths_.save_session(blank);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "session response does not contain jwt_token");
  EXPECT_FALSE(fs::exists(paths_.root()));

  // When both ids are present `user_id` wins, giving 7 over 9; `id` is used only once `user_id` is
  // reset.
  AccountSession both;
  both.user_id = 7;
  both.id = 9;
  EXPECT_EQ(*both.account_user_id(), 7u);
  both.user_id.reset();
  EXPECT_EQ(*both.account_user_id(), 9u);
}

TEST_F(AccountFiles, AccountSessionReplyKeepsEveryMember) {
  auto s = read_account_session(
      R"({"zeta": [1], "id": 9, "user_id": 7, "email": "e", "jwt_token": "t", "site_domain": "s", "admin": true, "money": 12, "alpha": {"b": null}})");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->id, 9u);
  EXPECT_EQ(s->user_id, 7u);
  // The reply holds the integer 12, which is accepted for this floating-point member. The opposite
  // direction is refused below, where 7.0 is not taken as an id.
  EXPECT_EQ(s->money, 12.0);
  EXPECT_EQ(s->admin, true);
  // Members without a field of their own are collected in `extra`, ordered by key: `zeta` comes
  // first in the text, yet `alpha` is the first entry. Nested values stay as JSON trees.
  ASSERT_EQ(s->extra.size(), 2u);
  EXPECT_EQ(s->extra.begin()->first, "alpha");
  EXPECT_EQ(config::json::to_compact(s->extra.at("zeta")), "[1]");

  auto no_token = read_account_session(R"({"user_id": 7})");
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().to_string(), "missing field `jwt_token` at line 1 column 1");
  // A float is no user id.
  auto float_id = read_account_session(R"({"user_id": 7.0, "jwt_token": "t"})");
  ASSERT_FALSE(float_id);
  EXPECT_EQ(float_id.error().to_string(), "invalid type: floating point `7.0`, expected u64 at line 1 column 13");
}

TEST_F(AccountFiles, SettingsReadAndWrite) {
  // A missing settings file is not an error. It loads as the defaults, just as an empty object
  // does.
  EXPECT_EQ(*paths_.load_settings(), BusinessSettings{});
  put(paths_.settings_path(), "{}");
  EXPECT_EQ(*paths_.load_settings(), BusinessSettings{});

  // Unset values are written as explicit nulls, so the file lists the same keys in the same order
  // whatever is set.
  ASSERT_TRUE(paths_.save_settings(BusinessSettings{}));
  EXPECT_EQ(slurp(paths_.settings_path()),
            "{\n  \"service_id\": null,\n  \"line_id\": null,\n  \"mode\": null,\n  \"protocol\": null,\n"
            "  \"proxy_port\": null,\n  \"controller_port\": null,\n  \"tun_interface\": null\n}");

  BusinessSettings all;
  // This is the largest 64-bit unsigned value. A path through a double would round it, so the
  // round trip shows that integers stay exact.
  all.service_id = 18446744073709551615ull;
  all.line_id = "__auto__";
  all.mode = ProxyMode::Global;
  all.protocol = ProxyProtocol::Hysteria2;
  all.proxy_port = 8000;
  all.controller_port = 65535;
  all.tun_interface = "eth0";
  ASSERT_TRUE(paths_.save_settings(all));
  EXPECT_EQ(slurp(paths_.settings_path()),
            "{\n  \"service_id\": 18446744073709551615,\n  \"line_id\": \"__auto__\",\n  \"mode\": \"global\",\n"
            "  \"protocol\": \"hysteria2\",\n  \"proxy_port\": 8000,\n  \"controller_port\": 65535,\n"
            "  \"tun_interface\": \"eth0\"\n}");
  EXPECT_EQ(*paths_.load_settings(), all);
}

// Settings errors have three levels: the failed load, the invalid JSON with its path, then the
// reader's own message. A bad value fails the whole load instead of falling back to a default.
TEST_F(AccountFiles, SettingsReaderErrors) {
  const std::string path = paths_.settings_path().string();
  struct Case {
    std::string text;
    std::string reader_error;
  };
  // Value errors point at where the value starts: in the `direct` case the brace, key, colon and
  // space fill columns 1 to 9, so the value is at 10. 70000 is a well-formed integer outside the
  // 16-bit range and is an invalid value, whereas 8000.0 is an invalid type even though it is a
  // whole number.
  const std::vector<Case> cases = {
      {R"({"mode": "direct"})", "unknown variant `direct`, expected `rule` or `global` at line 1 column 10"},
      {R"({"protocol": "hy2"})",
       "unknown variant `hy2`, expected one of `auto`, `corvale`, `vless`, `trojan`, `hysteria2`, `tuic`, `sudoku`, "
       "`naive` at line 1 column 14"},
      {R"({"proxy_port": 70000})", "invalid value: integer `70000`, expected u16 at line 1 column 16"},
      {R"({"proxy_port": 8000.0})", "invalid type: floating point `8000.0`, expected u16 at line 1 column 16"},
      {R"({"service_id": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 16"},
      {"{\n  \"line_id\": 1,\n}", "trailing comma"},
      {R"({"mode": "rule", "mode": "global"})", "duplicate field `mode` at line 1 column 18"},
  };
  for (const Case& c : cases) {
    put(paths_.settings_path(), c.text);
    auto r = paths_.load_settings();
    ASSERT_FALSE(r) << c.text;
    // The size is asserted first because the lines below index the chain up to element 2.
    ASSERT_EQ(r.error().chain().size(), 3u) << c.text;
    EXPECT_EQ(r.error().chain()[0], "failed to load " + path);
    EXPECT_EQ(r.error().chain()[1], "invalid JSON in " + path);
    // The text `trailing comma` is a marker and not the full expected message. For that case only
    // the line number is checked, leaving wording and column open.
    if (c.reader_error == "trailing comma") {
      EXPECT_NE(r.error().chain()[2].find("at line 3 column"), std::string::npos) << r.error().chain()[2];
    } else {
      EXPECT_EQ(r.error().chain()[2], c.reader_error) << c.text;
    }
  }
}

// The first call creates and stores the id; the second must return the same one, so the device
// keeps its identity.
TEST_F(AccountFiles, DeviceIdentity) {
  auto first = paths_.device_id();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 36u);
  EXPECT_EQ(*first, ascii_lower(*first));
  // Eight digits, a hyphen, four digits and a hyphen fill indexes 0 to 13, so index 14 is the UUID
  // version digit.
  EXPECT_EQ((*first)[14], '4');
  EXPECT_EQ(mode_of(paths_.device_path()), 0600u);
  EXPECT_EQ(slurp(paths_.device_path()), "{\n  \"id\": \"" + *first + "\"\n}");
  EXPECT_EQ(*paths_.device_id(), *first);

  // A stored id is checked for validity but returned exactly as written, without changing case,
  // braces, prefix or hyphens.
  for (const std::string stored : {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
                                   "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                                   "6ba7b8109dad11d180b400c04fd430c8"}) {
    put(paths_.device_path(), "{\"id\": \"" + stored + "\"}");
    EXPECT_EQ(*paths_.device_id(), stored);
  }
  put(paths_.device_path(), R"({"id": "abc"})");
  auto bad = paths_.device_id();
  ASSERT_FALSE(bad);
  // The accepted lengths match the four forms: 32 without hyphens, 36 with them, 38 with braces,
  // and 45 with the nine-character `urn:uuid:` prefix. An invalid id is reported and not replaced
  // by a new one.
  EXPECT_EQ(bad.error().chain(),
            (std::vector<std::string>{paths_.device_path().string() + " contains an invalid device UUID",
                                      "invalid length: expected 32, 36, 38 or 45 characters, found 3"}));
  put(paths_.device_path(), R"({})");
  bad = paths_.device_id();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain().back(), "missing field `id` at line 1 column 1");
}

TEST_F(AccountFiles, SymlinkedDataDirectoryIsReadButNeverWritten) {
  const fs::path real = home_ / "real";
  fs::create_directories(real);
  put(real / "session.json", R"({"jwt_token": "t"})");
  ::chmod((real / "session.json").c_str(), 0600);
  // The data root itself becomes the link, which works because SetUp leaves that path free.
  fs::create_directory_symlink(real, paths_.root());
  EXPECT_TRUE(paths_.load_session());
  const std::string refused = "refusing to use symlinked data directory " + paths_.root().string();
  AccountSession s;
  s.id = 1;
  s.jwt_token = "n";
  EXPECT_EQ(paths_.save_session(s).error().message(), refused);
  EXPECT_EQ(paths_.save_settings({}).error().message(), refused);
  EXPECT_EQ(paths_.write_generated_config("x").error().message(), refused);
  // Asking for the device id is refused too: no device file exists behind the link, so answering
  // would mean creating one.
  EXPECT_EQ(paths_.device_id().error().message(), refused);
  // Reading the real file confirms that the refused save did not write through the link.
  EXPECT_EQ(slurp(real / "session.json"), R"({"jwt_token": "t"})");
}

TEST_F(AccountFiles, EnsureRootTightensThePermissions) {
  fs::create_directories(paths_.root());
  ::chmod(paths_.root().c_str(), 0755);
  // Writing the generated config is enough to bring an existing 0755 root down to 0700; no
  // separate call is made here.
  ASSERT_TRUE(paths_.write_generated_config("mode: rule\n"));
  EXPECT_EQ(mode_of(paths_.root()), 0700u);
  EXPECT_EQ(slurp(paths_.config_path()), "mode: rule\n");
  // A regular file at the data path is reported as an error and not replaced by a directory.
  put(home_ / "file", "x");
  EXPECT_EQ(BusinessPaths(home_ / "file").ensure_root().error().message(),
            "data path is not a directory: " + (home_ / "file").string());
}

// Parsing ignores case, including that of the URN prefix, and the forms compare equal because they
// hold the same value.
TEST(AccountUuid, FourFormsEitherCaseAndStrongV4) {
  const auto want = Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_TRUE(want);
  for (const char* text : {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
                           "URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6ba7b8109dad11d180b400c04fd430c8"}) {
    EXPECT_EQ(Uuid::parse(text), want) << text;
  }
  EXPECT_FALSE(Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c"));
  const Uuid a = Uuid::new_v4_strong(), b = Uuid::new_v4_strong();
  EXPECT_NE(a, b);
  // The high half of byte 6 is the version, 4. The top two bits of byte 8 are the variant, binary
  // 10, so shifting right by 6 gives 2.
  EXPECT_EQ(a.bytes[6] >> 4, 4);
  EXPECT_EQ(a.bytes[8] >> 6, 2);
}

// Nesting adds two spaces a level, while empty arrays and objects stay on one line as `[]` and
// `{}`.
TEST(AccountJson, PrettyWriter) {
  auto tree = config::json::parse(R"({"a": [1, {"b": null, "c": []}], "d": {}, "e": "x"})");
  ASSERT_TRUE(tree);
  EXPECT_EQ(config::json::to_pretty(*tree),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": null,\n      \"c\": []\n    }\n  ],\n  \"d\": {},\n"
            "  \"e\": \"x\"\n}");
}

// Formatting a service has no failure result: an unusable field gets its own placeholder, and even
// an array in place of an object yields a full line.
TEST(AccountReport, ServiceLines) {
  struct Case {
    const char* item;
    const char* line;
  };
  // An id may be a number or a string with a plus sign and leading zeros, so `+0042` prints as 42.
  // The value 18446744073709551616 is one past the 64-bit maximum and becomes `?`. `plan_name`
  // stands in only when `name` is absent: a numeric `name` leads to `Service`, and an empty string
  // is kept as it is.
  const Case cases[] = {
      {R"({"id": 42, "name": "Pro", "status": "active", "valid_to": "2030-01-01"})",
       "  42: Pro [active] expires 2030-01-01"},
      {R"({"id": "42"})", "  42: Service [unknown] expires -"},
      {R"({"id": "+0042"})", "  42: Service [unknown] expires -"},
      {R"({"id": -1})", "  ?: Service [unknown] expires -"},
      {R"({"id": 4.5})", "  ?: Service [unknown] expires -"},
      {R"({"id": " "})", "  ?: Service [unknown] expires -"},
      {R"({"id": "18446744073709551616"})", "  ?: Service [unknown] expires -"},
      {R"({"plan_name": "Plan"})", "  ?: Plan [unknown] expires -"},
      {R"({"name": 3, "plan_name": "Plan"})", "  ?: Service [unknown] expires -"},
      {R"({"name": "", "status": 5, "valid_to": null})", "  ?:  [unknown] expires -"},
      {R"({"name": " spaced "})", "  ?:  spaced  [unknown] expires -"},
      {R"([1])", "  ?: Service [unknown] expires -"},
  };
  for (const Case& c : cases) {
    auto item = config::json::parse(c.item);
    ASSERT_TRUE(item) << c.item;
    EXPECT_EQ(service_line(*item), c.line) << c.item;
  }
}

TEST(AccountWebsite, AddressFromSiteDomain) {
  struct Case {
    std::optional<std::string> site_domain;
    std::string result;  // the address, or the error chain joined by ": "
  };
  const std::vector<Case> cases = {
      {std::nullopt, "https://default.example/"},
      {"   ", "https://default.example/"},
      {" portal.example ", "https://portal.example/"},
      {"http://user@portal.example:8080/path?q=1#f", "https://portal.example/"},
      {"HTTPS://Portal.Example", "https://portal.example/"},
      {"://", "session contains an invalid site_domain: relative URL without a base"},
      {"https://", "session contains an invalid site_domain: empty host"},
      {" http:// ", "session contains an invalid site_domain: empty host"},
      {"file:///etc/passwd", "session site_domain does not contain a host"},
  };
  for (const Case& c : cases) {
    AccountSession s;
    s.site_domain = c.site_domain;
    auto r = website_url(&s, "default.example");
    EXPECT_EQ(r ? *r : r.error().to_string_alternate(), c.result) << c.site_domain.value_or("(none)");
  }
  // A null session is allowed and gives the default address.
  EXPECT_EQ(*website_url(nullptr, "default.example"), "https://default.example/");
}

TEST(AccountHttps, ErrorBodyIsCutAndShownWithoutControls) {
  EXPECT_EQ(printable_body("  oops \n"), "oops");
  // Tab survives, while escape, carriage return and delete each turn into `?`, so a server's reply
  // cannot send control sequences to the terminal.
  EXPECT_EQ(printable_body("a\tb\x1b[2Jc\rd\x7f"), "a\tb?[2Jc?d?");
  // A byte that is not valid UTF-8 becomes U+FFFD, whose encoding is these three bytes.
  EXPECT_EQ(printable_body("\xff"), "\xEF\xBF\xBD");
  std::string big(1 << 20, 'x');
  // The escape sits at index 10, inside the part that is kept, to show that cutting and replacing
  // both apply to the same body.
  big[10] = '\x1b';
  const std::string shown = printable_body(big);
  // The ellipsis is added after the 4096 bytes of text and takes three bytes in UTF-8, so the
  // result is 4099 bytes long.
  EXPECT_EQ(shown.size(), 4096u + std::string("…").size());
  EXPECT_TRUE(shown.ends_with("…"));
  EXPECT_EQ(shown[10], '?');
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
}

TEST(AccountClient, RequestsResolveBelowTheApiBase) {
  for (const char* base : {"https://api.example/api/", "https://api.example/api"}) {
    SCOPED_TRACE(base);
    Endpoints e{*config::Url::parse(base), *config::Url::parse("https://event.example/"), "site.example"};
    auto client = QuarnApiClient::create(e, "6ba7b810-9dad-41d1-80b4-00c04fd430c8", std::nullopt);
    ASSERT_TRUE(client) << client.error().to_string_alternate();
    for (const auto& [relative, url] : std::vector<std::pair<std::string, std::string>>{
             {"sessions", "https://api.example/api/sessions"},
             {"users/7/services/8/lines", "https://api.example/api/users/7/services/8/lines"}}) {
      auto r = client->request("GET", relative);
      ASSERT_TRUE(r) << r.error().to_string_alternate();
      EXPECT_EQ(r->url.to_string(), url);
      EXPECT_EQ(r->headers, client->headers());
    }
    // A path that leaves the API host does not resolve below it.
    auto away = client->request("GET", "//");
    ASSERT_FALSE(away);
    EXPECT_EQ(away.error().to_string_alternate(), "invalid API path //: empty host");
  }
}

// The service choice of `start`: by --service without a terminal, else the
// menu of the active services on a scripted terminal.
TEST(AccountMenu, ChoosesAService) {
  // Four entries give two menu lines. The first is off, `ON` matches in any case, the label `
  // Spare ` is trimmed, and the bare 4 is not an object and is skipped. The id `009` reads as 9.
  const std::string two = R"([{"id": "+7", "cate": "Premium", "status": "off"}, {"id": 8, "cate": "Basic", "status": "ON"},
                              {"id": "009", "cate": " Spare ", "status": "on"}, 4])";
  const std::string menu = "Select a service:\n  1) Basic\n  2) Spare\n";
  const std::string retry = "Enter a number from 1 to 2.\n";
  struct Case {
    std::string name;
    std::string services;
    // `requested` decides the outcome alone and searches services of any status. `saved` only
    // picks the menu's default, and only if that service is on offer.
    std::optional<std::uint64_t> requested, saved;
    bool terminal;
    // The lines typed; "<error>" makes the read fail. Input ends after them.
    std::vector<std::string> typed;
    std::string result;  // the chosen id, or the error chain
    std::string shown;
  };
  // 18446744073709551623 is 2^64 + 7 and would match 7 if parsing wrapped around. In the
  // unsaved-default case 7 is off, so the default is 1; `0`, `abc`, `3` and `-1` bring four
  // retries before ` +2 ` picks the second line, id 9. End of input is an error and does not
  // accept the default. A missing label fails before the menu is printed, a missing id only once
  // that entry is chosen.
  const std::vector<Case> cases = {
      {"requested, any status", two, 7, std::nullopt, false, {}, "7", ""},
      {"requested, leading zeros", two, 9, 8, false, {}, "9", ""},
      {"requested, no such id",
       R"([{"id": -7}, {"id": "-7"}, {"id": "7a"}, {"id": "+"}, {"id": "18446744073709551623"}, {"id": 7.0}, 7])", 7,
       std::nullopt, true, {}, "service 7 is not available for this account", ""},
      {"no terminal", two, std::nullopt, 9, false, {}, "service selection requires a terminal; specify `--service <ID>`",
       ""},
      {"saved service as the default", two, std::nullopt, 9, true, {" "}, "9", menu + "Service [2]: "},
      {"saved service not offered", two, std::nullopt, 7, true, {"0", "abc", "3", "-1", " +2 "}, "9",
       menu + "Service [1]: " + retry + "Service [1]: " + retry + "Service [1]: " + retry + "Service [1]: " + retry +
           "Service [1]: "},
      {"input ends", two, std::nullopt, std::nullopt, true, {"5"},
       "service selection ended before a choice was entered", menu + "Service [1]: " + retry + "Service [1]: "},
      {"read fails", two, std::nullopt, std::nullopt, true, {"<error>"}, "stream did not contain valid UTF-8",
       menu + "Service [1]: "},
      {"no active service", R"([{"id": 1, "cate": "A", "status": "off"}, {"id": 2, "cate": "B", "status": "on "},
                                 {"id": 3, "cate": "C", "status": true}, {"id": 4, "cate": "D"}])",
       std::nullopt, std::nullopt, true, {}, "this account has no active service", ""},
      {"entry without a label", R"([{"id": 1, "cate": "A", "status": "on"}, {"id": 2, "cate": 5, "status": "on"}])",
       std::nullopt, std::nullopt, true, {}, "service does not contain cate", ""},
      {"entry without an id", R"([{"id": 1, "cate": "A", "status": "on"}, {"id": "x", "cate": "B", "status": "on"}])",
       std::nullopt, std::nullopt, true, {"2"}, "selected service does not contain an ID",
       "Select a service:\n  1) A\n  2) B\nService [1]: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto services = config::json::parse(c.services);
    ASSERT_TRUE(services);
    std::size_t next = 0;
    std::string shown;
    MenuIo io;
    io.interactive = [&] { return c.terminal; };
    // The reader has three outcomes: a line, an empty optional for end of input, and an error for
    // a failed read. The chooser must tell the last two apart, as they give different messages.
    io.read_line = [&]() -> Result<std::optional<std::string>, ChainError> {
      if (next == c.typed.size()) return std::optional<std::string>();
      const std::string& line = c.typed[next++];
      if (line == "<error>") return chain_fail("stream did not contain valid UTF-8");
      return std::optional<std::string>(line);
    };
    io.write = [&](std::string_view text) { shown += text; };
    auto r = choose_service_id(*services, c.requested, c.saved, io);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().to_string_alternate(), c.result);
    // The whole output is compared, so cases with an empty `shown` prove that nothing was printed
    // before the result.
    EXPECT_EQ(shown, c.shown);
  }
}

}  // namespace
}  // namespace quarn::business
