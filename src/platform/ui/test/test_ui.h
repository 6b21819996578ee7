// The test platform's side of windows, message boxes, dialogs, threads and the
// clock. Link duplink_platform_test; platform::test::Reset() (test_platform.h)
// also resets everything here.
//
//   platform::test::SetClockScale(50);              // Sleep and timers 50 times faster
//   platform::test::SetBoxRule(platform::test::HoldBoxes);  // boxes stay open
//   ... code under test calls MessageBoxW ...
//   ASSERT_TRUE(platform::test::WaitForMessageBoxes(1));
//   platform::test::AnswerMessageBox(0, IDOK);
//   EXPECT_EQ(platform::test::PaneText(mainWindow), L"...");
//
// By default every message box is answered IDOK and every dialog gets
// WM_COMMAND IDOK, at once, on the thread that opened it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui.h"

namespace platform::test {

// ---- the clock --------------------------------------------------------------
// Runs the platform clock (Sleep, GetTickCount, window timers) `scale` times
// faster than real time; 1 is real time. Reset sets it back to 1.
void SetClockScale(double scale);

// ---- the log pane -----------------------------------------------------------
// The text of an edit control; for a window that has a log pane (child id 5),
// the pane's text.
std::wstring PaneText(HWND window);

// ---- message boxes ------------------------------------------------------------
struct BoxRecord {
  HWND owner;
  std::thread::id thread;
  bool modal;  // opened on a thread with windows (a modal loop ran)
  std::wstring text;
  std::wstring caption;  // as shown: "Error" when the caller gave none
  UINT type;
  std::optional<int> answer;  // once answered (0: ended because the program quit)
};
// Decides how a box is answered when it opens: a result, or none to leave it
// open for AnswerMessageBox.
using BoxRule = std::function<std::optional<int>(const BoxRecord&)>;
void SetBoxRule(BoxRule rule);
inline std::optional<int> HoldBoxes(const BoxRecord&) { return std::nullopt; }
// Every box opened since the reset, in order.
std::vector<BoxRecord> MessageBoxes();
// Blocks until at least `count` boxes have opened; false when the time is up.
bool WaitForMessageBoxes(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Answers box number `index` (0 first) if it is still open.
bool AnswerMessageBox(std::size_t index, int result);

// ---- dialogs ------------------------------------------------------------------
struct DialogRecord {
  HWND dialog;
  HWND owner;
  std::thread::id thread;
  std::wstring title;
  short cx, cy;  // dialog units
  std::wstring faceName;
  WORD pointSize;
  std::vector<std::wstring> texts;  // the controls' texts
  std::optional<int> command;       // the command the test gave it
};
// Decides the command (IDOK, IDCANCEL, ...) posted to a dialog as WM_COMMAND
// when it opens, or none to leave it open for CommandDialog.
using DialogRule = std::function<std::optional<int>(const DialogRecord&)>;
void SetDialogRule(DialogRule rule);
inline std::optional<int> HoldDialogs(const DialogRecord&) { return std::nullopt; }
std::vector<DialogRecord> Dialogs();
bool WaitForDialogs(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Posts WM_COMMAND `command` to dialog number `index`, as its buttons or the
// Escape key would.
bool CommandDialog(std::size_t index, int command);

// ---- the shell's calls -------------------------------------------------------
struct ForegroundRecord {
  HWND window;  // the lowest bit cleared
  bool withOwnedWindows;
  bool otherProcess;
};
std::vector<ForegroundRecord> ForegroundCalls();
int IdleTimerResets();
struct KeyEventRecord {
  BYTE virtualKey;
  BYTE scanCode;
  DWORD flags;
  DWORD extraInfo;
};
std::vector<KeyEventRecord> KeyEvents();
int ActivateCalls();
int SettingChangeCalls();
int InitCommonControlsCalls();

// ---- task progress (platform/progress.h) ------------------------------------
struct ProgressRecord {
  HWND window;
  bool active;  // false: cleared
  std::wstring stage;
  bool hasBytes;
  DWORD done;
  DWORD total;
  int percent;
  std::optional<double> bytesPerSecond;
  std::optional<std::chrono::seconds> remaining;
  std::wstring text;   // the line the renderers show
  bool final = false;  // the task's final state (`stage` says how it ended)
};
// The latest progress notification since the reset, of any window.
std::optional<ProgressRecord> LatestProgress();
// The stages in the order they reached the renderer: a stage once for each run
// of notifications that carry it, and an empty text for each clear.
std::vector<std::wstring> ProgressStages();
// Every line the renderers were to show, in order, each once for each run of
// notifications that carry it; an empty text for each clear.
std::vector<std::wstring> ProgressTexts();

// ---- the command channel -----------------------------------------------------
// The test build has no command channel unless a test names its directory
// (checked like the real one: a 0700 directory of the user). None: off again.
void UseChannelDirectory(std::optional<std::filesystem::path> dir);

// Back to the start: no windows, classes, timers, boxes or records, the default
// rules, clock scale 1, no channel, no task progress. Reset() calls it.
void ResetUi();

}  // namespace platform::test
