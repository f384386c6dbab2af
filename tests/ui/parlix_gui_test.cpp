#include "base/config.h"
#include "ui/clickable_label.h"
#include "ui/image_frame.h"
#include "ui/live_log_view.h"
#include "ui/parlix_gui.h"
#include "ui/rounded_button.h"
#include "ui/style.h"
#include "support/stand_in_opener.h"
#include "ui_test_support.h"
#include "window_fixture.h"

#include <QMenu>
#include <QScreen>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QtTest/QTest>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace ozmi {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The rows shown at start-up with the gaps below them, the column's margins (10 + 16) and the footer.
constexpr int START_HEIGHT = (36 + 20) + (100 + 12) + (36 + 16) + (ParlixGUI::TAB_ROW_HEIGHT + 12) + 26 + 36;

// Joins the GoogleTest base with the window fixture, so a test body can reach `window()`,
// `root()`, `engine()`, `events` and the fakes directly. Tests that loop over start-up variants
// create their own `test::WindowFixture` and leave this one's window alone.
class MainWindow : public ::testing::Test, public test::WindowFixture {
protected:
    // Settles before grabbing so that pending layout and paint work is in the picture. The result
    // of `save` is not checked, so a picture that cannot be written does not fail the test.
    void screenshot(const char* name) {
        settle(50);
        root().grab().save(QString::fromStdString((test::screenshot_folder() / name).string()));
    }

    // Splits at line feeds only. Empty lines inside the text are kept, but the final line feed
    // adds no empty entry: "a\n\nb\n" gives "a", "" and "b". That is why `back()` is the last
    // message and not an empty string.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        std::istringstream text(log_text());
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        return lines;
    }
};

