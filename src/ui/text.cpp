/*
 * Converts text between UTF-16 and code points, one loop for each direction; the pair D83D DE00
 * corresponds to 1F600.
 */
#include "ui/text.h"

namespace velmora::ui {

std::u32string to_engine(const QString& text) {
  std::u32string out;
  out.reserve(text.size());
  const QChar* p = text.constData();
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    char16_t u = p[i].unicode();
    // The bound check comes before the look ahead, so a high surrogate at the very end is copied
    // alone.
    if (QChar::isHighSurrogate(u) && i + 1 < n && QChar::isLowSurrogate(p[i + 1].unicode())) {
      out += static_cast<char32_t>(QChar::surrogateToUcs4(u, p[i + 1].unicode()));
      ++i;
    } else {
      out += static_cast<char32_t>(u);
    }
  }
  return out;
}

QString from_engine(std::u32string_view text) {
  QString out;
  out.reserve(static_cast<qsizetype>(text.size()));
  for (char32_t c : text) {
    if (c < 0x10000) {
      out += QChar(static_cast<char16_t>(c));
    } else if (c <= 0x10FFFF) {
      out += QChar(QChar::highSurrogate(c));
      out += QChar(QChar::lowSurrogate(c));
    } else {
      // Values above 10FFFF have no UTF-16 form, so these do not survive a round trip.
      out += QChar(QChar::ReplacementCharacter);
    }
  }
  return out;
}

}  // namespace velmora::ui
