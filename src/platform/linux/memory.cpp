// Reservations and register mappings on mmap. A reservation is PROT_NONE
// anonymous memory. VirtualCopy maps over a range inside one of them, with
// MAP_FIXED so that the address the caller holds stays valid: the settings'
// [gpio] device (e.g. /dev/mem) at the page-aligned base (MAP_SHARED, the
// in-page offset of the base kept: the registers start at the same offset into
// the range), or, with no device in the settings, private read-write memory,
// so that a normal user can start the program. Only ranges inside a
// reservation of ours are ever mapped over.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/core/backend.h"
#include "platform/core/settings.h"
#include "platform/core/unique_fd.h"
#include "platform/errors.h"
#include "platform/failure_note.h"
#include "platform/kernel.h"

namespace platform::backend {
namespace {

std::mutex mutex;
std::map<std::uintptr_t, std::size_t> reservations;  // start -> length

std::size_t PageSize() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

std::size_t RoundUp(std::size_t n, std::size_t page) { return (n + page - 1) / page * page; }

// A failed mapping ends the start-up without a word from the program: the
// note says which device, which address and why.
void NoteMapFailure(const Settings& s, const std::string& why) {
  char base[32];
  std::snprintf(base, sizeof base, "0x%08llX", static_cast<unsigned long long>(s.gpioBase));
  const std::string what = s.gpioDevice ? s.gpioDevice->string() + " at " + base : std::string("private memory");
  NoteFailure("cannot map the GPIO registers: " + what + ": " + why);
}

}  // namespace

void* Reserve(std::size_t size, DWORD& error) {
  const std::size_t length = RoundUp(size, PageSize());
  void* p = ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    error = ErrorFromErrno(errno);
    NoteFailure(std::string("cannot reserve the GPIO block's address range: ") + std::strerror(errno));
    return nullptr;
  }
  std::lock_guard lock(mutex);
  reservations[reinterpret_cast<std::uintptr_t>(p)] = length;
  return p;
}

bool MapRegisters(void* destination, std::size_t size, DWORD protect, DWORD& error) {
  const std::size_t page = PageSize();
  const auto dest = reinterpret_cast<std::uintptr_t>(destination);
  const std::uintptr_t first = dest / page * page;
  const Settings& s = CurrentSettings();
  const std::uint64_t inPage = s.gpioDevice ? s.gpioBase % page : 0;
  if (dest - first != inPage) {
    error = ERROR_INVALID_PARAMETER;  // the registers could not start at the destination
    NoteMapFailure(s, "the base is not page-aligned (pages of " + std::to_string(page) + " bytes)");
    return false;
  }
  const std::size_t length = RoundUp(dest - first + size, page);
  {
    std::lock_guard lock(mutex);
    auto it = reservations.upper_bound(first);
    if (it == reservations.begin()) {
      error = ERROR_INVALID_PARAMETER;
      return false;
    }
    --it;
    if (first < it->first || first + length > it->first + it->second) {
      error = ERROR_INVALID_PARAMETER;
      return false;
    }
  }
  const int prot = (protect & ~PAGE_NOCACHE) == PAGE_READONLY ? PROT_READ : PROT_READ | PROT_WRITE;
  void* p;
  if (s.gpioDevice) {
    // Opened on the user-interface thread (the main window's creation): a
    // FIFO named here must not hold it; it then fails to map.
    UniqueFd fd(::open(s.gpioDevice->c_str(),
                       (prot & PROT_WRITE ? O_RDWR : O_RDONLY) | O_SYNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.Valid()) {
      error = ErrorFromErrno(errno);
      NoteMapFailure(s, std::strerror(errno));
      return false;
    }
    p = ::mmap(reinterpret_cast<void*>(first), length, prot, MAP_SHARED | MAP_FIXED, fd.Get(),
               static_cast<off_t>(s.gpioBase - inPage));
    const int err = errno;
    fd.Reset();  // the mapping keeps what it needs
    errno = err;
  } else {
    p = ::mmap(reinterpret_cast<void*>(first), length, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  }
  if (p == MAP_FAILED) {
    error = ErrorFromErrno(errno);
    NoteMapFailure(s, std::strerror(errno));
    // MAP_FIXED may have dropped the old pages on failure: keep the range reserved.
    ::mmap(reinterpret_cast<void*>(first), length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE,
           -1, 0);
    return false;
  }
  return true;
}

bool Release(void* address, DWORD& error) {
  std::size_t length;
  {
    std::lock_guard lock(mutex);
    auto it = reservations.find(reinterpret_cast<std::uintptr_t>(address));
    if (it == reservations.end()) {
      error = ERROR_INVALID_PARAMETER;
      return false;
    }
    length = it->second;
    reservations.erase(it);
  }
  ::munmap(address, length);
  return true;
}

}  // namespace platform::backend