TEST_F(MainWindow, StartsBorderlessOnTopAtTheLeftAndExactlyAsTallAsItsRows) {
    ParlixGUI& gui = window();
    const QWidget& win = root();
    EXPECT_EQ(win.windowTitle(), QStringLiteral("Parlix"));
    EXPECT_TRUE(win.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(win.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // Together with WA_ShowWithoutActivating below, this keeps the keyboard focus in whichever
    // program has it when the window appears.
    EXPECT_TRUE(win.windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(win.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(win.isVisible());

    const int screen_height = win.screen()->geometry().height();
    // The vertical position is worked out from 650, not from the real start height, so the two
    // must not be merged. The floor matters only on a screen lower than 650 with an odd height:
    // 645 gives -2.5 and thus -3, where a plain cast would give -2.
    EXPECT_EQ(win.pos(), QPoint(20, static_cast<int>(std::floor((screen_height - 650) / 2.0))));
    EXPECT_EQ(win.width(), 400);
    EXPECT_EQ(win.height(), START_HEIGHT);
    // An equal minimum and maximum is what fixes the size, so any later change of height has to
    // move both limits.
    EXPECT_EQ(win.minimumSize(), win.maximumSize()) << "the user cannot resize it";

    EXPECT_FALSE(gui.log_container_frame->isVisible());
    EXPECT_FALSE(gui.stats_frame->isVisible());
    EXPECT_EQ(gui.current_tab, "logs");
    // The 26 and 36 taken off are the column's margins and the footer. The column starts at y 10
    // and ends 16 above the footer, and its width of 384 leaves 8 on either side of the 400 wide
    // window.
    EXPECT_EQ(gui.main_frame->geometry(), QRect(8, 10, 384, START_HEIGHT - 26 - 36));
    EXPECT_EQ(gui.footer_frame->geometry(), QRect(0, START_HEIGHT - 36, 400, 36));
    EXPECT_EQ(gui.toggle_button->text(), QStringLiteral("Start"));
    EXPECT_EQ(gui.version_label->text(), QStringLiteral("v1.1.2"));
    screenshot("main_window_ready.png");
}

TEST_F(MainWindow, TheLiveLogAddsItsPanelAndGapAndTheUsageTabSwapsItForTheCounters) {
    ParlixGUI& gui = window();
    // Kept as an image so that the chevron can be compared by its pixels, first for a difference
    // when open and at the end for equality when closed again.
    const QImage collapsed = gui.expand_btn->pixmap().toImage();

    QTest::mouseClick(gui.expand_btn, Qt::LeftButton);
    settle(50);
    EXPECT_TRUE(gui.logs_expanded);
    EXPECT_TRUE(gui.log_container_frame->isVisible());
    // The 212 is the panel's 200 plus the gap of 12 below it. Both have to appear and disappear
    // together, or the window would no longer fit its rows.
    EXPECT_EQ(root().height(), START_HEIGHT + 212);
    EXPECT_EQ(gui.log_container_frame->size(), QSize(384, 200));
    // The text area is inset by 18 on every side of the panel: 384 - 36 = 348 wide and 200 - 36 =
    // 164 high.
    EXPECT_EQ(gui.log_area->geometry(), QRect(18, 18, 348, 164));
    EXPECT_NE(gui.expand_btn->pixmap().toImage(), collapsed) << "the chevron points up while open";
    // Directly below the tab row and its gap.
    const QPoint panel = gui.log_container_frame->mapTo(gui.main_frame, QPoint(0, 0));
    // Both positions are mapped into `main_frame` because `geometry()` is relative to each
    // widget's own parent and could not be compared directly.
    const QPoint tabs = gui.tabs_frame->mapTo(gui.main_frame, QPoint(0, 0));
    EXPECT_EQ(panel.y(), tabs.y() + ParlixGUI::TAB_ROW_HEIGHT + 12);
    screenshot("main_window_log_open.png");

    QTest::mouseClick(gui.tab_usage, Qt::LeftButton);
    settle(50);
    EXPECT_EQ(gui.current_tab, "usage");
    EXPECT_FALSE(gui.log_container_frame->isVisible());
    EXPECT_FALSE(gui.expand_btn->isVisible());
    EXPECT_TRUE(gui.stats_frame->isVisible());
    EXPECT_TRUE(gui.logs_expanded) << "switching tabs keeps the choice";
    // The usage tab adds the counters' 70 and a gap of 16, and the log's 212 must be gone even
    // though `logs_expanded` is still true. The height therefore depends on the tab as well as on
    // that flag.
    EXPECT_EQ(root().height(), START_HEIGHT + 70 + 16);
    EXPECT_EQ(text_color_of(gui.tab_usage), COLOR_ACCENT);
    EXPECT_EQ(text_color_of(gui.tab_logs), COLOR_TEXT_GREY);
    EXPECT_TRUE(gui.tab_usage->font().bold());
    EXPECT_EQ(gui.tab_indicator->geometry(), QRect(gui.tab_usage->x(), 20, gui.tab_usage->width(), 3));
    screenshot("main_window_usage.png");

    QTest::mouseClick(gui.tab_logs, Qt::LeftButton);
    settle(50);
    EXPECT_TRUE(gui.log_container_frame->isVisible());
    EXPECT_TRUE(gui.expand_btn->isVisible());
    EXPECT_EQ(root().height(), START_HEIGHT + 212);
    // The underline is expected at y 19 here but at y 20 under the usage tab, so the two checks
    // cannot share one constant. Returning to this tab also brings back the open panel without
    // another click on the chevron.
    EXPECT_EQ(gui.tab_indicator->geometry(), QRect(gui.tab_logs->x(), 19, gui.tab_logs->width(), 3));

    QTest::mouseClick(gui.expand_btn, Qt::LeftButton);
    settle(50);
    EXPECT_EQ(root().height(), START_HEIGHT);
    EXPECT_EQ(gui.expand_btn->pixmap().toImage(), collapsed);
}

TEST_F(MainWindow, TheUnderlineSitsUnderTheActiveTabOnceLaidOut) {
    ParlixGUI& gui = window();
    EXPECT_TRUE(gui.tab_indicator->isVisible());
    EXPECT_EQ(gui.tab_indicator->geometry(), QRect(gui.tab_logs->x(), 19, gui.tab_logs->width(), 3));
    EXPECT_EQ(gui.tab_usage->x(), gui.tab_logs->x() + gui.tab_logs->width() + 16);
    EXPECT_EQ(text_color_of(gui.tab_logs), COLOR_ACCENT);
}

// Walks through start, stop, a failed start and a retry, comparing the whole look each time so
// that a colour left over from the previous state is noticed. The failed start leaves the engine
// stopped, so the fourth press is again a "start" in the events, giving start, stop, start, start.
TEST_F(MainWindow, ListeningFollowsTheEngineThroughStartStopAndAFailedStart) {
    ParlixGUI& gui = window();
    struct Look {
        const char* button;
        const char* button_fill;
        const char* pill;
        const char* pill_fill;
        const char* pill_text;
    };
    const Look listening{"Stop", COLOR_RED, "Active Listening", "#1a3a2a", COLOR_ACCENT};
    const Look ready{"Start", COLOR_ACCENT, "Ready", "#222222", "#666666"};
    const Look failed{"Start", COLOR_ACCENT, "Error", COLOR_RED, COLOR_WHITE};
    // Takes `when` as a label because the checks sit in one lambda: without it a failure would not
    // tell which of the five calls it came from.
    const auto expect_look = [&](const Look& look, const char* when) {
        EXPECT_EQ(gui.toggle_button->text().toStdString(), look.button) << when;
        EXPECT_EQ(gui.toggle_button->color, look.button_fill) << when;
        EXPECT_EQ(gui.toggle_button->text_color(), COLOR_BLACK) << when;
        EXPECT_EQ(gui.status_pill->text().toStdString(), look.pill) << when;
        EXPECT_EQ(gui.status_pill->color, look.pill_fill) << when;
        EXPECT_EQ(gui.status_pill->text_color(), look.pill_text) << when;
    };
    expect_look(ready, "at start-up");

    // Only a press is sent, without a release, so the button has to act on the press itself.
    QTest::mousePress(gui.toggle_button, Qt::LeftButton);
    EXPECT_TRUE(engine().running);
    expect_look(listening, "after start");
    // The exact match fails if any start-up line is still there, which shows that the log is
    // emptied before the first new line is written.
    EXPECT_THAT(log_lines(), ElementsAre("Starting Azure Speech Recognition...", "Ready to recognize speech"))
        << "starting empties the log first";
    screenshot("main_window_listening.png");

    QTest::mousePress(gui.toggle_button, Qt::LeftButton);
    EXPECT_FALSE(engine().running);
    expect_look(ready, "after stop");
    EXPECT_EQ(service.stops(), 1);

    // Only the next start fails, so the press after it can succeed without resetting the fake
    // service.
    service.fail_next_starts(1, "no microphone");
    QTest::mousePress(gui.toggle_button, Qt::LeftButton);
    EXPECT_FALSE(engine().running);
    expect_look(failed, "after a failed start");
    EXPECT_THAT(log_lines().back(), HasSubstr("Error starting recognition: "));
    EXPECT_THAT(log_lines().back(), HasSubstr("no microphone"));
    screenshot("main_window_error.png");

    QTest::mousePress(gui.toggle_button, Qt::LeftButton);
    EXPECT_TRUE(engine().running) << "the next toggle tries again";
    expect_look(listening, "after the retry");

    // The analytics state names the action about to happen.
    EXPECT_THAT(events, ElementsAre("writing_mode_toggled enabled", "dictation_button_clicked start",
                                    "dictation_button_clicked stop", "dictation_button_clicked start",
                                    "dictation_button_clicked start"));
}

// The button still reads "Stop" after the engine ended by itself, yet the next press must start
// it. A toggle that decided by the button's text would ask for a second stop instead. The vanished
// "left over" line confirms that the press took the start path, which empties the log.
TEST_F(MainWindow, AToggleGoesByTheEngineAfterItStoppedByItself) {
    ParlixGUI& gui = window();
    gui.toggle_listening();
    engine().stop(); // as when the engine gives up reconnecting
    EXPECT_EQ(gui.toggle_button->text(), QStringLiteral("Stop")) << "the window shows only its own requests";
    gui.log_message("left over");
    QTest::mousePress(gui.toggle_button, Qt::LeftButton);
    EXPECT_TRUE(engine().running);
    EXPECT_THAT(log_text(), Not(HasSubstr("left over")));
}

TEST_F(MainWindow, WritingModeIsOnRightAfterStartUpAndTheButtonFlipsIt) {
    ParlixGUI& gui = window();
    EXPECT_TRUE(engine().writing_enabled);
    EXPECT_EQ(gui.writing_mode_btn->text(), QStringLiteral("Disable writing mode"));
    EXPECT_EQ(gui.writing_mode_btn->color, COLOR_RED);
    EXPECT_EQ(gui.writing_mode_btn->text_color(), COLOR_WHITE);
    EXPECT_THAT(log_text(), HasSubstr("Writing mode enabled\n"));
    // An exact match on one event: switching writing mode on at start-up is recorded just like a
    // press of the button, and nothing else is recorded before the user acts.
    EXPECT_THAT(events, ElementsAre("writing_mode_toggled enabled"));

    QTest::mousePress(gui.writing_mode_btn, Qt::LeftButton);
    EXPECT_FALSE(engine().writing_enabled);
    EXPECT_EQ(gui.writing_mode_btn->text(), QStringLiteral("Enable writing mode"));
    EXPECT_EQ(gui.writing_mode_btn->color, COLOR_ACCENT);
    EXPECT_EQ(gui.writing_mode_btn->text_color(), COLOR_BLACK);
    EXPECT_THAT(log_lines().back(), "Writing mode disabled");
    EXPECT_THAT(events.back(), "writing_mode_toggled disabled");
}

TEST_F(MainWindow, StartUpLinesComeInTheirOrder) {
    // Called only for its effect, since bringing up the window is what writes these lines and
    // registers the hotkeys.
    window();
    const std::vector<std::string> expected = {
        "Warning: the OpenAI API key (setting api_key) is missing; AI processing is not available",
        "Keyboard shortcuts enabled:",
        "Ctrl+Alt+S: Start/Stop",
        "Ctrl+Alt+M: Minimize/Restore",
        "Ctrl+Alt+X: Exit",
        "Writing mode enabled"};
    // The live log wraps its lines, so the file log is where a line is a line.
    std::vector<std::string> lines;
    std::istringstream file(test::read_file(log_file));
    // File lines carry a prefix before the message, so only their ends are compared. Each match is
    // appended, not ticked off, so a line written twice or out of order makes the lists differ.
    for (std::string line; std::getline(file, line);)
        for (const std::string& wanted : expected)
            if (line.ends_with(wanted))
                lines.push_back(wanted);
    EXPECT_EQ(lines, expected) << "the processor says once why AI processing is off";
    EXPECT_THAT(hotkeys->registered, ElementsAre("Ctrl+Alt+S", "Ctrl+Alt+M", "Ctrl+Alt+X"));
}

TEST_F(MainWindow, AnUnavailableProcessorIsReportedOnce) {
    struct Case {
        const char* name;
        // What the processor says while it is built.
        std::vector<std::string> says;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"the processor says why", {"Error initializing OpenAI client: bad address"},
         {"Error initializing OpenAI client: bad address"}},
        {"the processor says nothing", {}, {"AI processing is not available"}},
    };
    for (const Case& c : cases) {
        test::WindowFixture fixture;
        fixture.make_ai_processor = [&c](Database& database, AIProcessor::LogFunction callback) {
            auto processor = std::make_unique<AIProcessor>(database, [](const std::string&) {});
            for (const std::string& line : c.says)
                callback(line);
            return processor;
        };
        fixture.window();
        std::vector<std::string> lines;
        std::istringstream text(fixture.log_text());
        for (std::string line; std::getline(text, line);)
            if (line.find("AI processing") != std::string::npos || line.find("OpenAI") != std::string::npos)
                lines.push_back(line);
        EXPECT_EQ(lines, c.lines) << c.name;
    }
}

TEST_F(MainWindow, UsageBlocksSetTheCountersAndOtherMessagesDoNot) {
    ParlixGUI& gui = window();
    struct Case {
        const char* name;
        std::string message;
        const char* words;
        const char* calls;
    };
    // The cases share one window and build on each other, so their order matters. The second has
    // no words line and still expects the 8 set by the first. The third lacks the marker, so its
    // 99 and 77 are ignored. The fourth sets words to 12 and then 13, ending at 13, while the
    // calls stay at 5.
    const Case cases[] = {
        {"a full block",
         "\n--- Usage Statistics ---\nCharacters typed: 40\nWords typed: 8\nAPI calls: 2\n"
         "Total time: 1:02:03\n----------------------",
         "8", "2"},
        {"the marker without a words line", "--- Usage Statistics ---\nAPI calls: 5", "8", "5"},
        {"a words line without the marker", "Words typed: 99\nAPI calls: 77", "8", "5"},
        {"keys are trimmed and lower-cased, the last one wins",
         "--- Usage Statistics ---\n  WORDS TYPED :  12 \nwords typed: 13\nno colon here", "13", "5"},
    };
    for (const Case& c : cases) {
        gui.log_message(c.message);
        EXPECT_EQ(gui.usage_labels.at("words")->text().toStdString(), c.words) << c.name;
        EXPECT_EQ(gui.usage_labels.at("api calls")->text().toStdString(), c.calls) << c.name;
        // None of the messages carries a notes line, so this counter has to keep its initial 0
        // throughout.
        EXPECT_EQ(gui.usage_labels.at("notes")->text(), QStringLiteral("0")) << c.name;
    }
    EXPECT_THAT(log_text(), HasSubstr("Writing mode enabled\n\n--- Usage Statistics ---\nCharacters typed: 40\n"))
        << "the block shows whole, with its empty line first";
}

TEST_F(MainWindow, ADictatedUtteranceShowsWithItsCounters) {
    ParlixGUI& gui = window();
    gui.start_listening();
    dictate("hello brave new world");
    // Waits until the statistics block is in the log before the counters are read. The four words
    // of the utterance are what the words counter then shows.
    EXPECT_TRUE(wait_for_log("Recognized: hello brave new world\n\n--- Usage Statistics ---"));
    EXPECT_EQ(gui.usage_labels.at("words")->text(), QStringLiteral("4"));
    EXPECT_EQ(gui.usage_labels.at("api calls")->text(), QStringLiteral("1"));
    EXPECT_EQ(input.typed(), "hello brave new world") << "writing mode is on from the start";
}

// Sends 3 x 200 messages before the window exists and as many after, 1200 lines in all. That stays
// well below the live log's limit of 5000, so no line is trimmed and every one can be accounted
// for.
TEST_F(MainWindow, MessagesFromOtherThreadsArriveInOrderBeforeAndAfterTheWindowExists) {
    constexpr int PER_THREAD = 200;
    // The threads refer to `tag` and `to` by reference, which holds because they are all joined
    // before the lambda returns. The join also means that each batch is completely sent before the
    // next step begins.
    const auto send_from_threads = [](const std::string& tag, const std::function<void(const std::string&)>& to) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < PER_THREAD; ++i)
                    to(tag + std::to_string(t) + ":" + std::to_string(i));
            });
        for (auto& thread : threads)
            thread.join();
    };
    // Brings up the engine but not yet the window, so the early messages are sent while there is
    // no view to show them.
    engine();
    send_from_threads("early", [this](const std::string& m) { log_callback(m); });
    ParlixGUI& gui = window();
    send_from_threads("late", [&gui](const std::string& m) { gui.log_message(m); });
    // Sent after the late threads were joined, so it must come last. If the window's own thread
    // wrote straight to the view while other messages were still waiting, this line would overtake
    // them.
    gui.log_message("from the window's own thread");
    settle(50);

    // Each thread's messages in its order; every early one before every late one; the window's own last.
    const auto lines = log_lines();
    // Holds the number expected next from each sender, starting at 0 for a sender not met before.
    // For "early1:57" the sender is "early1" and 57 must equal its count so far, so a lost,
    // repeated or swapped message is caught at that line.
    std::map<std::string, int> next;
    bool seen_late = false;
    for (const std::string& line : lines) {
        const auto colon = line.find(':');
        if (line.rfind("early", 0) != 0 && line.rfind("late", 0) != 0)
            continue;
        const std::string sender = line.substr(0, colon);
        EXPECT_EQ(std::stoi(line.substr(colon + 1)), next[sender]++) << line;
        if (sender.rfind("late", 0) == 0)
            seen_late = true;
        else
            EXPECT_FALSE(seen_late) << line << " came after a later message";
    }
    for (const char* sender : {"early0", "early1", "early2", "late0", "late1", "late2"})
        EXPECT_EQ(next[sender], PER_THREAD) << sender;
    EXPECT_EQ(lines.back(), "from the window's own thread");

    // The file log has every message too, written on the sending thread.
    const std::string logged = test::read_file(log_file);
    // The last late message and the first early one stand for the two ends of the traffic.
    EXPECT_THAT(logged, HasSubstr(" - INFO - late2:199"));
    EXPECT_THAT(logged, HasSubstr(" - INFO - early0:0"));
}

