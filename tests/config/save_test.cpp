// Saving the document: atomic replacement, private mode, the backup, and
// serialised concurrent saves.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "config/save.h"

namespace quarn::config {
namespace {

namespace fs = std::filesystem;

class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quarn-save-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static RawConfig doc_with_port(std::uint16_t port) {
    RawConfig c;
    c.mixed_port = port;
    c.secret = "s3cret";
    c.rules = std::vector<std::string>{"MATCH,DIRECT"};
    return c;
  }

  std::vector<std::string> dir_names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(SaveTest, NewFileIsPrivateAndReadsBack) {
  const std::string path = (dir_ / "config.yaml").string();
  RawConfig doc = doc_with_port(7890);
  ASSERT_TRUE(save_raw_config(path, doc));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto back = parse_raw_yaml(read(path));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, doc);
  // No backup of a file that did not exist, and no temporary left behind.
  EXPECT_EQ(dir_names(), std::vector<std::string>{"config.yaml"});
}

TEST_F(SaveTest, SecondSaveKeepsTheFirstAsBackup) {
  const std::string path = (dir_ / "config.yaml").string();
  ASSERT_TRUE(save_raw_config(path, doc_with_port(1)));
  std::string first = read(path);
  ASSERT_TRUE(save_raw_config(path, doc_with_port(2)));
  EXPECT_EQ(read(path + ".bak"), first);
  EXPECT_EQ(parse_raw_yaml(read(path))->mixed_port, 2);
  ASSERT_TRUE(save_raw_config(path, doc_with_port(3)));
  EXPECT_EQ(parse_raw_yaml(read(path + ".bak"))->mixed_port, 2);
  EXPECT_EQ((std::vector<std::string>{"config.yaml", "config.yaml.bak"}), dir_names());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(SaveTest, ReplacedFileGetsPrivateMode) {
  const std::string path = (dir_ / "config.yaml").string();
  {
    std::ofstream out(path);
    out << "mixed-port: 1\n";
  }
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(save_raw_config(path, doc_with_port(2)));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read(path + ".bak"), "mixed-port: 1\n");
}

TEST_F(SaveTest, MissingDirectoryFailsAndChangesNothing) {
  const std::string path = (dir_ / "nope" / "config.yaml").string();
  auto r = save_raw_config(path, doc_with_port(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, SaveError::Step::CreateTemp);
  EXPECT_EQ(r.error().to_string(), "No such file or directory (os error 2)");
  EXPECT_TRUE(dir_names().empty());
}

TEST_F(SaveTest, SerialiserFailureTouchesNoFile) {
  const std::string path = (dir_ / "config.yaml").string();
  ASSERT_TRUE(save_raw_config(path, doc_with_port(1)));
  std::string before = read(path);
  RawConfig bad;
  bad.mode = "\xff";
  auto r = save_raw_config(path, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, SaveError::Step::Serialize);
  EXPECT_EQ(read(path), before);
  EXPECT_EQ(dir_names(), std::vector<std::string>{"config.yaml"});
}

TEST_F(SaveTest, TextThatWouldNotLoadAgainIsRefused) {
  const std::string path = (dir_ / "config.yaml").string();
  RawConfig doc;
  yaml::Node opts = yaml::Node::mapping();
  opts.append(yaml::Node::string("k"), yaml::Node::uinteger(1));
  opts.append(yaml::Node::string("k"), yaml::Node::uinteger(2));
  doc.proxies.emplace();
  doc.proxies->push_back(ProxyEntry{{"name", yaml::Node::string("p")}, {"opts", opts}});
  auto r = save_raw_config(path, doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, SaveError::Step::Serialize);
  EXPECT_EQ(r.error().to_string().rfind("the written document would not load again: duplicate key \"k\"", 0), 0u)
      << r.error().to_string();
  EXPECT_TRUE(dir_names().empty());
}

TEST_F(SaveTest, FileIsNeverMissing) {
  const std::string path = (dir_ / "config.yaml").string();
  ASSERT_TRUE(save_raw_config(path, doc_with_port(1)));
  std::atomic<bool> stop{false};
  std::atomic<int> missing{0}, partial{0}, checks{0};
  std::thread watcher([&] {
    while (!stop.load()) {
      std::ifstream in(path, std::ios::binary);
      if (!in) {
        missing++;
        continue;
      }
      std::stringstream ss;
      ss << in.rdbuf();
      if (ss.str().find("max-connections: null") == std::string::npos) partial++;
      checks++;
    }
  });
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(save_raw_config(path, doc_with_port(static_cast<std::uint16_t>(i))));
  stop = true;
  watcher.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(partial.load(), 0);
  EXPECT_GT(checks.load(), 0);
}

TEST_F(SaveTest, ConcurrentSavesAreSerialised) {
  const std::string path = (dir_ / "config.yaml").string();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (!save_raw_config(path, doc_with_port(static_cast<std::uint16_t>(1000 * t + i)))) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto final_doc = parse_raw_yaml(read(path));
  ASSERT_TRUE(final_doc);
  EXPECT_EQ(final_doc->mixed_port.value() % 1000, 9);
  auto bak = parse_raw_yaml(read(path + ".bak"));
  ASSERT_TRUE(bak);
  EXPECT_EQ((std::vector<std::string>{"config.yaml", "config.yaml.bak"}), dir_names());
}

TEST_F(SaveTest, SymlinkIsFollowed) {
  fs::create_directories(dir_ / "real");
  const fs::path target = dir_ / "real" / "config.yaml";
  const fs::path link = dir_ / "config.yaml";
  {
    std::ofstream out(target);
    out << "mixed-port: 1\n";
  }
  fs::create_symlink(target, link);
  ASSERT_TRUE(save_raw_config(link.string(), doc_with_port(9)));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(parse_raw_yaml(read(target))->mixed_port, 9);
  EXPECT_EQ(read(target.string() + ".bak"), "mixed-port: 1\n");
}

TEST_F(SaveTest, AsyncSave) {
  const std::string path = (dir_ / "config.yaml").string();
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(
      io,
      [&]() -> Task<Result<void, SaveError>> {
        RawConfig doc = doc_with_port(4242);
        co_return co_await save_raw_config_async(path, doc);
      },
      boost::asio::use_future);
  io.run();
  auto r = fut.get();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(parse_raw_yaml(read(path))->mixed_port, 4242);

  boost::asio::io_context io2;
  auto fut2 = boost::asio::co_spawn(
      io2,
      [&]() -> Task<Result<void, SaveError>> {
        co_return co_await save_raw_config_async((dir_ / "missing" / "c.yaml").string(), doc_with_port(1));
      },
      boost::asio::use_future);
  io2.run();
  auto r2 = fut2.get();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().step, SaveError::Step::CreateTemp);
}

}  // namespace
}  // namespace quarn::config
