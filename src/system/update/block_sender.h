// The block sender: how the second loader and the firmware go to the module.
// The length high byte first, a pause, then the image in blocks, each full
// block awaited with its acknowledgement; the short last block (or none, when
// the length is a whole number of blocks) is not. What differs between the two
// stages (the length's width and how it is written, how an acknowledgement is
// awaited, what is shown per block, the checksums) the stage says in its
// BlockPlan; the checksums themselves follow the blocks, from the stage.
#pragma once

#include <functional>

#include "platform/wintypes.h"

// How the length goes out. The second loader's length has always been two
// single-byte writes and the firmware's one write of three bytes; the module
// takes either, the trace shows which.
enum class LengthWrite { ByteByByte, OneWrite };

struct BlockPlan {
  const BYTE* image;
  DWORD length;
  DWORD blockSize;
  int lengthBytes;  // 2 or 3, high byte first
  LengthWrite lengthWrite;
  LPCWSTR lengthTrace;  // traced once the length is out; null for none
  // Each block as it goes: its bytes, before the write (the checksums).
  std::function<void(const BYTE* block, DWORD length)> fold;
  // Right after each block's write (for its trace), and then, unless the port
  // has gone, once the block is through (the marks, the progress): its number
  // (1 first), its length (short for the last), the count written and the
  // bytes sent so far.
  std::function<void(int block, DWORD length, DWORD written, DWORD sent)> written;
  std::function<void(int block, DWORD length, DWORD written, DWORD sent)> through;
  // A full block's acknowledgement: false ends the stage (silence, a port
  // that has gone; the stage notes why).
  std::function<bool(int block, DWORD sent)> acknowledged;
};

enum class BlocksEnd {
  Sent,    // the length and every block are out, every full block acknowledged
  Failed,  // no acknowledgement, or the port has gone (ModuleLinkGone tells)
};

BlocksEnd SendBlocks(const BlockPlan& plan);
