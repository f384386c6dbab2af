/*
 * Draws a borrowed pixmap over its surrounding colour, while the fill goes only into the palette
 * that child widgets inherit.
 */
#include "ui/image_frame.h"

#include "ui/clickable_label.h"

#include <QPainter>

namespace ozmi {

ImageFrame::ImageFrame(QWidget* parent, const QPixmap& image, const char* fill, const char* surround)
    : QWidget(parent), image_(&image), surround_(surround) {
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, qcolor(fill));
    setPalette(palette);
    setBackgroundRole(QPalette::Window);
    setAutoFillBackground(false);
    // Device pixels become logical ones: a 600 x 140 pixmap with ratio 2 makes a 300 x 70 widget.
    setFixedSize(image.size() / image.devicePixelRatio());
}

void ImageFrame::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), qcolor(surround_.c_str()));
    painter.drawPixmap(0, 0, *image_);
}

} // namespace ozmi
