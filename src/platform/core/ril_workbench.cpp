// "RIL1:" = "bench": a module on a serial adapter that no driver owns.
//
// Nothing holds the module, so hang-up, suspend and resume have nothing to do
// and succeed; reset and hardware reset pulse the module's reset line as
// [module_reset] says. Any other code is not supported, as the socket service
// answers it (docs/ril-protocol.md).
#include "platform/core/control_device.h"
#include "platform/core/module_reset.h"
#include "platform/core/ril_codes.h"
#include "platform/core/settings.h"
#include "platform/errors.h"

namespace platform {
namespace {

class BenchRil final : public ControlDevice {
 public:
  const char* Kind() const override { return "ril"; }

  BOOL Control(DWORD code, const void*, DWORD, void*, DWORD, DWORD* returned) override {
    if (returned) *returned = 0;
    switch (code) {
      case kRilSuspend:
      case kRilResume:
      case kRilHangUpAll: return TRUE;
      case kRilReset:
      case kRilHardwareReset: {
        const DWORD e = PulseModuleReset(CurrentSettings().moduleReset);
        if (e == ERROR_SUCCESS) return TRUE;
        SetLastError(e);
        return FALSE;
      }
      default: SetLastError(ERROR_NOT_SUPPORTED); return FALSE;
    }
  }
};

}  // namespace

std::shared_ptr<handles::Object> OpenBenchRil() { return std::make_shared<BenchRil>(); }

}  // namespace platform
