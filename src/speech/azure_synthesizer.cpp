/*
 * Turns text into speech by posting SSML to the cloud service's text-to-speech endpoint. The
 * constructor settles the address once, _check turns an unusable address or a missing key into a
 * SpeechError, and _request builds the POST from the stored configuration and options. Text, voice
 * and language all pass through escape_xml on their way into the body.
 */
#include "speech/azure_synthesizer.h"

#include "net/endpoint.h"
#include "net/http_client.h"
#include "base/text.h"
#include "base/logger.h"

namespace ozmi::speech {
namespace {

// The service refuses SSML that is not well-formed XML, and the clipboard can hold anything. Besides the markup
// characters, bytes that are not UTF-8 become U+FFFD and the characters XML 1.0 forbids become blanks (a word
// processor's vertical tab for a line break, a form feed from a PDF), so that the rest is still read aloud.
std::string escape_xml(const std::string& text) {
    // Works on whole code points, not bytes, so a multi-byte character is copied or replaced as a
    // unit. For example, "R&D" followed by a vertical tab becomes "R&amp;D" and a blank.
    std::string out;
    out.reserve(text.size());
    for (const char32_t c : decode_utf8(text)) {
        switch (c) {
        case U'&':
            out += "&amp;";
            break;
        case U'<':
            out += "&lt;";
            break;
        case U'>':
            out += "&gt;";
            break;
        case U'"':
            out += "&quot;";
            break;
        case U'\'':
            out += "&apos;";
            break;
        default:
            // Tab, line feed and carriage return are the only control characters below 0x20 that
            // XML 1.0 allows, so they are kept.
            if ((c < 0x20 && c != U'\t' && c != U'\n' && c != U'\r') || c == 0xFFFE || c == 0xFFFF)
                out += ' ';
            else
                out += encode_utf8(c);
        }
    }
    return out;
}

} // namespace

std::string synthesis_ssml(const std::string& text, const std::string& voice, const std::string& language) {
    // The attributes are in single quotes, so an unescaped apostrophe in the voice or language
    // would end them early.
    return "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='" + escape_xml(language) +
           "'><voice name='" + escape_xml(voice) + "'>" + escape_xml(text) + "</voice></speak>";
}

AzureSynthesizer::AzureSynthesizer(SpeechConfig config, std::unique_ptr<AudioOutput> output, SynthesizerOptions options)
    : HttpSynthesizer(std::move(output)), config_(std::move(config)), options_(std::move(options)) {
    // A configured endpoint is used whole and the region is then ignored.
    url_ = config_.synthesis_endpoint.empty()
               ? "https://" + config_.region + ".tts.speech.microsoft.com/cognitiveservices/v1"
               : config_.synthesis_endpoint;
    // Comes last, when the members that _check and _request read are set.
    begin();
}

// Called here rather than left to the base destructor, which runs after this class's members and
// overrides are gone.
AzureSynthesizer::~AzureSynthesizer() { finish(); }

void AzureSynthesizer::_check() const {
    if (!url_.starts_with("https://") && !url_.starts_with("http://"))
        throw SpeechError("The text-to-speech endpoint is not an HTTP address (https://...)");
    if (const auto refusal = net::key_refusal("tts_endpoint", url_))
        throw SpeechError(*refusal);
    if (config_.subscription_key.empty())
        throw SpeechError("The speech key is not set");
}

net::HttpRequest AzureSynthesizer::_request(const std::string& text, const std::atomic<bool>* cancel) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = url_;
    request.headers = {{"Ocp-Apim-Subscription-Key", config_.subscription_key},
                       {"Content-Type", "application/ssml+xml"},
                       {"X-Microsoft-OutputFormat", options_.output_format},
                       {"User-Agent", "Ozmi"}};
    request.body = synthesis_ssml(text, options_.voice, config_.recognition_language);
    request.connect_timeout = options_.connect_timeout;
    request.total_timeout = options_.total_timeout;
    // Only the pointer is stored, so the flag must outlive the request.
    request.cancel = cancel;
    request.max_reply_bytes = options_.max_audio_bytes;
    return request;
}

std::string AzureSynthesizer::_describe(long status) const {
    if (status == 401 || status == 403)
        return "authentication failed (HTTP " + std::to_string(status) + "); check the speech key and its region";
    return HttpSynthesizer::_describe(status);
}

} // namespace ozmi::speech
