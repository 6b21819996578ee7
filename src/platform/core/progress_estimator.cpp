// The progress estimator (see progress_estimator.h): two short queues pruned as
// samples arrive, so each sample costs a few steps whatever the task's length.
#include "platform/progress_estimator.h"

#include <algorithm>
#include <cmath>

namespace platform {
namespace {

// Turns a stream of (time, bytes done) samples into a percentage, a speed and a time left. Add
// feeds a window of samples, takes the average speed across it and queues that speed; Steady
// compares the queued speeds, and Remaining gives a time for unfinished work only once they agree.
// A changed total, or a step back in time or bytes, starts everything afresh.
double PerSecond(std::uint64_t bytes, ProgressEstimator::Duration span) {
  return static_cast<double>(bytes) * 1000.0 / static_cast<double>(span.count());
}

}  // namespace

void ProgressEstimator::Reset() {
  total_ = 0;
  samples_.clear();
  rates_.clear();
}

void ProgressEstimator::Add(Duration at, std::uint64_t done, std::uint64_t total) {
  if (total != total_ || (!samples_.empty() && (done < samples_.back().done || at < samples_.back().at))) {
    Reset();
    total_ = total;
  }
  if (!samples_.empty() && samples_.back().at == at) {
    samples_.back().done = done;
  } else {
    samples_.push_back({at, done});
  }
  while (samples_.size() >= 2 && samples_[1].at <= at - options_.window) samples_.pop_front();

  // The pruning leaves the newest sample at or before the window's start in front. With a 5000 ms
  // window and samples at 0, 3000, 6000 and 9000, the one at 3000 stays, so the speed spans 6000
  // ms.
  const bool filled = samples_.front().at <= at - options_.window;
  const std::optional<double> rate = BytesPerSecond();
  if (!filled || !rate) {
    rates_.clear();
    return;
  }
  if (!rates_.empty() && rates_.back().at == at) {
    rates_.back().bytesPerSecond = *rate;
  } else {
    rates_.push_back({at, *rate});
  }
  while (rates_.size() >= 2 && rates_[1].at <= at - options_.steadyFor) rates_.pop_front();
}

int ProgressEstimator::Percent() const {
  if (total_ == 0 || samples_.empty()) return 0;
  const std::uint64_t done = std::min(samples_.back().done, total_);
  return static_cast<int>(done * 100 / total_);
}

std::optional<double> ProgressEstimator::BytesPerSecond() const {
  if (samples_.size() < 2) return std::nullopt;
  const Sample& first = samples_.front();
  const Sample& last = samples_.back();
  const Duration span = last.at - first.at;
  if (span < options_.minSpan || span.count() <= 0) return std::nullopt;
  return PerSecond(last.done - first.done, span);
}

bool ProgressEstimator::Steady() const {
  if (rates_.empty()) return false;
  const Duration latest = rates_.back().at;
  // The oldest speed must reach back the whole steadyFor time; a few agreeing speeds soon after a
  // reset are not enough.
  if (rates_.front().at > latest - options_.steadyFor) return false;
  const double now = rates_.back().bytesPerSecond;
  // Remaining divides by this speed, so a stalled transfer must not count as steady.
  if (!(now > 0.0)) return false;
  return std::all_of(rates_.begin(), rates_.end(),
                     [&](const Rate& r) { return std::fabs(r.bytesPerSecond - now) <= options_.margin * now; });
}

std::optional<ProgressEstimator::Duration> ProgressEstimator::Remaining() const {
  if (samples_.empty() || total_ == 0) return std::nullopt;
  const std::uint64_t done = samples_.back().done;
  if (done >= total_) return Duration{0};
  if (!Steady()) return std::nullopt;
  const double seconds = static_cast<double>(total_ - done) / rates_.back().bytesPerSecond;
  return Duration{static_cast<Duration::rep>(std::ceil(seconds * 1000.0))};
}

}  // namespace platform
