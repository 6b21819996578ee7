// The image set in use: the images compiled into the program, or the vendor's
// from a folder ([images] dir, --images DIR), with the set's manifest and its
// signature (docs/images.md).
//
// The set is chosen once at start. Each file of a folder is read once and
// checked for the exact length the update sends (the stages never ask for a
// length); a manifest that is present (manifest.toml) must list the four files
// with the lengths and SHA-256 they have; with [images] keys the manifest must
// carry a detached Ed25519 signature (manifest.toml.sig) that one of the keys
// verifies. From then on FindResourceW and friends serve the folder's bytes,
// which live as long as the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/images.h"
#include "platform/resource_table.h"

namespace platform {

struct ImageFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What the settings and the command line ask for.
struct ImageSetChoice {
  std::optional<std::filesystem::path> dir;   // --images DIR or [images] dir; absent: built in (or the default folder)
  std::optional<std::filesystem::path> keys;  // [images] keys: the set must be signed by one of these
};

// Reads and checks the set `choice` names and makes it the set in use; throws
// ImageFileError with the reason (the file, and what differs). Nothing changes
// on an error.
void UseImageSet(const ImageSetChoice& choice);

// Which set is in use and each image's length and SHA-256, one line each:
//   "images in use: built in", "images in use: DIR" or "images in use: none",
//   then "boot1.bin 184 <sha256>" (name, length, SHA-256 in hex).
std::vector<std::string> ImageSetLines();
// The set's version, whether it was verified, and whether it is the generated
// stand-ins: "images version: 2.1", "images verified: by KEY" or
// "images verified: no (...)", and for the stand-ins one line saying so.
std::vector<std::string> ImageSetTrustLines();
// All of them on the debug channel.
void TraceImageSet();

// The manifest's contents.
struct ManifestImage {
  std::string file;
  std::uint64_t length = 0;
  std::string sha256;  // 64 lower-case hex digits
};
struct Manifest {
  std::string version;
  std::vector<ManifestImage> images;  // each of the four files once, in file order
};
// Parses manifest text; ImageFileError "WHERE: line N: why" for anything but
// the format of docs/images.md.
Manifest ParseManifest(std::string_view text, const std::string& where);
// Whether `signature` (64 bytes) is the Ed25519 signature of `message` by the
// public key in `publicKeyPem`; ImageFileError "WHERE: why" when the PEM holds
// no Ed25519 public key.
bool SignatureVerifies(std::string_view message, std::string_view signature, std::string_view publicKeyPem,
                       const std::string& where);
// SHA-256 in lower-case hex.
std::string Sha256Hex(const void* data, std::size_t size);

namespace internal {
// The replacement for a resource, or null: used by FindResourceW.
const ResourceEntry* ReplacedResource(const wchar_t* type, const wchar_t* name);
// Whether `entry` is one of the replacements (an HRSRC handed out for it).
bool IsReplacement(const ResourceEntry* entry);
}  // namespace internal

}  // namespace platform
