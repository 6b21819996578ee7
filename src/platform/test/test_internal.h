// Pieces of the test platform that its own files share.
#pragma once

namespace platform::test::internal {
void ResetDevices();  // serial devices and "RIL1:"
}  // namespace platform::test::internal
