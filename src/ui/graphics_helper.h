#pragma once

#include <QImage>
#include <QPixmap>
#include <QRect>
#include <cstddef>
#include <optional>
#include <string>

namespace ozmi {

// Anti-aliased rounded rectangles for cards, pills and buttons, drawn once per set of values and kept for the
// life of the process. GUI thread only.
class GraphicsHelper {
public:
    // The shape {width} x {height} with corner {radius} in {color}, with a ring of {border_width} pixels in
    // {border_color} when both are given. Corners outside the shape are fully transparent; {bg_color} is part
    // of the cache key only. The same seven values always give the very same image object. Throws
    // std::invalid_argument for a colour that is not "#rrggbb" or a size below 1.
    static const QPixmap& create_rounded_rect_image(int width, int height, int radius, const std::string& color,
                                                    const std::optional<std::string>& bg_color = std::nullopt,
                                                    const std::optional<std::string>& border_color = std::nullopt,
                                                    int border_width = 0);

    // The drawing at four times the size, before it is scaled down: the working canvas of the image above.
    static QImage _draw_working_canvas(int width, int height, int radius, const std::string& color,
                                       const std::optional<std::string>& border_color, int border_width);

    // How many distinct images have been made so far.
    static std::size_t cache_size();
};

// Fills the rounded rectangle whose corner pixels are {box}'s top left and bottom right (both inclusive) with
// {color}, without anti-aliasing: a pixel belongs to the shape when its centre does.
void fill_rounded_rectangle(QImage& canvas, const QRect& box, int radius, const QColor& color);

// "#rrggbb" as a colour; throws std::invalid_argument for anything else.
QColor parse_hex_color(const std::string& text);

} // namespace ozmi
