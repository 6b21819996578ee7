// The loader uploads.
//
// Stage 1 is one frame of 186 bytes in a single write: the length 0xB8, the 184
// loader bytes, their XOR. Stage 2 sends the length 7414 high byte first, pauses
// 20 ms, then the loader in blocks of 1000 bytes, each full block answered 0xAA
// (the block sender, block_sender.h), and the XOR of all 7414 bytes. Each stage ends on the module's 0xA5.
//
// Only the final 0xA5 decides. A wait for a block's 0xAA that a break or line
// error ends goes on with the next block; silence past the loader limit
// (link_limits::kLoaderAnswer) fails the stage, since a module that has stopped
// answering would otherwise hold the update for good. A port that has gone fails
// the stage at once, before anything more is written.
#include "update/loader_upload.h"

#include <array>
#include <cstring>

#include "common/trace.h"
#include "update/block_sender.h"
#include "update/boot_protocol.h"
#include "update/image_set.h"
#include "update/module_link.h"

BYTE LoaderChecksum(const BYTE* bytes, std::size_t length) {
  BYTE sum = 0;
  for (std::size_t i = 0; i < length; ++i) sum ^= bytes[i];
  return sum;
}

bool UploadLoader1() {
  Trace(L"Bootload1_v2.bin open succeed!!!!\r\n");
  const BYTE* loader = LoadStageImage(kStageFirstLoader);
  if (loader == nullptr) {
    Trace(L"BootLoad_v2_BIN : Read File Error!!!");
    return false;
  }

  std::array<BYTE, kLoader1Length + 2> frame{};
  frame[0] = static_cast<BYTE>(kLoader1Length);
  std::memcpy(frame.data() + 1, loader, kLoader1Length);
  frame[kLoader1Length + 1] = LoaderChecksum(loader, kLoader1Length);
  WriteBlock(frame.data(), static_cast<DWORD>(frame.size()));
  if (ModuleLinkGone()) return false;

  return WaitForByte(boot_protocol::kAccepted, link_limits::kLoaderAnswer.limit) == ByteWait::Received;
}

bool UploadLoader2() {
  const BYTE* loader = LoadStageImage(kStageSecondLoader);
  if (loader == nullptr) {
    // Nothing has been sent: the update's next handshake attempt starts clean.
    Trace(L"Bootload2_v3.bin : Read File Error!!!\r\n");
    return false;
  }
  Trace(L"Bootload2_v3.bin open succeed!!!! \r\n");

  BYTE checksum = 0;
  BlockPlan plan{loader, kLoader2Length, kLoader2BlockSize, 2, LengthWrite::ByteByByte, nullptr, {}, {}, {}, {}};
  plan.fold = [&](const BYTE* block, DWORD n) { checksum ^= LoaderChecksum(block, n); };
  plan.through = [](int, DWORD n, DWORD, DWORD) {
    if (n < kLoader2BlockSize) Trace(L" The last section sent : %d chars!!\r\n", static_cast<int>(n));
  };
  // A break or line error goes on with the next block; only silence fails.
  plan.acknowledged = [](int, DWORD sent) {
    const ByteWait ack = WaitForByte(boot_protocol::kBlockAck, link_limits::kLoaderAnswer.limit);
    if (ack == ByteWait::Silence)
      Trace(L"Bootload2: no 0xAA after the block ending at byte %d\r\n", static_cast<int>(sent));
    return ack != ByteWait::PortGone && ack != ByteWait::Silence;
  };
  if (SendBlocks(plan) != BlocksEnd::Sent) return false;

  if (!SendByte(checksum)) return false;
  Trace(L"Bootload2 : %X  %X  %d checkByte : %X\r\n", static_cast<unsigned>(kLoader2Length / 256),
        static_cast<unsigned>(kLoader2Length % 256), 0, static_cast<unsigned>(checksum));
  return WaitForByte(boot_protocol::kAccepted, link_limits::kLoaderAnswer.limit) == ByteWait::Received;
}
