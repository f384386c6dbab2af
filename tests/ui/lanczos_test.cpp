#include "ui/lanczos.h"
#include "ui_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ozmi {
namespace {

using ::testing::DoubleNear;
using ::testing::ElementsAre;
using ::testing::Pointwise;

// A one-row grey image whose pixels are {values}; a row is enough for a separable filter.
QImage grey_row(const std::vector<int>& values) {
    QImage image(static_cast<int>(values.size()), 1, QImage::Format_ARGB32);
    for (int x = 0; x < image.width(); ++x)
        image.setPixel(x, 0,
                       qRgb(values[static_cast<std::size_t>(x)], values[static_cast<std::size_t>(x)],
                            values[static_cast<std::size_t>(x)]));
    return image;
}

std::vector<int> reds(const QImage& image) {
    std::vector<int> out;
    for (int x = 0; x < image.width(); ++x)
        out.push_back(qRed(image.pixel(x, 0)));
    return out;
}

TEST(Lanczos, KernelHasItsTextbookValues) {
    struct Case {
        double x;
        double value;
    };
    const Case cases[] = {{0.0, 1.0}, {0.5, 0.607927}, {-0.5, 0.607927}, {1.0, 0.0},  {1.5, -0.135095},
                          {2.0, 0.0}, {2.5, 0.024317}, {3.0, 0.0},       {-3.5, 0.0}, {10.0, 0.0}};
    for (const Case& c : cases)
        EXPECT_NEAR(lanczos3(c.x), c.value, 1e-6) << "x = " << c.x;
}

TEST(Lanczos, ShrinkingWidensTheSupportByTheScaleFactor) {
    // 8 pixels into 2: a factor of 4, so every destination pixel reaches 12 source pixels to either side (all
    // eight here), with weights L((x + 0.5 - centre) / 4), normalised.
    const auto taps = lanczos_taps(8, 2);
    ASSERT_EQ(taps.size(), 2u);
    EXPECT_EQ(taps[0].first, 0);
    EXPECT_THAT(taps[0].weights,
                Pointwise(DoubleNear(1e-6), std::vector<double>{0.201222, 0.255859, 0.255859, 0.201222, 0.115235,
                                                                0.031738, -0.022358, -0.038776}));
    EXPECT_THAT(taps[1].weights,
                Pointwise(DoubleNear(1e-6), std::vector<double>{-0.038776, -0.022358, 0.031738, 0.115235, 0.201222,
                                                                0.255859, 0.255859, 0.201222}));

    // Growing keeps the kernel's own width: 2 into 4 reaches three source pixels either way (both here).
    const auto grow = lanczos_taps(2, 4);
    EXPECT_THAT(grow[1].weights, Pointwise(DoubleNear(1e-6), std::vector<double>{0.767129, 0.232871}));
}

TEST(Lanczos, ResamplesRowsToKnownValues) {
    struct Case {
        const char* name;
        std::vector<int> source;
        int width;
        std::vector<int> expected;
    };
    const Case cases[] = {
        // Overshoot of the negative lobes is cut at 0 and 255.
        {"step shrunk by 4", {0, 0, 0, 0, 255, 255, 255, 255}, 2, {22, 233}},
        {"ramp shrunk by 4", {0, 20, 40, 60, 80, 100, 120, 140, 160, 180, 200, 220}, 3, {29, 110, 191}},
        {"two pixels grown to four", {0, 255}, 4, {0, 59, 196, 255}},
        {"same size is a copy", {3, 250, 17, 99, 0}, 5, {3, 250, 17, 99, 0}},
        {"flat stays flat", {77, 77, 77, 77, 77, 77, 77}, 3, {77, 77, 77}},
    };
    for (const Case& c : cases) {
        const QImage result = lanczos_resize(grey_row(c.source), c.width, 1);
        EXPECT_EQ(reds(result), c.expected) << c.name;
    }
}

TEST(Lanczos, TransparentPixelsLendNoColourToTheEdge) {
    // Opaque white beside fully transparent black: filtering premultiplied keeps the edge white, only fainter.
    QImage image(8, 1, QImage::Format_ARGB32);
    for (int x = 0; x < 8; ++x)
        image.setPixel(x, 0, x < 4 ? qRgba(255, 255, 255, 255) : qRgba(0, 0, 0, 0));
    const QImage result = lanczos_resize(image, 2, 1).convertToFormat(QImage::Format_ARGB32);
    const QRgb edge = result.pixel(0, 0);
    EXPECT_EQ(qAlpha(edge), 233);
    EXPECT_EQ(qRed(edge), 255) << "a darkened fringe means colour was filtered without its alpha";
    EXPECT_EQ(qAlpha(result.pixel(1, 0)), 22);
    EXPECT_EQ(qRed(result.pixel(1, 0)), 255);
}

TEST(Lanczos, EmptyInputOrSizeGivesAnEmptyImage) {
    EXPECT_TRUE(lanczos_resize(QImage(), 4, 4).isNull());
    EXPECT_TRUE(lanczos_resize(grey_row({1, 2}), 0, 1).isNull());
    EXPECT_EQ(lanczos_resize(grey_row({1, 2, 3}), 7, 5).size(), QSize(7, 5));
}

} // namespace
} // namespace ozmi
