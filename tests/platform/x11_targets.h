#pragma once

// Real programs to type into under the test session's X server, found and focused with xdotool.

#include "support/cpu_load.h"
#include "support/test_support.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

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

// One typing target: a program with a window, made to hold the focus.
class Target {
public:
    virtual ~Target() = default;
    virtual std::string text() const = 0;
    virtual void focus() = 0;
};

// A target that is a program of its own, writing what it receives into {file_}, its window titled {title_}.
class WindowTarget : public Target {
public:
    void focus() override { tool({"xdotool", "windowactivate", "--sync", window_}); }

protected:
    WindowTarget(const fs::path& file, const std::string& kind)
        : file_(file), title_("ozmi-" + kind + "-" + std::to_string(getpid())) {}

    void start(const std::string& program, const test::ProcessOptions& options, const std::string& what) {
        child_ = std::make_unique<test::ChildProcess>(program, options);
        window_ = find_window(title_);
        EXPECT_FALSE(window_.empty()) << what << " never showed";
    }
    std::string file_text() const { return fs::exists(file_) ? test::read_file(file_) : std::string(); }

    fs::path file_;
    std::string title_;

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

private:
    fs::path enter_file() const { return fs::path(file_.string() + ".enter"); }
    fs::path wheel_file() const { return fs::path(file_.string() + ".wheel"); }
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
