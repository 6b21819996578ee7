// What the Qt renderer's files share: the core's wide texts as Qt strings, and
// child widgets handed to their parent the Qt way.
#pragma once

#include <QString>
#include <QWidget>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/ui/core.h"

namespace platform::ui::qt {

template <typename T, typename... Args>
T* MakeChild(QWidget* parent, Args&&... args) {
  auto child = std::make_unique<T>(std::forward<Args>(args)..., parent);
  return child.release();  // owned by `parent` from here on
}

inline QString ToQt(std::wstring_view text) {
  return QString::fromWCharArray(text.data(), static_cast<qsizetype>(text.size()));
}
// As shown: without the "\r" of the core's "\r\n" line breaks.
inline QString ToQtDisplay(std::wstring_view text) { return QString::fromStdWString(DisplayText(text)); }

}  // namespace platform::ui::qt
