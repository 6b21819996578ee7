// Interface: keeping the machine awake through a task.
//   BeginSleepBlock   hold off sleep, idle action, lid and power key
//   EndSleepBlock     let them act again
// Reports: nothing to the caller; without a block to be had the task goes on and
// the trace says why.
//
// Keeping the machine awake through a task that must not be cut short: no
// sleep, no idle action, no reaction to the lid switch or the power key from
// the begin to the end. Linux: a logind inhibitor lock in block mode, where a
// system bus with logind offers one; without it the task goes on regardless
// (the trace says why). One block at a time: a begin while one is held keeps
// it; the end of the process ends it too.
#pragma once

#include "platform/wintypes.h"

// `why` is shown to the user by whoever lists the blocks (systemd-inhibit --list).
void BeginSleepBlock(LPCWSTR why);
void EndSleepBlock();
