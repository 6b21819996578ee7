// Libraries by name and the kernel's control requests; address-space calls
// over the build's backend.
//
// "COREDLL.DLL" (any case, with or without ".DLL") is the only library; a
// handle to it is a small object in the handle table. Its one routine is
// "KernelIoControl" (names of routines are case-sensitive, as on the
// handheld), whose IOCTL_HAL_REBOOT goes to the device-reset path.
#include "platform/kernel.h"

#include <string_view>

#include "platform/core/backend.h"
#include "platform/core/fault.h"
#include "platform/core/handles.h"
#include "platform/errors.h"
#include "platform/wide_utf8.h"

namespace {

class Library final : public platform::handles::Object {
 public:
  const char* Kind() const override { return "library"; }
};

BOOL KernelIoControlRoutine(DWORD ioControlCode, LPVOID /*inBuf*/, DWORD /*inBufSize*/, LPVOID /*outBuf*/,
                            DWORD /*outBufSize*/, LPDWORD bytesReturned) {
  if (bytesReturned) *bytesReturned = 0;
  if (platform::FaultInjected("KernelIoControl")) return FALSE;
  if (ioControlCode != IOCTL_HAL_REBOOT) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  const DWORD result = platform::backend::DeviceReset("reboot");
  if (result != ERROR_SUCCESS) {
    SetLastError(result);
    return FALSE;
  }
  return TRUE;
}

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR fileName) {
  if (platform::FaultInjected("LoadLibraryW")) return nullptr;
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::wstring_view name(fileName);
  if (!platform::EqualNoCase(name, L"COREDLL.DLL") && !platform::EqualNoCase(name, L"COREDLL")) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<HMODULE>(platform::handles::Insert(std::make_shared<Library>()));
}

FARPROC GetProcAddressW(HMODULE module, LPCWSTR procName) {
  if (platform::FaultInjected("GetProcAddressW")) return nullptr;
  if (!platform::handles::Lookup<Library>(module)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (procName == nullptr || std::wstring_view(procName) != L"KernelIoControl") {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  PFN_KernelIoControl routine = &KernelIoControlRoutine;
  return reinterpret_cast<FARPROC>(routine);
}

BOOL FreeLibrary(HMODULE module) {
  if (platform::FaultInjected("FreeLibrary")) return FALSE;
  if (!platform::handles::Lookup<Library>(module)) return Fail(ERROR_INVALID_HANDLE);
  platform::handles::Remove(module);
  return TRUE;
}

LPVOID VirtualAlloc(LPVOID address, DWORD size, DWORD allocationType, DWORD protect) {
  if (platform::FaultInjected("VirtualAlloc")) return nullptr;
  // Only what a register mapping needs: a fresh reservation without access.
  if (address != nullptr || size == 0 || allocationType != MEM_RESERVE || protect != PAGE_NOACCESS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  DWORD error = ERROR_SUCCESS;
  void* p = platform::backend::Reserve(size, error);
  if (p == nullptr) SetLastError(error);
  return p;
}

BOOL VirtualCopy(LPVOID destination, LPVOID /*source*/, DWORD size, DWORD protect) {
  if (platform::FaultInjected("VirtualCopy")) return FALSE;
  // The source is the handheld's kernel address of the registers; the Linux
  // build takes the registers from the settings' [gpio] device and base instead.
  const DWORD access = protect & ~PAGE_NOCACHE;
  if (destination == nullptr || size == 0 || (access != PAGE_READWRITE && access != PAGE_READONLY))
    return Fail(ERROR_INVALID_PARAMETER);
  DWORD error = ERROR_SUCCESS;
  if (!platform::backend::MapRegisters(destination, size, protect, error)) return Fail(error);
  return TRUE;
}

BOOL VirtualFree(LPVOID address, DWORD size, DWORD freeType) {
  if (platform::FaultInjected("VirtualFree")) return FALSE;
  if (address == nullptr || freeType != MEM_RELEASE || size != 0) return Fail(ERROR_INVALID_PARAMETER);
  DWORD error = ERROR_SUCCESS;
  if (!platform::backend::Release(address, error)) return Fail(error);
  return TRUE;
}
