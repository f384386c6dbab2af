// xclip against the test session's X server, with a selection owner that takes the clipboard and never answers,
// and the session's clipboard, which reads PRIMARY only from the program the user is in.

#include "platform/clipboard.h"
#include "platform/x11_targets.h"
#include "support/xcb_atom.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <xcb/xcb.h>

namespace ozmi {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A window of this test's own X connection that owns {selection} and never answers a request for its text.
class SilentOwner {
public:
    explicit SilentOwner(const char* selection) : connection_(xcb_connect(nullptr, nullptr), &xcb_disconnect) {
        EXPECT_EQ(xcb_connection_has_error(connection_.get()), 0);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_.get())).data;
        const xcb_window_t window = xcb_generate_id(connection_.get());
        xcb_create_window(connection_.get(), XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, 0, nullptr);
        const xcb_atom_t atom = test::intern_atom(connection_.get(), selection);
        xcb_set_selection_owner(connection_.get(), window, atom, XCB_CURRENT_TIME);
        xcb_flush(connection_.get());
        std::free(xcb_get_selection_owner_reply(connection_.get(), xcb_get_selection_owner(connection_.get(), atom),
                                                nullptr));
    }

private:
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection_;
};

TEST(XclipClipboard, ASelectionOwnerThatNeverAnswersCostsFiveSecondsNotForever) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs inside scripts/xsession";
    const auto clipboard = make_xclip_clipboard(system_tool_runner());
    clipboard->set_text("before the hang");
    ASSERT_EQ(clipboard->get_text(), "before the hang");

    // An owner that never reads its events: every request for the text goes unanswered.
    const SilentOwner owner("CLIPBOARD");

    try {
        clipboard->get_text();
        FAIL() << "the read came back from an owner that never answers";
    } catch (const ClipboardError& error) {
        EXPECT_THAT(error.what(), HasSubstr("xclip did not answer within 5 s"));
    }
}

// PRIMARY as any program reads it, whoever owns it.
std::string primary_as_xclip_reads_it() {
    return test::tool({"xclip", "-o", "-selection", "primary"}).out;
}

// Who owns PRIMARY when "read this" is said, and which window has the focus then.
enum class Owner { focused_field, field_while_xterm_focused, xclip_elsewhere, silent_elsewhere, nobody };

struct OwnerCase {
    const char* name;
    Owner owner;
    std::string read; // what the session's clipboard gives

    friend void PrintTo(const OwnerCase& owner_case, std::ostream* out) { *out << owner_case.name; }
};

class PrimaryOwner : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(PrimaryOwner, IsReadOnlyFromTheProgramThatHasTheFocus) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs inside scripts/xsession";
    const test::TempDir temp;
    test::QtTarget field(temp.path());
    test::XtermTarget xterm(temp.path());
    const std::string words = "the field's own words";
    field.focus();
    // Keys sent before the field has taken the focus are lost: type until they arrive.
    ASSERT_TRUE(test::wait_until(
        [&] {
            test::tool({"xdotool", "key", "ctrl+a", "BackSpace"});
            test::tool({"xdotool", "type", "--", words});
            return test::wait_until([&] { return field.text() == words; }, 1s);
        },
        30s))
        << field.text();
    // Selecting all makes the field's program the owner of PRIMARY.
    test::tool({"xdotool", "key", "ctrl+a"});
    ASSERT_TRUE(test::wait_until([&] { return primary_as_xclip_reads_it() == words; })) << primary_as_xclip_reads_it();

    std::unique_ptr<SilentOwner> silent;
    switch (GetParam().owner) {
    case Owner::focused_field:
        break;
    case Owner::field_while_xterm_focused:
        xterm.focus();
        break;
    case Owner::xclip_elsewhere:
        // A password selected in some other program, minutes ago: xclip stays behind to serve it.
        ASSERT_TRUE(system_tool_runner().run({"xclip", {"-i", "-selection", "primary"}, {}, "pass-Zr4Lq9"}).started);
        ASSERT_TRUE(test::wait_until([&] { return primary_as_xclip_reads_it() == "pass-Zr4Lq9"; }));
        break;
    case Owner::silent_elsewhere:
        silent = std::make_unique<SilentOwner>("PRIMARY");
        break;
    case Owner::nobody:
        // An owner that serves one request and leaves.
        ASSERT_TRUE(system_tool_runner().run({"xclip", {"-i", "-selection", "primary", "-loops", "1"}, {}, ""})
                        .started);
        primary_as_xclip_reads_it();
        ASSERT_TRUE(test::wait_until([] { return test::tool({"xclip", "-o", "-selection", "primary"}).exit_code; }));
        break;
    }
    const auto clipboard = make_x11_clipboard(system_tool_runner());
    // A silent owner elsewhere is not even asked, so the read neither waits for it nor fails.
    EXPECT_EQ(clipboard->get_primary_selection(), GetParam().read);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrimaryOwner,
    ::testing::Values(OwnerCase{"FocusedField", Owner::focused_field, "the field's own words"},
                      OwnerCase{"FieldWhileAnotherWindowHasTheFocus", Owner::field_while_xterm_focused, ""},
                      OwnerCase{"XclipElsewhere", Owner::xclip_elsewhere, ""},
                      OwnerCase{"SilentOwnerElsewhere", Owner::silent_elsewhere, ""},
                      OwnerCase{"Nobody", Owner::nobody, ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
} // namespace ozmi
