// The window timers' schedule (platform/ui/clock.h): where a tick's successor
// falls, and when a thread with several timers wakes.
#include <gtest/gtest.h>

#include <vector>

#include "platform/ui/clock.h"

namespace {

using platform::ui::clock::Duration;
using platform::ui::clock::kTimerCoalescing;
using platform::ui::clock::NextDue;
using platform::ui::clock::WakeDeadline;
using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(TimerSchedule, ATickDeliveredLateKeepsTheGrid) {
  const Duration period = milliseconds(1000);
  struct Case {
    const char* name;
    Duration due, now, next;
  } cases[] = {
      {"on time", milliseconds(1000), milliseconds(1000), milliseconds(2000)},
      // The wake's own latency must not push every later tick back: over an
      // hour of a one-second timer that would add up to seconds, and two timers
      // set together would drift apart and cost a wake each.
      {"a little late", milliseconds(1000), milliseconds(1000) + microseconds(300), milliseconds(2000)},
      {"almost a period late", milliseconds(1000), milliseconds(1999), milliseconds(2000)},
      // A late tick is not made up for: the periods missed give one tick, and
      // the next one is after `now`, never at or before it.
      {"a period late exactly", milliseconds(1000), milliseconds(2000), milliseconds(3000)},
      {"two and a half periods late", milliseconds(1000), milliseconds(3500), milliseconds(4000)},
      {"an hour late", milliseconds(1000), milliseconds(3'600'000) + microseconds(1), milliseconds(3'601'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Duration next = NextDue(c.due, period, c.now);
    EXPECT_EQ(next, c.next);
    EXPECT_GT(next, c.now);
    EXPECT_LE(next - c.now, period);
    EXPECT_EQ((next - c.due) % period, Duration::zero());
  }
}

TEST(TimerSchedule, OneTickPerPeriodOverALongRun) {
  // A tick delivered 0.4 ms after its due time, a thousand times: a thousand
  // ticks in a thousand periods, and the last is still on the grid.
  const Duration period = milliseconds(1000);
  Duration due = period;
  int ticks = 0;
  while (due <= milliseconds(1'000'000)) {
    due = NextDue(due, period, due + microseconds(400));
    ++ticks;
  }
  EXPECT_EQ(ticks, 1000);
  EXPECT_EQ(due, milliseconds(1'001'000));
}

TEST(TimerSchedule, TimersDueTogetherShareOneWake) {
  using V = std::vector<Duration>;
  EXPECT_FALSE(WakeDeadline(V{}).has_value());
  EXPECT_EQ(WakeDeadline(V{milliseconds(5)}), milliseconds(5));
  // The auto-start and keep-awake timers are set a few microseconds apart:
  // every tenth second both are due, and one wake serves both.
  const Duration t = milliseconds(10'000);
  EXPECT_EQ(WakeDeadline(V{t + microseconds(3), t}), t + microseconds(3));
  EXPECT_EQ(WakeDeadline(V{t, t + microseconds(3), t + milliseconds(400)}), t + microseconds(3));
  EXPECT_EQ(WakeDeadline(V{t, t + kTimerCoalescing}), t + kTimerCoalescing);
  // Further apart, the earlier one is not held back for the later.
  EXPECT_EQ(WakeDeadline(V{t + kTimerCoalescing + microseconds(1), t}), t);
  EXPECT_EQ(WakeDeadline(V{t + milliseconds(2), t}), t);
  // A timer due long ago: wake at once, however many others are due soon.
  EXPECT_EQ(WakeDeadline(V{milliseconds(1), t}), milliseconds(1));
}

}  // namespace
