// The command table and dispatcher, the exit and About commands, and the timers.
//
// Every row's handler has the command-handler signature; the operations of the
// radio control, the bridge, the device and the update take only the window
// (SelectBridgeOption also the id), so small adapters sit between them and the
// table. Handlers' results become the window procedure's result.
#include "shell/commands.h"

#include <optional>

#include "bridge/bridge_ports.h"
#include "bridge/bridge_pumps.h"
#include "common/pane.h"
#include "device/device_io.h"
#include "device/radio_control.h"
#include "platform/resources.h"
#include "platform/run.h"
#include "platform/threads.h"
#include "shell/main_window.h"
#include "update/update_progress.h"
#include "update/update_sequence.h"
#include "update/update_session.h"

std::atomic<std::int32_t> AutoStartLatch{0};

namespace {

// While an update runs, the commands that would take the module or its line
// from under it (a reset, a device restart, the bridge on "COM1:", a new peer
// for that bridge, the radio interface's suspension or its resumption, which
// hands the module back to the driver mid-flash) are refused with a pane text,
// and their menu items are greyed out. The two shell commands that end the
// program ask first, unless they came from another process: its sender asked
// for the close on purpose and nobody may be at this window to answer.
constexpr int kCommandsRefusedWhileUpdating[] = {IDM_MODULE_RESET, IDM_REBOOT,    IDM_BRIDGE_OPEN, IDM_PEER_BT,
                                                 IDM_PEER_IR,      IDM_PEER_IRDA, IDM_RIL_SUSPEND, IDM_RIL_RESUME};
// A command refused so returns what each of them returns on a failure.
constexpr int kRefused = 1;
constexpr LPCWSTR kRefusedWhileUpdatingText = L"Update running, request ignored\r\n";
constexpr LPCWSTR kStopUpdateQuestion = L"An update is running: stopping now leaves the module without firmware. Stop?";

bool RefusedWhileUpdating(HWND window) {
  if (!TheUpdate().Running()) return false;
  AppendOwnLineToPane(window, kRefusedWhileUpdatingText);
  return true;
}

int SuspendRadioCommand(HWND window, int, LPARAM, int) {
  if (RefusedWhileUpdating(window)) return kRefused;
  return SuspendRadio(window);
}
int ResumeRadioCommand(HWND window, int, LPARAM, int) {
  if (RefusedWhileUpdating(window)) return kRefused;
  return ResumeRadio(window);
}
int ResetModuleCommand(HWND window, int, LPARAM, int) {
  if (RefusedWhileUpdating(window)) return kRefused;
  return ResetModule(window);
}
int BridgeOpenCommand(HWND window, int, LPARAM, int) {
  if (RefusedWhileUpdating(window)) return kRefused;
  return StartBridge(window);
}
int BridgeCloseCommand(HWND window, int, LPARAM, int) { return StopBridge(window, true); }
int RebootCommand(HWND window, int, LPARAM, int) {
  if (RefusedWhileUpdating(window)) return kRefused;
  return RebootDevice(window);
}
int BridgeOptionCommand(HWND window, int commandId, LPARAM, int) {
  const bool peer = commandId == IDM_PEER_BT || commandId == IDM_PEER_IR || commandId == IDM_PEER_IRDA;
  if (peer && RefusedWhileUpdating(window)) return kRefused;
  return SelectBridgeOption(window, commandId);
}
int UpdateCommand(HWND window, int, LPARAM, int) {
  const int started = StartUpdate(window);
  ShowCommandsForUpdate(window);
  return started;
}

constexpr CommandRow kCommandTable[] = {
    {IDOK, ExitCommand},
    {IDM_EXIT, ExitCommand},
    {IDM_ABOUT, AboutCommand},
    {IDM_RIL_SUSPEND, SuspendRadioCommand},
    {IDM_RIL_RESUME, ResumeRadioCommand},
    {IDM_MODULE_RESET, ResetModuleCommand},
    {IDM_BRIDGE_OPEN, BridgeOpenCommand},
    {IDM_BRIDGE_CLOSE, BridgeCloseCommand},
    {IDM_REBOOT, RebootCommand},
    {IDM_PEER_BT, BridgeOptionCommand},
    {IDM_PEER_IR, BridgeOptionCommand},
    {IDM_PEER_IRDA, BridgeOptionCommand},
    {IDM_LOG_NONE, BridgeOptionCommand},
    {IDM_LOG_PEER_TO_FF, BridgeOptionCommand},
    {IDM_LOG_FF_TO_PEER, BridgeOptionCommand},
    {IDM_LOG_BOTH, BridgeOptionCommand},
    {IDM_UPDATE, UpdateCommand},
    {IDM_UPDATE_GO, UpdateCommand},
};

void KeepAwakeTick(HWND window) {
  SystemIdleTimerReset();
  keybd_event(kKeepAwakeVirtualKey, 0, KEYEVENTF_KEYUP | KEYEVENTF_SILENT, 0);
  if (KeepForeground.load() != 0) RaiseWithOwnedWindows(window);
}

// A one-shot run's start: at once when AC is present; without it, at once to
// its refusal, or after waiting up to --wait-ac for it. Its state lives from
// the run's first tick to the start; ResetAutoStart forgets it.
class OneShotStart {
 public:
  void Tick(HWND window) {
    if (AutoStartLatch.load() != 0) return;
    const auto now = platform::Clock::now();
    if (!firstTick_) firstTick_ = now;
    const auto& waitAc = platform::CurrentRunOptions().waitAc;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - *firstTick_);
    if (waitAc && waited < *waitAc && !IsAcOnline()) {
      if (waited >= kWaitNoticeAfter) {
        told_ = true;
        ShowUpdateWait(window, AnswerWait{*waitAc, L"AC power"}, std::chrono::floor<std::chrono::seconds>(waited));
      }
      return;
    }
    if (told_) EndUpdateWait(window);
    AutoStartLatch = 1;
    if (StartUpdate(window) == update_start::kStarted) LogToPane(window, L"Auto Update Firmware processing...\r\n");
  }
  void Reset() {
    firstTick_.reset();
    told_ = false;
  }

