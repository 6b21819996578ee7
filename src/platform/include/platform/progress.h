// Interface: a window's task progress indicator.
//   SetTaskProgressStage   a stage begins
//   SetTaskProgressBytes   bytes done of the stage's total
//   SetTaskProgressWait    the task waits for something, for so long
//   EndTaskProgressWait    the wait is over
//   ClearTaskProgress      the task is over, the indicator goes
//   FinishTaskProgress     the task is over, with a final line that stays in view
//   ReportTaskOutcome      the outcome as one line on standard error
// Reports: nothing; every call stores the state and returns at once.
//
// Task progress: a window's progress indicator, like a task bar's. A long task
// names its current stage and, where it moves bytes, how many of how many are
// done; the platform works out the share, the rate and the time remaining (from
// the platform clock) and the renderer shows them beside the window's own
// content: the Qt window in a bar below its client area, the console as one
// updating line on standard error when that is a terminal.
//
// A task that ends may leave a final state, a line that says how it ended
// ("Update done", "Update failed: ..."): the window keeps it in view until the
// next stage starts or the indicator is cleared; the console writes it as one
// line on standard error, terminal or not, since it is the end of the story.
//
// Every call may come from any thread and returns at once: the state is stored
// and the renderer told, which repaints later at its own pace. A null window, or
// one that does not exist, is ignored.
#pragma once

#include "platform/wintypes.h"

// Starts a stage: `stage` is shown, the byte counts of the stage before are
// dropped (a new stage starts its share and rate from nothing).
void SetTaskProgressStage(HWND window, LPCWSTR stage);
// `done` of `total` bytes of the current stage are through. A count that goes
// back or a new total starts the rate's estimate over.
void SetTaskProgressBytes(HWND window, DWORD done, DWORD total);
// The task has been waiting for `awaited` ("the module") for `waited` seconds:
// shown in place of the rate and the time remaining until the next byte count,
// the next stage or EndTaskProgressWait. A task calls it again as the wait goes
// on (once a second, say), so the time shown moves. A wait before any stage
// (the wait for AC power before an update) is shown alone ("Waiting for AC
// power 0:03"); a final state is left as it is.
void SetTaskProgressWait(HWND window, LPCWSTR awaited, DWORD waited);
// The wait is over (a wait before any stage goes with it); nothing happens
// when no wait is shown.
void EndTaskProgressWait(HWND window);
// The task is over: the indicator goes.
void ClearTaskProgress(HWND window);
// The task is over and `outcome` says how: shown as the indicator's final state
// until the next SetTaskProgressStage or ClearTaskProgress.
void FinishTaskProgress(HWND window, LPCWSTR outcome);
// The task's outcome as one line on standard error, for a program whose
// caller reads how it ended there (a script): the console has written it with
// FinishTaskProgress already; a window's final state is written here.
void ReportTaskOutcome(LPCWSTR outcome);
