#include "ui/root_window.h"

#include <QCloseEvent>

namespace ozmi {

RootWindow::RootWindow(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("root_window"));
    setWindowTitle(QStringLiteral("Ozmi"));
    move(INITIAL_X, INITIAL_Y);
}

void RootWindow::set_close_hook(std::function<void()> hook) { close_hook_ = std::move(hook); }

void RootWindow::closeEvent(QCloseEvent* event) {
    if (!close_hook_) {
        QWidget::closeEvent(event);
        return;
    }
    // The hook decides what closing means; the window itself stays until the program ends.
    event->ignore();
    close_hook_();
}

} // namespace ozmi
