#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QThread>

// Checks, in debug builds only, that a function runs on the thread it was written for. A call from another thread
// is a race that may work for years before it corrupts something; stopping at the call shows where it came from.
namespace ozmi {

// On the application's (GUI) thread. Without an application object there is no such thread yet, and any is fine.
inline void assert_gui_thread() {
    Q_ASSERT_X(!QCoreApplication::instance() || QThread::currentThread() == QCoreApplication::instance()->thread(),
               "assert_gui_thread", "called off the GUI thread");
}

// On the thread {object} lives on.
inline void assert_thread_of(const QObject& object) {
    Q_ASSERT_X(QThread::currentThread() == object.thread(), "assert_thread_of", "called off the object's thread");
}

} // namespace ozmi
