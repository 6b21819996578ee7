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
// the line drains for kResetDrainMs (boot_protocol.h: the answers to the last
// 0x55 come back), the link is purged, the reset is requested, and the caster
// resumes when the request returns. So every byte that arrives after the purge
// was sent after the reset request was made: an 0xA0 from a module that was
// already in its boot ROM, or late from the attempt before, is gone with the
// purge, and the real one is never purged, whether the request returns at once
// and the module restarts later, or returns only once it has restarted (a relay
// or a hub's power cycle run to its end, a radio service that answers when the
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
//
// Every update ends once with an outcome (platform/exit_status.h): done, the
// cause of its failure, or "interrupted" when the main window closes while it
// runs. RecordUpdateEnd shows it (the final state, the final event, the line on
// standard error of a one-shot run) and keeps it; the main window's close asks
// for the exit status (UpdateExitStatusOnClose). A one-shot run (--update)
// closes the main window once its update has ended; --attempts bounds the
// handshake attempts.
#include "update/update_sequence.h"

#include <condition_variable>
#include <mutex>

#include "common/pane.h"
#include "common/trace.h"
#include "device/radio_control.h"
#include "platform/errors.h"
#include "platform/events.h"
#include "platform/failure_note.h"
#include "platform/file.h"
#include "platform/format.h"
#include "platform/progress.h"
#include "platform/run.h"
#include "platform/sleep_block.h"
#include "platform/threads.h"
#include "platform/ui.h"
#include "platform/wide_utf8.h"
#include "update/boot_protocol.h"
#include "update/firmware_download.h"
#include "update/loader_upload.h"
#include "update/module_link.h"
#include "update/update_landmarks.h"
#include "update/update_progress.h"

std::atomic<std::int32_t> UpdateRunning{0};
HANDLE UpdateWorkerThread = nullptr;
HANDLE CasterThreadHandle = nullptr;

namespace {

std::mutex CasterGate;
std::condition_variable CasterGateChanged;
bool CasterPaused = false;   // guarded by CasterGate
bool CasterStopped = false;  // guarded by CasterGate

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

bool ResetForAttempt(HWND window, int attempt);

// The module reset of an attempt, on a quiet line (see the top of the file);
// false when the reset request failed.
bool ResetOnAQuietLine(HWND window, int attempt) {
  PauseCaster();
  Sleep(boot_protocol::kResetDrainMs);
  ClearModuleLink();
  const bool reset = ResetForAttempt(window, attempt);
  ResumeCaster();
  return reset;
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
    Sleep(boot_protocol::kCastEveryMs);
  }
}

namespace {

using platform::UpdateOutcome;

// The running update's record. Written by the thread that starts or ends the
// update, read by the main window's close on the user-interface thread.
std::atomic<bool> UpdateEnded{false};                       // its outcome has been recorded
std::atomic<UpdateOutcome> EndedWith{UpdateOutcome::Done};  // valid once UpdateEnded
std::atomic<bool> RadioSuspended{false};                    // the suspend request has been made
std::atomic<platform::Clock::rep> UpdateStartedAt{0};       // platform clock, at the accepted start
// A one-shot run's outcome, once its update has ended.
std::atomic<bool> OneShotEnded{false};

std::chrono::milliseconds SinceStart() {
  const auto started = platform::Clock::time_point(platform::Clock::duration(UpdateStartedAt.load()));
  return std::chrono::duration_cast<std::chrono::milliseconds>(platform::Clock::now() - started);
}

std::atomic<bool> EndEventWritten{false};

void OutcomeText(UpdateOutcome outcome, WCHAR (&text)[kUpdateFailureLength + 32]) {
  if (outcome == UpdateOutcome::Done)
    wsprintfW(text, L"Update done");
  else
    wsprintfW(text, L"Update failed: %s", UpdateFailure[0] != 0 ? UpdateFailure : L"unknown cause");
}

// The final event of the update, once it has ended, and once.
void WriteEndEvent() {
  if (!UpdateEnded.load() || EndEventWritten.exchange(true)) return;
  WCHAR text[kUpdateFailureLength + 32];
  OutcomeText(EndedWith.load(), text);
  const int block = CurrentUpdateStage.load() == UpdateStage::Firmware ? LastUpdateBlock.load() : 0;
  platform::events::End(EndedWith.load(), text, UpdateStageName(CurrentUpdateStage.load()), block, SinceStart());
  MarkOutcome(EndedWith.load() == UpdateOutcome::Done, text);
}

// How the update ended, once: the indicator's final state (a start refused in
// a window keeps today's cleared indicator), for a one-shot run (and an
// interrupted update) the line on standard error, and the final event (for a
// done update, once the notice and the restart request have been made:
// EndWorker or WriteUpdateEndEvent).
void RecordUpdateEnd(HWND window, UpdateOutcome outcome, bool finalState) {
  if (UpdateEnded.exchange(true)) {
    WriteEndEvent();
    return;
  }
  EndedWith = outcome;
  const bool oneShot = platform::CurrentRunOptions().oneShotUpdate;
  WCHAR text[kUpdateFailureLength + 32];
  OutcomeText(outcome, text);
  if (finalState || oneShot)
    FinishUpdateProgress(window, outcome == UpdateOutcome::Done);
  else
    EndUpdateProgress(window);
  if (oneShot || outcome == UpdateOutcome::Interrupted) ReportTaskOutcome(text);
  if (outcome != UpdateOutcome::Done) WriteEndEvent();
}

// A one-shot run ends with its update: the main window closes, and its close
// takes the recorded outcome as the exit status.
void CloseOneShot(HWND window) {
  if (!platform::CurrentRunOptions().oneShotUpdate) return;
  OneShotEnded = true;
  PostMessageW(window, WM_CLOSE, 0, 0);
}

// A start that is refused: the flag given back, the outcome recorded (with a
// final state on the indicator only where the update shows one).
int RefuseStart(HWND window, UpdateOutcome outcome, bool finalState = false) {
  RecordUpdateEnd(window, outcome, finalState);
  UpdateRunning = 0;
  CloseOneShot(window);
  return update_start::kRefused;
}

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
  RecordUpdateEnd(window, done ? UpdateOutcome::Done : UpdateFailureCause.load(), true);
  UpdateRunning = 0;
  CloseOneShot(window);
  return 0;
}

