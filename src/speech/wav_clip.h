#pragma once

#include <QByteArray>
#include <string_view>

namespace ozmi::speech {

// Uncompressed 16-bit PCM ready for a speaker.
struct WavClip {
    int sample_rate = 0;
    int channels = 0;
    QByteArray pcm;
};

// Reads a RIFF/WAVE file chunk by chunk (the service may put chunks before "data"). Throws SpeechError when it
// is not 16-bit PCM WAV.
WavClip parse_wav(std::string_view file);

} // namespace ozmi::speech
