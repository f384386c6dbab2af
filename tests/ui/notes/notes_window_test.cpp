/*
 * Drives the real notes window with mouse, wheel and menu events and some direct calls, then
 * checks what it shows and what the store holds. Every test starts with its own store, pictures
 * and a clock at noon on 2024-05-20. Rows and changed parts mostly go in before open(), because
 * opening loads the first page of the tabs; later rows appear after a reload. Helpers find widgets
 * by object name and turn lists into plain texts. settle() runs queued deletions and layout
 * between an action and the checks that depend on them.
 */
#include "notes_fixture.h"
#include "ui_test_support.h"
#include "support/stand_in_opener.h"

#include "ui/clickable_label.h"
#include "ui/hover_tooltip.h"
#include "ui/notes/action_tab.h"
#include "ui/notes/badge.h"
#include "ui/notes/card_frame.h"
#include "ui/notes/date_picker.h"
#include "ui/notes/empty_state.h"
#include "ui/notes/list_pane.h"
#include "ui/notes/notes_text.h"
#include "ui/notes/paging_bar.h"
#include "ui/notes/records_tab.h"
#include "ui/notes/task_tab.h"
#include "ui/rounded_button.h"

#include <QCalendarWidget>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QtTest/QTest>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace ozmi {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test::label_texts;
using test::local_time;

