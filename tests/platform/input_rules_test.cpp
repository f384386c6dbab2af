/*
 * Checks the rules around synthetic input with plain values: when a pointer position stops an
 * action, how a wheel amount becomes clicks, which characters may be typed and which backend is
 * picked. The fail-safe switch outlives the test that sets it, and nothing here turns it off
 * again, so tests that run later in the same process find it on.
 */
#include "platform/failsafe.h"
#include "platform/input_synthesizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ozmi {
namespace {

// The screen is 1920 by 1080, so its last pixel is 1919, 1079. A point beyond the corner, such as
// -3, -3, counts too; one pixel away along an edge, such as 1918, 1079, does not.
TEST(Failsafe, EveryCornerPixelCountsAndNothingElse) {
    const struct {
        int x, y;
        bool corner;
    } cases[] = {
        {0, 0, true},  {1919, 0, true}, {0, 1079, true}, {1919, 1079, true},  {-3, -3, true},    {1, 0, false},
        {0, 1, false}, {960, 0, false}, {0, 540, false}, {1918, 1079, false}, {960, 540, false}, {1919, 1078, false},
    };
    for (const auto& [x, y, corner] : cases)
        EXPECT_EQ(in_failsafe_corner(x, y, 1920, 1080), corner) << x << "," << y;
}

TEST(Failsafe, TriggersOnlyOnceSwitchedOnAndSaysHowToClearIt) {
    // The switched-off behaviour can be checked only if nothing in this process has switched it on
    // before.
    if (!input_failsafe_enabled()) {
        EXPECT_NO_THROW(check_input_failsafe(0, 0, 800, 600));
    }
    enable_input_failsafe();
    EXPECT_NO_THROW(check_input_failsafe(400, 300, 800, 600));
    try {
        check_input_failsafe(799, 599, 800, 600);
        FAIL() << "the corner did not stop the action";
    } catch (const FailsafeTriggered& error) {
        EXPECT_THAT(error.what(), ::testing::StartsWith("Fail-safe triggered"));
        EXPECT_THAT(error.what(), ::testing::HasSubstr("Move the pointer away from the corner"));
    }
}

TEST(WheelClicks, CountsOneClickFor120UnitsLikeAWindowsNotch) {
    // Amounts round to the nearest click, halves away from zero: 180 / 120 = 1.5 gives 2 and -300
    // / 120 = -2.5 gives -3, but 179 gives 1. A non-zero amount too small to round up still gives
    // one click, so 1 gives 1.
    const std::pair<int, int> cases[] = {{600, 5}, {-600, -5}, {120, 1}, {-120, -1}, {0, 0},
                                         {1, 1},   {-1, -1},   {179, 1}, {180, 2},   {-300, -3}};
    for (const auto& [amount, clicks] : cases)
        EXPECT_EQ(wheel_clicks(amount), clicks) << amount;
}

TEST(TypeableText, DropsEveryControlCharacterButTabAndLineEnds) {
    const struct {
        std::string text, typeable;
    } cases[] = {
        {"Hello world.", "Hello world."},
        {"tab\tline\nreturn\r\n", "tab\tline\nreturn\r\n"},
        {"kill\u0003 me", "kill me"},
        {"\x1b[31mred\x1b[0m", "[31mred[0m"},
        {std::string("nul\0byte", 8), "nulbyte"},
        {"\x01\x08\x0b\x0c\x1c\x1f\x7f", ""},
        {"c1 \u0080\u0085\u009b\u009f end", "c1  end"},
        // The neighbours of the ranges stay.
        {" ~\u00a0\u00a1", " ~\u00a0\u00a1"},
        {"Grüße — 日本 😀", "Grüße — 日本 😀"},
        // A byte that starts no valid sequence is no control character; it goes on as it is.
        {"a\x80\xC2z", "a\x80\xC2z"},
    };
    for (const auto& [text, typeable] : cases)
        EXPECT_EQ(typeable_text(text), typeable) << ::testing::PrintToString(text);
}

TEST(InputBackendChoice, PrefersTheVirtualKeyboardThenThePortalThenXWaylandOnWayland) {
    using enum InputBackend;
    // The flags read Wayland session, virtual keyboard, portal, X11 connection. Off Wayland the
    // answer is xtest even without an X11 connection; none is expected only on Wayland.
    const struct {
        const char* session;
        InputOffer offer;
        InputBackend chosen;
    } cases[] = {
        {"X11", {false, false, false, true}, xtest},
        {"X11 with a stray virtual keyboard", {false, true, true, true}, xtest},
        {"no display at all", {false, false, false, false}, xtest},
        {"Sway", {true, true, false, true}, virtual_keyboard},
        {"Sway without XWayland", {true, true, false, false}, virtual_keyboard},
        {"GNOME", {true, false, true, true}, portal},
        {"GNOME without XWayland", {true, false, true, false}, portal},
        {"Wayland, XWayland only", {true, false, false, true}, xtest},
        {"Wayland, nothing", {true, false, false, false}, none},
    };
    for (const auto& [session, offer, chosen] : cases)
        EXPECT_EQ(choose_input_backend(offer), chosen) << session;
}

TEST(InputBackendChoice, WithNothingToTypeTheExplanationIsGivenOnceAndLaterActionsAreQuiet) {
    const auto input = make_unavailable_input_synthesizer("nothing types here; install a portal");
    // This first call uses up the one report, so the four calls after it must return quietly.
    try {
        input->held_modifiers();
        FAIL() << "the first action said nothing";
    } catch (const InputError& error) {
        EXPECT_STREQ(error.what(), "nothing types here; install a portal");
    }
    EXPECT_NO_THROW(input->type_text(U"hello"));
    EXPECT_NO_THROW(input->press_key("enter"));
    EXPECT_NO_THROW(input->key_combination({"ctrl", "c"}));
    EXPECT_NO_THROW(input->scroll_wheel(120));
}

} // namespace
} // namespace ozmi
