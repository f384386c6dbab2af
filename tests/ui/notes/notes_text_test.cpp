/*
 * Checks the rules behind the notes window with tables of inputs and expected results: times and
 * ages as badge texts, shortened texts, the estimated height of a record card, the window's place
 * on the screen, the page numbers of a paging bar and the scroll steps of a wheel. No window is
 * opened; the present time and the screen size are passed in, and an application object is made
 * just for the font measurements.
 */
#include "ui/notes/list_pane.h"
#include "ui/notes/notes_text.h"
#include "ui/notes/notes_window.h"
#include "ui/notes/paging_bar.h"
#include "support/local_time.h"
#include "ui_test_support.h"

#include <QFontMetrics>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <vector>

namespace ozmi {
namespace {

using std::chrono::system_clock;
using test::local_time;

// A day without a time reads as midnight, and so does a text that cannot be read, such as one
// without seconds or with hour 24; the badge alone does not tell these apart.
TEST(TaskTimeBadge, ReadsFullAndDateOnlyTextsAndFallsBackToMidnightText) {
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"2024-05-01 16:54:03.250000", "04:54 PM"},
        {"2024-05-01 16:54:03", "04:54 PM"},
        {"2024-05-01 00:05:00", "12:05 AM"},
        {"2024-05-01 12:30:00", "12:30 PM"},
        {"2024-05-01 09:03:07", "09:03 AM"},
        {"2024-05-01", "12:00 AM"},
        {"2024-05-01 16:54", "12:00 AM"},
        {"", "12:00 AM"},
        {"yesterday", "12:00 AM"},
        {"2024-13-01 10:00:00", "12:00 AM"},
        {"2024-02-30 10:00:00", "12:00 AM"},
        {"2024-05-01 24:00:00", "12:00 AM"},
        {"2024-05-01 16:54:03 extra", "12:00 AM"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_time_from_datetime(QString::fromUtf8(c.text)).toStdString(), c.shown) << c.text;
}

// At most two units are shown: 11:59:01 is 59 seconds before noon, while 11:59:00 is 60 and
// becomes 1m 0s. A time ahead of now stays in seconds with a minus, and an unreadable one gives 0m
// 0s, unlike the 0s of a zero age.
TEST(TaskAgeBadge, CrossesEachUnitAtItsExactBoundary) {
    const system_clock::time_point now = local_time(2024, 5, 3, 12, 0, 0);
    const struct {
        const char* created;
        const char* shown;
    } cases[] = {
        {"2024-05-03 12:00:00", "0s"},
        {"2024-05-03 11:59:01", "59s"},
        {"2024-05-03 11:59:00", "1m 0s"},
        {"2024-05-03 11:00:01", "59m 59s"},
        {"2024-05-03 11:00:00", "1h 0m"},
        {"2024-05-02 12:01:00", "23h 59m"},
        {"2024-05-02 12:00:00", "1d 0h"},
        {"2024-05-02 11:00:00", "1d 1h"},
        {"2024-05-03 12:05:00", "-300s"},
        // A date alone counts from midnight.
        {"2024-05-03", "12h 0m"},
        {"2024-05-03 16:54", "0m 0s"},
        {"", "0m 0s"},
        {"not a time", "0m 0s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(get_duration_from_created_at(QString::fromUtf8(c.created), now).toStdString(), c.shown)
            << c.created;
}

// From 11:59:01 to 12:00:00.999 is 59.999 seconds; rounding would show 1m 0s.
TEST(TaskAgeBadge, DropsTheFractionOfTheCurrentSecondTowardZero) {
    const system_clock::time_point now = local_time(2024, 5, 3, 12, 0, 0) + std::chrono::milliseconds(999);
    EXPECT_EQ(get_duration_from_created_at(QStringLiteral("2024-05-03 11:59:01"), now), QStringLiteral("59s"));
    // Negative ages shrink toward zero too: 299.001 seconds ahead is -299.
    EXPECT_EQ(get_duration_from_created_at(QStringLiteral("2024-05-03 12:05:00"), now), QStringLiteral("-299s"));
}

TEST(CardShortening, KeepsFifteenWordsAsStoredAndCutsTheSixteenth) {
    // The double space shows whether the text was taken apart: up to the limit it comes back
    // untouched, past it the words are joined again with single spaces.
    const QString fifteen = QStringLiteral("one two  three four five six seven eight nine ten eleven twelve thirteen "
                                           "fourteen fifteen");
    EXPECT_EQ(shorten_words(fifteen, 15), fifteen) << "spacing is kept when nothing is cut";
    EXPECT_EQ(shorten_words(fifteen + QStringLiteral(" sixteen"), 15),
              QStringLiteral("one two three four five six seven eight nine ten eleven twelve thirteen fourteen "
                             "fifteen..."));
    EXPECT_EQ(shorten_words(QString(), 15), QString());
}

TEST(CardShortening, BuildsTheDescriptionFromTheTitleOnlyWhenThereIsNone) {
    EXPECT_EQ(task_card_description(QStringLiteral("Ship The Release"), QString()),
              QStringLiteral("When working on ship the release, focus on implementation details and track progress "
                             "systematically."));
    EXPECT_EQ(task_card_description(QStringLiteral("Ship"), QStringLiteral("   ")), QStringLiteral("   "))
        << "a blank description stays blank on the card";
    QString long_title;
    for (int i = 0; i < 20; ++i)
        long_title += QStringLiteral("Word ");
    // The whole sentence is cut at 25 words, not the title: three words before it, twenty of the
    // title, then "focus" and "on". The dots join the last word, so the split still counts 25.
    const QString built = task_card_description(long_title.trimmed(), QString());
    EXPECT_TRUE(built.endsWith(QStringLiteral("...")));
    EXPECT_EQ(built.split(QLatin1Char(' ')).size(), 25);
}

TEST(RecordCard, TimeOfDayAndApplicationsBadgeTexts) {
    EXPECT_EQ(record_time_of_day(QStringLiteral("2024-05-01 09:03:07.123456")), QStringLiteral("09:03:07"));
    EXPECT_EQ(record_time_of_day(QStringLiteral("2024-05-01 23:59:59.999000")), QStringLiteral("23:59:59"));
    EXPECT_EQ(record_time_of_day(QStringLiteral("2024-05-01 09:03:07")), QStringLiteral("09:03:07"));
    EXPECT_EQ(record_time_of_day(QStringLiteral("2024-05-01")), QStringLiteral("2024-05-01"));

    // This text has exactly 15 characters and fits; one more cuts it to the first 15 and adds the
    // dots.
    EXPECT_EQ(applications_badge_text(QStringLiteral("code, chrome, x")), QStringLiteral("code, chrome, x"));
    EXPECT_EQ(applications_badge_text(QStringLiteral("code, chrome, xy")), QStringLiteral("code, chrome, x..."));
}

TEST(RecordCard, HeightFollowsTheWrappedLineCount) {
    test::test_application();
    const QFontMetrics metrics(record_measuring_font());
    const int line = metrics.lineSpacing();
    EXPECT_EQ(estimate_record_height(QString(), metrics), std::max(70, line + 60)) << "empty text is one line";
    EXPECT_EQ(estimate_record_height(QStringLiteral("   "), metrics), std::max(70, line + 60));
    EXPECT_EQ(estimate_record_height(QString(400, QLatin1Char('m')), metrics), 2 * line + 60)
        << "one word wider than 520 px counts the line it fails on and the closing line";
    // Words that fill exactly three lines and a bit.
    QString text;
    // Follows the estimate's own rule: a word counts with the space after it, and one that would
    // pass 520 pixels closes the line and opens the next. The word that closes the third line is
    // still added to the text, so a fourth line is begun and the expected height has four.
    int running = 0;
    int lines = 0;
    for (int i = 0; lines < 3; ++i) {
        const QString word = QStringLiteral("word%1").arg(i);
        const int width = metrics.horizontalAdvance(word + QLatin1Char(' '));
        if (running + width > 520) {
            ++lines;
            running = width;
        } else {
            running += width;
        }
        text += word + QLatin1Char(' ');
    }
    EXPECT_EQ(estimate_record_height(text, metrics), 4 * line + 60);
}

// The window keeps 20 pixels from the main one: 20 + 400 + 20 puts it at 440. From 1400 the right
// side would end at 2420, so it goes left to 1400 - 600 - 20 = 780, and with no room there either
// to (1000 - 600) / 2 = 200. On the short screen 134 + 614 leaves 20 pixels below.
TEST(NotesGeometry, OpensRightThenLeftThenCentredAndKeepsOnScreen) {
    const struct {
        const char* name;
        QRect main;
        QSize screen;
        QRect expected;
    } cases[] = {
        {"room on the right", {20, 100, 400, 650}, {1920, 1080}, {440, 100, 600, 700}},
        {"taller main window", {20, 50, 400, 800}, {1920, 1080}, {440, 50, 600, 800}},
        {"near the right edge", {1400, 100, 400, 650}, {1920, 1080}, {780, 100, 600, 700}},
        {"no room either side", {300, 100, 400, 650}, {1000, 1080}, {200, 100, 600, 700}},
        {"768-pixel screen", {20, 200, 400, 650}, {1366, 768}, {440, 134, 600, 614}},
        {"main window above the screen", {20, -300, 400, 650}, {1920, 1080}, {440, 20, 600, 700}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NotesWindow::compute_geometry(c.main, c.screen), c.expected) << c.name;
}

std::string describe(const std::vector<PageItem>& items) {
    std::string text;
    for (const PageItem& item : items)
        text += (text.empty() ? "" : " ") +
                (item.kind == PageItem::Kind::ellipsis ? std::string("...") : std::to_string(item.number));
    return text;
}

// Both bars show two pages either side of the current one, with the first and the last; the
// centred one widens this to five at the ends, so page 10 begins at 6 rather than 8. A gap gets
// dots even for one page: on page 5 they stand for page 2.
TEST(PagingWindow, RightAlignedAndCentredBars) {
    const struct {
        int page;
        int pages;
        bool centred;
        const char* shown;
    } cases[] = {
        {1, 10, false, "1 2 3 ... 10"},
        {4, 10, false, "1 2 3 4 5 6 ... 10"},
        {5, 10, false, "1 ... 3 4 5 6 7 ... 10"},
        {10, 10, false, "1 ... 8 9 10"},
        {1, 2, false, "1 2"},
        {1, 10, true, "1 2 3 4 5 ... 10"},
        {4, 10, true, "1 2 3 4 5 6 ... 10"},
        {5, 10, true, "1 ... 3 4 5 6 7 ... 10"},
        {10, 10, true, "1 ... 6 7 8 9 10"},
        {1, 2, true, "1 2"},
        {2, 3, true, "1 2 3"},
        {1, 6, true, "1 2 3 4 5 6"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe(page_items(c.page, c.pages, c.centred)), c.shown)
            << "page " << c.page << " of " << c.pages << (c.centred ? " centred" : " right-aligned");
}

// Ten items fill a page, the eleventh starts another, and an empty list still has one page.
TEST(PagingWindow, PageCountIsAtLeastOne) {
    const struct {
        long long count;
        int pages;
    } cases[] = {{0, 1}, {1, 1}, {10, 1}, {11, 2}, {20, 2}, {21, 3}};
    for (const auto& c : cases) {
        PageState state;
        state.set(1, c.count);
        EXPECT_EQ(state.total_pages, c.pages) << c.count << " items";
    }
}

TEST(WheelSteps, GatherWholeNotchesTowardZeroAndStartAfreshOnATurn) {
    const struct {
        const char* name;
        std::vector<int> deltas;
        std::vector<int> steps;
    } cases[] = {
        {"whole notches", {120, -120, -240, 360}, {-1, 1, 2, -3}},
        {"a half notch scrolls nothing", {60}, {0}},
        {"toward zero, the rest kept", {-359, -1}, {2, 1}},
        {"eight-unit pieces of a notch", std::vector<int>(15, -8), [] {
             std::vector<int> steps(15, 0);
             steps.back() = 1;
             return steps;
         }()},
        {"a turn drops what was gathered the other way", {-100, 100, 20}, {0, 0, -1}},
    };
    for (const auto& c : cases) {
        // A fresh counter for each case, as it keeps the rest of a notch between calls: -359 gives
        // 2 steps and leaves -119, so the next -1 completes a third. After -100 the turn drops
        // that rest, so 100 and 20 make 120 and one step up.
        ListPane::WheelSteps wheel;
        std::vector<int> steps;
        for (const int delta : c.deltas)
            steps.push_back(wheel.add(delta));
        EXPECT_EQ(steps, c.steps) << c.name;
    }
}

} // namespace
} // namespace ozmi
