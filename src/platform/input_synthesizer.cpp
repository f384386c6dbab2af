#include "platform/input_synthesizer.h"

#include <algorithm>
#include <cstdlib>

namespace ozmi {

int wheel_clicks(int amount) {
    if (amount == 0)
        return 0;
    const int clicks = (std::abs(amount) + WHEEL_UNITS_PER_NOTCH / 2) / WHEEL_UNITS_PER_NOTCH;
    return std::max(clicks, 1) * (amount > 0 ? 1 : -1);
}

} // namespace ozmi
