#include "ui_test_support.h"

#include <QColor>
#include <cstdlib>

// Read by LeakSanitizer, when the suites are built with it, before anything else runs. Its scan of thread-local
// storage crashes at exit on a dynamic TLS block that one of Qt's plug-ins leaves behind ("Tracer caught signal
// 11"); without that scan, memory that only thread-local storage points at looks leaked, and the suppressions
// (scripts/sanitize.supp) name where that happens inside system libraries.
extern "C" const char* __lsan_default_options() {
    return "use_tls=0";
}

// Also read before anything runs, test discovery included, where no suppressions file is given.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libglib-2.0.so\n"
           "leak:libfontconfig.so\n"
           "leak:libcrypto.so\n"
           "leak:libssl.so\n"
           "leak:_dl_map_object_deps\n"
           "leak:_dl_new_object\n";
}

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
