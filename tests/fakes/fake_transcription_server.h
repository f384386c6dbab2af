#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace ozmi::test {

// A transcription service on 127.0.0.1 that takes one utterance per request as multipart/form-data, checks the
// form (through the HTTP library's own strict multipart parser) and the WAV file in it, and answers by its script. Every fault it finds is recorded as a violation, and the
// request is still answered by the script, so that a test sees both.
class FakeTranscriptionServer {
public:
    struct Answer {
        int status = 200;
        // The reply's text, for a status of 200.
        std::string text;
        // Waited before answering; longer than the client's time-out, it is a time-out.
        std::chrono::milliseconds delay{0};
    };

    // One request as received.
    struct Upload {
        // The form's plain fields: model, response_format, language, prompt.
        std::map<std::string, std::string> fields;
        std::string authorization;
        int sample_rate = 0;
        int channels = 0;
        int bits = 0;
        std::vector<std::int16_t> samples;
        // The loudest sample, to tell speech from silence.
        int peak() const;
    };

    // {key}: the key a request must carry as its bearer token; empty for a server that takes none.
    explicit FakeTranscriptionServer(std::string key = {});

    // Answers in order, one per request; once they run out, 200 with an empty text.
    void script(std::vector<Answer> answers);
    // http://127.0.0.1:PORT/v1/audio/transcriptions
    std::string url() const;
    // http://127.0.0.1:PORT/v1, the openai_base_url it stands behind.
    std::string base_url() const;

    std::vector<Upload> uploads() const;
    std::vector<std::string> violations() const;
    // The most requests it was answering at one time.
    int most_at_once() const;

    FakeTranscriptionServer(const FakeTranscriptionServer&) = delete;
    FakeTranscriptionServer& operator=(const FakeTranscriptionServer&) = delete;
    ~FakeTranscriptionServer();

private:
    void _answer(const httplib::Request& request, httplib::Response& response);

    std::string key_;
    mutable std::mutex mutex_;
    std::deque<Answer> script_;
    std::vector<Upload> uploads_;
    std::vector<std::string> violations_;
    int at_once_ = 0;
    int most_at_once_ = 0;
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::thread thread_;
};

} // namespace ozmi::test
