// The boot protocol's facts as the tests count with them, derived from the
// protocol's own header: the firmware's blocks, where each ends on the line,
// and the module's answers up to the verdict. A test that needs "block 300"
// or "after the last full block" says so through these, so that the numbers
// live in one place.
#pragma once

#include <cstddef>
#include <string>

#include "update/boot_protocol.h"

namespace wire {

inline constexpr std::size_t kBlockSize = kFirmwareBlockSize;
inline constexpr int kBlocks = kFirmwareBlocks;
// Every block but the short last one is answered 0xAA.
inline constexpr int kFullBlocks = kBlocks - 1;
inline constexpr int kMarksPerLine = static_cast<int>(::kMarksPerLine);
// Before the firmware's first byte: the speed command, the download command,
// the fixed file size field and the firmware's length in three bytes.
inline constexpr std::size_t kFirmwareStart = 2 + sizeof boot_protocol::kFixedFileSizeField + 3;

// Bytes on the line once the firmware stage has sent `blocks` full blocks.
constexpr std::size_t AfterBlocks(std::size_t blocks) { return kFirmwareStart + kBlockSize * blocks; }

// "of 633": how the progress line and the final line count the blocks.
inline std::string OfBlocks() { return "of " + std::to_string(kBlocks); }

}  // namespace wire
