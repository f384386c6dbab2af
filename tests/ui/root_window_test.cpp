/*
 * Checks that a new root window appears at its initial position, and that a close request runs the
 * latest close hook while the window stays visible.
 */
#include "ui/root_window.h"
#include "ui_test_support.h"

#include <QApplication>
#include <QtTest/QTest>
#include <gtest/gtest.h>

namespace ozmi {
namespace {

QApplication& application() {
    return test::test_application();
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
    // QWidget::close() returns false when the close event is refused, which is how the window
    // survives until its owner acts on the hook.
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
