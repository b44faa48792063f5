// The controller's listeners: the Unix socket's path limit, what it does
// with a file found at its path, the socket's mode and owner, and the TCP
// listener's refusal of a non-loopback address without a secret.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <cerrno>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "api/server.h"
#include "tests/support/wait.h"
#include "tests/support/files.h"

namespace quarn::api {
namespace {

namespace fs = std::filesystem;

// A Unix socket bound at `path`; listening when `listen`.
int unix_socket_at(const std::string& path, bool listen) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  if (listen) EXPECT_EQ(::listen(fd, 4), 0);
  return fd;
}

bool connects(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// One server on an event loop of its own; a listener either binds (and
// serves until the loop stops) or returns its error.
class Listening {
 public:
  explicit Listening(std::optional<std::string> secret = std::nullopt) {
    ControllerInputs in;
    in.shared = std::make_shared<EngineShared>();
    in.secret = std::move(secret);
    server_ = std::make_shared<ApiServer>(std::move(in));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Listening() {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // The error text, or "" once the pipe is bound.
  std::string pipe(const std::string& path) {
    boost::asio::co_spawn(io_, run_pipe(server_, path, result_), boost::asio::detached);
    return wait([&] { return server_->pipe_bound(); });
  }
  std::string tcp(const std::string& address) {
    boost::asio::co_spawn(io_, run_tcp(server_, *SocketAddr::parse(address), result_), boost::asio::detached);
    return wait([&] { return server_->tcp_bound().has_value(); });
  }

 private:
  static Task<void> run_pipe(std::shared_ptr<ApiServer> s, std::string path, std::shared_ptr<std::promise<std::string>> out) {
    auto r = co_await s->run_on_pipe(std::move(path));
    out->set_value(r ? std::string("ended") : r.error().to_string());
  }
  static Task<void> run_tcp(std::shared_ptr<ApiServer> s, SocketAddr a, std::shared_ptr<std::promise<std::string>> out) {
    auto r = co_await s->run_with_listener(a);
    out->set_value(r ? std::string("ended") : r.error().to_string());
  }
  template <class Bound>
  std::string wait(Bound bound) {
    auto fut = result_->get_future();
    std::string error;
    EXPECT_TRUE(test_support::wait_until([&] {
      if (bound()) return true;
      if (fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        error = fut.get();
        return true;
      }
      return false;
    }));
    return error;
  }

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      boost::asio::make_work_guard(io_)};
  std::shared_ptr<ApiServer> server_;
  std::shared_ptr<std::promise<std::string>> result_ = std::make_shared<std::promise<std::string>>();
  std::thread thread_;
};

class ApiPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quarn-pipe-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A path of exactly `bytes` bytes in the test directory.
  std::string path_of(std::size_t bytes) const {
    std::string base = dir_.string() + "/";
    return base + std::string(bytes - base.size(), 'p');
  }
  fs::path dir_;
};

TEST_F(ApiPipe, PathLimitIs103Bytes) {
  {
    Listening l;
    const std::string ok = path_of(103);
    EXPECT_EQ(l.pipe(ok), "");
    EXPECT_TRUE(connects(ok));
  }
  Listening l;
  const std::string long_path = path_of(104);
  EXPECT_EQ(l.pipe(long_path), "unix socket path is 104 bytes, longer than the 103-byte limit: " + long_path);
}

TEST_F(ApiPipe, ModeAndOwner) {
  Listening l;
  const std::string path = (dir_ / "api.sock").string();
  ASSERT_EQ(l.pipe(path), "");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_gid, ::getgid());
}

TEST_F(ApiPipe, WhatIsFoundAtThePath) {
  // A socket nobody serves on is replaced.
  const std::string stale = (dir_ / "stale.sock").string();
  ::close(unix_socket_at(stale, false));
  {
    Listening l;
    EXPECT_EQ(l.pipe(stale), "");
    EXPECT_TRUE(connects(stale));
  }

  // A socket another process serves on is kept.
  const std::string live = (dir_ / "live.sock").string();
  const int owner = unix_socket_at(live, true);
  {
    Listening l;
    EXPECT_EQ(l.pipe(live), "controller pipe path is served by another process: " + live);
  }
  struct stat st {};
  ASSERT_EQ(::lstat(live.c_str(), &st), 0);
  EXPECT_TRUE(connects(live));
  ::close(owner);

  // A regular file, a directory or a symbolic link is left as it is.
  const std::string file = (dir_ / "config.yaml").string();
  std::ofstream(file) << "keep me\n";
  const std::string link = (dir_ / "link.sock").string();
  fs::create_symlink(stale, link);
  for (const std::string& p : {file, dir_.string(), link}) {
    Listening l;
    EXPECT_EQ(l.pipe(p), "controller pipe path exists and is not a socket: " + p);
  }
  std::ifstream in(file);
  std::string content = quarn::test_support::slurp_stream(in);
  EXPECT_EQ(content, "keep me\n");
  EXPECT_TRUE(fs::is_symlink(link));
}

// A socket at the pipe path whose owner listens but never accepts, its
// backlog filled with connections nobody takes.
class FullBacklog {
 public:
  explicit FullBacklog(const std::string& path) : listener_(unix_socket_at(path, false)) {
    EXPECT_EQ(::listen(listener_, 0), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    for (int i = 0; i < 64; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      const int error = errno;
      if (rc == 0) {
        queued_.push_back(fd);
        continue;
      }
      ::close(fd);
      full_ = error == EAGAIN;
      break;
    }
  }
  ~FullBacklog() {
    for (int fd : queued_) ::close(fd);
    ::close(listener_);
  }
  bool full() const { return full_; }

 private:
  int listener_;
  std::vector<int> queued_;
  bool full_ = false;
};

// A squatter whose backlog is full holds neither the start of the pipe
// listener nor that of the TCP listener on the same event loop: the pipe
// is refused and the TCP listener serves, both within a second.
TEST_F(ApiPipe, FullBacklogAtThePathDoesNotHoldTheStart) {
  const std::string path = (dir_ / "squatted.sock").string();
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  ControllerInputs in;
  in.shared = std::make_shared<EngineShared>();
  auto server = std::make_shared<ApiServer>(std::move(in));
  auto pipe_result = std::make_shared<std::promise<std::string>>();
  auto pipe_done = pipe_result->get_future();
  std::thread loop([&io] { io.run(); });
  {
    // Gone before the loop is joined: a probe still waiting on it ends.
    FullBacklog squatter(path);
    ASSERT_TRUE(squatter.full());
    const auto began = std::chrono::steady_clock::now();
    auto run_pipe = [](std::shared_ptr<ApiServer> s, std::string p,
                       std::shared_ptr<std::promise<std::string>> out) -> Task<void> {
      auto r = co_await s->run_on_pipe(std::move(p));
      out->set_value(r ? std::string("ended") : r.error().to_string());
    };
    auto run_tcp = [](std::shared_ptr<ApiServer> s) -> Task<void> {
      (void)co_await s->run_with_listener(*SocketAddr::parse("127.0.0.1:0"));
    };
    boost::asio::co_spawn(io, run_pipe(server, path, pipe_result), boost::asio::detached);
    boost::asio::co_spawn(io, run_tcp(server), boost::asio::detached);
    const bool started = test_support::wait_until(
        [&] {
          return server->tcp_bound().has_value() &&
                 pipe_done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        },
        std::chrono::seconds(5));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(started);
    EXPECT_LT(took, std::chrono::seconds(1));
    if (started) {
      EXPECT_EQ(pipe_done.get(), "controller pipe path is served by another process: " + path);
    }
  }
  work.reset();
  io.stop();
  loop.join();
}

TEST(ApiTcp, NonLoopbackNeedsASecret) {
  {
    Listening l;
    EXPECT_EQ(l.tcp("0.0.0.0:0"),
              "external-controller 0.0.0.0:0 is not a loopback address and no secret is set; set `secret` to serve it");
  }
  {
    Listening l(std::string(""));
    EXPECT_NE(l.tcp("0.0.0.0:0"), "");
  }
  {
    Listening l(std::string("s3cret"));
    EXPECT_EQ(l.tcp("0.0.0.0:0"), "");
  }
  Listening l;
  EXPECT_EQ(l.tcp("127.0.0.1:0"), "");
}

}  // namespace
}  // namespace quarn::api
