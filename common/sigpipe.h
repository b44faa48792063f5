#pragma once
// Writes that SIGPIPE cannot end the process with. The engine never relies
// on the program ignoring SIGPIPE: socket sends carry MSG_NOSIGNAL (Asio's
// socket sends do on Linux, SocketConn's do), and the writes that cannot
// carry it (splice(2) into a socket, write(2) on a pipe) run inside a
// SigpipeGuard. A pipe whose read end the writer itself holds open (the
// relay's splice pipe) cannot raise it and needs no guard.

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace quarn {

// SIGPIPE blocked for the calling thread while the guard lives. A SIGPIPE
// that a write inside raised (it comes with EPIPE and is directed at the
// writing thread) is consumed when the guard goes, before the thread's
// mask is restored, so it is never delivered; one that was pending before
// is left pending. errno is kept across the guard's end. The mask belongs
// to the thread: never hold a guard across a suspension point.
class SigpipeGuard {
 public:
  SigpipeGuard() noexcept;
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t restore_;
  bool was_blocked_ = false;
  bool was_pending_ = false;
};

// write(2) on a descriptor of any kind without SIGPIPE: a socket is written
// with send(MSG_NOSIGNAL), a pipe inside a SigpipeGuard, anything else (a
// TUN device, a file) with plain write(2), which cannot raise it. The kind
// is looked up once, when the writer is made.
class DescriptorWriter {
 public:
  explicit DescriptorWriter(int fd) noexcept;

  // As write(2): the bytes written, or -1 with errno set.
  ssize_t write(const void* data, std::size_t len) const noexcept;

 private:
  enum class Kind : std::uint8_t { Socket, Pipe, Other };
  int fd_;
  Kind kind_;
};

}  // namespace quarn
