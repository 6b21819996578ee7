// The image set: the module images the update sends, carried inside the program
// as "HEX" resources 107 to 110 and handed out in place, without a copy.
#pragma once

#include "platform/wintypes.h"
#include "update/boot_protocol.h"

struct ImageSetMember {
  UINT stage;
  WORD resourceId;
  DWORD length;        // bytes the stages send; never asked of the resource
  LPCWSTR foundTrace;  // traced once the resource has been found
};

// By stage number (kStageFirstLoader .. kStageFirmware, boot_protocol.h):
// first-stage loader, second-stage loader, fixed file size record (no stage
// asks for it), firmware.
extern const ImageSetMember ImageSet[kStageCount];

// A read-only pointer to the image of `stage`, alive for the whole program; null
// for a stage outside 1..4 (nothing traced) or an image that is not found or
// cannot be loaded.
const BYTE* LoadStageImage(UINT stage);
