// Interface: the one-line cause of a failure that ends the program's start.
//   NoteFailure     keep the cause as the latest note
//   LatestFailure   the latest note, for the entry to print
// Reports: the note itself; empty when there is none.
//
// Why the platform failed a call that can end the program's start-up (the GPIO
// block's mapping, for instance). The system itself says nothing on such a
// failure and only ends with its exit code; the entry prints the note as the
// one line on standard error that tells the user the cause.
#pragma once

#include <string>

namespace platform {

// Keeps `cause` as the latest note, e.g. "cannot map the GPIO registers:
// /dev/mem at 0xB4E00000: Permission denied".
void NoteFailure(std::string cause);
// The latest note; empty when there is none.
std::string LatestFailure();

}  // namespace platform
