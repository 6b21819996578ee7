// The update's phases and the progress steps each shows, declared in one
// place: the order the phases run in, the indicator's and the event stream's
// words for each step, and which phase a step belongs to.
//
// A phase is a part of the update with one job and one way of ending (the
// session object, update_session.h, runs them); a step is what the progress
// indicator and the event stream show while it runs. The power and radio
// phase runs on the user-interface thread (StartUpdate); the others run on
// the update worker, in the order of kUpdatePhases. A new phase gets a row
// here, a member of UpdateSession and a row in the worker's phase table
// (update_session.cpp); a new step gets a row in kUpdateSteps.
#pragma once

#include "platform/wintypes.h"

enum class UpdatePhase {
  PowerAndRadio,  // StartUpdate: AC, "COM1:", hang-up, the radio interface's suspension
  Handshake,      // one attempt: 0x55, the module reset, the wait for 0xA0
  Loaders,        // stages 1 and 2
  Firmware,       // stage 3, up to the module's verdict
  Completion,     // the notice, the module's hardware reset, the device restart
};

// The progress steps, in the order they are first shown.
enum class UpdateStage {
  PowerCheck,    // StartUpdate: AC, hang-up, the 5 s after it, the radio interface's suspension
  Handshake,     // one attempt: 0x55, the module reset, the wait for 0xA0
  FirstLoader,   // stage 1
  SecondLoader,  // stage 2
  Firmware,      // stage 3
};

struct UpdatePhaseRow {
  UpdatePhase phase;
  const char* name;  // for the trace and the documents: what the phase is
};
inline constexpr UpdatePhaseRow kUpdatePhases[] = {
    {UpdatePhase::PowerAndRadio, "power and radio"},
    {UpdatePhase::Handshake, "handshake"},
    {UpdatePhase::Loaders, "loaders"},
    {UpdatePhase::Firmware, "firmware"},
    {UpdatePhase::Completion, "completion"},
};

struct UpdateStepRow {
  UpdateStage stage;
  UpdatePhase phase;  // the phase that shows it
  // The indicator's text; the handshake's takes the attempt number and the
  // text of why the attempt before ended (AttemptEnd).
  LPCWSTR text;
  const char* name;  // the event stream's stage name
};
// The completion shows no step of its own: the indicator stays at "Firmware"
// until the update's final state.
inline constexpr UpdateStepRow kUpdateSteps[] = {
    {UpdateStage::PowerCheck, UpdatePhase::PowerAndRadio, L"Power and radio", "power-check"},
    {UpdateStage::Handshake, UpdatePhase::Handshake, L"Handshake attempt %d", "handshake"},
    {UpdateStage::FirstLoader, UpdatePhase::Loaders, L"First loader", "first-loader"},
    {UpdateStage::SecondLoader, UpdatePhase::Loaders, L"Second loader", "second-loader"},
    {UpdateStage::Firmware, UpdatePhase::Firmware, L"Firmware", "firmware"},
};

// The table is in the enums' order, so a row is found by its value.
constexpr bool StepsInOrder() {
  int i = 0;
  for (const UpdateStepRow& row : kUpdateSteps)
    if (static_cast<int>(row.stage) != i++) return false;
  int j = 0;
  for (const UpdatePhaseRow& row : kUpdatePhases)
    if (static_cast<int>(row.phase) != j++) return false;
  return true;
}
static_assert(StepsInOrder(), "kUpdateSteps and kUpdatePhases follow their enums' order");

constexpr const UpdateStepRow& StepRow(UpdateStage stage) { return kUpdateSteps[static_cast<int>(stage)]; }
constexpr const UpdatePhaseRow& PhaseRow(UpdatePhase phase) { return kUpdatePhases[static_cast<int>(phase)]; }
