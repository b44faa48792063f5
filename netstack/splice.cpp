#include "netstack/splice.h"

#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>

namespace quarn::netstack {

namespace {

std::error_code last_error() noexcept { return std::error_code(errno, std::system_category()); }

std::uint32_t epoll_mask(std::uint8_t interest) noexcept {
  std::uint32_t m = 0;
  if (interest & kReadInterest) m |= EPOLLIN;
  if (interest & kWriteInterest) m |= EPOLLOUT;
  return m;
}

// Whether the kernel has epoll_pwait2 (Linux 5.11); learnt from the first
// call that meets ENOSYS.
std::atomic<bool> g_pwait2_missing{false};

}  // namespace

// ---- RawPoller -------------------------------------------------------------------------

Result<RawPoller, std::error_code> RawPoller::create() {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return unexpected(last_error());
  return RawPoller(UniqueFd(fd));
}

Result<void, std::error_code> RawPoller::update(int fd, std::uint64_t token, std::uint8_t new_interest,
                                                std::uint8_t old_interest) const {
  new_interest &= kReadInterest | kWriteInterest;
  old_interest &= kReadInterest | kWriteInterest;
  if (new_interest == old_interest) return {};
  epoll_event ev{};
  ev.events = epoll_mask(new_interest);
  ev.data.u64 = token;
  int op = EPOLL_CTL_MOD;
  if (old_interest == 0) op = EPOLL_CTL_ADD;
  if (new_interest == 0) op = EPOLL_CTL_DEL;
  if (::epoll_ctl(epoll_.get(), op, fd, &ev) != 0) return unexpected(last_error());
  return {};
}

Result<std::size_t, std::error_code> RawPoller::wait_for_ns(std::span<PollEvent> out, std::int64_t timeout_ns) const {
  std::array<epoll_event, kMaxEvents> events;
  const int cap = static_cast<int>(std::min(out.size(), events.size()));
  if (cap == 0) return std::size_t{0};
  int n = -1;
  bool waited = false;
  if (!g_pwait2_missing.load(std::memory_order_relaxed)) {
    timespec ts{};
    timespec* limit = nullptr;
    if (timeout_ns >= 0) {
      ts.tv_sec = static_cast<time_t>(timeout_ns / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(timeout_ns % 1'000'000'000);
      limit = &ts;
    }
    n = ::epoll_pwait2(epoll_.get(), events.data(), cap, limit, nullptr);
    if (n < 0 && errno == ENOSYS) {
      g_pwait2_missing.store(true, std::memory_order_relaxed);
    } else {
      waited = true;
    }
  }
  if (!waited) {
    int ms = -1;
    if (timeout_ns >= 0) {
      const std::int64_t rounded = (timeout_ns + 999'999) / 1'000'000;
      ms = static_cast<int>(std::min<std::int64_t>(rounded, 0x7fffffff));
    }
    n = ::epoll_wait(epoll_.get(), events.data(), cap, ms);
  }
  if (n < 0) {
    if (errno == EINTR) return std::size_t{0};
    return unexpected(last_error());
  }
  for (int i = 0; i < n; ++i) {
    const std::uint32_t e = events[static_cast<std::size_t>(i)].events;
    // An error or hang-up is reported as both, so that the next read or
    // write meets it.
    const bool fault = (e & (EPOLLERR | EPOLLHUP)) != 0;
    out[static_cast<std::size_t>(i)] =
        PollEvent{events[static_cast<std::size_t>(i)].data.u64, (e & (EPOLLIN | EPOLLRDHUP)) != 0 || fault,
                  (e & EPOLLOUT) != 0 || fault};
  }
  return static_cast<std::size_t>(n);
}

// ---- SplicePoller -------------------------------------------------------------------------

Result<std::shared_ptr<SplicePoller>, std::error_code> SplicePoller::create() {
  auto raw = RawPoller::create();
  if (!raw) return unexpected(raw.error());
  return std::shared_ptr<SplicePoller>(new SplicePoller(std::move(*raw)));
}

}  // namespace quarn::netstack
