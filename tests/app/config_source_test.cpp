/*
 * Checks the path from a requested configuration to accepted text: base64 decoding, the UTF-8
 * check, the choice between a file, inline content and standard input, and the YAML check that
 * picks out the log level. The early tests call these steps directly with tables of input and
 * expected result. The fixture at the end drives the whole load as a coroutine on a real runtime,
 * over files in a temporary directory of its own. Error texts are mostly compared whole, so their
 * wording, byte offsets and line numbers are part of what is held fixed.
 */
#include "app/config_source.h"

#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/runtime.h"
#include "common/unicode.h"
#include "tests/support/cpu_time.h"

namespace quarn {
namespace {

// Rows cover the three possible endings: "Zm8=" carries 18 bits for two bytes, and the two bits
// left over must be zero. "+/+/" uses symbols 62 and 63, the two on which the standard and
// URL-safe alphabets differ.
TEST(EntryBase64, CanonicalStandardAlphabet) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Pz8/", "???"},
      {"fn5+", "~~~"},
  };
  for (const Case& c : cases) {
    auto r = decode_base64_strict(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error();
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(EntryBase64, Faults) {
  struct Case {
    std::string in;
    std::string error;
  };
  // A foreign byte is reported before a bad length: " Zm9v" has five characters but fails at
  // offset 0. A symbol after padding counts as a foreign byte too, so "Zg==Zg==" fails at offset
  // 4. One symbol beyond a multiple of four is a length error even with padding, as in "Z===". In
  // "Zh==" the last symbol has value 33, binary 100001, whose low four bits belong to no byte and
  // are not zero.
  const std::vector<Case> cases = {
      // URL-safe characters are not part of the standard alphabet.
      {"Pz8_", "Invalid byte 95, offset 3."},
      {"fn5-", "Invalid byte 45, offset 3."},
      // Whitespace and line breaks are refused too.
      {"Zm9v\nYmFy", "Invalid byte 10, offset 4."},
      {" Zm9v", "Invalid byte 32, offset 0."},
      // Missing, surplus and misplaced padding.
      {"Zg", "Invalid padding."},
      {"Zm8", "Invalid padding."},
      {"Zm9vYg", "Invalid padding."},
      {"Zg=", "Invalid padding."},
      {"Zm8==", "Invalid padding."},
      {"Zm9v====", "Invalid padding."},
      {"====", "Invalid padding."},
      {"Zg==Zg==", "Invalid byte 90, offset 4."},
      {"Z=g=", "Invalid byte 103, offset 2."},
      // A single character can never be complete.
      {"Z", "Invalid input length."},
      {"Zm9vY", "Invalid input length."},
      {"Z===", "Invalid input length."},
      // Non-zero leftover bits in the last character.
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      // Bytes outside ASCII.
      {"Zm9\xc3", "Invalid byte 195, offset 3."},
  };
  for (const Case& c : cases) {
    auto r = decode_base64_strict(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error(), c.error) << c.in;
  }
}

TEST(EntryUtf8, FirstFault) {
  struct Case {
    std::string in;
    std::optional<std::string> fault;
  };
  // The count in a fault is the well-formed start of the broken sequence, not the length its lead
  // byte announces: in "x\xf0\x9f\x98y" four bytes are announced, three fit, and the message says
  // 3. Input that ends inside a sequence is called incomplete and has no count. The literal before
  // "bom" is split because the b would otherwise be read as another hex digit.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", std::nullopt},
      {"\xef\xbb\xbf" "bom", std::nullopt},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},        // overlong
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},    // overlong
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},    // surrogate
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // past U+10FFFF
      {"x\xe2\x82y", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"x\xf0\x9f\x98y", "invalid utf-8 sequence of 3 bytes from index 1"},
      {"x\xe2\x82", "incomplete utf-8 byte sequence from index 1"},
      {"\xc3", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const Case& c : cases) {
    auto f = check_utf8(c.in);
    if (!c.fault) {
      EXPECT_FALSE(f) << c.in;
    } else {
      ASSERT_TRUE(f) << c.in;
      EXPECT_EQ(f->to_string(), *c.fault);
    }
  }
}

TEST(EntryConfigPath, FormedWithDirectory) {
  struct Case {
    std::string config;
    std::optional<std::string> dir;
    std::string path;
  };
  // An absolute config path ignores the directory, and an empty directory adds no slash. Bytes
  // that are not UTF-8 become U+FFFD one by one, so \xff\xfe gives two replacement characters.
  const std::vector<Case> cases = {
      {"config.yaml", std::nullopt, "config.yaml"},
      {"sub/cfg.yaml", std::nullopt, "sub/cfg.yaml"},
      {"sub/cfg.yaml", "/srv/quarn", "/srv/quarn/sub/cfg.yaml"},
      {"sub/cfg.yaml", "/srv/quarn/", "/srv/quarn/sub/cfg.yaml"},
      {"/etc/x.yaml", "/srv/quarn", "/etc/x.yaml"},
      {"config.yaml", "relative", "relative/config.yaml"},
      {"config.yaml", "", "config.yaml"},
      {"c.yaml", "/srv/\xff\xfe", "/srv/\xEF\xBF\xBD\xEF\xBF\xBD/c.yaml"},
      {"c\xc3.yaml", "/d", "/d/c\xEF\xBF\xBD.yaml"},
  };
  for (const Case& c : cases) EXPECT_EQ(form_config_path(c.config, c.dir), c.path) << c.config;
}

