#pragma once

// Real programs to type into under the test session's X server, found and focused with xdotool.

#include "support/cpu_load.h"
#include "support/test_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>

namespace ozmi::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a tool from /usr/bin to its end. (xdotool's "mousemove --sync" waits for ever when the pointer is already
// where it is sent, so the callers leave --sync out of it.)
inline test::ProcessResult tool(const std::vector<std::string>& args) {
    test::ProcessOptions options;
    options.args = std::vector(args.begin() + 1, args.end());
    options.timeout = 15s;
    return test::run_process("/usr/bin/" + args.front(), options);
}

inline std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The window titled {title}, once it shows. xdotool gives up on a search when a window vanishes under it, as
// windows of a starting program do, so the search is repeated.
inline std::string find_window(const std::string& title) {
    std::string window;
    wait_until(
        [&] {
            window = trimmed(tool({"xdotool", "search", "--name", title}).out);
            return !window.empty();
        },
        15s);
    return window;
}

// What the X server says about a window, for the waits before typing into it.
class WindowState {
public:
    WindowState() : connection_(xcb_connect(nullptr, nullptr)) {}
    ~WindowState() { xcb_disconnect(connection_); }
    WindowState(const WindowState&) = delete;
    WindowState& operator=(const WindowState&) = delete;

    // Whether the input focus is {window} or a window inside it: where the server sends the keys from now on.
    bool holds_focus(xcb_window_t window) {
        xcb_get_input_focus_reply_t* focus =
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
        if (focus == nullptr)
            return false;
        xcb_window_t at = focus->focus;
        std::free(focus);
        // None and PointerRoot are no window.
        while (at > 1) {
            if (at == window)
                return true;
            xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, at), nullptr);
            if (tree == nullptr)
                return false;
            at = tree->parent;
            std::free(tree);
        }
        return false;
    }

    // Whether {window} shows a dark block of at least 3 by 3 pixels on a picture that is mostly light. An xterm
    // with nothing written in it shows one only where it draws its cursor as the filled block of a window that
    // has the focus; a window hidden behind another, or not yet drawn, reads as dark all over.
    bool shows_dark_block_on_light(xcb_window_t window) {
        xcb_get_geometry_reply_t* geometry =
            xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
        if (geometry == nullptr)
            return false;
        const int width = geometry->width, height = geometry->height;
        std::free(geometry);
        // An unmapped window has no picture: the server refuses the request.
        xcb_get_image_reply_t* image = xcb_get_image_reply(
            connection_,
            xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height), ~0u),
            nullptr);
        if (image == nullptr)
            return false;
        const std::uint8_t* data = xcb_get_image_data(image);
        const int length = xcb_get_image_data_length(image);
        bool found = false;
        // The session's screen is 24-bit colour, four bytes a pixel, blue first.
        if (width > 2 && height > 2 && length == width * height * 4) {
            const auto dark = [&](int x, int y) {
                const std::uint8_t* pixel = data + 4 * (y * width + x);
                return pixel[0] + pixel[1] + pixel[2] < 3 * 128;
            };
            int dark_pixels = 0;
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    dark_pixels += dark(x, y) ? 1 : 0;
            for (int y = 1; y + 1 < height && !found && dark_pixels * 4 < width * height; ++y)
                for (int x = 1; x + 1 < width && !found; ++x) {
                    found = true;
                    for (int dy = -1; dy <= 1 && found; ++dy)
                        for (int dx = -1; dx <= 1 && found; ++dx)
                            found = dark(x + dx, y + dy);
                }
        }
        std::free(image);
        return found;
    }

private:
    xcb_connection_t* connection_;
};

// One typing target: a program with a window, made to hold the focus.
class Target {
public:
    virtual ~Target() = default;
    virtual std::string text() const = 0;
    virtual void focus() = 0;
    // Focuses the target and waits until the keys sent from then on reach it: false when it was not ready within
    // {timeout}. A busy machine can take over a second to map and draw a new window, and a window manager may
    // pass over an activation that came too early, so the activation is repeated until the server has moved the
    // focus. A target that cannot tell when it is ready only focuses.
    virtual bool focus_until_ready(std::chrono::milliseconds /*timeout*/ = std::chrono::seconds(30)) {
        focus();
        return true;
    }
};

