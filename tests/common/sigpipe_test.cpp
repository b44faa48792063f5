// Writes that SIGPIPE must not end the process with, at SIGPIPE's default
// disposition: the descriptor writer on a socket and on a pipe whose other
// end has gone, and write(2) inside a SigpipeGuard; the guard leaves the
// thread's mask as it found it, and a SIGPIPE already pending stays so.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "common/sigpipe.h"
#include "tests/support/sigpipe.h"

namespace quarn {
namespace {

bool sigpipe_blocked() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

bool sigpipe_pending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

// Both ends of a connected socket pair or of a pipe: {write end, other end}.
struct Ends {
  int write = -1;
  int other = -1;
};

Ends socket_ends() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {fds[0], fds[1]};
}

Ends pipe_ends() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  return {fds[1], fds[0]};
}

TEST(Sigpipe, WritesToAGoneReaderFailWithoutTheSignal) {
  test_support::default_sigpipe();
  struct Case {
    const char* name;
    Ends (*make)();
    std::function<ssize_t(int fd, const char* data, std::size_t len)> write;
  };
  const auto writer = [](int fd, const char* data, std::size_t len) { return DescriptorWriter(fd).write(data, len); };
  const auto guarded = [](int fd, const char* data, std::size_t len) {
    const SigpipeGuard guard;
    return ::write(fd, data, len);
  };
  const Case cases[] = {
      {"socket, descriptor writer", &socket_ends, writer},
      {"pipe, descriptor writer", &pipe_ends, writer},
      {"pipe, write(2) in a guard", &pipe_ends, guarded},
  };
  for (const auto& c : cases) {
    const Ends ends = c.make();
    ASSERT_GE(ends.write, 0) << c.name;
    ::close(ends.other);
    errno = 0;
    EXPECT_EQ(c.write(ends.write, "x", 1), -1) << c.name;
    EXPECT_EQ(errno, EPIPE) << c.name;
    EXPECT_FALSE(sigpipe_blocked()) << c.name;
    EXPECT_FALSE(sigpipe_pending()) << c.name;
    ::close(ends.write);
  }
  // A descriptor that can still be written is written.
  const Ends open = pipe_ends();
  ASSERT_GE(open.write, 0);
  EXPECT_EQ(DescriptorWriter(open.write).write("ab", 2), 2);
  char got[2] = {};
  EXPECT_EQ(::read(open.other, got, 2), 2);
  ::close(open.write);
  ::close(open.other);
}

// A thread that blocks SIGPIPE itself keeps it blocked, and a SIGPIPE that
// was pending before the guard is still pending after it.
TEST(Sigpipe, GuardKeepsABlockedThreadsPendingSignal) {
  test_support::default_sigpipe();
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe, nullptr), 0);
  ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
  ASSERT_TRUE(sigpipe_pending());
  const Ends ends = pipe_ends();
  ASSERT_GE(ends.write, 0);
  ::close(ends.other);
  {
    const SigpipeGuard guard;
    EXPECT_EQ(::write(ends.write, "x", 1), -1);
  }
  EXPECT_EQ(errno, EPIPE);
  ::close(ends.write);
  EXPECT_TRUE(sigpipe_blocked());
  EXPECT_TRUE(sigpipe_pending());
  const timespec now{0, 0};
  EXPECT_EQ(sigtimedwait(&pipe, nullptr, &now), SIGPIPE);
  EXPECT_FALSE(sigpipe_pending());
  pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

}  // namespace
}  // namespace quarn
