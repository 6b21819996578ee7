// The update sequence's entry points: the functions the program and its tests
// know the update by, each a call into the update session (update_session.cpp),
// where the sequence itself is described.
#include "update/update_sequence.h"

#include "update/module_link.h"
#include "update/update_session.h"

int StartUpdate(HWND window) { return TheUpdate().Start(window); }

DWORD UpdateWorker(LPVOID window) { return TheUpdate().RunWorker(static_cast<HWND>(window)); }

DWORD CasterThread(LPVOID) { return TheUpdate().TheCaster().Run(CurrentModuleLink().port->portHandle); }

HANDLE StartCaster() {
  Caster& caster = TheUpdate().TheCaster();
  caster.Start();
  return caster.Disown();
}

void PauseCaster() { TheUpdate().TheCaster().Pause(); }
void ResumeCaster() { TheUpdate().TheCaster().Resume(); }
void StopCaster() { TheUpdate().TheCaster().Stop(); }

void NoteUpdateDone(HWND window) { TheUpdate().NoteDone(window); }

void WriteUpdateEndEvent() { TheUpdate().WriteEndEvent(); }

void EndOneShotWithoutUpdate(HWND window, UpdateOutcome outcome) {
  TheUpdate().EndOneShotWithoutUpdate(window, outcome);
}

int UpdateExitStatusOnClose(HWND window) { return TheUpdate().ExitStatusOnClose(window); }

void ResetUpdateRecord() { TheUpdate().ResetRecord(); }
