/*
 * Paints a card as a ready-made rounded image over a filled rectangle and hands left presses and
 * context-menu requests to callbacks. The constructor and later resizes go through draw_at, which
 * swaps the image pointer that paintEvent reads. Events without a callback go on to QWidget.
 */
#include "ui/notes/card_frame.h"

#include "ui/graphics_helper.h"
#include "ui/style.h"

#include <QContextMenuEvent>
#include <QMouseEvent>
#include <QPainter>

namespace ozmi {

CardFrame::CardFrame(QWidget* parent, int first_width, int height) : QWidget(parent), height_(height) {
    setObjectName(QStringLiteral("card"));
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, qcolor(FILL));
    setPalette(palette);
    setAutoFillBackground(false);
    setFixedHeight(height_);
    draw_at(first_width);
    resize(first_width, height_);
}

int CardFrame::image_width() const { return image_ == nullptr ? 0 : image_->width(); }

void CardFrame::draw_at(int width) {
    // Only the address is kept, so the pixmap must stay alive and in place for as long as this
    // card may paint it.
    image_ = &GraphicsHelper::create_rounded_rect_image(width, height_, RADIUS, FILL, SURROUND, BORDER, 1);
}

void CardFrame::resizeEvent(QResizeEvent* event) {
    // At a width of 0 or 1 the previous image stays.
    if (width() > 1)
        draw_at(width());
    QWidget::resizeEvent(event);
}

void CardFrame::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), qcolor(SURROUND));
    if (image_ != nullptr)
        painter.drawPixmap(0, 0, *image_);
}

void CardFrame::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && on_click) {
        on_click();
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void CardFrame::contextMenuEvent(QContextMenuEvent* event) {
    if (on_context_menu) {
        on_context_menu(event->globalPos());
        event->accept();
        return;
    }
    QWidget::contextMenuEvent(event);
}

} // namespace ozmi
