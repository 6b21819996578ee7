// Interface: the registry under HKEY_LOCAL_MACHINE, read from the platform settings.
//   RegOpenKeyExW      open a key
//   RegQueryValueExW   a value's type and data
//   RegCloseKey        release a key
// Reports: ERROR_SUCCESS or an error code as the result (not the last error).
//
// The registry under HKEY_LOCAL_MACHINE, read from the platform settings: each
// table [registry."HKEY_LOCAL_MACHINE\\<key path>"] is a key, its integer
// entries are REG_DWORD values and its strings REG_SZ values.
#pragma once

#include "platform/wintypes.h"

inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u));

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;

// All return ERROR_SUCCESS (0) or an error code (ERROR_FILE_NOT_FOUND for a
// missing key or value, ERROR_MORE_DATA when the value does not fit the buffer).
LONG RegOpenKeyExW(HKEY root, LPCWSTR subKey, DWORD options, DWORD desiredAccess, HKEY* result);
LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* dataSize);
LONG RegCloseKey(HKEY key);
