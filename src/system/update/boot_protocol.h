// The radio module's boot protocol in one place: the bytes the update sends and
// awaits, the images' lengths and blocks, the stage numbers of the image set,
// the pauses the host makes and the time limits of its waits. The stages
// (loader_upload, firmware_download), the image set and the module link take
// their facts from here; none of them writes a protocol number of its own.
//
//   host                               module
//   kCast every 10 ms          ->
//                              <-      kBootRomReady (after a module reset)
//   loader 1 frame             ->
//                              <-      kAccepted
//   loader 2: length, blocks   ->
//                              <-      kBlockAck after each full block
//   its checksum               ->
//                              <-      kAccepted
//   kLineSpeedCommand          ->
//                              <-      kAccepted
//   kDownloadCommand,
//   kFixedFileSizeField        ->
//                              <-      kAccepted, three times
//   firmware: length, blocks   ->
//                              <-      kBlockAck after each full block
//   its two checksums          ->
//                              <-      kAccepted: the module's verdict
#pragma once

#include <chrono>

#include "platform/wintypes.h"

namespace boot_protocol {
// The host's call to the boot ROM, sent by the caster until the ROM answers.
inline constexpr BYTE kCast = 0x55;
// The boot ROM's answer to the cast once the module has restarted.
inline constexpr BYTE kBootRomReady = 0xA0;
// A loader taken, a command taken, or the firmware accepted.
inline constexpr BYTE kAccepted = 0xA5;
// A full block received (loader 2 and firmware).
inline constexpr BYTE kBlockAck = 0xAA;
// To the second loader: keep the line at 115200 bit/s.
inline constexpr BYTE kLineSpeedCommand = 0x50;
// To the second loader: a firmware download follows.
inline constexpr BYTE kDownloadCommand = 0x54;
// The fixed file size field after the download command.
inline constexpr BYTE kFixedFileSizeField[3] = {0x3F, 0xA0, 0x00};
// The module answers the fixed file size field with this many kAccepted.
inline constexpr int kFileSizeAnswers = 3;

// The host's pauses, in milliseconds (Sleep's unit).
inline constexpr DWORD kCastEveryMs = 10;           // between two kCast
inline constexpr DWORD kCastBeforeResetMs = 1000;   // casting at the start of an attempt, before the module reset
inline constexpr DWORD kLengthPauseMs = 20;         // after a length sent high byte first, before the blocks
inline constexpr DWORD kSpeedCommandPauseMs = 100;  // after kLineSpeedCommand, before its answer is awaited
inline constexpr DWORD kLoaderRetryPauseMs = 1000;  // after a failed loader, before the next attempt
// From the caster's pause to the purge before a module reset: long enough for
// the last 0x55 to leave (a USB adapter holds a byte for a few milliseconds)
// and for a boot ROM's answer to it to come back, so the purge takes that too.
inline constexpr DWORD kResetDrainMs = 50;
}  // namespace boot_protocol

// The image set's stage numbers (image_set.h): the order the images go out in.
inline constexpr UINT kStageFirstLoader = 1;
inline constexpr UINT kStageSecondLoader = 2;
inline constexpr UINT kStageFileSize = 3;  // the fixed file size record: no stage asks for it
inline constexpr UINT kStageFirmware = 4;
inline constexpr UINT kStageCount = 4;

// The first loader: one frame, the length byte, the loader, its XOR.
inline constexpr DWORD kLoader1Length = 184;
// The second loader: the length high byte first, then blocks, each full one answered kBlockAck.
inline constexpr DWORD kLoader2Length = 7414;
inline constexpr DWORD kLoader2BlockSize = 1000;
// The fixed file size record's length (boot_protocol::kFixedFileSizeField).
inline constexpr DWORD kFileSizeLength = sizeof boot_protocol::kFixedFileSizeField;
// The firmware: its length in three bytes high first, then blocks,
// each full one answered kBlockAck, and the two checksums.
inline constexpr DWORD kFirmwareLength = 2528240;  // 0x2693F0
inline constexpr DWORD kFirmwareBlockSize = 4000;
inline constexpr int kFirmwareBlocks =
    static_cast<int>((kFirmwareLength + kFirmwareBlockSize - 1) / kFirmwareBlockSize);
// The pane shows one '#' per firmware block sent, this many to a line.
inline constexpr DWORD kMarksPerLine = 23;

// A wait of the update for one answer of the module: how long it may last,
// and what the progress display says it waits for once it has lasted a while
// (follows "waiting for ").
struct AnswerWait {
  std::chrono::milliseconds limit;
  const wchar_t* awaited;
};

// The time limits of the update's waits, in one table (docs/update-timing.md
// has it with the reasons). A limit only decides when a module is taken to
// have stopped answering; past it each wait takes its stage's own failure path
// (the update sequence, the loader and firmware stages say which). A boot ROM
// and the loaders answer in milliseconds, but the firmware loader writes flash
// while it answers: before it takes the image it may erase the whole region
// the file size field announces (0x3F 0xA0 0x00: about 4 MB, and serial
// flashers allow some 30 s per MB), and a block may wait for the erase of the
// sector it lands in. So the firmware stage's limits are generous; a limit too
// short fails an update whose module was only busy, and leaves it without
// firmware.
namespace link_limits {
using std::chrono::milliseconds;
// 0xA0 after a module reset; past it the handshake starts a new attempt. A
// boot ROM may take several seconds to start; a reset too early would catch
// it before it can answer, again and again.
inline constexpr AnswerWait kHandshakeAnswer{milliseconds(15000), L"the boot ROM"};
// Each answer awaited in the two loader stages (0xAA per 1000-byte block, the
// final 0xA5): the loaders run from the module's RAM and write no flash. Past
// it the stage fails and a new attempt starts.
inline constexpr AnswerWait kLoaderAnswer{milliseconds(3000), L"the loader"};
// 0xA5 after the speed command 0x50: the loader sets up its flash driver.
inline constexpr AnswerWait kSpeedCommandAnswer{milliseconds(120000), L"the module"};
// Each of the three 0xA5 after the file size field: the field announces
// about 4 MB, the region the loader plausibly erases before it answers.
inline constexpr AnswerWait kFileSizeAnswer{milliseconds(120000), L"the module (erasing?)"};
// 0xAA after each 4000-byte block (some 350 ms on the line): the block's flash
// write, and the erase of a sector that the block is the first to reach.
inline constexpr AnswerWait kBlockAnswer{milliseconds(30000), L"the module"};
// The verdict 0xA5 after the checksums: the module checks the whole image
// in flash first.
inline constexpr AnswerWait kFirmwareVerdict{milliseconds(60000), L"the verdict"};
}  // namespace link_limits
