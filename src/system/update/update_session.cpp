// The update session: the update's phases over one object's state.
//
// StartUpdate, on the user-interface thread, is the power and radio phase: AC
// power, "COM1:" checked, hang-up, 5 s, suspend the radio interface, 0.5 s,
// start the worker. The worker opens the link, starts the caster (0x55 every
// 10 ms) and runs its phases in the order of kWorkerPhases: handshake attempts
// (1 s of 0x55, a module reset, the wait for the boot ROM's 0xA0), then the
// caster pauses and the loaders go up; a failed loader resumes the caster and
// starts a new attempt, without limit. The firmware stage runs once, and the
// completion after its accepted verdict; then the link is closed and the
// caster ended.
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
// One update at a time: the running flag is taken by a start request and given
// back by a refusal or by the worker's end, so the link and the caster exist
// once.
//
// "COM1:" going away (an unplugged adapter) ends the update wherever it happens:
// no new attempt, no further block; the pane says so and the worker ends. Every
// other failure takes its phase's own path. The task progress indicator shows
// each step, each failed attempt, and at the end how the update ended.
//
// Every update ends once with an outcome (update_outcome.h): done, the
// cause of its failure, or "interrupted" when the main window closes while it
// runs. RecordEnd shows it (the final state, the final event, the line on
// standard error of a one-shot run) and keeps it; the main window's close asks
// for the exit status (ExitStatusOnClose). A one-shot run (--update) closes the
// main window once its update has ended; --attempts bounds the handshake
// attempts.
#include "update/update_session.h"

#include <memory>

#include "common/pane.h"
#include "common/trace.h"
#include "device/radio_control.h"
#include "platform/errors.h"
#include "platform/failure_note.h"
#include "platform/file.h"
#include "platform/images.h"
#include "platform/power.h"
#include "platform/progress.h"
#include "platform/run.h"
#include "platform/sleep_block.h"
#include "platform/threads.h"
#include "platform/ui.h"
#include "platform/wide_utf8.h"
#include "update/boot_protocol.h"
#include "update/firmware_download.h"
#include "update/loader_upload.h"
#include "update/module_identity.h"
#include "update/update_events.h"
#include "update/update_journal.h"
#include "update/update_landmarks.h"
#include "update/update_sequence.h"

// Never destroyed: a process that ends through exit() (a toolkit that gives
// up, a return from main) must not destroy the condition variables the
// caster and the link's watchdog wait on under them, which would hang the end
// for good.
UpdateSession& TheUpdate() {
  static UpdateSession& session = *std::make_unique<UpdateSession>().release();
  return session;
}

ModuleLinkState& CurrentModuleLink() { return TheUpdate().Link(); }

// ---- The caster -------------------------------------------------------------

HANDLE Caster::Start() {
  {
    std::lock_guard lock(gate_);
    paused_ = false;
    stopped_ = false;
  }
  thread_ = CreateThread(nullptr, 0, CasterThread, nullptr, 0, nullptr);
  return thread_;
}

HANDLE Caster::Disown() {
  const HANDLE thread = thread_;
  thread_ = nullptr;
  return thread;
}

void Caster::Pause() {
  std::lock_guard lock(gate_);
  paused_ = true;
}

void Caster::Resume() {
  {
    std::lock_guard lock(gate_);
    paused_ = false;
  }
  gateChanged_.notify_all();
}

void Caster::Stop() {
  {
    std::lock_guard lock(gate_);
    stopped_ = true;
  }
  gateChanged_.notify_all();
}

void Caster::End() {
  if (thread_ == nullptr) return;
  Stop();
  WaitForSingleObject(thread_, INFINITE);
  DWORD exitCode = 0;
  GetExitCodeThread(thread_, &exitCode);
  CloseHandle(thread_);
  thread_ = nullptr;
}

DWORD Caster::Run(HANDLE port) {
  const BYTE cast = boot_protocol::kCast;
  for (;;) {
    {
      std::unique_lock lock(gate_);
      gateChanged_.wait(lock, [this] { return !paused_ || stopped_; });
      if (stopped_) return 0;
      DWORD written = 0;
      WriteFile(port, &cast, 1, &written, nullptr);
    }
    Sleep(boot_protocol::kCastEveryMs);
  }
}

// ---- The worker's phases ----------------------------------------------------

