/*
 * Clicks the notes button on the real main window and checks the window's life: built on the first
 * click, raised on the second, built anew after a close. The fixture routes the button to
 * show_details_window with the engine's own store, so a task saved through the engine has to
 * appear in the list. The steps build on one another, so their order matters.
 */
#include "ui/notes/notes_window.h"
#include "ui/notes/task_tab.h"
#include "ui/rounded_button.h"
#include "window_fixture.h"

#include <QScreen>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <algorithm>

namespace ozmi {
namespace {

// The notes window as the real main window opens it, on the engine's own store.
class NotesFromMainWindow : public ::testing::Test, public test::WindowFixture {
protected:
    NotesFromMainWindow() {
        parts.show_details_window = [this](ParlixGUI& gui) { show_details_window(gui, database()); };
    }
};

TEST_F(NotesFromMainWindow, OpenAINotesButtonOpensOneWindowAndRaisesItAfterwards) {
    ParlixGUI& gui = window();
    gui.speech_recognizer.database.save_task(std::nullopt, std::string("Pay the rent"), "");
    QTest::mouseClick(gui.notes_btn, Qt::LeftButton);
    settle(80);
    auto* notes = qobject_cast<NotesWindow*>(gui.details_window.data());
    ASSERT_NE(notes, nullptr);
    EXPECT_TRUE(notes->isVisible());
    const QSize screen = root().screen()->geometry().size();
    EXPECT_EQ(notes->geometry(), NotesWindow::compute_geometry(QRect(root().pos(), root().size()), screen));
    EXPECT_EQ(notes->task_tab->paging.total_count, 1) << "the engine's store";
    EXPECT_EQ(notes->date_label->text().size(), 10);

    // Leaving the first tab marks this window: a rebuilt one would start on "task" again, as the
    // last check shows.
    notes->switch_tab("logs");
    QTest::mouseClick(gui.notes_btn, Qt::LeftButton);
    settle(20);
    EXPECT_EQ(gui.details_window.data(), notes) << "raised, not rebuilt";
    EXPECT_EQ(notes->current_tab, "logs");
    EXPECT_EQ(std::count(events.begin(), events.end(), "open_ai_notes_clicked"), 2);

    QTest::mouseClick(notes->close_button, Qt::LeftButton);
    // Checked before any queued work runs, so a quick next click cannot find the closing window.
    EXPECT_TRUE(gui.details_window.isNull());
    settle(20);
    QTest::mouseClick(gui.notes_btn, Qt::LeftButton);
    settle(80);
    ASSERT_FALSE(gui.details_window.isNull());
    EXPECT_EQ(qobject_cast<NotesWindow*>(gui.details_window.data())->current_tab, "task") << "reopened afresh";
}

} // namespace
} // namespace ozmi
