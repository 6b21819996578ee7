// Wide formatting with the handheld's conventions: "%s" and "%c" are wide, an
// "l" on an integer conversion is 32 bits, and the output is cut to the buffer.
#include <gtest/gtest.h>

#include <string>

#include "platform/format.h"

namespace {

template <typename... Args>
std::wstring Format(LPCWSTR format, Args... args) {
  WCHAR b[128];
  FormatText(b, 128, format, args...);
  return b;
}

TEST(FormatText, HandheldConventions) {
  EXPECT_EQ(Format(L"Open : %s\r\n", L"COM1:"), L"Open : COM1:\r\n");
  EXPECT_EQ(Format(L"A byte got from TARN02A : %c , %X h\r\n", 0x41, 0x41u), L"A byte got from TARN02A : A , 41 h\r\n");
  EXPECT_EQ(Format(L"error code: 0x%08lX\r\n", DWORD{0x1F}), L"error code: 0x0000001F\r\n");
  EXPECT_EQ(Format(L"error code: 0x%08lX\r\n", DWORD{0xFFFFFFFFu}), L"error code: 0xFFFFFFFF\r\n");
  EXPECT_EQ(Format(L"%d bytes, %d%%", -5, 100), L"-5 bytes, 100%");
}

TEST(FormatText, CutToTheBufferAndAlwaysTerminated) {
  WCHAR small[8];
  const int n = FormatText(small, 8, L"%s", L"COMs should be released first");
  EXPECT_EQ(std::wstring(small), L"COMs sh");
  EXPECT_EQ(n, 7);
  WCHAR fixed[4];
  wsprintfW(fixed, L"%d", 123456);
  EXPECT_EQ(std::wstring(fixed), L"123");
}

}  // namespace
