#pragma once

#include "platform/input_synthesizer.h"

namespace ozmi {

class Database;

// The desktop's grant for typing (the remote-desktop portal's restore token) as Ozmi keeps it: in the settings
// table of {database}, beside the program's other remembered choices. {database} outlives the store returned.
RestoreTokenStore database_restore_tokens(Database& database);

} // namespace ozmi
