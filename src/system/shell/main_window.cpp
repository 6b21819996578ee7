// The program's start, the main window and its message loop.
//
// WinMain: single-instance check by class name, class registration, common
// controls, then the main window, whose WM_CREATE (inside CreateWindowExW) makes
// the menu bar, the log pane, full screen, the GPIO block, the timers, WorkDir and
// the banner. Any failure there leaves no window behind, and WinMain ends with
// 16. Otherwise the loop runs until WM_DESTROY has posted the quit message.
#include "shell/main_window.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "bridge/bridge_ports.h"
#include "bridge/bridge_pumps.h"
#include "common/pane.h"
#include "common/trace.h"
#include "device/device_io.h"
#include "platform/entry.h"
#include "platform/exit_status.h"
#include "platform/resources.h"
#include "platform/run.h"
#include "resources/resource_ids.h"
#include "shell/commands.h"
#include "update/update_sequence.h"

HINSTANCE ProgramInstance = nullptr;
WCHAR WorkDir[kWorkDirLength] = {};
SHACTIVATEINFO ActivationInfo = {sizeof(SHACTIVATEINFO)};

namespace {

// On Linux the executable's path separates directories with '/'.
constexpr WCHAR kPathSeparator = L'/';
// The loop asks for accelerator table 3, which the resources do not hold: no
// accelerator is active, so every message is translated and dispatched.
constexpr WORD kAcceleratorTable = 3;
// The platform's menu-bar record as the shell expects it, whatever this
// build's pointer size makes of the structure.
constexpr DWORD kMenuBarInfoSize = 36;

constexpr MessageRow kMessageTable[] = {
    {WM_CREATE, OnCreate},
    {WM_SIZE, OnSize},
    {WM_COMMAND, DispatchCommand},
    {WM_SETTINGCHANGE, OnShellNotification},
    {WM_ACTIVATE, OnShellNotification},
    {WM_SETFOCUS, OnSetFocus},
    {WM_DESTROY, OnDestroy},
    {WM_TIMER, OnTimer},
};

// WorkDir from the executable's path: up to and including the last separator.
void NoteWorkDir() {
  WCHAR path[kWorkDirLength] = {};
  std::fill(std::begin(WorkDir), std::end(WorkDir), L'\0');
  GetModuleFileNameW(nullptr, path, kWorkDirLength);
  path[kWorkDirLength - 1] = L'\0';
  const WCHAR* last = std::wcsrchr(path, kPathSeparator);
  if (last != nullptr) {
    std::copy(static_cast<const WCHAR*>(path), last + 1, WorkDir);
  } else {
    MessageBoxW(nullptr, path, L"WorkDir Error", MB_OK);
  }
}

}  // namespace

std::span<const MessageRow> MessageTable() { return kMessageTable; }

