#include "ui/notes/list_pane.h"

#include "ui/clickable_label.h"

#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>

namespace ozmi {

ListPane::ListPane(QWidget* parent, const char* background, int gap)
    : QScrollArea(parent), column_(new QWidget), cards_(new QVBoxLayout) {
    setObjectName(QStringLiteral("list_pane"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The column always spans the pane, so cards follow the pane's width.
    setWidgetResizable(true);
    set_background(this, background);
    set_background(viewport(), background);
    set_background(column_, background);
    auto* outer = new QVBoxLayout(column_);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    cards_->setContentsMargins(0, gap, 0, gap);
    cards_->setSpacing(2 * gap);
    outer->addLayout(cards_);
    outer->addStretch(1);
    setWidget(column_);
}

void ListPane::add_item(QWidget* item) {
    item->setParent(column_);
    cards_->addWidget(item);
    // The pane takes the wheel before any control on a card can, so that the pane scrolls the same whatever the
    // pointer is over.
    item->installEventFilter(this);
    for (QWidget* part : item->findChildren<QWidget*>())
        part->installEventFilter(this);
    item->show();
}

bool ListPane::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Wheel && watched != viewport()) {
        wheelEvent(static_cast<QWheelEvent*>(event));
        return true;
    }
    return QScrollArea::eventFilter(watched, event);
}

void ListPane::clear() {
    // A card may be cleared while one of its own controls is reporting a click or a tick, so deletion waits for
    // the event loop.
    while (QLayoutItem* item = cards_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

std::vector<QWidget*> ListPane::items() const {
    std::vector<QWidget*> result;
    for (int i = 0; i < cards_->count(); ++i)
        if (QWidget* widget = cards_->itemAt(i)->widget())
            result.push_back(widget);
    return result;
}

void ListPane::update_scroll_region() {
    // Done at once rather than on the next layout pass, so that a page load can scroll to the top of what it just
    // built.
    column_->layout()->activate();
    const int height = std::max(viewport()->height(), column_->sizeHint().height());
    column_->resize(viewport()->width(), height);
}

void ListPane::scroll_to_top() { verticalScrollBar()->setValue(0); }

int ListPane::step_size() const { return std::max(1, viewport()->height() / 10); }

void ListPane::scroll_steps(int steps) {
    QScrollBar* bar = verticalScrollBar();
    bar->setValue(bar->value() + steps * step_size());
}

int ListPane::WheelSteps::add(int delta) {
    if ((delta < 0) != (rest_ < 0))
        rest_ = 0;
    rest_ += delta;
    const int steps = -rest_ / 120;
    rest_ += steps * 120;
    return steps;
}

void ListPane::wheelEvent(QWheelEvent* event) {
    // A touchpad that says in pixels how far the content should move is followed to the pixel. X11 reports its
    // wheel buttons 4 and 5 to Qt as deltas of plus and minus one notch (120), so they take the notch path and
    // scroll one step up or down.
    if (const int pixels = event->pixelDelta().y(); pixels != 0) {
        QScrollBar* bar = verticalScrollBar();
        bar->setValue(bar->value() - pixels);
    } else if (const int delta = event->angleDelta().y(); delta != 0) {
        scroll_steps(wheel_steps_.add(delta));
    }
    event->accept();
}

} // namespace ozmi
