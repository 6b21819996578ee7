// The message core's services to the rest of the platform layer: the
// renderers, the command channel, the thread calls and the test platform. The
// program itself uses only ui.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui.h"
#include "platform/ui/clock.h"

namespace platform::ui {

// ---- waiting (threads.cpp) -------------------------------------------------
// The core's one lock. Thread states that MsgWaitForThreads waits on are kept
// under it, so that a thread's end and a waiter's check cannot miss each other.
std::mutex& CoreMutex();
// With CoreMutex held: wake every thread waiting in the core, so that it looks
// at its wait condition again.
void WakeAllLocked();
// Notified by WakeAllLocked; for waits that serve no messages (WaitForSingleObject).
std::condition_variable& StateChanged();
// Blocks the calling thread until `done()` (called with CoreMutex held) is true
// or the platform-clock deadline has passed, all the while carrying out the
// messages other threads send to this thread's windows. True when done.
bool WaitServingSends(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done,
                      std::optional<clock::Duration> deadline);

// ---- work that must not hold the windows ------------------------------------
// Runs `work` to its end. On a thread that has windows it runs on a thread of
// its own while this one goes on carrying out its windows' messages (a modal
// loop, as under a message box), so the windows keep answering however long
// it takes; elsewhere it simply runs here. When WM_QUIT comes first (it is
// posted again), `onQuit` is called to make the work end soon, and the call
// still returns only after the work has ended. False when WM_QUIT came first.
bool RunKeepingWindows(const std::function<void()>& work, const std::function<void()>& onQuit);

// ---- tasks ----------------------------------------------------------------
// Runs `task` on the thread of `window` the next time that thread takes a
// posted message (GetMessageW or a modal loop). False when the window or its
// thread is gone. Renderers and the command channel use it for input that needs
// a result (a menu command) or a call on the window's thread (raise).
bool PostTask(HWND window, std::function<void()> task);

// ---- what renderers read --------------------------------------------------
// True while the calling thread carries out an append (EM_REPLACESEL) sent by
// another thread and more sends wait behind it. The thread goes on to them at
// once, so a renderer may hold this append's output and write it with the last
// of them; an append without the mark writes out whatever is held.
bool AppendsFollow();

// An edit control keeps at most kEditTextLimit characters: past it, whole
// lines are dropped from the top, after the head that KeepEditTextHead kept
// (down to 7/8 of the limit, so that the cost of a cut is shared by many
// appends). Positions that renderers hold count from the first character the
// control ever held, so they stay valid across a cut.
inline constexpr std::size_t kEditTextLimit = std::size_t{1} << 20;
struct EditText {
  std::wstring text;       // from `from` on, or the whole text when `reset`
  std::size_t length = 0;  // where the text ends now, counted as `from`
  std::uint64_t generation = 0;
  std::uint64_t droppedLines = 0;  // lines dropped so far, all just after the head
  std::uint64_t headLines = 0;     // the head's lines, which stay at the top
  bool reset = false;              // the text changed other than by appending since `generation`
};
// The edit control's text after `from`, when nothing but appends (and cuts at
// the top) happened since `generation`; else, or when `from` lies in what was
// cut, the whole text with `reset`. A renderer drops its own lines after its
// first `headLines` until it has dropped `droppedLines`. Empty for a window that is not an edit
// control.
EditText ReadEditText(HWND edit, std::size_t from, std::uint64_t generation);
// An edit control's or a window's text.
std::wstring WindowText(HWND window);
struct WindowInfo {
  HWND parent = nullptr;  // the parent of a child, the owner of a dialog
  int childId = 0;
  DWORD style = 0;
  DWORD exStyle = 0;
  RECT rect = {};  // in the parent's client area, notional pixels
  std::wstring className;
  bool visible = false;
  bool isEdit = false;
  bool isDialog = false;
  bool isCommandBar = false;
};
std::optional<WindowInfo> InfoOf(HWND window);
// The children of a window, in creation order.
std::vector<HWND> ChildrenOf(HWND window);
// The program's main window: the oldest living top-level window of a class
// the program registered. Null when there is none.
HWND MainWindow();
// The command bar's resource data, when `bar` is a command bar.
const MenuBarResource* CommandBarResource(HWND bar);

// ---- message boxes --------------------------------------------------------
// The renderer's answer to a box (IDOK); 0 means dismissed. Later answers are ignored.
void AnswerMessageBox(std::uint64_t id, int result);

// ---- the command channel's hook -------------------------------------------
// Where the channel's sockets live; none: no channel. Each build defines it
// (linux: the user's runtime directory; test: only where a test asks).
std::optional<std::string> ChannelDirectory();

// ---- records, for tests in both builds ------------------------------------
struct ShellRecord {
  int idleTimerResets = 0;
  struct Key {
    BYTE virtualKey;
    BYTE scanCode;
    DWORD flags;
    DWORD extraInfo;
  };
  std::vector<Key> keyEvents;
  struct Foreground {
    HWND window;  // the lowest bit cleared
    bool withOwnedWindows;
    bool remote;  // a window of another process
  };
  std::vector<Foreground> foregrounds;
  int activateCalls = 0;
  int settingChangeCalls = 0;
  int initCommonControlsCalls = 0;
};
ShellRecord Records();

// Forgets every window, class, queue, timer, box and record without sending a
// message; threads waiting in a send are released with 0. For the test platform's
// reset between tests.
void ResetCore();

// Forgets every window's task progress without telling the renderer (the test
// platform's reset; progress.cpp).
void ForgetTaskProgress();

// The text given to a renderer for display: "\r\n" (and a lone "\r") as "\n".
std::wstring DisplayText(std::wstring_view text);

}  // namespace platform::ui

namespace platform {
// Threads started by CreateThread that have not returned yet (threads.cpp).
int RunningThreads();
}  // namespace platform
