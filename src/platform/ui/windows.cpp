// Window classes and windows: registration, creation with WM_CREATE inside the
// call, destruction with WM_DESTROY inside the call (children and owned
// dialogs with it), geometry on a notional screen, focus, the built-in classes
// (the "edit" control's procedure is in edit.cpp) and DefWindowProcW.
#include <algorithm>

#include "platform/core/fault.h"
#include "platform/errors.h"
#include "platform/resources.h"
#include "platform/ui/state.h"
#include "platform/wide_utf8.h"

namespace platform::ui {
namespace detail {
namespace {

constexpr DWORD ERROR_TLW_WITH_WSCHILD = 1406;
constexpr DWORD ERROR_CONTROL_ID_NOT_FOUND = 1421;
constexpr DWORD ERROR_INVALID_PARAMETER_ = 87;
// The handheld's taskbar, above windows that take the default position.
constexpr int kTaskbarHeight = 26;

// Makes the key of the class map. Registration and lookup both go through it, so "Edit" and "EDIT"
// name the same class.
std::wstring UpperName(std::wstring_view name) {
  std::wstring out(name);
  for (wchar_t& c : out) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return out;
}

// Serves the built-in classes with no behaviour of their own: their text is the window title,
// which DefWindowProcW reads and sets.
LRESULT StaticProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(window, message, wParam, lParam);
}
LRESULT DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The dialog manager's window procedure: the dialog procedure first; what it
// leaves is handled here. Closing from the caption means IDCANCEL.
LRESULT DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Copied out under the lock and called without it: dialog procedures call back into the core,
  // whose mutex is not recursive.
  DLGPROC proc = nullptr;
  {
    Lock lock(TheCore().mutex);
    auto win = Find(window);
    if (win) proc = win->dialogProc;
  }
  if (proc != nullptr) {
    const BOOL handled = proc(window, message, wParam, lParam);
    // The procedure's own nonzero value is the message's result, not merely TRUE.
    if (handled != FALSE) return handled;
  }
  // The second pass carries WM_COMMAND, so the recursion ends there. If the dialog procedure
  // leaves IDCANCEL alone too, DefWindowProcW returns 0 and the dialog stays open.
  if (message == WM_CLOSE) return DialogProc(window, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), 0);
  return DefWindowProcW(window, message, wParam, lParam);
}

// Takes no lock and does not look for an existing entry; a class of the same name is replaced.
// Atoms count up from `nextAtom`: on a new core "edit" gets 0xC000 and "dialog", the fifth,
// 0xC004.
void AddClass(Core& core, LPCWSTR name, WNDPROC proc, Kind kind) {
  auto c = std::make_shared<WindowClass>();
  c->atom = core.nextAtom++;
  c->name = name;
  c->proc = proc;
  c->kind = kind;
  c->builtIn = true;
  core.classes[UpperName(name)] = std::move(c);
}

// A program window's channel goes with the window; one that was destroyed
// while its channel was being set up never gets it.
void KeepChannel(HWND window, std::unique_ptr<channel::Server> server) {
  Lock lock(TheCore().mutex);
  auto alive = Find(window);
  // A window already being destroyed counts as gone, although Find still returns it until
  // DestroyWindow's last step.
  if (alive && !alive->destroying) {
    alive->channel = std::move(server);
  } else {
    lock.unlock();
    StopChannel(std::move(server));
  }
}

// Climbs from the focused window through its parents, with the core's lock held. It stops at a
// top-level window and does not go on to the owner, so focus in an owned dialog is not within the
// dialog's owner.
bool FocusWithin(HWND focus, HWND window) {
  for (HWND h = focus; h != nullptr;) {
    if (h == window) return true;
    auto win = Find(h);
    h = win && win->child ? win->parent : nullptr;
  }
  return false;
}

}  // namespace

