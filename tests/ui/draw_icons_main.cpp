// Writes the shipped pictures into the folder given: ozmi_draw_icons resources/icons

#include "icon_drawings.h"

#include <QDir>
#include <QGuiApplication>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: ozmi_draw_icons FOLDER" << std::endl;
        return 2;
    }
    // The folder must exist already: QDir does not create it, and the first save into a missing
    // one fails.
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    for (const auto& drawing : ozmi::test::draw_shipped_icons()) {
        const QString path = folder.filePath(drawing.file);
        const bool jpeg = drawing.file.endsWith(QStringLiteral(".jpeg"));
        // For PNG, -1 picks Qt's default setting. The first failed save ends the run, and pictures
        // written before it stay.
        if (!drawing.image.save(path, jpeg ? "JPEG" : "PNG", jpeg ? 95 : -1)) {
            std::cerr << "cannot write " << path.toStdString() << std::endl;
            return 1;
        }
        std::cout << path.toStdString() << std::endl;
    }
    return 0;
}
