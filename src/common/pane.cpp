// The log pane helpers and the shared flags.
//
// An append is one EM_REPLACESEL (undo flag 0) to child 5 of the window. The
// message core carries a send from a worker thread over to the window's thread
// and blocks the sender until it has run, so appends from any thread land one at
// a time and in the order each thread made them.
#include "common/pane.h"

#include "platform/ui.h"

WCHAR MessageText[kMessageTextLength];

std::atomic<std::int32_t> LogMode{log_mode::kBoth};
std::atomic<std::int32_t> KeepForeground{1};

void AppendToPane(HWND window, LPCWSTR text) {
  if (window == nullptr) return;
  SendDlgItemMessageW(window, IDC_LOG_PANE, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(text));
}

void LogToPane(HWND window, LPCWSTR text) {
  if (LogMode.load() != log_mode::kNone) AppendToPane(window, text);
}
