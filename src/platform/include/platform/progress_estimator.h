// The figures of a task's progress from its byte counts: the share done, the
// rate over a recent window and the time remaining.
//
// Each sample is (time, bytes done, bytes in all). The rate is measured over
// the last `window` of samples only, so a change of speed shows within one
// window instead of being averaged away since the start. The time remaining is
// (total - done) / rate, offered only once the estimate is steady: the samples
// span a whole window, and every rate measured over the last `steadyFor` lies
// within `margin` of the current one. A stall or a change of speed hides it
// again until the new rate has settled. When everything is done the time
// remaining is zero whatever the samples say.
//
// Times are whatever clock the caller feeds (the platform clock in the
// product, plain numbers in tests); they must not go back. A sample whose
// count goes back or whose total changes starts the estimate over.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace platform {

class ProgressEstimator {
 public:
  using Duration = std::chrono::milliseconds;

  struct Options {
    Duration window{3000};     // the rate's window
    Duration minSpan{1000};    // no rate from samples spanning less
    Duration steadyFor{2000};  // how long the rate must hold before a time remaining
    double margin = 0.10;      // how far (as a share) it may move meanwhile
  };

  ProgressEstimator() = default;
  explicit ProgressEstimator(Options options) : options_(options) {}

  void Add(Duration at, std::uint64_t done, std::uint64_t total);
  void Reset();

  // 0..100, rounded down; 0 before any sample or with a total of 0.
  int Percent() const;
  // Bytes per second over the recent window; none until the samples span minSpan.
  std::optional<double> BytesPerSecond() const;
  bool Steady() const;
  // Only when steady (or when everything is done: zero).
  std::optional<Duration> Remaining() const;

 private:
  struct Sample {
    Duration at;
    std::uint64_t done;
  };
  struct Rate {
    Duration at;
    double bytesPerSecond;
  };

  Options options_;
  std::uint64_t total_ = 0;
  // From the newest sample at or before (latest - window) on, so that the
  // front shows whether the window has filled.
  std::deque<Sample> samples_;
  // The rates measured since the window first filled, from the newest one at or
  // before (latest - steadyFor) on.
  std::deque<Rate> rates_;
};

}  // namespace platform
