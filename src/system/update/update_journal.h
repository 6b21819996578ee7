// The update's journal and its entry in the history (platform/update_history.h):
// what a later start, or a person with `duplink --history`, reads of an update
// that ended, or that a power cut or a kill cut short.
//   JournalFirmwareStart   before the firmware stage sends its first block
//   JournalBlock           a firmware block about to be sent
//   JournalEnd             the update's end: the journal closed, the history entry added
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "update/update_outcome.h"

void JournalFirmwareStart();
void JournalBlock(int block);
// Only an update that reached the firmware stage is journaled; an earlier end
// touched no flash and is left out of the history as well.
void JournalEnd(UpdateOutcome outcome, std::wstring_view text, std::string_view stage, int block,
                std::chrono::milliseconds duration);

// The module's identity and revision before the update, once read (empty:
// "unknown"), for the journal and the history.
void JournalModule(std::string identity, std::string revision);
// What the module reported after the update (empty: not read).
void JournalRevisionAfter(std::string revision);
// The version of the image set the update sends; "unknown" when it names none.
std::string ImageSetVersionForJournal();
