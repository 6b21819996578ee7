// The tests' user-interface thread: a thread of its own that makes a main
// window with the log pane (child IDC_LOG_PANE, an "edit" control in the main
// window's style) and runs GetMessageW until the window is destroyed.
//
// Run(f) carries `f` out on that thread, inside the window procedure, as the
// program carries out a command, and hands back its result. A call that does
// not come back within the hang guard ends the test program: a deadlock cannot
// be cleaned up any other way, and a clear message beats a suite timeout.
//
// Close (and the destructor) posts WM_CLOSE, so the window goes through
// WM_DESTROY on its own thread; `onDestroy` runs there, the way the main
// window stops what it owns as it goes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/pane.h"
#include "platform/ui.h"
#include "platform/ui/core.h"

namespace test_support {

class UiThread {
 public:
  using OnDestroy = std::function<void(HWND)>;

  explicit UiThread(OnDestroy onDestroy = {}, std::chrono::milliseconds hangGuard = std::chrono::milliseconds(10000))
      : hangGuard_(hangGuard) {
    std::promise<HWND> created;
    auto ready = created.get_future();
    thread_ = std::thread([&created, hook = std::move(onDestroy)]() mutable { Loop(created, std::move(hook)); });
    window_ = ready.get();
    if (window_ == nullptr) {
      thread_.join();
      ADD_FAILURE() << "the test's main window could not be made";
    }
  }
  ~UiThread() { Close(); }
  UiThread(const UiThread&) = delete;
  UiThread& operator=(const UiThread&) = delete;

  // The main window, or nullptr when it could not be made.
  HWND window() const { return window_; }
  HWND pane() const { return GetDlgItem(window_, IDC_LOG_PANE); }
  // The pane's text now.
  std::wstring PaneText() const { return platform::ui::WindowText(pane()); }

  // Runs `f` on the user-interface thread and returns its result.
  template <typename F>
  auto Run(F f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    std::function<void()> task;
    if constexpr (std::is_void_v<R>) {
      task = [&] { f(); };
      Send(task);
    } else {
      R result{};
      task = [&] { result = f(); };
      Send(task);
      return result;
    }
  }

  // Closes the window (onDestroy runs as it goes) and ends the loop. Idempotent.
  void Close() {
    if (!thread_.joinable()) return;
    if (window_ != nullptr) PostMessageW(window_, WM_CLOSE, 0, 0);
    thread_.join();
  }

 private:
  static constexpr UINT kRunMessage = WM_USER + 0x42;
  static constexpr LPCWSTR kClassName = L"Duplink test main window";

  // The windows' onDestroy hooks: the platform has no per-window user data.
  static std::map<HWND, OnDestroy>& Hooks() {
    static std::map<HWND, OnDestroy> hooks;
    return hooks;
  }
  static std::mutex& HooksMutex() {
    static std::mutex mutex;
    return mutex;
  }

  void Send(std::function<void()>& task) {
    auto done = std::async(std::launch::async,
                           [this, &task] { SendMessageW(window_, kRunMessage, 0, reinterpret_cast<LPARAM>(&task)); });
    if (done.wait_for(hangGuard_) != std::future_status::ready) {
      std::fprintf(stderr, "test: a call on the user-interface thread did not return within %lld ms (deadlock)\n",
                   static_cast<long long>(hangGuard_.count()));
      std::abort();
    }
  }

  static LRESULT Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
      case kRunMessage: (*reinterpret_cast<std::function<void()>*>(lParam))(); return 0;
      case WM_DESTROY: {
        OnDestroy hook;
        {
          std::lock_guard lock(HooksMutex());
          if (auto it = Hooks().find(window); it != Hooks().end()) {
            hook = std::move(it->second);
            Hooks().erase(it);
          }
        }
        if (hook) hook(window);
        PostQuitMessage(0);
        return 0;
      }
      default: return DefWindowProcW(window, message, wParam, lParam);
    }
  }

  static void Loop(std::promise<HWND>& created, OnDestroy onDestroy) {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = Procedure;
    windowClass.lpszClassName = kClassName;
    RegisterClassW(&windowClass);  // fails harmlessly when an earlier test registered it
    HWND window = CreateWindowExW(0, kClassName, kClassName, WS_VISIBLE, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                  CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
    HWND pane = nullptr;
    if (window != nullptr) {
      pane = CreateWindowExW(WS_EX_CLIENTEDGE, L"edit", L"", kLogPaneStyle, 0, 0, CW_USEDEFAULT, CW_USEDEFAULT, window,
                             reinterpret_cast<HMENU>(static_cast<std::uintptr_t>(IDC_LOG_PANE)), nullptr, nullptr);
    }
    if (pane == nullptr) {
      if (window != nullptr) DestroyWindow(window);
      created.set_value(nullptr);
      return;
    }
    if (onDestroy) {
      std::lock_guard lock(HooksMutex());
      Hooks()[window] = std::move(onDestroy);
    }
    created.set_value(window);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  std::chrono::milliseconds hangGuard_;
  std::thread thread_;
  HWND window_ = nullptr;
};

}  // namespace test_support
