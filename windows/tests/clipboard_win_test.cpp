#include "dictation/selection_copy.h"
#include "platform/clipboard.h"
#include "base/win32_text.h"
#include "target_process.h"

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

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
    const auto clipboard = make_windows_clipboard(system_tool_runner());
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
    const auto clipboard = make_windows_clipboard(system_tool_runner());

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
    const auto clipboard = make_windows_clipboard(system_tool_runner());
    ASSERT_TRUE(system_tool_runner().is_installed("powershell"));
    EXPECT_NO_THROW(clipboard->set_text("selected words"));
    EXPECT_EQ(clipboard->get_text(), "");
}

} // namespace
} // namespace ozmi

namespace ozmi {
namespace {

// A chord that does what {on_chord} does, as the focused application's answer to Ctrl+C.
class ChordDouble : public InputSynthesizer {
public:
    explicit ChordDouble(std::function<void()> on_chord) : on_chord_(std::move(on_chord)) {}
    void press_key(std::string_view) override {}
    void key_combination(const std::vector<std::string>& keys) override {
        ++chords;
        EXPECT_EQ(keys, (std::vector<std::string>{"ctrl", "c"}));
        on_chord_();
    }
    void type_typeable_text(std::u32string_view) override {}
    void scroll_wheel(int) override {}
    std::vector<std::string> held_modifiers() override { return {}; }
    int chords = 0;

private:
    std::function<void()> on_chord_;
};

// Puts {text} on the system's clipboard, which renumbers it.
void copy_to_system_clipboard(const std::wstring& text) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    const HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
    std::memcpy(GlobalLock(memory), text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    GlobalUnlock(memory);
    SetClipboardData(CF_UNICODETEXT, memory);
    CloseClipboard();
}

// The text goes through the stand-in PowerShell's file; whether the chord copied anything, only the system's
// clipboard sequence number tells.
TEST(CopyChord, OnlyAChordThatRenumbersTheClipboardGivesText) {
    const std::string secret = "pasted password";
    const struct {
        const char* name;
        std::optional<std::string> copied; // what the chord puts on the clipboard; nothing: the chord copies nothing
        std::string expected;
    } cases[] = {
        {"nothing selected", std::nullopt, ""},
        {"a selection", std::string("  selected words \r\n"), "selected words"},
        {"the clipboard's own text selected", secret, secret},
    };
    test::TempFolder store;
    const std::filesystem::path clipboard_file = store.path() / L"clipboard";
    const ScopedVariable fake(L"OZMI_FAKE_CLIPBOARD", clipboard_file.wstring());
    const ScopedVariable path(L"PATH", test::target_copy(L"powershell.exe").parent_path().wstring());
    const auto clipboard = make_windows_clipboard(system_tool_runner());
    ASSERT_TRUE(clipboard->change_count()) << "Windows numbers the clipboard's changes";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clipboard->set_text(secret);
        ChordDouble input([&] {
            if (!c.copied)
                return;
            copy_to_system_clipboard(win32::widen(*c.copied));
            std::ofstream(clipboard_file, std::ios::binary) << *c.copied;
        });
        std::vector<std::string> reports;
        const std::string text = copy_selection_with_chord(*clipboard, input, std::chrono::milliseconds(0),
                                                           [&](const std::string& r) { reports.push_back(r); });
        EXPECT_EQ(text, c.expected);
        EXPECT_EQ(input.chords, 1);
        EXPECT_TRUE(reports.empty());
        EXPECT_EQ(read_file(clipboard_file), secret) << "the earlier text is back, or was never replaced";
    }
}

LRESULT CALLBACK plain_window(HWND window, UINT message, WPARAM w, LPARAM l) {
    return DefWindowProcW(window, message, w, l);
}

// A window of the console's class in front: Ctrl+C would interrupt the program running in it.
TEST(CopyChord, NoChordGoesToAFocusedConsole) {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = plain_window;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"ConsoleWindowClass";
    ASSERT_NE(RegisterClassW(&window_class), 0);
    const HWND console = CreateWindowExW(0, L"ConsoleWindowClass", L"Ozmi console stand-in", WS_OVERLAPPEDWINDOW,
                                         100, 100, 300, 200, nullptr, nullptr, window_class.hInstance, nullptr);
    ASSERT_NE(console, nullptr);
    ShowWindow(console, SW_SHOW);
    SetForegroundWindow(console);
    ASSERT_EQ(GetForegroundWindow(), console);

    const auto clipboard = make_windows_clipboard(system_tool_runner());
    ChordDouble input([] {});
    std::vector<std::string> reports;
    EXPECT_EQ(copy_selection_with_chord(*clipboard, input, std::chrono::milliseconds(0),
                                        [&](const std::string& r) { reports.push_back(r); }),
              "");
    EXPECT_EQ(input.chords, 0);
    EXPECT_EQ(reports, (std::vector<std::string>{"Selection not copied: the focused window is a terminal "
                                                 "(ConsoleWindowClass), where Ctrl+C would interrupt the running "
                                                 "program"}));
    DestroyWindow(console);
    UnregisterClassW(L"ConsoleWindowClass", window_class.hInstance);
}

} // namespace
} // namespace ozmi
