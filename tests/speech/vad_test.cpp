#include "speech/vad.h"
#include "test_audio.h"

#include <functional>
#include <gtest/gtest.h>

namespace ozmi::speech {
namespace {

using test::Samples;
using test::Span;

constexpr std::int64_t MS = test::AUDIO_RATE / 1000;

struct Recording {
    Samples samples;
    // Where speech is, one span per utterance expected.
    std::vector<Span> speech;
};

// Places {phrase} at {at} samples into a recording, and records its span.
void place(Recording& recording, const Samples& phrase, std::int64_t at) {
    const Span span = test::loud_span(phrase);
    recording.samples = test::mixed(recording.samples, test::joined({Samples(static_cast<std::size_t>(at), 0), phrase}));
    recording.speech.push_back({at + span.start, at + span.end});
}

std::vector<VadUtterance> detect(const Samples& samples, std::size_t piece = 317) {
    VoiceActivityDetector vad;
    std::vector<VadUtterance> found;
    // Pieces of an odd size: the detector's frames must not depend on how the stream arrives.
    for (std::size_t at = 0; at < samples.size(); at += piece)
        for (auto& utterance : vad.feed(samples.data() + at, std::min(piece, samples.size() - at)))
            found.push_back(std::move(utterance));
    if (auto last = vad.finish())
        found.push_back(std::move(*last));
    return found;
}

class Vad : public testing::Test {
protected:
    test::TempDir temp;
};

TEST_F(Vad, FindsEachUtteranceWithItsPreRollAndLeavesNoiseAlone) {
    const Samples hello = test::spoken("Hello, this is a test of dictation.", temp.path());
    const Samples second = test::spoken("And here is the second sentence.", temp.path());
    struct Row {
        const char* name;
        std::function<Recording()> make;
    };
    const Row rows[] = {
        {"speech between silences",
         [&] {
             Recording r{test::silence(5), {}};
             place(r, hello, 1000 * MS);
             return r;
         }},
        {"two phrases apart",
         [&] {
             Recording r{test::silence(1), {}};
             place(r, hello, 500 * MS);
             place(r, second, static_cast<std::int64_t>(hello.size()) + 1700 * MS);
             return r;
         }},
        {"speech after a noise floor",
         [&] {
             Recording r{test::synthesized({"9", "pinknoise", "vol", "0.03"}, temp.path()), {}};
             place(r, hello, 4000 * MS);
             return r;
         }},
        {"speech over a fan's hum that starts with it",
         [&] {
             Recording r{test::synthesized({"6", "brownnoise", "vol", "0.05"}, temp.path()), {}};
             place(r, hello, 2500 * MS);
             return r;
         }},
        {"clicks", [&] { return Recording{test::synthesized({"0.004", "sine", "1000", "pad", "0", "0.3", "repeat", "15"}, temp.path()), {}}; }},
        {"silence", [&] { return Recording{test::silence(10), {}}; }},
        {"hiss", [&] { return Recording{test::synthesized({"6", "whitenoise", "vol", "0.1"}, temp.path()), {}}; }},
        {"rumble that begins suddenly",
         [&] { return Recording{test::joined({test::silence(2), test::synthesized({"6", "brownnoise", "vol", "0.2"}, temp.path())}), {}}; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Recording recording = row.make();
        const auto found = detect(recording.samples);
        ASSERT_EQ(found.size(), recording.speech.size());
        for (std::size_t i = 0; i < found.size(); ++i) {
            const Span& speech = recording.speech[i];
            SCOPED_TRACE(i);
            // About 300 ms before the first sound, so that a soft beginning is never cut.
            EXPECT_LE(found[i].start, speech.start - 200 * MS) << found[i].start / MS << " ms";
            EXPECT_GE(found[i].start, speech.start - 400 * MS) << found[i].start / MS << " ms";
            // The whole phrase, and not the long quiet after it.
            EXPECT_GE(found[i].end, speech.end) << found[i].end / MS << " ms";
            EXPECT_LE(found[i].end, speech.end + 300 * MS) << found[i].end / MS << " ms";
            EXPECT_EQ(static_cast<std::int64_t>(found[i].samples.size()), found[i].end - found[i].start);
            EXPECT_TRUE(std::equal(found[i].samples.begin(), found[i].samples.end(),
                                   recording.samples.begin() + found[i].start));
        }
    }
}

// A pause shorter than the hangover keeps one utterance; a longer one ends it.
TEST_F(Vad, APauseEndsTheUtteranceOnlyOnceItIsLongEnough) {
    const Samples spoken = test::spoken("Hello there.", temp.path());
    const Span span = test::loud_span(spoken);
    const Samples phrase(spoken.begin() + span.start, spoken.begin() + span.end);
    for (const auto& [pause_ms, utterances] : {std::pair{400, 1u}, std::pair{1000, 2u}}) {
        SCOPED_TRACE(pause_ms);
        const Samples samples = test::joined(
            {test::silence(1), phrase, test::silence(pause_ms / 1000.0), phrase, test::silence(2)});
        EXPECT_EQ(detect(samples).size(), utterances);
    }
}

// Speech that goes on without a pause is cut at 30 s; the rest is the next utterance, and no sample is lost or
// sent twice.
TEST_F(Vad, SpeechWithoutPauseIsCutAtThirtySeconds) {
    const Samples phrase = test::spoken("one two three four five six seven eight nine ten", temp.path());
    const Span span = test::loud_span(phrase);
    const Samples tight(phrase.begin() + span.start, phrase.begin() + span.end);
    std::vector<Samples> pieces = {test::silence(1)};
    while (pieces.size() * tight.size() < 38 * static_cast<std::size_t>(test::AUDIO_RATE))
        pieces.push_back(tight);
    pieces.push_back(test::silence(2));
    const auto found = detect(test::joined(pieces));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].end - found[0].start, 30000 * MS);
    EXPECT_GE(found[1].start, found[0].end);
    EXPECT_LE(found[1].start, found[0].end + 100 * MS);
}

// The stream ending in the middle of speech hands over what was said so far; ending in silence, nothing.
TEST_F(Vad, FinishingMidSpeechHandsOverTheUtteranceInProgress) {
    const Samples phrase = test::spoken("Stop in the middle of this sentence please.", temp.path());
    VoiceActivityDetector vad;
    const Samples head = test::joined({test::silence(1), Samples(phrase.begin(), phrase.begin() + static_cast<std::ptrdiff_t>(phrase.size() / 2))});
    EXPECT_TRUE(vad.feed(head.data(), head.size()).empty());
    EXPECT_TRUE(vad.in_utterance());
    const auto last = vad.finish();
    ASSERT_TRUE(last);
    EXPECT_LE(last->start, (1000 + 0) * MS);
    EXPECT_FALSE(vad.finish());
}

} // namespace
} // namespace ozmi::speech
