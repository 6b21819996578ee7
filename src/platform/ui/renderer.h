// The renderer: what shows the message core's windows and turns the user's
// actions into messages. Three exist: qt (a real window), console (standard
// output and error) and test (scripted). The core calls the renderer; the
// renderer answers through the core's own calls (PostMessageW, PostTask,
// AnswerMessageBox, ReadEditText).
//
// Rules both sides keep:
//  - The core never holds its lock while it calls a renderer method, so a
//    renderer may call back into the core from any method.
//  - Window notifications (created, shown, moved, text, focus, destroyed) come
//    on the window's own thread. ShowMessageBox and ProgressChanged may come
//    from any thread.
//  - User input goes in as posted messages (the done button posts WM_COMMAND
//    IDOK, a window's close button WM_CLOSE, Escape in a dialog WM_COMMAND
//    IDCANCEL) or as a task (PostTask), never as a call into a window procedure
//    from inside the renderer's own event handling: a procedure may destroy the
//    very widget that delivered the event.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "platform/ui.h"

namespace platform::ui {

// A window's task progress as the renderers show it (platform/progress.h):
// the figures are worked out by the platform, the renderer only shows them.
struct TaskProgress {
  bool active = false;  // false: cleared, nothing to show
  bool final = false;   // the task has ended; `stage` says how, no figures follow
  std::wstring stage;
  bool hasBytes = false;  // a byte count has come for this stage
  DWORD done = 0;
  DWORD total = 0;
  int percent = 0;  // 0..100
  std::optional<double> bytesPerSecond;
  std::optional<std::chrono::seconds> remaining;  // only once the estimate is steady
  // A wait of the task that has lasted a while: what it waits for, and how long so far.
  std::wstring waitingFor;  // empty: no such wait
  std::chrono::seconds waited{0};
};
// The one-line form both renderers show, e.g. "Firmware  42%  11.3 kB/s  2:13 left"
// (kB is 1000 bytes; the time as m:ss); the stage alone before any byte count.
// During a long wait the wait instead of the rate and the time left, which a
// wait leaves standing still: "Firmware: waiting for the module 0:42", with
// the share once bytes have come: "Firmware 100 %: waiting for the verdict 0:12";
// a wait before any stage alone: "Waiting for AC power 0:03".
std::wstring ProgressText(const TaskProgress& progress);

struct ScreenSize {
  int width;
  int height;
};

// A message box to show. The renderer reports the user's answer with
// AnswerMessageBox(id, IDOK), on any thread, at any time (also from inside
// ShowMessageBox).
struct BoxRequest {
  std::uint64_t id;
  HWND owner;
  std::thread::id thread;
  bool modal;  // the caller runs a modal loop on a window thread
  std::wstring text;
  std::wstring caption;  // "Error" when the caller gave none
  UINT type;
};

class Renderer {
 public:
  virtual ~Renderer() = default;
  virtual const char* Name() const = 0;

  // The notional screen, in the renderer's pixels; top-level windows made full
  // screen take it. The handheld's is 240 by 320.
  virtual ScreenSize Screen() { return {240, 320}; }
  // Height of the shell's command bar at the top of a window, for CommandBar_Height.
  virtual int CommandBarHeight() { return 26; }

  virtual void WindowCreated(HWND) {}
  virtual void WindowShown(HWND, bool /*visible*/) {}
  virtual void WindowMoved(HWND) {}
  virtual void WindowDestroyed(HWND) {}
  // EM_REPLACESEL or WM_SETTEXT on an edit control: `removed` characters at
  // `start` were replaced by `inserted`. The core's text is already updated.
  virtual void TextReplaced(HWND, std::size_t /*start*/, std::size_t /*removed*/, const std::wstring& /*inserted*/) {}
  virtual void FocusChanged(HWND) {}
  // SHInitDialog: full screen and/or the done button for a top-level window.
  virtual void ShellDialog(HWND, bool /*fullScreen*/, bool /*doneButton*/) {}
  // SHCreateMenuBar made the command bar `bar` for `parent`.
  virtual void CommandBarCreated(HWND /*parent*/, HWND /*bar*/) {}
  // EnableOperatorCommand changed the state of `command`'s menu item; on the
  // calling thread, without the core's lock.
  virtual void CommandEnabled(HWND, WORD /*command*/, bool /*enabled*/) {}

  virtual void ShowMessageBox(const BoxRequest& request) = 0;
  // The box ended without the user (the program quits): hide it, send no answer.
  virtual void CancelMessageBox(std::uint64_t) {}
  // A modal dialog from a template; the dialog window and its controls exist
  // and WM_INITDIALOG has run. It closes when the core destroys the window.
  virtual void ShowDialog(HWND dialog, const DialogTemplate& dialogTemplate) = 0;

  // A window's procedure returned `result` for WM_COMMAND `command`, from any
  // sender; on the window's thread.
  virtual void CommandHandled(HWND, WORD /*command*/, LRESULT /*result*/) {}
  // SetForegroundWindow on a window of this process.
  virtual void Raise(HWND, bool /*withOwnedWindows*/) {}
  // The device idle-timer reset and the silent key event: keep the screen awake.
  virtual void KeepAwake() {}
  // A window's task progress changed (or was cleared: !progress.active). Comes
  // on the thread that set it, for every change, in order; it must not wait for
  // painting (keep the latest and repaint at a bounded rate) and must not call
  // the progress service back.
  virtual void ProgressChanged(HWND, const TaskProgress& /*progress*/) {}
  // Whether a final state (TaskProgress::final) is written as a line on
  // standard error by this renderer itself (the console's); otherwise
  // ReportTaskOutcome writes it there when the program asks for it.
  virtual bool WritesFinalStateToStandardError() const { return false; }
};

// The event loop of a toolkit that lives on a window thread (Qt). The core's
// waits on that thread go through it, so the toolkit's events are handled
// whenever the core waits, and other threads wake it through Wake.
class EventPump {
 public:
  virtual ~EventPump() = default;
  // Any thread, also with the core's lock held: make Wait return soon. A wake
  // that comes before Wait is not lost.
  virtual void Wake() = 0;
  // The pump's thread, without the core's lock: handle toolkit events, block
  // until an event, a Wake or the deadline.
  virtual void Wait(std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
  // The pump's thread: handle pending toolkit events without blocking.
  virtual void Poll() = 0;
};

// The renderer in use. Without SetRenderer the build's default one: console in
// the linux build, the scripted one in the test build.
Renderer& CurrentRenderer();
// Not owned: the caller keeps it alive while it is installed. Null: the default.
void SetRenderer(Renderer* renderer);
// Defined by each build (ui/console, ui/test).
Renderer& DefaultRenderer();

// Installs `pump` for the calling thread (null removes it).
void SetEventPump(EventPump* pump);
// Removes `pump` from whatever thread has it (a renderer going away).
void ForgetEventPump(EventPump* pump);

}  // namespace platform::ui
