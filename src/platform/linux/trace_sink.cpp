// The Linux build keeps no trace of its own: the texts go to the sink the
// settings chose (trace.cpp).
#include "platform/core/backend.h"

namespace platform::backend {
bool CaptureTrace(std::wstring_view) { return false; }
}  // namespace platform::backend
