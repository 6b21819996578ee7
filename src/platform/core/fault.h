// Injected failures. In the test build a test can make any platform call fail
// with a chosen last-error code (see test/test_platform.h); in the Linux build
// nothing is ever injected. Every platform call asks at its start:
//
//   if (platform::FaultInjected("SetCommState")) return FALSE;  // last error set
#pragma once

namespace platform {
// True when the named call must fail now; the last error is then already set.
bool FaultInjected(const char* call);
}  // namespace platform
