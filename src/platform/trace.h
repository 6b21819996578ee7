// The platform's debug channel. Text written here never reaches the user of the
// device: it goes to the sink chosen in the platform settings ([trace] file, or
// --trace): off, standard error, or a file with one timestamp per line; in tests
// it goes to memory.
#pragma once

#include "platform/wintypes.h"

// Formats like FormatText and writes the result to the debug channel.
void NKDbgPrintfW(LPCWSTR format, ...);
