// The program's start, its single main window and the message loop.
//
// WinMain (platform/entry.h) makes sure one copy runs, registers the window
// class "Q731 FW Utility", creates the main window and runs the loop until the
// quit message. The main window procedure hands every message to the first row
// of kMessageTable that names it; everything else takes the platform's default
// handling, WM_CLOSE included (that destroys the window and ends the program).
#pragma once

#include <cstdint>
#include <span>

#include "platform/ui.h"
#include "resources/resource_ids.h"

// The window class name and title (kMainWindowName) are in
// resources/resource_ids.h, shared with the program's resources.

inline constexpr LPCWSTR kBanner =
    L"Norvale Q731 Firmware Utility\r\n<< Firmware Version: V.4.3.0 >>\r\nPlease plug in AC first!!\r\n";

// The program's instance handle: stored before the main window is created; read
// by the class, the menu bar, the log pane, the About box and the image loader.
extern HINSTANCE ProgramInstance;

// The directory of the program's executable with its trailing separator, or
// empty when the path holds none.
inline constexpr int kWorkDirLength = 100;
extern WCHAR WorkDir[kWorkDirLength];

// The activation record handed to both shell notification calls for the whole run.
extern SHACTIVATEINFO ActivationInfo;

using MessageHandler = LRESULT (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
struct MessageRow {
  UINT message;
  MessageHandler handler;
};
// The eight rows, searched from the top; the first match gets the call.
std::span<const MessageRow> MessageTable();

LRESULT MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

LRESULT OnCreate(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT OnSize(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT OnShellNotification(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT OnSetFocus(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT OnDestroy(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Back to the values every run starts with: the shell's state and the
// program-wide flags (LogMode, KeepForeground, AutoStartLatch, BridgePeer).
// Used by tests that run the program several times in one process.
void ResetShellState();
