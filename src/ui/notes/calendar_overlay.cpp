#include "ui/notes/calendar_overlay.h"

#include "ui/clickable_label.h"
#include "ui/notes/date_picker.h"
#include "ui/style.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QStyleHints>
#include <QTableView>
#include <QVBoxLayout>

namespace ozmi {

namespace {

constexpr const char* PANEL = NOTES_PANEL;
constexpr FontSpec TITLE_FONT{LOG_FONT_FAMILY, 10, true};
constexpr FontSpec CLOSE_FONT{UI_FONT_FAMILY, 12, true};

// What is left of a double-click whose first click picked a day and closed the picker. Its second press would
// land on whatever lay beneath the picker (on SUMMARY a card, which opens its detail view), so that press, or the
// double-click event that stands for it, and its release go nowhere. A press later than the double-click
// interval, or farther than its distance, is a click of its own: it goes through and the guard is done.
class DoubleClickRest : public QObject {
public:
    DoubleClickRest(QWidget* window, quint64 released_at, QPoint released_where)
        : QObject(window), window_(window), released_at_(released_at), released_where_(released_where) {
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (done_ || (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick &&
                      type != QEvent::MouseButtonRelease))
            return false;
        const auto* widget = qobject_cast<QWidget*>(watched);
        if (widget == nullptr || widget->window() != window_)
            return false;
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (!swallowing_) {
            // Widgets get the second press of a double-click as the double-click event alone, which they take
            // as a press.
            if (type == QEvent::MouseButtonRelease)
                return false;
            const QStyleHints* hints = QGuiApplication::styleHints();
            const bool in_time = mouse->timestamp() >= released_at_ &&
                                 mouse->timestamp() - released_at_ <=
                                     static_cast<quint64>(hints->mouseDoubleClickInterval());
            const bool in_place = (mouse->globalPosition().toPoint() - released_where_).manhattanLength() <=
                                  hints->mouseDoubleClickDistance();
            if (!in_time || !in_place) {
                finish();
                return false;
            }
            swallowing_ = true;
            return true;
        }
        if (type == QEvent::MouseButtonRelease)
            finish();
        return true;
    }

private:
    void finish() {
        done_ = true;
        deleteLater();
    }

    QWidget* window_;
    quint64 released_at_;
    QPoint released_where_;
    bool swallowing_ = false;
    bool done_ = false;
};

} // namespace

CalendarOverlay::CalendarOverlay(QWidget* window, QDate today, std::function<void(QDate)> on_date_selected,
                                 std::function<void()> on_close)
    : QFrame(window), window_(window), on_date_selected_(std::move(on_date_selected)) {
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
    header_layout->addWidget(make_label(header, QStringLiteral("SELECT DATE"), TITLE_FONT, COLOR_WHITE, PANEL));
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
    calendar_ = new DatePicker(area, today);
    calendar_->setObjectName(QStringLiteral("calendar"));
    if (auto* grid = calendar_->findChild<QTableView*>())
        grid->viewport()->installEventFilter(this);
    connect(calendar_, &QCalendarWidget::clicked, this, [this](QDate date) { _picked(date, true); });
    // A double-click never gets here, as its first click has closed the picker; Enter on a day does.
    connect(calendar_, &QCalendarWidget::activated, this, [this](QDate date) { _picked(date, false); });
    area_layout->addWidget(calendar_);
    layout->addWidget(area, 1);
    raise();
    show();
}

bool CalendarOverlay::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton)
            last_release_ = Release{mouse->timestamp(), mouse->globalPosition().toPoint()};
    }
    return QFrame::eventFilter(watched, event);
}

void CalendarOverlay::_picked(QDate date, bool by_click) {
    const std::optional<Release> release = by_click ? last_release_ : std::nullopt;
    last_release_.reset();
    on_date_selected_(date);
    if (release && !isVisible())
        new DoubleClickRest(window_, release->timestamp, release->where);
}

} // namespace ozmi
