/*
 * Feeds a cache with the primary screen's size from two Qt signals. A new primary screen runs
 * `_follow`, which moves the one geometry connection over and publishes; a geometry change runs
 * `_publish` alone.
 */
#include "ui/screen_size_watcher.h"

#include <QGuiApplication>
#include <QScreen>
#include <QThread>

namespace ozmi {

ScreenSizeWatcher::ScreenSizeWatcher(ScreenSizeCache& cache, QObject* parent) : QObject(parent), cache_(cache) {
    auto* const app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (app == nullptr) {
        cache_.publish(std::nullopt);
        return;
    }
    // Qt answers screen questions on the GUI thread only.
    Q_ASSERT(QThread::currentThread() == app->thread());
    connect(app, &QGuiApplication::primaryScreenChanged, this, &ScreenSizeWatcher::_follow);
    _follow(QGuiApplication::primaryScreen());
}

void ScreenSizeWatcher::_follow(QScreen* screen) {
    // Without this a former primary screen would go on triggering publishes. On the first call the
    // handle is still empty and nothing is disconnected.
    disconnect(geometry_connection_);
    if (screen != nullptr)
        geometry_connection_ = connect(screen, &QScreen::geometryChanged, this, &ScreenSizeWatcher::_publish);
    _publish();
}

void ScreenSizeWatcher::_publish() {
    const QScreen* const screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        cache_.publish(std::nullopt);
        return;
    }
    cache_.publish(ScreenSize{screen->size().width(), screen->size().height()});
}

} // namespace ozmi
