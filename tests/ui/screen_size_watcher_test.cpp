/*
 * Checks that building a screen size watcher on the GUI thread fills the shared cache, which
 * releases a thread already waiting there and then answers other threads with the same size.
 */
#include "ui/screen_size_watcher.h"
#include "ui_test_support.h"

#include <QGuiApplication>
#include <QScreen>
#include <gtest/gtest.h>
#include <thread>

namespace ozmi {
namespace {

// As at start-up: an event's sending thread already waits for the size when the GUI thread first looks.
TEST(ScreenSizeWatcher, ItsFirstLookWakesAThreadWaitingForTheSizeAndAnswersEveryThread) {
    test::test_application();
    ScreenSizeCache cache;
    ScreenSizeAnswer waited;
    std::thread sender([&] { waited = cache.wait_for_answer(std::chrono::minutes(1)); });

    const ScreenSizeWatcher watcher(cache);
    // The join must come after the watcher exists, since that is what ends the wait, and before
    // the test reads waited, which the sender thread writes.
    sender.join();

    const QScreen* const screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    ASSERT_TRUE(waited.known);
    ASSERT_TRUE(waited.size.has_value());
    EXPECT_EQ(waited.size->width, screen->size().width());
    EXPECT_EQ(waited.size->height, screen->size().height());
    EXPECT_GT(waited.size->width, 0);

    ScreenSizeAnswer later;
    std::thread other([&] { later = cache.answer(); });
    other.join();
    ASSERT_TRUE(later.size.has_value());
    EXPECT_EQ(later.size->width, waited.size->width);
    EXPECT_EQ(later.size->height, waited.size->height);
}

} // namespace
} // namespace ozmi
