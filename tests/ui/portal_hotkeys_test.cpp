// The main window's hotkeys through the desktop portal's global shortcuts, against the fake portal on a private
// bus: what is bound, and what an activation does.

#include "fake_portal.h"
#include "platform/global_hotkeys_portal.h"
#include "private_bus.h"
#include "window_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

namespace ozmi {
namespace {

using ::testing::HasSubstr;

// Puts a fake portal and the window's hotkeys on one private bus. A test calls use_portal() before
// window(), because window() moves parts into the ParlixGUI and hotkeys set later would not reach
// it.
class PortalHotkeys : public ::testing::Test, public test::WindowFixture {
protected:
    void use_portal(const test::FakePortal::Options& options) {
        portal_ = std::make_unique<test::FakePortal>(bus_.address(), options);
        parts.hotkeys = make_portal_global_hotkeys({bus_.address(), [this](const std::string& line) {
                                                        // The callback and reports() take the same mutex, so
                                                        // a line may come in on another thread while the
                                                        // test reads.
                                                        std::lock_guard lock(mutex_);
                                                        reports_.push_back(line);
                                                    }});
    }

    std::vector<std::string> reports() {
        // Hands out a copy made under the lock, so callers can index it while further lines come
        // in.
        std::lock_guard lock(mutex_);
        return reports_;
    }

    // Processes events until {condition} holds.
    template <typename Condition>
    static bool settle_until(Condition condition) {
        return test::wait_until([&] {
            // Qt events run for 20 ms before each look at the condition, so work queued for the
            // window gets its turn between checks.
            settle(20);
            return condition();
        });
    }

    test::PrivateBus bus_;
    std::unique_ptr<test::FakePortal> portal_;
    std::mutex mutex_;
    std::vector<std::string> reports_;
};

TEST_F(PortalHotkeys, BindsTheThreeChordsAndActivationTogglesListening) {
    use_portal({});
    window();
    ASSERT_TRUE(settle_until([&] { return reports().size() == 1; }));
    EXPECT_THAT(reports()[0], HasSubstr("Global hotkeys bound through the desktop"));

    const auto bound = portal_->record().bound;
    // Any other count ends the test here, since the loop below uses positions in bound to index
    // the expected entries; it checks their order as well.
    ASSERT_EQ(bound.size(), 3u);
    const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
        {"toggle-listening", "Ozmi: start or stop listening", "CTRL+ALT+s"},
        {"toggle-window", "Ozmi: hide or show the window", "CTRL+ALT+m"},
        {"quit", "Ozmi: quit", "CTRL+ALT+x"},
    };
    for (std::size_t i = 0; i < bound.size(); ++i) {
        EXPECT_EQ(bound[i].id, std::get<0>(expected[i]));
        EXPECT_EQ(bound[i].description, std::get<1>(expected[i]));
        EXPECT_EQ(bound[i].preferred_trigger, std::get<2>(expected[i]));
    }

    portal_->activate("toggle-listening");
    EXPECT_TRUE(settle_until([&] { return engine().running.load(); }));
    EXPECT_EQ(events.back(), "dictation_hotkey_pressed");
    portal_->activate("toggle-listening");
    EXPECT_TRUE(settle_until([&] { return !engine().running.load(); }));

    portal_->activate("quit");
    // The fixture's end_event_loop only records this text, so the test goes on after quitting and
    // can look at the session.
    EXPECT_TRUE(settle_until([&] { return events.back() == "event loop ended"; }));
    EXPECT_EQ(portal_->record().sessions_closed, 1) << "quitting closes the shortcuts session";
}

// Refused in the desktop's dialog: said once, with the command-line route.
TEST_F(PortalHotkeys, RefusalIsReportedOnceWithTheCommandLineRoute) {
    use_portal({.bind_answer = 1});
    window();
    ASSERT_TRUE(settle_until([&] { return !reports().empty(); }));
    // Leaves time for a second report to turn up; without it the count would be read right after
    // the first.
    settle(100);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_THAT(reports()[0], HasSubstr("not allowed"));
    EXPECT_THAT(reports()[0], HasSubstr("ozmi --toggle-listening"));
}

TEST_F(PortalHotkeys, ProbeTellsWhetherTheDesktopOffersShortcuts) {
    EXPECT_FALSE(global_shortcuts_portal_offered(bus_.address()));
    use_portal({.global_shortcuts = false});
    EXPECT_FALSE(global_shortcuts_portal_offered(bus_.address()));
    // use_portal() builds the new fake before it lets go of the old one, so without this both
    // would exist on the bus at once.
    portal_.reset();
    use_portal({});
    EXPECT_TRUE(global_shortcuts_portal_offered(bus_.address()));
}

} // namespace
} // namespace ozmi
