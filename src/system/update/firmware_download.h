// Stage 3 of the update: the firmware image and the module's verdict; with the
// completion after it (notice, module hardware reset, device reset) as
// DownloadFirmware.
#pragma once

#include <cstddef>

#include "platform/wintypes.h"
#include "update/boot_protocol.h"

// Its length, blocks and marks per line are in boot_protocol.h.

// Folds `length` bytes of one block into the two checksums: bytes at even
// positions of the block into `evenSum`, at odd positions into `oddSum`.
void FoldFirmwareSums(const BYTE* block, std::size_t length, BYTE& evenSum, BYTE& oddSum);

// firmware_download::kConfirmed when the module confirmed the firmware (the
// notice has been answered and both resets requested by then: the firmware
// stage, then the update's completion), kFailed otherwise.
int DownloadFirmware(HWND window);
// The firmware stage alone, up to the module's verdict: kConfirmed when it
// accepted the firmware.
int SendFirmware(HWND window);
namespace firmware_download {
inline constexpr int kConfirmed = 1;
inline constexpr int kFailed = 0;
}  // namespace firmware_download
