// Wide formatting with the handheld's conventions on top of vswprintf.
//
// The handheld's wsprintfW takes "%s" as a wide string and "%c" as a wide
// character; the C library's swprintf takes them as narrow ones. Its "l" on an
// integer conversion means 32 bits, which on this platform is no modifier at all.
// The format is rewritten once ("%s" -> "%ls", "%c" -> "%lc", "%08lX" -> "%08X",
// other conversions unchanged) and then handed to vswprintf, which cuts the
// output to the buffer.
#include "platform/format.h"

#include <cwchar>
#include <string>

namespace {

std::wstring ToLibcFormat(LPCWSTR format) {
  std::wstring out;
  for (const WCHAR* p = format; *p != L'\0'; ++p) {
    out.push_back(*p);
    if (*p != L'%') continue;
    // Copy flags, width, precision; then decide on the conversion.
    ++p;
    while (*p != L'\0' && std::wcschr(L"-+ #0123456789.*", *p) != nullptr) out.push_back(*p++);
    std::wstring length;
    while (*p == L'l' || *p == L'h') length.push_back(*p++);
    if (*p == L'\0') break;
    if (*p == L's' || *p == L'c') {
      out.push_back(L'l');  // always wide
    } else if (length != L"l") {
      // The handheld's long is 32 bits, as wide as DWORD: "%lX" there is "%X"
      // here, where long has 64. Other length modifiers pass through.
      out += length;
    }
    out.push_back(*p);
  }
  return out;
}

}  // namespace

int FormatTextV(WCHAR* buffer, std::size_t capacity, LPCWSTR format, std::va_list args) {
  if (buffer == nullptr || capacity == 0) return 0;
  const std::wstring libcFormat = ToLibcFormat(format);
  int n = std::vswprintf(buffer, capacity, libcFormat.c_str(), args);
  if (n < 0) {
    // vswprintf reports truncation as an error; the text up to the end of the
    // buffer is kept, as a bounded wsprintfW would.
    buffer[capacity - 1] = L'\0';
    n = static_cast<int>(std::wcslen(buffer));
  }
  return n;
}

int FormatText(WCHAR* buffer, std::size_t capacity, LPCWSTR format, ...) {
  std::va_list args;
  va_start(args, format);
  const int n = FormatTextV(buffer, capacity, format, args);
  va_end(args);
  return n;
}
