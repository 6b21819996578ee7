// The device-reset path of the Linux build, and its exit hook for tests.
#pragma once

#include <functional>

namespace platform {
// What a simulated restart does once the request is recorded: by default flush
// the trace and end the process at once (std::_Exit(0)), as a restart ends it.
// A test installs its own hook (which may return: the request then succeeds);
// an empty function restores the default.
void SetRestartHook(std::function<void()> hook);
}  // namespace platform