// A pipe holding `data`, its write end closed: the read end stands in for
// standard input.
int pipe_with(const std::string& data) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // The whole text is written before anything reads, so it has to fit in the pipe's buffer or this
  // call would block.
  EXPECT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fds[1]);
  // With the write end closed, a reader gets the data and then end of input. The caller owns this
  // descriptor and closes it.
  return fds[0];
}

TEST(EntryConfigContent, Base64AndStandardInput) {
  // Content other than "-" is taken as base64, so the descriptor plays no part and -1 will do.
  auto r = read_config_content("bG9nLWxldmVsOiBkZWJ1Zwo=", -1);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "log-level: debug\n");

  EXPECT_EQ(*read_config_content("", -1), "");

  auto url = read_config_content("Pz8_", -1);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message(), "invalid base64 configuration supplied via -c: Invalid byte 95, offset 3.");

  // The base64 is valid here; the fault comes from the second step, which finds \xff at index 2 of
  // the decoded bytes.
  auto bad_utf8 = read_config_content("YWL/Yw==", -1);  // "ab\xffc"
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().message(),
            "configuration decoded from -c is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2");

  int fd = pipe_with("mode: rule\n");
  auto in = read_config_content("-", fd);
  ::close(fd);
  ASSERT_TRUE(in);
  EXPECT_EQ(*in, "mode: rule\n");

  // Empty standard input is an empty configuration, not an error, just like empty base64.
  fd = pipe_with("");
  in = read_config_content("-", fd);
  ::close(fd);
  ASSERT_TRUE(in);
  EXPECT_EQ(*in, "");

  // "mode: r" fills indexes 0 to 6, so the cut-off sequence starts at index 7.
  fd = pipe_with("mode: r\xc3");
  in = read_config_content("-", fd);
  ::close(fd);
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().message(),
            "failed to read configuration from stdin: stream did not contain valid UTF-8: incomplete utf-8 byte "
            "sequence from index 7");

  // Relies on 9999 not being an open descriptor in the test process; the read then fails with
  // EBADF.
  auto closed = read_config_content("-", 9999);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "failed to read configuration from stdin: Bad file descriptor (os error 9)");
}

TEST(EntryConfigText, LogLevelAndYamlFaults) {
  struct Case {
    std::string text;
    std::string level;
  };
  // A missing key, an empty value and ~ all give "info". A given value keeps its spelling, as
  // "Debug" shows.
  const std::vector<Case> ok = {
      {"", "info"},
      {"# only a comment\n", "info"},
      {"~\n", "info"},
      {"mixed-port: 7890\n", "info"},
      {"log-level: warning\n", "warning"},
      {"log-level: \"Debug\"\n", "Debug"},
      {"log-level:\n", "info"},
      {"log-level: ~\n", "info"},
      {"proxies: []\nlog-level: silent\n", "silent"},
      {"---\nlog-level: trace\n...\n", "trace"},
  };
  for (const Case& c : ok) {
    auto r = check_config_text("c.yaml", c.text, false);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->log_level, c.level) << c.text;
    EXPECT_EQ(r->path, "c.yaml");
    EXPECT_EQ(r->text, c.text);
  }

  // rfind with position 0 is a prefix test. The parser's own wording after the prefix is left
  // open, apart from the line it names.
  auto broken = check_config_text("c.yaml", "a: 1\n  b: 2\n", false);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("config file c.yaml is not valid YAML: ", 0), 0U) << broken.error().message();
  EXPECT_NE(broken.error().message().find("at line 2 column"), std::string::npos) << broken.error().message();

  // The last argument picks how messages name the source: true gives "-c input", false gives the
  // config file's path.
  auto from_c = check_config_text("c.yaml", "a: [1\n", true);
  ASSERT_FALSE(from_c);
  EXPECT_EQ(from_c.error().message().rfind("-c input is not valid YAML: ", 0), 0U) << from_c.error().message();

  auto two = check_config_text("c.yaml", "a: 1\n---\nb: 2\n", false);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(),
            "config file c.yaml holds more than one YAML document (the second starts at line 2 column 1)");

  // Whether the document is a mapping is the configuration reader's check.
  auto list = check_config_text("c.yaml", "- a\n- b\n", false);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->log_level, "info");

  auto level_map = check_config_text("c.yaml", "log-level:\n  a: 1\n", false);
  ASSERT_FALSE(level_map);
  EXPECT_EQ(level_map.error().message(), "config file c.yaml: log-level must be a string (line 2 column 3)");
}