// The phases the worker runs, in order. A phase that ends Again goes back to
// the handshake; one that ends PortGone has said where (goneDuring_).
const UpdateSession::WorkerPhase UpdateSession::kWorkerPhases[] = {
    {UpdatePhase::Handshake, &UpdateSession::Handshake},
    {UpdatePhase::Loaders, &UpdateSession::Loaders},
    {UpdatePhase::Firmware, &UpdateSession::Firmware},
    {UpdatePhase::Completion, &UpdateSession::Completion},
};

namespace {

// Between two wake-ups of the 0xA0 wait by a line event: a port that reports
// line events again and again must not make the handshake spin.
constexpr DWORD kLineEventPauseMs = 10;

// The pane text when "COM1:" goes away under the update (the bridge's form).
constexpr LPCWSTR kPortGoneText = L"COM1: went away, update stopped\r\n";

}  // namespace

// The wait for 0xA0 of one handshake attempt. A break or line error ends one
// wait, not the attempt.
UpdateSession::BootRom UpdateSession::AwaitBootRom(HWND window) {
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

// The module reset of an attempt, on a quiet line (see the top of the file);
// false when the reset request failed.
bool UpdateSession::ResetOnAQuietLine(HWND window, int attempt) {
  caster_.Pause();
  Sleep(boot_protocol::kResetDrainMs);
  ClearModuleLink();
  const bool reset = ResetForAttempt(window, attempt);
  caster_.Resume();
  return reset;
}

// The module reset of one handshake attempt; false (told on the indicator and
// in the trace, with the cause) when the request failed.
bool UpdateSession::ResetForAttempt(HWND window, int attempt) {
  platform::NoteFailure({});
  if (ResetModule(nullptr) == radio_request::kDone) return true;
  // The reset line's own reason where the platform noted one ("no modem lines
  // on /dev/pts/3"), else the radio interface's.
  const std::string cause = platform::LatestFailure();
  const std::wstring why = cause.empty() ? LastRadioFailure() : platform::FromUtf8(cause);
  Trace(L"Module reset failed (attempt %d): %s\r\n", attempt, why.c_str());
  ShowResetFailure(window, why.c_str(), attempt);
  NoteUpdateFailure(UpdateOutcome::Reset,
                    Failure::Format(L"the module reset failed on every attempt (%s)", why.c_str()));
  return false;
}

// --attempts: after `made` attempts, none more. The cause is the reset's when
// every attempt's reset failed.
bool UpdateSession::AttemptsLeft(int made, bool everyResetFailed) {
  const int limit = platform::CurrentRunOptions().attempts;
  if (limit <= 0 || made < limit) return true;
  if (!everyResetFailed)
    NoteUpdateFailure(UpdateOutcome::Attempts, L"%d handshake attempts without an accepted second loader", made);
  Trace(L"No handshake attempt left after %d\r\n", made);
  return false;
}

PhaseEnd UpdateSession::Handshake(HWND window) {
  if (!AttemptsLeft(attempt_, everyResetFailed_)) return PhaseEnd::Failed;
  ShowUpdateStage(window, UpdateStage::Handshake, ++attempt_, lastEnd_);
  Trace(L"!Cast 55h!\r\n");
  Sleep(boot_protocol::kCastBeforeResetMs);
  // A module that was already in its boot ROM has answered the casting before
  // the reset; an 0xA0 of that kind, or one late from the attempt before, is
  // no answer to this reset, and is purged before the reset is requested.
  const bool reset = ResetOnAQuietLine(window, attempt_);
  everyResetFailed_ = everyResetFailed_ && !reset;
  const BootRom bootRom = AwaitBootRom(window);
  if (bootRom == BootRom::Gone) return GoneDuring(L"the handshake");
  if (bootRom == BootRom::Silent) {
    lastEnd_ = reset ? AttemptEnd::NoBootRom : AttemptEnd::ResetFailed;
    return PhaseEnd::Again;  // no 0xA0 in time: a new attempt, with a new reset
  }
  everyResetFailed_ = false;  // the module answered: whatever ends the attempts, it is not the reset

  caster_.Pause();
  ClearModuleLink();
  Trace(L" Get A0h, Stop Casting 55h!!! Start to send Bootload1\r\n");
  return PhaseEnd::Next;
}

PhaseEnd UpdateSession::Loaders(HWND window) {
  ShowUpdateStage(window, UpdateStage::FirstLoader);
  if (!UploadLoader1()) {
    if (ModuleLinkGone()) return GoneDuring(L"the first loader");
    Trace(L" BootLoad1 upload fail!!  Restart sending 55h again!!\r\n");
    lastEnd_ = AttemptEnd::FirstLoader;
    ClearModuleLink();
    Sleep(boot_protocol::kLoaderRetryPauseMs);
    caster_.Resume();
    return PhaseEnd::Again;
  }
  Trace(L"BootLoad1 upload succeed!!  Prepare to send Bootload2\r\n");
  ClearModuleLink();
  LogToPane(window, L"Bootload1 updated!!\r\n");
  ShowUpdateStage(window, UpdateStage::SecondLoader);

  if (!UploadLoader2()) {
    if (ModuleLinkGone()) return GoneDuring(L"the second loader");
    Trace(L"BootLoad2_v2_bin upload fail!!  Restart sending 55h again!!\r\n");
    lastEnd_ = AttemptEnd::SecondLoader;
    ClearModuleLink();
    caster_.Resume();
    Sleep(boot_protocol::kLoaderRetryPauseMs);
    return PhaseEnd::Again;
  }
  Trace(L"BootLoad2_v2_bin upload succeed!! Prepare to send update program\r\n");
  ClearModuleLink();
  LogToPane(window, L"Bootload2 updated!!\r\n");
  LogToPane(window, L"Wait a moment please...\r\n");
  return PhaseEnd::Next;
}

PhaseEnd UpdateSession::Firmware(HWND window) {
  ShowUpdateStage(window, UpdateStage::Firmware);
  // Written down before the first block: from here on the module's flash is
  // being written, and a cut must be found at the next start.
  JournalFirmwareStart();
  if (SendFirmware(window) == firmware_download::kConfirmed) return PhaseEnd::Next;
  if (ModuleLinkGone()) return GoneDuring(L"the firmware download");
  Trace(L" Write to flash  fail!!  !!\r\n");
  return PhaseEnd::Failed;
}

// The module accepted the firmware: the update is done from here on, whatever
// the notice and the restart meet.
PhaseEnd UpdateSession::Completion(HWND window) {
  Trace(L"Firmware Updated....Done");
  LogToPane(window, L"\r\nFirmware Updated....Done\r\n");
  // With the module's identity read, the update is done only once the
  // restarted module reports the new revision; otherwise from here on,
  // whatever the notice and the restart meet.
  const bool verify = platform::CurrentRunOptions().identifyAt;
  if (!verify) NoteDone(window);
  // From now on the keep-awake tick no longer pulls the main window in front of
  // the notice below.
  KeepForeground = 0;
  Sleep(200);
  MessageBoxW(nullptr, L"Reboot device/Reset module !", L"Successful", MB_OK);
  if (!verify) ShowDone(window);
  HardwareResetModule(nullptr);
  if (verify) {
    // Not restarted on a failure: the module is not what the update meant.
    if (!RevisionTakenAfterRestart()) return PhaseEnd::Failed;
    NoteDone(window);
    ShowDone(window);
  }
  // --resume-radio holds for this end too: the device restart below may end
  // the program at once (a simulated one does), before any close.
  GiveRadioBack(nullptr);
  WriteEndEvent();
  SetSystemPowerState(nullptr, POWER_STATE_RESET, 0);
  return PhaseEnd::Done;
}

DWORD UpdateSession::RunWorker(HWND window) {
  if (!OpenModuleLink()) {
    Trace(L"Open com port failed!!\r\n");
    Trace(L"%s\r\n", link_.error.c_str());
    LogToPane(window, L"Open Comport fail!!\r\n");
    NoteUpdateFailure(UpdateOutcome::Port, link_.failure);
    EndSleepBlock();
    RecordEnd(window, UpdateOutcome::Port, true);
    running_ = 0;
    CloseOneShot(window);
    return 0;
  }
  Trace(L"Open com port succeed!!\r\n");
  // Which module and which firmware, asked (when the settings say so) while
  // the line is still quiet: before the first 0x55.
  IdentifyBeforeUpdate();

  if (caster_.Start() == nullptr) {
    Trace(L"Cannot start the 55h caster, error code: 0x%08lX\r\n", GetLastError());
    NoteUpdateFailure(UpdateOutcome::Port, L"cannot start the 55h caster");
    return EndWorker(window, false);
  }

  attempt_ = 0;
  everyResetFailed_ = true;
  lastEnd_ = AttemptEnd::None;
  constexpr std::size_t kPhases = std::size(kWorkerPhases);
  for (std::size_t next = 0; next < kPhases;) {
    // The row first, then the call: GCC's bounds check reads the call's
    // object as the index when both are in one expression.
    const WorkerPhase& phase = kWorkerPhases[next];
    switch ((this->*phase.run)(window)) {
      case PhaseEnd::Next: ++next; break;
      case PhaseEnd::Again: next = 0; break;
      case PhaseEnd::Failed: return EndWorker(window, false);
      case PhaseEnd::PortGone: return StopOnPortGone(window, goneDuring_);
      case PhaseEnd::Done: Trace(L" Upgrade succeed!! \r\n"); return EndWorker(window, true);
    }
  }
  return EndWorker(window, false);
}

// ---- The power and radio phase: the start -----------------------------------

int UpdateSession::Start(HWND window) {
  // Images that must never reach a module (the generated stand-ins, unless the
  // settings say [images] stand_ins = true) stop the start before anything
  // goes to the radio interface or the line.
  if (const std::string refusal = platform::ImagesRefusal(); !refusal.empty()) {
    const std::wstring text = L"Update failed: " + platform::FromUtf8(refusal) + L"\r\n";
    Trace(L"%s", text.c_str());
    AppendToPane(window, text.c_str());
    return update_start::kRefused;
  }
  if (!TakeRunning()) {
    // The running update keeps its link, its caster and its worker.
    LogToPane(window, kUpdateAlreadyRunningText);
    return update_start::kRefused;
  }
  ended_ = false;
  endEventWritten_ = false;
  radioSuspended_ = false;
  NoteFailure(UpdateOutcome::NoAnswer, Failure());
  startedAt_ = platform::Clock::now().time_since_epoch().count();
  ShowUpdateStage(window, UpdateStage::PowerCheck);
  const bool ac = IsAcOnline();
  update_events::Power(ac);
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
    NoteUpdateFailure(UpdateOutcome::Port, Failure(platform::LastDeviceFailure()).Prefix(L"cannot open COM1: "));
    return RefuseStart(window, UpdateOutcome::Port, true);
  }
  if (HangUpAll(window) == hang_up::kRefused) {
    LogToPane(window, L"Please disconnect GPRS or hangup all call and re-try\r\n");
    NoteUpdateFailure(UpdateOutcome::Radio, Failure(LastRadioFailure()));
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
  radioSuspended_ = true;
  if (SuspendRadio(window) != radio_request::kDone && platform::CurrentRunOptions().oneShotUpdate) {
    // A window's update goes on as it always has; a one-shot run does not
    // update a module the radio interface still drives.
    EndSleepBlock();
    NoteUpdateFailure(UpdateOutcome::Radio, Failure(LastRadioFailure()));
    return RefuseStart(window, UpdateOutcome::Radio);
  }
  if (!platform::SleepUnlessTerminating(500)) {
    EndSleepBlock();
    return update_start::kRefused;
  }

  ReleaseWorker();  // an earlier worker, ended: the running flag was clear
  worker_ = CreateThread(nullptr, 0, UpdateWorker, window, 0, nullptr);
  if (worker_ == nullptr) {
    const DWORD error = GetLastError();
    wsprintfW(MessageText, L"Cannot start the update, error code: 0x%08lX\r\n", error);
    LogToPane(window, MessageText);
    EndSleepBlock();
    NoteUpdateFailure(UpdateOutcome::Port, L"cannot start the update, error code: 0x%08lX", error);
    return RefuseStart(window, UpdateOutcome::Port);
  }
  return update_start::kStarted;
}

void UpdateSession::ReleaseWorker() {
  if (worker_ == nullptr) return;
  CloseHandle(worker_);
  worker_ = nullptr;
}

void UpdateSession::NoteStage(UpdateStage stage) {
  stage_ = stage;
  if (stage == UpdateStage::PowerCheck) lastBlock_ = 0;
}

// ---- The outcome record -----------------------------------------------------

std::chrono::milliseconds UpdateSession::SinceStart() const {
  const auto started = platform::Clock::time_point(platform::Clock::duration(startedAt_.load()));
  return std::chrono::duration_cast<std::chrono::milliseconds>(platform::Clock::now() - started);
}

// The final event of the update, once it has ended, and once.
void UpdateSession::NoteFailure(UpdateOutcome cause, Failure failure) {
  std::lock_guard lock(failureMutex_);
  failure_ = std::move(failure);
  failureCause_ = cause;
}

std::wstring UpdateSession::FailureText() const {
  std::lock_guard lock(failureMutex_);
  return failure_.Text();
}

UpdateOutcome UpdateSession::FailureCause() const {
  std::lock_guard lock(failureMutex_);
  return failureCause_;
}

std::wstring UpdateSession::OutcomeText(bool done) const {
  if (done) return L"Update done";
  const std::wstring why = FailureText();
  return L"Update failed: " + (why.empty() ? std::wstring(L"unknown cause") : why);
}

void UpdateSession::WriteEndEvent() {
  if (!ended_.load() || endEventWritten_.exchange(true)) return;
  const std::wstring text = OutcomeText(endedWith_.load() == UpdateOutcome::Done);
  const int block = stage_.load() == UpdateStage::Firmware ? lastBlock_.load() : 0;
  update_events::End(endedWith_.load(), text, UpdateStageName(stage_.load()), block, SinceStart());
  MarkOutcome(endedWith_.load() == UpdateOutcome::Done, text);
}

void UpdateSession::NoteDone(HWND) {
  if (ended_.exchange(true)) return;
  endedWith_ = UpdateOutcome::Done;
  const std::wstring text = OutcomeText(true);
  const int block = stage_.load() == UpdateStage::Firmware ? lastBlock_.load() : 0;
  JournalEnd(UpdateOutcome::Done, text, UpdateStageName(stage_.load()), block, SinceStart());
  WriteEndEvent();
}

void UpdateSession::ShowDone(HWND window) {
  const std::wstring text = OutcomeText(true);
  FinishUpdateProgress(window, true);
  if (platform::CurrentRunOptions().oneShotUpdate) ReportTaskOutcome(text.c_str());
}

// How the update ended, once: the indicator's final state (a start refused in
// a window keeps today's cleared indicator), for a one-shot run (and an
// interrupted update) the line on standard error, and the final event. A done
// update comes through NoteDone and ShowDone instead.
void UpdateSession::RecordEnd(HWND window, UpdateOutcome outcome, bool finalState) {
  if (ended_.exchange(true)) {
    WriteEndEvent();
    return;
  }
  endedWith_ = outcome;
  const bool oneShot = platform::CurrentRunOptions().oneShotUpdate;
  const std::wstring text = OutcomeText(outcome == UpdateOutcome::Done);
  if (finalState || oneShot)
    FinishUpdateProgress(window, outcome == UpdateOutcome::Done);
  else
    EndUpdateProgress(window);
  if (oneShot || outcome == UpdateOutcome::Interrupted) ReportTaskOutcome(text.c_str());
  const int block = stage_.load() == UpdateStage::Firmware ? lastBlock_.load() : 0;
  JournalEnd(outcome, text, UpdateStageName(stage_.load()), block, SinceStart());
  if (outcome != UpdateOutcome::Done) WriteEndEvent();
}

// A one-shot run ends with its update: the main window closes, and its close
// takes the recorded outcome as the exit status.
void UpdateSession::CloseOneShot(HWND window) {
  if (!platform::CurrentRunOptions().oneShotUpdate) return;
  oneShotEnded_ = true;
  PostMessageW(window, WM_CLOSE, 0, 0);
}

// A start that is refused: the flag given back, the outcome recorded (with a
// final state on the indicator only where the update shows one).
int UpdateSession::RefuseStart(HWND window, UpdateOutcome outcome, bool finalState) {
  RecordEnd(window, outcome, finalState);
  running_ = 0;
  CloseOneShot(window);
  return update_start::kRefused;
}

// The worker's end, whatever the outcome: the link closed, the caster ended,
// the final state shown, the update flag given back.
DWORD UpdateSession::EndWorker(HWND window, bool done) {
  // The caster goes first: paused since the last 0xA0, or still casting into a
  // port that has gone, it ends without writing again and so never meets the
  // closed handle.
  const bool casterStarted = caster_.Started();
  caster_.End();
  CloseModuleLink();
  Trace(L" Communication Port Closed!!\r\n");
  if (casterStarted) Trace(L" Communication Port Closed!!\r\n");
  EndSleepBlock();
  RecordEnd(window, done ? UpdateOutcome::Done : FailureCause(), true);
  running_ = 0;
  CloseOneShot(window);
  return 0;
}

// "COM1:" has gone under the update: no new attempt, no further block.
DWORD UpdateSession::StopOnPortGone(HWND window, LPCWSTR where) {
  Trace(L"COM1: went away during %s, update stopped\r\n", where);
  AppendOwnLineToPane(window, kPortGoneText);
  // A port over the network notes why its server ended the connection.
  if (const std::string why = platform::LatestFailure(); !why.empty())
    NoteUpdateFailure(UpdateOutcome::WentAway, L"COM1: went away (%s)", platform::FromUtf8(why).c_str());
  else
    NoteUpdateFailure(UpdateOutcome::WentAway, L"COM1: went away");
  return EndWorker(window, false);
}

void UpdateSession::EndOneShotWithoutUpdate(HWND window, UpdateOutcome outcome) {
  RecordEnd(window, outcome, false);
  CloseOneShot(window);
}

// --resume-radio: the end of a one-shot run that suspended the radio interface
// resumes it, whatever the outcome, as IDM_RIL_RESUME would (the pane says how
// it went). Without it the interface stays suspended after a failure, for a
// person who may try again, and after a success until the device restarts.
void UpdateSession::GiveRadioBack(HWND window) {
  if (!platform::CurrentRunOptions().resumeRadioAtEnd || !radioSuspended_.exchange(false)) return;
  // Right after the update's last request to the interface (the module's reset).
  const bool resumed = ResumeRadioWhenFree(window) == radio_request::kDone;
  Trace(resumed ? L"Radio interface given back at the end of the run\r\n"
                : L"Radio interface could not be given back at the end of the run\r\n");
}

int UpdateSession::ExitStatusOnClose(HWND window) {
  const bool oneShot = platform::CurrentRunOptions().oneShotUpdate;
  // Outside a one-shot run, an update whose end has been told (its final line
  // and event) is over, though its worker may still be closing the port: the
  // program then ends as it does with no update running, whatever the moment.
  if (!oneShot && ended_.load()) {
    WriteEndEvent();
    return platform::exit_status::kNormal;
  }
  if (Running() || (oneShot && !oneShotEnded_.load())) {
    if (!ended_.load()) {
      // Where it stopped, and what it leaves behind: the module is half
      // updated, and the radio interface stays suspended until asked back.
      const UpdateStage stage = stage_.load();
      WCHAR where[96];
      if (!Running())
        wsprintfW(where, L"before the update started");
      else if (stage == UpdateStage::Firmware && lastBlock_.load() > 0)
        wsprintfW(where, L"at the firmware stage, block %d of %d", lastBlock_.load(), kFirmwareBlocks);
      else
        wsprintfW(where, L"at the %s stage", platform::FromUtf8(UpdateStageName(stage)).c_str());
      // What closed the program when it was not its user: the display gone,
      // a close sent from another process.
      const std::wstring reason = platform::CloseReason();
      const std::wstring why = reason.empty() ? std::wstring() : L"; " + reason;
      if (radioSuspended_.load() && platform::CurrentRunOptions().resumeRadioAtEnd)
        NoteUpdateFailure(UpdateOutcome::Interrupted, L"interrupted %s; the radio interface is given back%s", where,
                          why.c_str());
      else if (radioSuspended_.load())
        NoteUpdateFailure(UpdateOutcome::Interrupted,
                          L"interrupted %s; the radio interface stays suspended until IDM_RIL_RESUME%s", where,
                          why.c_str());
      else
        NoteUpdateFailure(UpdateOutcome::Interrupted, L"interrupted %s; the radio interface was not suspended%s", where,
                          why.c_str());
      Trace(L"Update interrupted: %s\r\n", FailureText().c_str());
      RecordEnd(window, UpdateOutcome::Interrupted, true);
    }
    GiveRadioBack(window);
    WriteEndEvent();
    return ExitStatusOf(endedWith_.load());
  }
  if (!oneShot) return platform::exit_status::kNormal;
  GiveRadioBack(window);
  return ExitStatusOf(endedWith_.load());
}

void UpdateSession::ResetRecord() {
  ended_ = false;
  endEventWritten_ = false;
  oneShotEnded_ = false;
  radioSuspended_ = false;
  endedWith_ = UpdateOutcome::Done;
}
