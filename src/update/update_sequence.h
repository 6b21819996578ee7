// The update sequence: the start check, the update worker and the 0x55 caster.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/exit_status.h"
#include "platform/wintypes.h"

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
// the thread cannot be created.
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
void EndOneShotWithoutUpdate(HWND window, platform::UpdateOutcome outcome);
// The exit status for the main window's close: an update that runs (or a
// one-shot run whose update has not ended) is interrupted here, with its
// final state, event and line, and gives 28; a one-shot run gives its
// update's outcome; otherwise 0.
int UpdateExitStatusOnClose(HWND window);
// Forgets the last update's outcome (tests that run the program several times).
void ResetUpdateRecord();

// Pane text when a start is requested while an update runs.
inline constexpr const wchar_t* kUpdateAlreadyRunningText = L"Update already running, request ignored\r\n";

// 1 from an accepted start request until the worker has closed the link and
// ended the caster.
extern std::atomic<std::int32_t> UpdateRunning;
// The worker of the latest accepted start (null before the first); a later start
// releases it. Lets a waiter (a test, a shutdown) wait for the worker's end.
extern HANDLE UpdateWorkerThread;
// The caster of the running worker; used only by the worker.
extern HANDLE CasterThreadHandle;
