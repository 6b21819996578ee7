// A device that takes control requests (DeviceIoControl): "RIL1:".
#pragma once

#include "platform/core/handles.h"

namespace platform {

class ControlDevice : public handles::Object {
 public:
  // One request; FALSE with the last error set on failure. `returned` may be null.
  virtual BOOL Control(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) = 0;
};

}  // namespace platform
