// The update sequence.
//
// StartUpdate, on the user-interface thread: AC power, hang-up, 5 s, suspend the
// radio interface, 0.5 s, start the worker. The worker opens the link, starts the
// caster (0x55 every 10 ms) and runs handshake attempts: 1 s of 0x55, a module
// reset, the wait for the boot ROM's 0xA0. Then the caster pauses and the loaders
// go up; a failed loader resumes the caster and starts a new attempt, without
// limit. The firmware stage runs once; then the link is closed and the caster
// ended.
//
// The module reset of an attempt happens on a quiet line: the caster pauses,
// the line drains for kResetDrainMs (the answers to the last 0x55 come back),
// the link is purged, the reset is requested, and the caster resumes when the
// request returns. So every byte that arrives after the purge was sent after
// the reset request was made: an 0xA0 from a module that was already in its
// boot ROM, or late from the attempt before, is gone with the purge, and the
// real one is never purged, whether the request returns at once and the
// module restarts later, or returns only once it has restarted (a relay or a
// hub's power cycle run to its end, a radio service that answers when the
// reset is done) with a boot ROM that answers only the first 0x55 after its
// restart. Outside the reset the caster keeps its 10 ms cadence.
//
// The caster's pause is a gate it passes before every byte: the gate's mutex is
// held across its write, so PauseCaster returns only when no write is in flight,
// and no 0x55 is written until ResumeCaster. Nothing suspends a thread from
// outside.
//
// One update at a time: UpdateRunning is taken by a start request and given back
// by a refusal or by the worker's end, so the link and the caster exist once.
//
// "COM1:" going away (an unplugged adapter) ends the update wherever it happens:
// no new attempt, no further block; the pane says so and the worker ends. Every
// other failure takes its stage's own path. The task progress indicator shows
// each stage, each failed attempt, and at the end how the update ended.
#include "update/update_sequence.h"

#include <condition_variable>
#include <mutex>

#include "common/pane.h"
#include "common/trace.h"
#include "device/radio_control.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/format.h"
#include "platform/sleep_block.h"
#include "platform/threads.h"
#include "update/boot_protocol.h"
#include "update/firmware_download.h"
#include "update/loader_upload.h"
#include "update/module_link.h"
#include "update/update_progress.h"

std::atomic<std::int32_t> UpdateRunning{0};
HANDLE UpdateWorkerThread = nullptr;
HANDLE CasterThreadHandle = nullptr;

namespace {

std::mutex CasterGate;
std::condition_variable CasterGateChanged;
bool CasterPaused = false;   // guarded by CasterGate
bool CasterStopped = false;  // guarded by CasterGate

// From the caster's pause to the purge before a module reset: long enough for
// the last 0x55 to leave (a USB adapter holds a byte for a few milliseconds)
// and for a boot ROM's answer to it to come back, so the purge takes that too.
constexpr DWORD kResetDrainMs = 50;

// Between two wake-ups of the 0xA0 wait by a line event: a port that reports
// line events again and again must not make the handshake spin.
constexpr DWORD kLineEventPauseMs = 10;

// The pane text when "COM1:" goes away under the update (the bridge's form).
constexpr LPCWSTR kPortGoneText = L"COM1: went away, update stopped\r\n";

enum class BootRom { Answered, Silent, Gone };

// The wait for 0xA0 of one handshake attempt. A break or line error ends one
// wait, not the attempt.
BootRom AwaitBootRom(HWND window) {
  using Clock = platform::Clock;  // the limit counts as the link's own do
  const auto deadline = Clock::now() + link_limits::kHandshakeAnswer.limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return BootRom::Silent;
    switch (WaitForAnswer(window, boot_protocol::kBootRomReady, {left, link_limits::kHandshakeAnswer.awaited})) {
      case ByteWait::Received: return BootRom::Answered;
      case ByteWait::Silence: return BootRom::Silent;
      case ByteWait::PortGone: return BootRom::Gone;
      case ByteWait::LineEvent: Sleep(kLineEventPauseMs); break;
    }
  }
}

// The module reset of an attempt, on a quiet line (see the top of the file).
void ResetOnAQuietLine() {
  PauseCaster();
  Sleep(kResetDrainMs);
  ClearModuleLink();
  ResetModule(nullptr);
  ResumeCaster();
}

