// The block sender, shared by the second loader and the firmware stage.
//
// Every block leaves straight from the image; nothing is copied. A port that
// has gone ends the sending before anything more is written: a block written
// into it was not sent, so it is never `through`.
#include "update/block_sender.h"

#include "common/trace.h"
#include "platform/threads.h"
#include "update/boot_protocol.h"
#include "update/module_link.h"

namespace {

bool SendLength(const BlockPlan& plan) {
  BYTE field[4] = {};
  for (int i = 0; i < plan.lengthBytes; ++i)
    field[i] = static_cast<BYTE>(plan.length >> (8 * (plan.lengthBytes - 1 - i)));
  if (plan.lengthWrite == LengthWrite::ByteByByte) {
    for (int i = 0; i < plan.lengthBytes; ++i)
      if (!SendByte(field[i])) return false;
  } else {
    WriteBlock(field, static_cast<DWORD>(plan.lengthBytes));
    if (ModuleLinkGone()) return false;
  }
  if (plan.lengthTrace != nullptr) Trace(L"%s", plan.lengthTrace);
  return true;
}

}  // namespace

BlocksEnd SendBlocks(const BlockPlan& plan) {
  if (!SendLength(plan)) return BlocksEnd::Failed;
  Sleep(boot_protocol::kLengthPauseMs);

  DWORD sent = 0;
  int block = 0;
  while (sent < plan.length) {
    const DWORD n = plan.length - sent < plan.blockSize ? plan.length - sent : plan.blockSize;
    const BYTE* bytes = plan.image + sent;
    if (plan.fold) plan.fold(bytes, n);
    sent += n;
    ++block;
    const DWORD written = WriteBlock(bytes, n);
    if (plan.written) plan.written(block, n, written, sent);
    if (ModuleLinkGone()) return BlocksEnd::Failed;
    if (plan.through) plan.through(block, n, written, sent);
    if (n < plan.blockSize) break;  // the short last block is not answered
    if (!plan.acknowledged(block, sent)) return BlocksEnd::Failed;
  }
  return BlocksEnd::Sent;
}
