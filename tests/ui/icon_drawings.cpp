/*
 * Draws the shipped icons in code, so that they can be made again and compared with the committed
 * files. Each drawing function starts from a filled canvas and paints shapes over one another,
 * later ones covering earlier ones. The three badges first call disc(), which also leaves the
 * painter ready for the white shapes on top. draw_shipped_icons() pairs each picture with its file
 * name.
 */
#include "icon_drawings.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <cmath>
#include <numbers>

namespace ozmi::test {

namespace {

// Apart from the disc, the shapes use fixed coordinates meant for 128, so another size would need
// them all changed.
constexpr int SIZE = 128;
const QColor ACCENT(0x00, 0xff, 0x9d);
const QColor NEAR_BLACK(0x0a, 0x0a, 0x0a);

QImage canvas(const QColor& background) {
    QImage image(SIZE, SIZE, QImage::Format_ARGB32);
    // A new QImage holds undefined pixels, so it is filled even when the background is
    // transparent.
    image.fill(background);
    return image;
}

// A microphone on a dark rounded square.
QImage draw_logo() {
    QImage image = canvas(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(NEAR_BLACK);
    p.drawRoundedRect(QRectF(4, 4, 120, 120), 28, 28);
    p.setBrush(ACCENT);
    p.drawRoundedRect(QRectF(49, 22, 30, 56), 15, 15);
    QPen pen(ACCENT, 8, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Qt counts angles in sixteenths of a degree, anticlockwise from three o'clock: this starts at
    // the left and runs 180 degrees through the bottom, (64, 92), where the stem begins.
    p.drawArc(QRectF(34, 36, 60, 56), 180 * 16, 180 * 16);
    p.drawLine(QPointF(64, 92), QPointF(64, 104));
    p.drawLine(QPointF(48, 106), QPointF(80, 106));
    return image;
}

// A wall calendar: a page with a green band, two rings and a grid of days.
QImage draw_calendar() {
    QImage image = canvas(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(12, 20, 104, 96), 14, 14);
    p.setBrush(ACCENT);
    QPainterPath band;
    band.addRoundedRect(QRectF(12, 20, 104, 30), 14, 14);
    // Covers the lower 14 units of the band, so that only its top corners stay round.
    band.addRect(QRectF(12, 36, 104, 14));
    // The two parts overlap between 36 and 50; without simplified() the default odd-even rule
    // would leave that strip unpainted.
    p.drawPath(band.simplified());
    p.setBrush(QColor(0x33, 0x33, 0x33));
    p.drawRoundedRect(QRectF(36, 10, 10, 24), 5, 5);
    p.drawRoundedRect(QRectF(82, 10, 10, 24), 5, 5);
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 4; ++column)
            p.drawRoundedRect(QRectF(24 + column * 22, 60 + row * 18, 14, 11), 2, 2);
    return image;
}

// Leaves antialiasing on and the pen off, which the callers rely on for shapes without an outline.
void disc(QPainter& p, const QColor& color) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QRectF(0, 0, SIZE, SIZE));
}

// A speech bubble on blue.
QImage draw_bubble_badge() {
    QImage image = canvas(Qt::transparent);
    QPainter p(&image);
    disc(p, QColor(0x2f, 0x6f, 0xd6));
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(28, 32, 72, 52));
    // Two corners lie inside the ellipse, so the white shapes merge and only the tip at (36, 100)
    // sticks out.
    p.drawPolygon(QPolygonF({QPointF(44, 76), QPointF(36, 100), QPointF(62, 82)}));
    return image;
}

// A five-pointed star on rose. JPEG has no transparency: white around the disc, which the round crop drops.
QImage draw_star_badge() {
    QImage image = canvas(Qt::white);
    QPainter p(&image);
    disc(p, QColor(0xd6, 0x33, 0x6c));
    QPolygonF star;
    for (int i = 0; i < 10; ++i) {
        const double radius = i % 2 == 0 ? 42.0 : 18.0;
        // Steps of 36 degrees from straight up, as y grows downwards: point 0 is (64, 24), and odd
        // points fall on the inner radius.
        const double angle = -std::numbers::pi / 2 + i * std::numbers::pi / 5;
        star << QPointF(64 + radius * std::cos(angle), 66 + radius * std::sin(angle));
    }
    p.setBrush(Qt::white);
    p.drawPolygon(star);
    return image;
}

// A briefcase on teal.
QImage draw_case_badge() {
    QImage image = canvas(Qt::transparent);
    QPainter p(&image);
    disc(p, QColor(0x0e, 0x6a, 0x8a));
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(30, 48, 68, 46), 8, 8);
    QPen pen(Qt::white, 7);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(50, 34, 28, 20), 5, 5);
    // The seam is drawn in the disc's own colour to look like a gap, so both must change together.
    p.setPen(QPen(QColor(0x0e, 0x6a, 0x8a), 4));
    p.drawLine(QPointF(30, 66), QPointF(98, 66));
    return image;
}

} // namespace

std::vector<IconDrawing> draw_shipped_icons() {
    return {
        {QStringLiteral("logo.png"), draw_logo()},           {QStringLiteral("calender.png"), draw_calendar()},
        {QStringLiteral("fb.png"), draw_bubble_badge()},     {QStringLiteral("insta.jpeg"), draw_star_badge()},
        {QStringLiteral("linkedin.png"), draw_case_badge()},
    };
}

} // namespace ozmi::test
