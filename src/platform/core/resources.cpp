// Program resources from the table compiled into the executable
// (platform::ProgramResources). Types and names are integer ids
// (MAKEINTRESOURCEW) or strings; an id matches only an id, a string only a
// string without regard to case. An HRSRC is the address of the table entry,
// and a loaded resource the address of its bytes, which live as long as the
// program (locking changes nothing). Images replaced from files (image_files.h)
// are found before the embedded ones.
#include "platform/resources.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/core/backend.h"
#include "platform/core/fault.h"
#include "platform/core/image_files.h"
#include "platform/errors.h"
#include "platform/resource_table.h"
#include "platform/wide_utf8.h"

namespace {

const HINSTANCE kInstance = reinterpret_cast<HINSTANCE>(static_cast<std::uintptr_t>(0x00400000u));

bool SameName(LPCWSTR a, LPCWSTR b) {
  if (IS_INTRESOURCE(a) || IS_INTRESOURCE(b)) return a == b;
  return platform::EqualNoCase(a, b);
}

bool OurModule(HMODULE module) { return module == nullptr || module == kInstance; }

const platform::ResourceEntry* EntryOf(HRSRC resource) {
  if (platform::internal::IsReplacement(reinterpret_cast<const platform::ResourceEntry*>(resource)))
    return reinterpret_cast<const platform::ResourceEntry*>(resource);
  for (const platform::ResourceEntry& e : platform::ProgramResources())
    if (reinterpret_cast<HRSRC>(const_cast<platform::ResourceEntry*>(&e)) == resource) return &e;
  return nullptr;
}

}  // namespace

HINSTANCE GetModuleHandleW(LPCWSTR moduleName) {
  if (platform::FaultInjected("GetModuleHandleW")) return nullptr;
  if (moduleName == nullptr) return kInstance;
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
  if (platform::FaultInjected("FindResourceW")) return nullptr;
  if (!OurModule(module) || name == nullptr || type == nullptr) {
    SetLastError(OurModule(module) ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (const platform::ResourceEntry* file = platform::internal::ReplacedResource(type, name))
    return reinterpret_cast<HRSRC>(const_cast<platform::ResourceEntry*>(file));
  bool typeSeen = false;
  for (const platform::ResourceEntry& e : platform::ProgramResources()) {
    if (!SameName(e.type, type)) continue;
    typeSeen = true;
    if (!SameName(e.name, name)) continue;
    // An empty resource is none: a build without built-in images carries
    // empty ones in their place.
    if (e.size == 0) break;
    return reinterpret_cast<HRSRC>(const_cast<platform::ResourceEntry*>(&e));
  }
  SetLastError(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
  return nullptr;
}

HGLOBAL LoadResource(HMODULE module, HRSRC resource) {
  if (platform::FaultInjected("LoadResource")) return nullptr;
  const platform::ResourceEntry* e = OurModule(module) ? EntryOf(resource) : nullptr;
  if (e == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return const_cast<void*>(e->data);
}

LPVOID LockResource(HGLOBAL data) {
  if (platform::FaultInjected("LockResource")) return nullptr;
  return data;
}

DWORD SizeofResource(HMODULE module, HRSRC resource) {
  if (platform::FaultInjected("SizeofResource")) return 0;
  const platform::ResourceEntry* e = OurModule(module) ? EntryOf(resource) : nullptr;
  if (e == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return e->size;
}

int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax) {
  if (platform::FaultInjected("LoadStringW")) return 0;
  if (buffer == nullptr || bufferMax < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  HRSRC found = FindResourceW(instance, MAKEINTRESOURCEW(static_cast<WORD>(id)), RT_STRING());
  const platform::ResourceEntry* e = found ? EntryOf(found) : nullptr;
  if (e == nullptr || id > 0xFFFF) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  const auto* text = static_cast<LPCWSTR>(e->data);
  const std::size_t length = wcsnlen(text, e->size / sizeof(WCHAR));
  if (bufferMax == 0) {
    // As on the handheld: a zero size asks for a read-only pointer to the text itself.
    std::memcpy(buffer, &text, sizeof text);
    return static_cast<int>(length);
  }
  const std::size_t n =
      length < static_cast<std::size_t>(bufferMax - 1) ? length : static_cast<std::size_t>(bufferMax - 1);
  std::wmemcpy(buffer, text, n);
  buffer[n] = L'\0';
  return static_cast<int>(n);
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
  if (platform::FaultInjected("GetModuleFileNameW")) return 0;
  if (!OurModule(module)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  if (fileName == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  DWORD error = ERROR_SUCCESS;
  const std::wstring path = platform::backend::ExecutablePath(error);
  if (path.empty()) {
    SetLastError(error);
    return 0;
  }
  const std::size_t copied = path.size() < size - 1 ? path.size() : size - 1;
  std::wmemcpy(fileName, path.c_str(), copied);
  fileName[copied] = L'\0';
  if (copied < path.size()) SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return static_cast<DWORD>(copied);
}

namespace platform::backend {

std::wstring ProcSelfExe(DWORD& error) {
  std::vector<char> target(4096);
  const ssize_t n = ::readlink("/proc/self/exe", target.data(), target.size());
  if (n <= 0) {
    error = n < 0 ? ErrorFromErrno(errno) : ERROR_FILE_NOT_FOUND;
    return {};
  }
  return FromUtf8(std::string_view(target.data(), static_cast<std::size_t>(n)));
}

}  // namespace platform::backend
