// The test build's sleep block: held or not, and what changed it, for tests to read.
#include "platform/sleep_block.h"

#include <mutex>

#include "platform/test/test_platform.h"

namespace platform::test {
namespace {

// One flag under a mutex says whether the block is held, and begin and end log an event only when
// they change it. Repeated begins or a stray end therefore leave no trace, and the events
// alternate between a begin and "end". The readers hand back copies taken under the same lock.
struct Blocks {
  std::mutex mutex;
  bool held = false;
  std::vector<std::wstring> events;
};
Blocks& TheBlocks() {
  static Blocks blocks;
  // Registers the reset hook once, on the first call from anywhere; until then there is nothing to
  // clear.
  static const bool hooked = (OnReset([] {
                                std::lock_guard lock(blocks.mutex);
                                blocks.held = false;
                                blocks.events.clear();
                              }),
                              true);
  (void)hooked;
  return blocks;
}

}  // namespace

std::vector<std::wstring> SleepBlockEvents() {
  Blocks& b = TheBlocks();
  std::lock_guard lock(b.mutex);
  return b.events;
}

bool SleepBlocked() {
  Blocks& b = TheBlocks();
  std::lock_guard lock(b.mutex);
  return b.held;
}

}  // namespace platform::test

void BeginSleepBlock(LPCWSTR why) {
  auto& b = platform::test::TheBlocks();
  std::lock_guard lock(b.mutex);
  if (b.held) return;
  b.held = true;
  // A null reason is logged as "begin: " with nothing after it.
  b.events.push_back(std::wstring(L"begin: ") + (why != nullptr ? why : L""));
}

void EndSleepBlock() {
  auto& b = platform::test::TheBlocks();
  std::lock_guard lock(b.mutex);
  if (!b.held) return;
  b.held = false;
  b.events.push_back(L"end");
}
