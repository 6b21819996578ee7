// The platform clock: an anchor (real moment, platform time, scale) behind a
// mutex; platform time = anchor time + (real now - anchor moment) * scale.
#include "platform/ui/clock.h"

#include <mutex>

namespace platform::ui::clock {
namespace {

struct Anchor {
  std::mutex mutex;
  Real::time_point real = Real::now();
  Duration platform{0};
  double scale = 1.0;
};

Anchor& TheAnchor() {
  static Anchor anchor;
  return anchor;
}

// The caller holds the anchor's mutex, so moment, time and scale belong together.
Duration NowLocked(const Anchor& a) {
  const auto elapsed = std::chrono::duration<double, std::nano>(Real::now() - a.real).count();
  return a.platform + Duration(static_cast<Duration::rep>(elapsed * a.scale));
}

}  // namespace

Duration Now() {
  Anchor& a = TheAnchor();
  std::lock_guard lock(a.mutex);
  return NowLocked(a);
}

Real::time_point RealDeadline(Duration platformTime) {
  Anchor& a = TheAnchor();
  std::lock_guard lock(a.mutex);
  // NowLocked solved for the real moment; a time before the anchor gives a negative offset.
  const double ahead = static_cast<double>((platformTime - a.platform).count()) / a.scale;
  return a.real + std::chrono::duration_cast<Real::duration>(std::chrono::duration<double, std::nano>(ahead));
}

Real::duration RealDuration(Duration platformDuration) {
  Anchor& a = TheAnchor();
  std::lock_guard lock(a.mutex);
  return std::chrono::duration_cast<Real::duration>(
      std::chrono::duration<double, std::nano>(static_cast<double>(platformDuration.count()) / a.scale));
}

void SetScale(double scale) {
  // Written as a negation so that NaN also becomes 1; the conversions above divide by the scale.
  if (!(scale > 0.0)) scale = 1.0;
  Anchor& a = TheAnchor();
  std::lock_guard lock(a.mutex);
  // Must come first: it reads the old moment and scale, which are overwritten next.
  a.platform = NowLocked(a);
  a.real = Real::now();
  a.scale = scale;
}

double Scale() {
  Anchor& a = TheAnchor();
  std::lock_guard lock(a.mutex);
  return a.scale;
}

Duration NextDue(Duration due, Duration period, Duration now) {
  // Also keeps a zero period out of the division below.
  if (period <= Duration::zero()) return now;
  Duration next = due + period;
  // Due 100, period 30, now 175: next is 130, 45 / 30 gives 1, so two periods lead to 190. The + 1
  // moves next past now even when they are equal.
  if (next <= now) next += ((now - next) / period + 1) * period;
  return next;
}

std::optional<Duration> WakeDeadline(std::span<const Duration> dues) {
  std::optional<Duration> earliest;
  for (Duration due : dues)
    if (!earliest || due < *earliest) earliest = due;
  if (!earliest) return std::nullopt;
  Duration wake = *earliest;
  // Measured from the earliest due, not from wake, so dues cannot chain: 0, 0.8 and 1.6 ms wake at
  // 0.8.
  for (Duration due : dues)
    if (due > wake && due <= *earliest + kTimerCoalescing) wake = due;
  return wake;
}

}  // namespace platform::ui::clock
