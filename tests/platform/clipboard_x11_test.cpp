// xclip against the test session's X server, with a selection owner that takes the clipboard and never answers.

#include "platform/clipboard.h"
#include "support/xcb_atom.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <xcb/xcb.h>

namespace ozmi {
namespace {

using ::testing::HasSubstr;

TEST(XclipClipboard, ASelectionOwnerThatNeverAnswersCostsFiveSecondsNotForever) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs inside scripts/xsession";
    const auto clipboard = make_xclip_clipboard(system_tool_runner());
    clipboard->set_text("before the hang");
    ASSERT_EQ(clipboard->get_text(), "before the hang");

    // An owner that never reads its events: every request for the text goes unanswered.
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> owner(xcb_connect(nullptr, nullptr),
                                                                             &xcb_disconnect);
    ASSERT_EQ(xcb_connection_has_error(owner.get()), 0);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(owner.get())).data;
    const xcb_window_t window = xcb_generate_id(owner.get());
    xcb_create_window(owner.get(), XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, 0, nullptr);
    const xcb_atom_t selection = test::intern_atom(owner.get(), "CLIPBOARD");
    xcb_set_selection_owner(owner.get(), window, selection, XCB_CURRENT_TIME);
    xcb_flush(owner.get());
    std::free(xcb_get_selection_owner_reply(owner.get(), xcb_get_selection_owner(owner.get(), selection), nullptr));

    try {
        clipboard->get_text();
        FAIL() << "the read came back from an owner that never answers";
    } catch (const ClipboardError& error) {
        EXPECT_THAT(error.what(), HasSubstr("xclip did not answer within 5 s"));
    }
}

} // namespace
} // namespace ozmi
