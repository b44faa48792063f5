#include "tests/cronet/fake_cronet_api.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace quarn::cronet_fake {

struct Fake::Impl {
  // The fake's lock: guards Fake's fields (recursive: a waited-for
  // condition may inspect through the accessors that take it).
  std::recursive_mutex mutex;
  std::condition_variable_any changed;
  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<std::function<void()>> queue;
  std::thread thread;
  std::thread::id thread_id;

  Impl() {
    thread = std::thread([this] {
      while (true) {
        std::function<void()> fn;
        {
          std::unique_lock lock(queue_mutex);
          queue_cv.wait(lock, [this] { return !queue.empty(); });
          fn = std::move(queue.front());
          queue.pop_front();
        }
        fn();
        changed.notify_all();
      }
    });
    thread_id = thread.get_id();
    thread.detach();  // lives as long as the test program
  }
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(queue_mutex);
      queue.push_back(std::move(fn));
    }
    queue_cv.notify_one();
  }
};

Fake::Fake() : impl_(std::make_shared<Impl>()) {}

Fake& Fake::get() {
  static Fake* fake = new Fake();
  return *fake;
}

void Fake::post(std::function<void()> fn) { impl_->post(std::move(fn)); }

void Fake::on_thread(std::function<void()> fn) {
  if (std::this_thread::get_id() == impl_->thread_id) {
    fn();
    return;
  }
  std::promise<void> done;
  auto f = done.get_future();
  impl_->post([&] {
    fn();
    done.set_value();
  });
  f.wait();
}

void Fake::inspect(const std::function<void()>& fn) {
  {
    std::lock_guard lock(impl_->mutex);
    fn();
  }
  impl_->changed.notify_all();
}

bool Fake::wait_until(const std::function<bool()>& condition, std::chrono::seconds limit) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, condition);
}

namespace {

Stream* stream_at(Fake& f, std::size_t i) {
  Stream* s = nullptr;
  f.inspect([&] { s = i < f.streams.size() ? f.streams[i].get() : nullptr; });
  return s;
}

}  // namespace

void Fake::respond(std::size_t i, std::vector<std::pair<std::string, std::string>> headers, const char* protocol) {
  on_thread([&] {
    Stream* s = stream_at(*this, i);
    if (s == nullptr || !s->live) return;
    std::vector<bidirectional_stream_header> array;
    for (const auto& [k, v] : headers) array.push_back({k.c_str(), v.c_str()});
    const bidirectional_stream_header_array a{array.size(), array.size(), array.data()};
    s->callbacks->on_response_headers_received(&s->handle, &a, protocol);
  });
}

void Fake::complete_read(std::size_t i, const std::string& bytes) {
  on_thread([&] {
    Stream* s = stream_at(*this, i);
    char* buffer = nullptr;
    int n = 0;
    inspect([&] {
      if (s == nullptr || !s->live || !s->reading) return;
      n = std::min<int>(static_cast<int>(bytes.size()), s->read_capacity);
      std::memcpy(s->read_buffer, bytes.data(), static_cast<std::size_t>(n));
      s->reading = false;
      buffer = s->read_buffer;
    });
    if (buffer != nullptr) s->callbacks->on_read_completed(&s->handle, buffer, n);
  });
}

void Fake::complete_write(std::size_t i) {
  on_thread([&] {
    Stream* s = stream_at(*this, i);
    const char* buffer = nullptr;
    bool go = false;
    inspect([&] {
      if (s == nullptr || !s->live || !s->writing) return;
      s->writing = false;
      buffer = s->write_buffer;
      go = true;
    });
    if (go) s->callbacks->on_write_completed(&s->handle, buffer);
  });
}

void Fake::fail(std::size_t i, int net_error) {
  on_thread([&] {
    Stream* s = stream_at(*this, i);
    if (s != nullptr && s->live) s->callbacks->on_failed(&s->handle, net_error);
  });
}

void Fake::canceled(std::size_t i) {
  on_thread([&] {
    Stream* s = stream_at(*this, i);
    if (s != nullptr && s->live) s->callbacks->on_canceled(&s->handle);
  });
}

void Fake::succeeded(std::size_t i) {
  on_thread([&] {
    Stream* s = stream_at(*this, i);
    if (s != nullptr && s->live) s->callbacks->on_succeded(&s->handle);
  });
}

}  // namespace quarn::cronet_fake

// ---- The C API ------------------------------------------------------------------------------

using quarn::cronet_fake::Fake;
using quarn::cronet_fake::Stream;

struct Cronet_EngineParams {
  std::string options;
};

struct Cronet_Engine {
  stream_engine streams{};
  bool started = false;
};

namespace {

Stream* fake_stream(bidirectional_stream* s) { return s == nullptr ? nullptr : static_cast<Stream*>(s->obj); }

// Runs later on the fake's thread, like Cronet's posted work.
void post_to_fake(std::function<void()> fn) { Fake::get().post(std::move(fn)); }

}  // namespace

