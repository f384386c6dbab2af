/*
 * Checks that the thread assertions end the process on the wrong thread and let the right one
 * pass. Each test runs the same lambda both ways in child processes.
 */
#include "platform/thread_check.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <thread>

namespace ozmi {
namespace {

#ifdef QT_NO_DEBUG
constexpr bool checks_threads = false;
#else
constexpr bool checks_threads = true;
#endif

// Each case runs in a child of its own, so that the application object it makes is the process's only one.
class ThreadCheckDeathTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!checks_threads)
            GTEST_SKIP() << "a release build checks nothing";
        // This style runs the test binary afresh for each child instead of continuing from a bare
        // fork.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(ThreadCheckDeathTest, ACallOffTheGuiThreadStops) {
    const auto run = [](bool off_the_gui_thread) {
        int argc = 0;
        QCoreApplication app(argc, nullptr);
        if (off_the_gui_thread)
            std::thread([] { assert_gui_thread(); }).join();
        else
            assert_gui_thread();
        // Reached only if the assertion let the call pass; exit code 0 makes EXPECT_DEATH fail.
        std::exit(0);
    };
    EXPECT_DEATH(run(true), "called off the GUI thread");
    EXPECT_EXIT(run(false), ::testing::ExitedWithCode(0), "");
}

TEST_F(ThreadCheckDeathTest, ACallOffAnObjectsThreadStops) {
    const auto run = [](bool from_its_thread) {
        QThread thread;
        QObject object;
        object.moveToThread(&thread);
        if (from_its_thread) {
            thread.start();
            // Blocks until the lambda has run on the object's thread, so the check is over before
            // the thread quits.
            QMetaObject::invokeMethod(&object, [&object] { assert_thread_of(object); }, Qt::BlockingQueuedConnection);
            thread.quit();
            thread.wait();
        } else {
            // The thread was never started, but the object already belongs to it.
            assert_thread_of(object);
        }
        std::exit(0);
    };
    EXPECT_DEATH(run(false), "called off the object's thread");
    EXPECT_EXIT(run(true), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace ozmi
