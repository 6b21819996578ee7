// Interface: devices opened by name, their transfers and control requests, and
// the release of any handle.
//   CreateFileW       open "COMn:" or "RIL1:" (exclusively with share mode 0)
//   ProbeDevice       whether CreateFileW could open it, found without opening it
//   ReadFile          read from a device (comm.h's time-outs on a serial port)
//   WriteFile         write to a device
//   DeviceIoControl   one control request to a driver (the radio interface's codes)
//   CloseHandle       release a device, thread, library or registry key handle
// Reports: a handle or INVALID_HANDLE_VALUE, TRUE or FALSE, with the last error
// (errors.h) and, for a device, the reason in platform::LastDeviceFailure().
//
// CreateFileW maps the device name to a Linux device through the platform
// settings ([devices]); a share mode of 0 holds the device exclusively, so a
// second open of it, from this process or another, fails until CloseHandle.
#pragma once

#include "platform/wintypes.h"

HANDLE CreateFileW(LPCWSTR name, DWORD desiredAccess, DWORD shareMode, void* securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

// Whether CreateFileW could open the device `name`, found without opening it,
// so that no modem line moves and no driver is asked anything: a serial port
// exists, is a tty, and this user may read and write it; a radio interface's
// socket exists. TRUE, or FALSE with the last error set and the reason in
// platform::LastDeviceFailure() (errors.h). Other programs that hold the
// device are found by CreateFileW itself.
BOOL ProbeDevice(LPCWSTR name);

// Synchronous transfers; `overlapped` must be null. The byte counts are always
// written (0 on failure) when the pointer is given.
BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead, void* overlapped);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten, void* overlapped);

// One control request to a device driver; `overlapped` must be null.
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, void* inBuffer, DWORD inBufferSize, void* outBuffer,
                     DWORD outBufferSize, DWORD* bytesReturned, void* overlapped);

// Releases any handle: a device, a thread, a library, a registry key.
BOOL CloseHandle(HANDLE object);
