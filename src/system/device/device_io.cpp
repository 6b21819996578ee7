// The device reboot and the processor's GPIO register block.
//
// RebootDevice finds the kernel's "KernelIoControl" by name in "COREDLL.DLL" at
// the moment of the request (it is not linked), asks for IOCTL_HAL_REBOOT and
// releases the library again before it reports. The GPIO block is reserved and
// then mapped for the main window's lifetime; a failed mapping leaves the
// reservation in GpioBlock so that UnmapGpioBlock releases it.
#include "device/device_io.h"

#include <cstdint>

#include "common/pane.h"
#include "platform/kernel.h"

void* GpioBlock = nullptr;

namespace {

constexpr DWORD kGpioBlockSize = 0x14C;  // 332 bytes of registers
// Where the platform's kernel maps the processor's GPIO registers.
constexpr std::uintptr_t kGpioKernelAddress = 0xB4E00000;

// Holds a loaded library; Release() frees it early and reports the result, the
// destructor frees it on any path that did not.
class Library {
 public:
  explicit Library(LPCWSTR name) : module_(LoadLibraryW(name)) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  HMODULE get() const { return module_; }
  BOOL Release() {
    HMODULE module = module_;
    module_ = nullptr;
    return FreeLibrary(module);
  }

 private:
  HMODULE module_;
};

}  // namespace

int RebootDevice(HWND window) {
  Library coredll(L"COREDLL.DLL");
  if (coredll.get() == nullptr) {
    LogToPane(window, L"LoadLibrary() call fails !\r\n");
    return reboot_request::kFailed;
  }
  auto kernelIoControl = reinterpret_cast<PFN_KernelIoControl>(GetProcAddressW(coredll.get(), L"KernelIoControl"));
  if (kernelIoControl == nullptr) {
    LogToPane(window, L"GetProcAddress() call fails !\r\n");
    coredll.Release();
    return reboot_request::kFailed;
  }
  // Accepted: the device restarts and control normally never comes back.
  const BOOL accepted = kernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, nullptr);
  if (!coredll.Release()) LogToPane(window, L"Coredll.dll is not freed !\r\n");
  if (!accepted) {
    LogToPane(window, L"Failed to call KernelIoControl() to reboot!\r\n");
    return reboot_request::kFailed;
  }
  return reboot_request::kAccepted;
}

bool MapGpioBlock() {
  GpioBlock = VirtualAlloc(nullptr, kGpioBlockSize, MEM_RESERVE, PAGE_NOACCESS);
  if (GpioBlock == nullptr) return false;
  if (!VirtualCopy(GpioBlock, reinterpret_cast<LPVOID>(kGpioKernelAddress), kGpioBlockSize,
                   PAGE_READWRITE | PAGE_NOCACHE)) {
    return false;  // GpioBlock stays set: the reservation is released by UnmapGpioBlock
  }
  return true;
}

void UnmapGpioBlock() {
  if (GpioBlock != nullptr) VirtualFree(GpioBlock, 0, MEM_RELEASE);
  GpioBlock = nullptr;
}