// The log text must be collected even while its panel is hidden, because opening the panel only
// shows what is already there.
TEST_F(MainWindow, MessagesLoggedWhileTheLogIsClosedShowWhenItOpens) {
    ParlixGUI& gui = window();
    gui.log_message("while closed");
    QTest::mouseClick(gui.expand_btn, Qt::LeftButton);
    settle(20);
    EXPECT_THAT(log_text(), HasSubstr("while closed\n"));
    EXPECT_TRUE(gui.log_area->isVisible());
}

// A day of dictation must not grow the live log without end: the oldest lines go, counted as lines, not
// messages, and the view stays at the end. The file log keeps everything.
TEST_F(MainWindow, LiveLogKeepsItsLastFiveThousandLinesAndShowsTheEnd) {
    ParlixGUI& gui = window();
    QTest::mouseClick(gui.expand_btn, Qt::LeftButton);
    for (int i = 0; i < LiveLogView::MAX_LINES; ++i)
        gui.log_message("line " + std::to_string(i));
    gui.log_message("two lines, first\ntwo lines, second");
    settle(20);

    const std::string text = log_text();
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // Has to be an ASSERT, since the checks below index from the end and call `front()`, which
    // would be invalid on a log that came out too short.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(LiveLogView::MAX_LINES));
    EXPECT_EQ(lines.front(), "line 2") << "the oldest lines, the start-up messages among them, are gone";
    EXPECT_EQ(lines[lines.size() - 3], "line 4999");
    EXPECT_EQ(lines.back(), "two lines, second");
    EXPECT_TRUE(text.ends_with("\n"));
    EXPECT_EQ(gui.log_area->verticalScrollBar()->value(), gui.log_area->verticalScrollBar()->maximum());
    // Makes the check above meaningful: with nothing to scroll, value and maximum would both be 0
    // and the view would count as being at its end wherever it stood.
    EXPECT_GT(gui.log_area->verticalScrollBar()->maximum(), 0);
    EXPECT_THAT(test::read_file(log_file), HasSubstr(" - INFO - line 0\n"));
}

