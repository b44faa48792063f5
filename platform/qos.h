#pragma once
// Thread quality of service on Linux.
//
// The engine speaks of four QoS classes (user-interactive, default, utility,
// background). Linux has no such classes; each one maps to a scheduling
// policy and nice value of the calling thread:
//
//   user-interactive  SCHED_OTHER, nice -10 (or the best nice the process
//                     may set when it lacks the privilege for -10)
//   default           SCHED_OTHER, nice 0
//   utility           SCHED_BATCH, nice 10
//   background        SCHED_IDLE
//
// Every call changes only the calling thread.

#include <cstdint>
#include <string_view>

namespace quarn::platform {

// The values are the class numbers the engine uses everywhere (log fields,
// the adaptive level arithmetic 17 + 4 * level).
enum class QosClass : std::uint8_t {
  UserInteractive = 0x21,
  Default = 0x15,
  Utility = 0x11,
  Background = 0x09,
};

std::string_view qos_class_name(QosClass qos) noexcept;  // "user-interactive", "default", ...

// Applies the class to the calling thread. Returns 0 on success, otherwise
// the errno value of the failed system call; the thread then keeps whatever
// part of the change had already been made.
int set_current_thread_qos(QosClass qos) noexcept;

}  // namespace quarn::platform