// "COM1:" has gone under the update: no new attempt, no further block.
DWORD StopOnPortGone(HWND window, LPCWSTR where) {
  Trace(L"COM1: went away during %s, update stopped\r\n", where);
  AppendToPane(window, kPortGoneText);
  NoteUpdateFailure(UpdateOutcome::WentAway, L"COM1: went away");
  return EndWorker(window, false);
}

// The module reset of one handshake attempt; false (told on the indicator and
// in the trace, with the cause) when the request failed.
bool ResetForAttempt(HWND window, int attempt) {
  platform::NoteFailure({});
  if (ResetModule(nullptr) == radio_request::kDone) return true;
  // The reset line's own reason where the platform noted one ("no modem lines
  // on /dev/pts/3"), else the radio interface's.
  const std::string cause = platform::LatestFailure();
  WCHAR why[kUpdateFailureLength];
  if (cause.empty())
    wsprintfW(why, L"%s", LastRadioFailure());
  else
    wsprintfW(why, L"%s", platform::FromUtf8(cause).c_str());
  Trace(L"Module reset failed (attempt %d): %s\r\n", attempt, why);
  ShowResetFailure(window, why, attempt);
  NoteUpdateFailure(UpdateOutcome::Reset, L"the module reset failed on every attempt (%s)", why);
  return false;
}

// --attempts: after `made` attempts, none more. The cause is the reset's when
// every attempt's reset failed.
bool AttemptsLeft(int made, bool everyResetFailed) {
  const int limit = platform::CurrentRunOptions().attempts;
  if (limit <= 0 || made < limit) return true;
  if (!everyResetFailed)
    NoteUpdateFailure(UpdateOutcome::Attempts, L"%d handshake attempts without an accepted second loader", made);
  Trace(L"No handshake attempt left after %d\r\n", made);
  return false;
}

}  // namespace