TEST_F(MainWindow, FooterShowsThePresentIconsInOrderWithoutGaps) {
    struct Case {
        const char* name;
        std::vector<std::string> missing;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"all present", {}, {"social_facebook", "social_instagram", "social_linkedin"}},
        {"no fb.png", {"fb.png"}, {"social_instagram", "social_linkedin"}},
        {"none", {"fb.png", "insta.jpeg", "linkedin.png"}, {}},
    };
    for (const Case& c : cases) {
        test::WindowFixture fixture;
        // The files have to go before `window()` is called, because the icons are found while the
        // footer is being built.
        for (const auto& file : c.missing)
            std::filesystem::remove(fixture.temp / "shipped" / "icons" / file);
        ParlixGUI& gui = fixture.window();
        std::vector<std::string> shown;
        int x = 5;
        // Icons are 32 wide and start at x 5, so a full row sits at 5, 37 and 69. With the first
        // file missing, the next icon must take 5 and leave no hole.
        for (QWidget* icon : gui.social_icons) {
            shown.push_back(icon->objectName().toStdString());
            EXPECT_EQ(icon->geometry(), QRect(x, 6, 32, 24)) << c.name << " " << shown.back();
            x += 32;
        }
        EXPECT_EQ(shown, c.shown) << c.name;
        EXPECT_EQ(gui.footer_frame->height(), 36) << c.name;
        // `right()` is the last pixel inside the rectangle, not the edge after it, so a margin of
        // 12 in a 400 wide window gives 387.
        EXPECT_EQ(gui.powered_label->geometry().right(), 400 - 12 - 1) << c.name;
        EXPECT_TRUE(gui.powered_label->isVisible()) << c.name;
        // Grabs from the case's own fixture, since the `screenshot` helper would use the window of
        // the surrounding test.
        if (c.missing.empty())
            fixture.root().grab().save(QString::fromStdString((test::screenshot_folder() / "footer.png").string()));
    }
}

