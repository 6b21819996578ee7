// The shell's and the common controls' calls, finding windows (in this process
// and, through the command channel, in another one), bringing them to the
// front, accelerators, cursors and stock objects, and the keep-awake calls.
//
// SHCreateMenuBar reads the menu-bar resource (RT_RCDATA, the tool-bar id) and
// makes the command bar as child id 4 of its parent: the id the shell's layout
// asks the bar's height for. Its buttons are the resource's; a hidden button
// is not shown, so the program's bar shows none. The renderer may add its own
// operator menu to the bar (the qt renderer does).
#include <algorithm>
#include <chrono>

#include "platform/core/fault.h"
#include "platform/errors.h"
#include "platform/resources.h"
#include "platform/ui/state.h"
#include "platform/wide_utf8.h"

using namespace platform::ui;
using namespace platform::ui::detail;
using platform::FaultInjected;

namespace {

// How long a copy that has claimed the class is given to start listening.
constexpr std::chrono::milliseconds kStartingCopyWait{10000};
constexpr WORD kRtAccelerator = 9;
constexpr int kStockObjects = 20;
constexpr WORD kFirstSystemCursor = 0x7F00;
constexpr WORD kLastSystemCursor = 0x7F8A;

// Stand-ins for system objects: their addresses are the handles.
const int kStockObjectTokens[kStockObjects] = {};
const int kCursorToken = 0;

// The records are for tests; a long run keeps only the latest entries.
constexpr std::size_t kRecordLimit = 256;
template <typename T>
void Keep(std::vector<T>& list, T entry) {
  if (list.size() >= kRecordLimit) list.erase(list.begin(), list.begin() + kRecordLimit / 2);
  list.push_back(std::move(entry));
}

HWND WithoutLowBit(HWND window) {
  return reinterpret_cast<HWND>(reinterpret_cast<std::uintptr_t>(window) & ~std::uintptr_t{1});
}

bool ClassMatches(const Window& w, LPCWSTR className) {
  if (className == nullptr) return true;
  if (!w.windowClass) return false;
  if (IS_INTRESOURCE(className))
    return w.windowClass->atom == static_cast<ATOM>(reinterpret_cast<std::uintptr_t>(className));
  return platform::EqualNoCase(w.windowClass->name, className);
}

}  // namespace

HWND FindWindowW(LPCWSTR className, LPCWSTR windowName) {
  if (FaultInjected("FindWindowW")) return nullptr;
  Core& core = TheCore();
  {
    Lock lock(core.mutex);
    for (auto& [h, w] : core.windows) {
      if (w->child || w->destroying || w->kind == Kind::Remote) continue;
      if (!ClassMatches(*w, className)) continue;
      if (windowName != nullptr && w->title != windowName) continue;
      return w->hwnd;
    }
  }
  // Another process's window is found by its class name alone. Finding none
  // claims the class for this process (the single-instance lock), so that of
  // copies started at once only one goes on to make its window; a copy that
  // holds the claim but does not answer yet is waited for.
  if (className == nullptr || IS_INTRESOURCE(className) || windowName != nullptr) return nullptr;
  const auto dir = ChannelDirectory();
  if (!dir) return nullptr;
  const std::string socket = channel::SocketPath(*dir, className);
  if (channel::FindRunning(socket, channel::Claim::Take, kStartingCopyWait) == channel::Found::None) return nullptr;
  Lock lock(core.mutex);
  for (auto& [h, w] : core.windows)
    if (w->kind == Kind::Remote && w->remoteSocket == socket) return w->hwnd;
  auto remote = std::make_shared<Window>();
  remote->hwnd = reinterpret_cast<HWND>(core.nextHandle);
  core.nextHandle += 4;
  remote->kind = Kind::Remote;
  remote->remoteSocket = socket;
  remote->title = className;
  remote->queue = MyQueue(lock);
  core.windows.emplace(reinterpret_cast<std::uintptr_t>(remote->hwnd), remote);
  return remote->hwnd;
}

BOOL SetForegroundWindow(HWND window) {
  if (FaultInjected("SetForegroundWindow")) return FALSE;
  const bool withOwned = (reinterpret_cast<std::uintptr_t>(window) & 1u) != 0;
  const HWND real = WithoutLowBit(window);
  bool remote = false;
  {
    Lock lock(TheCore().mutex);
    auto win = Find(real);
    if (!win) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    remote = win->kind == Kind::Remote;
    Keep(TheCore().records.foregrounds, ShellRecord::Foreground{real, withOwned, remote});
  }
  if (remote) {
    if (DeliverRemote(real, {channel::Request::Kind::Raise, 0})) return TRUE;
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  TheRenderer().Raise(real, withOwned);
  return TRUE;
}

HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR cursorName) {
  if (instance == nullptr && IS_INTRESOURCE(cursorName)) {
    const auto id = static_cast<WORD>(reinterpret_cast<std::uintptr_t>(cursorName));
    if (id >= kFirstSystemCursor && id <= kLastSystemCursor) return const_cast<int*>(&kCursorToken);
  }
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return nullptr;
}

HGDIOBJ GetStockObject(int object) {
  if (object < 0 || object >= kStockObjects) return nullptr;
  return const_cast<int*>(&kStockObjectTokens[object]);
}

