// The back-ends of Windows: one per seam, so there is nothing to choose.

#include "app/session_backends.h"

#include "platform/process_table.h"
#include "platform/window_list.h"

namespace ozmi {

std::unique_ptr<InputSynthesizer> make_session_input(RestoreTokenStore) {
    return make_win32_input_synthesizer();
}

std::unique_ptr<UserInputWatcher> make_session_user_input() {
    return make_win32_user_input_watcher();
}

std::unique_ptr<Clipboard> make_session_clipboard(ToolRunner& tools) {
    return make_windows_clipboard(tools);
}

std::unique_ptr<AppTracker> make_session_app_tracker() {
    return std::make_unique<AppTracker>(
        OsFamily::Windows,
        AppTracker::Parts{&system_process_table(), &system_tool_runner(), nullptr, make_win32_window_source()});
}

std::unique_ptr<GlobalHotkeys> make_session_hotkeys() {
    return make_win32_global_hotkeys();
}

} // namespace ozmi
