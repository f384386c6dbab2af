#include "platform/clipboard.h"
#include "target_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace ozmi {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using test::ScopedVariable;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string HOSTILE = "\"quoted\" 'single' `whoami` $(Remove-Item C:\\) $env:PATH; exit 1 | & ünï 😀 漢字\r\n";

TEST(PowershellClipboard, WithoutPowershellTheClipboardCannotBeReached) {
    test::TempFolder empty;
    const ScopedVariable path(L"PATH", empty.path().wstring());
    const auto clipboard = make_platform_clipboard(system_tool_runner());
    try {
        clipboard->get_text();
        FAIL() << "no ClipboardError";
    } catch (const ClipboardError& error) {
        // The speak command reports this text as "Error executing command 'speak_selection': {e}".
        EXPECT_THAT(error.what(), HasSubstr("cannot start powershell: powershell: "));
        EXPECT_THAT(error.what(), HasSubstr("(error 2)"));
    }
    EXPECT_THROW(clipboard->set_text("x"), ClipboardError);
}

TEST(PowershellClipboard, TheTextTravelsOnStandardInputAndComesBackUnchanged) {
    test::TempFolder store;
    const std::filesystem::path clipboard_file = store.path() / L"clipboard";
    const ScopedVariable fake(L"OZMI_FAKE_CLIPBOARD", clipboard_file.wstring());
    const ScopedVariable path(L"PATH", test::target_copy(L"powershell.exe").parent_path().wstring());
    const auto clipboard = make_platform_clipboard(system_tool_runner());

    clipboard->set_text(HOSTILE);
    EXPECT_EQ(read_file(clipboard_file), HOSTILE);
    const std::string command_line = read_file(clipboard_file.wstring() + L".args");
    EXPECT_THAT(command_line, HasSubstr("-NoProfile\n-Command\n"));
    EXPECT_THAT(command_line, HasSubstr("Set-Clipboard -Value $text"));
    EXPECT_THAT(command_line, Not(HasSubstr("whoami")));

    // Exactly the text, without the line end PowerShell's own output would add: a restore puts back what was there.
    EXPECT_EQ(clipboard->get_text(), HOSTILE);
    for (const std::string& text : {std::string("no line end"), std::string("two line ends\r\n\r\n"), std::string()}) {
        clipboard->set_text(text);
        clipboard->set_text(clipboard->get_text());
        EXPECT_EQ(clipboard->get_text(), text);
        EXPECT_EQ(read_file(clipboard_file), text);
    }
}

// Wine's powershell.exe is a stand-in that starts, prints nothing and exits 0 whatever it is asked. Only the
// output tells that it did nothing: the selection reads as empty, so the speak command says "Command: No selected
// text to speak" rather than reading anything aloud.
TEST(PowershellClipboard, WinesStandInGivesAnEmptySelection) {
    const auto clipboard = make_platform_clipboard(system_tool_runner());
    ASSERT_TRUE(system_tool_runner().is_installed("powershell"));
    EXPECT_NO_THROW(clipboard->set_text("selected words"));
    EXPECT_EQ(clipboard->get_text(), "");
}

} // namespace
} // namespace ozmi
