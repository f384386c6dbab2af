#include "ui/root_window.h"

#include <QApplication>
#include <QtTest/QTest>

#include <gtest/gtest.h>

namespace ozmi {
namespace {

int argc = 1;
char program_name[] = "ozmi_ui_tests";
char* argv[] = {program_name, nullptr};

QApplication& application() {
    static QApplication app(argc, argv);
    return app;
}

TEST(RootWindow, StartsAtItsPlace) {
    application();
    RootWindow root;
    root.show();
    EXPECT_EQ(root.pos(), QPoint(RootWindow::INITIAL_X, RootWindow::INITIAL_Y));
}

TEST(RootWindow, CloseRequestGoesToTheHookAndLeavesTheWindow) {
    application();
    RootWindow root;
    root.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));

    int hook_calls = 0;
    root.set_close_hook([&] { ++hook_calls; });
    EXPECT_FALSE(root.close());
    EXPECT_EQ(hook_calls, 1);
    EXPECT_TRUE(root.isVisible());

    // Only the newest hook counts.
    int second_hook_calls = 0;
    root.set_close_hook([&] { ++second_hook_calls; });
    root.close();
    EXPECT_EQ(hook_calls, 1);
    EXPECT_EQ(second_hook_calls, 1);
}

} // namespace
} // namespace ozmi
