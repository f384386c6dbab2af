#include "ui/notes/empty_state.h"

#include "base/console.h"
#include "ui/clickable_label.h"
#include "ui/notes/list_pane.h"
#include "ui/style.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <exception>
#include <stdexcept>

namespace ozmi {

namespace {

constexpr int ILLUSTRATION_SIZE = 120;
constexpr int SPACE_AROUND = 60;
constexpr int SPACE_BEFORE_MESSAGE = 16;
constexpr FontSpec MESSAGE_FONT{UI_FONT_FAMILY, 11, true};
constexpr FontSpec GLYPH_FONT{UI_FONT_FAMILY, 48, false};
constexpr const char* MESSAGE_COLOR = NOTES_MUTED;
constexpr const char* DRAWING_COLOR = NOTES_CHIP;
constexpr const char* CLIP_COLOR = NOTES_CHIP_HOVER;

// A stroke of width 3 along the box whose corners are pixels {left, top} and {right, bottom}.
QRectF stroke_box(int left, int top, int right, int bottom) {
    // The half pixel puts the line on pixel centres, so an odd stroke width ends on pixel borders.
    // With left 35 the line lies at x = 35.5 and a stroke of 3 covers 34 to 37, exactly three
    // columns.
    return QRectF(left + 0.5, top + 0.5, right - left, bottom - top);
}

} // namespace

QImage draw_empty_state_illustration() {
    QImage image(ILLUSTRATION_SIZE, ILLUSTRATION_SIZE, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        throw std::runtime_error("cannot allocate the illustration");
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(qcolor(DRAWING_COLOR), 3);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(stroke_box(35, 20, 85, 100), 8, 8);
    // The clip hides the body's top edge behind it.
    painter.fillRect(QRect(QPoint(45, 15), QPoint(75, 25)), qcolor(COLOR_BG));
    // The painter keeps its own copy of the pen, so a new colour takes effect only through another
    // setPen.
    pen.setColor(qcolor(CLIP_COLOR));
    painter.setPen(pen);
    painter.drawRoundedRect(stroke_box(45, 12, 75, 28), 4, 4);
    pen.setColor(qcolor(DRAWING_COLOR));
    painter.setPen(pen);
    painter.drawLine(QPointF(45.5, 45.5), QPointF(75.5, 45.5));
    painter.drawLine(QPointF(45.5, 60.5), QPointF(75.5, 60.5));
    painter.drawLine(QPointF(45.5, 75.5), QPointF(65.5, 75.5));
    return image;
}

void show_empty_state(ListPane* pane, const QString& message, IconImages& icons, const std::function<QImage()>& draw) {
    const std::string pane_color = pane->palette().color(QPalette::Window).name().toStdString();
    const char* background = pane_color.c_str();

    auto* block = new QWidget;
    block->setObjectName(QStringLiteral("empty_state"));
    set_background(block, background);
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, SPACE_AROUND, 0, SPACE_AROUND);
    layout->setSpacing(0);

    auto found = icons.find(EMPTY_STATE_ICON);
    if (found == icons.end() || !found->second) {
        try {
            QImage drawn = draw();
            if (drawn.isNull())
                throw std::runtime_error("the drawing is empty");
            icons[EMPTY_STATE_ICON] = QPixmap::fromImage(drawn);
        } catch (const std::exception& error) {
            print_line(std::string("Error creating empty state icon: ") + error.what());
        }
        found = icons.find(EMPTY_STATE_ICON);
    }

    QLabel* picture = nullptr;
    if (found != icons.end() && found->second) {
        picture = new QLabel(block);
        picture->setPixmap(*found->second);
        picture->setObjectName(QStringLiteral("empty_state_picture"));
    } else {
        picture = make_label(block, QStringLiteral("📋"), GLYPH_FONT, DRAWING_COLOR, background);
        picture->setObjectName(QStringLiteral("empty_state_glyph"));
    }
    layout->addWidget(picture, 0, Qt::AlignHCenter);
    layout->addSpacing(SPACE_BEFORE_MESSAGE);
    QLabel* text = make_label(block, message, MESSAGE_FONT, MESSAGE_COLOR, background);
    text->setObjectName(QStringLiteral("empty_state_message"));
    layout->addWidget(text, 0, Qt::AlignHCenter);
    pane->add_item(block);
}

} // namespace ozmi