HACCEL LoadAcceleratorsW(HINSTANCE instance, LPCWSTR tableName) {
  HRSRC resource = FindResourceW(instance, tableName, MAKEINTRESOURCEW(kRtAccelerator));
  if (resource == nullptr) return nullptr;  // FindResourceW set the last error
  return LockResource(LoadResource(instance, resource));
}

int TranslateAcceleratorW(HWND, HACCEL, MSG*) {
  // Accelerators translate key messages, and the core delivers none.
  return 0;
}

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* init) {
  {
    Lock lock(TheCore().mutex);
    ++TheCore().records.initCommonControlsCalls;
  }
  if (init == nullptr || init->dwSize != sizeof(INITCOMMONCONTROLSEX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

int CommandBar_Height(HWND commandBar) {
  {
    Lock lock(TheCore().mutex);
    auto win = Find(commandBar);
    if (!win || win->kind != Kind::CommandBar) return 0;
  }
  return TheRenderer().CommandBarHeight();
}

BOOL SHCreateMenuBar(SHMENUBARINFO* info) {
  if (FaultInjected("SHCreateMenuBar")) return FALSE;
  if (info == nullptr || info->cbSize == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!IsWindow(info->hwndParent)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  const LPCWSTR id = MAKEINTRESOURCEW(static_cast<WORD>(info->nToolBarId));
  HRSRC resource = FindResourceW(info->hInstRes, id, RT_RCDATA());
  if (resource == nullptr) return FALSE;
  const void* data = LockResource(LoadResource(info->hInstRes, resource));
  if (data == nullptr || SizeofResource(info->hInstRes, resource) < sizeof(MenuBarResource)) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return FALSE;
  }
  Renderer& renderer = TheRenderer();
  RECT parent{};
  GetClientRect(info->hwndParent, &parent);
  CreateArgs args;
  args.className = L"menu_worker";
  args.windowName = L"";
  args.style = WS_CHILD | WS_VISIBLE;
  args.x = 0;
  args.y = 0;
  args.width = parent.right;
  args.height = renderer.CommandBarHeight();
  args.parent = info->hwndParent;
  args.menu = reinterpret_cast<HMENU>(static_cast<std::uintptr_t>(kCommandBarChildId));
  args.instance = info->hInstRes;
  HWND bar = Create(args);
  if (bar == nullptr) return FALSE;
  {
    Lock lock(TheCore().mutex);
    if (auto win = Find(bar)) win->menuBar = static_cast<const MenuBarResource*>(data);
  }
  info->hwndMB = bar;
  renderer.CommandBarCreated(info->hwndParent, bar);
  return TRUE;
}

BOOL EnableOperatorCommand(HWND window, WORD command, BOOL enable) {
  bool changed = false;
  {
    Lock lock(TheCore().mutex);
    auto win = Find(window);
    if (!win) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    changed = enable ? win->disabledCommands.erase(command) != 0 : win->disabledCommands.insert(command).second;
  }
  // Only a change reaches the renderer: callers may say the same each tick.
  if (changed) TheRenderer().CommandEnabled(window, command, enable != FALSE);
  return TRUE;
}

BOOL IsOperatorCommandEnabled(HWND window, WORD command) {
  Lock lock(TheCore().mutex);
  auto win = Find(window);
  return win && win->disabledCommands.count(command) == 0 ? TRUE : FALSE;
}

BOOL SHInitDialog(SHINITDLGINFO* info) {
  if (info == nullptr || (info->dwMask & SHIDIM_FLAGS) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!IsWindow(info->hDlg)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  const bool fullScreen = (info->dwFlags & SHIDIF_SIZEDLGFULLSCREEN) != 0;
  const bool doneButton = (info->dwFlags & SHIDIF_DONEBUTTON) != 0;
  Renderer& renderer = TheRenderer();
  renderer.ShellDialog(info->hDlg, fullScreen, doneButton);
  if (fullScreen) {
    const ScreenSize screen = renderer.Screen();
    SetWindowPos(info->hDlg, nullptr, 0, 0, screen.width, screen.height, SWP_NOZORDER);
  }
  return TRUE;
}

BOOL SHHandleWMActivate(HWND, WPARAM wParam, LPARAM, SHACTIVATEINFO* info, DWORD) {
  const bool active = LOWORD(wParam) != WA_INACTIVE;
  HWND focus = active ? nullptr : GetFocus();
  Lock lock(TheCore().mutex);
  ++TheCore().records.activateCalls;
  if (info != nullptr) {
    info->fActive = active ? 1u : 0u;
    if (!active) info->hwndLastFocus = focus;
  }
  return TRUE;
}

BOOL SHHandleWMSettingChange(HWND, WPARAM, LPARAM, SHACTIVATEINFO*) {
  Lock lock(TheCore().mutex);
  ++TheCore().records.settingChangeCalls;
  return TRUE;
}

void SystemIdleTimerReset() {
  {
    Lock lock(TheCore().mutex);
    ++TheCore().records.idleTimerResets;
  }
  TheRenderer().KeepAwake();
}

void keybd_event(BYTE virtualKey, BYTE scanCode, DWORD flags, DWORD extraInfo) {
  {
    Lock lock(TheCore().mutex);
    Keep(TheCore().records.keyEvents, ShellRecord::Key{virtualKey, scanCode, flags, extraInfo});
  }
  TheRenderer().KeepAwake();
}
