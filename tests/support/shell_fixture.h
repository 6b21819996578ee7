// Fixture of the shell's unit tests: the whole program (WinMain) on its own
// user-interface thread over the test platform, and a recording renderer
// (support/recording_renderer.h) that passes everything on to the test build's
// scripted one while it wakes the test on every event, so tests wait for what
// they expect instead of sleeping.
//
//   StartShell();                                  // WinMain on the UI thread
//   ASSERT_TRUE(WaitUp());                         // window made, banner shown
//   EXPECT_EQ(Command(IDM_LOG_NONE), 0);           // WM_COMMAND, handled there
//   EXPECT_EQ(Exit(), 0);                          // after a close
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/pane.h"
#include "platform/entry.h"
#include "platform/file.h"
#include "platform/resources.h"
#include "platform/test/test_platform.h"
#include "platform/threads.h"
#include "platform/ui.h"
#include "platform/ui/core.h"
#include "platform/ui/renderer.h"
#include "platform/ui/test/test_ui.h"
#include "shell/main_window.h"
#include "support/recording_renderer.h"
#include "update/update_sequence.h"
#include "update/update_session.h"

namespace shell_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The banner as the pane holds it.
inline const std::wstring kBannerText = kBanner;

// Passes every call on to the test build's renderer (which records and answers
// boxes and dialogs), keeps the pane's appends, the focus and the shell-dialog
// calls, and wakes the waiters on every event.
class WatchingRenderer final : public test_support::RecordingRenderer {
 public:
  WatchingRenderer() : RecordingRenderer("shell-test", &platform::ui::DefaultRenderer()) {}

  void FocusChanged(HWND w) override {
    RecordingRenderer::FocusChanged(w);
    {
      std::lock_guard lock(mutex_);
      focus_ = w;
    }
    Changed();
  }
  void ShellDialog(HWND w, bool fullScreen, bool doneButton) override {
    RecordingRenderer::ShellDialog(w, fullScreen, doneButton);
    {
      std::lock_guard lock(mutex_);
      shellDialogs_.push_back({fullScreen, doneButton});
    }
    Changed();
  }
  void CommandBarCreated(HWND parent, HWND bar) override {
    RecordingRenderer::CommandBarCreated(parent, bar);
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = onCommandBar_;
    }
    if (hook) hook();
    Changed();
  }
  // A waiter sees the box come up as well as its answer.
  void ShowMessageBox(const platform::ui::BoxRequest& request) override {
    Changed();
    RecordingRenderer::ShowMessageBox(request);
  }

  // Runs inside SHCreateMenuBar once the bar exists: the step just before the
  // log pane is created.
  void OnCommandBar(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    onCommandBar_ = std::move(hook);
  }
  HWND LastFocus() const {
    std::lock_guard lock(mutex_);
    return focus_;
  }
  struct ShellDialogCall {
    bool fullScreen, doneButton;
  };
  std::vector<ShellDialogCall> ShellDialogs() const {
    std::lock_guard lock(mutex_);
    return shellDialogs_;
  }

 private:
  std::vector<ShellDialogCall> shellDialogs_;
  HWND focus_ = nullptr;
  std::function<void()> onCommandBar_;
};

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::test::Reset();
    ResetShellState();
    platform::ui::SetRenderer(&renderer_);
  }

  void TearDown() override {
    // A run still going is closed the way the user closes it.
    if (ui_.joinable()) {
      if (HWND w = Main()) PostMessageW(w, WM_CLOSE, 0, 0);
      EXPECT_TRUE(Exit().has_value()) << "the program did not end after WM_CLOSE";
    }
    WaitForUpdateWorker();
    platform::ui::SetRenderer(nullptr);
    ResetShellState();
  }

  // WinMain on a new user-interface thread.
  void StartShell() {
    ui_ = std::thread([this] {
      const int code = WinMain(GetModuleHandleW(nullptr), nullptr, nullptr, SW_SHOW);
      {
        std::lock_guard lock(exitMutex_);
        exit_ = code;
      }
      renderer_.Changed();
    });
  }
  // A further copy of the program on another thread; its exit code.
  int RunSecondCopy() {
    int code = 0;
    std::thread second([&] { code = WinMain(GetModuleHandleW(nullptr), nullptr, nullptr, SW_SHOW); });
    second.join();
    return code;
  }

  std::optional<int> ExitCode() {
    std::lock_guard lock(exitMutex_);
    return exit_;
  }
  // Waits for WinMain to return; its exit code, or none when it did not in time.
  std::optional<int> Exit(Clock::duration limit = 20s) {
    renderer_.WaitUntil([&] { return ExitCode().has_value(); }, limit);
    if (!ExitCode()) return std::nullopt;
    ui_.join();
    return ExitCode();
  }
  // Started, past creation (the banner is on the pane) and in the message
  // loop: a send from another thread is carried out only once WinMain takes
  // messages, so after it nothing of the start runs any more.
  bool WaitUp() {
    const bool up = renderer_.WaitUntil([&] {
      return ExitCode().has_value() || PaneText().starts_with(kBannerText);
    }) && !ExitCode().has_value();
    if (up) SendMessageW(Main(), WM_NULL, 0, 0);
    return up;
  }

  static HWND Main() { return platform::ui::MainWindow(); }
  static HWND Pane() { return GetDlgItem(Main(), IDC_LOG_PANE); }
  std::wstring PaneText() const { return platform::test::PaneText(Main()); }
  // The pane's text after the banner.
  std::wstring AfterBanner() const {
    const std::wstring text = PaneText();
    return text.starts_with(kBannerText) ? text.substr(kBannerText.size()) : L"<no banner> " + text;
  }
  bool WaitPane(const std::wstring& piece, Clock::duration limit = 10s) {
    return renderer_.WaitUntil([&] { return PaneText().find(piece) != std::wstring::npos; }, limit);
  }

  // WM_COMMAND to the main window, carried out on the user-interface thread;
  // the handler's result.
  LRESULT Command(int id, int notificationCode = 0, LPARAM lParam = 0) {
    return SendMessageW(Main(), WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), static_cast<WORD>(notificationCode)),
                        lParam);
  }
  // A timer tick as the platform delivers it, carried out on the UI thread.
  LRESULT Tick(UINT_PTR timerId) { return SendMessageW(Main(), WM_TIMER, timerId, 0); }

  // An update worker started by a test ends before the next test resets the
  // platform; its handle, which the update keeps until a later start, goes too.
  static void WaitForUpdateWorker() {
    const HANDLE worker = TheUpdate().WorkerThread();
    if (worker == nullptr) return;
    EXPECT_EQ(WaitForSingleObject(worker, 30000), WAIT_OBJECT_0) << "update worker still running";
    TheUpdate().ReleaseWorker();
  }

  WatchingRenderer renderer_;
  std::thread ui_;
  std::mutex exitMutex_;
  std::optional<int> exit_;
};

}  // namespace shell_test
