// Interface: the program's resource table, which the program defines and the
// platform reads.
//   ProgramResources       every embedded resource (type, name, data, size)
//   ReplaceableResources   those that an image folder may replace, by file name
// Reports: the tables themselves.
//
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
// A resource that may come from a file of a directory instead ([images] dir,
// --images): the file's name there and the length it must have (a build
// without built-in images carries an empty resource in its place).
struct ReplaceableResource {
  LPCWSTR type;
  LPCWSTR name;
  const char* file;
  DWORD length;
};
// Defined by the program's resource module.
std::span<const ResourceEntry> ProgramResources();
std::span<const ReplaceableResource> ReplaceableResources();
}  // namespace platform
