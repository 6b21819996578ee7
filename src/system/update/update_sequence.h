// The update sequence: the start check, the update worker and the 0x55 caster,
// as the program knows them; each is an entry point into the update session
// (update_session.h), which owns the state and runs the phases.
#pragma once

#include "platform/wintypes.h"
#include "update/update_outcome.h"

// update_start::kStarted when the update worker has been started, kRefused
// when the start was refused (no AC power, hang-up refused, an update already
// running, a termination asked for, no thread).
int StartUpdate(HWND window);
namespace update_start {
inline constexpr int kStarted = 1;
inline constexpr int kRefused = 0;
}  // namespace update_start
// Body of the worker thread; the parameter is the main window. Ends by itself.
DWORD UpdateWorker(LPVOID window);
// Body of the caster thread: 0x55 every 10 ms while not paused; ends when the
// worker stops it.
DWORD CasterThread(LPVOID unused);

// Opens the gate and starts the caster thread, which sends at once; null when
// the thread cannot be created. The caller owns the handle (the worker's own
// caster is the session's, ended by the worker).
HANDLE StartCaster();
// Pause and resume of the caster. After PauseCaster returns no 0x55 is written
// until ResumeCaster (a write in progress has finished by then). StopCaster makes
// the caster end without writing again.
void PauseCaster();
void ResumeCaster();
void StopCaster();

// The module accepted the firmware: the update's outcome is done, whatever
// follows (the notice, the restart).
void NoteUpdateDone(HWND window);
// The final event of an update noted done, written just before the device's
// restart (which may end the program); the worker's end writes it otherwise.
void WriteUpdateEndEvent();
// A one-shot run that never started its update (no AC within --wait-ac): the
// outcome recorded and shown, the main window closed.
void EndOneShotWithoutUpdate(HWND window, UpdateOutcome outcome);
// The exit status for the main window's close: an update that runs (or a
// one-shot run whose update has not ended) is interrupted here, with its
// final state, event and line, and gives 28; a one-shot run gives its
// update's outcome; otherwise 0.
int UpdateExitStatusOnClose(HWND window);
// Forgets the last update's outcome (tests that run the program several times).
void ResetUpdateRecord();

// Pane text when a start is requested while an update runs.
inline constexpr const wchar_t* kUpdateAlreadyRunningText = L"Update already running, request ignored\r\n";

// The update's state (the one-update flag, the worker's and the caster's
// handles, the outcome record) is the update session's (update_session.h).