// Deeply nested collections are refused at the nesting limit while the text
// is read: a 200 KB document takes a bounded time, not one quadratic in its
// depth. The time is the thread's own processor time: a busy machine makes
// the check wait for a core, which does not count.
TEST(EntryConfigText, DeepNestingIsRefusedInLinearTime) {
  const std::size_t depth = 100'000;
  std::string block;
  // Block style needs growing indentation: 300 levels at two spaces each already make about 90 KB,
  // so this case is far shallower than the others and still past the limit.
  for (std::size_t i = 0; i < 300; ++i) block += std::string(i * 2, ' ') + "a:\n";
  const std::pair<std::string, std::string> cases[] = {
      {"x: " + std::string(depth, '[') + std::string(depth, ']') + "\n", "line 1 column"},
      {[&] {
         std::string t = "x: ";
         // Four characters a level, so 25,000 levels give an opening part as long as the 100,000
         // brackets of the first case.
         for (std::size_t i = 0; i < depth / 4; ++i) t += "{a: ";
         return t + "1" + std::string(depth / 4, '}') + "\n";
       }(),
       "line 1 column"},
      {"x: " + std::string(depth, '[') + "\n", "line 1 column"},
      {block, "line 1"},
  };
  for (const auto& [text, where] : cases) {
    // Just the check lies between the two clock readings; the large texts are built beforehand.
    const auto started = test_support::thread_cpu_time();
    auto r = check_config_text("c.yaml", text, false);
    const auto took = test_support::thread_cpu_time() - started;
    ASSERT_FALSE(r) << text.substr(0, 40);
    EXPECT_TRUE(r.error().message().starts_with("config file c.yaml is not valid YAML: recursion limit exceeded at "))
        << r.error().message();
    EXPECT_NE(r.error().message().find(where), std::string::npos) << r.error().message();
    EXPECT_LT(took, std::chrono::seconds(2)) << text.substr(0, 40);
  }
}

// Gives each test a directory of its own and a runtime to drive the load coroutine from a plain
// test body.
class EntryLoadConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test programs that run at the same time out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("quarn-entry-load-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    auto rt = Runtime::create(2);
    // A fatal failure here makes GoogleTest skip the test body, so load() does not meet a null
    // runtime.
    ASSERT_TRUE(rt);
    rt_ = std::move(*rt);
  }
  void TearDown() override {
    // The runtime goes before the directory, so nothing it still runs can be using the files when
    // they are removed.
    rt_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string write(const std::string& name, const std::string& data) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned.
    std::ofstream(dir_ / name, std::ios::binary) << data;
    return (dir_ / name).string();
  }
  Result<LoadedConfig, ChainError> load(std::string path, std::optional<std::string> content = std::nullopt) {
    return rt_->block_on(load_requested_config(std::move(path), std::move(content)));
  }

  std::filesystem::path dir_;
  std::unique_ptr<Runtime> rt_;
};

// The three-byte mark is dropped from the stored text as well, which is why both files yield equal
// text.
TEST_F(EntryLoadConfig, FileWithAndWithoutByteOrderMark) {
  auto plain = load(write("plain.yaml", "log-level: debug\n"));
  ASSERT_TRUE(plain) << plain.error().message();
  auto bom = load(write("bom.yaml", "\xEF\xBB\xBFlog-level: debug\n"));
  ASSERT_TRUE(bom) << bom.error().message();
  EXPECT_EQ(plain->text, bom->text);
  EXPECT_EQ(bom->log_level, "debug");
  EXPECT_FALSE(bom->from_content);
}

// The named file does not exist, so success shows that it was not needed. The content is plain
// text at this point, not base64, and the path is still recorded.
TEST_F(EntryLoadConfig, ContentWinsOverTheFile) {
  auto r = load((dir_ / "missing.yaml").string(), std::string("log-level: error\n"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->from_content);
  EXPECT_EQ(r->log_level, "error");
  EXPECT_EQ(r->path, (dir_ / "missing.yaml").string());
}

TEST_F(EntryLoadConfig, FileFaults) {
  const std::string missing = (dir_ / "missing.yaml").string();
  auto r = load(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to read config file " + missing + ": No such file or directory (os error 2)");

  // "name: caf" takes bytes 0 to 8, so the lone \xe9 is at byte 9. It would open a three-byte
  // sequence, but a newline follows.
  const std::string latin1 = write("latin1.yaml", "name: caf\xe9\n");
  r = load(latin1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "config file " + latin1 +
                                     " is not valid UTF-8 at byte 9: invalid utf-8 sequence of 1 bytes from index 9. "
                                     "Re-save the file with UTF-8 encoding.");

  const std::string tabs = write("tabs.yaml", "a:\n\tb: 1\n");
  r = load(tabs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("config file " + tabs + " is not valid YAML: ", 0), 0U) << r.error().message();
  EXPECT_NE(r.error().message().find("line 2 column 1"), std::string::npos) << r.error().message();

  // A directory exists, so this is a different system error from the missing file, under the same
  // prefix.
  r = load(dir_.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to read config file " + dir_.string() + ": Is a directory (os error 21)");
}

}  // namespace
}  // namespace quarn
