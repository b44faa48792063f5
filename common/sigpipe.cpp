#include "common/sigpipe.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace quarn {

namespace {

sigset_t sigpipe_set() noexcept {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

}  // namespace

SigpipeGuard::SigpipeGuard() noexcept {
  const sigset_t pipe = sigpipe_set();
  pthread_sigmask(SIG_BLOCK, &pipe, &restore_);
  was_blocked_ = sigismember(&restore_, SIGPIPE) == 1;
  // Unblocked until now, a SIGPIPE cannot have been pending for this thread.
  if (was_blocked_) {
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
}

SigpipeGuard::~SigpipeGuard() {
  const int saved = errno;
  // Only a write that failed with EPIPE raises SIGPIPE; errno still tells.
  if (saved == EPIPE && !was_pending_) {
    const sigset_t pipe = sigpipe_set();
    const timespec now{0, 0};
    while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  if (!was_blocked_) pthread_sigmask(SIG_SETMASK, &restore_, nullptr);
  errno = saved;
}

DescriptorWriter::DescriptorWriter(int fd) noexcept : fd_(fd), kind_(Kind::Other) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    kind_ = Kind::Socket;
  } else if (S_ISFIFO(st.st_mode)) {
    kind_ = Kind::Pipe;
  }
}

ssize_t DescriptorWriter::write(const void* data, std::size_t len) const noexcept {
  switch (kind_) {
    case Kind::Socket: return ::send(fd_, data, len, MSG_NOSIGNAL);
    case Kind::Pipe: {
      const SigpipeGuard guard;
      return ::write(fd_, data, len);
    }
    case Kind::Other: break;
  }
  return ::write(fd_, data, len);
}

}  // namespace quarn
