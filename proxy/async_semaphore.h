#pragma once
// A counting semaphore for coroutines on any thread. Permits are owned
// values returned to the semaphore when dropped; a waiter that is cancelled
// takes no permit.

#include <cstddef>
#include <memory>

#include "common/async.h"

namespace quarn {

class AsyncSemaphore : public std::enable_shared_from_this<AsyncSemaphore> {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<AsyncSemaphore> sem) : sem_(std::move(sem)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        sem_ = std::move(o.sem_);
      }
      return *this;
    }
    ~Permit() { release(); }
    bool held() const noexcept { return sem_ != nullptr; }
    void release();

   private:
    std::shared_ptr<AsyncSemaphore> sem_;
  };

  static std::shared_ptr<AsyncSemaphore> create(std::size_t permits);
  ~AsyncSemaphore();

  // Waits for a permit.
  Task<Permit> acquire();
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  struct Impl;
  explicit AsyncSemaphore(std::size_t permits);
  void give_back();

  std::size_t capacity_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn
