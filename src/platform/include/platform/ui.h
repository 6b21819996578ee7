// Interface: windows, messages, timers, dialogs, message boxes and the shell.
//   RegisterClassW                         a window class
//   CreateWindowExW / DestroyWindow        make and destroy a window (WM_CREATE, WM_DESTROY)
//   IsWindow, GetDlgItem, GetClientRect    find windows, a child, a window's size
//   ShowWindow, UpdateWindow, SetWindowPos show, repaint, move and size
//   SetFocus / GetFocus                    the keyboard focus
//   FindWindowW, SetForegroundWindow       find a window (also another copy's), raise it
//   DefWindowProcW                         the default handling of a message
//   LoadCursorW, GetStockObject            the stock cursor and brush
//   SendMessageW, SendDlgItemMessageW      call a window procedure (across threads: queued)
//   PostMessageW, PostQuitMessage          queue a message, end the message loop
//   GetMessageW, TranslateMessage,         the message loop
//   DispatchMessageW
//   LoadAcceleratorsW, TranslateAcceleratorW  accelerators (none are ever translated)
//   SetTimer / KillTimer                   WM_TIMER on the platform clock
//   MessageBoxW                            a modal message box
//   DialogBoxIndirectParamW, EndDialog     a modal dialog from a template
//   KeepEditTextHead                       keep an edit control's first lines in place
//   InitCommonControlsEx, CommandBar_Height  common controls, the command bar's height
//   SHCreateMenuBar, SHInitDialog,         the shell's menu bar, full-screen dialogs and
//   SHHandleWMActivate, SHHandleWMSettingChange  activation handling
//   EnableOperatorCommand, IsOperatorCommandEnabled  grey out an item of the operator's menu
//   SystemIdleTimerReset, keybd_event      keep the device awake
// Reports: handles or null, TRUE or FALSE, message results, with the last error
// (errors.h); renderers show what the core keeps.
//
// How the core behaves (the program relies on each point):
//  - CreateWindowExW sends WM_CREATE inside the call; a result of -1 fails the
//    creation (the window is destroyed, WM_DESTROY included, and the call
//    returns null). After WM_CREATE the window gets WM_SIZE with its size, and a
//    WS_VISIBLE top-level window is shown and activated (WM_ACTIVATE, then the
//    focus). DestroyWindow sends WM_DESTROY inside the call: its owned dialogs
//    are destroyed first, then the window gets WM_DESTROY, then its children
//    are destroyed; its timers end. DefWindowProcW destroys the window on
//    WM_CLOSE. The windows of a thread that ends are gone with it.
//  - SendMessageW from the window's own thread calls the window procedure
//    directly; from another thread it queues the call and the sender waits until
//    the window's thread has run it. The window's thread runs such calls whenever
//    it waits: in GetMessageW, in a modal loop, in MsgWaitForThreads, and while it
//    itself waits in a SendMessageW. A sender is released with 0 when the window
//    is destroyed or its thread ends before the call ran.
//  - GetMessageW blocks until there is something to do; WM_TIMER is made from
//    the window's timers (periods on the platform clock, see threads.h) when no
//    posted message is waiting; WM_QUIT comes once the posted messages are taken.
//  - A message box or dialog on a thread that has windows runs a modal loop that
//    keeps dispatching (timers keep firing); a message box from another thread
//    blocks only that thread. A box or dialog that ends because WM_QUIT arrived
//    returns 0, and the quit message is posted again for the outer loop.
//  - The "edit" class appends at the caret on EM_REPLACESEL; the core keeps the
//    text and renderers show it. A read-only edit control takes EM_REPLACESEL too.
//  - The core delivers no keyboard messages (the renderer's widgets handle their
//    own keys), so no accelerator table ever translates anything.
//  - Window handles are even numbers: SetForegroundWindow takes one with its
//    lowest bit set to mean "with the window's owned windows".
//  - SHCreateMenuBar makes the command bar as child id 4 of its parent; its
//    height (CommandBar_Height) is the renderer's bar, 26 pixels on the
//    console and test renderers, whose notional screen is 240 by 320.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

