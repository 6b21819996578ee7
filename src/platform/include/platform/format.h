// Interface: bounded formatting of wide text.
//   FormatTextV / FormatText   format into a buffer of a given capacity
//   wsprintfW                  the same on a fixed array, bounded by its size
// Reports: the number of characters written; the text is cut to the buffer.
//
// Bounded wide-text formatting with the platform's conventions: "%s" takes a wide
// string and "%c" a wide character (as the handheld's wsprintfW does), "%d", "%u",
// "%X", "%lX", "%08lX" as usual. The output is cut to the buffer and always ends
// in a zero, so nothing can overflow a fixed text buffer.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "platform/wintypes.h"

int FormatTextV(WCHAR* buffer, std::size_t capacity, LPCWSTR format, std::va_list args);
int FormatText(WCHAR* buffer, std::size_t capacity, LPCWSTR format, ...);

// The platform's wsprintfW on a fixed buffer; the buffer's size bounds it.
template <std::size_t N>
int wsprintfW(WCHAR (&buffer)[N], LPCWSTR format, auto... args) {
  return FormatText(buffer, N, format, args...);
}
