#include "ui/style.h"

namespace ozmi {

QFont FontSpec::font() const {
    QFont result(QString::fromLatin1(family), points, bold ? QFont::Bold : QFont::Normal);
    // "Consolas" is rarely installed off Windows; the hint lets the font matcher fall back to a monospaced
    // family instead of the default proportional one.
    if (QString::fromLatin1(family) == QString::fromLatin1(LOG_FONT_FAMILY))
        result.setStyleHint(QFont::Monospace, QFont::PreferMatch);
    return result;
}

} // namespace ozmi