using INT_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using WNDPROC = LRESULT (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
using TIMERPROC = void (*)(HWND window, UINT message, UINT_PTR id, DWORD tickCount);
using DLGPROC = BOOL (*)(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// Messages.
inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_MOVE = 0x0003;
inline constexpr UINT WM_SIZE = 0x0005;
inline constexpr UINT WM_ACTIVATE = 0x0006;
inline constexpr UINT WM_SETFOCUS = 0x0007;
inline constexpr UINT WM_KILLFOCUS = 0x0008;
inline constexpr UINT WM_SETTEXT = 0x000C;
inline constexpr UINT WM_GETTEXT = 0x000D;
inline constexpr UINT WM_GETTEXTLENGTH = 0x000E;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_SETTINGCHANGE = 0x001A;
inline constexpr UINT WM_KEYDOWN = 0x0100;
inline constexpr UINT WM_KEYUP = 0x0101;
inline constexpr UINT WM_CHAR = 0x0102;
inline constexpr UINT WM_INITDIALOG = 0x0110;
inline constexpr UINT WM_COMMAND = 0x0111;
// WM_COMMAND's notification code (high word of wParam) for a command that came
// through the command channel from another process (`--command`), where a menu
// gives 0: the window can tell a request from afar from its own user's click.
inline constexpr WORD CMD_FROM_CHANNEL = 0x7F00;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT EM_GETSEL = 0x00B0;
inline constexpr UINT EM_SETSEL = 0x00B1;
inline constexpr UINT EM_REPLACESEL = 0x00C2;
inline constexpr UINT WM_USER = 0x0400;

// Window styles.
inline constexpr DWORD WS_OVERLAPPED = 0x00000000;
inline constexpr DWORD WS_POPUP = 0x80000000;
inline constexpr DWORD WS_CHILD = 0x40000000;
inline constexpr DWORD WS_VISIBLE = 0x10000000;
inline constexpr DWORD WS_CAPTION = 0x00C00000;
inline constexpr DWORD WS_BORDER = 0x00800000;
inline constexpr DWORD WS_VSCROLL = 0x00200000;
inline constexpr DWORD WS_HSCROLL = 0x00100000;
inline constexpr DWORD WS_SYSMENU = 0x00080000;
inline constexpr DWORD WS_GROUP = 0x00020000;
inline constexpr DWORD WS_TABSTOP = 0x00010000;
inline constexpr DWORD WS_EX_CLIENTEDGE = 0x00000200;
inline constexpr DWORD ES_MULTILINE = 0x0004;
inline constexpr DWORD ES_AUTOHSCROLL = 0x0080;
inline constexpr DWORD ES_READONLY = 0x0800;
inline constexpr DWORD SS_LEFT = 0x0000;
inline constexpr DWORD DS_SETFONT = 0x0040;
inline constexpr DWORD DS_MODALFRAME = 0x0080;
inline constexpr DWORD DS_CENTER = 0x0800;
inline constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);

// Message boxes.
inline constexpr UINT MB_OK = 0x0000;
inline constexpr UINT MB_OKCANCEL = 0x0001;  // OK and Cancel: IDOK or IDCANCEL
inline constexpr UINT MB_TYPEMASK = 0x000F;
inline constexpr UINT MB_ICONHAND = 0x0010;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// SetWindowPos, ShowWindow, WM_SIZE, WM_ACTIVATE.
inline constexpr UINT SWP_NOSIZE = 0x0001;
inline constexpr UINT SWP_NOMOVE = 0x0002;
inline constexpr UINT SWP_NOZORDER = 0x0004;
inline constexpr WPARAM SIZE_RESTORED = 0;
inline constexpr WORD WA_INACTIVE = 0;
inline constexpr WORD WA_ACTIVE = 1;
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOW = 5;

// Key events.
inline constexpr DWORD KEYEVENTF_KEYUP = 0x0002;
inline constexpr DWORD KEYEVENTF_SILENT = 0x0004;

// Stock objects and cursors.
inline constexpr int WHITE_BRUSH = 0;
inline constexpr WORD IDC_ARROW_ID = 0x7F00;

inline constexpr LPARAM MAKELPARAM(WORD lo, WORD hi) {
  return static_cast<LPARAM>(static_cast<std::uint32_t>(lo) | (static_cast<std::uint32_t>(hi) << 16));
}

struct POINT {
  LONG x;
  LONG y;
};
struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};
struct WNDCLASSW {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
};

