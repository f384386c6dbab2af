#include "ui/notes/calendar_overlay.h"

#include "ui/clickable_label.h"
#include "ui/style.h"

#include <QCalendarWidget>
#include <QHBoxLayout>
#include <QLabel>
#include <QTextCharFormat>
#include <QVBoxLayout>

namespace ozmi {

namespace {

constexpr const char* PANEL = "#1a1a1a";
constexpr FontSpec TITLE_FONT{LOG_FONT_FAMILY, 10, true};
constexpr FontSpec CLOSE_FONT{UI_FONT_FAMILY, 12, true};
constexpr FontSpec CALENDAR_FONT{LOG_FONT_FAMILY, 8, false};
constexpr FontSpec MESSAGE_FONT{LOG_FONT_FAMILY, 7, false};

QTextCharFormat day_format(const char* background, const char* text) {
    QTextCharFormat format;
    format.setBackground(qcolor(background));
    format.setForeground(qcolor(text));
    return format;
}

} // namespace

QCalendarWidget* CalendarOverlay::make_default_calendar(QWidget* parent) { return new QCalendarWidget(parent); }

CalendarOverlay::CalendarOverlay(QWidget* window, QDate today, const CalendarFactory& make_calendar,
                                 std::function<void(QDate)> on_date_selected, std::function<void()> on_close)
    : QFrame(window) {
    setObjectName(QStringLiteral("calendar_overlay"));
    int width = window->width();
    if (width < MIN_PARENT_WIDTH)
        width = FALLBACK_PARENT_WIDTH;
    setGeometry(width - WIDTH - RIGHT_GAP, TOP, WIDTH, HEIGHT);
    setFrameStyle(QFrame::Box | QFrame::Raised);
    setStyleSheet(QStringLiteral("QFrame#calendar_overlay { background: %1; border: 1px solid #30363d; }")
                      .arg(QLatin1String(PANEL)));
    set_background(this, PANEL);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(5, 5, 5, 5);
    layout->setSpacing(5);

    auto* header = new QWidget(this);
    header->setFixedHeight(HEADER_HEIGHT);
    set_background(header, PANEL);
    auto* header_layout = new QHBoxLayout(header);
    header_layout->setContentsMargins(5, 0, 5, 0);
    header_layout->addWidget(make_label(header, QStringLiteral("SELECT DATE"), TITLE_FONT, "#ffffff", PANEL));
    header_layout->addStretch(1);
    auto* close = new ClickableLabel(header, QStringLiteral("✕"));
    close->setObjectName(QStringLiteral("calendar_close"));
    close->set_look(COLOR_RED, PANEL, CLOSE_FONT);
    close->on_click = std::move(on_close);
    close_glyph_ = close;
    header_layout->addWidget(close);
    layout->addWidget(header);

    auto* area = new QWidget(this);
    set_background(area, PANEL);
    auto* area_layout = new QVBoxLayout(area);
    area_layout->setContentsMargins(3, 3, 3, 3);
    calendar_ = make_calendar ? make_calendar(area) : nullptr;
    if (calendar_ != nullptr) {
        calendar_->setObjectName(QStringLiteral("calendar"));
        style_calendar(today);
        connect(calendar_, &QCalendarWidget::clicked, this,
                [on_date_selected](QDate date) { on_date_selected(date); });
        connect(calendar_, &QCalendarWidget::activated, this,
                [on_date_selected](QDate date) { on_date_selected(date); });
        area_layout->addWidget(calendar_);
    } else {
        area_layout->setContentsMargins(3, 20, 3, 20);
        QLabel* message = make_label(area,
                                     QStringLiteral("[!] Calendar widget not available.\n"
                                                    "Install the Qt 6 Widgets library (libqt6widgets6) to pick a date."),
                                     MESSAGE_FONT, "#da3633", "#0d1117");
        message->setObjectName(QStringLiteral("calendar_message"));
        message->setAlignment(Qt::AlignCenter);
        message->setWordWrap(true);
        area_layout->addWidget(message, 0, Qt::AlignCenter);
    }
    layout->addWidget(area, 1);
    raise();
    show();
}

void CalendarOverlay::style_calendar(QDate today) {
    calendar_->setFont(CALENDAR_FONT.font());
    calendar_->setGridVisible(false);
    calendar_->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
    calendar_->setMaximumDate(today);
    calendar_->setSelectedDate(today);
    calendar_->setCurrentPage(today.year(), today.month());
    calendar_->setStyleSheet(QStringLiteral(
        "QCalendarWidget { background: #161b22; border: none; }"
        "QCalendarWidget QWidget#qt_calendar_navigationbar { background: #161b22; }"
        "QCalendarWidget QToolButton { background: #161b22; color: #c9d1d9; border: none; }"
        "QCalendarWidget QToolButton::menu-indicator { image: none; }"
        "QCalendarWidget QSpinBox { background: #161b22; color: #c9d1d9; border: none; }"
        "QCalendarWidget QAbstractItemView { background: #0d1117; color: #484f58; border: none;"
        " selection-background-color: #7f8c8d; selection-color: #ffffff; outline: 0; }"
        "QCalendarWidget QAbstractItemView:disabled { color: #484f58; }"));
    // Weekdays draw in the view's own colours; the weekend and the day names get theirs here.
    calendar_->setWeekdayTextFormat(Qt::Saturday, day_format("#161b22", "#58a6ff"));
    calendar_->setWeekdayTextFormat(Qt::Sunday, day_format("#161b22", "#58a6ff"));
    for (const Qt::DayOfWeek day : {Qt::Monday, Qt::Tuesday, Qt::Wednesday, Qt::Thursday, Qt::Friday})
        calendar_->setWeekdayTextFormat(day, day_format("#0d1117", "#484f58"));
    calendar_->setHeaderTextFormat(day_format("#21262d", "#ffffff"));
}

} // namespace ozmi
