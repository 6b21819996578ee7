// Interface: the calling thread's last error, the error codes, and why a device
// call failed.
//   GetLastError / SetLastError   the thread's last error code
//   ErrorFromErrno                the platform code for a Linux errno value
//   DeviceErrorFromErrno          that code for a failed device call, traced, noted
//   DeviceRefused                 a device the platform refuses, traced, noted
//   NoteDeviceFailure             note why a device call failed, without a trace line
//   LastDeviceFailure             the noted reason, in words for a person
// Reports: codes only; every other service reports its failures through these.
//
// Every platform call that fails sets the calling thread's last error; callers
// read it at once with GetLastError. On Linux the backends translate errno with
// ErrorFromErrno, one table for the whole platform layer; a failed call on a
// device goes through DeviceErrorFromErrno, which also traces why, so that a
// caller's "Error (5) opening COM1:" has the system's reason next to it.
#pragma once

#include <string>
#include <string_view>

#include "platform/wintypes.h"

inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_OUTOFMEMORY = 14;
inline constexpr DWORD ERROR_NOT_READY = 21;
inline constexpr DWORD ERROR_WRITE_FAULT = 29;
inline constexpr DWORD ERROR_READ_FAULT = 30;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_DEV_NOT_EXIST = 55;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_BROKEN_PIPE = 109;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD ERROR_BUSY = 170;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_IO_DEVICE = 1117;
inline constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
inline constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
inline constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
inline constexpr DWORD ERROR_TIMEOUT = 1460;
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr DWORD ERROR_COUNTER_TIMEOUT = 1121;

DWORD GetLastError();
void SetLastError(DWORD code);

namespace platform {
// The platform code for a Linux errno value (ENOENT gives ERROR_FILE_NOT_FOUND,
// EBUSY the code a port held by someone else gives, ...). One table, in errors.cpp.
DWORD ErrorFromErrno(int err);
// ErrorFromErrno for the failed `call` on `device` (its Linux `path`), after
// one trace line: "COM1: /dev/ttyUSB0: open: Permission denied". The same
// words become the calling thread's device failure (below), without the call
// when it is the open itself: "/dev/ttyUSB0: Permission denied".
DWORD DeviceErrorFromErrno(std::wstring_view device, std::string_view path, std::string_view call, int err);
// `code` for a device the platform refuses for a reason of its own, after one
// trace line "<device> <why>" ("COM1: /dev/null: isatty: not a terminal (a
// character device)"); `why` becomes the calling thread's device failure.
DWORD DeviceRefused(std::wstring_view device, std::string_view why, DWORD code);
// Sets the calling thread's device failure without a trace line (the caller
// has traced its own).
void NoteDeviceFailure(std::string_view why);

// Why the calling thread's last failed device call failed, in words for a
// person: the device's Linux side, the call and the system's reason, without
// the device's own name ("/dev/ttyUSB9: No such file or directory",
// "unix:/run/ril.sock: connect: Connection refused", "/dev/ttyUSB0 is open in
// socat (pid 4242)"). Empty when that call left no words. Each CreateFileW
// starts it afresh, so the words are those of the latest open.
std::wstring LastDeviceFailure();
}  // namespace platform
