#pragma once

namespace ozmi {

// This build's version: the project's, which the Debian package, the main window and `ozmi --version` show.
const char* version();

} // namespace ozmi
