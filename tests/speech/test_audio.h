#pragma once

// Test audio made at test time: espeak-ng speaks deterministically, and sox converts and synthesises without
// dither (-R), so every run hears the same samples.

#include "speech/wav_clip.h"
#include "support/test_support.h"

#include <QByteArray>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ozmi::test {

using Samples = std::vector<std::int16_t>;

inline constexpr int AUDIO_RATE = 16000;

inline Samples samples_of_wav(const std::filesystem::path& file) {
    const speech::WavClip clip = speech::parse_wav(read_file(file));
    EXPECT_EQ(clip.sample_rate, AUDIO_RATE);
    EXPECT_EQ(clip.channels, 1);
    Samples samples(static_cast<std::size_t>(clip.pcm.size() / 2));
    std::copy_n(clip.pcm.constData(), samples.size() * 2, reinterpret_cast<char*>(samples.data()));
    return samples;
}

// Runs sox with {args} after its -R and returns the 16 kHz mono file it wrote at {out}.
inline Samples run_sox(const std::vector<std::string>& args, const std::filesystem::path& out) {
    ProcessOptions options;
    options.args = {"-R"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    const ProcessResult result = run_process("/usr/bin/sox", options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return samples_of_wav(out);
}

// {text} as espeak-ng says it, at 16 kHz mono.
inline Samples spoken(const std::string& text, const std::filesystem::path& folder) {
    const auto raw = folder / "espeak.wav";
    const auto out = folder / "spoken.wav";
    ProcessOptions options;
    options.args = {"-w", raw.string(), text};
    const ProcessResult result = run_process("/usr/bin/espeak-ng", options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return run_sox({raw.string(), "-r", "16000", "-c", "1", "-b", "16", out.string()}, out);
}

// sox's synthesiser: {effects} after "synth", e.g. {"3", "pinknoise", "vol", "0.02"}.
inline Samples synthesized(const std::vector<std::string>& effects, const std::filesystem::path& folder) {
    const auto out = folder / "synth.wav";
    std::vector<std::string> args = {"-n", "-r", "16000", "-c", "1", "-b", "16", out.string(), "synth"};
    args.insert(args.end(), effects.begin(), effects.end());
    return run_sox(args, out);
}

inline Samples silence(double seconds) { return Samples(static_cast<std::size_t>(seconds * AUDIO_RATE), 0); }

inline Samples joined(const std::vector<Samples>& pieces) {
    Samples all;
    for (const Samples& piece : pieces)
        all.insert(all.end(), piece.begin(), piece.end());
    return all;
}

// {a} and {b} heard together; the shorter one is padded with silence.
inline Samples mixed(const Samples& a, const Samples& b) {
    Samples all(std::max(a.size(), b.size()), 0);
    for (std::size_t i = 0; i < all.size(); ++i) {
        const int sum = (i < a.size() ? a[i] : 0) + (i < b.size() ? b[i] : 0);
        all[i] = static_cast<std::int16_t>(std::clamp(sum, -32768, 32767));
    }
    return all;
}

inline QByteArray pcm_bytes(const Samples& samples) {
    return QByteArray(reinterpret_cast<const char*>(samples.data()), static_cast<qsizetype>(samples.size() * 2));
}

// Where the sound in {samples} begins and ends: the first and last sample louder than {level}.
struct Span {
    std::int64_t start = 0;
    std::int64_t end = 0;
};
inline Span loud_span(const Samples& samples, int level = 300) {
    const auto loud = [level](std::int16_t s) { return s > level || s < -level; };
    const auto first = std::find_if(samples.begin(), samples.end(), loud);
    const auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
    return {first - samples.begin(), last - samples.begin()};
}

} // namespace ozmi::test
