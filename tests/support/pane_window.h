// The tests' pane host: a top-level window whose child IDC_LOG_PANE is an "edit" log pane,
// made on the calling thread. Sends from other threads reach it while that
// thread waits (MsgWaitForThreads, GetMessageW); on the test platform its text
// is read with platform::test::PaneText.
#pragma once

#include <cstdint>

#include "common/pane.h"
#include "platform/ui.h"

namespace test_support {

inline LRESULT PaneHostProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CREATE) {
    const HWND pane =
        CreateWindowExW(0, L"edit", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_READONLY, 0, 0, 100, 100, window,
                        reinterpret_cast<HMENU>(static_cast<std::uintptr_t>(IDC_LOG_PANE)), nullptr, nullptr);
    return pane == nullptr ? -1 : 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// The window, or nullptr when it (or its pane) could not be made.
inline HWND CreatePaneWindow() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = PaneHostProcedure;
  wc.lpszClassName = L"TestPaneHost";
  RegisterClassW(&wc);  // may exist already since the last platform reset
  return CreateWindowExW(0, L"TestPaneHost", L"", 0, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace test_support
