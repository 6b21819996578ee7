// The real platform injects nothing.
#include "platform/core/fault.h"

namespace platform {
bool FaultInjected(const char*) { return false; }
}  // namespace platform
