/*
 * Turns recorded samples into an HTTP request for a transcription service and reads the reply.
 * wav_file puts a header before the samples, transcription_request wraps that file and the text
 * fields in one multipart body under a fresh boundary, and transcription_text takes the text out
 * of the JSON answer. Nothing is sent here; the only state kept between calls is a random
 * generator per thread.
 */
#include "speech/transcription_request.h"

#include "speech/wav_clip.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

namespace ozmi::speech {
namespace {

// Long and random, so that it cannot occur inside the audio by chance.
std::string random_boundary() {
    static constexpr char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    thread_local std::mt19937_64 generator{std::random_device{}()};
    // Both bounds are inclusive and sizeof counts the terminating NUL: 37 bytes give the indexes 0
    // to 35, so the NUL is never picked.
    std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof(DIGITS)) - 2);
    std::string boundary = "ozmi-";
    for (int i = 0; i < 32; ++i)
        boundary.push_back(DIGITS[pick(generator)]);
    return boundary;
}

void add_field(std::string& body, const std::string& boundary, const std::string& name, const std::string& value) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

} // namespace

std::string wav_file(const std::vector<std::int16_t>& samples, int sample_rate) {
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::string out = wav_header(sample_rate, data_bytes);
    out.reserve(out.size() + data_bytes);
    for (const std::int16_t sample : samples) {
        // Made unsigned first so that the shift brings in no sign bits: -2 becomes 0xFFFE and is
        // written as FE, then FF, the little-endian order WAV needs.
        const auto value = static_cast<std::uint16_t>(sample);
        out.push_back(static_cast<char>(value & 0xFF));
        out.push_back(static_cast<char>(value >> 8));
    }
    return out;
}

net::HttpRequest transcription_request(const std::string& url, const std::string& key, const std::string& wav,
                                       const TranscriptionFields& fields, std::chrono::milliseconds timeout,
                                       const std::atomic<bool>* cancel) {
    const std::string boundary = random_boundary();
    std::string body;
    // The 1024 bytes are room for the part headers and short fields; a long prompt only costs a
    // reallocation.
    body.reserve(wav.size() + 1024);
    body += "--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"utterance.wav\"\r\n"
            "Content-Type: audio/wav\r\n\r\n";
    body += wav;
    body += "\r\n";
    add_field(body, boundary, "model", fields.model);
    add_field(body, boundary, "response_format", "json");
    if (!fields.language.empty())
        add_field(body, boundary, "language", fields.language);
    if (!fields.prompt.empty())
        add_field(body, boundary, "prompt", fields.prompt);
    // The two dashes after the boundary mark the end of the whole form; without them a receiver
    // would expect another part.
    body += "--" + boundary + "--\r\n";

    net::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}, {"Accept", "application/json"}};
    if (!key.empty())
        request.headers.emplace_back("Authorization", "Bearer " + key);
    request.body = std::move(body);
    // Connecting may not outlast the whole request, so a short timeout lowers the default connect
    // limit, but a long one never raises it.
    request.connect_timeout = std::min(timeout, request.connect_timeout);
    request.total_timeout = timeout;
    // Passed on as a pointer, so the flag must outlive the use of the request.
    request.cancel = cancel;
    return request;
}

std::string transcription_text(const std::string& body) {
    // With exceptions switched off, malformed JSON yields a discarded value, which is not an
    // object and so ends in the same error as a reply without text.
    const nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
    if (!reply.is_object() || !reply.contains("text") || !reply["text"].is_string())
        throw std::runtime_error("the transcription service's answer holds no text");
    return reply["text"].get<std::string>();
}

} // namespace ozmi::speech
