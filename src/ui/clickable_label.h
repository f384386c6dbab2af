#pragma once

#include "ui/style.h"

#include <QLabel>
#include <functional>

namespace ozmi {

// A plain label that reacts to a left-button press and to the pointer entering and leaving: the tabs, the
// minimise dash, the expand chevron, the footer link and icons.
class ClickableLabel : public QLabel {
    Q_OBJECT

public:
    explicit ClickableLabel(QWidget* parent, const QString& text = {});

    std::function<void()> on_click;
    std::function<void()> on_enter;
    std::function<void()> on_leave;

    // Text colour, background and font in one call; the colours are "#rrggbb".
    void set_look(const char* text_color, const char* background, const FontSpec& font);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
};

// Gives {widget} a solid background of {color}.
void set_background(QWidget* widget, const char* color);

// Makes a plain label with the given look.
QLabel* make_label(QWidget* parent, const QString& text, const FontSpec& font, const char* text_color,
                   const char* background);

// Text colour of a label, as "#rrggbb".
std::string text_color_of(const QWidget* widget);

} // namespace ozmi
