/*
 * Maps each result reason to its qualified name; a value outside the enumeration falls through the
 * switch to "ResultReason.Unknown".
 */
#include "speech/speech_service.h"

namespace ozmi::speech {

std::string to_string(ResultReason reason) {
    switch (reason) {
    case ResultReason::RecognizedSpeech:
        return "ResultReason.RecognizedSpeech";
    case ResultReason::NoMatch:
        return "ResultReason.NoMatch";
    case ResultReason::Canceled:
        return "ResultReason.Canceled";
    }
    return "ResultReason.Unknown";
}

} // namespace ozmi::speech