void EndCaster() {
  StopCaster();
  WaitForSingleObject(CasterThreadHandle, INFINITE);
  DWORD exitCode = 0;
  GetExitCodeThread(CasterThreadHandle, &exitCode);
  CloseHandle(CasterThreadHandle);
  CasterThreadHandle = nullptr;
}

}  // namespace

HANDLE StartCaster() {
  {
    std::lock_guard lock(CasterGate);
    CasterPaused = false;
    CasterStopped = false;
  }
  return CreateThread(nullptr, 0, CasterThread, nullptr, 0, nullptr);
}

void PauseCaster() {
  std::lock_guard lock(CasterGate);
  CasterPaused = true;
}

void ResumeCaster() {
  {
    std::lock_guard lock(CasterGate);
    CasterPaused = false;
  }
  CasterGateChanged.notify_all();
}

void StopCaster() {
  {
    std::lock_guard lock(CasterGate);
    CasterStopped = true;
  }
  CasterGateChanged.notify_all();
}

DWORD CasterThread(LPVOID) {
  const BYTE cast = boot_protocol::kCast;
  for (;;) {
    {
      std::unique_lock lock(CasterGate);
      CasterGateChanged.wait(lock, [] { return !CasterPaused || CasterStopped; });
      if (CasterStopped) return 0;
      DWORD written = 0;
      WriteFile(ModuleLink->portHandle, &cast, 1, &written, nullptr);
    }
    Sleep(10);
  }
}

namespace {

// The worker's end, whatever the outcome: the link closed, the caster ended,
// the final state shown, the update flag given back.
DWORD EndWorker(HWND window, bool done) {
  // The caster goes first: paused since the last 0xA0, or still casting into a
  // port that has gone, it ends without writing again and so never meets the
  // closed handle.
  const bool casterStarted = CasterThreadHandle != nullptr;
  if (casterStarted) EndCaster();
  CloseModuleLink();
  Trace(L" Communication Port Closed!!\r\n");
  if (casterStarted) Trace(L" Communication Port Closed!!\r\n");
  EndSleepBlock();
  FinishUpdateProgress(window, done);
  UpdateRunning = 0;
  return 0;
}

// "COM1:" has gone under the update: no new attempt, no further block.
DWORD StopOnPortGone(HWND window, LPCWSTR where) {
  Trace(L"COM1: went away during %s, update stopped\r\n", where);
  AppendToPane(window, kPortGoneText);
  NoteUpdateFailure(L"COM1: went away");
  return EndWorker(window, false);
}

}  // namespace

