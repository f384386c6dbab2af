// CPU of the transcription engine's voice-activity detector while listening: a minute of 16 kHz audio (voiced
// bursts, pauses and a faint noise floor, synthesised here so that the figure needs no tools) fed in the
// microphone's 20 ms blocks. "audio_s_per_s" is how many seconds of audio one core handles in a second; the
// share of a core while listening is its inverse.
#include "speech/vad.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr int RATE = 16000;
constexpr int SECONDS = 60;

std::vector<std::int16_t> a_minute_of_talk() {
    std::vector<std::int16_t> samples(static_cast<std::size_t>(RATE * SECONDS));
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 60.0);
    const double pi = std::acos(-1.0);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / RATE;
        // 1.5 s of speech-like sound in every 2.5 s: harmonics of 140 Hz under a 4 Hz syllable rhythm.
        double voice = 0;
        if (std::fmod(t, 2.5) < 1.5) {
            const double syllables = 0.5 + 0.5 * std::sin(2 * pi * 4 * t);
            for (int harmonic = 1; harmonic <= 8; ++harmonic)
                voice += std::sin(2 * pi * 140 * harmonic * t) / harmonic;
            voice *= 4000 * syllables;
        }
        samples[i] = static_cast<std::int16_t>(std::lround(voice + noise(random)));
    }
    return samples;
}

void BM_VadListening(benchmark::State& state) {
    const std::vector<std::int16_t> audio = a_minute_of_talk();
    constexpr std::size_t BLOCK = RATE / 50;
    std::size_t utterances = 0;
    for (auto _ : state) {
        ozmi::speech::VoiceActivityDetector vad;
        for (std::size_t at = 0; at < audio.size(); at += BLOCK)
            utterances += vad.feed(audio.data() + at, BLOCK).size();
        benchmark::DoNotOptimize(utterances);
    }
    state.counters["audio_s_per_s"] = benchmark::Counter(SECONDS, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["utterances"] = static_cast<double>(utterances) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_VadListening)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
