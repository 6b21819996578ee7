// The backends' side of platform/radio_module.h: a radio interface that finds
// its module notes what it knows of it.
#pragma once

#include "platform/radio_module.h"

namespace platform {

void NoteRadioModule(RadioModuleIdentity module);
// Back to nothing known (tests).
void ForgetRadioModule();

}  // namespace platform