DWORD UpdateWorker(LPVOID parameter) {
  const HWND window = static_cast<HWND>(parameter);
  UpdateFailure[0] = 0;

  if (!OpenModuleLink()) {
    Trace(L"Open com port failed!!\r\n");
    Trace(L"%s\r\n", ModuleLinkError);
    LogToPane(window, L"Open Comport fail!!\r\n");
    NoteUpdateFailure(L"%s", ModuleLinkFailure);
    EndSleepBlock();
    FinishUpdateProgress(window, false);
    UpdateRunning = 0;
    return 0;
  }
  Trace(L"Open com port succeed!!\r\n");

  CasterThreadHandle = StartCaster();
  if (CasterThreadHandle == nullptr) {
    Trace(L"Cannot start the 55h caster, error code: 0x%08lX\r\n", GetLastError());
    NoteUpdateFailure(L"cannot start the 55h caster");
    return EndWorker(window, false);
  }

  int handshakeAttempt = 0;
  AttemptEnd lastEnd = AttemptEnd::None;
  for (;;) {
    ShowUpdateStage(window, UpdateStage::Handshake, ++handshakeAttempt, lastEnd);
    Trace(L"!Cast 55h!\r\n");
    Sleep(1000);
    // A module that was already in its boot ROM has answered the casting before
    // the reset; an 0xA0 of that kind, or one late from the attempt before, is
    // no answer to this reset, and is purged before the reset is requested.
    ResetOnAQuietLine();
    const BootRom bootRom = AwaitBootRom(window);
    if (bootRom == BootRom::Gone) return StopOnPortGone(window, L"the handshake");
    if (bootRom == BootRom::Silent) {
      lastEnd = AttemptEnd::NoBootRom;
      continue;  // no 0xA0 in time: a new attempt, with a new reset
    }

    PauseCaster();
    ClearModuleLink();
    Trace(L" Get A0h, Stop Casting 55h!!! Start to send Bootload1\r\n");
    ShowUpdateStage(window, UpdateStage::FirstLoader);

    if (!UploadLoader1()) {
      if (ModuleLinkGone()) return StopOnPortGone(window, L"the first loader");
      Trace(L" BootLoad1 upload fail!!  Restart sending 55h again!!\r\n");
      lastEnd = AttemptEnd::FirstLoader;
      ClearModuleLink();
      Sleep(1000);
      ResumeCaster();
      continue;
    }
    Trace(L"BootLoad1 upload succeed!!  Prepare to send Bootload2\r\n");
    ClearModuleLink();
    LogToPane(window, L"Bootload1 updated!!\r\n");
    ShowUpdateStage(window, UpdateStage::SecondLoader);

    if (!UploadLoader2()) {
      if (ModuleLinkGone()) return StopOnPortGone(window, L"the second loader");
      Trace(L"BootLoad2_v2_bin upload fail!!  Restart sending 55h again!!\r\n");
      lastEnd = AttemptEnd::SecondLoader;
      ClearModuleLink();
      ResumeCaster();
      Sleep(1000);
      continue;
    }
    Trace(L"BootLoad2_v2_bin upload succeed!! Prepare to send update program\r\n");
    ClearModuleLink();
    LogToPane(window, L"Bootload2 updated!!\r\n");
    LogToPane(window, L"Wait a moment please...\r\n");
    break;
  }

  ShowUpdateStage(window, UpdateStage::Firmware);
  const bool done = DownloadFirmware(window) != 0;
  if (!done && ModuleLinkGone()) return StopOnPortGone(window, L"the firmware download");
  if (done)
    Trace(L" Upgrade succeed!! \r\n");
  else
    Trace(L" Write to flash  fail!!  !!\r\n");
  return EndWorker(window, done);
}

int StartUpdate(HWND window) {
  if (UpdateRunning.exchange(1) != 0) {
    // The running update keeps its link, its caster and its worker.
    LogToPane(window, kUpdateAlreadyRunningText);
    return 0;
  }
  ShowUpdateStage(window, UpdateStage::PowerCheck);
  if (!IsAcOnline()) {
    LogToPane(window, L"Please plug in AC first and re-try!!\r\n");
    EndUpdateProgress(window);
    UpdateRunning = 0;
    return 0;
  }
  // "COM1:" is checked (without opening it: no modem line moves) before the
  // radio interface is asked anything: a port that cannot be opened would
  // otherwise fail only in the worker, after the hang-up and the suspension,
  // and leave the radio interface suspended for nothing.
  if (!ProbeDevice(L"COM1:")) {
    Trace(L"Open com port failed!!\r\n");
    LogToPane(window, L"Open Comport fail!!\r\n");
    NoteUpdateFailure(L"cannot open COM1: %s", platform::LastDeviceFailure().c_str());
    FinishUpdateProgress(window, false);
    UpdateRunning = 0;
    return 0;
  }
  if (HangUpAll(window) == 0) {
    LogToPane(window, L"Please disconnect GPRS or hangup all call and re-try\r\n");
    NoteUpdateFailure(L"%s", LastRadioFailure());
    EndUpdateProgress(window);
    UpdateRunning = 0;
    return 0;
  }
  LogToPane(window, L"Confirming GPRS state to discconect\r\n");
  // From the accepted start to the worker's end, the machine must not sleep.
  BeginSleepBlock(L"Updating the radio module's firmware");
  Sleep(5000);
  SuspendRadio(window);
  Sleep(500);

  if (UpdateWorkerThread != nullptr) {
    CloseHandle(UpdateWorkerThread);  // an earlier worker, ended: UpdateRunning was clear
    UpdateWorkerThread = nullptr;
  }
  UpdateWorkerThread = CreateThread(nullptr, 0, UpdateWorker, window, 0, nullptr);
  if (UpdateWorkerThread == nullptr) {
    wsprintfW(MessageText, L"Cannot start the update, error code: 0x%08lX\r\n", GetLastError());
    LogToPane(window, MessageText);
    EndSleepBlock();
    EndUpdateProgress(window);
    UpdateRunning = 0;
    return 0;
  }
  return 1;
}
