#pragma once

#include <QScrollArea>

#include <vector>

class QVBoxLayout;

namespace ozmi {

// A column of cards that scrolls with the mouse wheel only: no scroll bar is shown. Wheel input over the
// background or over any card scrolls the pane under the pointer, in steps of a tenth of the visible height a
// notch, and by the pixels themselves where the device reports pixels.
class ListPane : public QScrollArea {
    Q_OBJECT

public:
    // {background} is "#rrggbb"; {gap} is the space above and below each card.
    ListPane(QWidget* parent, const char* background, int gap);

    QWidget* column() const { return column_; }
    // Appends {item} below the others; the pane takes it over.
    void add_item(QWidget* item);
    // Takes every card (or the empty state) away.
    void clear();
    // The cards in order, without those that are being taken away.
    std::vector<QWidget*> items() const;

    // Fits the scrolled column to its content, so that the scroll range covers exactly what the pane holds.
    void update_scroll_region();
    void scroll_to_top();
    // Scrolls by {steps} steps, up for negative values.
    void scroll_steps(int steps);
    int step_size() const;

    // Whole steps out of wheel deltas that may come in pieces. A mouse wheel sends whole notches of 120 units,
    // a touchpad or a high-resolution wheel many small deltas that add up to them: each notch gathered is a
    // step, int(-delta / 120) toward zero, and what is left waits for the next event. A turn the other way
    // starts afresh, so a remainder never cancels part of it.
    class WheelSteps {
    public:
        int add(int delta);

    private:
        int rest_ = 0;
    };

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    QWidget* column_;
    QVBoxLayout* cards_;
    WheelSteps wheel_steps_;
};

} // namespace ozmi