 private:
  std::optional<platform::Clock::time_point> firstTick_;  // the run's first tick
  bool told_ = false;                                     // the wait for AC power has been shown
};
// Only the user-interface thread ticks it.
OneShotStart TheOneShotStart;

// At most one automatic start per run, whatever its outcome: the latch is set
// before StartUpdate and never cleared. [update] auto_start = false leaves
// starts to IDM_UPDATE.
void AutoStartTick(HWND window) {
  if (platform::CurrentRunOptions().oneShotUpdate) return TheOneShotStart.Tick(window);
  if (!platform::CurrentRunOptions().autoStart) return;
  if (!IsAcOnline()) return;
  if (AutoStartLatch.load() != 0) return;
  AutoStartLatch = 1;
  if (StartUpdate(window) == update_start::kStarted) LogToPane(window, L"Auto Update Firmware processing...\r\n");
}

}  // namespace

std::span<const CommandRow> CommandTable() { return kCommandTable; }

void ResetAutoStart() {
  AutoStartLatch = 0;
  TheOneShotStart.Reset();
}

LRESULT DispatchCommand(HWND window, UINT, WPARAM wParam, LPARAM lParam) {
  const int commandId = LOWORD(wParam);
  const int notificationCode = HIWORD(wParam);
  for (const CommandRow& row : kCommandTable) {
    if (row.id == commandId) return row.handler(window, commandId, lParam, notificationCode);
  }
  return 0;
}

int ExitCommand(HWND window, int, LPARAM, int notificationCode) {
  // A slip of the done button must not leave the module half flashed. The
  // box's modal loop keeps the worker's pane texts coming; an update that
  // ends meanwhile is no reason to keep the program open once OK is chosen.
  // A close sent from another process is carried out as asked.
  const bool fromAfar = notificationCode == CMD_FROM_CHANNEL;
  if (fromAfar && TheUpdate().Running()) platform::NoteCloseReason(L"closed by a command from another process");
  if (!fromAfar && TheUpdate().Running() &&
      MessageBoxW(window, kStopUpdateQuestion, kMainWindowName, MB_OKCANCEL) != IDOK)
    return 0;
  SendMessageW(window, WM_CLOSE, 0, 0);
  return 0;
}

void ShowCommandsForUpdate(HWND window) {
  const BOOL enable = !TheUpdate().Running() ? TRUE : FALSE;
  for (const int command : kCommandsRefusedWhileUpdating)
    EnableOperatorCommand(window, static_cast<WORD>(command), enable);
}

int AboutCommand(HWND window, int, LPARAM, int) {
  HRSRC resource = FindResourceW(ProgramInstance, L"aboutbox", RT_DIALOG());
  if (resource == nullptr) return 0;
  HGLOBAL data = LoadResource(ProgramInstance, resource);
  if (data == nullptr) return 0;
  DialogBoxIndirectParamW(ProgramInstance, static_cast<LPCDLGTEMPLATEW>(data), window, AboutDialogProc, 0);
  return 0;
}

BOOL AboutDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
    EndDialog(dialog, 0);
    return TRUE;
  }
  return FALSE;
}

LRESULT OnTimer(HWND window, UINT, WPARAM wParam, LPARAM) {
  switch (wParam) {
    case IDT_KEEP_AWAKE: KeepAwakeTick(window); break;
    case IDT_AUTO_START:
      AutoStartTick(window);
      // The update's end comes from its worker: the menu follows within a tick.
      ShowCommandsForUpdate(window);
      break;
    default: break;
  }
  return 0;
}
