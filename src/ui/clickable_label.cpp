/*
 * Styles labels through their palettes and turns pointer events into calls of optional callbacks.
 * A look is applied as background, text colour and font, and adjustSize comes last because the
 * size follows from the font. text_color_of reads back the palette role that set_text_color
 * writes.
 */
#include "ui/clickable_label.h"

#include <QMouseEvent>

namespace ozmi {

void set_background(QWidget* widget, const char* color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, qcolor(color));
    widget->setPalette(palette);
    widget->setBackgroundRole(QPalette::Window);
    // A child widget does not fill its own background by default, so without this the palette
    // colour would stay unseen.
    widget->setAutoFillBackground(true);
}

static void set_text_color(QWidget* widget, const char* color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, qcolor(color));
    widget->setPalette(palette);
}

QLabel* make_label(QWidget* parent, const QString& text, const FontSpec& font, const char* text_color,
                   const char* background) {
    auto* label = new QLabel(text, parent);
    set_background(label, background);
    set_text_color(label, text_color);
    label->setFont(font.font());
    label->adjustSize();
    return label;
}

std::string text_color_of(const QWidget* widget) {
    return widget->palette().color(QPalette::WindowText).name().toStdString();
}

ClickableLabel::ClickableLabel(QWidget* parent, const QString& text) : QLabel(text, parent) {
    setCursor(Qt::PointingHandCursor);
}

void ClickableLabel::set_look(const char* text_color, const char* background, const FontSpec& font) {
    set_background(this, background);
    set_text_color(this, text_color);
    setFont(font.font());
    adjustSize();
}

void ClickableLabel::mousePressEvent(QMouseEvent* event) {
    // Calling an empty std::function throws, hence the check. Presses of other buttons are
    // accepted too, so none travels on to the parent widget.
    if (event->button() == Qt::LeftButton && on_click)
        on_click();
    event->accept();
}

void ClickableLabel::enterEvent(QEnterEvent* event) {
    if (on_enter)
        on_enter();
    QLabel::enterEvent(event);
}

void ClickableLabel::leaveEvent(QEvent* event) {
    if (on_leave)
        on_leave();
    QLabel::leaveEvent(event);
}

} // namespace ozmi
