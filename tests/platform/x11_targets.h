#pragma once

// Real programs to type into under the test session's X server, found and focused with xdotool.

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

// Keeps every core of the machine busy while it lives.
class CpuLoad {
public:
    CpuLoad() {
        for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
            threads_.emplace_back([this] {
                volatile unsigned long spin = 0;
                while (!stop_)
                    spin = spin + 1;
            });
        }
    }
    ~CpuLoad() {
        stop_ = true;
        for (auto& thread : threads_)
            thread.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// One typing target: a program with a window, made to hold the focus.
class Target {
public:
    virtual ~Target() = default;
    virtual std::string text() const = 0;
    virtual void focus() = 0;
};

class XtermTarget : public Target {
public:
    // {name} tells the files and titles of several xterms apart.
    explicit XtermTarget(const fs::path& folder, const std::string& name = "xterm")
        : file_(folder / (name + ".txt")), title_("ozmi-" + name + "-" + std::to_string(getpid())) {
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
        child_ = std::make_unique<test::ChildProcess>("/usr/bin/xterm", options);
        window_ = find_window(title_);
        EXPECT_FALSE(window_.empty()) << "the xterm never showed";
        EXPECT_TRUE(test::wait_until([&] { return fs::exists(file_); }));
    }
    std::string text() const override { return test::read_file(file_); }
    void focus() override { tool({"xdotool", "windowactivate", "--sync", window_}); }

private:
    fs::path file_;
    std::string title_;
    std::string window_;
    std::unique_ptr<test::ChildProcess> child_;
};

class QtTarget : public Target {
public:
    explicit QtTarget(const fs::path& folder)
        : file_(folder / "qt.txt"), title_("ozmi-qt-" + std::to_string(getpid())) {
        test::ProcessOptions options;
        options.args = {file_.string(), title_};
        options.environment = {{"QT_QPA_PLATFORM", "xcb"}};
        child_ = std::make_unique<test::ChildProcess>(OZMI_QT_TEXT_FIELD, options);
        window_ = find_window(title_);
        EXPECT_FALSE(window_.empty()) << "the Qt field never showed";
    }
    std::string text() const override { return fs::exists(file_) ? test::read_file(file_) : std::string(); }
    std::string enters() const { return fs::exists(enter_file()) ? test::read_file(enter_file()) : std::string(); }
    std::string wheel() const { return fs::exists(wheel_file()) ? test::read_file(wheel_file()) : std::string("0"); }
    void focus() override { tool({"xdotool", "windowactivate", "--sync", window_}); }
    // The wheel turns whatever is under the pointer.
    void point_at() { tool({"xdotool", "mousemove", "600", "400"}); }

private:
    fs::path enter_file() const { return fs::path(file_.string() + ".enter"); }
    fs::path wheel_file() const { return fs::path(file_.string() + ".wheel"); }
    fs::path file_;
    std::string title_;
    std::string window_;
    std::unique_ptr<test::ChildProcess> child_;
};

} // namespace ozmi::test