extern "C" {

Cronet_EngineParamsPtr Cronet_EngineParams_Create(void) { return new Cronet_EngineParams(); }
void Cronet_EngineParams_Destroy(Cronet_EngineParamsPtr params) { delete params; }
void Cronet_EngineParams_enable_check_result_set(Cronet_EngineParamsPtr, bool) {}
void Cronet_EngineParams_enable_http2_set(Cronet_EngineParamsPtr, bool) {}
void Cronet_EngineParams_enable_quic_set(Cronet_EngineParamsPtr, bool) {}
void Cronet_EngineParams_enable_brotli_set(Cronet_EngineParamsPtr, bool) {}
void Cronet_EngineParams_http_cache_mode_set(Cronet_EngineParamsPtr, int32_t) {}
void Cronet_EngineParams_experimental_options_set(Cronet_EngineParamsPtr params, const char* options) {
  params->options = options;
}

Cronet_EnginePtr Cronet_Engine_Create(void) {
  Fake::get().inspect([] { ++Fake::get().engines_created; });
  return new Cronet_Engine();
}

Cronet_RESULT Cronet_Engine_StartWithParams(Cronet_EnginePtr engine, Cronet_EngineParamsPtr params) {
  engine->started = true;
  engine->streams.obj = engine;
  Fake::get().inspect([&] {
    ++Fake::get().engines_started;
    Fake::get().last_options = params->options;
  });
  return 0;
}

stream_engine* Cronet_Engine_GetStreamEngine(Cronet_EnginePtr engine) { return engine->started ? &engine->streams : nullptr; }
const char* Cronet_Engine_GetVersionString(Cronet_EnginePtr) { return "154.0.8037.49"; }
Cronet_RESULT Cronet_Engine_Shutdown(Cronet_EnginePtr) { return 0; }
void Cronet_Engine_Destroy(Cronet_EnginePtr engine) { delete engine; }
void Cronet_Engine_SetDialer(Cronet_EnginePtr, Cronet_TcpDialerFunc, void*) {}
void Cronet_Engine_SetUdpDialer(Cronet_EnginePtr, Cronet_UdpDialerFunc, void*) {}
void Cronet_Engine_CloseAllConnections(Cronet_EnginePtr) {}

int32_t Cronet_Engine_CloseIdleSpdySessionsForUrlAsync(Cronet_EnginePtr, const char* url,
                                                       Cronet_IdleSessionsClosedFunc done, void* context) {
  if (url == nullptr || done == nullptr) return -4;
  int result = 0;
  Fake::get().inspect([&] {
    Fake::get().idle_cleanups.emplace_back(url);
    result = Fake::get().idle_result;
  });
  post_to_fake([done, context, result] { done(context, result); });
  return -1;
}

bidirectional_stream* bidirectional_stream_create(stream_engine* engine, void* annotation,
                                                  bidirectional_stream_callback* callback) {
  if (engine == nullptr) return nullptr;
  auto s = std::make_unique<Stream>();
  s->handle.obj = s.get();
  s->handle.annotation = annotation;
  s->callbacks = callback;
  bidirectional_stream* h = &s->handle;
  Fake::get().inspect([&] { Fake::get().streams.push_back(std::move(s)); });
  return h;
}

int bidirectional_stream_destroy(bidirectional_stream* stream) {
  Fake::get().inspect([&] {
    Stream* s = fake_stream(stream);
    ++s->destroys;
    s->live = false;
  });
  return 1;
}

int bidirectional_stream_start(bidirectional_stream* stream, const char* url, int, const char* method,
                               const bidirectional_stream_header_array* headers, bool) {
  int result = 0;
  std::optional<std::string> status;
  std::size_t index = 0;
  Fake::get().inspect([&] {
    Stream* s = fake_stream(stream);
    s->url = url;
    s->method = method;
    for (std::size_t i = 0; i < headers->count; ++i) {
      s->headers.emplace_back(headers->headers[i].key, headers->headers[i].value);
    }
    result = std::exchange(Fake::get().next_start_result, 0);
    status = Fake::get().auto_status;
    for (std::size_t i = 0; i < Fake::get().streams.size(); ++i) {
      if (Fake::get().streams[i].get() == s) index = i;
    }
  });
  if (result == 0 && status) {
    const std::string st = *status;
    post_to_fake([index, st] { Fake::get().respond(index, {{":status", st}}); });
  }
  return result;
}

int bidirectional_stream_read(bidirectional_stream* stream, char* buffer, int capacity) {
  int r = 0;
  Fake::get().inspect([&] {
    Stream* s = fake_stream(stream);
    if (!s->live || s->reading) return;
    s->reading = true;
    s->read_buffer = buffer;
    s->read_capacity = capacity;
    r = 1;
  });
  return r;
}

int bidirectional_stream_write(bidirectional_stream* stream, const char* buffer, int count, bool end_of_stream) {
  int r = 0;
  Fake::get().inspect([&] {
    Stream* s = fake_stream(stream);
    if (!s->live || s->writing) return;
    s->writing = true;
    s->write_buffer = buffer;
    s->writes.push_back({std::string(buffer, static_cast<std::size_t>(count)), end_of_stream});
    r = 1;
  });
  return r;
}

void bidirectional_stream_cancel(bidirectional_stream* stream) {
  Stream* s = nullptr;
  Fake::get().inspect([&] {
    s = fake_stream(stream);
    ++s->cancels;
  });
  std::size_t index = 0;
  Fake::get().inspect([&] {
    for (std::size_t i = 0; i < Fake::get().streams.size(); ++i) {
      if (Fake::get().streams[i].get() == s) index = i;
    }
  });
  post_to_fake([index] { Fake::get().canceled(index); });
}

}  // extern "C"