// The fixture base supplies the store and the window, and the helpers here read the widgets. They
// depend on object names such as "card_title" and "empty_state", so renaming one in the window's
// code breaks the tests that look for it.
class NotesWindowTest : public ::testing::Test, public test::NotesFixture {
protected:
    template <typename Widget = QWidget>
    static Widget* child(const QWidget* parent, const char* name) {
        // Searches all levels below the parent. A missing name is recorded as a failure but does
        // not stop the test, and the null pointer is still returned, so a caller that dereferences
        // it crashes right after the message.
        auto* found = parent->findChild<Widget*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // Titles come back in the pane's order, top to bottom. An item without a title label, such as
    // the empty state, is skipped, so an empty list gives an empty vector.
    static std::vector<std::string> card_titles(const ListPane* pane) {
        std::vector<std::string> titles;
        for (QWidget* card : pane->items())
            if (auto* title = card->findChild<QLabel*>(QStringLiteral("card_title")))
                titles.push_back(title->text().toStdString());
        return titles;
    }

    static std::string empty_message(const ListPane* pane) {
        const auto items = pane->items();
        // The empty state counts only when it is the pane's single item. A leftover card beside
        // it, or no item at all, gives "(not empty)" and fails the caller's comparison with a
        // message text.
        if (items.size() != 1 || items[0]->objectName() != QStringLiteral("empty_state"))
            return "(not empty)";
        return items[0]->findChild<QLabel*>(QStringLiteral("empty_state_message"))->text().toStdString();
    }

    static std::vector<std::string> bar_texts(const PagingBar* bar) {
        std::vector<std::string> texts;
        for (const QString& text : bar->item_texts())
            texts.push_back(text.toStdString());
        return texts;
    }

    static CardFrame* card(const ListPane* pane, std::size_t index) {
        const auto items = pane->items();
        // EXPECT_LT notes the failure and lets the test go on, so the index is tested again below
        // to keep it from reading past the end. An item that is not a card also gives null,
        // through qobject_cast.
        EXPECT_LT(index, items.size());
        return index < items.size() ? qobject_cast<CardFrame*>(items[index]) : nullptr;
    }

    // Rows are a minute apart from 08:00, so the highest number is the newest. With lists newest
    // first and ten to a page, 35 tasks put Task 35 to Task 26 on page 1 and Task 15 to Task 6 on
    // page 3.
    void add_tasks(int count, int day = 10) {
        for (int i = 0; i < count; ++i)
            add_task(local_time(2024, 5, day, 8) + std::chrono::minutes(i), "Task " + std::to_string(i + 1));
    }

    void add_actions(int count, int day = 10) {
        for (int i = 0; i < count; ++i)
            add_action(local_time(2024, 5, day, 8) + std::chrono::minutes(i), "Action " + std::to_string(i + 1));
    }

    // The cell of {day} in the month grid the picker shows, in the grid's own coordinates; empty when the day
    // is not shown. The grid's first row holds the day names, and its first and last weeks may hold days of the
    // months before and after.
    static QRect day_cell(const QCalendarWidget* calendar, QDate day) {
        const auto* view = calendar->findChild<QTableView*>();
        const QAbstractItemModel* model = view->model();
        const QDate first(calendar->yearShown(), calendar->monthShown(), 1);
        // Row 0 holds the day names, so the search begins at row 1. The model gives just a day
        // number for a cell, and the month has to be worked out from the row.
        for (int row = 1; row < model->rowCount(); ++row)
            for (int column = 0; column < model->columnCount(); ++column) {
                const QModelIndex index = model->index(row, column);
                const int number = model->data(index).toInt();
                QDate date = first.addDays(number - 1);
                // The first week can hold numbers up to 7 of the shown month, so a larger one
                // belongs to the month before. In May 2024 a 29 in row 1 becomes 1 April plus 28
                // days, 29 April.
                if (row == 1 && number > 7)
                    date = first.addMonths(-1).addDays(number - 1);
                else if (row >= 4 && number < 15)
                    date = first.addMonths(1).addDays(number - 1);
                // visualRect answers in the coordinates of the view's viewport. Callers therefore
                // click on grid() or map from it, not from the calendar or the view.
                if (date == day)
                    return view->visualRect(index);
            }
        return {};
    }

    // The cell of the day name in {column} of the grid.
    static QRect day_name_cell(const QCalendarWidget* calendar, int column) {
        const auto* view = calendar->findChild<QTableView*>();
        return view->visualRect(view->model()->index(0, column));
    }

    // The viewport is the widget that receives the grid's mouse events and the one whose
    // coordinates day_cell() uses, so both must go through it.
    static QWidget* grid(const QCalendarWidget* calendar) { return calendar->findChild<QTableView*>()->viewport(); }

    // Clicks a day of the picker's month grid as the user would.
    static void click_day(QCalendarWidget* calendar, QDate day) {
        const QRect cell = day_cell(calendar, day);
        // A failed ASSERT leaves this helper but not the test that called it, so the checks after
        // a click on a day that is not shown still run and fail too.
        ASSERT_FALSE(cell.isEmpty()) << day.toString().toStdString();
        QTest::mouseClick(grid(calendar), Qt::LeftButton, {}, cell.center());
    }

    // Reads the store directly, so the answer does not depend on the window's page or day filter.
    // Status and completion flag are joined, which lets one comparison check both: a ticked action
    // reads "done completed".
    std::string action_status(std::int64_t id) {
        for (int page = 1;; ++page) {
            const auto actions = db.get_actions_paginated(page, 100);
            // A page past the last row is empty, which ends the loop for an id that does not
            // exist. Without this test the search would go on for ever.
            if (actions.records.empty())
                return "(missing)";
            for (const ActionRecord& action : actions.records)
                if (action.id == id)
                    return action.status + (action.completed ? " completed" : "");
        }
    }
};

// ---------------------------------------------------------------------------------------------------------------
// Opening, the frame and closing

TEST_F(NotesWindowTest, OpensBesideTheMainWindowBorderlessOnTopOnTheSummaryTab) {
    add_tasks(3);
    NotesWindow& notes = open();
    EXPECT_EQ(notes.windowTitle(), QStringLiteral("Speech Records"));
    EXPECT_TRUE(notes.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(notes.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // Equal minimum and maximum sizes are how a fixed size shows on a QWidget.
    EXPECT_EQ(notes.minimumSize(), notes.maximumSize()) << "not resizable";
    const QSize screen = main_window.screen()->geometry().size();
    EXPECT_EQ(notes.geometry(), NotesWindow::compute_geometry(main_window.geometry(), screen));
    EXPECT_EQ(notes.width(), 600);
    EXPECT_EQ(notes.current_tab, "task");
    EXPECT_TRUE(notes.task_tab->isVisible());
    EXPECT_FALSE(notes.action_tab->isVisible());
    EXPECT_EQ(notes.date_label->text(), QStringLiteral("2024-05-20"));
    EXPECT_FALSE(notes.log_date_filter().has_value());
    EXPECT_EQ(notes.tab_task->color, COLOR_ACCENT);
    EXPECT_EQ(notes.tab_task->text_color(), COLOR_BLACK);
    EXPECT_TRUE(notes.tab_task->font().bold());
    EXPECT_EQ(notes.tab_action->color, "#111111");
    EXPECT_EQ(notes.tab_action->text_color(), COLOR_TEXT_GREY);
    EXPECT_FALSE(notes.tab_action->font().bold());
    EXPECT_EQ(notes.task_tab->list_pane->width(), 560 - 8) << "the content area is 560 px, the tab keeps 4 px around";
    EXPECT_EQ(child<QLabel>(&notes, "notes_logo")->pixmap().width(), 18);
    EXPECT_EQ(notes.social_icons.size(), 3u);
}

TEST_F(NotesWindowTest, OpeningAgainRaisesTheSameWindowWithItsTabPageAndFilter) {
    // All 25 actions lie on 10 May, so they fill three pages both before and after that day is
    // picked, and page 2 still exists under the filter.
    add_actions(25);
    NotesWindow& notes = open();
    notes.switch_tab("action");
    notes.load_action_page(3);
    notes.on_date_selected(QDate(2024, 5, 10));
    // Picking a date goes back to page 1, so page 2 is loaded after it. The page, the tab and the
    // date then all differ from a fresh window's, and a rebuilt one would be noticed.
    notes.load_action_page(2);
    notes.hide();

    EXPECT_EQ(&test::NotesFixture::open(), &notes);
    EXPECT_TRUE(notes.isVisible());
    EXPECT_EQ(notes.current_tab, "action");
    EXPECT_EQ(notes.action_tab->paging.current_page, 2);
    EXPECT_EQ(notes.date_label->text(), QStringLiteral("2024-05-10"));
}

TEST_F(NotesWindowTest, CloseButtonForgetsTheWindowAndReopeningStartsAfresh) {
    add_tasks(2);
    NotesWindow& notes = open();
    notes.on_date_selected(QDate(2024, 5, 1));
    // The picker is opened after the date is chosen, because a successful pick closes it. It must
    // still be open when the window closes, to show that it goes too.
    notes.open_calendar();
    QPointer<CalendarOverlay> overlay = notes.calendar_overlay;
    // QPointer turns null when its object is destroyed, so it can tell a window that is closed but
    // still waiting for deletion from one that is gone.
    QPointer<NotesWindow> closed = &notes;
    QTest::mouseClick(notes.close_button, Qt::LeftButton);
    EXPECT_TRUE(details_window.isNull()) << "cleared at once, before the window is gone";
    // The delayed geometry and scroll-region refreshes must find nothing to act on.
    closed->resize(600, 650);
    // Long enough for the deferred deletion and the short delayed refreshes to have their turn. A
    // refresh that still used the closed window would show up here.
    settle(150);
    EXPECT_TRUE(closed.isNull());
    EXPECT_TRUE(overlay.isNull());

    NotesWindow& fresh = open();
    EXPECT_NE(&fresh, nullptr);
    // The earlier window was filtered to 1 May, where there are no tasks. No filter, today's date
    // and both cards together show that nothing of its state was carried over.
    EXPECT_FALSE(fresh.log_date_filter().has_value());
    EXPECT_EQ(fresh.date_label->text(), QStringLiteral("2024-05-20"));
    EXPECT_EQ(card_titles(fresh.task_tab->list_pane).size(), 2u);
}

TEST_F(NotesWindowTest, GeometryIsAppliedAgainAfterShowing) {
    NotesWindow& notes = open();
    const QRect placed = notes.target_geometry();
    // Moves the window off its place by two unequal amounts, as a window manager might when it is
    // shown, so that an error in either direction would be seen.
    notes.move(placed.topLeft() + QPoint(37, 41));
    notes.enforce_position();
    EXPECT_EQ(notes.pos(), placed.topLeft());
}

TEST_F(NotesWindowTest, HeaderDragsTheWindowButTheButtonsDoNot) {
    NotesWindow& notes = open();
    const QPoint start = notes.pos();
    QWidget* title = child(&notes, "notes_title");
    QTest::mousePress(title, Qt::LeftButton, {}, QPoint(5, 5));
    // A drag is reported with no button as the cause of the event but the left one held. Going
    // from (5, 5) to (35, 25) has to move the window by exactly (30, 20).
    QMouseEvent move(QEvent::MouseMove, QPointF(35, 25), title->mapToGlobal(QPointF(35, 25)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(title, &move);
    QTest::mouseRelease(title, Qt::LeftButton, {}, QPoint(35, 25));
    EXPECT_EQ(notes.pos(), start + QPoint(30, 20));

    const QPoint after = notes.pos();
    QTest::mousePress(notes.calendar_button, Qt::LeftButton, {}, QPoint(5, 5));
    // The same gesture on a button, 40 pixels each way. If the button let its mouse events through
    // to the header, the window would move by that much.
    QMouseEvent move_on_button(QEvent::MouseMove, QPointF(45, 45), notes.calendar_button->mapToGlobal(QPointF(45, 45)),
                               Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(notes.calendar_button, &move_on_button);
    EXPECT_EQ(notes.pos(), after);
}

TEST_F(NotesWindowTest, FooterLinksOpenTheirPages) {
    NotesWindow& notes = open();
    ASSERT_EQ(notes.social_icons.size(), 3u);
    QTest::mouseClick(notes.social_icons[1]->findChild<QLabel*>(), Qt::LeftButton);
    QTest::mouseClick(notes.powered_label, Qt::LeftButton);
    ASSERT_EQ(opened_urls.size(), 2u);
    EXPECT_THAT(opened_urls[0], HasSubstr("instagram"));
    EXPECT_EQ(notes.powered_label->text(), QStringLiteral("Powered by Orvande"));
}

TEST_F(NotesWindowTest, ItsOwnOpenerStartsTheBrowserWithoutTheServiceKeys) {
    const test::StandInOpener opener;
    const test::ScopedVariable key("OPENAI_API_KEY", "secret-api-key");
    // An empty function makes the window use its own way of opening pages in place of the one the
    // fixture supplied. It has to be cleared before open(), which hands the parts to the window.
    parts.open_url = {};
    NotesWindow& notes = open();
    QTest::mouseClick(notes.social_icons[1]->findChild<QLabel*>(), Qt::LeftButton);
    const std::string seen = opener.seen();
    EXPECT_THAT(seen, ::testing::StartsWith("https://"));
    EXPECT_THAT(seen.substr(0, seen.find('\n')), HasSubstr("instagram"));
    // Covers the arguments and the environment together. The planted variable is in this process's
    // environment, so a browser started with a plain copy of it would show the value here.
    EXPECT_THAT(seen, ::testing::Not(HasSubstr("secret-")));
}

TEST_F(NotesWindowTest, MissingPicturesChangeOnlyTheHeaderAndFooter) {
    // Two forms of a missing picture are tried: no entry at all, and an entry without an image.
    // Both are set before open(), when the header and footer are built.
    icons.erase("details");
    icons["calendar"] = std::nullopt;
    icons.erase("facebook");
    NotesWindow& notes = open();
    EXPECT_EQ(child<QLabel>(&notes, "notes_logo")->text(), QStringLiteral("🧠"));
    EXPECT_EQ(notes.calendar_button, nullptr) << "no date can be picked without the picture";
    // An icon without a picture is left out rather than shown blank, so the next one moves up from
    // index 1 to index 0.
    ASSERT_EQ(notes.social_icons.size(), 2u);
    EXPECT_EQ(notes.social_icons[0]->objectName(), QStringLiteral("footer_instagram"));
}

// ---------------------------------------------------------------------------------------------------------------
// Tabs, paging and the empty state

TEST_F(NotesWindowTest, ClickingTheActiveTabReloadsItsFirstPage) {
    add_tasks(35);
    NotesWindow& notes = open();
    notes.load_task_page(3);
    EXPECT_EQ(notes.task_tab->paging.current_page, 3);
    QTest::mouseClick(notes.tab_task, Qt::LeftButton);
    EXPECT_EQ(notes.task_tab->paging.current_page, 1);
    EXPECT_EQ(card_titles(notes.task_tab->list_pane).front(), "Task 35") << "newest first";

    QTest::mouseClick(notes.tab_logs, Qt::LeftButton);
    EXPECT_EQ(notes.current_tab, "logs");
    EXPECT_TRUE(notes.records_tab->isVisible());
    EXPECT_FALSE(notes.task_tab->isVisible());
    EXPECT_EQ(notes.tab_logs->color, COLOR_ACCENT);
    EXPECT_EQ(notes.tab_task->color, "#111111");
}

TEST_F(NotesWindowTest, PagingBarsFollowTheirPageWindowsAndNavigate) {
    add_tasks(100);
    add_actions(100);
    NotesWindow& notes = open();
    // The two bars choose their pages differently. The summary bar shows the current page and two
    // to either side, so page 1 gives 1 2 3. The other bar also keeps at least five in a row,
    // giving 1 to 5 there and 6 to 10 on page 10. Page 1 and page 10 are added to both, with dots
    // where numbers are left out.
    const struct {
        int page;
        std::vector<std::string> summary;
        std::vector<std::string> task;
    } cases[] = {
        {1,
         {"← Prev", "1", "2", "3", "...", "10", "Next →", "Page 1 of 10 (100 total)"},
         {"<", "1", "2", "3", "4", "5", "...", "10", ">"}},
        {4,
         {"← Prev", "1", "2", "3", "4", "5", "6", "...", "10", "Next →", "Page 4 of 10 (100 total)"},
         {"<", "1", "2", "3", "4", "5", "6", "...", "10", ">"}},
        {5,
         {"← Prev", "1", "...", "3", "4", "5", "6", "7", "...", "10", "Next →", "Page 5 of 10 (100 total)"},
         {"<", "1", "...", "3", "4", "5", "6", "7", "...", "10", ">"}},
        {10,
         {"← Prev", "1", "...", "8", "9", "10", "Next →", "Page 10 of 10 (100 total)"},
         {"<", "1", "...", "6", "7", "8", "9", "10", ">"}},
    };
    for (const auto& c : cases) {
        notes.load_task_page(c.page);
        notes.load_action_page(c.page);
        // Loading a page changes the bar's buttons. Queued deletions run first, so that the
        // lookups by name below find the present buttons and not ones about to go.
        settle(0);
        EXPECT_EQ(bar_texts(notes.task_tab->paging_bar), c.summary) << "page " << c.page;
        EXPECT_EQ(bar_texts(notes.action_tab->paging_bar), c.task) << "page " << c.page;
        for (PagingBar* bar : {notes.task_tab->paging_bar, notes.action_tab->paging_bar}) {
            EXPECT_EQ(child<QPushButton>(bar, "prev_button")->isEnabled(), c.page > 1);
            EXPECT_EQ(child<QPushButton>(bar, "next_button")->isEnabled(), c.page < 10);
        }
    }

    notes.load_task_page(4);
    settle(0);
    QTest::mouseClick(child<QPushButton>(notes.task_tab->paging_bar, "page_button_6"), Qt::LeftButton);
    EXPECT_EQ(notes.task_tab->paging.current_page, 6);
    settle(0);
    QTest::mouseClick(child<QPushButton>(notes.task_tab->paging_bar, "next_button"), Qt::LeftButton);
    EXPECT_EQ(notes.task_tab->paging.current_page, 7);
    settle(0);
    QTest::mouseClick(child<QPushButton>(notes.task_tab->paging_bar, "prev_button"), Qt::LeftButton);
    EXPECT_EQ(notes.task_tab->paging.current_page, 6);
    settle(0);
    QTest::mouseClick(child<QPushButton>(notes.task_tab->paging_bar, "page_button_6"), Qt::LeftButton);
    EXPECT_EQ(notes.task_tab->paging.current_page, 6) << "the current page's button does nothing";
    // Pages 1 to 5 hold the fifty newest of the hundred tasks, Task 100 to Task 51, so page 6
    // starts at Task 50.
    EXPECT_EQ(card_titles(notes.task_tab->list_pane).front(), "Task 50");
    notes.load_action_page(10);
    screenshot("notes_task_tab_paging.png");
}

TEST_F(NotesWindowTest, TenItemsMakeOnePageWithoutABarAndElevenMakeTwo) {
    add_tasks(10);
    NotesWindow& notes = open();
    EXPECT_EQ(notes.task_tab->paging.total_pages, 1);
    EXPECT_TRUE(notes.task_tab->paging_bar->item_texts().isEmpty());
    EXPECT_EQ(notes.task_tab->list_pane->items().size(), 10u);

    // Dated a day after the other ten, so it comes first and pushes the oldest, Task 1, alone onto
    // page 2.
    add_task(local_time(2024, 5, 11), "Eleventh");
    // Selecting the tab that is already active reads its first page again, which is what makes the
    // new row and the bar appear.
    notes.switch_tab("task");
    EXPECT_EQ(bar_texts(notes.task_tab->paging_bar),
              (std::vector<std::string>{"← Prev", "1", "2", "Next →", "Page 1 of 2 (11 total)"}));
    EXPECT_FALSE(child<QPushButton>(notes.task_tab->paging_bar, "prev_button")->isEnabled());
    notes.load_task_page(2);
    EXPECT_EQ(card_titles(notes.task_tab->list_pane), std::vector<std::string>{"Task 1"});
}

TEST_F(NotesWindowTest, EmptyTabsSayForThisDateWithOrWithoutADate) {
    NotesWindow& notes = open();
    EXPECT_EQ(empty_message(notes.task_tab->list_pane), "No summaries found for this date");
    EXPECT_EQ(empty_message(notes.action_tab->list_pane), "No tasks found for this date");
    EXPECT_EQ(empty_message(notes.records_tab->list_pane), "No speech logs found for this date");
    EXPECT_TRUE(notes.task_tab->paging_bar->item_texts().isEmpty());

    // The clipboard is drawn once and kept in the main window's icon set for every later empty state.
    ASSERT_TRUE(icons.count("empty_state") && icons["empty_state"].has_value());
    // Copies that share the same pixels have the same cache key, and a new drawing gets another.
    // Equal keys further down therefore show that the picture was reused.
    const qint64 key = icons["empty_state"]->cacheKey();
    // With one record on 3 May the tab has something to show, so its empty state for 4 May comes
    // from the day filter and not from an empty table.
    add_speech(local_time(2024, 5, 3), "hello");
    notes.switch_tab("logs");
    notes.on_date_selected(QDate(2024, 5, 4));
    EXPECT_EQ(notes.date_label->text(), QStringLiteral("2024-05-04"));
    EXPECT_EQ(empty_message(notes.records_tab->list_pane), "No speech logs found for this date");
    auto* picture = notes.records_tab->list_pane->items()[0]->findChild<QLabel*>(QStringLiteral("empty_state_picture"));
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->pixmap().cacheKey(), key);
    screenshot("notes_empty_state.png");
}

TEST_F(NotesWindowTest, AFailedDrawingShowsTheGlyphAndIsTriedAgain) {
    int attempts = 0;
    parts.draw_empty_state = [&attempts]() -> QImage {
        // The first four attempts fail, which covers all those made while opening. The fifth, made
        // by the tab switch below, succeeds.
        if (++attempts <= 4)
            throw std::runtime_error("no canvas");
        return draw_empty_state_illustration();
    };
    // Opening draws four empty states: each tab's first page, then SUMMARY again as it is selected.
    testing::internal::CaptureStdout();
    NotesWindow& notes = open();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("Error creating empty state icon: no canvas"));
    EXPECT_NE(notes.task_tab->list_pane->items()[0]->findChild<QLabel*>(QStringLiteral("empty_state_glyph")), nullptr);
    // A failed attempt must not leave a picture in the icon set, since a stored one would be taken
    // as drawn and not tried again.
    EXPECT_FALSE(icons.count("empty_state") && icons["empty_state"].has_value());
    notes.switch_tab("action");
    EXPECT_NE(notes.action_tab->list_pane->items()[0]->findChild<QLabel*>(QStringLiteral("empty_state_picture")),
              nullptr);
    EXPECT_TRUE(icons["empty_state"].has_value());
}

TEST_F(NotesWindowTest, IllustrationIsTheClipboard) {
    const QImage art = draw_empty_state_illustration();
    ASSERT_EQ(art.size(), QSize(120, 120));
    EXPECT_EQ(art.pixelColor(0, 0).alpha(), 0);
    EXPECT_TRUE(test::near_color(art, 35, 60, "#21262d", 2)) << test::pixel_hex(art, 35, 60);
    EXPECT_TRUE(test::near_color(art, 60, 12, "#30363d", 2)) << test::pixel_hex(art, 60, 12);
    EXPECT_TRUE(test::near_color(art, 60, 20, "#0a0a0a", 2)) << "the body's top edge is hidden behind the clip";
    EXPECT_TRUE(test::near_color(art, 55, 45, "#21262d", 2));
    EXPECT_EQ(art.pixelColor(70, 75).alpha(), 0) << "the last line is shorter";
}

TEST_F(NotesWindowTest, WheelInputInPiecesScrollsAsFarAsTheNotchesItAddsUpTo) {
    add_tasks(10);
    NotesWindow& notes = open();
    ListPane* pane = notes.task_tab->list_pane;
    QScrollBar* bar = pane->verticalScrollBar();
    const int step = pane->step_size();
    // The deepest case goes one step down and then two more, to three steps. With room for over
    // four, the end of the list cannot cut a scroll short and hide one that went too far.
    ASSERT_GT(bar->maximum(), 4 * step) << "ten cards are taller than the pane";
    EXPECT_EQ(step, pane->viewport()->height() / 10);
    EXPECT_FALSE(bar->isVisible()) << "no scroll bar is shown";
    QWidget* over_card = card(pane, 0)->findChild<QLabel*>(QStringLiteral("card_title"));

    // One wheel event as Qt delivers it: a touchpad gives pixels as well as angles, a wheel angles only.
    struct Wheel {
        // Qt counts wheel angles in eighths of a degree, and a common wheel gives 120 for one
        // notch. Negative values scroll down.
        int angle;
        int pixels = 0;
    };
    auto send = [](QWidget* target, Wheel wheel) {
        // The pixel delta comes before the angle delta in this constructor. A zero pixel delta is
        // what an ordinary wheel sends, and the pane then has to go by the angle.
        QWheelEvent event(QPointF(5, 5), target->mapToGlobal(QPointF(5, 5)), QPoint(0, wheel.pixels),
                          QPoint(0, wheel.angle), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(target, &event);
    };
    struct Case {
        const char* name;
        std::vector<Wheel> events;
        QWidget* target;
        // Downward, in steps of a tenth of the pane.
        int steps;
    };
    // The touchpad's pixels add up to exactly one step, (step - 10) + 6 + 4, while its angles
    // reach only 44 of the 120 a notch needs. Fifteen pieces of 8 units make 120, one whole notch.
    // The half notch of 60 moves nothing.
    const Case cases[] = {
        {"one notch over a card", {{-120}}, over_card, 1},
        {"one notch over the background", {{-120}}, pane->viewport(), 1},
        {"fifteen pieces of eight units", std::vector<Wheel>(15, Wheel{-8}), over_card, 1},
        {"a touchpad's pixels, whatever its angles say",
         {{-3, -(step - 10)}, {-1, -6}, {-40, -4}}, over_card, 1},
        {"half a notch", {{-60}}, over_card, 0},
        {"two notches at once, then back up one", {{-240}, {120}}, over_card, 1},
    };
    for (const Case& c : cases) {
        notes.load_task_page(1);
        ASSERT_EQ(bar->value(), 0) << "a page load scrolls to the top";
        send(c.target, {-120}); // from a notch down, so that scrolling back up shows too
        for (const Wheel& wheel : c.events)
            send(c.target, wheel);
        // Undoes the notch sent at the start, so the final value is what the case itself moved.
        // After half a notch this one still moves a full step up: the waiting 60 units down are
        // not taken off it.
        send(c.target, {120});
        EXPECT_EQ(bar->value(), c.steps * step) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// SUMMARY

TEST_F(NotesWindowTest, SummaryCardsShowBadgesShortenedTextsAndCompletionColours) {
    // At noon on the fixture's clock this task is 1 minute 30 seconds old, the "1m 30s" of its age
    // badge. It has no description, so the card makes a sentence from the title in small letters.
    add_task(local_time(2024, 5, 20, 11, 58, 30), "Open task with a short title", "", "high", std::nullopt, false,
             "Personal");
    // From 16:54:03 to noon the next day is 19 hours, 5 minutes and 57 seconds; the badge drops
    // the seconds and shows "19h 5m". The title has sixteen words, one more than a card shows, so
    // it ends in "...".
    add_task(local_time(2024, 5, 19, 16, 54, 3),
             "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen",
             "Done and dusted.", "low", std::nullopt, true);
    NotesWindow& notes = open();
    ListPane* pane = notes.task_tab->list_pane;
    ASSERT_EQ(pane->items().size(), 2u);

    CardFrame* open_card = card(pane, 0);
    EXPECT_EQ(open_card->height(), 140);
    EXPECT_EQ(open_card->image_width(), open_card->width()) << "the background follows the card's width";
    EXPECT_THAT(label_texts(open_card, "badge"), ElementsAre("Personal"));
    EXPECT_EQ(child<Badge>(open_card, "time_badge")->text(), QStringLiteral("11:58 AM"));
    EXPECT_EQ(child<Badge>(open_card, "age_badge")->text(), QStringLiteral("1m 30s"));
    EXPECT_EQ(text_color_of(child(open_card, "card_title")), "#ffffff");
    EXPECT_EQ(child<QLabel>(open_card, "card_description")->text(),
              QStringLiteral("When working on open task with a short title, focus on implementation details and "
                             "track progress systematically."));
    EXPECT_EQ(text_color_of(child(open_card, "card_description")), "#bdc3c7");

    CardFrame* done_card = card(pane, 1);
    EXPECT_EQ(child<QLabel>(done_card, "card_title")->text(),
              QStringLiteral("one two three four five six seven eight nine ten eleven twelve thirteen fourteen "
                             "fifteen..."));
    // A completed task has greyer colours for both its title and its description than the open
    // card above.
    EXPECT_EQ(text_color_of(child(done_card, "card_title")), "#7f8c8d");
    EXPECT_EQ(text_color_of(child(done_card, "card_description")), "#5a6268");
    EXPECT_EQ(child<Badge>(done_card, "age_badge")->text(), QStringLiteral("19h 5m"));
    screenshot("notes_summary_tab.png");
}

TEST_F(NotesWindowTest, ClickingACardOpensItsDetailAndBackReturnsToTheSameList) {
    add_tasks(15);
    // Dated two days after the others, so it heads page 1. The sixteen tasks then leave Task 6 to
    // Task 1 on page 2, where index 5 is Task 1. Its description is just spaces, which the detail
    // view treats as none.
    add_task(local_time(2024, 5, 12), "A whole title that is never shortened in the detail view, however long it "
                                      "grows, even past the fifteen words of a card",
             "   ", "high", std::nullopt, true);
    NotesWindow& notes = open();
    TaskTab* tab = notes.task_tab;
    tab->load_task_page(2);
    QTest::mouseClick(card(tab->list_pane, 5), Qt::LeftButton, {}, QPoint(300, 120));
    ASSERT_TRUE(tab->in_detail_mode());
    EXPECT_FALSE(tab->list_view->isVisible());
    EXPECT_FALSE(tab->paging_bar->isVisible());
    EXPECT_TRUE(tab->detail_view->isVisible());
    EXPECT_EQ(child<QLabel>(tab->detail_view, "detail_title")->text().toStdString(), "Task 1");

    // Goes back by a direct call, because the back button itself is tried at the end of the test.
    tab->show_task_list();
    tab->load_task_page(1);
    // A click on a badge opens the card as well.
    QTest::mouseClick(child<Badge>(card(tab->list_pane, 0), "badge"), Qt::LeftButton);
    settle(0);
    ASSERT_TRUE(tab->in_detail_mode());
    EXPECT_THAT(child<QLabel>(tab->detail_view, "detail_title")->text().toStdString(), HasSubstr("fifteen words of a card"));
    EXPECT_EQ(child<QLabel>(tab->detail_view, "detail_description")->text(),
              QStringLiteral("No description available for this task."));
    EXPECT_EQ(text_color_of(child(tab->detail_view, "detail_title")), "#ffffff") << "completion is not shown";
    screenshot("notes_summary_detail.png");

    // Set while the list is hidden behind the detail. Loading a page scrolls to the top, so
    // finding 40 again afterwards shows that the button only switched views.
    tab->list_pane->verticalScrollBar()->setValue(40);
    QTest::mouseClick(child<RoundedButton>(tab->detail_view, "back_button"), Qt::LeftButton);
    EXPECT_FALSE(tab->in_detail_mode());
    EXPECT_TRUE(tab->list_view->isVisible());
    EXPECT_EQ(tab->paging.current_page, 1);
    EXPECT_EQ(tab->list_pane->verticalScrollBar()->value(), 40) << "the list is not reloaded";
}

// ---------------------------------------------------------------------------------------------------------------
// TASK

TEST_F(NotesWindowTest, TickingOnPageThreeStoresDoneAndReturnsToPageOne) {
    add_actions(30);
    NotesWindow& notes = open();
    notes.switch_tab("action");
    ActionTab* tab = notes.action_tab;
    tab->load_action_page(3);
    // Thirty actions leave Action 10 to Action 1 on page 3, so the last card is Action 1. It was
    // the first row put into a fresh store, which is why its id is 1 below.
    CardFrame* last = card(tab->list_pane, 9);
    ASSERT_EQ(child<QLabel>(last, "card_title")->text(), QStringLiteral("Action 1"));
    QTest::mouseClick(child<QCheckBox>(last, "action_check"), Qt::LeftButton);
    // The tick stores the status and loads page 1 again. Cards fetched before this point may be
    // gone, so they are looked up anew afterwards.
    settle();
    EXPECT_EQ(action_status(1), "done completed");
    EXPECT_EQ(tab->paging.current_page, 1);
    EXPECT_EQ(card_titles(tab->list_pane).front(), "Action 30");

    // Clearing the box of a done action makes it todo again.
    tab->load_action_page(3);
    QCheckBox* box = child<QCheckBox>(card(tab->list_pane, 9), "action_check");
    EXPECT_TRUE(box->isChecked());
    EXPECT_EQ(text_color_of(child(card(tab->list_pane, 9), "card_title")), "#7f8c8d");
    EXPECT_EQ(child<Badge>(card(tab->list_pane, 9), "status_badge")->text(), QStringLiteral("Done"));
    QTest::mouseClick(box, Qt::LeftButton);
    settle();
    // The missing " completed" matters as much as the word: clearing the box has to reset the flag
    // along with the status.
    EXPECT_EQ(action_status(1), "todo");
}

TEST_F(NotesWindowTest, ContextMenuSnoozesAndUnsnoozesFromAnyPartOfTheCard) {
    const auto id = add_action(local_time(2024, 5, 10), "Call the bank");
    NotesWindow& notes = open();
    notes.switch_tab("action");
    ActionTab* tab = notes.action_tab;

    // Sends a context-menu event straight to the named part of the only card and returns the texts
    // of the menu that comes up. An empty result means no menu. The title, badge, check box and
    // card itself are tried, since a child could keep the event from the card.
    auto right_click = [&](const char* part) {
        CardFrame* only = card(tab->list_pane, 0);
        QWidget* target = std::string(part) == "card" ? only : child(only, part);
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(3, 3), target->mapToGlobal(QPoint(3, 3)));
        QCoreApplication::sendEvent(target, &event);
        settle();
        QMenu* menu = tab->context_menu();
        std::vector<std::string> entries;
        if (menu != nullptr)
            for (QAction* action : menu->actions())
                entries.push_back(action->text().toStdString());
        return entries;
    };
    auto choose = [&](int index) {
        QMenu* menu = tab->context_menu();
        ASSERT_NE(menu, nullptr);
        // Triggering the entry directly does its work without a click in the popup, so the menu
        // does not close by itself and is closed on the next line.
        menu->actions().at(index)->trigger();
        menu->close();
        settle();
    };

    EXPECT_THAT(right_click("card_title"), ElementsAre("Snooze"));
    choose(0);
    EXPECT_EQ(action_status(id), "snoozed");
    CardFrame* snoozed = card(tab->list_pane, 0);
    EXPECT_EQ(child<Badge>(snoozed, "status_badge")->text(), QStringLiteral("Snoozed"));
    EXPECT_EQ(child<Badge>(snoozed, "status_badge")->fill(), "#d29922");
    EXPECT_FALSE(child<QCheckBox>(snoozed, "action_check")->isChecked());
    screenshot("notes_task_tab.png");

    EXPECT_THAT(right_click("status_badge"), ElementsAre("Unsnooze (Move to To Do)"));
    choose(0);
    EXPECT_EQ(action_status(id), "todo");
    EXPECT_THAT(right_click("action_check"), ElementsAre("Snooze"));
    choose(0);
    EXPECT_THAT(right_click("card"), ElementsAre("Unsnooze (Move to To Do)"));
    // Closed without a choice, so the action stays snoozed and the tick that follows starts from
    // that state.
    tab->context_menu()->close();
    settle();

    // Ticking a snoozed action makes it done directly.
    QTest::mouseClick(child<QCheckBox>(card(tab->list_pane, 0), "action_check"), Qt::LeftButton);
    settle();
    EXPECT_EQ(action_status(id), "done completed");
}

TEST_F(NotesWindowTest, StatusAndPriorityBadgesTakeTheirWordsAndColours) {
    // Utterance 7 has two tasks; the newer one wins.
    add_task(local_time(2024, 5, 1, 9), "older", "", "low", 7);
    add_task(local_time(2024, 5, 2, 9), "newer", "", "high", 7);
    // A priority outside the known three: its badge shows the word in capitals with the same
    // colour as MEDIUM.
    add_task(local_time(2024, 5, 2, 9), "urgent", "", "Urgent", 8);
    add_task(local_time(2024, 5, 2, 9), "low", "", "low", 9);
    // The hours go down from 9 to 5, so the cards, newest first, come in the order of the table
    // below.
    add_action(local_time(2024, 5, 10, 9), "from a high task", "todo", 7);
    add_action(local_time(2024, 5, 10, 8), "from an urgent task", "in_progress", 8);
    add_action(local_time(2024, 5, 10, 7), "from a low task", "DONE", 9);
    // No task belongs to utterance 99, and the last action has no utterance at all. Both fall back
    // to MEDIUM.
    add_action(local_time(2024, 5, 10, 6), "from no task", "todo", 99);
    add_action(local_time(2024, 5, 10, 5), "from no utterance", "snoozed");
    NotesWindow& notes = open();
    notes.switch_tab("action");
    ListPane* pane = notes.action_tab->list_pane;
    const struct {
        const char* status;
        const char* status_fill;
        const char* priority;
        const char* priority_fill;
    } expected[] = {
        {"Todo", "#7f8c8d", "HIGH", "#da3633"},    {"Todo", "#7f8c8d", "URGENT", "#d29922"},
        {"Done", "#2ea043", "LOW", "#58a6ff"},     {"Todo", "#7f8c8d", "MEDIUM", "#d29922"},
        {"Snoozed", "#d29922", "MEDIUM", "#d29922"},
    };
    ASSERT_EQ(pane->items().size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        CardFrame* item = card(pane, i);
        const std::string title = child<QLabel>(item, "card_title")->text().toStdString();
        EXPECT_EQ(child<Badge>(item, "status_badge")->text().toStdString(), expected[i].status) << title;
        EXPECT_EQ(child<Badge>(item, "status_badge")->fill(), expected[i].status_fill) << title;
        EXPECT_EQ(child<Badge>(item, "priority_badge")->text().toStdString(), expected[i].priority) << title;
        EXPECT_EQ(child<Badge>(item, "priority_badge")->fill(), expected[i].priority_fill) << title;
        EXPECT_EQ(item->height(), 70);
    }
    // The menu compares the status as stored: "in_progress" and "DONE" are not snoozed.
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(3, 3), card(pane, 1)->mapToGlobal(QPoint(3, 3)));
    QCoreApplication::sendEvent(card(pane, 1), &event);
    ASSERT_NE(notes.action_tab->context_menu(), nullptr);
    EXPECT_EQ(notes.action_tab->context_menu()->actions().at(0)->text(), QStringLiteral("Snooze"));
    notes.action_tab->context_menu()->close();
}

TEST_F(NotesWindowTest, EachActionOfAGroupShowsItsOwnTopicsPriority) {
    // The first record in a fresh store, so its id is 1, the number used for the group below.
    add_speech(local_time(2024, 5, 20, 9), "Send the sheet, and some day look at flights");
    clock.set(local_time(2024, 5, 20, 10));
    // One group, two topics: every task and action shares the group's utterance.
    ASSERT_TRUE(db.save_processed_group(1,
                                        {TaskDraft{"Budget", "", "high", "Excel", std::nullopt,
                                                   {ActionDraft{"Send the sheet", std::nullopt}}},
                                         TaskDraft{"Travel", "", "low", "Chrome", std::nullopt,
                                                   {ActionDraft{"Look at flights", std::nullopt}}}},
                                        {1})
                    .has_value());
    NotesWindow& notes = open();
    notes.switch_tab("action");
    ListPane* pane = notes.action_tab->list_pane;
    ASSERT_EQ(pane->items().size(), 2u);
    // Both actions are saved with the clock at the same moment, so their order on the page is not
    // what is tested. Keying by title compares the pairs whatever the order.
    std::map<std::string, std::string> shown;
    for (std::size_t i = 0; i < 2; ++i)
        shown[child<QLabel>(card(pane, i), "card_title")->text().toStdString()] =
            child<Badge>(card(pane, i), "priority_badge")->text().toStdString();
    // Looking priorities up by utterance would give both actions the same badge, as they share
    // one. Two different badges show that each action follows the task it was saved under.
    EXPECT_EQ(shown, (std::map<std::string, std::string>{{"Send the sheet", "HIGH"}, {"Look at flights", "LOW"}}));
}

// ---------------------------------------------------------------------------------------------------------------
// DICTATION

TEST_F(NotesWindowTest, RecordCardsShowTimeAppsBadgeAndTheWholeText) {
    const QString long_text = QStringLiteral("remind me to send the quarterly report to Dana before Friday and to "
                                             "book the meeting room for the review on Monday morning at nine, then "
                                             "write to the printer about the invoice that has been waiting since "
                                             "March, and buy milk on the way home");
    add_speech(local_time(2024, 5, 19, 9, 3, 7), long_text.toStdString(), "code, chrome, slack");
    // The last millisecond of 19 May, next to a record at midnight, to test the day's edge. Its
    // applications text has exactly 15 characters, the longest shown whole; the 19-character one
    // above is cut after 15 and gets "...".
    add_speech(local_time(2024, 5, 19, 23, 59, 59) + std::chrono::milliseconds(999), "late thought", "code, chrome, x");
    add_speech(local_time(2024, 5, 20, 0, 0, 0), "new day");
    NotesWindow& notes = open();
    notes.switch_tab("logs");
    ListPane* pane = notes.records_tab->list_pane;
    ASSERT_EQ(pane->items().size(), 3u);

    CardFrame* newest = card(pane, 0);
    EXPECT_EQ(child<QLabel>(newest, "record_time")->text(), QStringLiteral("00:00:00"));
    EXPECT_EQ(newest->findChild<Badge*>(QStringLiteral("apps_badge")), nullptr) << "no applications, no badge";

    CardFrame* late = card(pane, 1);
    EXPECT_EQ(child<QLabel>(late, "record_time")->text(), QStringLiteral("23:59:59"));
    EXPECT_EQ(child<Badge>(late, "apps_badge")->text(), QStringLiteral("code, chrome, x"));

    CardFrame* first = card(pane, 2);
    Badge* apps = child<Badge>(first, "apps_badge");
    EXPECT_EQ(apps->text(), QStringLiteral("code, chrome, s..."));
    ASSERT_NE(HoverTooltip::of(apps), nullptr);
    EXPECT_EQ(HoverTooltip::of(apps)->text(), QStringLiteral("Apps: code, chrome, slack"));
    // The badge is measured from the shortened text it shows, not from the full list, which is
    // left to the tooltip.
    EXPECT_EQ(apps->width(), calculate_badge_width(apps->text(), FontSpec{UI_FONT_FAMILY, 7, true}.font(), 16, 40));
    EXPECT_EQ(child<QLabel>(first, "record_text")->text(), long_text) << "never shortened";
    const QFontMetrics metrics(record_measuring_font());
    EXPECT_EQ(first->height(), estimate_record_height(long_text, metrics));
    EXPECT_GT(first->height(), 70);
    // A one-line record needs its line's height plus 60 pixels, but no card is lower than 70, so
    // the larger of the two is expected.
    EXPECT_EQ(late->height(), std::max(70, metrics.lineSpacing() + 60));
    EXPECT_EQ(first->image_width(), first->width());
    screenshot("notes_dictation_tab.png");

    // The day filter compares the date part, so 23:59:59.999 belongs to its own day only.
    notes.on_date_selected(QDate(2024, 5, 19));
    EXPECT_EQ(pane->items().size(), 2u);
    notes.on_date_selected(QDate(2024, 5, 20));
    EXPECT_EQ(pane->items().size(), 1u);
}

TEST_F(NotesWindowTest, RecordTextStartsUnderItsTimeAndWrapsAtTheEstimatedWidth) {
    const struct {
        const char* name;
        std::string text;
        std::string apps;
    } cases[] = {
        {"a short text without applications", "buy milk", ""},
        {"a long text beside the applications badge",
         "remind me to send the quarterly report to Dana before Friday and to book the meeting room for the review "
         "on Monday morning at nine, then write to the printer about the invoice",
         "code, chrome, slack"},
        {"one word", "ok", "code"},
    };
    // The index becomes the second of the time stamp, which fixes the order: the last case is the
    // newest and is shown first.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        add_speech(local_time(2024, 5, 19, 9, 0, static_cast<int>(i)), cases[i].text, cases[i].apps);
    NotesWindow& notes = open();
    notes.switch_tab("logs");
    settle();
    ListPane* pane = notes.records_tab->list_pane;
    ASSERT_EQ(pane->items().size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Turns the position round: with three cases, case 0 is card 2 and case 2 is card 0.
        CardFrame* shown = card(pane, std::size(cases) - 1 - i); // newest first
        ASSERT_EQ(shown->width(), RecordsTab::FIRST_CARD_WIDTH) << cases[i].name;
        const QRect time = child<QLabel>(shown, "record_time")->geometry();
        const QRect text = child<QLabel>(shown, "record_text")->geometry();
        EXPECT_EQ(time.left(), 24) << cases[i].name;
        EXPECT_EQ(text.left(), time.left()) << cases[i].name;
        EXPECT_EQ(text.width(), RecordsTab::TEXT_WRAP_WIDTH) << cases[i].name;
        if (Badge* badge = shown->findChild<Badge*>(QStringLiteral("apps_badge"))) {
            // QRect::right() is the last pixel inside the rectangle, left + width - 1. The extra 1
            // makes this a margin of 24 pixels at the right, the same as the text has at the left.
            EXPECT_EQ(badge->geometry().right(), shown->width() - 24 - 1) << cases[i].name;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// The date picker

TEST_F(NotesWindowTest, CalendarButtonTogglesThePickerWithTodayAsTheLatestDay) {
    NotesWindow& notes = open();
    ASSERT_NE(notes.calendar_button, nullptr);
    ASSERT_NE(HoverTooltip::of(notes.calendar_button), nullptr);
    EXPECT_EQ(HoverTooltip::of(notes.calendar_button)->text(), QStringLiteral("Select Date"));
    QTest::mouseClick(notes.calendar_button, Qt::LeftButton);
    ASSERT_FALSE(notes.calendar_overlay.isNull());
    CalendarOverlay* overlay = notes.calendar_overlay;
    // In the window's own coordinates. The right edge lies at 300 + 280 = 580, which leaves 20 of
    // the window's 600 pixels beside it.
    EXPECT_EQ(overlay->geometry(), QRect(300, 60, 280, 320));
    QCalendarWidget* calendar = overlay->calendar();
    ASSERT_NE(calendar, nullptr);
    // The limit follows the fixture's clock and not the computer's date, so the test gives the
    // same result on whatever day it runs.
    EXPECT_EQ(calendar->maximumDate(), QDate(2024, 5, 20));
    EXPECT_EQ(calendar->selectedDate(), QDate(2024, 5, 20));
    EXPECT_EQ(calendar->monthShown(), 5);
    screenshot("notes_calendar.png");

    // A later day cannot be picked.
    calendar->setSelectedDate(QDate(2024, 5, 25));
    EXPECT_EQ(calendar->selectedDate(), QDate(2024, 5, 20));

    QTest::mouseClick(notes.calendar_button, Qt::LeftButton);
    settle();
    EXPECT_TRUE(notes.calendar_overlay.isNull()) << "a second click closes it";
    // Closing the picker without a choice must not filter by the day that was marked in it.
    EXPECT_FALSE(notes.log_date_filter().has_value());

    notes.open_calendar();
    QTest::mouseClick(notes.calendar_overlay->close_glyph(), Qt::LeftButton);
    settle();
    EXPECT_TRUE(notes.calendar_overlay.isNull());
    EXPECT_EQ(notes.date_label->text(), QStringLiteral("2024-05-20"));
}

// The most distinct colour in {area} of {image} from {background}: the text drawn there, at its full strength.
QColor text_color_in(const QImage& image, const QRect& area, const QColor& background) {
    QColor best = background;
    // Starts below any real distance, so the first pixel is taken even if it equals the
    // background. A cell with no text therefore returns the background colour and fails the
    // comparison with the wanted text colour.
    int best_distance = -1;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Smoothed edges of letters mix text and background, so the farthest pixel is the
            // closest to the true text colour. For #484f58 on #0d1117 the distance is 59 + 62 + 65
            // = 186, and a half-mixed edge reaches about 93.
            const int distance = std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
                                 std::abs(c.blue() - background.blue());
            if (distance > best_distance) {
                best_distance = distance;
                best = c;
            }
        }
    return best;
}

// Each of the three channels has to be within the tolerance by itself, so a large error in one is
// not made up for by the others.
bool near(const QColor& actual, const char* wanted, int tolerance) {
    const QColor w(QString::fromLatin1(wanted));
    return std::abs(actual.red() - w.red()) <= tolerance && std::abs(actual.green() - w.green()) <= tolerance &&
           std::abs(actual.blue() - w.blue()) <= tolerance;
}

TEST_F(NotesWindowTest, ThePickersCellsHaveTheirColoursWhenRendered) {
    NotesWindow& notes = open();
    notes.open_calendar();
    DatePicker* calendar = notes.calendar_overlay->calendar();
    // Today, 2024-05-20, is a Monday; May begins on a Wednesday and ends on a Friday.
    const auto column_of = [calendar](Qt::DayOfWeek day) { return (day - calendar->firstDayOfWeek() + 7) % 7; };
    // The picture is taken of the whole calendar, while the cells are measured in its grid, so
    // they are moved into the calendar's coordinates.
    const auto in_grid = [calendar](const QRect& cell) {
        return QRect(grid(calendar)->mapTo(calendar, cell.topLeft()), cell.size());
    };
    struct Case {
        const char* name;
        int month;
        // A function and not a rectangle, because a day's place depends on the month shown, and
        // the loop may change the month before it asks.
        std::function<QRect()> cell;
        const char* background;
        const char* text;
    };
    const auto day = [&](int month, int number) {
        // The month and number are copied, because they are parameters that no longer exist when
        // the returned function is called. The rest is held by reference and lives as long as the
        // test.
        return [&, month, number] { return in_grid(day_cell(calendar, QDate(2024, month, number))); };
    };
    const auto day_name = [&](Qt::DayOfWeek name) {
        return [&, name] { return in_grid(day_name_cell(calendar, column_of(name))); };
    };
    const auto named = [calendar](const char* name) {
        return [calendar, name] {
            const QWidget* widget = calendar->findChild<QWidget*>(QLatin1String(name));
            return QRect(widget->mapTo(calendar, QPoint(0, 0)), widget->size());
        };
    };
    // The May cases come before the April ones, so the month is changed once. Weekend days are
    // blue only if they are in the shown month and not after today: 18 May is blue, 25 May and 1
    // June are grey.
    const Case cases[] = {
        {"a weekday's name", 5, day_name(Qt::Monday), "#21262d", "#ffffff"},
        {"Saturday's name", 5, day_name(Qt::Saturday), "#21262d", "#ffffff"},
        {"Sunday's name", 5, day_name(Qt::Sunday), "#21262d", "#ffffff"},
        {"an ordinary day", 5, day(5, 14), "#0d1117", "#484f58"},
        {"a Saturday", 5, day(5, 18), "#161b22", "#58a6ff"},
        {"a Sunday", 5, day(5, 19), "#161b22", "#58a6ff"},
        {"today, selected", 5, day(5, 20), "#7f8c8d", "#ffffff"},
        {"a later weekday", 5, day(5, 22), "#0d1117", "#484f58"},
        {"a later Saturday", 5, day(5, 25), "#0d1117", "#484f58"},
        {"the next month's Saturday", 5, day(6, 1), "#0d1117", "#484f58"},
        {"the month before", 5, day(4, 29), "#0d1117", "#484f58"},
        {"the month bar", 5, named("qt_calendar_monthbutton"), "#161b22", "#c9d1d9"},
        {"the arrow back", 5, named("qt_calendar_prevmonth"), "#161b22", "#c9d1d9"},
        {"the arrow on, with no later day to pick", 5, named("qt_calendar_nextmonth"), "#161b22", "#484f58"},
        {"the month before's Sunday, seen from April", 4, day(3, 31), "#0d1117", "#484f58"},
        {"the month after's Saturday, seen from April", 4, day(5, 4), "#0d1117", "#484f58"},
        {"an April Saturday", 4, day(4, 13), "#161b22", "#58a6ff"},
        {"the arrow on to May", 4, named("qt_calendar_nextmonth"), "#161b22", "#c9d1d9"},
    };
    for (const Case& c : cases) {
        // One click moves one month, which is enough as the cases use just two neighbouring
        // months. The ASSERT after it stops the test if the month did not change.
        if (calendar->monthShown() != c.month) {
            const char* arrow = c.month < calendar->monthShown() ? "qt_calendar_prevmonth" : "qt_calendar_nextmonth";
            QTest::mouseClick(calendar->findChild<QWidget*>(QLatin1String(arrow)), Qt::LeftButton);
        }
        ASSERT_EQ(calendar->monthShown(), c.month) << c.name;
        settle();
        const QImage picture = calendar->grab().toImage();
        const QRect cell = c.cell();
        ASSERT_FALSE(cell.isEmpty()) << c.name;
        // One pixel in from the corner is clear of the cell's edge and of the number in its
        // middle, so this is the plain background.
        const QColor background = picture.pixelColor(cell.left() + 1, cell.top() + 1);
        EXPECT_TRUE(near(background, c.background, 2)) << c.name << ": " << background.name().toStdString();
        // The outermost pixels are left out so that a border is not taken for text. The text
        // tolerance is 16 against 2 for the background, as thin smoothed letters may not reach
        // their full colour.
        const QColor text = text_color_in(picture, cell.adjusted(1, 1, -1, -1), background);
        EXPECT_TRUE(near(text, c.text, 16)) << c.name << ": " << text.name().toStdString();
    }
}

TEST_F(NotesWindowTest, ADoubleClickOnADayPicksItAndReachesNothingBeneath) {
    struct Case {
        const char* name;
        QDate day;
    };
    const Case cases[] = {
        {"a weekday", QDate(2024, 5, 10)},
        {"a Saturday", QDate(2024, 5, 18)},
        {"today", QDate(2024, 5, 20)},
    };
    // Gives every day its own three tasks, so that after the pick the filtered list still has
    // cards under the pointer.
    for (const Case& c : cases)
        add_tasks(3, c.day.day());
    NotesWindow& notes = open();
    QPoint at;
    for (const Case& c : cases) {
        notes.open_calendar();
        DatePicker* calendar = notes.calendar_overlay->calendar();
        // High in the cell, which lies over the first card rather than the gap below it.
        const QRect cell = day_cell(calendar, c.day);
        at = grid(calendar)->mapTo(&notes, QPoint(cell.center().x(), cell.top() + cell.height() / 4));
        // Through the window, as the desktop delivers it: each press goes to whatever is under the pointer then.
        QTest::mouseDClick(notes.windowHandle(), Qt::LeftButton, {}, at);
        settle();
        EXPECT_TRUE(notes.calendar_overlay.isNull()) << c.name;
        EXPECT_EQ(notes.date_label->text(), c.day.toString(QStringLiteral("yyyy-MM-dd"))) << c.name;
        EXPECT_EQ(notes.log_date_filter(), c.day.toString(QStringLiteral("yyyy-MM-dd")).toStdString()) << c.name;
        EXPECT_FALSE(notes.task_tab->in_detail_mode()) << c.name << ": no detail view opened";
        // childAt returns the innermost widget, perhaps a label, so the loop climbs to the card
        // that holds it. Without a card at this point, the check that no detail opened would prove
        // nothing.
        QWidget* beneath = notes.childAt(at);
        while (beneath != nullptr && qobject_cast<CardFrame*>(beneath) == nullptr)
            beneath = beneath->parentWidget();
        ASSERT_NE(beneath, nullptr) << c.name << ": a summary card lies under the day";
    }
    // A click of its own afterwards reaches the card again.
    QTest::mouseClick(notes.windowHandle(), Qt::LeftButton, {}, at);
    // Whatever holds back the second press must not outlast the double click: a single click at
    // the last case's position opens the card as usual.
    EXPECT_TRUE(notes.task_tab->in_detail_mode());
}

TEST_F(NotesWindowTest, PickingADayOnTheTaskTabReloadsItAndSummaryFollows) {
    // Before the pick there are 36 actions and 9 tasks over three days. The later counts of 12 and
    // 3 can thus only come from the filter.
    for (int day : {9, 10, 11}) {
        add_actions(12, day);
        add_tasks(3, day);
    }
    NotesWindow& notes = open();
    notes.switch_tab("action");
    notes.load_action_page(2);
    notes.open_calendar();
    click_day(notes.calendar_overlay->calendar(), QDate(2024, 5, 10));
    settle();
    EXPECT_TRUE(notes.calendar_overlay.isNull());
    EXPECT_EQ(notes.log_date_filter(), std::optional<std::string>("2024-05-10"));
    EXPECT_EQ(notes.date_label->text(), QStringLiteral("2024-05-10"));
    EXPECT_EQ(notes.action_tab->paging.current_page, 1);
    EXPECT_EQ(notes.action_tab->paging.total_count, 12) << "only that day counts";
    EXPECT_EQ(bar_texts(notes.action_tab->paging_bar), (std::vector<std::string>{"<", "1", "2", ">"}));

    // The pick was made on another tab. Selecting SUMMARY loads its first page under the same day
    // filter, so it shows 3 of the 9 tasks.
    QTest::mouseClick(notes.tab_task, Qt::LeftButton);
    EXPECT_EQ(notes.task_tab->paging.total_count, 3);
    EXPECT_EQ(notes.task_tab->paging.current_page, 1);
}

TEST_F(NotesWindowTest, PickingADayWithTheDetailOpenKeepsTheDetail) {
    add_tasks(2, 10);
    add_tasks(4, 11);
    NotesWindow& notes = open();
    // The first card is the newest and so a task of 11 May. The day picked next is the 10th, so
    // the open detail shows a task that the new list does not contain.
    QTest::mouseClick(card(notes.task_tab->list_pane, 0), Qt::LeftButton, {}, QPoint(20, 20));
    ASSERT_TRUE(notes.task_tab->in_detail_mode());
    notes.open_calendar();
    click_day(notes.calendar_overlay->calendar(), QDate(2024, 5, 10));
    settle();
    EXPECT_TRUE(notes.task_tab->in_detail_mode());
    EXPECT_TRUE(notes.task_tab->detail_view->isVisible());
    EXPECT_EQ(notes.task_tab->list_pane->items().size(), 2u) << "the list behind it is that day's";
    QTest::mouseClick(child<RoundedButton>(notes.task_tab->detail_view, "back_button"), Qt::LeftButton);
    // The back button shows the list that was loaded behind the detail, with the two tasks of 10
    // May, newest first.
    EXPECT_EQ(card_titles(notes.task_tab->list_pane), (std::vector<std::string>{"Task 2", "Task 1"}));
}

TEST_F(NotesWindowTest, AFailedPickIsReportedAndKeepsThePickerOpen) {
    NotesWindow& notes = open();
    notes.open_calendar();
    testing::internal::CaptureStdout();
    // A default QDate is invalid and stands for a pick that fails. The message goes to standard
    // output, and neither the filter nor the picker may change.
    notes.on_date_selected(QDate());
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Error selecting date: "));
    EXPECT_FALSE(notes.calendar_overlay.isNull());
    EXPECT_FALSE(notes.log_date_filter().has_value());
}

} // namespace
} // namespace ozmi