TEST_F(MainWindow, FooterLinksOpenTheirPagesAndLightUpUnderThePointer) {
    ParlixGUI& gui = window();
    ASSERT_EQ(gui.social_icons.size(), 3u);
    QWidget* facebook = gui.social_icons[0];
    // `sendEvent` delivers at once and does not take ownership, so these two stack objects can be
    // used for both the icon and the label.
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(facebook, &enter);
    EXPECT_EQ(background_of(facebook), "#2a2a2a");
    QApplication::sendEvent(facebook, &leave);
    EXPECT_EQ(background_of(facebook), "#1a1a1a");

    QApplication::sendEvent(gui.powered_label, &enter);
    EXPECT_EQ(text_color_of(gui.powered_label), COLOR_ACCENT);
    QApplication::sendEvent(gui.powered_label, &leave);
    EXPECT_EQ(text_color_of(gui.powered_label), "#666666");

    // Drops the start-up entry so that indexes 0 and 1 below are the two clicks.
    events.clear();
    QTest::mouseClick(facebook, Qt::LeftButton);
    QTest::mouseClick(gui.powered_label, Qt::LeftButton);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_THAT(events[0], HasSubstr("open https://"));
    EXPECT_THAT(events[0], HasSubstr("facebook"));
    EXPECT_EQ(events[1], std::string("open ") + OZMI_EXPECTED_MAKER_URL);
}

