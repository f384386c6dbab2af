#pragma once

#include "platform/input_synthesizer.h"

#include <chrono>
#include <memory>

namespace ozmi {

// The X11 back-end, giving the keys it bound for characters the layout lacks back to the desktop once none of
// them has been used for {idle_release}. make_platform_input_synthesizer gives them back after minutes.
std::unique_ptr<InputSynthesizer> make_x11_input_synthesizer(std::chrono::milliseconds idle_release);

} // namespace ozmi