// A target that is a program of its own, writing what it receives into {file_}, its window titled {title_}.
class WindowTarget : public Target {
public:
    void focus() override { tool({"xdotool", "windowactivate", "--sync", window_}); }
    bool focus_until_ready(std::chrono::milliseconds timeout = std::chrono::seconds(30)) override {
        if (window_.empty())
            return false;
        focus();
        const auto id = static_cast<xcb_window_t>(std::stoul(window_, nullptr, 0));
        return wait_until(
            [&] {
                if (!state_.holds_focus(id)) {
                    focus();
                    return false;
                }
                return takes_keys(id);
            },
            timeout);
    }

protected:
    WindowTarget(const fs::path& file, const std::string& kind)
        : file_(file), title_("ozmi-" + kind + "-" + std::to_string(getpid())) {}

    void start(const std::string& program, const test::ProcessOptions& options, const std::string& what) {
        child_ = std::make_unique<test::ChildProcess>(program, options);
        window_ = find_window(title_);
        EXPECT_FALSE(window_.empty()) << what << " never showed";
    }
    std::string file_text() const { return fs::exists(file_) ? test::read_file(file_) : std::string(); }
    // Whether the program itself has taken the focus that the server gave {window}; the focus alone by default.
    virtual bool takes_keys(xcb_window_t /*window*/) { return true; }

    fs::path file_;
    std::string title_;
    WindowState state_;

private:
    std::string window_;
    std::unique_ptr<test::ChildProcess> child_;
};

class XtermTarget : public WindowTarget {
public:
    // {name} tells the files and titles of several xterms apart.
    explicit XtermTarget(const fs::path& folder, const std::string& name = "xterm")
        : WindowTarget(folder / (name + ".txt"), name) {
        test::ProcessOptions options;
        options.args = {"-u8",
                        "-T",
                        title_,
                        "-geometry",
                        "80x10+100+100",
                        "-e",
                        "sh",
                        "-c",
                        "stty -icanon -echo; exec cat > '" + file_.string() + "'"};
        options.environment = {{"LC_ALL", "C.UTF-8"}};
        start("/usr/bin/xterm", options, "the xterm");
        EXPECT_TRUE(test::wait_until([&] { return fs::exists(file_); }));
    }
    std::string text() const override { return test::read_file(file_); }

    // Right after an earlier test, a fresh xterm at times lost the first keys sent to it, from any client, though
    // it had the focus. Types points through xdotool until one has arrived, and returns what arrived: the points
    // stay in front of whatever is typed next. Empty when none ever did.
    std::string wait_until_keys_arrive() {
        if (!wait_until(
                [&] {
                    tool({"xdotool", "type", "--", "."});
                    std::this_thread::sleep_for(300ms);
                    return !text().empty();
                },
                60s))
            return {};
        std::this_thread::sleep_for(300ms);
        return text();
    }

protected:
    // The server queues keys for a client in order, so once xterm has handled its focus, every key sent after
    // reaches its `cat`. Its screen shows when it has: echo is off, so nothing but the cursor is drawn, a hollow
    // box until xterm knows it has the focus and a filled block from then on. (A block left from an earlier focus
    // will do as well: that xterm is past its start, and the server's order still holds.)
    bool takes_keys(xcb_window_t window) override { return state_.shows_dark_block_on_light(window); }
};

