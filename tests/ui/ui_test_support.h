#pragma once

#include <QApplication>
#include <QImage>
#include <QString>
#include <filesystem>
#include <string>

namespace ozmi::test {

// The one application object of a test process.
QApplication& test_application();

// The committed pictures of the source tree.
std::filesystem::path source_icons_folder();

// Where the suite leaves its screenshots (in the build folder).
std::filesystem::path screenshot_folder();

// "#rrggbb" of one pixel, for readable failures.
std::string pixel_hex(const QImage& image, int x, int y);

// Each channel within {tolerance} of {expected} ("#rrggbb"), alpha opaque.
bool near_color(const QImage& image, int x, int y, const char* expected, int tolerance = 8);

} // namespace ozmi::test
