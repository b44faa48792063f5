#pragma once
// TCP over an lwIP shard: the catch-all listener hands every connection a
// TUN client opens through the shard out as a TcpStream, an asynchronous
// byte stream (read, write, flush, shutdown). Received chains move to the
// reader under the shard lock and are copied out without it; the window
// reopens at the next read for what earlier reads took. A write that finds
// lwIP out of memory waits in the shard's pressure list.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/async.h"
#include "common/io_error.h"
#include "common/net.h"
#include "common/result.h"
#include "common/waker.h"

struct tcp_pcb;

namespace quarn::lwip {

struct ShardState;
class LwipError;
struct TcpStreamImpl;
struct TcpListenerImpl;

// A poll's answer: nothing yet (the waker is kept and will be woken), or
// the result.
template <class T>
struct PollResult {
  bool ready = false;
  IoResult<T> result;
  static PollResult pending() { return {}; }
};

class TcpStream {
 public:
  explicit TcpStream(std::unique_ptr<TcpStreamImpl> impl) noexcept;
  TcpStream(TcpStream&&) noexcept;
  TcpStream& operator=(TcpStream&&) noexcept;
  // Closes the connection after a shutdown, resets it otherwise.
  ~TcpStream();

  const SocketAddr& peer() const noexcept;   // the TUN client
  const SocketAddr& local() const noexcept;  // where the client connected to

  // Ready with the bytes read (0: end of stream) or "broken pipe".
  PollResult<std::size_t> poll_read(std::span<std::uint8_t> buffer, const Waker& waker);
  // Ready with the bytes lwIP took (at most the free send buffer and 65535).
  PollResult<std::size_t> poll_write(std::span<const std::uint8_t> data, const Waker& waker);
  IoResult<void> flush();
  // Shuts the sending side (our FIN); receiving goes on.
  IoResult<void> shutdown();

  // The same as tasks; a cancelled wait only detaches its waker.
  Task<IoResult<std::size_t>> read(std::span<std::uint8_t> buffer);
  Task<IoResult<std::size_t>> write(std::span<const std::uint8_t> data);

 private:
  void detach_waker(bool reading) noexcept;
  std::unique_ptr<TcpStreamImpl> impl_;
};

// The shard's catch-all listener.
class TcpListener {
 public:
  static Result<std::unique_ptr<TcpListener>, LwipError> create(ShardState& shard);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // The next accepted stream, or nothing with `waker` stored.
  std::optional<TcpStream> poll_accept(const Waker& waker);
  Task<std::optional<TcpStream>> accept();
  std::size_t queued() const;
  // SYNs the shard turned away since the last call because every control
  // block was in use (each woke the stored waker): room is to be made by
  // ending connections, the idlest first, before the clients retry.
  std::size_t take_refused() noexcept;

 private:
  explicit TcpListener(std::unique_ptr<TcpListenerImpl> impl) noexcept;
  std::unique_ptr<TcpListenerImpl> impl_;
};

// Wakes every writer waiting in the shard's pressure list (shard lock held).
void wake_pressure_list_locked(ShardState& shard) noexcept;

}  // namespace quarn::lwip
