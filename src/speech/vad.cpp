/*
 * Splits a sample stream into utterances by comparing each frame's energy with a moving noise
 * floor. Incoming samples are grouped into fixed frames; outside an utterance these go into a
 * short history, and enough voiced ones turn that history into the start of an utterance. Frames
 * are then appended until quiet or the length limit ends it, and a last check drops it if too
 * little of it was voiced. The state carries over between calls without a lock, so one thread at a
 * time must feed the detector, in stream order.
 */
#include "speech/vad.h"

#include <algorithm>
#include <cmath>

namespace ozmi::speech {
namespace {

// Frames looked at to decide that speech has begun, and how many of them must be voiced: a click fills one
// frame, a syllable several in a row.
constexpr std::size_t ONSET_FRAMES = 5;
constexpr std::size_t ONSET_VOICED = 3;

constexpr double FULL_SCALE = 32768.0;
constexpr double PRE_EMPHASIS = 0.97;

// Rounds down to whole frames, but never below one: with 20 ms frames, 700 ms gives 35, 50 ms
// gives 2 and 5 ms gives 1.
std::size_t frames_in(std::chrono::milliseconds span, std::chrono::milliseconds frame) {
    return static_cast<std::size_t>(std::max<long long>(1, span.count() / frame.count()));
}

// Mean square energy on the scale of 16-bit samples. -60 dB gives 0.000001 * 32768 * 32768, about
// 1074.
double energy_from_dbfs(double dbfs) { return std::pow(10.0, dbfs / 10.0) * FULL_SCALE * FULL_SCALE; }

} // namespace

// With the default options a frame is 320 samples, the pre-roll 15 frames, the tail 10, the
// longest utterance 1500 and the floor window 75. A threshold of 10 dB becomes a factor of 10 in
// energy.
VoiceActivityDetector::VoiceActivityDetector(VadOptions options)
    : options_(options),
      frame_samples_(static_cast<std::size_t>(options.sample_rate * options.frame.count() / 1000)),
      pre_roll_frames_(frames_in(options.pre_roll, options.frame)),
      hangover_frames_(frames_in(options.hangover, options.frame)),
      tail_frames_(frames_in(options.tail, options.frame)), max_frames_(frames_in(options.max_utterance, options.frame)),
      min_voiced_frames_(frames_in(options.min_voiced, options.frame)),
      floor_frames_(frames_in(options.floor_window, options.frame)),
      threshold_ratio_(std::pow(10.0, options.threshold_db / 10.0)),
      min_floor_(energy_from_dbfs(options.min_floor_dbfs)) {
    partial_.reserve(frame_samples_);
}

std::vector<VadUtterance> VoiceActivityDetector::feed(const std::int16_t* samples, std::size_t count) {
    std::vector<VadUtterance> ended;
    while (count > 0) {
        // Whole frames are read straight from the caller's buffer, but only when no remainder is
        // waiting, or samples would be taken out of order. With 320-sample frames, a first piece
        // of 500 leaves 180 in partial_; a second takes 140 to fill that frame, uses 320 directly
        // and leaves 40.
        if (partial_.empty() && count >= frame_samples_) {
            _frame(samples, ended);
            samples += frame_samples_;
            count -= frame_samples_;
            continue;
        }
        const std::size_t take = std::min(count, frame_samples_ - partial_.size());
        partial_.insert(partial_.end(), samples, samples + take);
        samples += take;
        count -= take;
        if (partial_.size() == frame_samples_) {
            _frame(partial_.data(), ended);
            partial_.clear();
        }
    }
    return ended;
}

std::optional<VadUtterance> VoiceActivityDetector::finish() {
    partial_.clear();
    history_.clear();
    if (!in_utterance_)
        return std::nullopt;
    return _end_utterance();
}

double VoiceActivityDetector::_floor() const {
    if (recent_energy_.empty())
        return min_floor_;
    return std::max(min_floor_, *std::min_element(recent_energy_.begin(), recent_energy_.end()));
}

// _frame() adds the current energy before asking, so a frame is part of its own floor. With a
// positive threshold_db the very first frame can therefore never be loud.
double VoiceActivityDetector::_threshold() const { return _floor() * threshold_ratio_; }

void VoiceActivityDetector::_frame(const std::int16_t* samples, std::vector<VadUtterance>& ended) {
    // Energy after pre-emphasis: a fan's hum or a rumble has most of its energy far below the voice's, and its
    // frames would otherwise swing too widely for a floor to hold them.
    double sum = 0;
    std::size_t crossings = 0;
    for (std::size_t i = 0; i < frame_samples_; ++i) {
        // previous_sample_ outlives the frame, so the first sample of a frame is compared with its
        // true predecessor and frame borders cause no jump in energy.
        const double emphasised = samples[i] - PRE_EMPHASIS * previous_sample_;
        sum += emphasised * emphasised;
        if (i > 0 && (samples[i] >= 0) != (samples[i - 1] >= 0))
            ++crossings;
        previous_sample_ = samples[i];
    }
    const double energy = sum / static_cast<double>(frame_samples_);
    const double zero_crossings = static_cast<double>(crossings) / static_cast<double>(frame_samples_ - 1);

    recent_energy_.push_back(energy);
    if (recent_energy_.size() > floor_frames_)
        recent_energy_.pop_front();
    const bool loud = energy > _threshold();
    // A frame of 320 samples has 319 neighbouring pairs, so at the default limit of 0.3 up to 95
    // sign changes still count as voiced.
    const bool voiced = loud && zero_crossings <= options_.max_voiced_zero_crossings;
    ++frames_seen_;

    if (!in_utterance_) {
        history_.push_back({std::vector<std::int16_t>(samples, samples + frame_samples_), energy, voiced});
        if (history_.size() > pre_roll_frames_ + ONSET_FRAMES)
            history_.pop_front();
        // The voiced frames need not be adjacent: any three of the newest five will do. With fewer
        // than five in the history, those present are judged.
        const auto onset_begin = history_.end() - static_cast<std::ptrdiff_t>(std::min(history_.size(), ONSET_FRAMES));
        if (std::count_if(onset_begin, history_.end(), [](const Frame& frame) { return frame.voiced; }) >=
            static_cast<std::ptrdiff_t>(ONSET_VOICED))
            _begin_utterance();
        // The current frame is already in the history that _begin_utterance() takes over; going on
        // would append it twice.
        return;
    }

    utterance_.insert(utterance_.end(), samples, samples + frame_samples_);
    utterance_energy_.push_back(energy);
    utterance_voiced_.push_back(voiced);
    // Loud is enough here, voiced or not, so that a hissing consonant does not count towards the
    // quiet that ends the utterance.
    if (loud) {
        last_loud_frame_ = utterance_energy_.size() - 1;
        frames_since_loud_ = 0;
    } else {
        ++frames_since_loud_;
    }
    if (frames_since_loud_ >= hangover_frames_ || utterance_energy_.size() >= max_frames_) {
        if (auto utterance = _end_utterance())
            ended.push_back(std::move(*utterance));
    }
}

// Called only when the onset window holds voiced frames, which is what stops the search below.
// With 20 frames in the history and the first voiced one of the onset at 17, the utterance starts
// at 17 - 15 = 2.
void VoiceActivityDetector::_begin_utterance() {
    const std::size_t onset_start = history_.size() - std::min(history_.size(), ONSET_FRAMES);
    std::size_t first_voiced = onset_start;
    while (!history_[first_voiced].voiced)
        ++first_voiced;
    const std::size_t first = first_voiced - std::min(first_voiced, pre_roll_frames_);

    in_utterance_ = true;
    // frames_seen_ already counts the newest frame. At 100 frames seen, with 20 in the history and
    // a start at 2, the first frame is number 100 - 18 = 82.
    utterance_first_frame_ = frames_seen_ - static_cast<std::int64_t>(history_.size() - first);
    for (std::size_t i = first; i < history_.size(); ++i) {
        const Frame& frame = history_[i];
        utterance_.insert(utterance_.end(), frame.samples.begin(), frame.samples.end());
        utterance_energy_.push_back(frame.energy);
        utterance_voiced_.push_back(frame.voiced);
        if (frame.energy > _threshold())
            last_loud_frame_ = utterance_energy_.size() - 1;
    }
    frames_since_loud_ = utterance_energy_.size() - 1 - last_loud_frame_;
    history_.clear();
}

std::optional<VadUtterance> VoiceActivityDetector::_end_utterance() {
    // Cuts the quiet at the end down to the tail. If the last loud frame is 99 and 35 quiet ones
    // followed, 110 of the 135 frames are kept.
    const std::size_t kept = std::min(utterance_energy_.size(), last_loud_frame_ + 1 + tail_frames_);
    // Judged against the floor as it is now: a noise that started with the utterance has raised the floor to its
    // own level by the time the utterance ends, and then none of its frames counts.
    const double threshold = _threshold();
    std::size_t voiced = 0;
    for (std::size_t i = 0; i < kept; ++i)
        if (utterance_voiced_[i] && utterance_energy_[i] > threshold)
            ++voiced;

    std::optional<VadUtterance> result;
    if (voiced >= min_voiced_frames_) {
        VadUtterance utterance;
        // The end is exclusive. A first frame of 82 and 110 kept frames of 320 samples give 26240
        // to 61440.
        utterance.start = utterance_first_frame_ * static_cast<std::int64_t>(frame_samples_);
        utterance.end = utterance.start + static_cast<std::int64_t>(kept * frame_samples_);
        utterance.samples.assign(utterance_.begin(), utterance_.begin() + static_cast<std::ptrdiff_t>(kept * frame_samples_));
        result = std::move(utterance);
    }
    // Cleared whether or not the utterance was kept, so a rejected noise leaves nothing behind for
    // the next one.
    in_utterance_ = false;
    utterance_.clear();
    utterance_energy_.clear();
    utterance_voiced_.clear();
    frames_since_loud_ = 0;
    last_loud_frame_ = 0;
    return result;
}

} // namespace ozmi::speech
