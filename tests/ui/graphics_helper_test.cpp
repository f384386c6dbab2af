/*
 * Checks the pictures and widgets of the user interface: rounded rectangles and their cache,
 * buttons, chevrons, the tray image, the footer icons, fonts and the hover tooltip. Pictures are
 * checked by probing chosen pixels, with exact colours where nothing is blended and loose limits
 * where scaling mixes neighbours. The cache is reached through static functions and outlives a
 * single test, so the tests compare addresses and the counts before and after a step, not absolute
 * counts. One test holds the committed icon files against what draw_shipped_icons() draws.
 */
#include "icon_drawings.h"
#include "support/test_support.h"
#include "ui/graphics_helper.h"
#include "ui/hover_tooltip.h"
#include "ui/icon_set.h"
#include "ui/rounded_button.h"
#include "ui/style.h"
#include "ui_test_support.h"

#include <QFontInfo>
#include <QMouseEvent>
#include <QtTest/QTest>
#include <cmath>
#include <gtest/gtest.h>

namespace ozmi {
namespace {

class Drawing : public ::testing::Test {
protected:
    // Qt needs an application object before the first pixmap, widget or font is made, so every
    // test asks for it here.
    void SetUp() override { test::test_application(); }
};

TEST_F(Drawing, TheSameSevenValuesGiveTheVerySameImage) {
    // This reference is used again after another picture has been added, so the cache must neither
    // move nor drop its entries when it grows.
    const QPixmap& first = GraphicsHelper::create_rounded_rect_image(57, 23, 9, "#123456");
    const std::size_t cached = GraphicsHelper::cache_size();
    EXPECT_EQ(&GraphicsHelper::create_rounded_rect_image(57, 23, 9, "#123456"), &first);
    EXPECT_EQ(GraphicsHelper::cache_size(), cached);

    // The background colour is part of the key but not of the drawing.
    const QPixmap& other_bg = GraphicsHelper::create_rounded_rect_image(57, 23, 9, "#123456", "#ffffff");
    // Equal pixels are not enough to share an entry: a different key gives a second pixmap at its
    // own address.
    EXPECT_NE(&other_bg, &first);
    EXPECT_EQ(GraphicsHelper::cache_size(), cached + 1);
    EXPECT_EQ(other_bg.toImage(), first.toImage());
    EXPECT_EQ(first.size(), QSize(57, 23));
}

TEST_F(Drawing, ABorderOfOneGivesAOnePixelRingAndAnInnerRadiusOfFifteen) {
    const char* fill = "#0000ff";
    const char* border = "#ff0000";
    // At the working size the ring is 4 pixels wide all round, the corners included: both arcs share the
    // centre (64, 64), the outer with radius 64, the inner with 60.
    const QImage canvas = GraphicsHelper::_draw_working_canvas(384, 200, 16, fill, border, 1);
    // The working size is four times the final one: 384 x 200 becomes 1536 x 800, the radius 16
    // becomes 64 and the border 1 becomes 4.
    ASSERT_EQ(canvas.size(), QSize(1536, 800));
    struct Probe {
        double distance;
        const char* expected; // nullptr: transparent
    };
    // The inner arc ends at 60 and the outer at 64, so 58.5 lies in the fill, 61.0 and 63.5 in the
    // ring, and 65.5 outside the shape.
    const Probe along_diagonal[] = {{58.5, fill}, {61.0, border}, {63.5, border}, {65.5, nullptr}};
    for (const Probe& probe : along_diagonal) {
        // A point at distance d on the diagonal lies d / sqrt(2) from the centre on each axis:
        // 58.5 gives 41.4, so the probe reads pixel (22, 22).
        const double offset = probe.distance / std::sqrt(2.0);
        const int x = static_cast<int>(std::floor(64 - offset));
        const int y = static_cast<int>(std::floor(64 - offset));
        if (probe.expected)
            EXPECT_TRUE(test::near_color(canvas, x, y, probe.expected, 0))
                << "at distance " << probe.distance << ": " << test::pixel_hex(canvas, x, y);
        else
            EXPECT_EQ(canvas.pixelColor(x, y).alpha(), 0) << "at distance " << probe.distance;
    }
    // Straight edges: rows 0 to 3 border, row 4 on fill.
    EXPECT_TRUE(test::near_color(canvas, 768, 3, border, 0));
    EXPECT_TRUE(test::near_color(canvas, 768, 4, fill, 0));
    // On the right the ring takes columns 1532 to 1535, so 1531 is the first column of fill.
    EXPECT_TRUE(test::near_color(canvas, 1535, 400, border, 0));
    EXPECT_TRUE(test::near_color(canvas, 1531, 400, fill, 0));

    // Scaled down, the outermost pixel row is mostly border and the next mostly fill.
    const QImage image =
        GraphicsHelper::create_rounded_rect_image(384, 200, 16, fill, std::nullopt, border, 1).toImage();
    // Smooth scaling blends border and fill, so the edge is held to limits rather than to the
    // exact border colour.
    const QColor edge = image.pixelColor(192, 0);
    const QColor inside = image.pixelColor(192, 2);
    EXPECT_GT(edge.red(), 200) << test::pixel_hex(image, 192, 0);
    EXPECT_LT(edge.blue(), 60) << test::pixel_hex(image, 192, 0);
    EXPECT_TRUE(test::near_color(image, 192, 2, fill, 12)) << test::pixel_hex(image, 192, 2);
    EXPECT_EQ(inside.alpha(), 255);
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << "the corner outside the shape stays transparent";
}

// Only the form # and six digits passes: a colour name that Qt itself would accept is refused, and
// so are five digits. A width of 0 throws the same exception although its colour is good.
TEST_F(Drawing, AnInvalidColourIsRefused) {
    EXPECT_THROW(GraphicsHelper::create_rounded_rect_image(10, 10, 2, "red"), std::invalid_argument);
    EXPECT_THROW(GraphicsHelper::create_rounded_rect_image(10, 10, 2, "#12345"), std::invalid_argument);
    EXPECT_THROW(GraphicsHelper::create_rounded_rect_image(0, 10, 2, "#123456"), std::invalid_argument);
}

TEST_F(Drawing, ConfigRedrawsOnlyForAnotherFill) {
    QWidget parent;
    QPalette palette;
    // The button takes bg_color from this window colour of its parent, so the palette is set
    // before the button is made.
    palette.setColor(QPalette::Window, QColor(0x11, 0x11, 0x11));
    parent.setPalette(palette);
    RoundedButton button(&parent, 77, 31, 12, "#00ff9d", "#000000", QStringLiteral("Start"));
    EXPECT_EQ(button.bg_color, "#111111");
    const QPixmap* accent = button.image;
    // The lookup passes no background and still finds the button's picture, so the button must
    // leave its bg_color out of the cache key.
    EXPECT_EQ(accent, &GraphicsHelper::create_rounded_rect_image(77, 31, 12, "#00ff9d"));

    const std::size_t cached = GraphicsHelper::cache_size();
    // Fields not named here stay unset, and config() must leave what they stand for alone: without
    // a bg there is no new picture.
    button.config({.text = QStringLiteral("Stop"), .fg = "#ffffff"});
    EXPECT_EQ(button.image, accent);
    EXPECT_EQ(GraphicsHelper::cache_size(), cached);
    EXPECT_EQ(button.text(), QStringLiteral("Stop"));
    EXPECT_EQ(button.text_color(), "#ffffff");

    // The bg option is the button's fill, kept in color; it is not bg_color, the colour behind the
    // corners.
    button.config({.bg = "#00ff9d"});
    EXPECT_EQ(button.image, accent) << "the current colour comes from the cache";

    button.config({.bg = "#ff4444"});
    EXPECT_EQ(button.color, "#ff4444");
    EXPECT_EQ(button.image, &GraphicsHelper::create_rounded_rect_image(77, 31, 12, "#ff4444"));
    EXPECT_EQ(button.bg_color, "#111111") << "the colour behind the corners never changes";
}

TEST_F(Drawing, AButtonRunsItsCommandOnThePressAndAlwaysShowsTheHand) {
    int runs = 0;
    RoundedButton with_command(nullptr, 40, 20, 10, "#ffffff", "#000000", QStringLiteral("Go"), [&] { ++runs; });
    RoundedButton without(nullptr, 40, 20, 10, "#ffffff", "#000000", QStringLiteral("Idle"));
    QTest::mousePress(&with_command, Qt::LeftButton);
    EXPECT_EQ(runs, 1);
    QTest::mouseRelease(&with_command, Qt::LeftButton);
    EXPECT_EQ(runs, 1) << "the release runs nothing";
    QTest::mousePress(&with_command, Qt::RightButton);
    EXPECT_EQ(runs, 1);
    // No count is checked for this press: the test passes as long as a missing command causes no
    // exception or crash.
    QTest::mousePress(&without, Qt::LeftButton);
    EXPECT_EQ(without.cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(with_command.cursor().shape(), Qt::PointingHandCursor);
}

TEST_F(Drawing, ChevronsAndTrayImageAreTheirShapes) {
    // The flag is true for the chevron that points up. Each is probed once inside the triangle and
    // once past its tip, which a picture drawn the wrong way round would fail.
    const QImage down = draw_chevron(false);
    const QImage up = draw_chevron(true);
    ASSERT_EQ(down.size(), QSize(20, 20));
    EXPECT_TRUE(test::near_color(down, 10, 8, COLOR_CHEVRON, 0)) << "inside the downward triangle";
    EXPECT_EQ(down.pixelColor(10, 14).alpha(), 0) << "below its tip";
    EXPECT_EQ(down.pixelColor(1, 1).alpha(), 0);
    EXPECT_TRUE(test::near_color(up, 10, 12, COLOR_CHEVRON, 0)) << "inside the upward triangle";
    EXPECT_EQ(up.pixelColor(10, 6).alpha(), 0) << "above its tip";

    const QImage tray = draw_tray_image();
    ASSERT_EQ(tray.size(), QSize(64, 64));
    EXPECT_TRUE(test::near_color(tray, 32, 32, COLOR_TOOLTIP, 0));
    EXPECT_TRUE(test::near_color(tray, 0, 0, COLOR_WHITE, 0));
    EXPECT_TRUE(test::near_color(tray, 63, 63, COLOR_WHITE, 0));
    EXPECT_FALSE(tray.hasAlphaChannel());
}

// A picture with a band of {middle} between bands of {outer}, across its longer side.
QImage banded(int width, int height, const QColor& outer, const QColor& middle) {
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(outer);
    // A square counts as not wide, so its bands are stacked from top to bottom.
    const bool wide = width > height;
    const int length = wide ? width : height;
    // The middle band leaves a quarter at each end: a length of 200 gives 50 to 149, and 100 gives
    // 25 to 74.
    for (int i = length / 4; i < length - length / 4; ++i)
        for (int j = 0; j < (wide ? height : width); ++j)
            image.setPixelColor(wide ? i : j, wide ? j : i, middle);
    return image;
}

TEST_F(Drawing, FooterIconsAreCutFromTheMiddleSquare) {
    const QColor red(255, 0, 0);
    const QColor green(0, 255, 0);
    struct Case {
        const char* name;
        QImage picture;
        bool whole;
    };
    // The middle half of the longer side is green: exactly what the middle square of a 2:1 picture holds.
    const Case cases[] = {
        {"200 x 100 uses columns 40 to 119 of 160 x 80", banded(200, 100, red, green), false},
        {"100 x 200 uses rows 40 to 119 of 80 x 160", banded(100, 200, red, green), false},
        {"a square is used whole", banded(100, 100, red, green), true},
    };
    for (const Case& c : cases) {
        // The shorter side is scaled to 80 and the longer one is cut evenly at both ends, so a 2:1
        // picture loses exactly its red bands.
        const QImage square = _crop_centre_square(c.picture, 80).convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(square.size(), QSize(80, 80)) << c.name;
        const bool wide = c.picture.width() > c.picture.height();
        // Sampled a few pixels in from the cut, past the filter's ringing across the colour edge.
        for (const int along : {3, 40, 76}) {
            const int x = wide ? along : 40;
            const int y = wide ? 40 : along;
            const QColor seen = square.pixelColor(x, y);
            // The square picture shrinks to 80 x 80 with green in rows 20 to 59, so rows 3 and 76
            // must be red and only row 40 green. The red channel tells them apart, as the green
            // used here has none.
            if (c.whole && along != 40)
                EXPECT_GT(seen.red(), 200) << c.name << " at " << along << ": the red band must stay";
            else
                EXPECT_LT(seen.red(), 40) << c.name << " at " << along << ": " << test::pixel_hex(square, x, y);
        }
    }
    const QImage badge = circular_icon(banded(200, 100, red, green)).convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(badge.size(), QSize(20, 20));
    // The corners lie about 13 pixels from the centre, beyond the circle's radius of 10, so they
    // must be fully transparent.
    EXPECT_EQ(badge.pixelColor(0, 0).alpha(), 0);
    EXPECT_EQ(badge.pixelColor(19, 19).alpha(), 0);
    EXPECT_EQ(badge.pixelColor(10, 10).alpha(), 255);
    EXPECT_GT(badge.pixelColor(10, 10).green(), 240);
}

TEST_F(Drawing, LoadingIconsSkipsMissingFilesAndReportsUnreadableOnes) {
    test::TempDir temp;
    // The log is redirected before the icons are loaded, or the messages checked below would go
    // elsewhere.
    const auto log = test::log_into(temp.path());
    // The test deletes one icon and spoils another, so it works on a copy and leaves the source
    // folder untouched.
    std::filesystem::copy(test::source_icons_folder(), temp / "icons");
    std::filesystem::remove(temp / "icons" / "fb.png");
    test::write_file(temp / "icons" / "linkedin.png", "not a picture");

    const IconImages images = load_icon_images(temp / "icons");
    // An icon that fails to load keeps its key with an empty value, so all five names are present
    // and at() does not throw.
    ASSERT_EQ(images.size(), 5u);
    EXPECT_FALSE(images.at("facebook").has_value());
    EXPECT_FALSE(images.at("linkedin").has_value());
    ASSERT_TRUE(images.at("details").has_value());
    EXPECT_EQ(images.at("details")->size(), QSize(18, 18));
    EXPECT_EQ(images.at("calendar")->size(), QSize(20, 20));
    EXPECT_EQ(images.at("instagram")->size(), QSize(20, 20));

    const std::string logged = test::read_file(log);
    EXPECT_NE(logged.find("Error loading linkedin icon: "), std::string::npos) << logged;
    EXPECT_EQ(logged.find("facebook"), std::string::npos) << "a missing file is silent";
}

TEST_F(Drawing, TheCommittedPicturesAreTheirDrawings) {
    // ozmi_draw_icons makes them again; a picture changed by hand would not match.
    for (const auto& drawing : test::draw_shipped_icons()) {
        const QImage committed =
            open_image(test::source_icons_folder() / drawing.file.toStdString()).convertToFormat(QImage::Format_ARGB32);
        const QImage drawn = drawing.image.convertToFormat(QImage::Format_ARGB32);
        // The sizes must agree before the loop, which reads the committed picture at the drawn
        // one's coordinates.
        ASSERT_EQ(committed.size(), drawn.size()) << drawing.file.toStdString();
        // JPEG is lossy: allow its noise there, exact pixels elsewhere.
        const int tolerance = drawing.file.endsWith(QStringLiteral(".jpeg")) ? 64 : 0;
        // Holds the largest difference in any channel of any pixel, alpha included, so a single
        // wrong pixel in a PNG fails the test.
        int worst = 0;
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x) {
                const QColor a = committed.pixelColor(x, y);
                const QColor b = drawn.pixelColor(x, y);
                worst = std::max({worst, std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                                  std::abs(a.blue() - b.blue()), std::abs(a.alpha() - b.alpha())});
            }
        EXPECT_LE(worst, tolerance) << drawing.file.toStdString();
    }
}

TEST_F(Drawing, FontsUseTheirFamiliesAndTheLogFallsBackToMonospace) {
    // QFontInfo tells which font was really matched, not which was asked for, so this needs DejaVu
    // Sans on the machine.
    EXPECT_EQ(QFontInfo(FONT_BOLD.font()).family(), QStringLiteral("DejaVu Sans"));
    EXPECT_TRUE(QFontInfo(FONT_BOLD.font()).bold());
    EXPECT_EQ(FONT_HEADER.font().pointSize(), 14);
    EXPECT_TRUE(QFontInfo(FONT_LOG.font()).fixedPitch()) << QFontInfo(FONT_LOG.font()).family().toStdString();
}

class Tooltip : public Drawing {};

TEST_F(Tooltip, AppearsOnEntryAndGoesOnLeavingOrAfterTwoSeconds) {
    QWidget widget;
    widget.resize(50, 50);
    widget.show();
    new HoverTooltip(&widget, QStringLiteral("Expand/Collapse Logs"));
    HoverTooltip* tip = HoverTooltip::of(&widget);
    ASSERT_NE(tip, nullptr);

    QEvent leave(QEvent::Leave);
    // The events are sent straight to the widget, so the test does not depend on where the real
    // pointer is.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(&widget, &enter);
    ASSERT_NE(tip->current(), nullptr);
    EXPECT_EQ(tip->current()->text(), QStringLiteral("Expand/Collapse Logs"));
    EXPECT_TRUE(tip->current()->isVisible());
    // The label is placed from the real pointer position, 10 pixels right and down, and not from
    // the (5, 5) in the event.
    EXPECT_EQ(tip->current()->pos(), QCursor::pos() + QPoint(10, 10));
    QApplication::sendEvent(&widget, &leave);
    EXPECT_EQ(tip->current(), nullptr) << "leaving removes it at once";
    // A second leave, with no tooltip showing, must do no harm.
    QApplication::sendEvent(&widget, &leave);

    QApplication::sendEvent(&widget, &enter);
    // QPointer becomes null when the label is deleted, so the checks below hold whether the
    // tooltip is hidden or destroyed.
    QPointer<QLabel> shown = tip->current();
    // No leave event follows, so only the timer can end the tooltip. With a lifetime of 2000 ms
    // this looks at 1500 ms, and the wait after it allows until about 3000 ms.
    QTest::qWait(HoverTooltip::LIFETIME_MS - 500);
    EXPECT_TRUE(shown && shown->isVisible()) << "still there before its time";
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown.isNull() || !shown->isVisible(); }, 1500))
        << "gone 2000 ms after it appeared, with the pointer still over the widget";
}

} // namespace
} // namespace ozmi
