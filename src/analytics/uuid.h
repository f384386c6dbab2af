#pragma once

#include <string>

namespace ozmi {

// A new random UUID (version 4) in canonical form: 36 characters, lower-case, groups of 8-4-4-4-12.
std::string new_uuid4();

} // namespace ozmi
