// Shared fixture of the bridge's tests, for both builds of the platform: a
// user-interface thread that owns a main window with the log pane (child 5, an
// "edit" control) and runs a message loop, and a renderer that keeps the pane's
// transcript and lets a test wait for text.
//
// Bridge operations run on the user-interface thread, as in the program (Run).
// The window's destruction stops the bridge silently, as the main window's does,
// so no pump or port outlives a test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "bridge/bridge_ports.h"
#include "bridge/bridge_pumps.h"
#include "common/pane.h"
#include "platform/ui.h"
#include "platform/ui/core.h"
#include "platform/ui/renderer.h"

namespace bridge_test {

using std::chrono::milliseconds;

inline constexpr milliseconds kHangGuard{10000};
inline constexpr LPCWSTR kLineSettings = L"Baudrate:115200,Parity:none\r\nStopbits:1,Databits:8\r\n";
inline constexpr LPCWSTR kInvalidHandles = L"one of the handles is INVALID_HANDLE_VALUE\r\n";
inline constexpr LPCWSTR kReleased = L"COMs released, R/W threads stopped\r\n";

// Forwards everything to `inner` (the build's renderer) when given; keeps every
// pane append and wakes waiters on each. Without `inner` it answers boxes IDOK
// at once and records their texts.
class PaneRenderer final : public platform::ui::Renderer {
 public:
  explicit PaneRenderer(platform::ui::Renderer* inner) : inner_(inner) {}

  const char* Name() const override { return "bridge-test"; }
  platform::ui::ScreenSize Screen() override { return inner_ ? inner_->Screen() : Renderer::Screen(); }
  int CommandBarHeight() override { return inner_ ? inner_->CommandBarHeight() : Renderer::CommandBarHeight(); }
  void WindowCreated(HWND w) override {
    if (inner_) inner_->WindowCreated(w);
  }
  void WindowShown(HWND w, bool v) override {
    if (inner_) inner_->WindowShown(w, v);
  }
  void WindowMoved(HWND w) override {
    if (inner_) inner_->WindowMoved(w);
  }
  void WindowDestroyed(HWND w) override {
    if (inner_) inner_->WindowDestroyed(w);
  }
  void FocusChanged(HWND w) override {
    if (inner_) inner_->FocusChanged(w);
  }
  void TextReplaced(HWND w, std::size_t start, std::size_t removed, const std::wstring& inserted) override {
    if (inner_) inner_->TextReplaced(w, start, removed, inserted);
    {
      std::lock_guard lock(mu_);
      appends_.push_back(inserted);
      transcript_ += inserted;
    }
    changed_.notify_all();
  }
  void ShowMessageBox(const platform::ui::BoxRequest& request) override {
    if (inner_) {
      inner_->ShowMessageBox(request);
      return;
    }
    {
      std::lock_guard lock(mu_);
      boxes_.push_back(request.caption + L": " + request.text);
    }
    changed_.notify_all();
    platform::ui::AnswerMessageBox(request.id, IDOK);
  }
  void CancelMessageBox(std::uint64_t id) override {
    if (inner_) inner_->CancelMessageBox(id);
  }
  void ShowDialog(HWND dialog, const DialogTemplate& t) override {
    if (inner_) inner_->ShowDialog(dialog, t);
  }

  // Everything appended to the pane so far, and each append on its own.
  std::wstring Transcript() const {
    std::lock_guard lock(mu_);
    return transcript_;
  }
  std::vector<std::wstring> Appends() const {
    std::lock_guard lock(mu_);
    return appends_;
  }
  // Without an inner renderer: each box as "caption: text", answered at once.
  std::vector<std::wstring> Boxes() const {
    std::lock_guard lock(mu_);
    return boxes_;
  }
  // Blocks until `done(transcript)` holds, looking again after every append.
  bool WaitFor(const std::function<bool(const std::wstring&)>& done, milliseconds limit = kHangGuard) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return done(transcript_); });
  }
  bool WaitForBoxes(std::size_t count, milliseconds limit = kHangGuard) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return boxes_.size() >= count; });
  }
  bool WaitForText(const std::wstring& text, milliseconds limit = kHangGuard) const {
    return WaitFor([&](const std::wstring& t) { return t.find(text) != std::wstring::npos; }, limit);
  }

 private:
  platform::ui::Renderer* const inner_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::wstring transcript_;
  std::vector<std::wstring> appends_;
  std::vector<std::wstring> boxes_;
};

