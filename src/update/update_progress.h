// The update's progress on the platform's task progress indicator: which stage
// runs, how much of the firmware has gone, and at the end how the update ended.
// It stands beside the pane's own texts and progress marks and replaces none of
// them; LogMode does not silence it. Nothing here traces: the firmware stage
// calls it once per block.
#pragma once

#include "platform/format.h"
#include "platform/wintypes.h"
#include "update/module_link.h"

enum class UpdateStage {
  PowerCheck,    // StartUpdate: AC, hang-up, the radio interface's suspension
  Handshake,     // one attempt: 0x55, the module reset, the wait for 0xA0
  FirstLoader,   // stage 1
  SecondLoader,  // stage 2
  Firmware,      // stage 3
};

// Why the attempt before a handshake attempt ended (none for the first).
enum class AttemptEnd {
  None,
  NoBootRom,     // no 0xA0 within the limit
  FirstLoader,   // stage 1 failed
  SecondLoader,  // stage 2 failed
};

// The indicator's text of a stage: "Power check", "Handshake attempt N" (after
// a failed attempt "Stage 1 failed, handshake attempt N", "No 0xA0, handshake
// attempt N"), "First loader", "Second loader", "Firmware".
void UpdateStageText(UpdateStage stage, int attempt, AttemptEnd before, WCHAR (&text)[64]);
// Shows `stage` for `window`; `attempt` (1 first) counts handshake attempts.
void ShowUpdateStage(HWND window, UpdateStage stage, int attempt = 0, AttemptEnd before = AttemptEnd::None);
// `sent` of `total` bytes of the stage are through.
void ShowUpdateBytes(HWND window, DWORD sent, DWORD total);

// WaitForByte for one of the update's answers, told while it lasts: once the
// wait has passed kWaitNoticeAfter, the progress display says what it waits
// for and how long so far ("Firmware: waiting for the module (erasing?) 0:42"),
// every second, until the wait ends. This is the one place a long wait of the
// update is told; whatever else reports it hangs on ShowUpdateWait.
ByteWait WaitForAnswer(HWND window, BYTE value, const AnswerWait& wait, ByteWaitDetail* detail = nullptr);
// One notice of a long wait, and its end.
void ShowUpdateWait(HWND window, const AnswerWait& wait, std::chrono::seconds waited);
void EndUpdateWait(HWND window);

// Why the running update failed, in words for the user ("the module refused the
// firmware", "no answer within 30 s after block 212 of 633", "COM1: went away").
// Set by the stage that fails; the worker shows it when it ends.
inline constexpr int kUpdateFailureLength = 128;
extern WCHAR UpdateFailure[kUpdateFailureLength];
template <typename... Args>
void NoteUpdateFailure(LPCWSTR format, Args... args) {
  wsprintfW(UpdateFailure, format, args...);
}

// The update was refused before it began: the indicator goes (the pane says why).
void EndUpdateProgress(HWND window);
// The update is over: the indicator's final state, "Update done" or "Update
// failed: " and UpdateFailure, stays until the next update starts.
void FinishUpdateProgress(HWND window, bool done);
