// The debug channel's entry for the platform's own texts (byte dumps, refused
// resets), which are already formatted.
#pragma once

#include <string_view>

namespace platform {
void WriteTrace(std::wstring_view text);
}  // namespace platform
