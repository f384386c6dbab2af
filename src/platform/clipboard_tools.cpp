#include "platform/clipboard.h"

namespace ozmi {

namespace {

ToolResult run_or_throw(ToolRunner& runner, const ToolRequest& request) {
    ToolResult result = runner.run(request);
    if (!result.started)
        throw ClipboardError("cannot start " + request.program + ": " + result.start_error);
    return result;
}

class XclipClipboard : public Clipboard {
public:
    explicit XclipClipboard(ToolRunner& runner) : runner_(runner) {}

    std::string get_text() override {
        const ToolResult result = run_or_throw(runner_, {"xclip", {"-selection", "clipboard", "-o"}, {}, {}});
        return result.exit_code == 0 ? result.out : std::string();
    }

    void set_text(const std::string& text) override {
        // xclip stays behind in the background to serve the selection; the runner waits only for the parent.
        run_or_throw(runner_, {"xclip", {"-selection", "clipboard", "-i"}, {}, text});
    }

private:
    ToolRunner& runner_;
};

// PowerShell writes and reads the console in the system's code page unless told otherwise; UTF-8 both ways keeps
// every character intact.
constexpr const char* POWERSHELL_READ = "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; Get-Clipboard -Raw";
// The text is read from standard input into a variable: it is data and never parsed as script.
constexpr const char* POWERSHELL_WRITE = "[Console]::InputEncoding = [System.Text.Encoding]::UTF8; "
                                         "$text = [Console]::In.ReadToEnd(); Set-Clipboard -Value $text";

class PowershellClipboard : public Clipboard {
public:
    explicit PowershellClipboard(ToolRunner& runner) : runner_(runner) {}

    std::string get_text() override {
        const ToolResult result =
            run_or_throw(runner_, {"powershell", {"-NoProfile", "-Command", POWERSHELL_READ}, {}, {}});
        return result.exit_code == 0 ? result.out : std::string();
    }

    void set_text(const std::string& text) override {
        run_or_throw(runner_, {"powershell", {"-NoProfile", "-Command", POWERSHELL_WRITE}, {}, text});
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

} // namespace ozmi
