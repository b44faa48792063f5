#pragma once
// A scripted stand-in for the Cronet C API (platform/cronet/cronet_c.h) with
// a network thread of its own, for the binding's tests: it records what the
// binding calls and runs the callbacks the test scripts on that thread, as
// Cronet does.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/cronet/cronet_c.h"

namespace quarn::cronet_fake {

struct Write {
  std::string bytes;
  bool end_of_stream = false;
};

// What the fake knows of one stream; read and written on the fake's thread
// or under its lock (`Fake::inspect`).
struct Stream {
  bidirectional_stream handle{};
  bidirectional_stream_callback* callbacks = nullptr;
  std::string url;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  char* read_buffer = nullptr;
  int read_capacity = 0;
  bool reading = false;
  const char* write_buffer = nullptr;
  bool writing = false;
  std::vector<Write> writes;  // started writes, in order
  int cancels = 0;
  int destroys = 0;
  bool live = true;  // until destroyed
};

class Fake {
 public:
  static Fake& get();

  // Queues `fn` for the network thread.
  void post(std::function<void()> fn);
  // Runs `fn` on the network thread and waits for it (at once when called
  // there).
  void on_thread(std::function<void()> fn);
  // Calls `fn` under the fake's lock (any thread).
  void inspect(const std::function<void()>& fn);
  // Waits (bounded) until `condition` holds under the lock.
  bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(20));

  // Scripted events of stream `i` (in creation order), each on the thread.
  void respond(std::size_t i, std::vector<std::pair<std::string, std::string>> headers, const char* protocol = "h2");
  void complete_read(std::size_t i, const std::string& bytes);  // "" = end of body
  void complete_write(std::size_t i);
  void fail(std::size_t i, int net_error);
  void canceled(std::size_t i);
  void succeeded(std::size_t i);

  // Under the lock.
  std::vector<std::unique_ptr<Stream>> streams;
  int engines_created = 0;
  int engines_started = 0;
  std::string last_options;
  std::vector<std::string> idle_cleanups;  // URLs asked for
  int idle_result = 0;                     // reported to each idle cleanup
  int next_start_result = 0;               // returned by the next bidirectional_stream_start
  // On stream start: respond at once with this status when set.
  std::optional<std::string> auto_status;

 private:
  Fake();
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quarn::cronet_fake