// What WM_CREATE's lParam points to.
struct CREATESTRUCTW {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCWSTR lpszName;
  LPCWSTR lpszClass;
  DWORD dwExStyle;
};

// Classes and windows. Class names match without regard to case; a second
// registration of a name fails with ERROR_CLASS_ALREADY_EXISTS.
ATOM RegisterClassW(const WNDCLASSW* windowClass);
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menuOrChildId, HINSTANCE instance, LPVOID param);
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
HWND GetDlgItem(HWND parent, int childId);
BOOL ShowWindow(HWND window, int showCommand);
BOOL UpdateWindow(HWND window);
BOOL GetClientRect(HWND window, RECT* rect);
BOOL SetWindowPos(HWND window, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
HWND SetFocus(HWND window);
HWND GetFocus();
// Finds a top-level window by class name, in this process or in another one
// running as the same user (then the handle stands for that process's window:
// SetForegroundWindow and PostMessageW/SendMessageW of WM_COMMAND reach it).
HWND FindWindowW(LPCWSTR className, LPCWSTR windowName);
// The lowest bit of the handle set also brings the window's owned windows forward.
BOOL SetForegroundWindow(HWND window);
// SetForegroundWindow for `window` and the windows it owns (an open box).
inline BOOL RaiseWithOwnedWindows(HWND window) {
  return SetForegroundWindow(reinterpret_cast<HWND>(reinterpret_cast<std::uintptr_t>(window) | 1u));
}
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR cursorName);
HGDIOBJ GetStockObject(int object);

// Messages.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// The platform's own (no Win32 call does it): the whole lines an edit control
// holds now stay at its top for good, and the bound on its text drops lines
// after them; for a banner that a long log must not push out. FALSE for a
// window that is not an edit control.
BOOL KeepEditTextHead(HWND edit);
LRESULT SendDlgItemMessageW(HWND parent, int childId, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);
// Returns 0 for WM_QUIT (its wParam is the exit code), -1 on error, else non-zero.
BOOL GetMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageW(const MSG* msg);

// Accelerators: no table means nothing is translated.
HACCEL LoadAcceleratorsW(HINSTANCE instance, LPCWSTR tableName);
int TranslateAcceleratorW(HWND window, HACCEL table, MSG* msg);

// Timers: WM_TIMER with the id as wParam to the window, for its whole life.
// Setting an id again restarts it with the new period. A period below 10 ms
// is 10 ms. `timerProc` (a TIMERPROC, or null) is called by DispatchMessageW.
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapseMs, void* timerProc);
BOOL KillTimer(HWND window, UINT_PTR id);

// Message box: modal; returns the button (IDOK; IDCANCEL from an MB_OKCANCEL
// box), 0 on failure or when the box ended because the program quits. From a
// thread without windows it blocks only that thread. A null caption shows
// "Error". An answer given in advance (--yes) is OK; a console whose input has
// ended answers an MB_OKCANCEL box with Cancel, the choice that changes nothing.
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

// Dialog templates, the platform's resource format for RT_DIALOG.
struct DialogItemTemplate {
  DWORD style;
  DWORD exStyle;
  short x, y, cx, cy;  // dialog units
  WORD id;
  LPCWSTR className;  // "static", "button", ...
  LPCWSTR text;
};
struct DialogTemplate {
  DWORD style;
  DWORD exStyle;
  short x, y, cx, cy;  // dialog units
  LPCWSTR title;
  WORD pointSize;  // with DS_SETFONT
  LPCWSTR faceName;
  WORD itemCount;
  const DialogItemTemplate* items;
};
using LPCDLGTEMPLATEW = const DialogTemplate*;

// Runs a modal dialog; returns the value given to EndDialog, -1 on failure.
INT_PTR DialogBoxIndirectParamW(HINSTANCE instance, LPCDLGTEMPLATEW dialogTemplate, HWND owner, DLGPROC dialogProc,
                                LPARAM initParam);
