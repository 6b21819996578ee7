// Interface: the program's entry point, which the program defines and the
// platform calls.
//   WinMain   the program itself, called once the platform is set up
// Reports: WinMain's result is the process's exit status (exit_status.h).
//
// The program's entry as the platform's runtime calls it: the runtime sets up the
// platform (settings, debug channel, renderer) and then calls WinMain, which the
// program defines; WinMain's result is the process exit status.
#pragma once

#include "platform/wintypes.h"

int WinMain(HINSTANCE instance, HINSTANCE previousInstance, LPWSTR commandLine, int showCommand);
