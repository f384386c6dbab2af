#pragma once

#include <QDate>
#include <QFrame>

#include <functional>

class QCalendarWidget;
class QLabel;

namespace ozmi {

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

    // Makes the calendar control; returning nothing shows the fall-back message instead.
    using CalendarFactory = std::function<QCalendarWidget*(QWidget* parent)>;

    // Places itself at the top right of {window}, above everything else in it. {today} is the latest day that can
    // be picked.
    CalendarOverlay(QWidget* window, QDate today, const CalendarFactory& make_calendar,
                    std::function<void(QDate)> on_date_selected, std::function<void()> on_close);

    // The calendar, or null when the fall-back message is shown.
    QCalendarWidget* calendar() const { return calendar_; }
    QLabel* close_glyph() const { return close_glyph_; }

    static QCalendarWidget* make_default_calendar(QWidget* parent);

private:
    void style_calendar(QDate today);

    QCalendarWidget* calendar_ = nullptr;
    QLabel* close_glyph_ = nullptr;
};

} // namespace ozmi
