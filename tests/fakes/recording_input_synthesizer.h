#pragma once

#include "platform/input_synthesizer.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ozmi::test {

// An input synthesizer that only records what it was asked to do, in the form "type:Hello", "key:space",
// "combo:ctrl+c", "wheel:600". It applies the real fail-safe rule to a pointer position the test sets.
class RecordingInputSynthesizer : public InputSynthesizer {
public:
    struct Action {
        std::string what;
        std::chrono::steady_clock::time_point when;
    };

    void press_key(std::string_view key) override;
    void key_combination(const std::vector<std::string>& keys) override;
    void type_typeable_text(std::u32string_view code_points) override;
    void scroll_wheel(int amount) override;
    std::vector<std::string> held_modifiers() override;
    std::optional<std::uint64_t> focused_window() override;

    // The modifier keys that held_modifiers reports from now on.
    void hold(std::vector<std::string> keys);
    // The window that focused_window reports from now on (window 1 until then); none for a platform that cannot
    // tell.
    void focus(std::optional<std::uint64_t> window);

    // Where the pointer is on a screen of the given size; the fail-safe is judged on it.
    void set_pointer(int x, int y, int width = 1920, int height = 1080);
    // Every later action throws InputError with {message} without being recorded.
    void fail_with(const std::string& message);
    // Runs after each recorded action, on the caller's thread (a copy into a fake clipboard, for one).
    void on_action(std::function<void(const std::string& what)> hook);

    std::vector<Action> actions() const;
    std::vector<std::string> recorded() const;
    // What the recorded keystrokes would have typed: text as is, "space" as a blank, "enter" as a line end.
    std::string typed() const;
    void clear();

private:
    void record(std::string what);

    mutable std::mutex mutex_;
    std::vector<Action> actions_;
    std::optional<std::string> failure_;
    int x_ = 500, y_ = 500, width_ = 1920, height_ = 1080;
    std::function<void(const std::string&)> hook_;
    std::vector<std::string> held_;
    std::optional<std::uint64_t> focused_ = 1;
};

} // namespace ozmi::test
