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

}  // namespace platform::ui::clock