// Left to itself, the window opens a page through the desktop's opener, which must not inherit the keys.
TEST_F(MainWindow, ItsOwnOpenerStartsTheBrowserWithoutTheServiceKeys) {
    const test::StandInOpener opener;
    const test::ScopedVariable key("OZMI_SPEECH_KEY", "secret-speech-key");
    const test::ScopedVariable token("MIXPANEL_TOKEN", "secret-mixpanel-token");
    parts.open_url = {};
    ParlixGUI& gui = window();
    QTest::mouseClick(gui.powered_label, Qt::LeftButton);
    const std::string seen = opener.seen();
    EXPECT_THAT(seen, ::testing::StartsWith(std::string(OZMI_EXPECTED_MAKER_URL) + "\n---\n"));
    EXPECT_THAT(seen, Not(HasSubstr("secret-")));
}

TEST_F(MainWindow, DraggingFromAnyControlMovesTheWindow) {
    ParlixGUI& gui = window();
    struct Case {
        const char* name;
        QWidget* control;
    };
    const Case cases[] = {{"the move grip", gui.move_label},
                          {"the status card", gui.status_card_frame},
                          {"the notes button", gui.notes_btn}};
    for (const Case& c : cases) {
        const QPoint start = root().pos();
        // The pointer goes from (5, 5) to (35, 25), so the window has to move by (30, 20). The
        // release uses the same local point, which has by then travelled along with the window, so
        // the position check also shows that releasing moves nothing further.
        QTest::mousePress(c.control, Qt::LeftButton, {}, QPoint(5, 5));
        QTest::mouseMove(c.control, QPoint(35, 25));
        QTest::mouseRelease(c.control, Qt::LeftButton, {}, QPoint(35, 25));
        EXPECT_EQ(root().pos(), start + QPoint(30, 20)) << c.name;
        EXPECT_EQ(root().size(), QSize(400, START_HEIGHT)) << c.name;
    }
    EXPECT_EQ(gui.move_label->cursor().shape(), Qt::SizeAllCursor);
    EXPECT_THAT(events, Contains("open_ai_notes_clicked")) << "a press on a button also runs it";

    // After the release, moving does not drag.
    const QPoint rest = root().pos();
    QTest::mouseMove(gui.move_label, QPoint(80, 80));
    EXPECT_EQ(root().pos(), rest);
}

// A press that ends with the window hidden gets no release, so the drag it began must not leak
// into the next one. With a stale starting point, such as (200, 10) from the status card, the
// later drag would jump instead of moving by (30, 20), from (40, 60) to (70, 80).
TEST_F(MainWindow, ADragAfterHidingAndRestoringMovesByThePointersMotionOnly) {
    ParlixGUI& gui = window();
    struct Case {
        const char* name;
        // Hides the window in the middle of a press whose release never reaches it.
        std::function<void()> hide;
    };
    const Case cases[] = {
        {"the minimise control", [&] { QTest::mousePress(gui.minimize_button, Qt::LeftButton, {}, QPoint(3, 3)); }},
        {"the hotkey while a control is held",
         [&] {
             QTest::mousePress(gui.status_card_frame, Qt::LeftButton, {}, QPoint(200, 10));
             hotkeys->press("Ctrl+Alt+M");
         }},
    };
    for (const Case& c : cases) {
        // A spot fully on the screen, so that restoring has no reason to shift the window and the
        // position before the drag is known.
        root().move(40, 60);
        c.hide();
        ASSERT_TRUE(gui.hidden) << c.name;
        gui.show_window();
        ASSERT_EQ(root().pos(), QPoint(40, 60)) << c.name;
        QTest::mousePress(gui.move_label, Qt::LeftButton, {}, QPoint(5, 5));
        QTest::mouseMove(gui.move_label, QPoint(35, 25));
        QTest::mouseRelease(gui.move_label, Qt::LeftButton, {}, QPoint(35, 25));
        EXPECT_EQ(root().pos(), QPoint(70, 80)) << c.name;
    }
}

