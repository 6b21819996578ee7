// The real platform injects nothing.
#include "platform/fault.h"

namespace platform {
bool FaultInjected(const char*) { return false; }
}  // namespace platform
