// Stage 3 of the update: the firmware image, the module's verdict and, on
// success, the completion (notice, module hardware reset, device reset).
#pragma once

#include <cstddef>

#include "platform/wintypes.h"
#include "update/boot_protocol.h"

// Its length, blocks and marks per line are in boot_protocol.h.

// Folds `length` bytes of one block into the two checksums: bytes at even
// positions of the block into `evenSum`, at odd positions into `oddSum`.
void FoldFirmwareSums(const BYTE* block, std::size_t length, BYTE& evenSum, BYTE& oddSum);

// firmware_download::kConfirmed when the module confirmed the firmware (the
// notice has been answered and both resets requested by then), kFailed otherwise.
int DownloadFirmware(HWND window);
namespace firmware_download {
inline constexpr int kConfirmed = 1;
inline constexpr int kFailed = 0;
}  // namespace firmware_download
