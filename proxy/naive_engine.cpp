// The Naive engine choice of one program. This unit is compiled once for
// each program: plain for `quarncore`, and with QUARN_COMPAT_BUILD=1 for
// `quarncore-compat`, whose own copy of it is linked in place of the one in
// the library (see app/CMakeLists.txt). Both copies define the same symbols.

#include <atomic>

#include <fmt/format.h>

#include "common/log.h"
#include "proxy/naive.h"

#ifndef QUARN_COMPAT_BUILD
#define QUARN_COMPAT_BUILD 0
#endif

namespace quarn {

namespace {

#if QUARN_COMPAT_BUILD
std::atomic<bool> g_chrome_fallback_warned{false};
std::atomic<bool> g_auto_fallback_warned{false};
#endif

}  // namespace

#if QUARN_COMPAT_BUILD

bool naive_compat_build() noexcept { return true; }

NaiveEngineResolution resolve_naive_engine(std::string_view, NaiveEngineChoice choice) {
  // A warning filtered out now leaves its flag clear, so a later call made
  // while warnings are recorded still logs it.
  if (choice == NaiveEngineChoice::Chrome && log::enabled(log::Level::Warn, kNaiveLogTarget) &&
      !g_chrome_fallback_warned.exchange(true)) {
    log::emit(log::Level::Warn, kNaiveLogTarget,
              "Naive engine=chrome is unavailable because this QuarnCore build does not include Cronet; falling "
              "back to the native H2 client");
  }
  if (choice == NaiveEngineChoice::Auto && log::enabled(log::Level::Warn, kNaiveLogTarget) &&
      !g_auto_fallback_warned.exchange(true)) {
    log::emit(log::Level::Warn, kNaiveLogTarget, "Naive engine=auto is falling back to the native H2 client",
              {log::field("error", "this QuarnCore build does not include Cronet")});
  }
  return {};
}

#else

bool naive_compat_build() noexcept { return false; }

NaiveEngineResolution resolve_naive_engine(std::string_view, NaiveEngineChoice choice) {
  NaiveEngineResolution r;
  if (choice != NaiveEngineChoice::Native) r.engine = NaiveEngine::Cronet;
  return r;
}

#endif

}  // namespace quarn
