#include "ui/hover_tooltip.h"

#include "ui/style.h"

#include <QCursor>
#include <QEvent>
#include <QTimer>

namespace ozmi {

HoverTooltip::HoverTooltip(QWidget* widget, QString text) : QObject(widget), widget_(widget), text_(std::move(text)) {
    setObjectName(QStringLiteral("hover_tooltip"));
    widget_->installEventFilter(this);
}

HoverTooltip* HoverTooltip::of(const QWidget* widget) {
    return widget->findChild<HoverTooltip*>(QStringLiteral("hover_tooltip"), Qt::FindDirectChildrenOnly);
}

bool HoverTooltip::eventFilter(QObject* watched, QEvent* event) {
    if (watched == widget_) {
        // The toolkit repeats Enter without a Leave when windows appear (our own tip among them); only a real
        // entry makes a new tip, so an expired tip stays away until the pointer leaves and comes back.
        if (event->type() == QEvent::Enter && !inside_) {
            inside_ = true;
            show_tip();
        } else if (event->type() == QEvent::Leave || event->type() == QEvent::Hide) {
            inside_ = false;
            remove_tip();
        }
    }
    return false;
}

void HoverTooltip::show_tip() {
    // A tip that is still up from an earlier entry goes first, so that only one ever shows.
    remove_tip();
    // Top-level, outside the window manager's placement, and never activated: the main window must not take
    // the focus from the user's application.
    auto* tip = new QLabel(text_, nullptr,
                           Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                               Qt::X11BypassWindowManagerHint | Qt::WindowDoesNotAcceptFocus);
    tip->setObjectName(QStringLiteral("tooltip_window"));
    tip->setAttribute(Qt::WA_ShowWithoutActivating);
    tip->setAttribute(Qt::WA_DeleteOnClose);
    tip->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border: 1px solid black; }")
                           .arg(QString::fromLatin1(COLOR_TOOLTIP), QString::fromLatin1(COLOR_WHITE)));
    tip->move(QCursor::pos() + QPoint(OFFSET, OFFSET));
    tip->show();
    current_ = tip;
    QPointer<QLabel> guard(tip);
    QTimer::singleShot(LIFETIME_MS, this, [guard] {
        if (guard)
            guard->close();
    });
}

void HoverTooltip::remove_tip() {
    if (current_) {
        current_->close();
        current_ = nullptr;
    }
}

} // namespace ozmi
