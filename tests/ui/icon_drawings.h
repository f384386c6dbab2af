#pragma once

#include <QImage>
#include <QString>
#include <vector>

namespace ozmi::test {

// The shipped pictures are drawn by code, so that they can be made again and checked: simple shapes of our
// own on plain colours.
struct IconDrawing {
    QString file;
    QImage image;
};

std::vector<IconDrawing> draw_shipped_icons();

} // namespace ozmi::test
