// The test build's device reset: every request ("reboot", "power-reset") is
// recorded in the test record (test_internal.h) and succeeds; nothing
// restarts. FailCall on KernelIoControl or SetSystemPowerState makes one fail
// before it gets here.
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

DWORD DeviceReset(const char* request) {
  TestState& s = S();
  std::lock_guard lock(s.mutex);
  s.resets.emplace_back(request);
  return ERROR_SUCCESS;
}

}  // namespace backend

namespace test {

std::vector<std::string> ResetRequests() {
  TestState& s = S();
  std::lock_guard lock(s.mutex);
  return s.resets;
}

}  // namespace test
}  // namespace platform
