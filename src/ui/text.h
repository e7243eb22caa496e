#pragma once

#include <QString>
#include <string>

namespace velmora::ui {

// Between Qt's UTF-16 and the engine's code points; lone surrogates survive both
// ways (QString::toUcs4 would replace them).
std::u32string to_engine(const QString& text);
QString from_engine(std::u32string_view text);

// UTF-8 from the engine or the settings (paths and names may hold any bytes;
// those that are not UTF-8 show as U+FFFD).
inline QString from_utf8(const std::string& s) {
  return QString::fromUtf8(s.data(), s.size());
}
inline std::string to_utf8(const QString& s) {
  return s.toStdString();
}

}  // namespace velmora::ui
