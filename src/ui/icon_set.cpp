#include "ui/icon_set.h"

#include "base/console.h"
#include "ui/lanczos.h"
#include "ui/style.h"

#include <QCoreApplication>
#include <QImageReader>
#include <QPainter>
#include <QPolygon>
#include <cmath>
#include <stdexcept>

namespace ozmi {

namespace {

constexpr int WORKING_SCALE = 4;

struct IconFile {
    const char* key;
    const char* file;
    // Scaled to a square of this size, or cut round when 0.
    int scaled_size;
};

// "calender.png" is the name the shipped file has always had.
constexpr IconFile ICON_FILES[] = {
    {"details", "logo.png", 18},    {"calendar", "calender.png", 20}, {"facebook", "fb.png", 0},
    {"instagram", "insta.jpeg", 0}, {"linkedin", "linkedin.png", 0},
};

} // namespace

std::filesystem::path default_resource_folder() {
    const std::filesystem::path program_folder = QCoreApplication::applicationDirPath().toStdString();
    // A folder counts only if it contains "icons". With the program in /usr/bin, the second
    // candidate is /usr/share/ozmi; if neither qualifies, the program's own folder is returned
    // even though it has no icons.
    if (std::filesystem::is_directory(program_folder / "icons"))
        return program_folder;
    const auto installed = program_folder.parent_path() / "share" / "ozmi";
    if (std::filesystem::is_directory(installed / "icons"))
        return installed;
    return program_folder;
}

QImage open_image(const std::filesystem::path& path) {
    QImageReader reader(QString::fromStdString(path.string()));
    QImage image = reader.read();
    if (image.isNull())
        throw std::runtime_error(reader.errorString().toStdString() + ": " + path.string());
    return image;
}

QImage _crop_centre_square(const QImage& image, int side) {
    // Premultiplied pixels keep the hidden colour of transparent areas from bleeding into visible
    // edges during scaling.
    const QImage rgba = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // The shorter side becomes the wanted side and the excess of the longer one is cut equally at
    // both ends. A 40 x 20 image with side 80 has ratio 2, is scaled to 160 x 80 and copied from x
    // = 40. A square image takes the lower path with offset 0.
    const double ratio = static_cast<double>(rgba.width()) / rgba.height();
    if (ratio > 1.0) {
        const int new_width = static_cast<int>(side * ratio);
        const QImage scaled = lanczos_resize(rgba, new_width, side);
        return scaled.copy((new_width - side) / 2, 0, side, side);
    }
    const int new_height = static_cast<int>(side / ratio);
    const QImage scaled = lanczos_resize(rgba, side, new_height);
    return scaled.copy(0, (new_height - side) / 2, side, side);
}

QImage circular_icon(const QImage& image, int size) {
    const int side = WORKING_SCALE * size;
    const QImage square = _crop_centre_square(image, side);

    // A hard-edged mask: the anti-aliasing comes from the scaling down, as for the rounded shapes.
    QImage round(side, side, QImage::Format_ARGB32_Premultiplied);
    round.fill(Qt::transparent);
    const double centre = side / 2.0;
    for (int y = 0; y < side; ++y) {
        const auto* in = reinterpret_cast<const QRgb*>(square.constScanLine(y));
        auto* out = reinterpret_cast<QRgb*>(round.scanLine(y));
        for (int x = 0; x < side; ++x) {
            const double dx = x + 0.5 - centre;
            const double dy = y + 0.5 - centre;
            // Distances are measured from pixel centres. With side 80 the centre is 40: pixel (0,
            // 0) gives 3120.5 > 1600 and stays transparent, while (0, 40) gives 1560.5 and is
            // copied.
            if (dx * dx + dy * dy <= centre * centre)
                out[x] = in[x];
        }
    }
    return lanczos_resize(round, size, size);
}

IconImages load_icon_images(const std::filesystem::path& icons_folder) {
    IconImages images;
    for (const IconFile& icon : ICON_FILES) {
        images[icon.key] = std::nullopt;
        const auto path = icons_folder / icon.file;
        std::error_code ignored;
        if (!std::filesystem::exists(path, ignored))
            continue;
        try {
            const QImage source = open_image(path);
            const QImage ready = icon.scaled_size > 0 ? lanczos_resize(source, icon.scaled_size, icon.scaled_size)
                                                      : circular_icon(source);
            images[icon.key] = QPixmap::fromImage(ready);
        } catch (const std::exception& error) {
            print_line(std::string("Error loading ") + icon.key + " icon: " + error.what());
        }
    }
    return images;
}

QImage draw_chevron(bool expanded) {
    QImage image(20, 20, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(qcolor(COLOR_CHEVRON));
    painter.setBrush(qcolor(COLOR_CHEVRON));
    // Image y grows downwards, so the apex at y = 8 above a base at 13 points up, and the apex at
    // 12 below a base at 7 points down.
    const QPolygon triangle = expanded ? QPolygon({QPoint(5, 13), QPoint(10, 8), QPoint(15, 13)})
                                       : QPolygon({QPoint(5, 7), QPoint(10, 12), QPoint(15, 7)});
    painter.drawPolygon(triangle);
    return image;
}

QImage draw_tray_image() {
    // This format has no alpha, so the corners around the disc stay opaque white.
    QImage image(64, 64, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(qcolor(COLOR_TOOLTIP));
    painter.drawEllipse(QRectF(0, 0, 64, 64));
    return image;
}

} // namespace ozmi
