// The clipboard in a Wayland session, through wl-clipboard's tools.

#include "platform/clipboard.h"

namespace ozmi {

namespace {

// wl-paste adds a line end unless told not to, and would pick an image over text unless asked for text: the text
// read back for a restore must be exactly what was there.
const std::vector<std::string> PASTE_TEXT = {"--no-newline", "--type", "text"};

class WlClipboard : public Clipboard {
public:
    explicit WlClipboard(ToolRunner& runner) : runner_(runner) {}

    // wl-paste fails when the clipboard holds nothing, or nothing that is text.
    std::string get_text() override {
        const ToolResult result = run_clipboard_tool(runner_, {"wl-paste", PASTE_TEXT, {}, {}});
        return result.exit_code == 0 ? result.out : std::string();
    }

    // wl-copy stays behind in the background to serve the clipboard, with its standard streams closed; an empty
    // text is put there as an empty text, as the user's own empty clipboard would be restored.
    void set_text(const std::string& text) override {
        run_clipboard_tool(runner_, {"wl-copy", {"--type", "text/plain;charset=utf-8"}, {}, text});
    }

    std::optional<std::string> get_primary_selection() override {
        std::vector<std::string> args = PASTE_TEXT;
        args.insert(args.begin(), "--primary");
        const ToolResult result = run_clipboard_tool(runner_, {"wl-paste", args, {}, {}});
        return result.exit_code == 0 ? result.out : std::string();
    }

private:
    ToolRunner& runner_;
};

} // namespace

std::unique_ptr<Clipboard> make_wl_clipboard(ToolRunner& runner) {
    return std::make_unique<WlClipboard>(runner);
}

} // namespace ozmi
