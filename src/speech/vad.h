#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

// Cuts the microphone's 16 kHz mono stream into utterances for a service that transcribes whole recordings.
// Transcription models invent words when given silence or noise, so only stretches that hold speech are ever
// handed on.
namespace ozmi::speech {

struct VadOptions {
    int sample_rate = 16000;
    // Decisions are made per frame of this length.
    std::chrono::milliseconds frame{20};
    // Audio kept from before the first speech frame, so that a soft first syllable is not cut off.
    std::chrono::milliseconds pre_roll{300};
    // Quiet after speech that ends the utterance.
    std::chrono::milliseconds hangover{700};
    // Quiet kept after the last speech frame: a model hears a word's end better with a little room after it.
    std::chrono::milliseconds tail{200};
    // An utterance that goes on this long is ended and sent, and the next one begins.
    std::chrono::milliseconds max_utterance{30000};
    // Voiced frames an utterance needs, measured against the noise floor at its end; clicks, bumps and a noise
    // that has just begun have fewer.
    std::chrono::milliseconds min_voiced{200};
    // A frame is loud when its energy is this far above the noise floor.
    double threshold_db = 10.0;
    // The floor never goes below this level (dB below full scale): a perfectly quiet line is not a reason to
    // take the faintest hiss for speech.
    double min_floor_dbfs = -60.0;
    // The noise floor is the quietest frame of this much recent audio: it follows a room that gets quieter at
    // once and a louder one (a fan switched on) after this long.
    std::chrono::milliseconds floor_window{1500};
    // Share of neighbouring samples that change sign, above which a loud frame is hiss rather than voice.
    double max_voiced_zero_crossings = 0.3;
};

struct VadUtterance {
    // Positions in the stream, in samples from the first one fed.
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::vector<std::int16_t> samples;
};

// A detector on energy and zero crossings with an adaptive noise floor. Feed it the stream in pieces of any
// size; it returns each utterance once it has ended.
class VoiceActivityDetector {
public:
    explicit VoiceActivityDetector(VadOptions options = {});

    // Takes the next samples of the stream; returns the utterances they ended, in order.
    std::vector<VadUtterance> feed(const std::int16_t* samples, std::size_t count);
    // The stream ends here (listening stopped): the utterance in progress, when it holds speech.
    std::optional<VadUtterance> finish();

    // Whether an utterance has begun and not yet ended.
    bool in_utterance() const { return in_utterance_; }

private:
    void _frame(const std::int16_t* frame, std::vector<VadUtterance>& ended);
    void _begin_utterance();
    std::optional<VadUtterance> _end_utterance();
    double _floor() const;
    double _threshold() const;

    VadOptions options_;
    std::size_t frame_samples_;
    std::size_t pre_roll_frames_;
    std::size_t hangover_frames_;
    std::size_t tail_frames_;
    std::size_t max_frames_;
    std::size_t min_voiced_frames_;
    std::size_t floor_frames_;
    double threshold_ratio_;
    double min_floor_;

    std::vector<std::int16_t> partial_;
    double previous_sample_ = 0;
    std::int64_t frames_seen_ = 0;
    // Energies of the last floor_window frames, for the floor.
    std::deque<double> recent_energy_;
    struct Frame {
        std::vector<std::int16_t> samples;
        double energy = 0;
        bool voiced = false;
    };
    // The frames before an utterance: its pre-roll and its onset.
    std::deque<Frame> history_;

    bool in_utterance_ = false;
    std::int64_t utterance_first_frame_ = 0;
    std::vector<std::int16_t> utterance_;
    // Energy and voicing of each frame of the utterance, for the check at its end.
    std::vector<double> utterance_energy_;
    std::vector<bool> utterance_voiced_;
    std::size_t frames_since_loud_ = 0;
    std::size_t last_loud_frame_ = 0;
};

} // namespace ozmi::speech
