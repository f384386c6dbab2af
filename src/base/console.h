#pragma once

#include <iosfwd>
#include <string_view>

namespace ozmi {

// Standard output, the one place the program writes to it. The command line's answers go here directly: they are
// given before the log exists.
std::ostream& console_output();

// Prints {line} and a line end on standard output: what the program tells whoever watches its console. The
// log's capture of the console copies it into the log file as one line; it stays out of the live log. One write
// per line keeps the lines of different threads whole.
void print_line(std::string_view line);

} // namespace ozmi
