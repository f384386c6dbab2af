#pragma once

#include "speech/wav_clip.h"

#include <functional>
#include <memory>
#include <string>

namespace ozmi::speech {

// Where read-aloud audio goes.
class AudioOutput {
public:
    using ErrorHandler = std::function<void(const std::string& error)>;

    virtual ~AudioOutput() = default;

    // Queues {clip} behind whatever is playing and returns at once; a clip that cannot be played is reported
    // to {on_error}, from the output's own thread.
    virtual void play(WavClip clip, ErrorHandler on_error) = 0;
};

// The system's default speaker through Qt Multimedia, on a thread of its own. Throws SpeechError when the
// system has no output device (or no sound server).
std::unique_ptr<AudioOutput> speaker_output();

} // namespace ozmi::speech
