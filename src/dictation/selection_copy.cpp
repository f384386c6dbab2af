#include "dictation/selection_copy.h"

#include "base/text.h"

#include <optional>
#include <thread>

namespace ozmi {

std::string copy_selection_with_chord(Clipboard& clipboard, InputSynthesizer& input, std::chrono::milliseconds wait,
                                      const std::function<void(const std::string&)>& report) {
    if (const auto terminal = clipboard.focused_terminal()) {
        report("Selection not copied: the focused window is a terminal (" + *terminal +
               "), where Ctrl+C would interrupt the running program");
        return {};
    }
    const std::optional<std::uint64_t> count_before = clipboard.change_count();
    const std::string previous = clipboard.get_text();
    std::string current;
    bool changed = false;
    try {
        input.key_combination({"ctrl", "c"});
        std::this_thread::sleep_for(wait);
        const std::optional<std::uint64_t> count_after = clipboard.change_count();
        current = clipboard.get_text();
        // Without a change count, selecting the very text already on the clipboard reads as no selection: the
        // price of never reading out what was copied earlier, a password for one.
        changed = count_before && count_after ? *count_before != *count_after : current != previous;
    } catch (...) {
        try {
            clipboard.set_text(previous);
        } catch (...) {
            // The copy's own failure is the one worth reporting.
        }
        throw;
    }
    if (!changed)
        return {};
    try {
        clipboard.set_text(previous);
    } catch (...) {
        // A failed restore leaves the copied text on the clipboard; the command itself worked.
    }
    return std::string(trim_unicode(current));
}

} // namespace ozmi
