// Real keystrokes through the compositor's virtual keyboard into real Wayland programs, inside
// scripts/waylandsession.

#include "dictation/selection_copy.h"
#include "platform/clipboard.h"
#include "platform/input_synthesizer_wayland.h"
#include "base/text.h"
#include "platform/wayland_targets.h"
#include "support/test_support.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>

namespace ozmi {
namespace {

using namespace std::chrono_literals;

const std::string HELLO = "Hello world.";
const std::string UNICODE_LINE = "Crème brûlée, Ærøskøbing — Ωμέγα, Привет, 日 😀 ½ ≠ ∞";

// More distinct characters than one keymap holds, in words of twenty, so that the keymap changes inside a word.
std::string beyond_one_keymap() {
    std::string text;
    const std::size_t count = wayland_keymap_capacity() + 60;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0 && i % 20 == 0)
            text += ' ';
        text += encode_utf8(static_cast<char32_t>(0x4E00 + i));
    }
    return text;
}

// Types {line} as the engine does: announced whole, then word by word with single spaces between.
void type_words(InputSynthesizer& input, const std::string& line) {
    input.prepare_text(decode_utf8(line));
    std::istringstream in(line);
    bool first = true;
    for (std::string word; in >> word; first = false) {
        if (!first)
            input.press_key("space");
        input.type_text(decode_utf8(word));
    }
}

struct TypingCase {
    const char* name;
    const char* target;
    std::string text;
};

class WaylandTyping : public ::testing::TestWithParam<TypingCase> {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("OZMI_TEST_WAYLAND"), nullptr) << "runs inside scripts/waylandsession";
        target_ = test::make_wayland_target(GetParam().target, temp_.path());
        target_->focus();
    }

    bool shows(const std::string& expected) {
        return test::wait_until([&] { return target_->text() == expected; }, 15s);
    }

    test::TempDir temp_;
    std::unique_ptr<test::WaylandTarget> target_;
};

// Each case starts with a virtual keyboard of its own, whose first keymap the compositor has never seen: the
// first character is the one a hasty client loses.
TEST_P(WaylandTyping, EveryCharacterArrivesFirstOneIncluded) {
    const auto input = make_wayland_input_synthesizer();
    type_words(*input, GetParam().text);
    EXPECT_TRUE(shows(GetParam().text)) << "got: " << target_->text();
}

const std::vector<TypingCase> TYPING_CASES = {
    {"AsciiIntoFoot", "foot", HELLO},
    {"AsciiIntoQt", "qt", HELLO},
    {"UnicodeIntoFoot", "foot", UNICODE_LINE},
    {"UnicodeIntoQt", "qt", UNICODE_LINE},
    {"BeyondOneKeymapIntoFoot", "foot", beyond_one_keymap()},
    {"BeyondOneKeymapIntoQt", "qt", beyond_one_keymap()},
};

INSTANTIATE_TEST_SUITE_P(Targets, WaylandTyping, ::testing::ValuesIn(TYPING_CASES),
                         [](const auto& row) { return std::string(row.param.name); });

class WaylandKeys : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("OZMI_TEST_WAYLAND"), nullptr) << "runs inside scripts/waylandsession";
        target_ = std::make_unique<test::FootTarget>(temp_.path());
        target_->focus();
    }

    test::TempDir temp_;
    std::unique_ptr<test::FootTarget> target_;
};

// The compositor is sent a keymap only when the text needs characters the one it holds lacks.
TEST_F(WaylandKeys, AKeymapIsKeptWhileItHoldsWhatTheTextNeeds) {
    const auto input = make_wayland_input_synthesizer();
    type_words(*input, "abc cab");
    EXPECT_EQ(input->keymap_uploads(), 1u);
    input->press_key("enter");
    type_words(*input, "cab bac");
    EXPECT_EQ(input->keymap_uploads(), 1u) << "the same letters again";
    input->press_key("enter");
    type_words(*input, "abcé");
    EXPECT_EQ(input->keymap_uploads(), 2u) << "a new letter";
    input->press_key("tab");
    EXPECT_TRUE(test::wait_until([&] { return target_->text() == "abc cab\ncab bac\nabcé\t"; }, 15s))
        << "got: " << target_->text();
}

TEST_F(WaylandKeys, UnknownKeysFailWithoutTyping) {
    const auto input = make_wayland_input_synthesizer();
    EXPECT_THROW(input->press_key("hyper"), InputError);
    EXPECT_THROW(input->key_combination({"ctrl", "nonsense"}), InputError);
    input->type_text(U"ok");
    EXPECT_TRUE(test::wait_until([&] { return target_->text() == "ok"; }, 15s)) << "got: " << target_->text();
}

// The wheel turns at the pointer through the compositor's virtual pointer, 120 units a notch either way.
TEST(WaylandWheel, TurnsUpAndDownAtThePointer) {
    ASSERT_NE(std::getenv("OZMI_TEST_WAYLAND"), nullptr) << "runs inside scripts/waylandsession";
    test::TempDir temp;
    test::QtWaylandTarget field(temp.path());
    field.focus();
    // The only window fills the output; the pointer goes to its middle.
    test::swaymsg({"seat", "-", "cursor", "set", "960", "540"});
    const auto input = make_wayland_input_synthesizer();
    input->scroll_wheel(240);
    EXPECT_TRUE(test::wait_until([&] { return field.wheel() == "240"; }, 15s)) << "got: " << field.wheel();
    input->scroll_wheel(-360);
    EXPECT_TRUE(test::wait_until([&] { return field.wheel() == "-120"; }, 15s)) << "got: " << field.wheel();
}

// The copy chord goes through the virtual keyboard, the clipboard through wl-clipboard, and the user's clipboard
// comes back exactly, line end and all.
TEST(WaylandClipboard, TheCopyChordReadsTheSelectionAndTheClipboardIsRestoredExactly) {
    ASSERT_NE(std::getenv("OZMI_TEST_WAYLAND"), nullptr) << "runs inside scripts/waylandsession";
    test::TempDir temp;
    test::QtWaylandTarget field(temp.path());
    field.focus();
    const auto clipboard = make_wl_clipboard(system_tool_runner());
    const std::string users = "the user's own\n" + UNICODE_LINE + "\n";
    clipboard->set_text(users);
    ASSERT_EQ(clipboard->get_text(), users);

    const auto input = make_wayland_input_synthesizer();
    type_words(*input, UNICODE_LINE);
    ASSERT_TRUE(test::wait_until([&] { return field.text() == UNICODE_LINE; }, 15s)) << "got: " << field.text();
    input->key_combination({"ctrl", "a"});
    EXPECT_TRUE(test::wait_until([&] { return clipboard->get_primary_selection() == UNICODE_LINE; }, 15s))
        << "select-all sets the primary selection";

    std::vector<std::string> reports;
    const std::string copied = copy_selection_with_chord(*clipboard, *input, std::chrono::milliseconds(2000),
                                                         [&](const std::string& line) { reports.push_back(line); });
    EXPECT_EQ(copied, UNICODE_LINE);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(clipboard->get_text(), users);
}

} // namespace
} // namespace ozmi
