// The firmware download.
//
// After the speed command 0x50 and the download command 0x54 with the fixed file
// size field, the firmware's length goes out high byte first, then the image in
// blocks of 4000 bytes, each full block answered 0xAA, the short last block
// unanswered, and the two checksums (XOR of the bytes at even and at odd
// positions). Only the module's final 0xA5 decides. The blocks go through the
// block sender (block_sender.h), which folds the sums in as they go.
//
// SendFirmware is the stage up to the verdict; the completion after it (the
// notice, the resets) is the update's phase of its own (update_session.h).
// DownloadFirmware is the two.
//
// A wait that a break or line error ends goes on as if answered. Silence past the
// firmware limits (link_limits: minutes where the module may be erasing its
// flash) fails the stage at once: sending the rest of a
// 2.5 MB image into a module that has gone would only delay the failure. So
// does a port that has gone, before the next block or mark. Each failure notes
// its cause in words for the update's final state.
#include "update/firmware_download.h"

#include "common/pane.h"
#include "common/trace.h"
#include "platform/threads.h"
#include "update/block_sender.h"
#include "update/boot_protocol.h"
#include "update/image_set.h"
#include "update/module_link.h"
#include "update/update_journal.h"
#include "update/update_landmarks.h"
#include "update/update_progress.h"
#include "update/update_session.h"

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
      NoteUpdateFailure(UpdateOutcome::NoAnswer, L"no answer within %d s after %s",
                        static_cast<int>(wait.limit.count() / 1000), after);
      return false;
    case ByteWait::PortGone: return false;
  }
  return false;
}

}  // namespace

int SendFirmware(HWND window) {
  // The image is taken before anything is sent, so that a broken image set
  // leaves the module untouched.
  const BYTE* image = LoadStageImage(kStageFirmware);
  if (image == nullptr) {
    Trace(L"Download.bin : Read File Error!!!\r\n");
    NoteUpdateFailure(UpdateOutcome::Refused, L"the firmware image is missing");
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

  BYTE evenSum = 0;
  BYTE oddSum = 0;
  DWORD blockCounter = 0;
  BlockPlan plan{image,
                 kFirmwareLength,
                 kFirmwareBlockSize,
                 3,
                 LengthWrite::OneWrite,
                 L"Write the compressed file size\r\n",
                 {},
                 {},
                 {},
                 {}};
  int journaled = 0;
  plan.fold = [&](const BYTE* block, DWORD n) {
    FoldFirmwareSums(block, n, evenSum, oddSum);
    // Written down before the block goes: a cut while the module takes it
    // names it.
    JournalBlock(++journaled);
  };
  plan.written = [](int, DWORD, DWORD written, DWORD sent) {
    Trace(L"Write %d bytes!, Totally write %d bytes\r\n", static_cast<int>(written), static_cast<int>(sent));
  };
  plan.through = [&](int block, DWORD n, DWORD written, DWORD sent) {
    blockCounter = (blockCounter + 1) % kMarksPerLine;
    LogToPane(window, L"#");
    if (blockCounter == 0) LogToPane(window, L"\r\n");
    ShowUpdateBlock(window, block, kFirmwareBlocks, sent, kFirmwareLength);
    if (n < kFirmwareBlockSize) Trace(L" The last section sent; %d chars!!\r\n", static_cast<int>(written));
  };
  plan.acknowledged = [&](int block, DWORD sent) {
    WCHAR after[32];
    wsprintfW(after, L"block %d of %d", block, kFirmwareBlocks);
    if (Answered(window, boot_protocol::kBlockAck, link_limits::kBlockAnswer, after)) return true;
    if (!ModuleLinkGone())
      Trace(L"Firmware: no 0xAA after block %d (%d bytes sent)\r\n", block, static_cast<int>(sent));
    return false;
  };
  if (SendBlocks(plan) != BlocksEnd::Sent) return Fail();

  Trace(L" Sending Checksum %X  %X !!\r\n", static_cast<unsigned>(evenSum), static_cast<unsigned>(oddSum));
  if (!SendByte(evenSum) || !SendByte(oddSum)) return Fail();
  Trace(L"File upload complete!! file size %d , %X h , Size char %X  %X  %X\r\n", static_cast<int>(kFirmwareLength),
        static_cast<unsigned>(kFirmwareLength), static_cast<unsigned>(kFirmwareLength / 65536),
        static_cast<unsigned>((kFirmwareLength / 256) % 256), static_cast<unsigned>(kFirmwareLength % 256));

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
        NoteUpdateFailure(UpdateOutcome::Refused, L"the module refused the firmware");
      else
        NoteUpdateFailure(UpdateOutcome::NoAnswer, L"no answer within %d s after the checksums",
                          static_cast<int>(link_limits::kFirmwareVerdict.limit.count() / 1000));
      return Fail();
    case ByteWait::LineEvent:
      NoteUpdateFailure(UpdateOutcome::Refused, L"a break or line error instead of the module's verdict");
      return Fail();
    case ByteWait::PortGone: return Fail();
  }

  return firmware_download::kConfirmed;
}

int DownloadFirmware(HWND window) {
  if (SendFirmware(window) != firmware_download::kConfirmed) return firmware_download::kFailed;
  TheUpdate().Completion(window);
  return firmware_download::kConfirmed;
}
