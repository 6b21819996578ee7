// The log pane helpers and the flags shared across the program.
//
// Every text the user sees is appended at the caret of the main window's log
// pane (child id 5) by EM_REPLACESEL. From a worker thread the append is carried
// out by the user-interface thread while the worker waits, so appends never
// interleave.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/ui.h"
#include "platform/wintypes.h"

// Child id of the log pane in the main window.
inline constexpr int IDC_LOG_PANE = 5;
// The log pane's style: a visible read-only multi-line edit child with a
// vertical scroll bar that scrolls sideways by itself.
inline constexpr DWORD kLogPaneStyle = WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_READONLY | ES_AUTOHSCROLL | ES_MULTILINE;
static_assert(kLogPaneStyle == 0x50200884);

// Appends `text` to the log pane of `window`, whatever LogMode is. No window: nothing.
void AppendToPane(HWND window, LPCWSTR text);
// AppendToPane for a message of the program's own: it starts on a line of
// its own when the pane's last line already holds text (progress marks).
void AppendOwnLineToPane(HWND window, LPCWSTR text);
// AppendToPane, carried out only while LogMode is not 0.
void LogToPane(HWND window, LPCWSTR text);

// The shared buffer into which the user-interface thread formats pane texts.
inline constexpr int kMessageTextLength = 512;
extern WCHAR MessageText[kMessageTextLength];

// Which texts and bridge traffic reports reach the pane: a log_mode value,
// kBoth at start.
extern std::atomic<std::int32_t> LogMode;
namespace log_mode {
inline constexpr std::int32_t kNone = 0;      // no bridge reports, and LogToPane shows nothing
inline constexpr std::int32_t kPeerToFf = 1;  // the bridge reports what the peer sent to FFUART
inline constexpr std::int32_t kFfToPeer = 2;  // the bridge reports what FFUART sent to the peer
inline constexpr std::int32_t kBoth = 3;      // both directions
}  // namespace log_mode
// 1 at start; cleared by a successful firmware download, after which the
// keep-awake tick stops bringing the main window to the front.
extern std::atomic<std::int32_t> KeepForeground;
