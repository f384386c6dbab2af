#pragma once

#include <QDate>
#include <QFrame>
#include <QPoint>

#include <functional>
#include <optional>

class QLabel;

namespace ozmi {

class DatePicker;

// The date picker: a panel inside the notes window with the current month, today selected and no later day
// selectable. Reports the day the user picks; the window decides what picking means.
class CalendarOverlay : public QFrame {
    Q_OBJECT

public:
    static constexpr int WIDTH = 280;
    static constexpr int HEIGHT = 320;
    static constexpr int RIGHT_GAP = 20;
    static constexpr int TOP = 60;
    static constexpr int HEADER_HEIGHT = 30;
    // Used when the window reports less than this width, as before it is laid out.
    static constexpr int MIN_PARENT_WIDTH = 100;
    static constexpr int FALLBACK_PARENT_WIDTH = 600;

    // Places itself at the top right of {window}, above everything else in it. {today} is the latest day that can
    // be picked. When a click on a day closes the picker, the rest of a double-click that began with it goes
    // nowhere rather than to what lay beneath.
    CalendarOverlay(QWidget* window, QDate today, std::function<void(QDate)> on_date_selected,
                    std::function<void()> on_close);

    DatePicker* calendar() const { return calendar_; }
    QLabel* close_glyph() const { return close_glyph_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Release {
        quint64 timestamp;
        QPoint where;
    };

    void _picked(QDate date, bool by_click);

    QWidget* window_;
    DatePicker* calendar_ = nullptr;
    QLabel* close_glyph_ = nullptr;
    std::function<void(QDate)> on_date_selected_;
    // The left-button release on the day grid that a click being reported ended with.
    std::optional<Release> last_release_;
};

} // namespace ozmi
