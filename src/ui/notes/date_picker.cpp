#include "ui/notes/date_picker.h"

#include "ui/style.h"

#include <QEvent>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QTextCharFormat>
#include <QToolButton>

namespace ozmi {

namespace {

constexpr FontSpec CALENDAR_FONT{LOG_FONT_FAMILY, 8, false};
constexpr const char* BAR = NOTES_BAR;
constexpr const char* BAR_TEXT = NOTES_SOFT_TEXT;
constexpr const char* DAY = NOTES_CANVAS;
constexpr const char* DAY_TEXT = NOTES_MUTED;
constexpr const char* WEEKEND = NOTES_BAR;
constexpr const char* WEEKEND_TEXT = NOTES_BLUE;
constexpr const char* SELECTED = NOTES_SLATE;
constexpr const char* SELECTED_TEXT = COLOR_WHITE;
constexpr const char* DAY_NAMES = NOTES_CHIP;
constexpr const char* DAY_NAMES_TEXT = COLOR_WHITE;
constexpr int ARROW_SIZE = 12;

// A chevron pointing left or right, in {color} on nothing.
QPixmap arrow(bool left, const char* color) {
    QPixmap picture(ARROW_SIZE, ARROW_SIZE);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(qcolor(color), 2);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    // A left chevron runs from (7.5, 2) over its tip at (3.5, 6) to (7.5, 10), a right one from
    // (4.5, 2) over (8.5, 6) to (4.5, 10). The margin leaves room for the pen, which reaches 1
    // pixel to either side of the line.
    const qreal tip = left ? 3.5 : ARROW_SIZE - 3.5;
    const qreal back = left ? ARROW_SIZE - 4.5 : 4.5;
    QPainterPath path;
    path.moveTo(back, 2);
    path.lineTo(tip, ARROW_SIZE / 2.0);
    path.lineTo(back, ARROW_SIZE - 2);
    painter.drawPath(path);
    return picture;
}

} // namespace

DatePicker::DatePicker(QWidget* parent, QDate latest) : QCalendarWidget(parent) {
    setFont(CALENDAR_FONT.font());
    setGridVisible(false);
    setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
    setMaximumDate(latest);
    setSelectedDate(latest);
    setCurrentPage(latest.year(), latest.month());
    setStyleSheet(QStringLiteral("QCalendarWidget { background: %1; border: none; }"
                                 "QCalendarWidget QWidget#qt_calendar_navigationbar { background: %1; }"
                                 "QCalendarWidget QToolButton { background: %1; color: %2; border: none; }"
                                 "QCalendarWidget QToolButton::menu-indicator { image: none; }"
                                 "QCalendarWidget QSpinBox { background: %1; color: %2; border: none; }"
                                 "QCalendarWidget QAbstractItemView { background: %3; color: %4; border: none;"
                                 " outline: 0; }")
                      .arg(QLatin1String(BAR), QLatin1String(BAR_TEXT), QLatin1String(DAY), QLatin1String(DAY_TEXT)));
    QTextCharFormat day_names;
    day_names.setBackground(qcolor(DAY_NAMES));
    day_names.setForeground(qcolor(DAY_NAMES_TEXT));
    setHeaderTextFormat(day_names);
    // The toolkit's own weekend format (red) would be laid over the day names of Saturday and Sunday.
    for (int day = Qt::Monday; day <= Qt::Sunday; ++day)
        setWeekdayTextFormat(static_cast<Qt::DayOfWeek>(day), day_names);
    draw_arrows();
}

void DatePicker::paintCell(QPainter* painter, const QRect& rect, QDate date) const {
    // The grid also shows days of the neighbouring months, so the page is compared as well as the
    // limits. With May 2024 shown and 15 May as the latest day, Saturday 11 May gets the weekend
    // colours, while Saturday 18 May and 30 April stay plain.
    const bool pickable = date.month() == monthShown() && date.year() == yearShown() && date >= minimumDate() &&
                          date <= maximumDate();
    const bool weekend = date.dayOfWeek() == Qt::Saturday || date.dayOfWeek() == Qt::Sunday;
    const char* background = DAY;
    const char* text = DAY_TEXT;
    // The selected day can turn up among the neighbouring days of another page; there it is not
    // pickable and gets no highlight.
    if (date == selectedDate() && pickable) {
        background = SELECTED;
        text = SELECTED_TEXT;
    } else if (pickable && weekend) {
        background = WEEKEND;
        text = WEEKEND_TEXT;
    }
    // The painter belongs to the caller, so its pen and font are put back after the cell.
    painter->save();
    painter->fillRect(rect, qcolor(background));
    painter->setPen(qcolor(text));
    painter->setFont(font());
    painter->drawText(rect, Qt::AlignCenter, QString::number(date.day()));
    painter->restore();
}

void DatePicker::changeEvent(QEvent* event) {
    // The base class goes first; icons it sets here would otherwise replace the drawn ones.
    QCalendarWidget::changeEvent(event);
    // The calendar takes its arrows from the style again whenever the style or the direction changes.
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::LayoutDirectionChange)
        draw_arrows();
}

void DatePicker::draw_arrows() {
    const bool right_to_left = isRightToLeft();
    // In a right-to-left layout the previous month lies to the right, so the two chevrons swap
    // directions.
    const std::pair<const char*, bool> buttons[] = {{"qt_calendar_prevmonth", !right_to_left},
                                                    {"qt_calendar_nextmonth", right_to_left}};
    for (const auto& [name, left] : buttons) {
        // These are the object names QCalendarWidget gives its internal buttons; a name that
        // matches nothing is skipped.
        auto* button = findChild<QToolButton*>(QLatin1String(name));
        if (button == nullptr)
            continue;
        QIcon icon;
        icon.addPixmap(arrow(left, BAR_TEXT), QIcon::Normal);
        icon.addPixmap(arrow(left, DAY_TEXT), QIcon::Disabled);
        button->setIcon(icon);
        button->setIconSize(QSize(ARROW_SIZE, ARROW_SIZE));
    }
}

} // namespace ozmi
