#pragma once

#include <QImage>
#include <QPixmap>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace ozmi {

// Key to a ready image, or to no value when its file is missing or unreadable.
using IconImages = std::map<std::string, std::optional<QPixmap>>;

inline constexpr int FOOTER_ICON_SIZE = 20;

// The folder that holds the program's shipped files: beside the executable in a build, else the installed
// share folder. Its "icons" folder holds the pictures.
std::filesystem::path default_resource_folder();

// Fills the five keys "details", "calendar", "facebook", "instagram" and "linkedin" from {icons_folder}. A
// missing file is silent; an unreadable one prints "Error loading {key} icon: {e}" to standard output. Never
// throws.
IconImages load_icon_images(const std::filesystem::path& icons_folder);

// {path} opened as an image; throws std::runtime_error with the reader's reason.
QImage open_image(const std::filesystem::path& path);

// The middle square of {image}, scaled so that its shorter side is {side}: the part a round badge shows.
QImage _crop_centre_square(const QImage& image, int side);

// {image} as a round badge of {size} x {size}: centre square, circular mask, worked at four times the size.
QImage circular_icon(const QImage& image, int size = FOOTER_ICON_SIZE);

// The expand button's triangles, 20 x 20 on transparent: pointing down while the log is closed, up while it
// is open.
QImage draw_chevron(bool expanded);

// The tray icon: a dark disc on a white square, 64 x 64.
QImage draw_tray_image();

} // namespace ozmi
