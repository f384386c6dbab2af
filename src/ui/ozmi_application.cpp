#include "ui/ozmi_application.h"

#include "base/logger.h"

#include <iostream>

namespace ozmi {

OzmiApplication::OzmiApplication(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QStringLiteral("Ozmi"));
    // Closing the last window must not end the program: the main window hides to the tray.
    setQuitOnLastWindowClosed(false);
}

bool OzmiApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        std::string report;
        try {
            report = describe_exception(std::current_exception());
        } catch (...) {
            report = exception_message(std::current_exception());
        }
        std::cerr << "Error in an event handler:\n" << report << std::endl;
        return false;
    }
}

} // namespace ozmi
