// The JSON body of a speech.phrase message: the recognised text, its status and where it ends in the audio.

#include "fuzz_support.h"
#include "speech/speech_protocol.h"

#include <cstdlib>

using namespace ozmi::speech;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const protocol::Phrase phrase = protocol::parse_phrase(ozmi::fuzz::as_text(data, size));
    using Kind = protocol::Phrase::Kind;
    // Canceled and Invalid must say why: the user sees that text and nothing else.
    if ((phrase.kind == Kind::Canceled || phrase.kind == Kind::Invalid) && phrase.error.empty())
        std::abort();
    // The replay after a reconnection starts at this position; a negative one would replay audio from before the turn.
    if (phrase.end_ticks) {
        if (*phrase.end_ticks < 0)
            std::abort();
        if (protocol::ticks_to_bytes(*phrase.end_ticks) < 0)
            std::abort();
    }
    return 0;
}
