// The registry under HKEY_LOCAL_MACHINE, read from the installed settings.
// A key exists when the settings name it or a key below it (parents exist
// implicitly, as in a real registry); names compare without regard to case.
// An open key holds a copy of its values, taken at the open.
#include "platform/registry.h"

#include <cstring>
#include <map>
#include <string>

#include "platform/core/fault.h"
#include "platform/core/handles.h"
#include "platform/core/settings.h"
#include "platform/errors.h"
#include "platform/wide_utf8.h"

namespace {

class Key final : public platform::handles::Object {
 public:
  Key(std::wstring key_path, std::map<std::wstring, platform::RegistryValue> key_values)
      : path(std::move(key_path)), values(std::move(key_values)) {}
  const char* Kind() const override { return "key"; }
  const std::wstring path;
  const std::map<std::wstring, platform::RegistryValue> values;
};

// The key path of an open key, HKEY_LOCAL_MACHINE itself (""), or false.
bool PathOf(HKEY key, std::wstring& path) {
  if (key == HKEY_LOCAL_MACHINE) {
    path.clear();
    return true;
  }
  auto k = platform::handles::Lookup<Key>(key);
  if (!k) return false;
  path = k->path;
  return true;
}

std::wstring Trimmed(std::wstring_view path) {
  while (!path.empty() && path.front() == L'\\') path.remove_prefix(1);
  while (!path.empty() && path.back() == L'\\') path.remove_suffix(1);
  return std::wstring(path);
}

}  // namespace

LONG RegOpenKeyExW(HKEY root, LPCWSTR subKey, DWORD /*options*/, DWORD /*desiredAccess*/, HKEY* result) {
  if (platform::FaultInjected("RegOpenKeyExW")) return static_cast<LONG>(GetLastError());
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::wstring path;
  if (!PathOf(root, path)) return ERROR_INVALID_HANDLE;
  const std::wstring sub = Trimmed(subKey ? subKey : L"");
  if (!sub.empty()) path = path.empty() ? sub : path + L"\\" + sub;

  const platform::Settings& s = platform::CurrentSettings();
  std::map<std::wstring, platform::RegistryValue> values;
  bool found = path.empty();
  for (const auto& [name, keyValues] : s.registry) {
    const std::wstring k = Trimmed(name);
    if (platform::EqualNoCase(k, path)) {
      found = true;
      values = keyValues;
    } else if (k.size() > path.size() && k[path.size()] == L'\\' &&
               platform::EqualNoCase(std::wstring_view(k).substr(0, path.size()), path)) {
      found = true;  // a parent of a named key
    }
  }
  if (!found) return ERROR_FILE_NOT_FOUND;
  *result = reinterpret_cast<HKEY>(platform::handles::Insert(std::make_shared<Key>(path, std::move(values))));
  return ERROR_SUCCESS;
}

LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* dataSize) {
  if (platform::FaultInjected("RegQueryValueExW")) return static_cast<LONG>(GetLastError());
  if (reserved != nullptr || (data != nullptr && dataSize == nullptr)) return ERROR_INVALID_PARAMETER;
  std::wstring path;
  if (!PathOf(key, path)) return ERROR_INVALID_HANDLE;
  auto k = platform::handles::Lookup<Key>(key);
  if (!k) return ERROR_FILE_NOT_FOUND;  // HKEY_LOCAL_MACHINE holds no values
  const std::wstring name = valueName ? valueName : L"";
  const platform::RegistryValue* value = nullptr;
  for (const auto& [n, v] : k->values)
    if (platform::EqualNoCase(n, name)) value = &v;
  if (value == nullptr) return ERROR_FILE_NOT_FOUND;

  // REG_DWORD: 4 bytes, little-endian; REG_SZ: the wide text and its zero.
  std::basic_string<BYTE> bytes;
  if (value->type == REG_DWORD) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<BYTE>(value->number >> (8 * i)));
  } else {
    const std::size_t n = (value->text.size() + 1) * sizeof(WCHAR);
    bytes.resize(n);
    std::memcpy(bytes.data(), value->text.c_str(), n);
  }
  if (type) *type = value->type;
  const auto needed = static_cast<DWORD>(bytes.size());
  if (dataSize == nullptr) return ERROR_SUCCESS;
  if (data == nullptr) {
    *dataSize = needed;
    return ERROR_SUCCESS;
  }
  if (*dataSize < needed) {
    *dataSize = needed;
    return ERROR_MORE_DATA;
  }
  std::memcpy(data, bytes.data(), needed);  // NOLINT(bugprone-not-null-terminated-result): bytes carries the zero
  *dataSize = needed;
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  if (platform::FaultInjected("RegCloseKey")) return static_cast<LONG>(GetLastError());
  if (key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
  if (!platform::handles::Lookup<Key>(key)) return ERROR_INVALID_HANDLE;
  platform::handles::Remove(key);
  return ERROR_SUCCESS;
}
