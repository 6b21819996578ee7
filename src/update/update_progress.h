// The update's progress on the platform's task progress indicator: which stage
// runs, how much of the firmware has gone, and at the end how the update ended.
// It stands beside the pane's own texts and progress marks and replaces none of
// them; LogMode does not silence it. Nothing here traces: the firmware stage
// calls it once per block.
#pragma once

#include <atomic>
#include <chrono>

#include "common/failure.h"
#include "platform/format.h"
#include "platform/wintypes.h"
#include "update/module_link.h"
#include "update/update_outcome.h"
#include "update/update_phases.h"

// The steps it shows (UpdateStage) and their words are in update_phases.h.

// Why the attempt before a handshake attempt ended (none for the first).
enum class AttemptEnd {
  None,
  NoBootRom,     // no 0xA0 within the limit
  FirstLoader,   // stage 1 failed
  SecondLoader,  // stage 2 failed
  ResetFailed,   // the module reset request failed, and no 0xA0 came
};

// The indicator's text of a stage: "Power check", "Handshake attempt N" (after
// a failed attempt "Stage 1 failed, handshake attempt N", "No 0xA0, handshake
// attempt N", "Reset failed, handshake attempt N"), "First loader", "Second
// loader", "Firmware".
void UpdateStageText(UpdateStage stage, int attempt, AttemptEnd before, WCHAR (&text)[64]);
// Shows `stage` for `window`; `attempt` (1 first) counts handshake attempts.
// The event stream gets the stage (and the attempt) too.
void ShowUpdateStage(HWND window, UpdateStage stage, int attempt = 0, AttemptEnd before = AttemptEnd::None);
// `sent` of `total` bytes of the stage are through.
void ShowUpdateBytes(HWND window, DWORD sent, DWORD total);
// Firmware block `block` of `blocks` is through, `sent` of `total` bytes: the
// indicator's bytes, the event stream's block.
void ShowUpdateBlock(HWND window, int block, int blocks, DWORD sent, DWORD total);
// The module reset of handshake attempt `attempt` failed, for the reason `why`:
// "Module reset failed: WHY, attempt N" on the indicator as it happens.
void ShowResetFailure(HWND window, LPCWSTR why, int attempt);

// Where the running update is (its stage, the last firmware block through) is
// kept by the update session (UpdateSession::Stage, LastBlock).
// The stage's name in the event stream ("power-check", "handshake", ...).
const char* UpdateStageName(UpdateStage stage);

// WaitForByte for one of the update's answers, told while it lasts: once the
// wait has passed kWaitNoticeAfter, the progress display says what it waits
// for and how long so far ("Firmware: waiting for the module (erasing?) 0:42"),
// every second, until the wait ends. This is the one place a long wait of the
// update is told; whatever else reports it hangs on ShowUpdateWait.
ByteWait WaitForAnswer(HWND window, BYTE value, const AnswerWait& wait, ByteWaitDetail* detail = nullptr);
// One notice of a long wait (on the progress display and as the event
// stream's wait), and its end.
void ShowUpdateWait(HWND window, const AnswerWait& wait, std::chrono::seconds waited);
void EndUpdateWait(HWND window);

// Why the running update failed, in words for the user ("the module refused the
// firmware", "no answer within 30 s after block 212 of 633", "COM1: went away"),
// and its cause (the exit status of a one-shot run). Set by the stage that
// fails; the update session keeps it (UpdateSession::FailureText), and the
// worker shows it when it ends. The words are as long as they need to be.
void NoteUpdateFailure(UpdateOutcome cause, Failure failure);
template <typename... Args>
void NoteUpdateFailure(UpdateOutcome cause, LPCWSTR format, Args... args) {
  NoteUpdateFailure(cause, Failure::Format(format, args...));
}

// The update was refused before it began: the indicator goes (the pane says why).
void EndUpdateProgress(HWND window);
// The update is over: the indicator's final state, "Update done" or "Update
// failed: " and the update's failure, stays until the next update starts.
void FinishUpdateProgress(HWND window, bool done);
