// The update's progress: stage names and byte counts handed to the platform's
// task progress service, which works out the figures and shows them.
#include "update/update_progress.h"

#include "platform/format.h"
#include "platform/progress.h"

void UpdateStageText(UpdateStage stage, int attempt, WCHAR (&text)[48]) {
  switch (stage) {
    case UpdateStage::PowerCheck:
      wsprintfW(text, L"Power check");
      return;
    case UpdateStage::Handshake:
      wsprintfW(text, L"Handshake attempt %d", attempt);
      return;
    case UpdateStage::FirstLoader:
      wsprintfW(text, L"First loader");
      return;
    case UpdateStage::SecondLoader:
      wsprintfW(text, L"Second loader");
      return;
    case UpdateStage::Firmware:
      wsprintfW(text, L"Firmware");
      return;
  }
  text[0] = 0;
}

void ShowUpdateStage(HWND window, UpdateStage stage, int attempt) {
  WCHAR text[48];
  UpdateStageText(stage, attempt, text);
  SetTaskProgressStage(window, text);
}

void ShowUpdateBytes(HWND window, DWORD sent, DWORD total) { SetTaskProgressBytes(window, sent, total); }

void EndUpdateProgress(HWND window) { ClearTaskProgress(window); }
