#pragma once

#include "platform/clipboard.h"
#include "platform/input_synthesizer.h"

#include <chrono>
#include <functional>
#include <string>

namespace ozmi {

// The selected text, trimmed of white space at both ends, where only a copy chord reaches it: Ctrl+C in the
// focused window, then the clipboard, then the clipboard's earlier text put back. Empty when nothing was selected,
// which a clipboard that the chord left unchanged means; the clipboard is then not written at all. Empty too when
// the focused window is a terminal, where no chord is pressed and {report} says why. Throws ClipboardError or
// InputError when the clipboard or the chord fails; after a failed chord the earlier text is put back first.
std::string copy_selection_with_chord(Clipboard& clipboard, InputSynthesizer& input, std::chrono::milliseconds wait,
                                      const std::function<void(const std::string&)>& report);

} // namespace ozmi
