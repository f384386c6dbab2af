#pragma once

#include "platform/input_synthesizer.h"

#include <string>

namespace ozmi {

// The desktop's grant for typing (the remote-desktop portal's restore token) as Ozmi keeps it: in the settings
// table of the database at {db_path}, beside the program's other remembered choices.
RestoreTokenStore database_restore_tokens(const std::string& db_path = "ozmi.db");

} // namespace ozmi
