// The test build's address space for register blocks: a reservation is a
// block of ordinary memory, kept in the test record (test_internal.h) by its
// start; VirtualCopy only marks an address inside a reservation as mapped,
// and a release forgets the block with every mapping inside it.
#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>

#include "platform/core/backend.h"
#include "platform/errors.h"
#include "platform/test/test_internal.h"
#include "platform/test/test_platform.h"

namespace platform {
namespace {
using test::internal::S;
using test::internal::TestState;
}  // namespace

namespace backend {

void* Reserve(std::size_t size, DWORD& /*error*/) {
  TestState& s = S();
  std::lock_guard lock(s.mutex);
  auto block = std::make_unique<std::byte[]>(size);
  void* p = block.get();
  s.reservations[p] = {std::move(block), size};
  return p;
}

bool MapRegisters(void* destination, std::size_t size, DWORD /*protect*/, DWORD& error) {
  TestState& s = S();
  std::lock_guard lock(s.mutex);
  for (auto& [start, block] : s.reservations) {
    const auto* b = static_cast<const std::byte*>(start);
    const auto* d = static_cast<const std::byte*>(destination);
    if (d >= b && d + size <= b + block.second) {
      s.mapped[destination] = true;
      return true;
    }
  }
  error = ERROR_INVALID_PARAMETER;
  return false;
}

bool Release(void* address, DWORD& error) {
  TestState& s = S();
  std::lock_guard lock(s.mutex);
  auto it = s.reservations.find(address);
  if (it == s.reservations.end()) {
    error = ERROR_INVALID_PARAMETER;
    return false;
  }
  for (auto m = s.mapped.begin(); m != s.mapped.end();) {
    const auto* b = static_cast<const std::byte*>(address);
    const auto* a = static_cast<const std::byte*>(m->first);
    m = a >= b && a < b + it->second.second ? s.mapped.erase(m) : std::next(m);
  }
  s.reservations.erase(it);
  return true;
}

}  // namespace backend

namespace test {

int ReservedRanges() {
  TestState& s = S();
  std::lock_guard lock(s.mutex);
  return static_cast<int>(s.reservations.size());
}

bool IsMapped(const void* address) {
  TestState& s = S();
  std::lock_guard lock(s.mutex);
  return s.mapped.count(address) != 0;
}

}  // namespace test
}  // namespace platform
