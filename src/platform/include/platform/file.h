// Devices reached by name: serial ports ("COMn:") and the radio interface
// driver ("RIL1:").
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
