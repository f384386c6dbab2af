#include "base/console.h"

#include <iostream>
#include <string>

namespace ozmi {

std::ostream& console_output() {
    return std::cout;
}

void print_line(std::string_view line) {
    console_output() << (std::string(line) + '\n') << std::flush;
}

} // namespace ozmi
