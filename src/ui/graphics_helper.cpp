/*
 * Draws rounded rectangles pixel by pixel and keeps the finished pixmaps in a process-wide map. A
 * request first looks up its seven values; on a miss the shape is filled hard-edged on an enlarged
 * canvas, scaled down with lanczos_resize and stored. Nothing guards the map with a lock, and
 * entries are not removed, so each new combination of values adds memory for good.
 */
#include "ui/graphics_helper.h"

#include "ui/lanczos.h"

#include <QPainter>
#include <algorithm>
#include <map>
#include <regex>
#include <stdexcept>
#include <tuple>

namespace ozmi {

namespace {

// Drawing at four times the size and scaling down gives the edges their anti-aliasing.
constexpr int WORKING_SCALE = 4;

using CacheKey = std::tuple<int, int, int, std::string, std::optional<std::string>, std::optional<std::string>, int>;

// Never freed: images live as long as the program, also past the application object's end.
std::map<CacheKey, QPixmap>& cache() {
    static auto* images = new std::map<CacheKey, QPixmap>();
    return *images;
}

bool inside_corner(double cx, double cy, double corner_x, double corner_y, double radius) {
    const double dx = cx - corner_x;
    const double dy = cy - corner_y;
    return dx * dx + dy * dy <= radius * radius;
}

} // namespace

QColor parse_hex_color(const std::string& text) {
    static const std::regex form("#[0-9a-fA-F]{6}");
    // The whole text must match, because QColor alone would also take names such as "red" and
    // short forms such as "#fff".
    if (!std::regex_match(text, form))
        throw std::invalid_argument("not a colour of the form #rrggbb: \"" + text + "\"");
    return QColor(QString::fromStdString(text));
}

void fill_rounded_rectangle(QImage& canvas, const QRect& box, int radius, const QColor& color) {
    if (box.isEmpty())
        return;
    // The shape covers [left, right + 1) x [top, bottom + 1) in pixel-edge coordinates.
    const double left = box.left();
    const double top = box.top();
    const double right = box.right() + 1.0;
    const double bottom = box.bottom() + 1.0;
    // The radius is held between 0 and half the shorter side, so the corner squares never overlap:
    // a 40 x 20 box asked for radius 30 gets 10, and a negative radius gives square corners.
    const double r = std::clamp(static_cast<double>(radius), 0.0, std::min(box.width(), box.height()) / 2.0);
    const QRgb value = color.rgba();
    const QRgb premultiplied = qPremultiply(value);
    // Pixels are written raw, so the value has to suit the canvas format; a half-transparent
    // colour stored unmultiplied in a premultiplied image would come out wrong.
    const bool is_premultiplied = canvas.format() == QImage::Format_ARGB32_Premultiplied;

    // Only the loop is clipped to the canvas. The corner centres still come from the full box, so
    // a box that hangs over the edge is cut off, not reshaped.
    const int y_begin = std::max(box.top(), 0);
    const int y_end = std::min(box.bottom(), canvas.height() - 1);
    const int x_begin = std::max(box.left(), 0);
    const int x_end = std::min(box.right(), canvas.width() - 1);
    for (int y = y_begin; y <= y_end; ++y) {
        auto* line = reinterpret_cast<QRgb*>(canvas.scanLine(y));
        const double cy = y + 0.5;
        for (int x = x_begin; x <= x_end; ++x) {
            const double cx = x + 0.5;
            bool inside = true;
            // Only pixels within the four corner squares need the circle test; the rest of the box
            // is inside. With the box at 0, 0 and r = 4, pixel (0, 0) has 3.5² + 3.5² = 24.5 > 16
            // and stays out, while (1, 1) has 12.5 and is filled.
            if (cx < left + r && cy < top + r)
                inside = inside_corner(cx, cy, left + r, top + r, r);
            else if (cx > right - r && cy < top + r)
                inside = inside_corner(cx, cy, right - r, top + r, r);
            else if (cx < left + r && cy > bottom - r)
                inside = inside_corner(cx, cy, left + r, bottom - r, r);
            else if (cx > right - r && cy > bottom - r)
                inside = inside_corner(cx, cy, right - r, bottom - r, r);
            if (inside)
                line[x] = is_premultiplied ? premultiplied : value;
        }
    }
}

QImage GraphicsHelper::_draw_working_canvas(int width, int height, int radius, const std::string& color,
                                            const std::optional<std::string>& border_color, int border_width) {
    if (width < 1 || height < 1)
        throw std::invalid_argument("a rounded image needs a size of at least 1 x 1");
    const QColor fill = parse_hex_color(color);
    const int w = WORKING_SCALE * width;
    const int h = WORKING_SCALE * height;
    const int r = WORKING_SCALE * radius;
    const int b = WORKING_SCALE * border_width;

    QImage canvas(w, h, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, and the fills below leave the corners untouched.
    canvas.fill(Qt::transparent);
    if (border_color && border_width > 0) {
        fill_rounded_rectangle(canvas, QRect(QPoint(0, 0), QPoint(w - 1, h - 1)), r, parse_hex_color(*border_color));
        // The ring is what remains of the border shape after the inner one is painted over it. For
        // width 10 and border 1, b is 4 and the inner box spans 4 to 35, which is 8 pixels once
        // scaled down. A border of half the size or more leaves an empty inner box, so only the
        // border colour shows.
        fill_rounded_rectangle(canvas, QRect(QPoint(b, b), QPoint(w - b - 1, h - b - 1)), r - b, fill);
    } else {
        fill_rounded_rectangle(canvas, QRect(QPoint(0, 0), QPoint(w - 1, h - 1)), r, fill);
    }
    return canvas;
}

const QPixmap& GraphicsHelper::create_rounded_rect_image(int width, int height, int radius, const std::string& color,
                                                         const std::optional<std::string>& bg_color,
                                                         const std::optional<std::string>& border_color,
                                                         int border_width) {
    CacheKey key{width, height, radius, color, bg_color, border_color, border_width};
    auto& images = cache();
    if (const auto found = images.find(key); found != images.end())
        return found->second;
    const QImage canvas = _draw_working_canvas(width, height, radius, color, border_color, border_width);
    const QPixmap image = QPixmap::fromImage(lanczos_resize(canvas, width, height));
    // Map nodes stay in place when others are added, so references handed out earlier remain
    // valid. Drawing comes before this, so values that throw leave no entry.
    return images.emplace(std::move(key), image).first->second;
}

std::size_t GraphicsHelper::cache_size() {
    return cache().size();
}

} // namespace ozmi
