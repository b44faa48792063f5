#include "platform/qos.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quarn::platform {

namespace {

constexpr int kInteractiveNice = -10;
constexpr int kUtilityNice = 10;

pid_t current_tid() noexcept { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Puts the calling thread under `policy` (priority 0, the only one the
// non-real-time policies have). Returns 0 or errno.
int set_policy(int policy) noexcept {
  int current = ::sched_getscheduler(0);
  if (current == policy) return 0;
  sched_param param{};
  param.sched_priority = 0;
  if (::sched_setscheduler(0, policy, &param) != 0) return errno;
  return 0;
}

int set_nice(pid_t tid, int nice) noexcept {
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0) return errno;
  return 0;
}

// The lowest nice value this thread may set without CAP_SYS_NICE:
// RLIMIT_NICE allows down to 20 - rlim_cur.
int lowest_permitted_nice() noexcept {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NICE, &lim) != 0) return 19;
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= 40) return -20;
  return std::clamp(20 - static_cast<int>(lim.rlim_cur), -20, 19);
}

int apply_interactive() noexcept {
  if (int rc = set_policy(SCHED_OTHER); rc != 0) return rc;
  const pid_t tid = current_tid();
  int rc = set_nice(tid, kInteractiveNice);
  if (rc != EACCES && rc != EPERM) return rc;
  // Without the privilege for -10, settle for the best nice value allowed.
  errno = 0;
  int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (current == -1 && errno != 0) return errno;
  int best = std::max(kInteractiveNice, lowest_permitted_nice());
  if (best >= current) return 0;  // already as good as it may get
  return set_nice(tid, best);
}

}  // namespace

std::string_view qos_class_name(QosClass qos) noexcept {
  switch (qos) {
    case QosClass::UserInteractive: return "user-interactive";
    case QosClass::Default: return "default";
    case QosClass::Utility: return "utility";
    case QosClass::Background: return "background";
  }
  return "unknown";
}

int set_current_thread_qos(QosClass qos) noexcept {
  switch (qos) {
    case QosClass::UserInteractive:
      return apply_interactive();
    case QosClass::Default:
      if (int rc = set_policy(SCHED_OTHER); rc != 0) return rc;
      return set_nice(current_tid(), 0);
    case QosClass::Utility:
      if (int rc = set_policy(SCHED_BATCH); rc != 0) return rc;
      return set_nice(current_tid(), kUtilityNice);
    case QosClass::Background:
      return set_policy(SCHED_IDLE);
  }
  return EINVAL;
}

}  // namespace quarn::platform
