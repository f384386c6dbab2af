#pragma once

#include "dictation/app_tracker.h"
#include "platform/clipboard.h"
#include "platform/global_hotkeys.h"
#include "platform/input_synthesizer.h"
#include "platform/user_input.h"

#include <memory>

namespace ozmi {

// The back-ends of the session the program runs in, one per seam, each picked by that seam's chooser in
// platform/ from what the session offers. Every other layer receives them made.

// Typing. It connects on first use, so making it never fails; an action throws InputError when the desktop cannot
// take synthesized input. {tokens} keeps a grant the desktop gives between runs.
std::unique_ptr<InputSynthesizer> make_session_input(RestoreTokenStore tokens);

// What tells the engine that the user clicked or pressed a key since its last utterance. Where the session does
// not say, one whose mark is always none, which leaves the joining of sentences to the other rules.
std::unique_ptr<UserInputWatcher> make_session_user_input();

// The clipboard, through {tools}.
std::unique_ptr<Clipboard> make_session_clipboard(ToolRunner& tools);

// The list of open applications, through the system's process table, its tools and the session's window list.
// A session whose window list cannot serve says so on the console.
std::unique_ptr<AppTracker> make_session_app_tracker();

// The global hotkeys; needs the application object. Where the desktop has none, every registration throws
// HotkeyError saying so.
std::unique_ptr<GlobalHotkeys> make_session_hotkeys();

} // namespace ozmi
