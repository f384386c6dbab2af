/*
 * Draws a label as a cached pixmap with its text centred over it, and runs a callback on a left
 * press. The constructor and `config` look up the pixmap for the current fill, and `paintEvent`
 * later draws from the stored fields. A new fill therefore needs both the `color` field and the
 * `image` pointer replaced.
 */
#include "ui/rounded_button.h"

#include "ui/graphics_helper.h"

#include <QMouseEvent>
#include <QPainter>

namespace ozmi {

std::string background_of(const QWidget* widget) {
    if (widget == nullptr)
        return COLOR_BG;
    return widget->palette().color(widget->backgroundRole()).name().toStdString();
}

RoundedButton::RoundedButton(QWidget* parent, int width, int height, int corner_radius_px, const std::string& fill,
                             const std::string& text_color, const QString& text, std::function<void()> action,
                             const QFont& font)
    : QLabel(parent), bg_color(background_of(parent)), color(fill), width_px(width), height_px(height),
      corner_radius(corner_radius_px), command(std::move(action)), text_color_(text_color) {
    // The button keeps just the address of the pixmap; the same four values are the lookup key
    // again in `config`.
    image = &GraphicsHelper::create_rounded_rect_image(width_px, height_px, corner_radius, color);
    setText(text);
    setFont(font);
    setAlignment(Qt::AlignCenter);
    setFixedSize(width_px, height_px);
    setCursor(Qt::PointingHandCursor);
}

void RoundedButton::config(const LabelOptions& options) {
    if (options.bg) {
        color = *options.bg;
        image = &GraphicsHelper::create_rounded_rect_image(width_px, height_px, corner_radius, color);
    }
    if (options.text)
        setText(*options.text);
    if (options.fg)
        text_color_ = *options.fg;
    if (options.font)
        setFont(*options.font);
    if (options.cursor)
        setCursor(*options.cursor);
    // QLabel knows nothing of `image` and `text_color_`, so a change to either shows only after
    // this repaint request.
    update();
}

void RoundedButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Fills the whole rectangle first, so the pixmap's transparent corners show the parent's
    // colour.
    painter.fillRect(rect(), qcolor(bg_color.c_str()));
    if (image != nullptr)
        painter.drawPixmap(0, 0, *image);
    painter.setFont(font());
    painter.setPen(QColor(QString::fromStdString(text_color_)));
    painter.drawText(rect(), Qt::AlignCenter, text());
}

void RoundedButton::mousePressEvent(QMouseEvent* event) {
    // The default command is empty, and calling an empty std::function would throw.
    if (event->button() == Qt::LeftButton && command)
        command();
    // The window's drag filter has seen the press already; the parents need not.
    event->accept();
}

} // namespace ozmi
