// The program's resources as the platform finds them. The table is data of the
// program (resources/), compiled into the executable; the platform only looks
// entries up (FindResourceW and friends).
#pragma once

#include <span>

#include "platform/wintypes.h"

namespace platform {
struct ResourceEntry {
  LPCWSTR type;  // MAKEINTRESOURCEW(n) or a name such as L"HEX"
  LPCWSTR name;  // MAKEINTRESOURCEW(id) or a name such as L"ABOUTBOX"
  const void* data;
  DWORD size;
};
// Defined by the program's resource module.
std::span<const ResourceEntry> ProgramResources();
}  // namespace platform
