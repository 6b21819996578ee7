// The update's progress: stage names and byte counts handed to the platform's
// task progress service, which works out the figures and shows them, and the
// final state it keeps once the update is over.
#include "update/update_progress.h"

#include <string>

#include "platform/progress.h"
#include "platform/wide_utf8.h"
#include "update/update_events.h"
#include "update/update_landmarks.h"
#include "update/update_session.h"

// The formatting overload in the header ends here too, so both forms reach the session the same
// way.
void NoteUpdateFailure(UpdateOutcome cause, Failure failure) { TheUpdate().NoteFailure(cause, std::move(failure)); }

namespace {

// Each text but the empty one ends in a comma and a space, because `UpdateStageText` puts the
// step's words straight after it.
LPCWSTR AttemptEndText(AttemptEnd before) {
  switch (before) {
    case AttemptEnd::None: return L"";
    case AttemptEnd::NoBootRom: return L"No 0xA0, ";
    case AttemptEnd::FirstLoader: return L"Stage 1 failed, ";
    case AttemptEnd::SecondLoader: return L"Stage 2 failed, ";
    case AttemptEnd::ResetFailed: return L"Reset failed, ";
  }
  return L"";
}

// These words go out as the attempt event's `previous`; keep them in step with the list in
// update_events.h.
const char* AttemptEndName(AttemptEnd before) {
  switch (before) {
    case AttemptEnd::None: return "none";
    case AttemptEnd::NoBootRom: return "no-boot-rom";
    case AttemptEnd::FirstLoader: return "first-loader";
    case AttemptEnd::SecondLoader: return "second-loader";
    case AttemptEnd::ResetFailed: return "reset-failed";
  }
  return "none";
}

}  // namespace

// `wsprintfW` doesn't know the buffer sizes: a handshake step must fit 48 characters and the
// joined text 64, terminator included.
void UpdateStageText(UpdateStage stage, int attempt, AttemptEnd before, WCHAR (&text)[64]) {
  const UpdateStepRow& row = StepRow(stage);
  if (stage != UpdateStage::Handshake) {
    wsprintfW(text, L"%s", row.text);
    return;
  }
  // The first word is capitalised whichever text comes first.
  WCHAR step[48];
  // Here the row's text is itself the format and takes the attempt number; the other stages' texts
  // are passed as plain arguments.
  wsprintfW(step, row.text, attempt);
  // Only A to Z is lowered, and only behind a prefix: attempt 3 after a failed first loader reads
  // "Stage 1 failed, handshake attempt 3".
  if (before != AttemptEnd::None && step[0] >= L'A' && step[0] <= L'Z')
    step[0] = static_cast<WCHAR>(step[0] - L'A' + L'a');
  wsprintfW(text, L"%s%s", AttemptEndText(before), step);
}

const char* UpdateStageName(UpdateStage stage) { return StepRow(stage).name; }

void ShowUpdateStage(HWND window, UpdateStage stage, int attempt, AttemptEnd before) {
  WCHAR text[64];
  UpdateStageText(stage, attempt, before, text);
  SetTaskProgressStage(window, text);
  TheUpdate().NoteStage(stage);
  update_events::Stage(UpdateStageName(stage));
  // Sent after the stage event, so a reader of the stream sees the handshake begin before its
  // attempt number.
  if (stage == UpdateStage::Handshake) update_events::Attempt(attempt, AttemptEndName(before));
  MarkStage(stage, attempt, before);
}

void ShowUpdateBytes(HWND window, DWORD sent, DWORD total) { SetTaskProgressBytes(window, sent, total); }

// Takes every block without thinning; the event stream and the landmarks each apply their own
// limit.
void ShowUpdateBlock(HWND window, int block, int blocks, DWORD sent, DWORD total) {
  ShowUpdateBytes(window, sent, total);
  TheUpdate().NoteBlock(block);
  update_events::Block(block, blocks, sent, total);
  MarkBlock(block, blocks, sent, total);
}

// Changes only the indicator's text: the session's stage stays the handshake, and the next
// `ShowUpdateStage` overwrites the message.
void ShowResetFailure(HWND window, LPCWSTR why, int attempt) {
  SetTaskProgressStage(window, Formatted(L"Module reset failed: %s, attempt %d", why, attempt).c_str());
}

ByteWait WaitForAnswer(HWND window, BYTE value, const AnswerWait& wait, ByteWaitDetail* detail) {
  bool told = false;
  // The callback captures locals by reference, so it may run only while `WaitForByte` is still on
  // the stack.
  const ByteWait result = WaitForByte(value, wait.limit, detail, [&](std::chrono::seconds waited) {
    told = true;
    ShowUpdateWait(window, wait, waited);
  });
  // A wait that ended before its first notice has put nothing on the indicator, so there is
  // nothing to take down.
  if (told) EndUpdateWait(window);
  return result;
}

void ShowUpdateWait(HWND window, const AnswerWait& wait, std::chrono::seconds waited) {
  SetTaskProgressWait(window, wait.awaited, static_cast<DWORD>(waited.count()));
  // The seconds widen to the event's milliseconds without a cast: 42 s arrives as 42000 ms.
  update_events::Wait(platform::ToUtf8(wait.awaited), waited);
}

void EndUpdateWait(HWND window) { EndTaskProgressWait(window); }

void EndUpdateProgress(HWND window) { ClearTaskProgress(window); }

// The final text comes from the session, so a failure has to be noted before this call to appear
// in it.
void FinishUpdateProgress(HWND window, bool done) { FinishTaskProgress(window, TheUpdate().OutcomeText(done).c_str()); }
