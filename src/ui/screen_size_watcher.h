#pragma once

#include "analytics/screen_size_cache.h"

#include <QMetaObject>
#include <QObject>

class QScreen;

namespace ozmi {

// Keeps a ScreenSizeCache current from the GUI thread: the primary screen's size at once, and again whenever the
// primary screen changes or its geometry does. Make it on the GUI thread once the application object exists; with
// no GUI application or no screen it publishes that there is no size.
class ScreenSizeWatcher : public QObject {
    Q_OBJECT

public:
    explicit ScreenSizeWatcher(ScreenSizeCache& cache, QObject* parent = nullptr);

private:
    void _follow(QScreen* screen);
    void _publish();

    ScreenSizeCache& cache_;
    QMetaObject::Connection geometry_connection_;
};

} // namespace ozmi