// With "hello" and a capacity of 4, n is min(5, 3) = 3: "hel" and a null are written and 3 is
// returned. A capacity of 0 must leave first, as `capacity - 1` would wrap to a huge number.
std::size_t CopyText(const std::wstring& text, WPARAM capacity, LPARAM buffer) {
  if (capacity == 0 || buffer == 0) return 0;
  auto* out = reinterpret_cast<WCHAR*>(buffer);
  const std::size_t n = std::min<std::size_t>(text.size(), capacity - 1);
  std::copy_n(text.data(), n, out);
  out[n] = L'\0';
  return n;
}

Core& TheCore() {
  // Never destroyed: worker threads the program leaves running may still be
  // inside the core while the process ends.
  alignas(Core) static unsigned char storage[sizeof(Core)];
  static Core* core = [] {
    Core* c = std::construct_at(reinterpret_cast<Core*>(storage));
    // Gets the new core as an argument, because calling TheCore() in here would re-enter the
    // initialisation of `core` that is still running.
    AddBuiltInClasses(*c);
    return c;
  }();
  return *core;
}

void AddBuiltInClasses(Core& core) {
  AddClass(core, L"edit", EditProc, Kind::Edit);
  AddClass(core, L"static", StaticProc, Kind::Static);
  AddClass(core, L"button", StaticProc, Kind::Button);
  AddClass(core, L"menu_worker", StaticProc, Kind::CommandBar);
  AddClass(core, L"dialog", DialogProc, Kind::Dialog);
}

// Needs the core's lock for the lookup. The shared pointer keeps the Window object alive after
// DestroyWindow has erased it from the map, so holding one does not prove that the window still
// exists.
std::shared_ptr<Window> Find(HWND window) {
  if (window == nullptr) return nullptr;
  Core& core = TheCore();
  auto it = core.windows.find(reinterpret_cast<std::uintptr_t>(window));
  return it == core.windows.end() ? nullptr : it->second;
}

std::shared_ptr<WindowClass> FindClass(LPCWSTR className) {
  if (className == nullptr) return nullptr;
  Core& core = TheCore();
  // An atom arrives as a small number in place of the pointer and must not be read as a string.
  // Null would pass this test as well, which is why it is handled before. Atoms are not keys of
  // the map, so they are searched one by one.
  if (IS_INTRESOURCE(className)) {
    const auto atom = static_cast<ATOM>(reinterpret_cast<std::uintptr_t>(className));
    for (auto& [name, c] : core.classes)
      if (c->atom == atom) return c;
    return nullptr;
  }
  auto it = core.classes.find(UpperName(className));
  return it == core.classes.end() ? nullptr : it->second;
}

// The lock covers only the read of the pointer; DefaultRenderer is called after it is released.
Renderer& TheRenderer() {
  Renderer* r = nullptr;
  {
    Lock lock(TheCore().mutex);
    r = TheCore().renderer;
  }
  return r != nullptr ? *r : DefaultRenderer();
}

// Runs the window procedure directly on the calling thread, without queue or thread check. A
// window that is gone, or that belongs to another process, gives 0. The procedure runs unlocked,
// so it may create, destroy or send as it likes.
LRESULT CallProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  WNDPROC proc = nullptr;
  {
    Lock lock(TheCore().mutex);
    auto win = Find(window);
    if (!win || win->kind == Kind::Remote) return 0;
    proc = win->proc;
  }
  return proc != nullptr ? proc(window, message, wParam, lParam) : 0;
}

