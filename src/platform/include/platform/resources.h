// Interface: the program's embedded resources and its own module.
//   GetModuleHandleW                   the program's instance handle
//   FindResourceW / LoadResource /     find a resource by name and type, and its
//   LockResource / SizeofResource      data and size
//   LoadStringW                        a string resource into a buffer
//   GetModuleFileNameW                 the running executable's path
//   platform::k...Resource             the names the platform itself looks up
// Reports: a handle, pointer or length; null or 0 with the last error (errors.h).
//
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

// The names under which the platform itself looks up the program's data. The
// program's resource table (platform::ProgramResources, linked into each
// executable) carries each of them; the platform includes nothing of the program.
namespace platform {
// RT_MENU, a MenuTemplate: the operator's menu (the window renderer shows it;
// `--command NAME` takes its command names).
inline constexpr const wchar_t* kOperatorMenuResource = L"OPERATOR";
// RT_STRING: the title of the operator's menu ("System" when absent).
inline constexpr UINT kOperatorMenuTitleString = 40003;
// Type of the two texts below.
inline constexpr const wchar_t* kTextResourceType = L"TEXT";
// The main window's class name (wide text), by which `--command` and a second
// copy find the running one.
inline constexpr const wchar_t* kWindowClassResource = L"WINDOWCLASS";
// The built-in images' manifest (UTF-8 TOML, docs/images.md; empty: none), its
// detached Ed25519 signature (64 bytes, or empty), the manifest of the
// generated stand-ins (by which a stand-in set is known wherever it comes
// from) and the folder the images are looked for in when no setting names one
// (UTF-8, empty: none).
inline constexpr const wchar_t* kManifestResource = L"MANIFEST";
inline constexpr const wchar_t* kManifestSignatureResource = L"MANIFESTSIG";
inline constexpr const wchar_t* kStandInManifestResource = L"STANDINS";
inline constexpr const wchar_t* kDefaultImageDirResource = L"IMAGEDIR";
}  // namespace platform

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
