/*
 * Splits a message into lines and builds a map from them, a repeated name keeping its last value.
 */
#include "ui/usage_block.h"

#include "base/text.h"

#include <sstream>

namespace ozmi {

std::map<std::string, std::string> read_usage_block(const std::string& message) {
    std::map<std::string, std::string> values;
    std::istringstream lines(message);
    std::string line;
    while (std::getline(lines, line)) {
        // The first colon splits the line, so "Reset: 10:30" gives "reset" and "10:30".
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string name = lower_ascii(trim_ascii(std::string_view(line).substr(0, colon)));
        values[name] = std::string(trim_ascii(std::string_view(line).substr(colon + 1)));
    }
    return values;
}

} // namespace ozmi
