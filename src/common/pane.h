// The log pane helpers and the flags shared across the program.
//
// Every text the user sees is appended at the caret of the main window's log
// pane (child id 5) by EM_REPLACESEL. From a worker thread the append is carried
// out by the user-interface thread while the worker waits, so appends never
// interleave.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/wintypes.h"

// Child id of the log pane in the main window.
inline constexpr int IDC_LOG_PANE = 5;

// Appends `text` to the log pane of `window`, whatever LogMode is. No window: nothing.
void AppendToPane(HWND window, LPCWSTR text);
// AppendToPane, carried out only while LogMode is not 0.
void LogToPane(HWND window, LPCWSTR text);

// The shared buffer into which the user-interface thread formats pane texts.
inline constexpr int kMessageTextLength = 512;
extern WCHAR MessageText[kMessageTextLength];

// 0..3, 3 at start: which texts and bridge traffic reports reach the pane.
extern std::atomic<std::int32_t> LogMode;
// 1 at start; cleared by a successful firmware download, after which the
// keep-awake tick stops bringing the main window to the front.
extern std::atomic<std::int32_t> KeepForeground;
