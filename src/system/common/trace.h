// Trace: the developer's debug channel. Formats wide text (the platform's
// wsprintfW conventions) and writes it to the platform's debug channel; it never
// reaches the user.
#pragma once

#include "platform/trace.h"

template <typename... Args>
void Trace(LPCWSTR format, Args... args) {
  NKDbgPrintfW(format, args...);
}
