#pragma once

#include <map>
#include <string>

namespace ozmi {

// The "name: value" lines of an engine message, keyed by the name in lower case and trimmed, the value trimmed;
// lines without a colon are passed over. The main window takes the usage counters from it.
std::map<std::string, std::string> read_usage_block(const std::string& message);

} // namespace ozmi
