// The platform clock: what Sleep, GetTickCount and the window timers count on.
//
// In the product it runs at real time. A test may run it fast with a scale
// factor (platform::test::SetClockScale): at scale 10 a Sleep(1000) takes 100 ms
// and a 1000 ms timer ticks every 100 ms of real time. Platform time is kept as
// a duration since the clock's start; a scale change re-anchors the clock so
// that platform time never jumps back. Waits already in progress keep the real
// deadline they computed.
#pragma once

#include <chrono>
#include <optional>
#include <span>

namespace platform::ui::clock {

using Real = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// Platform time since the clock started.
Duration Now();
// The real moment at which the platform clock reaches `platformTime`.
Real::time_point RealDeadline(Duration platformTime);
// How long `platformDuration` lasts in real time at the current scale.
Real::duration RealDuration(Duration platformDuration);
// Scale > 0; 1 is real time.
void SetScale(double scale);
double Scale();

// ---- the window timers' schedule, in platform time ----

// A timer due at `due` is delivered at `now` (>= due): its next tick is on its
// grid, a whole number of periods after `due` and after `now`. A late tick is
// not made up for (one tick stands for all the periods missed), and a tick
// delivered a little late does not push the later ones back, so timers set
// together stay together.
Duration NextDue(Duration due, Duration period, Duration now);

// Timers due this close after the earliest one are served by the same wake.
inline constexpr Duration kTimerCoalescing = std::chrono::milliseconds(1);

// When a thread with timers due at `dues` wakes: at the earliest due, or as
// late as the last due within kTimerCoalescing of it, so that timers due
// together cost one wake rather than one each. Empty when there is no timer.
std::optional<Duration> WakeDeadline(std::span<const Duration> dues);

}  // namespace platform::ui::clock
