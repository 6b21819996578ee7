// The update's progress on the platform's task progress indicator: which stage
// runs and how much of the firmware has gone. It stands beside the pane's own
// texts and progress marks and replaces none of them; LogMode does not silence
// it. Nothing here traces: the firmware stage calls it once per block.
#pragma once

#include "platform/wintypes.h"

enum class UpdateStage {
  PowerCheck,    // StartUpdate: AC, hang-up, the radio interface's suspension
  Handshake,     // one attempt: 0x55, the module reset, the wait for 0xA0
  FirstLoader,   // stage 1
  SecondLoader,  // stage 2
  Firmware,      // stage 3
};

// The indicator's text of a stage: "Power check", "Handshake attempt N",
// "First loader", "Second loader", "Firmware".
void UpdateStageText(UpdateStage stage, int attempt, WCHAR (&text)[48]);
// Shows `stage` for `window`; `attempt` (1 first) counts handshake attempts.
void ShowUpdateStage(HWND window, UpdateStage stage, int attempt = 0);
// `sent` of `total` bytes of the stage are through.
void ShowUpdateBytes(HWND window, DWORD sent, DWORD total);
// The update is over (refused, failed or done): the indicator goes.
void EndUpdateProgress(HWND window);
