#pragma once

#include "net/http_client.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// The wire format of a transcription service that takes one recorded utterance per request.
namespace ozmi::speech {

// {samples} as a WAV file: RIFF, PCM 16-bit, mono, at {sample_rate}.
std::string wav_file(const std::vector<std::int16_t>& samples, int sample_rate);

struct TranscriptionFields {
    std::string model;
    // Empty: the service detects the language.
    std::string language;
    // Text the model continues from; empty for none.
    std::string prompt;
};

// POST {url} as multipart/form-data with the WAV as `file`, the fields, and the key as a bearer token (no
// Authorization header when {key} is empty, for a local server that takes none).
net::HttpRequest transcription_request(const std::string& url, const std::string& key, const std::string& wav,
                                       const TranscriptionFields& fields, std::chrono::milliseconds timeout,
                                       const std::atomic<bool>* cancel);

// The text of a {"text": ...} reply. Throws std::runtime_error when the body is not such a reply.
std::string transcription_text(const std::string& body);

} // namespace ozmi::speech
