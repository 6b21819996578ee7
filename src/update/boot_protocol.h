// The bytes of the radio module's boot protocol, as the update sends and awaits
// them. The lengths, blocks and checksums that go with them are in the stages
// (loader_upload, firmware_download) and the image set.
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
}  // namespace boot_protocol
