/*
 * Resizes images in two one-dimensional passes. lanczos_taps turns a pair of lengths into one
 * weighted run of source pixels per destination pixel; lanczos_resize asks for one set for the
 * width and one for the height. It applies the first to every source row and the second to the
 * columns of that intermediate result. Values stay unrounded and unclamped doubles until the last
 * step writes the output pixel.
 */
#include "ui/lanczos.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ozmi {

namespace {

constexpr double LOBES = 3.0;

struct Pixel {
    double a = 0, r = 0, g = 0, b = 0;
};

// Clamping comes after rounding and before narrowing, so -3.2 gives 0 and 255.6, which rounds to
// 256, gives 255.
int to_channel(double value) {
    return static_cast<int>(std::clamp(std::lround(value), 0L, 255L));
}

} // namespace

double lanczos3(double x) {
    // The formula below would divide zero by zero here; 1 is its limit.
    if (x == 0.0)
        return 1.0;
    if (x <= -LOBES || x >= LOBES)
        return 0.0;
    const double px = std::numbers::pi * x;
    return LOBES * std::sin(px) * std::sin(px / LOBES) / (px * px);
}

std::vector<ResampleTap> lanczos_taps(int in_size, int out_size) {
    std::vector<ResampleTap> taps(static_cast<std::size_t>(std::max(out_size, 0)));
    if (in_size <= 0 || out_size <= 0)
        return taps;
    // Source pixels per destination pixel: 4 to 2 gives scale 2 and support 6, while 2 to 4 gives
    // scale 0.5 but keeps support 3.
    const double scale = static_cast<double>(in_size) / out_size;
    const double filter_scale = std::max(scale, 1.0);
    const double support = LOBES * filter_scale;
    for (int i = 0; i < out_size; ++i) {
        // Pixel centres sit at half-pixel positions in both grids.
        const double centre = (i + 0.5) * scale;
        // The window is cut to the image. For 4 to 2 and i = 0 the centre is 1, so the range -5 to
        // 7 becomes 0 to 4, and the kernel is sampled at -0.25, 0.25, 0.75 and 1.25.
        const int first = std::max(static_cast<int>(std::floor(centre - support + 0.5)), 0);
        const int end = std::min(static_cast<int>(std::floor(centre + support + 0.5)), in_size);
        ResampleTap& tap = taps[static_cast<std::size_t>(i)];
        tap.first = first;
        double total = 0.0;
        for (int x = first; x < end; ++x) {
            const double weight = lanczos3((x - centre + 0.5) / filter_scale);
            tap.weights.push_back(weight);
            total += weight;
        }
        // Sampling and the cut at the borders leave sums other than 1; dividing by the sum keeps a
        // flat colour flat right up to the edge.
        if (total != 0.0)
            for (double& weight : tap.weights)
                weight /= total;
    }
    return taps;
}

QImage lanczos_resize(const QImage& image, int width, int height) {
    if (image.isNull() || width <= 0 || height <= 0)
        return {};
    // The conversion also fixes the layout at 32 bits a pixel, which reading the scan lines as
    // QRgb relies on.
    const QImage source = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int in_w = source.width();
    const int in_h = source.height();

    // Rows first, into a buffer of doubles, so that the second pass does not round twice.
    const auto horizontal = lanczos_taps(in_w, width);
    // Already as wide as the result but still as tall as the source, stored row by row.
    std::vector<Pixel> middle(static_cast<std::size_t>(width) * static_cast<std::size_t>(in_h));
    for (int y = 0; y < in_h; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(source.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            const ResampleTap& tap = horizontal[static_cast<std::size_t>(x)];
            Pixel sum;
            for (std::size_t k = 0; k < tap.weights.size(); ++k) {
                const QRgb p = line[tap.first + static_cast<int>(k)];
                const double w = tap.weights[k];
                sum.a += w * qAlpha(p);
                sum.r += w * qRed(p);
                sum.g += w * qGreen(p);
                sum.b += w * qBlue(p);
            }
            middle[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] = sum;
        }
    }

    const auto vertical = lanczos_taps(in_h, height);
    QImage result(width, height, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < height; ++y) {
        const ResampleTap& tap = vertical[static_cast<std::size_t>(y)];
        auto* out = reinterpret_cast<QRgb*>(result.scanLine(y));
        for (int x = 0; x < width; ++x) {
            Pixel sum;
            for (std::size_t k = 0; k < tap.weights.size(); ++k) {
                const Pixel& p =
                    middle[static_cast<std::size_t>(tap.first + static_cast<int>(k)) * static_cast<std::size_t>(width) +
                           static_cast<std::size_t>(x)];
                const double w = tap.weights[k];
                sum.a += w * p.a;
                sum.r += w * p.r;
                sum.g += w * p.g;
                sum.b += w * p.b;
            }
            // The kernel's negative lobes can overshoot; premultiplied colour must never exceed its alpha.
            const int a = to_channel(sum.a);
            out[x] = qRgba(std::min(to_channel(sum.r), a), std::min(to_channel(sum.g), a),
                           std::min(to_channel(sum.b), a), a);
        }
    }
    return result;
}

} // namespace ozmi
