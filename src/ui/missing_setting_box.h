#pragma once

#include <QString>

#include <filesystem>

namespace ozmi {

// The box of a start-up that lacks a required setting: {text}, a button that writes {settings_file} with every
// setting commented out (or, when it exists, leaves it as it is) and opens it in the desktop's editor, and
// Close. Returns once the user has answered; what went wrong with the file is said on standard error.
void show_missing_setting_box(const QString& text, const std::filesystem::path& settings_file);

} // namespace ozmi
