#pragma once

// Real programs to type into under the test session's X server, found and focused with xdotool.

#include "support/cpu_load.h"
#include "support/test_support.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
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

} // namespace ozmi::test
