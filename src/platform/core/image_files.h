// Replaceable resources from a directory: the vendor's images in place of the
// stand-ins compiled into the program ([images] dir, --images DIR).
//
// Each file is read once at start and checked for the exact length of the
// embedded resource it replaces (the stages never ask for a length); from then
// on FindResourceW and friends serve the file's bytes, which live as long as the
// program. The embedded images stay the default.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/resource_table.h"

namespace platform {

struct ImageFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads and checks every replaceable file in `dir`; throws ImageFileError naming
// the file (and both lengths for a wrong one). Nothing is replaced on an error.
void UseImageDirectory(const std::filesystem::path& dir);

// Which set is in use and each image's length and SHA-256, one line each:
//   "images in use: built in" or "images in use: DIR", then "boot1.bin 184 <sha256>"
// (name, length, SHA-256 in hex, as the build's manifest lists them).
std::vector<std::string> ImageSetLines();
// The same lines on the debug channel.
void TraceImageSet();

namespace internal {
// The replacement for a resource, or null: used by FindResourceW.
const ResourceEntry* ReplacedResource(const wchar_t* type, const wchar_t* name);
// Whether `entry` is one of the replacements (an HRSRC handed out for it).
bool IsReplacement(const ResourceEntry* entry);
}  // namespace internal

}  // namespace platform
