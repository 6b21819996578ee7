// Interface: libraries by name, the kernel's control requests, and address space
// for register blocks.
//   LoadLibraryW / FreeLibrary   "COREDLL.DLL", the only library
//   GetProcAddressW              its routine "KernelIoControl" (IOCTL_HAL_REBOOT)
//   VirtualAlloc                 reserve address space
//   VirtualCopy                  map physical registers over part of a reservation
//   VirtualFree                  release a reservation
// Reports: a handle, address or TRUE; null or FALSE with the last error (errors.h).
//
// "COREDLL.DLL" is the only library: it offers "KernelIoControl", whose reboot
// request goes through the settings' device-reset method. Mapped registers come
// from the settings' [gpio] device (e.g. /dev/mem) or, by default, private memory.
#pragma once

#include "platform/wintypes.h"

using FARPROC = void (*)();

HMODULE LoadLibraryW(LPCWSTR fileName);
FARPROC GetProcAddressW(HMODULE module, LPCWSTR procName);
BOOL FreeLibrary(HMODULE module);

using PFN_KernelIoControl = BOOL (*)(DWORD ioControlCode, LPVOID inBuf, DWORD inBufSize, LPVOID outBuf,
                                     DWORD outBufSize, LPDWORD bytesReturned);

inline constexpr DWORD IOCTL_HAL_REBOOT = 0x0101003C;

inline constexpr DWORD MEM_COMMIT = 0x1000;
inline constexpr DWORD MEM_RESERVE = 0x2000;
inline constexpr DWORD MEM_DECOMMIT = 0x4000;
inline constexpr DWORD MEM_RELEASE = 0x8000;
inline constexpr DWORD PAGE_NOACCESS = 0x01;
inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD PAGE_READWRITE = 0x04;
inline constexpr DWORD PAGE_NOCACHE = 0x200;

LPVOID VirtualAlloc(LPVOID address, DWORD size, DWORD allocationType, DWORD protect);
BOOL VirtualCopy(LPVOID destination, LPVOID source, DWORD size, DWORD protect);
BOOL VirtualFree(LPVOID address, DWORD size, DWORD freeType);
