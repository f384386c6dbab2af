#pragma once

#include "ui/style.h"

#include <QWidget>

#include <functional>

namespace ozmi {

// A list card: a rounded background of a fixed height that is redrawn at the card's width whenever the card is
// resized, with the card fill behind its children. Reports left clicks and context-menu requests anywhere on it,
// its children included, as long as they do not take the event themselves.
class CardFrame : public QWidget {
    Q_OBJECT

public:
    static constexpr int RADIUS = 8;
    static constexpr const char* FILL = NOTES_PANEL;
    static constexpr const char* BORDER = COLOR_EDGE;
    static constexpr const char* SURROUND = COLOR_BG;

    CardFrame(QWidget* parent, int first_width, int height);

    std::function<void()> on_click;
    std::function<void(const QPoint& global_position)> on_context_menu;

    // The width of the background image shown now.
    int image_width() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void draw_at(int width);

    const int height_;
    const QPixmap* image_ = nullptr;
};

} // namespace ozmi
