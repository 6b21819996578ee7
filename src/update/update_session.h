// The update session: one object that owns an update's state from the start
// request to the worker's end (the module link, the caster, the one-update
// flag, the worker, the attempts, the outcome record) and runs its phases
// (update_phases.h). There is one session per program, TheUpdate(); the
// functions the update is known by (StartUpdate, UpdateWorker, PauseCaster,
// ...) are thin entry points into it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/failure.h"
#include "platform/exit_status.h"
#include "platform/threads.h"
#include "platform/wintypes.h"
#include "update/module_link.h"
#include "update/update_outcome.h"
#include "update/update_phases.h"
#include "update/update_progress.h"

// The 0x55 caster: a thread that sends kCast every 10 ms while its gate is
// open. The gate's mutex is held across each write, so Pause returns only
// when no write is in flight, and no 0x55 is written until Resume. Nothing
// suspends a thread from outside.
class Caster {
 public:
  // Opens the gate and starts the thread, which sends at once; null when the
  // thread cannot be created.
  HANDLE Start();
  void Pause();
  void Resume();
  // Makes the thread end without writing again.
  void Stop();
  // Stop, then waits for the thread and releases it (a caster never started: nothing).
  void End();
  // Hands the running thread's handle to the caller, who ends and releases it.
  HANDLE Disown();
  bool Started() const { return thread_ != nullptr; }
  // The thread's body: writes to `port` until stopped.
  DWORD Run(HANDLE port);

 private:
  std::mutex gate_;
  std::condition_variable gateChanged_;
  bool paused_ = false;   // guarded by gate_
  bool stopped_ = false;  // guarded by gate_
  HANDLE thread_ = nullptr;
};

// What a phase on the worker leaves the update to do.
enum class PhaseEnd {
  Next,      // the next phase runs
  Again,     // a new handshake attempt (a silent boot ROM, a failed loader)
  Failed,    // the update ends failed; the cause has been noted
  PortGone,  // "COM1:" went away: the update stops at once
  Done,      // the update ends done (the last phase)
};

class UpdateSession {
 public:
  // The power and radio phase, on the user-interface thread: the body of
  // StartUpdate, which starts the worker at its end.
  int Start(HWND window);
  // The worker's body: the link and the caster, then the worker's phases.
  DWORD RunWorker(HWND window);

  // The worker's phases (each also run by the entry point of its name).
  PhaseEnd Handshake(HWND window);
  PhaseEnd Loaders(HWND window);
  PhaseEnd Firmware(HWND window);
  PhaseEnd Completion(HWND window);

  // One update at a time: taken by a start request, given back by a refusal
  // or by the worker's end.
  bool TakeRunning() { return running_.exchange(1) == 0; }
  void GiveBackRunning() { running_ = 0; }
  bool Running() const { return running_.load() != 0; }
  // The worker of the latest accepted start (null before the first); a later
  // start releases it. Lets a waiter (a test, a shutdown) wait for its end.
  HANDLE WorkerThread() const { return worker_; }
  // Releases an ended worker's handle.
  void ReleaseWorker();

  ModuleLinkState& Link() { return link_; }
  Caster& TheCaster() { return caster_; }

  // Where the running update is: its step, and the last firmware block
  // through (0 before the first). Read by the interrupted update's report,
  // from another thread than the worker's.
  void NoteStage(UpdateStage stage);
  void NoteBlock(int block) { lastBlock_ = block; }
  UpdateStage Stage() const { return stage_.load(); }
  int LastBlock() const { return lastBlock_.load(); }

  // Why the running update failed (the failing stage notes it with its cause,
  // NoteUpdateFailure), and the final line's text: "Update done", or "Update
  // failed: " and the failure's words. Read from any thread.
  void NoteFailure(UpdateOutcome cause, Failure failure);
  std::wstring FailureText() const;
  UpdateOutcome FailureCause() const;
  std::wstring OutcomeText(bool done) const;

  // The outcome record (see update_sequence.h for what each entry point does).
  // The module accepted the firmware: the end and its event now, when the
  // verdict came (the notice's time is no part of the update's); the final
  // state and line once the notice is answered (ShowDone), so that a done
  // run's last line on standard error is "Update done".
  void NoteDone(HWND window);
  void ShowDone(HWND window);
  void WriteEndEvent();
  void EndOneShotWithoutUpdate(HWND window, UpdateOutcome outcome);
  int ExitStatusOnClose(HWND window);
  // Forgets the last update's outcome (tests that run the program several times).
  void ResetRecord();

 private:
  struct WorkerPhase {
    UpdatePhase phase;
    PhaseEnd (UpdateSession::*run)(HWND window);
  };
  static const WorkerPhase kWorkerPhases[];

  enum class BootRom { Answered, Silent, Gone };
  BootRom AwaitBootRom(HWND window);
  bool ResetOnAQuietLine(HWND window, int attempt);
  bool ResetForAttempt(HWND window, int attempt);
  bool AttemptsLeft(int made, bool everyResetFailed);
  // "COM1:" went away during `where` ("the handshake", "the first loader" ...).
  PhaseEnd GoneDuring(LPCWSTR where) {
    goneDuring_ = where;
    return PhaseEnd::PortGone;
  }

  void RecordEnd(HWND window, UpdateOutcome outcome, bool finalState);
  void CloseOneShot(HWND window);
  int RefuseStart(HWND window, UpdateOutcome outcome, bool finalState = false);
  DWORD EndWorker(HWND window, bool done);
  DWORD StopOnPortGone(HWND window, LPCWSTR where);
  void GiveRadioBack(HWND window);
  std::chrono::milliseconds SinceStart() const;

  ModuleLinkState link_;
  Caster caster_;
  std::atomic<std::int32_t> running_{0};
  HANDLE worker_ = nullptr;

  // The handshake's attempts, from the worker's start.
  int attempt_ = 0;
  bool everyResetFailed_ = true;
  AttemptEnd lastEnd_ = AttemptEnd::None;
  LPCWSTR goneDuring_ = L"the update";

  mutable std::mutex failureMutex_;
  Failure failure_;                                       // guarded by failureMutex_
  UpdateOutcome failureCause_ = UpdateOutcome::NoAnswer;  // guarded by failureMutex_

  std::atomic<UpdateStage> stage_{UpdateStage::PowerCheck};
  std::atomic<int> lastBlock_{0};

  // The running update's record. Written by the thread that starts or ends
  // the update, read by the main window's close on the user-interface thread.
  std::atomic<bool> ended_{false};                             // its outcome has been recorded
  std::atomic<UpdateOutcome> endedWith_{UpdateOutcome::Done};  // valid once ended_
  std::atomic<bool> endEventWritten_{false};
  std::atomic<bool> radioSuspended_{false};         // the suspend request has been made
  std::atomic<platform::Clock::rep> startedAt_{0};  // platform clock, at the accepted start
  std::atomic<bool> oneShotEnded_{false};           // a one-shot run's update has ended
};

// The program's one update session.
UpdateSession& TheUpdate();
