// Interface: the platform's debug channel.
//   NKDbgPrintfW      format a line onto the debug channel
//   ConfigureTrace    install the sink the settings name
//   FlushTrace        write out what the sink holds
// Reports: nothing to the user; ConfigureTrace throws SettingsError for a file
// it cannot open.
//
// The platform's debug channel. Text written here never reaches the user of the
// device: it goes to the sink chosen in the platform settings ([trace] file, or
// --trace): off, standard error, or a file with one timestamp per line; in tests
// it goes to memory.
#pragma once

#include "platform/wintypes.h"

// Formats like FormatText and writes the result to the debug channel.
void NKDbgPrintfW(LPCWSTR format, ...);

namespace platform {
struct Settings;
// Installs the sink that the settings name ([trace] file): off, "-" standard
// error, else the file (appended to). Throws SettingsError when the file cannot
// be opened. The test build keeps its trace in memory whatever the sink.
void ConfigureTrace(const Settings& settings);
// Writes out whatever the sink buffers (before the process ends).
void FlushTrace();
}  // namespace platform
