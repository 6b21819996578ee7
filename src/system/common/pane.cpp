// The log pane helpers and the shared flags.
//
// An append is one EM_REPLACESEL (undo flag 0) to child 5 of the window. The
// message core carries a send from a worker thread over to the window's thread
// and blocks the sender until it has run, so appends from any thread land one at
// a time and in the order each thread made them.
#include "common/pane.h"

#include <string>

#include "platform/ui.h"

WCHAR MessageText[kMessageTextLength];

std::atomic<std::int32_t> LogMode{log_mode::kBoth};
std::atomic<std::int32_t> KeepForeground{1};

void AppendToPane(HWND window, LPCWSTR text) {
  if (window == nullptr) return;
  SendDlgItemMessageW(window, IDC_LOG_PANE, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(text));
}

void AppendOwnLineToPane(HWND window, LPCWSTR text) {
  if (window == nullptr) return;
  // Read and appended by sends to the pane's thread: from that thread they
  // run at once, and from another the thread carries out one send at a time,
  // so no other append comes between the look and the append from the same
  // sender. The pane is bounded, so reading it whole is cheap.
  const auto length = static_cast<std::size_t>(SendDlgItemMessageW(window, IDC_LOG_PANE, WM_GETTEXTLENGTH, 0, 0));
  if (length != 0) {
    std::wstring shown(length + 1, L'\0');
    const auto got = static_cast<std::size_t>(
        SendDlgItemMessageW(window, IDC_LOG_PANE, WM_GETTEXT, shown.size(), reinterpret_cast<LPARAM>(shown.data())));
    if (got != 0 && shown[got - 1] != L'\n') AppendToPane(window, L"\r\n");
  }
  AppendToPane(window, text);
}

void LogToPane(HWND window, LPCWSTR text) {
  if (LogMode.load() != log_mode::kNone) AppendToPane(window, text);
}
