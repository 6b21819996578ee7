// What the message-core tests share: a clean test platform per test, window
// classes whose procedure is a std::function of the test, and a message loop
// with a guard against hangs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "common/pane.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/resources.h"
#include "platform/test/test_platform.h"
#include "platform/threads.h"
#include "platform/ui.h"
#include "platform/ui/test/test_ui.h"

namespace uitest {

using Proc = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

// The procedures of the two test classes; each runs on its window's thread.
inline Proc& MainProc() {
  static Proc proc;
  return proc;
}
inline Proc& OtherProc() {
  static Proc proc;
  return proc;
}
inline LRESULT MainThunk(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  return MainProc() ? MainProc()(w, m, wp, lp) : DefWindowProcW(w, m, wp, lp);
}
inline LRESULT OtherThunk(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  return OtherProc() ? OtherProc()(w, m, wp, lp) : DefWindowProcW(w, m, wp, lp);
}

inline constexpr LPCWSTR kMainClass = L"Ui Test Main";
inline constexpr LPCWSTR kOtherClass = L"Ui Test Other";
inline constexpr UINT_PTR kGuardTimer = 0xBAD;

inline HMENU ChildId(int id) { return reinterpret_cast<HMENU>(static_cast<std::uintptr_t>(id)); }

class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::test::Reset();
    MainProc() = nullptr;
    OtherProc() = nullptr;
    for (LPCWSTR name : {kMainClass, kOtherClass}) {
      WNDCLASSW c = {};
      c.lpfnWndProc = name == kMainClass ? MainThunk : OtherThunk;
      c.lpszClassName = name;
      ASSERT_NE(RegisterClassW(&c), 0);
    }
  }
  void TearDown() override {
    platform::test::Reset();
    MainProc() = nullptr;
    OtherProc() = nullptr;
  }

  void SetScale(double scale) {
    scale_ = scale;
    platform::test::SetClockScale(scale);
  }

  // A top-level window of the main class, with the log pane when asked.
  HWND MakeMain(bool withPane = true, DWORD style = 0) {
    HWND w = CreateWindowExW(0, kMainClass, kMainClass, style, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                             CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
    if (w != nullptr && withPane) {
      CreateWindowExW(WS_EX_CLIENTEDGE, L"edit", L"", kLogPaneStyle, 0, 0, CW_USEDEFAULT, CW_USEDEFAULT, w,
                      ChildId(IDC_LOG_PANE), nullptr, nullptr);
    }
    return w;
  }

  // Dispatches this thread's messages until `done()` holds after a message.
  // False when the guard (real time) ran out first.
  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds guard = std::chrono::seconds(10)) {
    if (done()) return true;
    const auto platformGuard = static_cast<UINT>(static_cast<double>(guard.count()) * scale_);
    const UINT_PTR guardTimer = SetTimer(nullptr, 0, platformGuard, nullptr);
    MSG msg = {};
    bool ok = false;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (msg.hwnd == nullptr && msg.message == WM_TIMER && msg.wParam == guardTimer) break;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      if (done()) {
        ok = true;
        break;
      }
    }
    KillTimer(nullptr, guardTimer);
    return ok;
  }

  static std::wstring Pane(HWND main) { return platform::test::PaneText(main); }
  static void Append(HWND main, LPCWSTR text) {
    SendDlgItemMessageW(main, IDC_LOG_PANE, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(text));
  }

  double scale_ = 1.0;
};

// Starts `body` as a platform thread; the handle is closed with the object.
class Thread {
 public:
  explicit Thread(std::function<DWORD()> body) : body_(std::move(body)) {
    handle_ = CreateThread(nullptr, 0, &Thread::Run, this, 0, nullptr);
  }
  ~Thread() {
    if (handle_ != nullptr) {
      WaitForSingleObject(handle_, 10000);
      CloseHandle(handle_);
    }
  }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  HANDLE Handle() const { return handle_; }
  DWORD ExitCode() const {
    DWORD code = 0;
    GetExitCodeThread(handle_, &code);
    return code;
  }

 private:
  static DWORD Run(LPVOID self) { return static_cast<Thread*>(self)->body_(); }
  std::function<DWORD()> body_;
  HANDLE handle_ = nullptr;
};

}  // namespace uitest
