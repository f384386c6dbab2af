#include "platform/clipboard.h"

namespace ozmi {

namespace {

using namespace std::chrono_literals;

// A selection owner that never answers would otherwise hold the speak command, and with it every later utterance
// and quitting, for ever.
constexpr auto CLIPBOARD_TIME_LIMIT = 5s;

} // namespace

ToolResult run_clipboard_tool(ToolRunner& runner, ToolRequest request) {
    request.time_limit = CLIPBOARD_TIME_LIMIT;
    ToolResult result = runner.run(request);
    if (!result.started)
        throw ClipboardError("cannot start " + request.program + ": " + result.start_error);
    // Not an empty clipboard: taking it for one would restore an empty text over the user's own.
    if (result.timed_out)
        throw ClipboardError(request.program + " did not answer within " +
                             std::to_string(CLIPBOARD_TIME_LIMIT.count()) + " s");
    return result;
}

namespace {

class XclipClipboard : public Clipboard {
public:
    explicit XclipClipboard(ToolRunner& runner) : runner_(runner) {}

    std::string get_text() override {
        const ToolResult result = run_clipboard_tool(runner_, {"xclip", {"-selection", "clipboard", "-o"}, {}, {}});
        return result.exit_code == 0 ? result.out : std::string();
    }

    void set_text(const std::string& text) override {
        // xclip stays behind in the background to serve the selection; the runner waits only for the parent.
        run_clipboard_tool(runner_, {"xclip", {"-selection", "clipboard", "-i"}, {}, text});
    }

    // xclip fails when no application owns PRIMARY: nothing is selected.
    std::optional<std::string> get_primary_selection() override {
        const ToolResult result = run_clipboard_tool(runner_, {"xclip", {"-o", "-selection", "primary"}, {}, {}});
        return result.exit_code == 0 ? result.out : std::string();
    }

private:
    ToolRunner& runner_;
};

// PowerShell writes and reads the console in the system's code page unless told otherwise; UTF-8 both ways keeps
// every character intact. The text is written as it is: left to PowerShell's own output, it would gain a line end,
// and a restore would then add one more to the user's clipboard every time. The cast makes a clipboard without
// text (null) an empty string, which picks one overload of Write unambiguously.
constexpr const char* POWERSHELL_READ =
    "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; [Console]::Out.Write([string](Get-Clipboard -Raw))";
// The text is read from standard input into a variable: it is data and never parsed as script. Set-Clipboard
// refuses an empty value in Windows PowerShell, so an empty text clears the clipboard instead.
constexpr const char* POWERSHELL_WRITE =
    "[Console]::InputEncoding = [System.Text.Encoding]::UTF8; $text = [Console]::In.ReadToEnd(); "
    "if ($text.Length -eq 0) { Add-Type -AssemblyName System.Windows.Forms; "
    "[System.Windows.Forms.Clipboard]::Clear() } else { Set-Clipboard -Value $text }";

class PowershellClipboard : public Clipboard {
public:
    explicit PowershellClipboard(ToolRunner& runner) : runner_(runner) {}

    std::string get_text() override {
        const ToolResult result =
            run_clipboard_tool(runner_, {"powershell", {"-NoProfile", "-Command", POWERSHELL_READ}, {}, {}});
        return result.exit_code == 0 ? result.out : std::string();
    }

    void set_text(const std::string& text) override {
        run_clipboard_tool(runner_, {"powershell", {"-NoProfile", "-Command", POWERSHELL_WRITE}, {}, text});
    }

private:
    ToolRunner& runner_;
};

} // namespace

std::unique_ptr<Clipboard> make_xclip_clipboard(ToolRunner& runner) {
    return std::make_unique<XclipClipboard>(runner);
}

std::unique_ptr<Clipboard> make_powershell_clipboard(ToolRunner& runner) {
    return std::make_unique<PowershellClipboard>(runner);
}

ClipboardBackend choose_clipboard_backend(const DesktopSession& session) {
    return session.wayland ? ClipboardBackend::wl_clipboard : ClipboardBackend::xclip;
}

} // namespace ozmi