// Works in stages: check and enter the window under the lock, tell the renderer, send WM_CREATE
// and WM_SIZE, set up the channel, show. Everything after the first stage runs unlocked and may
// destroy the window, hence the repeated IsWindow checks. The caller must not hold the lock.
HWND Create(const CreateArgs& a, DLGPROC dialogProc) {
  Core& core = TheCore();
  Renderer& renderer = TheRenderer();
  // Asked before the lock is taken, since no renderer method may run under it.
  const ScreenSize screen = renderer.Screen();
  std::shared_ptr<Window> win;
  {
    Lock lock(core.mutex);
    auto windowClass = FindClass(a.className);
    if (!windowClass) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    const bool child = (a.style & WS_CHILD) != 0;
    auto parent = Find(a.parent);
    if (child && !a.parent) {
      SetLastError(ERROR_TLW_WITH_WSCHILD);
      return nullptr;
    }
    // A top-level window may come without an owner, but a handle that is given must name a window
    // of this process.
    if ((a.parent && !parent) || (parent && parent->kind == Kind::Remote)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    win = std::make_shared<Window>();
    win->hwnd = reinterpret_cast<HWND>(core.nextHandle);
    // Steps of 4 from 0x10000 give 0x10000, 0x10004 and so on, which keeps the lowest bits of a
    // handle clear. Since the numbers only grow here, the map's order is the order of creation.
    core.nextHandle += 4;
    win->kind = windowClass->kind;
    win->windowClass = windowClass;
    win->proc = windowClass->proc;
    win->child = child;
    // The one handle argument means parent for a child and owner otherwise; the other field stays
    // null. DestroyWindow relies on this split to take down owned windows before WM_DESTROY and
    // children after it.
    win->parent = child ? a.parent : nullptr;
    win->owner = child ? nullptr : a.parent;
    // For a child the menu argument carries its id, which GetDlgItem looks for.
    win->childId = child ? static_cast<int>(reinterpret_cast<std::uintptr_t>(a.menu)) : 0;
    win->style = a.style;
    win->exStyle = a.exStyle;
    win->title = a.windowName != nullptr ? a.windowName : L"";
    // An edit control's contents live in `text`, apart from the title, so the window name has to
    // be copied there to show up as its initial text.
    if (win->kind == Kind::Edit) win->text = win->title;
    win->dialogProc = dialogProc;
    // CW_USEDEFAULT: a top-level window takes the screen below the taskbar, a
    // child starts empty at the parent's corner.
    LONG x = a.x;
    LONG y = a.y;
    // A default x decides y as well; the y that was passed is ignored.
    if (a.x == CW_USEDEFAULT) {
      x = 0;
      y = child ? 0 : kTaskbarHeight;
    }
    LONG w = 0;
    LONG h = 0;
    // A default width decides the height too. On a 240 by 320 screen, a top-level window with
    // default x and width gets x 0, y 26, width 240 and height 320 - 26 = 294. A default height
    // alone becomes 0, and negative sizes are raised to 0.
    if (a.width == CW_USEDEFAULT) {
      w = child ? 0 : std::max(0, screen.width - x);
      h = child ? 0 : std::max(0, screen.height - y);
    } else {
      w = std::max(0, a.width);
      h = a.height == CW_USEDEFAULT ? 0 : std::max(0, a.height);
    }
    win->rect = {x, y, x + w, y + h};
    // The window belongs to the thread that creates it: its messages go to this queue, and
    // DestroyWindow refuses other threads. DestroyWindow also takes back the count raised here.
    win->queue = MyQueue(lock);
    ++win->queue->windows;
    core.windows.emplace(reinterpret_cast<std::uintptr_t>(win->hwnd), win);
  }
  const HWND hwnd = win->hwnd;
  renderer.WindowCreated(hwnd);

  // Read again under the lock, because the renderer has been called in between and the window may
  // have been moved since.
  RECT rect{};
  {
    Lock lock(core.mutex);
    rect = win->rect;
  }
  // Dialogs get neither WM_CREATE nor WM_SIZE here and are not shown below, whatever their style
  // says.
  if (win->kind != Kind::Dialog) {
    // Filled by position: the structure has height before width and y before x.
    CREATESTRUCTW cs = {a.param,
                        a.instance,
                        a.menu,
                        a.parent,
                        static_cast<int>(rect.bottom - rect.top),
                        static_cast<int>(rect.right - rect.left),
                        static_cast<int>(rect.top),
                        static_cast<int>(rect.left),
                        static_cast<LONG>(a.style),
                        a.windowName,
                        a.className,
                        a.exStyle};
    // A result of -1 refuses the creation. The window is in the map already, so it goes through
    // the whole of DestroyWindow, WM_DESTROY included.
    if (CallProc(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
      DestroyWindow(hwnd);
      return nullptr;
    }
    if (!IsWindow(hwnd)) return nullptr;  // it destroyed itself while being created
    // WM_CREATE's handler may have resized the window, so WM_SIZE reports the rectangle as it is
    // now: width in the low word, height in the high word.
    RECT r{};
    {
      Lock lock(core.mutex);
      r = win->rect;
    }
    SendMessageW(hwnd, WM_SIZE, SIZE_RESTORED,
                 MAKELPARAM(static_cast<WORD>(r.right - r.left), static_cast<WORD>(r.bottom - r.top)));
    if (!IsWindow(hwnd)) return nullptr;
  }

  // Children and windows of built-in classes get no channel. Listening starts without the lock,
  // and KeepChannel then checks whether the window is still there.
  if (!win->child && !win->windowClass->builtIn) {
    if (auto server = channel::ListenForWindow(hwnd, win->windowClass->name)) KeepChannel(hwnd, std::move(server));
  }
  // Shown last, so that a handler for WM_ACTIVATE or WM_SETFOCUS finds a window that has been
  // through WM_CREATE and WM_SIZE.
  if ((a.style & WS_VISIBLE) != 0 && win->kind != Kind::Dialog) Show(hwnd, true);
  return IsWindow(hwnd) ? hwnd : nullptr;
}

// Returns whether the window was visible before, as ShowWindow does, not whether the call worked;
// an unknown or remote window gives false.
bool Show(HWND window, bool visible) {
  bool was = false;
  bool activate = false;
  {
    Lock lock(TheCore().mutex);
    auto win = Find(window);
    if (!win || win->kind == Kind::Remote) return false;
    was = win->visible;
    win->visible = visible;
    // The flag is set under the lock before WM_ACTIVATE goes out and is not cleared on hiding. A
    // handler that calls Show again, or a later hide and show, therefore does not activate the
    // window a second time.
    if (visible && !win->child && !win->activated && win->kind == Kind::User) {
      win->activated = true;
      activate = true;
    }
  }
  if (was != visible) TheRenderer().WindowShown(window, visible);
  if (activate) {
    SendMessageW(window, WM_ACTIVATE, MAKEWPARAM(WA_ACTIVE, 0), 0);
    bool focusInside = false;
    {
      Lock lock(TheCore().mutex);
      auto win = Find(window);
      // A WM_ACTIVATE handler often puts the focus on a child, such as an edit. That choice is
      // kept; only when the focus lies outside the window does the window take it.
      focusInside = win && FocusWithin(win->queue->focus, window);
    }
    if (IsWindow(window) && !focusInside) SetFocus(window);
  }
  return was;
}

// Takes ownership and ends the server before returning. A null pointer is fine, which
// DestroyWindow relies on for windows without a channel. Callers release the core's lock first.
void StopChannel(std::unique_ptr<channel::Server> server) { server.reset(); }

}  // namespace detail
}  // namespace platform::ui

