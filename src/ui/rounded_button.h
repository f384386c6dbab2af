#pragma once

#include "ui/style.h"

#include <QLabel>
#include <functional>
#include <optional>
#include <string>

namespace ozmi {

// The label options `RoundedButton::config` understands. "bg" is the fill of the rounded shape, not the
// control's own background.
struct LabelOptions {
    std::optional<QString> text = std::nullopt;
    std::optional<std::string> fg = std::nullopt;
    std::optional<std::string> bg = std::nullopt;
    std::optional<QFont> font = std::nullopt;
    std::optional<Qt::CursorShape> cursor = std::nullopt;
};

// A label that shows its text centred over a rounded image and runs its command on a left-button press (not
// on the release). No pressed, hover or disabled look and no keyboard activation, by design: it is a pill, not
// a push button.
class RoundedButton : public QLabel {
    Q_OBJECT

public:
    RoundedButton(QWidget* parent, int width, int height, int corner_radius, const std::string& color,
                  const std::string& text_color, const QString& text, std::function<void()> command = {},
                  const QFont& font = FONT_BOLD.font());

    // Applies the options; a "bg" redraws the shape in that colour through the image cache, everything else
    // goes to the label as it is.
    void config(const LabelOptions& options);

    const std::string& text_color() const { return text_color_; }

    // The parent's background at construction, behind the transparent corners; never changes.
    const std::string bg_color;
    std::string color;
    const int width_px;
    const int height_px;
    const int corner_radius;
    std::function<void()> command;
    // Held by the image cache for the life of the program.
    const QPixmap* image = nullptr;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    std::string text_color_;
};

// "#rrggbb" of the colour a widget's children see behind them.
std::string background_of(const QWidget* widget);

} // namespace ozmi
