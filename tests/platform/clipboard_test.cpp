#include "canned_tools.h"
#include "platform/clipboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ozmi {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string HOSTILE = "\"quoted\" 'single' `whoami` $(touch /tmp/ozmi-pwned) $env:PATH; exit 1 | & ünï 😀\r\n";

struct Tool {
    const char* name;
    std::unique_ptr<Clipboard> (*make)(ToolRunner&);
    std::string program;
    std::vector<std::string> read_args;
    // The program that writes, where it is not the one that reads.
    std::string writer = {};

    std::string write_program() const { return writer.empty() ? program : writer; }
};

class ClipboardTool : public ::testing::TestWithParam<Tool> {};

TEST_P(ClipboardTool, WritesTheTextOnStandardInputOnly) {
    test::CannedToolRunner runner;
    const auto clipboard = GetParam().make(runner);
    runner.answer_any("", 0);
    // Every write has the same command line, whatever the text: it never becomes an argument.
    std::vector<std::string> command_lines;
    for (const std::string& text : {std::string("plain"), HOSTILE, std::string()}) {
        const std::size_t before = runner.requests().size();
        clipboard->set_text(text);
        const auto requests = runner.requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().input, text);
        for (const auto& arg : requests.back().args)
            EXPECT_THAT(arg, Not(HasSubstr("whoami")));
        command_lines.push_back(test::CannedToolRunner::command_line(requests.back()));
    }
    EXPECT_EQ(command_lines[0], command_lines[1]);
    EXPECT_EQ(command_lines[1], command_lines[2]);
    EXPECT_EQ(command_lines[0].rfind(GetParam().write_program() + " ", 0), 0u);
}

TEST_P(ClipboardTool, ReadsTheOutputUnchangedOrNothingOnFailure) {
    test::CannedToolRunner runner;
    const auto clipboard = GetParam().make(runner);
    std::string read_line = GetParam().program;
    for (const auto& arg : GetParam().read_args)
        read_line += " " + arg;
    runner.answer(read_line, HOSTILE, 0);
    EXPECT_EQ(clipboard->get_text(), HOSTILE);
    runner.answer(read_line, "stale", 1);
    EXPECT_EQ(clipboard->get_text(), "");
}

TEST_P(ClipboardTool, AToolThatCannotStartIsAFailure) {
    test::CannedToolRunner runner;
    const auto clipboard = GetParam().make(runner);
    EXPECT_THROW(clipboard->get_text(), ClipboardError);
    EXPECT_THROW(clipboard->set_text("x"), ClipboardError);
    try {
        clipboard->get_text();
    } catch (const ClipboardError& error) {
        EXPECT_THAT(error.what(), HasSubstr(GetParam().program));
    }
}

TEST_P(ClipboardTool, AToolThatDoesNotAnswerInFiveSecondsIsAFailureNotAnEmptyClipboard) {
    test::CannedToolRunner answering;
    answering.answer_any("", 0);
    GetParam().make(answering)->set_text("x");
    GetParam().make(answering)->get_text();
    ASSERT_EQ(answering.requests().size(), 2u);

    ToolResult hung;
    hung.started = true;
    hung.timed_out = true;
    test::CannedToolRunner hanging;
    for (const ToolRequest& request : answering.requests()) {
        EXPECT_EQ(request.time_limit, std::chrono::seconds(5));
        hanging.answer(test::CannedToolRunner::command_line(request), hung);
    }
    const auto clipboard = GetParam().make(hanging);
    EXPECT_THROW(clipboard->set_text("x"), ClipboardError);
    // A read taken for an empty clipboard would have the speak command restore nothing over the user's text.
    try {
        clipboard->get_text();
        FAIL() << "no ClipboardError";
    } catch (const ClipboardError& error) {
        EXPECT_THAT(error.what(), HasSubstr(GetParam().program + " did not answer within 5 s"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tools, ClipboardTool,
    ::testing::Values(Tool{"xclip", &make_xclip_clipboard, "xclip", {"-selection", "clipboard", "-o"}},
                      Tool{"wl_clipboard",
                           &make_wl_clipboard,
                           "wl-paste",
                           {"--no-newline", "--type", "text"},
                           "wl-copy"},
                      Tool{"powershell",
                           &make_powershell_clipboard,
                           "powershell",
                           {"-NoProfile", "-Command",
                            "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; "
                            "[Console]::Out.Write([string](Get-Clipboard -Raw))"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ClipboardBackendChoice, WlClipboardInEveryWaylandSessionAndXclipElsewhere) {
    using enum ClipboardBackend;
    const struct {
        const char* session;
        DesktopSession desktop;
        ClipboardBackend chosen;
    } cases[] = {
        {"X11", {false, true}, xclip},
        // XWayland's xclip would reach only the X11 windows.
        {"Wayland with XWayland", {true, true}, wl_clipboard},
        {"Wayland without XWayland", {true, false}, wl_clipboard},
        // xclip says itself that there is no display.
        {"no desktop", {false, false}, xclip},
    };
    for (const auto& [session, desktop, chosen] : cases)
        EXPECT_EQ(choose_clipboard_backend(desktop), chosen) << session;
}

} // namespace
} // namespace ozmi
