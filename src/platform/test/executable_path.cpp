// The executable's path in the test build: the test binary's own, unless a test
// names another (SetExecutablePath) to see how the program treats it.
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/core/backend.h"
#include "platform/errors.h"
#include "platform/test/test_platform.h"
#include "platform/wide_utf8.h"

namespace platform::test {
namespace {

struct PathOverride {
  std::mutex mutex;
  std::optional<std::wstring> path;
};

PathOverride& Override() {
  static PathOverride o;
  return o;
}

const bool kResetHooked = [] {
  OnReset([] { SetExecutablePath(std::nullopt); });
  return true;
}();

}  // namespace

void SetExecutablePath(std::optional<std::wstring> path) {
  (void)kResetHooked;
  std::lock_guard lock(Override().mutex);
  Override().path = std::move(path);
}

}  // namespace platform::test

namespace platform::backend {

std::wstring ExecutablePath(DWORD& error) {
  {
    std::lock_guard lock(test::Override().mutex);
    if (test::Override().path) {
      if (test::Override().path->empty()) error = ERROR_FILE_NOT_FOUND;
      return *test::Override().path;
    }
  }
  return ProcSelfExe(error);
}

}  // namespace platform::backend
