#include "common/tuning.h"

#include <mutex>
#include <shared_mutex>

namespace quarn {

namespace {

struct TuningState {
  std::shared_mutex lock;
  RuntimeTuning value;
};

TuningState& state() {
  static TuningState s;
  return s;
}

struct HomeState {
  std::mutex lock;
  std::optional<std::filesystem::path> path;
};

HomeState& home_state() {
  static HomeState s;
  return s;
}

}  // namespace

RuntimeTuning runtime_tuning() {
  auto& s = state();
  std::shared_lock g(s.lock);
  return s.value;
}

void configure_runtime_tuning(RuntimeTuning tuning) {
  auto& s = state();
  std::unique_lock g(s.lock);
  s.value = std::move(tuning);
}

namespace detail {
const RuntimeTuning& tuning_lock_shared() {
  auto& s = state();
  s.lock.lock_shared();
  return s.value;
}
void tuning_unlock_shared() { state().lock.unlock_shared(); }
}  // namespace detail

void set_home_dir(std::filesystem::path path) {
  auto& h = home_state();
  std::lock_guard g(h.lock);
  if (!h.path) h.path = std::move(path);
}

std::optional<std::filesystem::path> home_dir() {
  auto& h = home_state();
  std::lock_guard g(h.lock);
  return h.path;
}

}  // namespace quarn
