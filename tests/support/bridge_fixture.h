// Shared fixture of the bridge's tests, for both builds of the platform: the
// tests' user-interface thread (support/ui_thread.h: a main window with the log
// pane, child IDC_LOG_PANE, and a message loop) and a recording renderer
// (support/recording_renderer.h) that keeps the pane's transcript and lets a
// test wait for text.
//
// Bridge operations run on the user-interface thread, as in the program (Run).
// The window's destruction stops the bridge silently, as the main window's does,
// so no pump or port outlives a test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge_ports.h"
#include "bridge/bridge_pumps.h"
#include "common/pane.h"
#include "platform/ui.h"
#include "platform/ui/core.h"
#include "platform/ui/renderer.h"
#include "support/recording_renderer.h"
#include "support/ui_thread.h"

namespace bridge_test {

using std::chrono::milliseconds;

inline constexpr milliseconds kHangGuard{10000};
inline constexpr LPCWSTR kLineSettings = L"Baudrate:115200,Parity:none\r\nStopbits:1,Databits:8\r\n";
inline constexpr LPCWSTR kInvalidHandles = L"one of the handles is INVALID_HANDLE_VALUE\r\n";
inline constexpr LPCWSTR kReleased = L"COMs released, R/W threads stopped\r\n";

// The bridge tests' renderer: forwards everything to `inner` (the build's
// renderer) when given and keeps the pane's transcript. Without `inner` it
// answers boxes IDOK at once and records their texts.
class PaneRenderer final : public test_support::RecordingRenderer {
 public:
  explicit PaneRenderer(platform::ui::Renderer* inner)
      : RecordingRenderer("bridge-test", inner), recordBoxes_(!inner) {}

  void ShowMessageBox(const platform::ui::BoxRequest& request) override {
    if (recordBoxes_) {
      std::lock_guard lock(mutex_);
      boxes_.push_back(request.caption + L": " + request.text);
    }
    RecordingRenderer::ShowMessageBox(request);
  }

  // Without an inner renderer: each box as "caption: text", answered at once.
  std::vector<std::wstring> Boxes() const {
    std::lock_guard lock(mutex_);
    return boxes_;
  }
  // Blocks until `done(transcript)` holds, looking again after every append.
  bool WaitFor(const std::function<bool(const std::wstring&)>& done, milliseconds limit = kHangGuard) const {
    return WaitUntil([&] { return done(Transcript()); }, limit);
  }
  bool WaitForBoxes(std::size_t count, milliseconds limit = kHangGuard) const {
    return WaitUntil([&] { return Boxes().size() >= count; }, limit);
  }
  bool WaitForText(const std::wstring& text, milliseconds limit = kHangGuard) const {
    return WaitFor([&](const std::wstring& t) { return t.find(text) != std::wstring::npos; }, limit);
  }

 private:
  const bool recordBoxes_;
  std::vector<std::wstring> boxes_;
};

// The user-interface thread with its main window and message loop; the
// window's destruction stops the bridge silently, as the main window's does.
class UiThread : public test_support::UiThread {
 public:
  UiThread() : test_support::UiThread([](HWND window) { StopBridge(window, false); }, kHangGuard) {}
};

// The bridge's program-wide state as at program start (the ports are closed by
// the previous test's window).
inline void ResetBridgeState() {
  BridgePeer = 3;
  LogMode.store(3);
  FfPort = INVALID_HANDLE_VALUE;
  PeerPort = INVALID_HANDLE_VALUE;
}

// A bridge test's world. SetUp readies the platform first (SetUpPlatform: the
// devices a test bridges, its settings), then puts in the renderer, the
// bridge's state as at program start and the user-interface thread; TearDown
// closes the window (which stops the bridge) before the renderer goes.
class BridgeFixture : public ::testing::Test {
 protected:
  // `inner`: the build's renderer, or nullptr to answer boxes at once and
  // record them (PaneRenderer).
  explicit BridgeFixture(platform::ui::Renderer* inner) : renderer_(inner) {}

  void SetUp() override {
    SetUpPlatform();
    if (HasFatalFailure()) return;
    platform::ui::SetRenderer(&renderer_);
    ResetBridgeState();
    ui_.emplace();
  }
  void TearDown() override {
    ui_.reset();
    platform::ui::SetRenderer(nullptr);
  }
  // The platform's part of SetUp, before the window is made.
  virtual void SetUpPlatform() {}

  HWND window() const { return ui_->window(); }
  // The bridge's calls, on the window's thread as the commands make them.
  int Start() {
    return ui_->Run([&] { return StartBridge(window()); });
  }
  int Stop(bool report = true) {
    return ui_->Run([&] { return StopBridge(window(), report); });
  }
  int Select(int command) {
    return ui_->Run([&] { return SelectBridgeOption(window(), command); });
  }

  PaneRenderer renderer_;
  std::optional<UiThread> ui_;
};

// The report lines of the two directions.
inline std::wstring FfToPeerLine(int bytes) { return std::to_wstring(bytes) + L" bytes <-BT<-FF<- <<<\r\n"; }
inline std::wstring PeerToFfLine(int bytes) { return L">>> " + std::to_wstring(bytes) + L" bytes ->BT->FF->\r\n"; }

}  // namespace bridge_test
