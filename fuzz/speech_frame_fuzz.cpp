// A text frame from the speech service, read as the recognition session reads it: the header block, then for a
// phrase its JSON body and the audio position it names.

#include "fuzz_support.h"
#include "speech/speech_protocol.h"

#include <cstdlib>

using namespace ozmi::speech;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view frame = ozmi::fuzz::as_text(data, size);
    const auto message = protocol::parse_service_message(frame);
    if (!message)
        return 0;
    // The session compares paths and ids in one letter case only; a header that slipped through unnormalised would
    // make it drop the service's replies.
    if (message->path.empty() || message->headers.count("path") == 0)
        std::abort();
    if (message->body.size() > frame.size())
        std::abort();
    if (message->path == "speech.phrase") {
        const protocol::Phrase phrase = protocol::parse_phrase(message->body);
        if (phrase.end_ticks) {
            if (*phrase.end_ticks < 0)
                std::abort();
            (void)protocol::ticks_to_bytes(*phrase.end_ticks);
        }
    }
    return 0;
}
