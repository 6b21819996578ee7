// Interface: getting a thread out of a wait on a serial handle.
//   RepeatWakeUntilLeft   wake, check, wait a little, until the waiter has left the wait
// Reports: nothing; it returns once the waiter has left, after at least one wake.
//
// Waking a thread that waits on a serial handle, without losing the wake.
//
// SetCommMask ends a WaitCommEvent in progress, and PurgeComm with the abort
// flags ends a read or write in progress; neither is remembered. A waiter that
// has decided to wait but is not yet inside the call (between its last check
// and WaitCommEvent) does not see a wake made in that window and then waits on.
// A waker therefore repeats its wake until the waiter has left.
#pragma once

#include <chrono>

namespace platform {

// Makes the wake, then asks whether the waiter has left; if not, waits for a
// change for at most `repeat` and starts over. `wake()` makes the wake-up
// (SetCommMask, PurgeComm with the abort flags, ...); `left()` is true once the
// waiter has gone past the wait; `waitFor(repeat)` blocks until something may
// have changed or `repeat` has passed (returning early is harmless: the loop
// only checks again). Returns once `left()` holds, after at least one wake.
template <class Wake, class Left, class WaitFor>
void RepeatWakeUntilLeft(std::chrono::milliseconds repeat, Wake&& wake, Left&& left, WaitFor&& waitFor) {
  for (;;) {
    wake();
    if (left()) return;
    waitFor(repeat);
  }
}

}  // namespace platform
