// Pieces of the test platform that its own files share.
#pragma once

#include <memory>
#include <string>

#include "platform/core/handles.h"
#include "platform/wintypes.h"

namespace platform::test::internal {
void ResetDevices();  // serial devices and "RIL1:" (ResetRil)
void ResetRil();
// "RIL1:" as the test set it up (ril.cpp): null with `error` set when it
// is absent, refused or already open.
std::shared_ptr<handles::Object> OpenRil(const std::wstring& name, DWORD& error);
}  // namespace platform::test::internal
