// Commands, the two timers and the About box of the main window.
//
// WM_COMMAND goes to DispatchCommand, which walks kCommandTable from the top and
// calls the first row whose id equals the command id (low 16 bits of wParam).
// The table's handlers adapt the other subsystems' operations to the one
// command-handler signature. WM_TIMER goes to OnTimer: the one-second tick
// starts the update once when AC power is present, the ten-second tick keeps
// the device awake and the window in front.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "platform/ui.h"
#include "resources/resource_ids.h"

// Timers of the main window.
inline constexpr UINT_PTR IDT_KEEP_AWAKE = 100;
inline constexpr UINT_PTR IDT_AUTO_START = 101;
inline constexpr UINT kKeepAwakePeriodMs = 10000;
inline constexpr UINT kAutoStartPeriodMs = 1000;

// The command ids (IDM_EXIT ...) are in resources/resource_ids.h, shared with
// the menus.

// Virtual key of the silent key release that counts as user activity.
inline constexpr BYTE kKeepAwakeVirtualKey = 0x15;

// Set once, just before the first automatic StartUpdate; never cleared. Only
// the user-interface thread touches it; atomic so tests may read it from theirs.
extern std::atomic<std::int32_t> AutoStartLatch;
// Clears the latch and forgets a one-shot run's wait for AC power (a new run
// in the same process: the tests).
void ResetAutoStart();

using CommandHandler = int (*)(HWND window, int commandId, LPARAM lParam, int notificationCode);
struct CommandRow {
  int id;
  CommandHandler handler;
};
// The eighteen rows, searched from the top; the first match gets the call.
std::span<const CommandRow> CommandTable();

// Row 3 of the message table: (window, WM_COMMAND, wParam, lParam).
LRESULT DispatchCommand(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Row 8 of the message table: (window, WM_TIMER, timer id, lParam); always 0.
LRESULT OnTimer(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Ids 1 and 101: close the main window, which ends the program; while an
// update runs, only after an OK to the question whether to stop it.
int ExitCommand(HWND window, int commandId, LPARAM lParam, int notificationCode);
// Greys out the operator menu's items of the commands refused while an update
// runs, or shows them again once none runs.
void ShowCommandsForUpdate(HWND window);
// Id 120: the modal About box from the "ABOUTBOX" dialog resource.
int AboutCommand(HWND window, int commandId, LPARAM lParam, int notificationCode);
BOOL AboutDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