DWORD UpdateWorker(LPVOID parameter) {
  const HWND window = static_cast<HWND>(parameter);

  if (!OpenModuleLink()) {
    Trace(L"Open com port failed!!\r\n");
    Trace(L"%s\r\n", ModuleLinkError);
    LogToPane(window, L"Open Comport fail!!\r\n");
    NoteUpdateFailure(UpdateOutcome::Port, L"%s", ModuleLinkFailure);
    EndSleepBlock();
    RecordUpdateEnd(window, UpdateOutcome::Port, true);
    UpdateRunning = 0;
    CloseOneShot(window);
    return 0;
  }
  Trace(L"Open com port succeed!!\r\n");

  CasterThreadHandle = StartCaster();
  if (CasterThreadHandle == nullptr) {
    Trace(L"Cannot start the 55h caster, error code: 0x%08lX\r\n", GetLastError());
    NoteUpdateFailure(UpdateOutcome::Port, L"cannot start the 55h caster");
    return EndWorker(window, false);
  }

  int handshakeAttempt = 0;
  bool everyResetFailed = true;
  AttemptEnd lastEnd = AttemptEnd::None;
  for (;;) {
    if (!AttemptsLeft(handshakeAttempt, everyResetFailed)) return EndWorker(window, false);
    ShowUpdateStage(window, UpdateStage::Handshake, ++handshakeAttempt, lastEnd);
    Trace(L"!Cast 55h!\r\n");
    Sleep(boot_protocol::kCastBeforeResetMs);
    // A module that was already in its boot ROM has answered the casting before
    // the reset; an 0xA0 of that kind, or one late from the attempt before, is
    // no answer to this reset, and is purged before the reset is requested.
    const bool reset = ResetOnAQuietLine(window, handshakeAttempt);
    everyResetFailed = everyResetFailed && !reset;
    const BootRom bootRom = AwaitBootRom(window);
    if (bootRom == BootRom::Gone) return StopOnPortGone(window, L"the handshake");
    if (bootRom == BootRom::Silent) {
      lastEnd = reset ? AttemptEnd::NoBootRom : AttemptEnd::ResetFailed;
      continue;  // no 0xA0 in time: a new attempt, with a new reset
    }
    everyResetFailed = false;  // the module answered: whatever ends the attempts, it is not the reset

    PauseCaster();
    ClearModuleLink();
    Trace(L" Get A0h, Stop Casting 55h!!! Start to send Bootload1\r\n");
    ShowUpdateStage(window, UpdateStage::FirstLoader);

    if (!UploadLoader1()) {
      if (ModuleLinkGone()) return StopOnPortGone(window, L"the first loader");
      Trace(L" BootLoad1 upload fail!!  Restart sending 55h again!!\r\n");
      lastEnd = AttemptEnd::FirstLoader;
      ClearModuleLink();
      Sleep(boot_protocol::kLoaderRetryPauseMs);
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
      Sleep(boot_protocol::kLoaderRetryPauseMs);
      continue;
    }
    Trace(L"BootLoad2_v2_bin upload succeed!! Prepare to send update program\r\n");
    ClearModuleLink();
    LogToPane(window, L"Bootload2 updated!!\r\n");
    LogToPane(window, L"Wait a moment please...\r\n");
    break;
  }

  ShowUpdateStage(window, UpdateStage::Firmware);
  const bool done = DownloadFirmware(window) == firmware_download::kConfirmed;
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
    return update_start::kRefused;
  }
  UpdateEnded = false;
  EndEventWritten = false;
  RadioSuspended = false;
  UpdateFailure[0] = 0;
  UpdateFailureCause = UpdateOutcome::NoAnswer;
  UpdateStartedAt = platform::Clock::now().time_since_epoch().count();
  ShowUpdateStage(window, UpdateStage::PowerCheck);
  const bool ac = IsAcOnline();
  platform::events::Power(ac);
  if (!ac) {
    LogToPane(window, L"Please plug in AC first and re-try!!\r\n");
    NoteUpdateFailure(UpdateOutcome::NoAc, L"no AC power");
    return RefuseStart(window, UpdateOutcome::NoAc);
  }
  // "COM1:" is checked (without opening it: no modem line moves) before the
  // radio interface is asked anything: a port that cannot be opened would
  // otherwise fail only in the worker, after the hang-up and the suspension,
  // and leave the radio interface suspended for nothing.
  if (!ProbeDevice(L"COM1:")) {
    Trace(L"Open com port failed!!\r\n");
    LogToPane(window, L"Open Comport fail!!\r\n");
    NoteUpdateFailure(UpdateOutcome::Port, L"cannot open COM1: %s", platform::LastDeviceFailure().c_str());
    return RefuseStart(window, UpdateOutcome::Port, true);
  }
  if (HangUpAll(window) == hang_up::kRefused) {
    LogToPane(window, L"Please disconnect GPRS or hangup all call and re-try\r\n");
    NoteUpdateFailure(UpdateOutcome::Radio, L"%s", LastRadioFailure());
    return RefuseStart(window, UpdateOutcome::Radio);
  }
  LogToPane(window, L"Confirming GPRS state to discconect\r\n");
  // From the accepted start to the worker's end, the machine must not sleep.
  BeginSleepBlock(L"Updating the radio module's firmware");
  // A termination asked for meanwhile ends the program before anything more
  // goes to the radio interface or the line: the close is then handled by the
  // window's loop, which reports the update as interrupted.
  if (!platform::SleepUnlessTerminating(5000)) {
    EndSleepBlock();
    return update_start::kRefused;
  }
  RadioSuspended = true;
  if (SuspendRadio(window) != radio_request::kDone && platform::CurrentRunOptions().oneShotUpdate) {
    // A window's update goes on as it always has; a one-shot run does not
    // update a module the radio interface still drives.
    EndSleepBlock();
    NoteUpdateFailure(UpdateOutcome::Radio, L"%s", LastRadioFailure());
    return RefuseStart(window, UpdateOutcome::Radio);
  }
  if (!platform::SleepUnlessTerminating(500)) {
    EndSleepBlock();
    return update_start::kRefused;
  }

  if (UpdateWorkerThread != nullptr) {
    CloseHandle(UpdateWorkerThread);  // an earlier worker, ended: UpdateRunning was clear
    UpdateWorkerThread = nullptr;
  }
  UpdateWorkerThread = CreateThread(nullptr, 0, UpdateWorker, window, 0, nullptr);
  if (UpdateWorkerThread == nullptr) {
    const DWORD error = GetLastError();
    wsprintfW(MessageText, L"Cannot start the update, error code: 0x%08lX\r\n", error);
    LogToPane(window, MessageText);
    EndSleepBlock();
    NoteUpdateFailure(UpdateOutcome::Port, L"cannot start the update, error code: 0x%08lX", error);
    return RefuseStart(window, UpdateOutcome::Port);
  }
  return update_start::kStarted;
}

