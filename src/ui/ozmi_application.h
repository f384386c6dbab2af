#pragma once

#include <QApplication>

namespace ozmi {

// The application object. An error that escapes an event handler is reported on standard error (and so in the
// log file) and the event loop carries on, instead of unwinding through Qt, which does not support that.
class OzmiApplication : public QApplication {
    Q_OBJECT

public:
    OzmiApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;
};

} // namespace ozmi
