#include "fake_transcription_server.h"

#include <algorithm>
#include <httplib.h>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace ozmi::test {
namespace {

// Little-endian, for one to four bytes; the caller makes sure they exist. The bytes 80 3E 00 00
// give 0x3E80 = 16000. Without the cast to unsigned char, 0x80 could be sign-extended and spoil
// the higher bits.
std::uint32_t read_le(const std::string& data, std::size_t at, int bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + static_cast<std::size_t>(i)]))
                 << (8 * i);
    return value;
}

// Reads the WAV header strictly: RIFF, WAVE, a 16-byte PCM fmt chunk, then data whose size the sizes announce.
void read_wav(const std::string& wav, FakeTranscriptionServer::Upload& upload, std::vector<std::string>& faults) {
    // 44 bytes are the RIFF header (12), the fmt chunk (24) and the data chunk's header (8). The
    // size is tested first, which keeps every fixed offset below inside the string.
    if (wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0) {
        faults.push_back("the file is not RIFF/WAVE");
        return;
    }
    // The RIFF size leaves out its own first 8 bytes: a file of 3244 bytes announces 3236. A
    // mismatch does not hinder reading the rest, so there is no return.
    if (read_le(wav, 4, 4) != wav.size() - 8)
        faults.push_back("the RIFF size is not the file's");
    if (wav.compare(12, 4, "fmt ") != 0 || read_le(wav, 16, 4) != 16 || read_le(wav, 20, 2) != 1) {
        faults.push_back("the fmt chunk is not plain PCM");
        return;
    }
    upload.channels = static_cast<int>(read_le(wav, 22, 2));
    upload.sample_rate = static_cast<int>(read_le(wav, 24, 4));
    upload.bits = static_cast<int>(read_le(wav, 34, 2));
    // For 16 kHz mono 16-bit: 16000 * 1 * 16 / 8 = 32000 bytes a second, and 2 bytes a frame.
    if (read_le(wav, 28, 4) != static_cast<std::uint32_t>(upload.sample_rate * upload.channels * upload.bits / 8) ||
        read_le(wav, 32, 2) != static_cast<std::uint32_t>(upload.channels * upload.bits / 8))
        faults.push_back("the byte rate or block alignment does not fit the format");
    // A further chunk between fmt and data is a fault as well. The upload then keeps its format
    // but has no samples, and its peak is 0.
    if (wav.compare(36, 4, "data") != 0 || read_le(wav, 40, 4) != wav.size() - 44) {
        faults.push_back("the data chunk does not hold the rest of the file");
        return;
    }
    // The cast to int16_t restores the sign: FF FF is read as 65535 and becomes -1. An odd last
    // byte is left out.
    for (std::size_t at = 44; at + 1 < wav.size(); at += 2)
        upload.samples.push_back(static_cast<std::int16_t>(read_le(wav, at, 2)));
}

} // namespace

// 0 without samples. Widening to int first lets -32768 count as 32768.
int FakeTranscriptionServer::Upload::peak() const {
    int peak = 0;
    for (const std::int16_t sample : samples)
        peak = std::max(peak, std::abs(static_cast<int>(sample)));
    return peak;
}

