#include "ui_test_support.h"

#include <QColor>
#include <cstdlib>

namespace ozmi::test {

QApplication& test_application() {
    static int argc = 1;
    static char program_name[] = "ozmi_ui_tests";
    static char* argv[] = {program_name, nullptr};
    static QApplication* app = [] {
        auto* made = new QApplication(argc, argv);
        // Tests open and close windows; the last one closing must not end anything.
        made->setQuitOnLastWindowClosed(false);
        return made;
    }();
    return *app;
}

std::filesystem::path source_icons_folder() {
    return std::filesystem::path(OZMI_SOURCE_DIR) / "resources" / "icons";
}

std::filesystem::path screenshot_folder() {
    const std::filesystem::path folder = std::filesystem::path(OZMI_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(folder);
    return folder;
}

std::string pixel_hex(const QImage& image, int x, int y) {
    const QColor color = image.pixelColor(x, y);
    return color.name().toStdString() + " alpha " + std::to_string(color.alpha());
}

bool near_color(const QImage& image, int x, int y, const char* expected, int tolerance) {
    const QColor actual = image.pixelColor(x, y);
    const QColor wanted(QString::fromLatin1(expected));
    return actual.alpha() == 255 && std::abs(actual.red() - wanted.red()) <= tolerance &&
           std::abs(actual.green() - wanted.green()) <= tolerance &&
           std::abs(actual.blue() - wanted.blue()) <= tolerance;
}

} // namespace ozmi::test
