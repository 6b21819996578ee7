// What each build of the platform (linux/, test/) supplies to the shared
// services. The shared code does the checking, the handle table and the
// injected failures; the backends touch the devices.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/handles.h"
#include "platform/power.h"
#include "platform/wintypes.h"

namespace platform::backend {

// Trace: true when the backend keeps the text itself (the test build's memory).
bool CaptureTrace(std::wstring_view text);

// A device object for a CreateFileW name ("COM1:", "RIL1:"), or null with `error` set.
std::shared_ptr<handles::Object> OpenDevice(const std::wstring& name, DWORD& error);
// Whether OpenDevice could open `name`, found without opening it: ERROR_SUCCESS
// or the error code, with the reason noted (NoteDeviceFailure).
DWORD CheckDevice(const std::wstring& name);

// The power status record; false with `error` set when there is none to read.
// `fresh`: read the supplies now, not a record the backend keeps.
bool ReadPowerStatus(SYSTEM_POWER_STATUS_EX2& status, DWORD& error, bool fresh);

// One device-reset request, "reboot" or "power-reset", by the settings' method.
// ERROR_SUCCESS when carried out (a simulated restart does not return), else an error code.
DWORD DeviceReset(const char* request);

// The reset strategies of each kind are in reset_strategy.h.
// Ends every reset command that runs, with all it started (the program ends).
void EndResetCommands();

// The running executable's full path (Linux: /proc/self/exe); empty with
// `error` set when it cannot be read.
std::wstring ExecutablePath(DWORD& error);
// /proc/self/exe, which the Linux backend reports and the test backend falls back to.
std::wstring ProcSelfExe(DWORD& error);

// Address space for register blocks: reserve (no access), map the registers over
// part of a reservation, release a whole reservation.
void* Reserve(std::size_t size, DWORD& error);
bool MapRegisters(void* destination, std::size_t size, DWORD protect, DWORD& error);
bool Release(void* address, DWORD& error);

}  // namespace platform::backend
