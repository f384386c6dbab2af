#pragma once

#include "platform/external_tool.h"
#include "base/os.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace ozmi {

// The clipboard tool could not be started, or did not answer within its time limit of 5 s.
class ClipboardError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The desktop's clipboard, reached through an external tool. The text written always travels to the tool as data
// on its standard input, so no character of it is ever interpreted.
class Clipboard {
public:
    virtual ~Clipboard() = default;

    // The clipboard's text, exactly; empty when the tool reports a failure (an empty clipboard, for one). Throws
    // ClipboardError when the tool cannot be started or does not answer in time.
    virtual std::string get_text() = 0;

    // Puts {text} on the clipboard. The tool's exit status is not examined. Throws ClipboardError when the tool
    // cannot be started or does not answer in time.
    virtual void set_text(const std::string& text) = 0;

    // What the user has selected, where the desktop keeps the selection apart from the clipboard (X11's PRIMARY),
    // read without pressing a key; empty when nothing is selected. Nothing where the platform keeps no such
    // selection, and only a copy chord reaches it. Throws ClipboardError as get_text does.
    virtual std::optional<std::string> get_primary_selection() { return std::nullopt; }

    // A number that changes whenever anything is put on the clipboard, even the text already there. Nothing where
    // the platform keeps none; the clipboard's text is then compared instead.
    virtual std::optional<std::uint64_t> change_count() { return std::nullopt; }

    // The window class of the focused window when it is a console or terminal, where a copy chord's Ctrl+C would
    // interrupt the running program; nothing otherwise.
    virtual std::optional<std::string> focused_terminal() { return std::nullopt; }
};

// Runs the clipboard tool {request} under the clipboard's time limit of 5 s. Throws ClipboardError when it cannot
// be started or runs out of time.
ToolResult run_clipboard_tool(ToolRunner& runner, ToolRequest request);

// xclip on the CLIPBOARD selection; the user's selection from PRIMARY.
std::unique_ptr<Clipboard> make_xclip_clipboard(ToolRunner& runner);

// xclip as above, in an X11 session: PRIMARY is read only while the program whose window has the keyboard focus
// owns it, and is empty otherwise. Throws ClipboardError from get_primary_selection when the X server cannot be
// reached or does not say within 5 s who owns it. Built on Linux only.
std::unique_ptr<Clipboard> make_x11_clipboard(ToolRunner& runner);

// wl-paste and wl-copy (wl-clipboard) in a Wayland session, text exactly as it is both ways; the user's
// selection from the primary selection.
std::unique_ptr<Clipboard> make_wl_clipboard(ToolRunner& runner);

// PowerShell's Get-Clipboard and Set-Clipboard, with UTF-8 both ways and without the line end PowerShell adds to
// what it prints.
std::unique_ptr<Clipboard> make_powershell_clipboard(ToolRunner& runner);

// The Windows clipboard: PowerShell, with the window class of a focused console for the copy chord. Built on
// Windows only.
std::unique_ptr<Clipboard> make_windows_clipboard(ToolRunner& runner);

// Which tool reaches the clipboard in a Linux session. XWayland would serve xclip too, but only while an X11 window
// is focused; wl-clipboard reaches every window of a Wayland session.
enum class ClipboardBackend { wl_clipboard, xclip };
ClipboardBackend choose_clipboard_backend(const DesktopSession& session);

} // namespace ozmi