class QtTarget : public WindowTarget {
public:
    explicit QtTarget(const fs::path& folder) : WindowTarget(folder / "qt.txt", "qt") {
        test::ProcessOptions options;
        options.args = {file_.string(), title_};
        options.environment = {{"QT_QPA_PLATFORM", "xcb"}};
        start(OZMI_QT_TEXT_FIELD, options, "the Qt field");
    }
    std::string text() const override { return file_text(); }
    std::string enters() const { return fs::exists(enter_file()) ? test::read_file(enter_file()) : std::string(); }
    std::string wheel() const { return fs::exists(wheel_file()) ? test::read_file(wheel_file()) : std::string("0"); }
    // The wheel turns whatever is under the pointer.
    void point_at() { tool({"xdotool", "mousemove", "600", "400"}); }

protected:
    // The field writes "in" once Qt has handled the focus the server gave its window: the keys behind that in
    // the program's queue go to the field.
    bool takes_keys(xcb_window_t /*window*/) override {
        return fs::exists(focus_file()) && test::read_file(focus_file()) == "in";
    }

private:
    fs::path enter_file() const { return fs::path(file_.string() + ".enter"); }
    fs::path wheel_file() const { return fs::path(file_.string() + ".wheel"); }
    fs::path focus_file() const { return fs::path(file_.string() + ".focus"); }
};

// A GTK text field: zenity's entry dialog, which writes the field's text and a line end once Enter is pressed.
class GtkTarget : public WindowTarget {
public:
    explicit GtkTarget(const fs::path& folder) : WindowTarget(folder / "gtk.txt", "gtk") {
        test::ProcessOptions options;
        options.args = {"-c", "exec zenity --entry --title '" + title_ + "' > '" + file_.string() + "'"};
        options.environment = {{"GDK_BACKEND", "x11"}, {"NO_AT_BRIDGE", "1"}};
        start("/bin/sh", options, "the GTK field");
    }
    std::string text() const override { return file_text(); }
};

// A browser's text area. The page writes the area's text, percent-encoded so that no line end or run of blanks
// is lost, into its title, which the browser gives its window.
class BrowserTarget : public Target {
public:
    explicit BrowserTarget(const fs::path& folder) : prefix_("ozmi-browser-" + std::to_string(getpid()) + ":") {
        const fs::path page = folder / "field.html";
        std::ofstream(page) << "<!doctype html><html><head><meta charset='utf-8'><title>" << prefix_
                            << "</title></head><body><textarea id='f' autofocus cols='80' rows='10'></textarea>"
                               "<script>const f = document.getElementById('f');"
                               "f.addEventListener('input', () => { document.title = '"
                            << prefix_ << "' + encodeURIComponent(f.value); });</script></body></html>";
        test::ProcessOptions options;
        options.args = {"--no-first-run", "--disable-background-networking", "--disable-component-update",
                        "--disable-sync", "--no-default-browser-check", "--disable-gpu",
                        "--user-data-dir=" + (folder / "browser-profile").string(), "--window-size=800,600"};
        // The browser's sandbox refuses to start as root.
        if (geteuid() == 0)
            options.args.push_back("--no-sandbox");
        options.args.push_back("file://" + page.string());
        options.timeout = 5min;
        child_ = std::make_unique<test::ChildProcess>("/usr/bin/chromium", options);
        window_ = find_window(prefix_);
        EXPECT_FALSE(window_.empty()) << "the browser never showed";
    }
    // The browser's helper processes share its process group.
    ~BrowserTarget() override { ::kill(-child_->pid(), SIGKILL); }
    BrowserTarget(const BrowserTarget&) = delete;
    BrowserTarget& operator=(const BrowserTarget&) = delete;

    void focus() override { tool({"xdotool", "windowactivate", "--sync", window_}); }
    std::string text() const override {
        const std::string name = trimmed(tool({"xdotool", "getwindowname", window_}).out);
        const auto start = name.find(prefix_);
        if (start == std::string::npos)
            return {};
        std::string encoded = name.substr(start + prefix_.size());
        if (const auto end = encoded.rfind(" - "); end != std::string::npos)
            encoded.erase(end);
        std::string text;
        for (std::size_t i = 0; i < encoded.size(); ++i) {
            if (encoded[i] == '%' && i + 2 < encoded.size()) {
                text += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                text += encoded[i];
            }
        }
        return text;
    }

private:
    std::string prefix_;
    std::string window_;
    std::unique_ptr<test::ChildProcess> child_;
};

} // namespace ozmi::test
