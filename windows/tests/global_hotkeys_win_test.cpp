/*
 * Registers system-wide hotkeys and sends synthetic key events to see which callbacks run. Since a
 * hotkey that stays silent gives nothing to wait for, the tests send a second, marker combination
 * afterwards and wait for that one before checking the first counter. The last test provokes
 * refusals, from another instance in this process and from a helper program that holds its own
 * combination.
 */
#include "platform/global_hotkeys.h"
#include "target_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ozmi {
namespace {

using ::testing::HasSubstr;

constexpr KeyCombination CTRL_ALT_S{true, true, false, 's'};
constexpr KeyCombination CTRL_ALT_M{true, true, false, 'm'};

// Fills in the scan code that the current keyboard layout gives for the virtual key, so the event
// carries both codes as a real key press does.
INPUT key(WORD virtual_key, bool down) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = virtual_key;
    input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(virtual_key, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
    return input;
}

// The keyboard events of pressing {modifiers} and {letter}, the letter held for {presses} key-downs as
// auto-repeat sends them, then everything let go again.
std::vector<INPUT> chord(std::initializer_list<WORD> modifiers, WORD letter, int presses = 1) {
    // For example, Ctrl and Alt with 'S' and four presses give 2 + 4 + 1 + 2 = 9 events, with a
    // single key-up for the letter.
    std::vector<INPUT> inputs;
    for (const WORD modifier : modifiers)
        inputs.push_back(key(modifier, true));
    for (int i = 0; i < presses; ++i)
        inputs.push_back(key(letter, true));
    inputs.push_back(key(letter, false));
    // Modifiers are released in reverse order, after the letter, so none stays down to change the
    // next chord.
    for (auto it = std::rbegin(modifiers); it != std::rend(modifiers); ++it)
        inputs.push_back(key(*it, false));
    return inputs;
}

void send(std::vector<INPUT> inputs) {
    // One call inserts the whole chord, so no other input can land between its events. A smaller
    // return value means that some events were not inserted.
    ASSERT_EQ(SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)), inputs.size());
}

TEST(Win32GlobalHotkeys, FiresOncePerPressAndOnlyForItsOwnCombination) {
    const auto hotkeys = make_win32_global_hotkeys();
    int fired = 0, marker = 0;
    hotkeys->add_hotkey(CTRL_ALT_S, [&] { ++fired; });
    hotkeys->add_hotkey(CTRL_ALT_M, [&] { ++marker; });

    // Neither chord may fire: the first lacks Alt, the second adds Shift.
    send(chord({VK_CONTROL}, 'S'));
    send(chord({VK_CONTROL, VK_MENU, VK_SHIFT}, 'S'));
    // Held long enough to repeat: one press all the same.
    send(chord({VK_CONTROL, VK_MENU}, 'S', 4));
    // Input is handled in order: once the marker has fired, everything sent before it has been seen.
    send(chord({VK_CONTROL, VK_MENU}, 'M'));
    ASSERT_TRUE(test::wait_for([&] { return marker == 1; }));
    EXPECT_EQ(fired, 1);

    send(chord({VK_CONTROL, VK_MENU}, 'S'));
    send(chord({VK_CONTROL, VK_MENU}, 'M'));
    ASSERT_TRUE(test::wait_for([&] { return marker == 2; }));
    EXPECT_EQ(fired, 2);
}

TEST(Win32GlobalHotkeys, ARemovedHotkeyNoLongerFiresAndIsFreeAgain) {
    const auto first = make_win32_global_hotkeys();
    int fired = 0;
    first->add_hotkey(CTRL_ALT_S, [&] { ++fired; });
    first->remove_all_hotkeys();

    // The first object is still alive, so this registration succeeds only because
    // remove_all_hotkeys gave the combination back.
    const auto second = make_win32_global_hotkeys();
    int marker = 0;
    second->add_hotkey(CTRL_ALT_S, [&] { ++marker; });
    send(chord({VK_CONTROL, VK_MENU}, 'S'));
    ASSERT_TRUE(test::wait_for([&] { return marker == 1; }));
    EXPECT_EQ(fired, 0);
}

TEST(Win32GlobalHotkeys, ACombinationTakenElsewhereCannotBeRegistered) {
    const auto mine = make_win32_global_hotkeys();
    mine->add_hotkey(CTRL_ALT_M, [] {});
    const auto again = make_win32_global_hotkeys();
    // A combination is refused even when its holder is another object in the same process.
    EXPECT_THROW(again->add_hotkey(CTRL_ALT_M, [] {}), HotkeyError);

    test::TargetProcess other({L"hotkey", L"x"});
    // The helper must have reported in before the next registration, or this process could take
    // Ctrl+Alt+X first.
    ASSERT_EQ(other.read_line(), "ready");
    try {
        mine->add_hotkey({true, true, false, 'x'}, [] {});
        FAIL() << "no HotkeyError";
    } catch (const HotkeyError& error) {
        EXPECT_THAT(error.what(), HasSubstr("Ctrl+Alt+X is already taken by another program"));
    }
    // What was registered before the refusal stays registered.
    EXPECT_THROW(again->add_hotkey(CTRL_ALT_M, [] {}), HotkeyError);
}

} // namespace
} // namespace ozmi