using namespace platform::ui;
using namespace platform::ui::detail;
using platform::FaultInjected;

// ---- the interface ----------------------------------------------------------

ATOM RegisterClassW(const WNDCLASSW* windowClass) {
  if (FaultInjected("RegisterClassW")) return 0;
  // The name must be real, non-empty text: an atom is refused here, though FindClass accepts one
  // for lookup.
  if (windowClass == nullptr || windowClass->lpszClassName == nullptr || IS_INTRESOURCE(windowClass->lpszClassName) ||
      windowClass->lpszClassName[0] == L'\0' || windowClass->lpfnWndProc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER_);
    return 0;
  }
  Core& core = TheCore();
  Lock lock(core.mutex);
  const std::wstring key = UpperName(windowClass->lpszClassName);
  // Built-in classes share this map, so a program cannot register "Edit" or "STATIC" in any
  // spelling of case.
  if (core.classes.count(key) != 0) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  auto c = std::make_shared<WindowClass>();
  c->atom = core.nextAtom++;
  c->name = windowClass->lpszClassName;
  c->proc = windowClass->lpfnWndProc;
  c->kind = Kind::User;
  core.classes.emplace(key, c);
  return c->atom;
}

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menuOrChildId, HINSTANCE instance, LPVOID param) {
  if (FaultInjected("CreateWindowExW")) return nullptr;
  {
    Lock lock(TheCore().mutex);
    // An unknown class passes this check; Create looks it up again and sets the error.
    auto windowClass = FindClass(className);
    // The dialog class is the dialog manager's own.
    if (windowClass && windowClass->kind == Kind::Dialog) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
  }
  CreateArgs args{exStyle, className, windowName, style, x, y, width, height, parent, menuOrChildId, instance, param};
  return Create(args);
}

