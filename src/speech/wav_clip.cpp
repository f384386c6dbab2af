/*
 * Reads WAV files into playable clips and writes the header for mono ones. parse_wav walks the
 * chunks from byte 12, remembers the format when it meets it and returns at the first data chunk,
 * so the format has to come first. wav_header is independent of it and writes the fixed fields in
 * file order. Both go through small helpers for little-endian numbers.
 */
#include "speech/wav_clip.h"

#include "speech/speech_service.h"

#include <cstdint>

namespace ozmi::speech {
namespace {

// The cast through unsigned char keeps bytes from 0x80 up from being sign-extended over the
// others. The caller must have checked that four bytes are there.
std::uint32_t read_u32(std::string_view data, std::size_t at) {
    const auto byte = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + i]));
    };
    return byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
}

void put_le(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint16_t read_u16(std::string_view data, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(data[at]) | static_cast<unsigned char>(data[at + 1])
                                                                                 << 8);
}

} // namespace

WavClip parse_wav(std::string_view file) {
    // The size field at byte 4 is not checked, so a streamed file with a zero there still passes.
    if (file.size() < 12 || file.substr(0, 4) != "RIFF" || file.substr(8, 4) != "WAVE")
        throw SpeechError("The synthesized audio is not a WAV file");
    WavClip clip;
    bool have_format = false;
    std::size_t at = 12;
    while (at + 8 <= file.size()) {
        const std::string_view id = file.substr(at, 4);
        const std::size_t size = read_u32(file, at + 4);
        const std::size_t body = at + 8;
        if (id == "fmt ") {
            // Sixteen bytes cover the fields read below; a longer chunk is accepted and its extra
            // bytes are skipped with it.
            if (size < 16 || body + 16 > file.size())
                throw SpeechError("The synthesized audio has a broken format chunk");
            const auto format = read_u16(file, body);
            const auto bits = read_u16(file, body + 14);
            // 0xFFFE is the extensible form; its sub-format is PCM for every output the service offers here.
            if ((format != 1 && format != 0xFFFE) || bits != 16)
                throw SpeechError("The synthesized audio is not 16-bit PCM");
            clip.channels = read_u16(file, body + 2);
            clip.sample_rate = static_cast<int>(read_u32(file, body + 4));
            // Zero channels or a zero rate count as no format, so the data chunk that follows is
            // refused.
            have_format = clip.channels > 0 && clip.sample_rate > 0;
        } else if (id == "data") {
            if (!have_format)
                throw SpeechError("The synthesized audio has no format before its samples");
            // A streamed file may give 0 or too large a size: the samples then run to the end of the file.
            const std::size_t available = file.size() - body;
            const std::size_t length = (size == 0 || size > available) ? available : size;
            // Clearing the lowest bit drops half a sample at the end: 101 bytes become 100. The
            // bytes are copied, so the clip may outlive the file's buffer.
            clip.pcm = QByteArray(file.data() + body, static_cast<qsizetype>(length & ~std::size_t(1)));
            return clip;
        }
        // Chunks are padded to an even length.
        at = body + size + (size & 1);
    }
    throw SpeechError("The synthesized audio holds no samples");
}

std::string wav_header(int sample_rate, std::optional<std::uint32_t> data_bytes) {
    std::string out;
    out.reserve(44);
    out += "RIFF";
    // Counts everything after the first 8 bytes, which is 36 of the header's 44 plus the samples:
    // 32000 bytes of audio give 32036.
    put_le(out, data_bytes ? 36 + *data_bytes : 0, 4);
    out += "WAVEfmt ";
    put_le(out, 16, 4);
    put_le(out, 1, 2); // PCM
    put_le(out, 1, 2); // mono
    put_le(out, static_cast<std::uint32_t>(sample_rate), 4);
    // Bytes per second, at two bytes a sample: 16000 Hz gives 32000. The next two fields are the
    // bytes per sample frame and the bits per sample, and must agree with it.
    put_le(out, static_cast<std::uint32_t>(sample_rate * 2), 4);
    put_le(out, 2, 2);
    put_le(out, 16, 2);
    out += "data";
    put_le(out, data_bytes.value_or(0), 4);
    return out;
}

} // namespace ozmi::speech
