// The firmware download.
//
// After the speed command 0x50 and the download command 0x54 with the fixed file
// size field, the firmware's length goes out high byte first, then the image in
// blocks of 4000 bytes, each full block answered 0xAA, the short last block
// unanswered, and the two checksums (XOR of the bytes at even and at odd
// positions). Only the module's final 0xA5 decides. Every block leaves straight
// from the image through one 4000-byte buffer; the sums are folded in as it goes.
//
// A wait that a break or line error ends goes on as if answered. Silence past the
// firmware limits (link_limits: minutes where the module may be erasing its
// flash) fails the stage at once: sending the rest of a
// 2.5 MB image into a module that has gone would only delay the failure. So
// does a port that has gone, before the next block or mark. Each failure notes
// its cause in words for the update's final state.
#include "update/firmware_download.h"

#include <array>
#include <cstring>

#include "common/pane.h"
#include "common/trace.h"
#include "device/radio_control.h"
#include "platform/power.h"
#include "platform/threads.h"
#include "platform/ui.h"
#include "update/boot_protocol.h"
#include "update/image_set.h"
#include "update/module_link.h"
#include "update/update_landmarks.h"
#include "update/update_progress.h"
#include "update/update_sequence.h"

void FoldFirmwareSums(const BYTE* block, std::size_t length, BYTE& evenSum, BYTE& oddSum) {
  for (std::size_t i = 0; i < length; ++i) {
    if (i % 2 == 0)
      evenSum ^= block[i];
    else
      oddSum ^= block[i];
  }
}

namespace {

int Fail() {
  Trace(L"Update firmware FAIL!!!");
  return firmware_download::kFailed;
}

// An answer whose absence past the limit ends the stage, as does a port that
// has gone; a break or line error does not. `after` names what was sent last,
// for the failure's cause.
bool Answered(HWND window, BYTE value, const AnswerWait& wait, LPCWSTR after) {
  switch (WaitForAnswer(window, value, wait)) {
    case ByteWait::Received:
    case ByteWait::LineEvent: return true;
    case ByteWait::Silence:
      NoteUpdateFailure(platform::UpdateOutcome::NoAnswer, L"no answer within %d s after %s",
                        static_cast<int>(wait.limit.count() / 1000), after);
      return false;
    case ByteWait::PortGone: return false;
  }
  return false;
}

}  // namespace