BOOL EndDialog(HWND dialog, INT_PTR result);

// Common controls.
inline constexpr DWORD ICC_BAR_CLASSES = 0x00000004;
struct INITCOMMONCONTROLSEX {
  DWORD dwSize;
  DWORD dwICC;
};
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* init);
// Height in pixels of the command bar `commandBar` (0 for none).
int CommandBar_Height(HWND commandBar);
// The child id SHCreateMenuBar gives the command bar in its parent.
inline constexpr int kCommandBarChildId = 4;

// Menu-bar resources (RT_RCDATA with the tool-bar id), the platform's format.
inline constexpr int I_IMAGENONE = -2;
inline constexpr BYTE TBSTATE_ENABLED = 0x04;
inline constexpr BYTE TBSTATE_HIDDEN = 0x08;
inline constexpr BYTE TBSTYLE_AUTOSIZE = 0x10;
inline constexpr WORD NOMENU = 0xFFFF;
struct MenuBarButton {
  int image;
  WORD command;
  BYTE state;
  BYTE style;
  WORD captionString;  // string resource id
  WORD menu;           // index of the popup in the menu resource, or NOMENU
};
struct MenuBarResource {
  WORD menuId;  // RT_MENU resource
  WORD buttonCount;
  const MenuBarButton* buttons;
};
// Menu resources (RT_MENU), the platform's format.
struct MenuItemTemplate {
  LPCWSTR text;  // null for a separator
  WORD command;
  LPCWSTR name = nullptr;  // the command's name for operators (--command NAME)
  BYTE radioGroup = 0;     // items sharing a non-zero group are marked one at a time
  BYTE checked = 0;        // marked at start
};
struct MenuTemplate {
  WORD itemCount;
  const MenuItemTemplate* items;
};

// The shell: menu bar, full screen and done button, activation handling.
inline constexpr DWORD SHIDIM_FLAGS = 0x0001;
inline constexpr DWORD SHIDIF_DONEBUTTON = 0x0001;
inline constexpr DWORD SHIDIF_SIPDOWN = 0x0008;
inline constexpr DWORD SHIDIF_SIZEDLGFULLSCREEN = 0x0004;
struct SHMENUBARINFO {
  DWORD cbSize;
  HWND hwndParent;
  DWORD dwFlags;
  UINT nToolBarId;
  HINSTANCE hInstRes;
  int nBmpId;
  int cBmpImages;
  HWND hwndMB;
  DWORD clrBk;
};
struct SHINITDLGINFO {
  DWORD dwMask;
  HWND hDlg;
  DWORD dwFlags;
};
struct SHACTIVATEINFO {
  DWORD cbSize;
  HWND hwndLastFocus;
  UINT fSipUp : 1;
  UINT fSipOnDeactivation : 1;
  UINT fActive : 1;
  UINT fReserved : 29;
};
BOOL SHCreateMenuBar(SHMENUBARINFO* info);
// The item of the operator's menu (the "OPERATOR" menu resource) that sends
// `command` to `window`: shown and chosen as usual, or greyed out so that it
// cannot be chosen, as EnableMenuItem with MF_GRAYED does. Only the menu
// changes: the command itself, sent from anywhere, still reaches the window,
// whose handler decides. FALSE for a window that does not exist.
BOOL EnableOperatorCommand(HWND window, WORD command, BOOL enable);
// Whether the item for `command` is enabled (every item is, at first).
BOOL IsOperatorCommandEnabled(HWND window, WORD command);
BOOL SHInitDialog(SHINITDLGINFO* info);
BOOL SHHandleWMActivate(HWND window, WPARAM wParam, LPARAM lParam, SHACTIVATEINFO* info, DWORD flags);
BOOL SHHandleWMSettingChange(HWND window, WPARAM wParam, LPARAM lParam, SHACTIVATEINFO* info);

// Device idle control: keep the device awake.
void SystemIdleTimerReset();
void keybd_event(BYTE virtualKey, BYTE scanCode, DWORD flags, DWORD extraInfo);
