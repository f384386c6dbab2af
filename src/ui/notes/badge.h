#pragma once

#include "ui/style.h"

#include <QFont>
#include <QLabel>

#include <string>

namespace ozmi {

// What a kind of badge looks like: a pill whose radius is half its height, sized to its text.
struct BadgeLook {
    QFont font;
    int height = 22;
    int padding = 16;
    int min_width = 40;
    std::string fill = NOTES_CHIP;
    std::string text_color = COLOR_WHITE;
};

// max(int(the text's width in {font}) + {padding}, {min_width}).
int calculate_badge_width(const QString& text, const QFont& font, int padding, int min_width);

// A pill with its text centred on it.
class Badge : public QLabel {
    Q_OBJECT

public:
    Badge(QWidget* parent, const QString& text, const BadgeLook& look);

    const std::string& fill() const { return fill_; }
    const std::string& text_color() const { return text_color_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string fill_;
    std::string text_color_;
    const QPixmap* image_;
};

} // namespace ozmi
