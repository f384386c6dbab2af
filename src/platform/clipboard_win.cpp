#include "platform/clipboard.h"

#include "base/win32_text.h"

#include <windows.h>

#include <array>

namespace ozmi {

namespace {

// Ctrl+C in these stops the program running in them instead of copying: the classic console's window and
// Windows Terminal's.
constexpr std::array<const wchar_t*, 2> TERMINAL_CLASSES = {L"ConsoleWindowClass", L"CASCADIA_HOSTING_WINDOW_CLASS"};

// The text still travels through PowerShell; the system itself tells whether anything was copied and what has
// the focus.
class WindowsClipboard : public Clipboard {
public:
    explicit WindowsClipboard(ToolRunner& runner) : tool_(make_powershell_clipboard(runner)) {}

    std::string get_text() override { return tool_->get_text(); }
    void set_text(const std::string& text) override { tool_->set_text(text); }

    // Zero means the process may not see the clipboard's number at all; the text is compared then.
    std::optional<std::uint64_t> change_count() override {
        const DWORD number = GetClipboardSequenceNumber();
        return number != 0 ? std::optional<std::uint64_t>(number) : std::nullopt;
    }

    std::optional<std::string> focused_terminal() override {
        const HWND window = GetForegroundWindow();
        if (!window)
            return std::nullopt;
        std::array<wchar_t, 256> name{};
        const int length = GetClassNameW(window, name.data(), static_cast<int>(name.size()));
        if (length <= 0)
            return std::nullopt;
        const std::wstring_view class_name(name.data(), static_cast<std::size_t>(length));
        for (const wchar_t* terminal : TERMINAL_CLASSES)
            if (class_name == terminal)
                return win32::narrow(class_name);
        return std::nullopt;
    }

private:
    std::unique_ptr<Clipboard> tool_;
};

} // namespace

// Windows has no clipboard tool of its own that reads as well as writes Unicode text; PowerShell does both.
std::unique_ptr<Clipboard> make_windows_clipboard(ToolRunner& runner) {
    return std::make_unique<WindowsClipboard>(runner);
}

} // namespace ozmi
