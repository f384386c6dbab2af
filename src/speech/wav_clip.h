#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <string>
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

// The 44-byte RIFF header of 16-bit mono PCM at {sample_rate} followed by {data_bytes} of samples. Without
// {data_bytes}, for a stream that has no end yet, both sizes are zero.
std::string wav_header(int sample_rate, std::optional<std::uint32_t> data_bytes);

} // namespace ozmi::speech
