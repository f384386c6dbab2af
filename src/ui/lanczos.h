#pragma once

#include <QImage>
#include <vector>

namespace ozmi {

// The Lanczos kernel with three lobes: sinc(x) * sinc(x / 3) inside (-3, 3), 0 outside.
double lanczos3(double x);

// The weights with which the source pixels {first}, {first} + 1, ... make one destination pixel; they add
// up to 1.
struct ResampleTap {
    int first = 0;
    std::vector<double> weights;
};

// The taps of every destination pixel when {in_size} pixels become {out_size}. When shrinking, the kernel is
// stretched by the scale factor so that every source pixel contributes (the usual definition); when growing it
// keeps its width.
std::vector<ResampleTap> lanczos_taps(int in_size, int out_size);

// {image} resampled to {width} x {height} with a separable Lanczos-3 filter. Colour is filtered premultiplied
// by alpha, so transparent pixels lend no colour to the edge. The result is ARGB32 premultiplied; an empty
// image or size gives an empty image.
QImage lanczos_resize(const QImage& image, int width, int height);

} // namespace ozmi
