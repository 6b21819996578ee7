// Program resources compiled into the executable: the "HEX" images, the About
// dialog template, the menu bar and its strings. Names are either integer ids
// (MAKEINTRESOURCEW) or strings, which match without regard to case.
#pragma once

#include "platform/wintypes.h"

inline LPCWSTR MAKEINTRESOURCEW(WORD id) { return reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(id)); }
inline bool IS_INTRESOURCE(LPCWSTR name) { return (reinterpret_cast<std::uintptr_t>(name) >> 16) == 0; }

inline LPCWSTR RT_MENU() { return MAKEINTRESOURCEW(4); }
inline LPCWSTR RT_DIALOG() { return MAKEINTRESOURCEW(5); }
inline LPCWSTR RT_STRING() { return MAKEINTRESOURCEW(6); }
inline LPCWSTR RT_RCDATA() { return MAKEINTRESOURCEW(10); }

// The instance handle of the program's own module.
HINSTANCE GetModuleHandleW(LPCWSTR moduleName);

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL data);
DWORD SizeofResource(HMODULE module, HRSRC resource);

// Loads string resource `id` into buffer (cut to the buffer); the length, or 0.
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax);

// The full path of the running executable, cut to `size` characters
// (zero-terminated); its length. Linux: /proc/self/exe, separators '/'.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
