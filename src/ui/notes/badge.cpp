/*
 * Measures a text, fixes the label to that size and paints the text over a pill image obtained
 * once in the constructor.
 */
#include "ui/notes/badge.h"

#include "ui/graphics_helper.h"
#include "ui/style.h"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>

namespace ozmi {

// The fraction is cut off before padding: 37.8 with padding 12 gives 49, which a minimum of 50
// raises to 50.
int calculate_badge_width(const QString& text, const QFont& font, int padding, int min_width) {
    const int measured = static_cast<int>(QFontMetricsF(font).horizontalAdvance(text));
    return std::max(measured + padding, min_width);
}

Badge::Badge(QWidget* parent, const QString& text, const BadgeLook& look)
    : QLabel(text, parent), fill_(look.fill), text_color_(look.text_color) {
    setObjectName(QStringLiteral("badge"));
    setFont(look.font);
    const int width = calculate_badge_width(text, look.font, look.padding, look.min_width);
    setFixedSize(width, look.height);
    // Only the address is kept, so the pixmap must outlive the badge.
    image_ = &GraphicsHelper::create_rounded_rect_image(width, look.height, look.height / 2, fill_);
}

void Badge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.drawPixmap(0, 0, *image_);
    painter.setFont(font());
    painter.setPen(QColor(QString::fromStdString(text_color_)));
    painter.drawText(rect(), Qt::AlignCenter, text());
}

} // namespace ozmi
