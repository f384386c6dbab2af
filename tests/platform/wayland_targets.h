#pragma once

// Real programs to type into inside scripts/waylandsession: foot running cat into a file, and the Qt text field on
// Qt's Wayland platform. Windows are found and focused through Sway's control socket.

#include "support/test_support.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace ozmi::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline ProcessResult swaymsg(const std::vector<std::string>& args) {
    ProcessOptions options;
    options.args = args;
    options.timeout = 15s;
    return run_process("/usr/bin/swaymsg", options);
}

// The node of Sway's window tree titled {title}, if it shows.
inline std::optional<nlohmann::json> sway_window(const std::string& title) {
    const ProcessResult tree = swaymsg({"-t", "get_tree"});
    if (tree.exit_code != 0)
        return std::nullopt;
    std::vector<nlohmann::json> pending{nlohmann::json::parse(tree.out, nullptr, false)};
    while (!pending.empty()) {
        nlohmann::json node = std::move(pending.back());
        pending.pop_back();
        if (!node.is_object())
            continue;
        if (node.value("name", "") == title && node.contains("pid"))
            return node;
        for (const char* children : {"nodes", "floating_nodes"}) {
            if (node.contains(children))
                for (auto& child : node[children])
                    pending.push_back(std::move(child));
        }
    }
    return std::nullopt;
}

class WaylandTarget {
public:
    virtual ~WaylandTarget() = default;
    virtual std::string text() const = 0;
    // The app id the compositor lists the window under.
    virtual std::string app_id() const = 0;

    // Gives the window the keyboard focus and waits until Sway says it has it.
    void focus() {
        const std::string criteria = "[title=\"" + title_ + "\"]";
        EXPECT_TRUE(wait_until([&] {
            swaymsg({criteria, "focus"});
            const auto node = sway_window(title_);
            return node && node->value("focused", false);
        }, 15s)) << title_ << " never took the focus";
    }

protected:
    WaylandTarget(const fs::path& file, const std::string& kind)
        : file_(file), title_("ozmi-" + kind + "-" + std::to_string(getpid())) {}

    void start(const std::string& program, const ProcessOptions& options, const std::string& what) {
        child_ = std::make_unique<ChildProcess>(program, options);
        EXPECT_TRUE(wait_until([&] { return sway_window(title_).has_value(); }, 15s)) << what << " never showed";
    }
    std::string file_text() const { return fs::exists(file_) ? read_file(file_) : std::string(); }

    fs::path file_;
    std::string title_;

private:
    std::unique_ptr<ChildProcess> child_;
};

class FootTarget : public WaylandTarget {
public:
    explicit FootTarget(const fs::path& folder) : WaylandTarget(folder / "foot.txt", "foot") {
        ProcessOptions options;
        options.args = {"--app-id", app_id(), "--title", title_, "sh", "-c",
                        "stty -icanon -echo; exec cat > '" + file_.string() + "'"};
        options.environment = {{"LC_ALL", "C.UTF-8"}};
        start("/usr/bin/foot", options, "foot");
        EXPECT_TRUE(wait_until([&] { return fs::exists(file_); }));
    }
    std::string text() const override { return file_text(); }
    std::string app_id() const override { return "ozmi-foot"; }
};

class QtWaylandTarget : public WaylandTarget {
public:
    explicit QtWaylandTarget(const fs::path& folder) : WaylandTarget(folder / "qt.txt", "qt") {
        ProcessOptions options;
        options.args = {file_.string(), title_};
        options.environment = {{"QT_QPA_PLATFORM", "wayland"}, {"QT_WAYLAND_DISABLE_WINDOWDECORATION", "1"}};
        start(OZMI_QT_TEXT_FIELD, options, "the Qt field");
    }
    std::string text() const override { return file_text(); }
    // The sum of the wheel's angle the field has seen.
    std::string wheel() const {
        const fs::path file(file_.string() + ".wheel");
        return fs::exists(file) ? read_file(file) : std::string("0");
    }
    // Qt names a window without a desktop file after its program.
    std::string app_id() const override { return fs::path(OZMI_QT_TEXT_FIELD).filename().string(); }
};

inline std::unique_ptr<WaylandTarget> make_wayland_target(const std::string& kind, const fs::path& folder) {
    if (kind == "foot")
        return std::make_unique<FootTarget>(folder);
    return std::make_unique<QtWaylandTarget>(folder);
}

} // namespace ozmi::test
