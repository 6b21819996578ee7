// A failure in words for the user, as one value: each layer it passes on the
// way out puts its own context in front ("cannot open COM1: " before the
// platform's "/dev/ttyUSB9: No such file or directory"), and the text is as
// long as it needs to be: nothing cuts it. The update keeps one (with its
// cause) from the failing stage to the "Update failed: " line, the final
// event and the trace.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/format.h"
#include "platform/wintypes.h"

// The platform's wide formatting ("%s" wide, "%lX" 32 bits) into a string of
// whatever length the text takes.
template <typename... Args>
std::wstring Formatted(LPCWSTR format, Args... args) {
  std::vector<WCHAR> buffer(256);
  for (;;) {
    const int n = FormatText(buffer.data(), buffer.size(), format, args...);
    // A text that filled the buffer may have been cut: again, twice as large.
    if (n >= 0 && static_cast<std::size_t>(n) + 1 < buffer.size()) return std::wstring(buffer.data(), std::size_t(n));
    buffer.resize(buffer.size() * 2);
  }
}

class Failure {
 public:
  Failure() = default;
  explicit Failure(std::wstring text) : text_(std::move(text)) {}
  template <typename... Args>
  static Failure Format(LPCWSTR format, Args... args) {
    return Failure(Formatted(format, args...));
  }

  // The layer's context in front of what the layer below said; `context`
  // brings its own separator ("cannot open COM1: ").
  Failure& Prefix(std::wstring_view context) {
    text_.insert(0, context);
    return *this;
  }

  const std::wstring& Text() const { return text_; }
  LPCWSTR c_str() const { return text_.c_str(); }
  bool Empty() const { return text_.empty(); }

 private:
  std::wstring text_;
};
