/*
 * Turns text into SSML, posts it to the text-to-speech endpoint and plays the WAV reply.
 * speak_text_async checks and queues on the caller's thread; _run takes the jobs one at a time on
 * the worker thread, where _speak makes the request, starts the playback and reports the outcome.
 * mutex_ guards the queue, while the configuration, the options and url_ are fixed before the
 * worker starts and are read without it. closing_ ends both the wait for work and a request in
 * flight.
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
    std::string out;
    out.reserve(text.size());
    // Each character is handled once, so the ampersand that an escape brings in is not escaped
    // again. A text that already holds an entity has its ampersand escaped too and is read as
    // written.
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
            // Tab, line feed and carriage return are the control characters below 0x20 that XML
            // 1.0 allows, so they pass unchanged.
            if ((c < 0x20 && c != U'\t' && c != U'\n' && c != U'\r') || c == 0xFFFE || c == 0xFFFF)
                out += ' ';
            else
                out += encode_utf8(c);
        }
    }
    return out;
}

std::string describe_status(long status) {
    const std::string code = "HTTP " + std::to_string(status);
    switch (status) {
    case 400:
        return "bad request (" + code + ")";
    case 401:
    case 403:
        return "authentication failed (" + code + "); check the speech key and its region";
    case 415:
        return "unsupported content type (" + code + ")";
    case 429:
        return "too many requests (" + code + ")";
    default:
        return "the service answered " + code;
    }
}

} // namespace

// The attributes are quoted with apostrophes, so voice and language need escape_xml as much as the
// text does: an apostrophe in either would otherwise end its attribute early.
std::string synthesis_ssml(const std::string& text, const std::string& voice, const std::string& language) {
    return "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='" + escape_xml(language) +
           "'><voice name='" + escape_xml(voice) + "'>" + escape_xml(text) + "</voice></speak>";
}

AzureSynthesizer::AzureSynthesizer(SpeechConfig config, std::unique_ptr<AudioOutput> output, SynthesizerOptions options)
    : config_(std::move(config)), output_(std::move(output)), options_(std::move(options)) {
    url_ = config_.synthesis_endpoint.empty()
               ? "https://" + config_.region + ".tts.speech.microsoft.com/cognitiveservices/v1"
               : config_.synthesis_endpoint;
    // Started last, since _run uses the other members at once.
    worker_ = std::thread([this] { _run(); });
}

AzureSynthesizer::~AzureSynthesizer() {
    {
        // closing_ is atomic, yet it is set under the lock: otherwise the worker could find it
        // false, miss the notification and then go to sleep, and join would not return.
        std::lock_guard lock(mutex_);
        closing_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    worker_.join();
}

void AzureSynthesizer::speak_text_async(const std::string& text, ErrorHandler on_error, StartHandler on_started) {
    // A configuration that cannot work is thrown to the caller before anything is queued; failures
    // of the request itself reach on_error from the worker thread.
    if (!url_.starts_with("https://") && !url_.starts_with("http://"))
        throw SpeechError("The text-to-speech endpoint is not an HTTP address (https://...)");
    if (const auto refusal = net::key_refusal("tts_endpoint", url_))
        throw SpeechError(*refusal);
    if (config_.subscription_key.empty())
        throw SpeechError("The speech key is not set");
    {
        std::lock_guard lock(mutex_);
        queue_.push_back({synthesis_ssml(text, options_.voice, config_.recognition_language), std::move(on_error),
                          std::move(on_started)});
    }
    wake_.notify_one();
}

void AzureSynthesizer::_run() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            // Closing ends the wait with an empty queue, so front() must not be reached then.
            if (closing_)
                return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs outside the lock, so that callers can queue more text, and the destructor can set
        // closing_, during a request.
        _speak(job);
    }
}

void AzureSynthesizer::_speak(const Job& job) {
    const auto fail = [&](const std::string& why) {
        get_logger().log("Speech synthesis failed: " + why, "WARNING");
        if (job.on_error)
            job.on_error("Speech synthesis failed: " + why);
    };
    net::HttpRequest request;
    request.method = "POST";
    request.url = url_;
    request.headers = {{"Ocp-Apim-Subscription-Key", config_.subscription_key},
                       {"Content-Type", "application/ssml+xml"},
                       {"X-Microsoft-OutputFormat", options_.output_format},
                       {"User-Agent", "Ozmi"}};
    request.body = job.ssml;
    request.connect_timeout = options_.connect_timeout;
    request.total_timeout = options_.total_timeout;
    // The request gets a pointer to the flag, which outlives it because the destructor joins the
    // worker before the members go.
    request.cancel = &closing_;
    request.max_reply_bytes = options_.max_audio_bytes;
    try {
        const net::HttpResponse response = net::perform(request);
        if (closing_)
            return;
        if (response.status != 200) {
            fail(describe_status(response.status));
            return;
        }
        // The callback holds its own copy of on_error, because job is a local of _run and may be
        // gone when playback fails.
        output_->play(parse_wav(response.body), [on_error = job.on_error](const std::string& error) {
            get_logger().log("Speech playback failed: " + error, "WARNING");
            if (on_error)
                on_error("Speech playback failed: " + error);
        });
        // Reached only when neither parse_wav nor play has thrown.
        if (job.on_started)
            job.on_started();
    } catch (const net::HttpError& error) {
        // An error while closing may be the abort itself, so it is neither logged nor reported.
        if (!closing_)
            fail(error.what());
    } catch (const SpeechError& error) {
        fail(error.what());
    }
}

} // namespace ozmi::speech