void NoteUpdateDone(HWND window) { RecordUpdateEnd(window, UpdateOutcome::Done, true); }

void WriteUpdateEndEvent() { WriteEndEvent(); }

void EndOneShotWithoutUpdate(HWND window, platform::UpdateOutcome outcome) {
  RecordUpdateEnd(window, outcome, false);
  CloseOneShot(window);
}

namespace {

// --resume-radio: the end of a one-shot run that suspended the radio interface
// resumes it, whatever the outcome, as IDM_RIL_RESUME would (the pane says how
// it went). Without it the interface stays suspended after a failure, for a
// person who may try again, and after a success until the device restarts.
void GiveRadioBack(HWND window) {
  if (!platform::CurrentRunOptions().resumeRadioAtEnd || !RadioSuspended.exchange(false)) return;
  // Right after the update's last request to the interface (the module's reset).
  const bool resumed = ResumeRadioWhenFree(window) == radio_request::kDone;
  Trace(resumed ? L"Radio interface given back at the end of the run\r\n"
                : L"Radio interface could not be given back at the end of the run\r\n");
}

}  // namespace

int UpdateExitStatusOnClose(HWND window) {
  const bool oneShot = platform::CurrentRunOptions().oneShotUpdate;
  // Outside a one-shot run, an update whose end has been told (its final line
  // and event) is over, though its worker may still be closing the port: the
  // program then ends as it does with no update running, whatever the moment.
  if (!oneShot && UpdateEnded.load()) {
    WriteEndEvent();
    return platform::exit_status::kNormal;
  }
  if (UpdateRunning.load() != 0 || (oneShot && !OneShotEnded.load())) {
    if (!UpdateEnded.load()) {
      // Where it stopped, and what it leaves behind: the module is half
      // updated, and the radio interface stays suspended until asked back.
      const UpdateStage stage = CurrentUpdateStage.load();
      WCHAR where[96];
      if (UpdateRunning.load() == 0)
        wsprintfW(where, L"before the update started");
      else if (stage == UpdateStage::Firmware && LastUpdateBlock.load() > 0)
        wsprintfW(where, L"at the firmware stage, block %d of %d", LastUpdateBlock.load(), kFirmwareBlocks);
      else
        wsprintfW(where, L"at the %s stage", platform::FromUtf8(UpdateStageName(stage)).c_str());
      if (RadioSuspended.load() && platform::CurrentRunOptions().resumeRadioAtEnd)
        NoteUpdateFailure(UpdateOutcome::Interrupted, L"interrupted %s; the radio interface is given back", where);
      else if (RadioSuspended.load())
        NoteUpdateFailure(UpdateOutcome::Interrupted,
                          L"interrupted %s; the radio interface stays suspended until IDM_RIL_RESUME", where);
      else
        NoteUpdateFailure(UpdateOutcome::Interrupted, L"interrupted %s; the radio interface was not suspended", where);
      Trace(L"Update interrupted: %s\r\n", UpdateFailure);
      RecordUpdateEnd(window, UpdateOutcome::Interrupted, true);
    }
    GiveRadioBack(window);
    WriteEndEvent();
    return platform::ExitStatusOf(EndedWith.load());
  }
  if (!oneShot) return platform::exit_status::kNormal;
  GiveRadioBack(window);
  return platform::ExitStatusOf(EndedWith.load());
}

void ResetUpdateRecord() {
  UpdateEnded = false;
  EndEventWritten = false;
  OneShotEnded = false;
  RadioSuspended = false;
  EndedWith = UpdateOutcome::Done;
}
