/*
 * Builds parts that the main window is given, and binds them to objects owned by the caller.
 */
#include "app/program_parts.h"

#include "base/console.h"

namespace ozmi {

// A std::exception from {make} becomes a printed warning and a null result, so start-up goes on
// without the processor; anything else thrown passes through.
std::unique_ptr<AIProcessor> make_ai_processor(const std::function<std::unique_ptr<AIProcessor>()>& make) {
    try {
        return make();
    } catch (const std::exception& error) {
        print_line(std::string("Warning: Could not initialize AI processor: ") + error.what());
    }
    return nullptr;
}

std::unique_ptr<AIProcessor> make_ai_processor(Database& database, LogCallback& log) {
    // The processor's callback keeps a reference to {log}, which must therefore outlive it.
    return make_ai_processor(
        [&] { return std::make_unique<AIProcessor>(database, [&log](const std::string& message) { log(message); }); });
}

// Each callback refers to {analytics} without owning it, so it must outlive the returned parts and
// their copies.
ParlixGUI::AnalyticsParts analytics_parts(Analytics& analytics) {
    ParlixGUI::AnalyticsParts parts;
    parts.track_dictation_button_clicked = [&analytics](const std::string& state) {
        analytics.track_dictation_button_clicked(state);
    };
    parts.track_dictation_hotkey_pressed = [&analytics] { analytics.track_dictation_hotkey_pressed(); };
    parts.track_writing_mode_toggled = [&analytics](const std::string& state) {
        analytics.track_writing_mode_toggled(state);
    };
    parts.track_open_ai_notes_clicked = [&analytics] { analytics.track_open_ai_notes_clicked(); };
    return parts;
}

} // namespace ozmi