int DownloadFirmware(HWND window) {
  // The image is taken before anything is sent, so that a broken image set
  // leaves the module untouched.
  const BYTE* image = LoadStageImage(kStageFirmware);
  if (image == nullptr) {
    Trace(L"Download.bin : Read File Error!!!\r\n");
    NoteUpdateFailure(platform::UpdateOutcome::Refused, L"the firmware image is missing");
    return Fail();
  }

  const bool speedSent = SendByte(boot_protocol::kLineSpeedCommand);
  Trace(L"Send 0x50 to configure baudrate as 115.2k !!!\r\n");
  if (!speedSent) return Fail();
  Sleep(boot_protocol::kSpeedCommandPauseMs);

  Trace(L"Memory Check, We would get 3 char here !!!!\r\n");
  if (!Answered(window, boot_protocol::kAccepted, link_limits::kSpeedCommandAnswer, L"the speed command"))
    return Fail();
  Trace(L"Memory Check, We should get 3 char above !!!!\r\n");

  if (!SendByte(boot_protocol::kDownloadCommand)) return Fail();
  Trace(L"Write fixed file size\r\n");
  WriteBlock(boot_protocol::kFixedFileSizeField, sizeof boot_protocol::kFixedFileSizeField);
  if (ModuleLinkGone()) return Fail();
  for (int i = 0; i < boot_protocol::kFileSizeAnswers; ++i) {
    if (!Answered(window, boot_protocol::kAccepted, link_limits::kFileSizeAnswer, L"the file size field"))
      return Fail();
  }

  Trace(L"Download.bin open succeed!!!! \r\n");

  const BYTE sizeField[3] = {static_cast<BYTE>(kFirmwareLength / 65536),
                             static_cast<BYTE>((kFirmwareLength / 256) % 256),
                             static_cast<BYTE>(kFirmwareLength % 256)};
  WriteBlock(sizeField, 3);
  if (ModuleLinkGone()) return Fail();
  Trace(L"Write the compressed file size\r\n");
  Sleep(boot_protocol::kLengthPauseMs);

  std::array<BYTE, kFirmwareBlockSize> block{};
  std::uint32_t sent = 0;
  DWORD blockCounter = 0;
  int blockNumber = 0;
  BYTE evenSum = 0;
  BYTE oddSum = 0;
  while (sent < kFirmwareLength) {
    const DWORD n = kFirmwareLength - sent < kFirmwareBlockSize ? kFirmwareLength - sent : kFirmwareBlockSize;
    std::memcpy(block.data(), image + sent, n);
    FoldFirmwareSums(block.data(), n, evenSum, oddSum);
    sent += n;
    ++blockNumber;

    const DWORD written = WriteBlock(block.data(), n);
    Trace(L"Write %d bytes!, Totally write %d bytes\r\n", static_cast<int>(written), static_cast<int>(sent));
    // A block into a port that has gone was not sent: no mark for it.
    if (ModuleLinkGone()) return Fail();

    blockCounter = (blockCounter + 1) % kMarksPerLine;
    LogToPane(window, L"#");
    if (blockCounter == 0) LogToPane(window, L"\r\n");
    ShowUpdateBlock(window, blockNumber, kFirmwareBlocks, sent, kFirmwareLength);

    if (n < kFirmwareBlockSize) {
      Trace(L" The last section sent; %d chars!!\r\n", static_cast<int>(written));
      break;
    }
    WCHAR after[32];
    wsprintfW(after, L"block %d of %d", blockNumber, kFirmwareBlocks);
    if (!Answered(window, boot_protocol::kBlockAck, link_limits::kBlockAnswer, after)) {
      if (!ModuleLinkGone())
        Trace(L"Firmware: no 0xAA after block %d (%d bytes sent)\r\n", blockNumber, static_cast<int>(sent));
      return Fail();
    }
  }

  Trace(L" Sending Checksum %X  %X !!\r\n", static_cast<unsigned>(evenSum), static_cast<unsigned>(oddSum));
  if (!SendByte(evenSum) || !SendByte(oddSum)) return Fail();
  Trace(L"File upload complete!! file size %d , %X h , Size char %X  %X  %X\r\n", static_cast<int>(kFirmwareLength),
        static_cast<unsigned>(kFirmwareLength), static_cast<unsigned>(sizeField[0]),
        static_cast<unsigned>(sizeField[1]), static_cast<unsigned>(sizeField[2]));

  ByteWaitDetail verdictDetail;
  const ByteWait verdict =
      WaitForAnswer(window, boot_protocol::kAccepted, link_limits::kFirmwareVerdict, &verdictDetail);
  MarkVerdict(verdict == ByteWait::Received    ? "accepted (0xA5)"
              : verdict == ByteWait::Silence   ? (verdictDetail.otherBytes > 0 ? "refused" : "no answer")
              : verdict == ByteWait::LineEvent ? "a break or line error"
                                               : "the line went");
  switch (verdict) {
    case ByteWait::Received: break;
    case ByteWait::Silence:
      // The module's loader answers a firmware it refuses with another byte.
      if (verdictDetail.otherBytes > 0)
        NoteUpdateFailure(platform::UpdateOutcome::Refused, L"the module refused the firmware");
      else
        NoteUpdateFailure(platform::UpdateOutcome::NoAnswer, L"no answer within %d s after the checksums",
                          static_cast<int>(link_limits::kFirmwareVerdict.limit.count() / 1000));
      return Fail();
    case ByteWait::LineEvent:
      NoteUpdateFailure(platform::UpdateOutcome::Refused, L"a break or line error instead of the module's verdict");
      return Fail();
    case ByteWait::PortGone: return Fail();
  }

  Trace(L"Firmware Updated....Done");
  LogToPane(window, L"\r\nFirmware Updated....Done\r\n");
  // Done from here on, whatever the notice and the restart below meet.
  NoteUpdateDone(window);
  // From now on the keep-awake tick no longer pulls the main window in front of
  // the notice below.
  KeepForeground = 0;
  Sleep(200);
  MessageBoxW(nullptr, L"Reboot device/Reset module !", L"Successful", MB_OK);
  HardwareResetModule(nullptr);
  WriteUpdateEndEvent();
  SetSystemPowerState(nullptr, POWER_STATE_RESET, 0);
  return firmware_download::kConfirmed;
}
