// The message core's state, shared by its source files (windows.cpp, edit.cpp,
// messages.cpp, modal.cpp, shell.cpp). Everything here is guarded by the one
// core mutex; no renderer method is called while it is held.
//
// Each thread that touches the core gets a queue (created on first use and
// marked dead when the thread ends): posted messages, the sends waiting for it,
// its timers, its quit flag and its focus. A thread waits on its queue's
// condition variable, or, when a toolkit's event loop lives on it, through that
// loop's EventPump; every change another thread makes to a queue wakes it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/channel/channel.h"
#include "platform/ui.h"
#include "platform/ui/clock.h"
#include "platform/ui/core.h"
#include "platform/ui/renderer.h"

namespace platform::ui::detail {

enum class Kind { User, Edit, Static, Button, CommandBar, Dialog, Remote };

struct WindowClass {
  ATOM atom = 0;
  std::wstring name;
  WNDPROC proc = nullptr;
  Kind kind = Kind::User;
  bool builtIn = false;
};

struct ThreadQueue;

struct Window {
  HWND hwnd = nullptr;
  Kind kind = Kind::User;
  std::shared_ptr<WindowClass> windowClass;
  WNDPROC proc = nullptr;
  bool child = false;
  HWND parent = nullptr;  // a child's parent
  HWND owner = nullptr;   // a top-level window's owner (dialogs)
  int childId = 0;
  DWORD style = 0;
  DWORD exStyle = 0;
  std::wstring title;
  RECT rect = {};
  std::shared_ptr<ThreadQueue> queue;
  bool visible = false;
  bool activated = false;
  bool destroying = false;
  // edit control
  std::wstring text;
  std::size_t selStart = 0;
  std::size_t selEnd = 0;
  std::uint64_t generation = 0;
  std::size_t dropped = 0;         // characters dropped by the bound (after the head)
  std::uint64_t droppedLines = 0;  // line breaks among them
  std::size_t head = 0;            // characters at the top that the bound keeps (KeepEditTextHead)
  std::uint64_t headLines = 0;     // line breaks among them
  // dialog
  DLGPROC dialogProc = nullptr;
  bool dialogEnded = false;
  INT_PTR dialogResult = 0;
  // command bar
  const MenuBarResource* menuBar = nullptr;
  // the operator menu's items shown greyed out (EnableOperatorCommand)
  std::set<WORD> disabledCommands;
  // a window of another process, reached through its channel socket
  std::string remoteSocket;
  // the channel of a top-level window of a program class
  std::unique_ptr<channel::Server> channel;
};

struct SendRequest {
  HWND hwnd = nullptr;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  LRESULT result = 0;
  // Set once the call has been carried out (or dropped); `result` is written
  // before it. A sender that owns no windows waits on this flag alone.
  std::atomic<bool> done{false};
  // The sender's queue when the sender waits serving sends of its own (it owns
  // windows), null when it waits on `done`.
  std::shared_ptr<ThreadQueue> sender;
};

struct Timer {
  HWND hwnd = nullptr;
  UINT_PTR id = 0;
  clock::Duration period{};
  clock::Duration due{};
  void* proc = nullptr;
};

struct ThreadQueue {
  std::thread::id thread;
  bool alive = true;
  std::deque<std::shared_ptr<SendRequest>> sends;
  std::deque<MSG> posted;
  std::vector<Timer> timers;
  bool quit = false;
  int quitCode = 0;
  HWND focus = nullptr;
  int windows = 0;
  std::condition_variable cv;
  // True while the thread blocks on `cv`; a waker holding the core's lock
  // notifies only then.
  bool sleeping = false;
  // Counts every wake of this queue (a send, a post, a timer, a thread's end);
  // read without the lock by a thread that watches for the next send before it
  // blocks (messages.cpp, kStreamSpin).
  std::atomic<std::uint64_t> changes{0};
  // When the last send was carried out, and whether it came close enough
  // after the one before for the thread to watch for the next.
  std::chrono::steady_clock::time_point lastSend{};
  bool streaming = false;
  EventPump* pump = nullptr;
  std::chrono::steady_clock::time_point lastPoll{};
};

struct BoxState {
  std::uint64_t id = 0;
  std::shared_ptr<ThreadQueue> queue;
  bool answered = false;
  int result = 0;
};

struct Core {
  std::mutex mutex;
  std::condition_variable stateChanged;
  std::map<std::wstring, std::shared_ptr<WindowClass>> classes;  // by upper-cased name
  ATOM nextAtom = 0xC000;
  // By handle; handles grow, so this is also the order of creation.
  std::map<std::uintptr_t, std::shared_ptr<Window>> windows;
  std::uintptr_t nextHandle = 0x10000;
  UINT_PTR nextThreadTimer = 1;
  std::vector<std::weak_ptr<ThreadQueue>> queues;
  std::map<std::uint64_t, std::function<void()>> tasks;
  std::uint64_t nextTask = 1;
  std::map<std::uint64_t, std::shared_ptr<BoxState>> boxes;
  std::uint64_t nextBox = 1;
  ShellRecord records;
  Renderer* renderer = nullptr;
};

Core& TheCore();
using Lock = std::unique_lock<std::mutex>;

// The posted message that carries a task (PostTask); hwnd null, wParam the task.
inline constexpr UINT kTaskMessage = 0xFFFF0001u;

// ---- with the lock held ----
std::shared_ptr<ThreadQueue> MyQueue(Lock& lock);
std::shared_ptr<Window> Find(HWND window);
void Wake(ThreadQueue& queue);
// Wake for a thread that will take the lock as soon as it runs: notified after
// the lock is let go (taken again before returning). A toolkit's pump is woken
// at once, as it does not wait on the lock.
void WakeUnlocked(Lock& lock, const std::shared_ptr<ThreadQueue>& queue);
std::shared_ptr<WindowClass> FindClass(LPCWSTR className);
void AddBuiltInClasses(Core& core);
// Releases a send with result 0.
void Release(SendRequest& request);

// ---- without the lock ----
Renderer& TheRenderer();
LRESULT CallProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// The built-in edit control's window procedure (edit.cpp).
LRESULT EditProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// WM_GETTEXT's copy into a buffer of `capacity` characters: cut short to fit,
// always ended by a null; the characters copied.
std::size_t CopyText(const std::wstring& text, WPARAM capacity, LPARAM buffer);
// Runs messages of the calling thread until `done()` (called with the lock
// held). False when WM_QUIT arrived first: it has been posted again.
bool RunModalLoop(const std::function<bool()>& done);
// Creates a window of a class; `kind` overrides the class's for dialogs.
struct CreateArgs {
  DWORD exStyle = 0;
  LPCWSTR className = nullptr;
  LPCWSTR windowName = nullptr;
  DWORD style = 0;
  int x = 0, y = 0, width = 0, height = 0;
  HWND parent = nullptr;
  HMENU menu = nullptr;
  HINSTANCE instance = nullptr;
  LPVOID param = nullptr;
};
HWND Create(const CreateArgs& args, DLGPROC dialogProc = nullptr);
// ShowWindow's work; the first show of a top-level window activates it.
bool Show(HWND window, bool visible);
// The channel of a window that is going: stopped outside the lock.
void StopChannel(std::unique_ptr<channel::Server> server);
bool DeliverRemote(HWND remote, const channel::Request& request);

}  // namespace platform::ui::detail
