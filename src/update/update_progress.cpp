// The update's progress: stage names and byte counts handed to the platform's
// task progress service, which works out the figures and shows them, and the
// final state it keeps once the update is over.
#include "update/update_progress.h"

#include <string>

#include "platform/events.h"
#include "platform/progress.h"
#include "platform/wide_utf8.h"
#include "update/update_landmarks.h"

WCHAR UpdateFailure[kUpdateFailureLength];
std::atomic<platform::UpdateOutcome> UpdateFailureCause{platform::UpdateOutcome::NoAnswer};
std::atomic<UpdateStage> CurrentUpdateStage{UpdateStage::PowerCheck};
std::atomic<int> LastUpdateBlock{0};

namespace {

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

void UpdateStageText(UpdateStage stage, int attempt, AttemptEnd before, WCHAR (&text)[64]) {
  switch (stage) {
    case UpdateStage::PowerCheck: wsprintfW(text, L"Power check"); return;
    case UpdateStage::Handshake:
      // The first word is capitalised whichever text comes first.
      wsprintfW(text, before == AttemptEnd::None ? L"%sHandshake attempt %d" : L"%shandshake attempt %d",
                AttemptEndText(before), attempt);
      return;
    case UpdateStage::FirstLoader: wsprintfW(text, L"First loader"); return;
    case UpdateStage::SecondLoader: wsprintfW(text, L"Second loader"); return;
    case UpdateStage::Firmware: wsprintfW(text, L"Firmware"); return;
  }
  text[0] = 0;
}

const char* UpdateStageName(UpdateStage stage) {
  switch (stage) {
    case UpdateStage::PowerCheck: return "power-check";
    case UpdateStage::Handshake: return "handshake";
    case UpdateStage::FirstLoader: return "first-loader";
    case UpdateStage::SecondLoader: return "second-loader";
    case UpdateStage::Firmware: return "firmware";
  }
  return "power-check";
}

void ShowUpdateStage(HWND window, UpdateStage stage, int attempt, AttemptEnd before) {
  WCHAR text[64];
  UpdateStageText(stage, attempt, before, text);
  SetTaskProgressStage(window, text);
  CurrentUpdateStage = stage;
  if (stage == UpdateStage::PowerCheck) LastUpdateBlock = 0;
  platform::events::Stage(UpdateStageName(stage));
  if (stage == UpdateStage::Handshake) platform::events::Attempt(attempt, AttemptEndName(before));
  MarkStage(stage, attempt, before);
}

void ShowUpdateBytes(HWND window, DWORD sent, DWORD total) { SetTaskProgressBytes(window, sent, total); }

void ShowUpdateBlock(HWND window, int block, int blocks, DWORD sent, DWORD total) {
  ShowUpdateBytes(window, sent, total);
  LastUpdateBlock = block;
  platform::events::Block(block, blocks, sent, total);
  MarkBlock(block, blocks, sent, total);
}

void ShowResetFailure(HWND window, LPCWSTR why, int attempt) {
  WCHAR text[kUpdateFailureLength + 48];
  wsprintfW(text, L"Module reset failed: %s, attempt %d", why, attempt);
  SetTaskProgressStage(window, text);
}

ByteWait WaitForAnswer(HWND window, BYTE value, const AnswerWait& wait, ByteWaitDetail* detail) {
  bool told = false;
  const ByteWait result = WaitForByte(value, wait.limit, detail, [&](std::chrono::seconds waited) {
    told = true;
    ShowUpdateWait(window, wait, waited);
  });
  if (told) EndUpdateWait(window);
  return result;
}

void ShowUpdateWait(HWND window, const AnswerWait& wait, std::chrono::seconds waited) {
  SetTaskProgressWait(window, wait.awaited, static_cast<DWORD>(waited.count()));
  platform::events::Wait(platform::ToUtf8(wait.awaited), waited);
}

void EndUpdateWait(HWND window) { EndTaskProgressWait(window); }

void EndUpdateProgress(HWND window) { ClearTaskProgress(window); }

void FinishUpdateProgress(HWND window, bool done) {
  WCHAR text[kUpdateFailureLength + 32];
  if (done)
    wsprintfW(text, L"Update done");
  else
    wsprintfW(text, L"Update failed: %s", UpdateFailure[0] != 0 ? UpdateFailure : L"unknown cause");
  FinishTaskProgress(window, text);
}