TEST_F(MainWindow, RestoringBringsTheWindowBackOntoTheScreen) {
    ParlixGUI& gui = window();
    const QRect screen = root().screen()->geometry();
    struct Case {
        const char* name;
        QPoint dragged_to;
        QPoint restored_at;
    };
    // The expected corners use only the screen's width and height, which relies on the screen
    // starting at (0, 0). On an 800 wide screen, dragging to x 750 leaves 50 pixels showing, and
    // restoring has to bring the window back to 800 - 400 = 400.
    const Case cases[] = {
        {"beyond the right and bottom", QPoint(screen.width() - 50, screen.height() - 20),
         QPoint(screen.width() - 400, screen.height() - START_HEIGHT)},
        {"beyond the left and top", QPoint(-120, -40), QPoint(0, 0)},
        {"already on the screen", QPoint(30, 40), QPoint(30, 40)},
    };
    for (const Case& c : cases) {
        root().move(c.dragged_to);
        gui.minimize_to_tray();
        EXPECT_TRUE(gui.hidden);
        EXPECT_FALSE(root().isVisible()) << c.name;
        gui.show_window();
        EXPECT_FALSE(gui.hidden);
        EXPECT_TRUE(root().isVisible()) << c.name;
        EXPECT_EQ(root().pos(), c.restored_at) << c.name;
    }
}

TEST_F(MainWindow, HotkeysToggleListeningHideRestoreAndQuit) {
    ParlixGUI& gui = window();
    hotkeys->press("Ctrl+Alt+M");
    EXPECT_TRUE(gui.hidden);
    EXPECT_FALSE(root().isVisible());

    hotkeys->press("Ctrl+Alt+S");
    EXPECT_TRUE(engine().running) << "listening starts without showing the window";
    EXPECT_FALSE(root().isVisible());
    // The hotkey has its own event name, distinct from "dictation_button_clicked", so the two ways
    // of toggling stay apart in the events.
    EXPECT_EQ(events.back(), "dictation_hotkey_pressed");

    hotkeys->press("Ctrl+Alt+M");
    EXPECT_FALSE(gui.hidden);
    EXPECT_TRUE(root().isVisible());

    hotkeys->press("Ctrl+Alt+X");
    EXPECT_FALSE(engine().running);
    EXPECT_EQ(events.back(), "event loop ended");
}

// The combinations are registered in the order S, M, X. The failure at the second one keeps the
// first and leaves the third unregistered, and the log then carries the failure in place of the
// list of shortcuts.
TEST_F(MainWindow, ATakenCombinationIsReportedAndTheEarlierOnesStay) {
    hotkeys->taken = "Ctrl+Alt+M";
    window();
    EXPECT_THAT(hotkeys->registered, ElementsAre("Ctrl+Alt+S"));
    EXPECT_THAT(log_text(),
                HasSubstr("Could not register shortcuts: Ctrl+Alt+M is already taken by another program\n"));
    EXPECT_THAT(log_text(), Not(HasSubstr("Keyboard shortcuts enabled:")));
}

TEST_F(MainWindow, QuittingStopsListeningReleasesHotkeysAndTrayThenEndsTheLoop) {
    ParlixGUI& gui = window();
    gui.start_listening();
    ASSERT_TRUE(gui.icon->isVisible());
    // Cleared so that the exact match at the end proves quitting records a single entry, the end
    // of the loop.
    events.clear();
    QTest::mousePress(gui.close_button, Qt::LeftButton);
    EXPECT_FALSE(engine().running);
    EXPECT_EQ(service.stops(), 1);
    EXPECT_EQ(hotkeys->removals, 1);
    EXPECT_FALSE(gui.icon->isVisible());
    EXPECT_THAT(events, ElementsAre("event loop ended"));
}

TEST_F(MainWindow, QuittingWhileNotListeningLeavesTheEngineAlone) {
    ParlixGUI& gui = window();
    gui.quit_app();
    // Quitting must look at the engine's state first, since an unconditional stop would show up
    // here as 1.
    EXPECT_EQ(service.stops(), 0);
    EXPECT_THAT(events, Contains("event loop ended"));
}

TEST_F(MainWindow, ACloseRequestQuits) {
    window();
    // Qt hides a widget whose close event is accepted, so the window still being visible below
    // means that the request was turned into a quit and not accepted as a close.
    root().close();
    EXPECT_THAT(events, Contains("event loop ended"));
    EXPECT_TRUE(root().isVisible()) << "closing does not hide to the tray";
}