// Order matters: owned windows go first, then WM_DESTROY is sent, then the children go, and only
// then does the window leave the map. A WM_DESTROY handler can thus still reach its controls and
// read their text.
BOOL DestroyWindow(HWND window) {
  Core& core = TheCore();
  std::vector<HWND> owned;
  {
    Lock lock(core.mutex);
    auto win = Find(window);
    if (!win || win->kind == Kind::Remote) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    // Only the thread that created the window may destroy it, so WM_DESTROY runs on that thread.
    if (win->queue->thread != std::this_thread::get_id()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    // A nested call, for example from the window's own WM_DESTROY handler, reports success and
    // leaves the work to the outer call. Without this the two would recurse without end.
    if (win->destroying) return TRUE;
    win->destroying = true;
    // Handles are collected first and destroyed after the lock is released: each nested
    // DestroyWindow takes the lock and erases from this map, which would deadlock and upset the
    // loop.
    for (auto& [h, w] : core.windows)
      if (w->owner == window && !w->child) owned.push_back(w->hwnd);
  }
  for (HWND h : owned) DestroyWindow(h);
  CallProc(window, WM_DESTROY, 0, 0);
  std::vector<HWND> children;
  {
    Lock lock(core.mutex);
    // Collected only after WM_DESTROY, so children that the handler destroyed are left out and any
    // that it created are included.
    for (auto& [h, w] : core.windows)
      if (w->child && w->parent == window) children.push_back(w->hwnd);
  }
  for (HWND h : children) DestroyWindow(h);

  std::unique_ptr<channel::Server> server;
  {
    Lock lock(core.mutex);
    auto win = Find(window);
    if (!win) return TRUE;
    ThreadQueue& q = *win->queue;
    // Only entries for this very window go; those of the thread itself, with a null handle, stay
    // in the queue.
    std::erase_if(q.timers, [window](const Timer& t) { return t.hwnd == window; });
    std::erase_if(q.posted, [window](const MSG& m) { return m.hwnd == window; });
    // Senders waiting for this window are released now, not when the thread
    // next looks at its queue.
    std::erase_if(q.sends, [window](const std::shared_ptr<SendRequest>& r) {
      if (r->hwnd != window) return false;
      Release(*r);
      return true;
    });
    // Must come before the erase below: FocusWithin finds parents through the map.
    if (FocusWithin(q.focus, window)) q.focus = nullptr;
    --q.windows;
    server = std::move(win->channel);
    // Set on the object, not the map entry, so code that still holds the shared pointer sees that
    // the dialog is over.
    win->dialogEnded = true;
    core.windows.erase(reinterpret_cast<std::uintptr_t>(window));
    Wake(q);
  }
  StopChannel(std::move(server));
  // By now IsWindow is false and InfoOf empty for this handle, so a renderer can use it only to
  // find its own records.
  TheRenderer().WindowDestroyed(window);
  return TRUE;
}

// True also for a window of another process and for one still being destroyed. The answer can be
// out of date as soon as the lock is released, if another thread owns the window.
BOOL IsWindow(HWND window) {
  Lock lock(TheCore().mutex);
  return Find(window) ? TRUE : FALSE;
}

HWND GetDlgItem(HWND parent, int childId) {
  Core& core = TheCore();
  Lock lock(core.mutex);
  if (!Find(parent)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  // Looks at direct children only. When several share an id, the one created first is returned, as
  // the map runs in order of creation.
  for (auto& [h, w] : core.windows)
    if (w->child && w->parent == parent && w->childId == childId) return w->hwnd;
  SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
  return nullptr;
}

BOOL ShowWindow(HWND window, int showCommand) {
  if (!IsWindow(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Every command but SW_HIDE simply shows the window; there is no minimised or maximised state.
  return Show(window, showCommand != SW_HIDE) ? TRUE : FALSE;
}

BOOL UpdateWindow(HWND window) {
  if (!IsWindow(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return TRUE;  // renderers paint from the core's state on their own
}

BOOL GetClientRect(HWND window, RECT* rect) {
  Lock lock(TheCore().mutex);
  auto win = Find(window);
  if (!win || win->kind == Kind::Remote || rect == nullptr) {
    // This branch serves three cases: no such window gives the handle error, while a remote window
    // or a null `rect` gives the parameter error.
    SetLastError(win ? ERROR_INVALID_PARAMETER_ : ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  *rect = {0, 0, win->rect.right - win->rect.left, win->rect.bottom - win->rect.top};
  return TRUE;
}

// The client area is the whole window, so the new size goes into WM_SIZE unchanged. The
// insert-after handle is ignored: there is no stacking order here.
BOOL SetWindowPos(HWND window, HWND, int x, int y, int cx, int cy, UINT flags) {
  RECT before{};
  RECT after{};
  {
    Lock lock(TheCore().mutex);
    auto win = Find(window);
    if (!win || win->kind == Kind::Remote) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    before = after = win->rect;
    if ((flags & SWP_NOMOVE) == 0) {
      after.left = x;
      after.top = y;
    }
    // Right and bottom are worked out anew from the size. Moving {0, 26, 240, 320} to (10, 30)
    // with SWP_NOSIZE keeps 240 by 294 and gives {10, 30, 250, 324}.
    const LONG width = (flags & SWP_NOSIZE) == 0 ? std::max(0, cx) : before.right - before.left;
    const LONG height = (flags & SWP_NOSIZE) == 0 ? std::max(0, cy) : before.bottom - before.top;
    after.right = after.left + width;
    after.bottom = after.top + height;
    win->rect = after;
  }
  const bool moved = after.left != before.left || after.top != before.top;
  const bool sized = (after.right - after.left) != (before.right - before.left) ||
                     (after.bottom - after.top) != (before.bottom - before.top);
  // A call that changes nothing tells nobody. A pure move reaches only the renderer; the window
  // itself hears of size changes alone.
  if (moved || sized) TheRenderer().WindowMoved(window);
  if (sized) {
    SendMessageW(window, WM_SIZE, SIZE_RESTORED,
                 MAKELPARAM(static_cast<WORD>(after.right - after.left), static_cast<WORD>(after.bottom - after.top)));
  }
  return TRUE;
}

HWND SetFocus(HWND window) {
  HWND old = nullptr;
  {
    Lock lock(TheCore().mutex);
    std::shared_ptr<ThreadQueue> q;
    if (window != nullptr) {
      auto win = Find(window);
      if (!win || win->kind == Kind::Remote) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
      }
      // Focus is kept per thread, and the queue used is that of the window's thread, not the
      // caller's. With a null window the caller's own queue loses its focus.
      q = win->queue;
    } else {
      q = MyQueue(lock);
    }
    old = q->focus;
    if (old == window) return old;
    // Stored before any message is sent, so a handler that calls GetFocus on that thread sees the
    // new window. The early return above keeps a repeated SetFocus from sending messages again.
    q->focus = window;
  }
  if (window != nullptr) TheRenderer().FocusChanged(window);
  if (old != nullptr && IsWindow(old)) SendMessageW(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(window), 0);
  // Checked again because the WM_KILLFOCUS handler may have destroyed the window. Each message
  // names the other side: WM_KILLFOCUS the window that gains the focus, WM_SETFOCUS the one that
  // lost it.
  if (window != nullptr && IsWindow(window)) SendMessageW(window, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
  return old;
}

HWND GetFocus() {
  Lock lock(TheCore().mutex);
  return MyQueue(lock)->focus;
}

// The text messages work on `title`, not on an edit control's `text`. Anything not listed gives 0,
// which for WM_CREATE lets the creation go on.
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLOSE: DestroyWindow(window); return 0;
    case WM_SETTEXT: {
      Lock lock(TheCore().mutex);
      auto win = Find(window);
      if (!win) return FALSE;
      win->title = lParam != 0 ? reinterpret_cast<LPCWSTR>(lParam) : L"";
      return TRUE;
    }
    case WM_GETTEXT: {
      Lock lock(TheCore().mutex);
      auto win = Find(window);
      return win ? static_cast<LRESULT>(CopyText(win->title, wParam, lParam)) : 0;
    }
    case WM_GETTEXTLENGTH: {
      Lock lock(TheCore().mutex);
      auto win = Find(window);
      return win ? static_cast<LRESULT>(win->title.size()) : 0;
    }
    default: return 0;
  }
}

// ---- what renderers read ----------------------------------------------------

namespace platform::ui {

// Reads the core's state directly and sends no message, so it neither waits for the window's
// thread nor runs its procedure.
std::wstring WindowText(HWND window) {
  Lock lock(TheCore().mutex);
  auto win = Find(window);
  if (!win) return {};
  return win->kind == Kind::Edit ? win->text : win->title;
}

// A copy taken under the lock, which later changes do not reach. `parent` is the owner when the
// window is not a child.
std::optional<WindowInfo> InfoOf(HWND window) {
  Lock lock(TheCore().mutex);
  auto win = Find(window);
  if (!win) return std::nullopt;
  WindowInfo info;
  info.parent = win->child ? win->parent : win->owner;
  info.childId = win->childId;
  info.style = win->style;
  info.exStyle = win->exStyle;
  info.rect = win->rect;
  info.className = win->windowClass ? win->windowClass->name : L"";
  info.visible = win->visible;
  info.isEdit = win->kind == Kind::Edit;
  info.isDialog = win->kind == Kind::Dialog;
  info.isCommandBar = win->kind == Kind::CommandBar;
  return info;
}

std::vector<HWND> ChildrenOf(HWND window) {
  Core& core = TheCore();
  Lock lock(core.mutex);
  std::vector<HWND> out;
  for (auto& [h, w] : core.windows)
    if (w->child && w->parent == window) out.push_back(w->hwnd);
  return out;
}

HWND MainWindow() {
  Core& core = TheCore();
  Lock lock(core.mutex);
  // The oldest window that qualifies, hidden or not. One being destroyed is passed over, so during
  // its WM_DESTROY the next one may be returned.
  for (auto& [h, w] : core.windows)
    if (!w->child && w->kind == Kind::User && !w->destroying && w->windowClass && !w->windowClass->builtIn)
      return w->hwnd;
  return nullptr;
}

const MenuBarResource* CommandBarResource(HWND bar) {
  Lock lock(TheCore().mutex);
  auto win = Find(bar);
  return win && win->kind == Kind::CommandBar ? win->menuBar : nullptr;
}

// Drops every carriage return, not only those before a line feed: "a\r\nb" becomes "a\nb", and
// "a\rb" becomes "ab".
std::wstring DisplayText(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text)
    if (c != L'\r') out.push_back(c);
  return out;
}

}  // namespace platform::ui