LRESULT MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  for (const MessageRow& row : kMessageTable) {
    if (row.message == message) return row.handler(window, message, wParam, lParam);
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

LRESULT OnCreate(HWND window, UINT, WPARAM, LPARAM) {
  SHMENUBARINFO menuBar;
  std::memset(&menuBar, 0, sizeof menuBar);
  menuBar.cbSize = kMenuBarInfoSize;
  menuBar.hwndParent = window;
  menuBar.dwFlags = 0;
  menuBar.nToolBarId = IDR_MENUBAR;
  menuBar.hInstRes = ProgramInstance;
  if (!SHCreateMenuBar(&menuBar)) return -1;  // the platform fails the creation

  HWND pane =
      CreateWindowExW(WS_EX_CLIENTEDGE, L"edit", L"", kLogPaneStyle, 0, 0, CW_USEDEFAULT, CW_USEDEFAULT, window,
                      reinterpret_cast<HMENU>(static_cast<std::uintptr_t>(IDC_LOG_PANE)), ProgramInstance, nullptr);
  if (!IsWindow(pane)) {
    DestroyWindow(window);
    return 0;
  }

  // Full screen with the done button; the pane exists, so the WM_SIZE this
  // brings places it at once.
  SHINITDLGINFO fullScreen = {SHIDIM_FLAGS, window, SHIDIF_DONEBUTTON | SHIDIF_SIZEDLGFULLSCREEN};
  SHInitDialog(&fullScreen);

  if (!MapGpioBlock()) {
    // WM_DESTROY's UnmapGpioBlock releases what the failed mapping reserved.
    DestroyWindow(window);
    return 0;
  }

  SetTimer(window, IDT_AUTO_START, kAutoStartPeriodMs, nullptr);
  SetTimer(window, IDT_KEEP_AWAKE, kKeepAwakePeriodMs, nullptr);
  // A one-shot run starts its update at once rather than at the first tick.
  if (platform::CurrentRunOptions().oneShotUpdate) PostMessageW(window, WM_TIMER, IDT_AUTO_START, 0);

  NoteWorkDir();
  Trace(L"get current dir %s\r\n", WorkDir);
  LogToPane(window, kBanner);
  // The banner is the pane's first text always: the pane's bound drops the
  // lines after it, however long the log grows.
  KeepEditTextHead(GetDlgItem(window, IDC_LOG_PANE));
  return 0;
}

LRESULT OnSize(HWND window, UINT, WPARAM, LPARAM) {
  RECT client = {};
  GetClientRect(window, &client);
  client.top += CommandBar_Height(GetDlgItem(window, kCommandBarChildId));
  SetWindowPos(GetDlgItem(window, IDC_LOG_PANE), nullptr, client.left, client.top, client.right - client.left,
               client.bottom - client.top, SWP_NOZORDER);
  return 0;
}

LRESULT OnShellNotification(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_SETTINGCHANGE) return SHHandleWMSettingChange(window, wParam, lParam, &ActivationInfo);
  return SHHandleWMActivate(window, wParam, lParam, &ActivationInfo, 0);
}

LRESULT OnSetFocus(HWND window, UINT, WPARAM, LPARAM) {
  SetFocus(GetDlgItem(window, IDC_LOG_PANE));
  return 0;
}

LRESULT OnDestroy(HWND window, UINT, WPARAM, LPARAM) {
  // First, while the window still shows it: an update that runs is interrupted
  // here, and the program ends with that said.
  const int status = UpdateExitStatusOnClose(window);
  StopBridge(window, false);
  UnmapGpioBlock();
  PostQuitMessage(status);
  return 0;
}

// The quit message's wParam (0 or an update's outcome), or one of the start's
// failures in platform::exit_status.
int WinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int showCommand) {
  HWND running = FindWindowW(kMainWindowName, nullptr);
  if (running != nullptr) {
    RaiseWithOwnedWindows(running);
    return platform::exit_status::kAlreadyRunning;
  }

  WNDCLASSW windowClass = {};
  windowClass.style = 0;
  windowClass.lpfnWndProc = MainWindowProc;
  windowClass.cbClsExtra = 0;
  windowClass.cbWndExtra = 0;
  windowClass.hInstance = instance;
  windowClass.hIcon = nullptr;
  windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(IDC_ARROW_ID));
  windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  windowClass.lpszMenuName = nullptr;
  windowClass.lpszClassName = kMainWindowName;
  if (RegisterClassW(&windowClass) == 0) return platform::exit_status::kNoWindowClass;

  INITCOMMONCONTROLSEX controls = {sizeof(INITCOMMONCONTROLSEX), ICC_BAR_CLASSES};
  InitCommonControlsEx(&controls);

  ProgramInstance = instance;
  HWND window = CreateWindowExW(0, kMainWindowName, kMainWindowName, WS_VISIBLE, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, nullptr);
  if (!IsWindow(window)) return platform::exit_status::kNoMainWindow;

  ShowWindow(window, showCommand);
  UpdateWindow(window);

  HACCEL accelerators = LoadAcceleratorsW(instance, MAKEINTRESOURCEW(kAcceleratorTable));
  MSG msg = {};
  while (GetMessageW(&msg, nullptr, 0, 0) != 0) {
    if (TranslateAcceleratorW(window, accelerators, &msg) == 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  return static_cast<int>(msg.wParam);
}

void ResetShellState() {
  UnmapGpioBlock();
  ProgramInstance = nullptr;
  std::fill(std::begin(WorkDir), std::end(WorkDir), L'\0');
  ActivationInfo = {sizeof(SHACTIVATEINFO)};
  ResetAutoStart();
  KeepForeground = 1;
  LogMode = log_mode::kBoth;
  BridgePeer = bridge_peer::kIrda;
  ResetUpdateRecord();
  platform::ForgetTermination();
}