TEST_F(MainWindow, TheTrayMenuHasItsFourEntriesInOrder) {
    ParlixGUI& gui = window();
    ASSERT_NE(gui.icon, nullptr);
    EXPECT_EQ(gui.icon->toolTip(), QStringLiteral("Parlix (Right-click to restore)"));
    EXPECT_EQ(gui.icon->objectName(), QStringLiteral("parlix"));
    QStringList entries;
    // The order found here is relied on further down, where the entries are triggered by index: 0
    // restores, 1 toggles listening, 2 clears the log and 3 exits.
    for (QAction* action : gui.icon->contextMenu()->actions())
        entries << action->text();
    EXPECT_EQ(entries,
              QStringList({QStringLiteral("Restore Window (Ctrl+Alt+M)"), QStringLiteral("Start/Stop (Ctrl+Alt+S)"),
                           QStringLiteral("Clear Log"), QStringLiteral("Exit (Ctrl+Alt+X)")}));
    EXPECT_EQ(gui.icon->contextMenu()->defaultAction(), nullptr);

    gui.icon->contextMenu()->actions()[1]->trigger();
    EXPECT_TRUE(engine().running);
    // The newest event is still the one from start-up, so toggling from the tray goes unrecorded,
    // unlike the button and the hotkey.
    EXPECT_EQ(events.back(), "writing_mode_toggled enabled") << "the tray entry records no event";
    gui.icon->contextMenu()->actions()[2]->trigger();
    // The exact match shows the order: the log is emptied first and the confirmation written
    // afterwards, otherwise it would be wiped too.
    EXPECT_EQ(log_text(), "Log cleared\n");
    gui.minimize_to_tray();
    gui.icon->contextMenu()->actions()[0]->trigger();
    EXPECT_TRUE(root().isVisible());
    gui.icon->contextMenu()->actions()[3]->trigger();
    EXPECT_EQ(events.back(), "event loop ended");
}

TEST_F(MainWindow, TheNotesButtonRecordsItsEventAndOpensTheNotesWindow) {
    int opened = 0;
    // Replaces the real notes window with a counter and has to be set before `window()`. Two
    // presses must give two calls, so the button does not remember that it was used before.
    parts.show_details_window = [&](ParlixGUI&) { ++opened; };
    ParlixGUI& gui = window();
    QTest::mousePress(gui.notes_btn, Qt::LeftButton);
    QTest::mousePress(gui.notes_btn, Qt::LeftButton);
    EXPECT_EQ(opened, 2);
    EXPECT_EQ(std::count(events.begin(), events.end(), "open_ai_notes_clicked"), 2);
}

TEST_F(MainWindow, AvailableAiProcessingStartsItsScheduleAndQuittingStopsIt) {
    Settings settings = config().settings();
    // Kept so that the settings can be put back at the end, as tests that expect a missing API key
    // depend on it.
    const Settings saved = settings;
    settings.api_key = "sk-test-never-shown";
    // Nothing is sent: there is nothing stored to process, and no server behind this address.
    settings.openai_base_url = "http://127.0.0.1:9/v1";
    // Must come before `window()`, because whether the processor is available is settled while the
    // window is built.
    config().set_settings(settings);

    ParlixGUI& gui = window();
    ASSERT_TRUE(gui.ai_processor && gui.ai_processor->is_available());
    EXPECT_THAT(log_text(), HasSubstr("AI processing enabled\n"));
    EXPECT_THAT(log_text(), HasSubstr("AI processing scheduler started\n"));
    EXPECT_THAT(log_text(), HasSubstr("AI processing runs every 3 hours at: 12 AM, 3 AM, 6 AM, 9 AM, 12 PM, 3 PM, "
                                      "6 PM, 9 PM\n"));
    EXPECT_TRUE(gui.ai_processor->scheduler_running());
    gui.quit_app();
    // The processor object is still there after quitting, and only its schedule has ended.
    EXPECT_FALSE(gui.ai_processor->scheduler_running());
    EXPECT_TRUE(wait_for_log("AI processing scheduler stopped"));
    EXPECT_THAT(test::read_file(log_file), Not(HasSubstr("sk-test-never-shown")));
    config().set_settings(saved);
}

TEST_F(MainWindow, AProcessorThatCannotBeBuiltIsAWarningAndQuittingSkipsIt) {
    make_ai_processor = [](Database&, AIProcessor::LogFunction) -> std::unique_ptr<AIProcessor> {
        throw std::runtime_error("no processor today");
    };
    ParlixGUI& gui = window();
    EXPECT_EQ(gui.ai_processor, nullptr);
    EXPECT_THAT(test::read_file(log_file), HasSubstr("Warning: Could not initialize AI processor: no processor today"));
    gui.quit_app();
    EXPECT_THAT(events, Contains("event loop ended"));
}

TEST_F(MainWindow, HeightFitIgnoresTargetsThatAreNotNumbersAndNeverGoesBelowTwoHundred) {
    ParlixGUI& gui = window();
    // NaN fails every comparison and has no integer value, so it has to be turned away before the
    // height is converted, leaving the window as it was.
    gui.apply_window_height(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(root().height(), START_HEIGHT);
    gui.apply_window_height(480.7);
    // The fraction is cut off, not rounded: 480.7 becomes 480.
    EXPECT_EQ(root().size(), QSize(400, 480));
    // Works the height out again from the visible rows, which undoes the one forced above.
    gui.update_window_height();
    EXPECT_EQ(root().height(), START_HEIGHT);
}

} // namespace
} // namespace ozmi
