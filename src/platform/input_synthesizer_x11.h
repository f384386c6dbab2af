#pragma once

#include "platform/input_synthesizer.h"

#include <chrono>
#include <memory>

namespace ozmi {

// The X11 back-end through XTest, which reports a missing display itself at its first action. It gives the keys
// it bound for characters the layout lacks back to the desktop after minutes without use.
std::unique_ptr<InputSynthesizer> make_xtest_input_synthesizer();

// The same, giving those keys back once none of them has been used for {idle_release}.
std::unique_ptr<InputSynthesizer> make_x11_input_synthesizer(std::chrono::milliseconds idle_release);

} // namespace ozmi