// The user-interface thread with its main window and message loop.
class UiThread {
 public:
  UiThread() {
    std::promise<HWND> created;
    auto ready = created.get_future();
    thread_ = std::thread([&created] { Loop(created); });
    window_ = ready.get();
    if (window_ == nullptr) {
      thread_.join();
      ADD_FAILURE() << "the test's main window could not be made";
    }
  }
  ~UiThread() { Close(); }
  UiThread(const UiThread&) = delete;
  UiThread& operator=(const UiThread&) = delete;

  HWND window() const { return window_; }

  // Runs `f` on the user-interface thread and returns its result. A call that
  // does not come back within the guard ends the test program: a deadlock
  // cannot be cleaned up any other way.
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

  // Closes the window (its destruction stops the bridge silently) and ends the loop.
  void Close() {
    if (!thread_.joinable()) return;
    if (window_ != nullptr) PostMessageW(window_, WM_CLOSE, 0, 0);
    thread_.join();
  }

 private:
  static constexpr UINT kRunMessage = WM_USER + 0x42;
  static constexpr LPCWSTR kClassName = L"Bridge test window";

  void Send(std::function<void()>& task) {
    auto done = std::async(std::launch::async,
                           [this, &task] { SendMessageW(window_, kRunMessage, 0, reinterpret_cast<LPARAM>(&task)); });
    if (done.wait_for(kHangGuard) != std::future_status::ready) {
      std::fprintf(stderr, "bridge test: a call on the user-interface thread did not return (deadlock)\n");
      std::abort();
    }
  }

  static LRESULT Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
      case kRunMessage: (*reinterpret_cast<std::function<void()>*>(lParam))(); return 0;
      case WM_DESTROY:
        StopBridge(window, false);
        PostQuitMessage(0);
        return 0;
      default: return DefWindowProcW(window, message, wParam, lParam);
    }
  }

  static void Loop(std::promise<HWND>& created) {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = Procedure;
    windowClass.lpszClassName = kClassName;
    RegisterClassW(&windowClass);  // fails harmlessly when an earlier test registered it
    HWND window = CreateWindowExW(0, kClassName, kClassName, WS_VISIBLE, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                  CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
    HWND pane = nullptr;
    if (window != nullptr) {
      pane = CreateWindowExW(WS_EX_CLIENTEDGE, L"edit", L"", 0x50200884, 0, 0, CW_USEDEFAULT, CW_USEDEFAULT, window,
                             reinterpret_cast<HMENU>(static_cast<std::uintptr_t>(IDC_LOG_PANE)), nullptr, nullptr);
    }
    if (pane == nullptr) {
      if (window != nullptr) DestroyWindow(window);
      created.set_value(nullptr);
      return;
    }
    created.set_value(window);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  std::thread thread_;
  HWND window_ = nullptr;
};

// The bridge's program-wide state as at program start (the ports are closed by
// the previous test's window).
inline void ResetBridgeState() {
  BridgePeer = 3;
  LogMode.store(3);
  FfPort = INVALID_HANDLE_VALUE;
  PeerPort = INVALID_HANDLE_VALUE;
}

// The report lines of the two directions.
inline std::wstring FfToPeerLine(int bytes) { return std::to_wstring(bytes) + L" bytes <-BT<-FF<- <<<\r\n"; }
inline std::wstring PeerToFfLine(int bytes) { return L">>> " + std::to_wstring(bytes) + L" bytes ->BT->FF->\r\n"; }

}  // namespace bridge_test