// An empty key turns the authorization check off. The handler and the thread hold `this`, so the
// object must stay where it is.
FakeTranscriptionServer::FakeTranscriptionServer(std::string key)
    : key_(std::move(key)), server_(std::make_unique<httplib::Server>()) {
    const auto handle = [this](const httplib::Request& request, httplib::Response& response) {
        _answer(request, response);
    };
    // Every path is accepted, so a GET or POST to a wrong address is recorded as a violation
    // instead of getting the library's own 404.
    server_->Get(R"(/.*)", handle);
    server_->Post(R"(/.*)", handle);
    // Bound before the thread starts, so url() is valid as soon as the constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

FakeTranscriptionServer::~FakeTranscriptionServer() {
    // stop() has no effect on a server that is not running yet; the thread would then start
    // listening afterwards and join() would wait for ever.
    while (!server_->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_->stop();
    thread_.join();
}

std::string FakeTranscriptionServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

// Replaces whatever answers are left over; each request takes one from the front.
void FakeTranscriptionServer::script(std::vector<Answer> answers) {
    std::lock_guard lock(mutex_);
    script_.assign(answers.begin(), answers.end());
}

std::string FakeTranscriptionServer::url() const { return base_url() + "/audio/transcriptions"; }

std::vector<FakeTranscriptionServer::Upload> FakeTranscriptionServer::uploads() const {
    std::lock_guard lock(mutex_);
    return uploads_;
}

std::vector<std::string> FakeTranscriptionServer::violations() const {
    std::lock_guard lock(mutex_);
    return violations_;
}

void FakeTranscriptionServer::_answer(const httplib::Request& request, httplib::Response& response) {
    std::vector<std::string> faults;
    Upload upload;
    if (request.method != "POST" || request.path != "/v1/audio/transcriptions")
        faults.push_back("a request that is not POST /v1/audio/transcriptions: " + request.method + " " +
                         request.path);
    // Empty when the header is missing, which is how a test sees that no key was sent.
    upload.authorization = request.get_header_value("Authorization");
    if (!request.is_multipart_form_data()) {
        faults.push_back("the body is not multipart/form-data");
    } else {
        for (const auto& [name, part] : request.files) {
            // Each copy of a repeated part is reported and none is stored: two "model" parts give
            // two faults here and "no model" below.
            if (request.files.count(name) > 1) {
                faults.push_back("the part " + name + " comes more than once");
            } else if (name == "file") {
                if (part.filename.empty())
                    faults.push_back("the file part has no file name");
                read_wav(part.content, upload, faults);
            } else {
                if (!part.filename.empty())
                    faults.push_back("the field " + name + " is sent as a file");
                upload.fields[name] = part.content;
            }
        }
        if (!request.has_file("file"))
            faults.push_back("no file part");
        // operator[] adds the missing field as an empty one, so a recorded form upload has entries
        // for response_format and model even if the client sent neither.
        if (upload.fields["response_format"] != "json")
            faults.push_back("response_format is not json");
        if (upload.fields["model"].empty())
            faults.push_back("no model");
        if (upload.sample_rate != 16000 || upload.channels != 1 || upload.bits != 16)
            faults.push_back("the WAV is not 16 kHz mono 16-bit");
    }

    Answer answer;
    bool key_wrong = false;
    {
        std::lock_guard lock(mutex_);
        for (const std::string& fault : faults)
            violations_.push_back(fault);
        // Must come before the upload is moved away on the next line.
        key_wrong = !key_.empty() && upload.authorization != "Bearer " + key_;
        uploads_.push_back(std::move(upload));
        // Taken under the same lock that stores the upload, so the answers go out in the order of
        // uploads(). A request with a wrong key uses one up too; with the script empty, the
        // default Answer stays.
        if (!script_.empty()) {
            answer = script_.front();
            script_.pop_front();
        }
        most_at_once_ = std::max(most_at_once_, ++at_once_);
    }
    // Slept without the lock, so that other requests can come in meanwhile and be counted as
    // simultaneous.
    if (answer.delay.count() > 0)
        std::this_thread::sleep_for(answer.delay);
    {
        // Counted down before the reply is sent, so a client that waits for each reply before its
        // next request never shows as two at once.
        std::lock_guard lock(mutex_);
        --at_once_;
    }
    // A wrong key outranks the scripted status.
    if (key_wrong) {
        response.status = 401;
        response.set_content(R"({"error":{"message":"Incorrect API key provided"}})", "application/json");
    } else if (answer.status != 200) {
        response.status = answer.status;
        response.set_content(R"({"error":{"message":"scripted failure"}})", "application/json");
    } else {
        response.status = 200;
        response.set_content(nlohmann::json{{"text", answer.text}}.dump(), "application/json");
    }
}

// The highest number since construction; script() does not reset it.
int FakeTranscriptionServer::most_at_once() const {
    std::lock_guard lock(mutex_);
    return most_at_once_;
}

} // namespace ozmi::test
