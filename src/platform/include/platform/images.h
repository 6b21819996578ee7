// Interface: the image set in use, as the update, `--version`, the trace and
// the event stream name it.
//   ImageSetInUse        where the set came from, its version, whether a key of
//                        [images] keys verified its signature, whether it is
//                        the generated stand-ins
//   ImagesRefusal        why an update must not start with the set in use
//   kStandInRefusal      the refusal's text
// Reports: values only; the set is chosen and checked once at start, before
// anything can ask.
//
// A set is the four images the update sends and, optionally, its manifest
// (each image's length and SHA-256, and the set's version) with a detached
// signature over the manifest (docs/images.md). A set whose images differ from
// its manifest, or that [images] keys asks to be signed and is not, never
// becomes the set in use: the program does not start on it.
#pragma once

#include <string>

namespace platform {

struct ImageSetInfo {
  bool present = true;     // false: the build carries no images and no folder holds them
  std::string source;      // "built in", or the folder the images were read from
  std::string version;     // the manifest's version; empty: the set has no manifest
  bool verified = false;   // its signature verified with a key of [images] keys
  std::string verifiedBy;  // the key file that verified it
  bool standIns = false;   // the generated stand-ins (a simulator's images, no module's)
};

ImageSetInfo ImageSetInUse();

// The text of the refusal of an update whose images are the generated
// stand-ins (or that has no images at all), unless the settings say
// [images] stand_ins = true.
inline constexpr const char* kStandInRefusal =
    "the built-in images are generated stand-ins; give --images DIR (the vendor's images) or set [images] "
    "stand_ins = true for a simulator";

// kStandInRefusal when an update must not start with the set in use and the
// settings in force, else empty. Nothing else about the set refuses an update:
// a set that could not be trusted was refused at start.
std::string ImagesRefusal();

}  // namespace platform
