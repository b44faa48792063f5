#pragma once
// The best value seen over a sliding window (of round trips, rounds or
// microseconds: whatever clock the caller keeps) in three samples: the best
// of the window, and the best of its later quarter and half, which take
// over in turn as the older ones age out. A sample at least as good as the
// best starts over with it alone. Congestion controllers keep the largest
// delivery rate of the last rounds with it.
//
// `Better(a, b)`: a is strictly better than b (std::greater for a maximum).

#include <array>
#include <cstdint>
#include <functional>

namespace quarn {

template <class Value, class Better = std::greater<Value>>
class WindowedFilter {
 public:
  struct Sample {
    std::uint64_t time = 0;
    Value value{};
    bool operator==(const Sample&) const = default;
  };

  explicit WindowedFilter(std::uint64_t window) noexcept : window_(window) {}

  // The best value of the window (Value{} before the first sample).
  Value get() const noexcept { return samples_[0].value; }
  bool empty() const noexcept { return empty_; }
  const std::array<Sample, 3>& samples() const noexcept { return samples_; }
  void reset() noexcept {
    samples_ = {};
    empty_ = true;
  }

  // `time` never goes back.
  void update(std::uint64_t time, Value value) noexcept {
    const Sample sample{time, value};
    const Better better;
    if (empty_ || !better(samples_[0].value, value) || time - samples_[2].time > window_) {
      samples_.fill(sample);
      empty_ = false;
      return;
    }
    if (!better(samples_[1].value, value)) {
      samples_[1] = sample;
      samples_[2] = sample;
    } else if (!better(samples_[2].value, value)) {
      samples_[2] = sample;
    }
    const std::uint64_t dt = time - samples_[0].time;
    if (dt > window_) {
      // The best aged out: the next takes over (twice, when it is stale too).
      samples_[0] = samples_[1];
      samples_[1] = samples_[2];
      samples_[2] = sample;
      if (time - samples_[0].time > window_) {
        samples_[0] = samples_[1];
        samples_[1] = samples_[2];
        samples_[2] = sample;
      }
      return;
    }
    if (samples_[1].time == samples_[0].time && dt > window_ / 4) {
      samples_[1] = sample;
      samples_[2] = sample;
    } else if (samples_[2].time == samples_[1].time && dt > window_ / 2) {
      samples_[2] = sample;
    }
  }

 private:
  std::uint64_t window_;
  std::array<Sample, 3> samples_{};
  bool empty_ = true;
};

// The largest value over the window.
template <class Value>
using WindowedMax = WindowedFilter<Value, std::greater<Value>>;

}  // namespace quarn
