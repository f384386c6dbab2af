// Figures of the speech client: start to the first audio on the wire, a final phrase to the Recognized handler,
// and CPU while listening to silence. The service is a minimal WebSocket endpoint on 127.0.0.1 in this process.
// With OZMI_TEST_MIC_DEVICE set (inside scripts/xsession) the microphone is the real one, fed silence through
// OZMI_TEST_MIC_FIFO; otherwise a memory input stands in for it at real-time pace.
#include "speech/azure_recognizer.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Accepts one client at a time, notes when the first PCM chunk of a connection arrives, and can send a phrase
// for the client's current turn.
class Endpoint final : public QObject {
public:
    void listen() {
        server_ = new QWebSocketServer(QStringLiteral("bench"), QWebSocketServer::NonSecureMode, this);
        QObject::connect(server_, &QWebSocketServer::newConnection, this, [this] {
            QWebSocket* socket = server_->nextPendingConnection();
            client_ = socket;
            audio_messages_ = 0;
            QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
                const auto at = text.indexOf(QStringLiteral("X-RequestId: "));
                if (text.startsWith(QStringLiteral("Path: speech.context")) && at >= 0)
                    request_id_ = text.mid(at + 13, 32);
            });
            QObject::connect(socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& frame) {
                // The first audio message is the WAV header; the second is the first captured audio.
                if (++audio_messages_ == 2 && frame.size() > 200) {
                    std::lock_guard lock(mutex_);
                    first_pcm_ = Clock::now();
                }
                if (frame.size() < 110) // the empty end-of-audio message: end the turn so stop returns at once
                    _send(QStringLiteral("turn.end"), QString());
            });
            QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        });
        server_->listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return server_->serverPort(); }

    void reset() {
        std::lock_guard lock(mutex_);
        first_pcm_.reset();
    }
    std::optional<Clock::time_point> first_pcm() {
        std::lock_guard lock(mutex_);
        return first_pcm_;
    }
    Clock::time_point send_phrase() {
        _send(QStringLiteral("speech.phrase"),
              QStringLiteral(R"({"RecognitionStatus":"Success","DisplayText":"Bench.","Offset":0,"Duration":0})"));
        client_->flush();
        return Clock::now();
    }

private:
    void _send(const QString& path, const QString& body) {
        if (client_)
            client_->sendTextMessage(QStringLiteral("X-RequestId: ") + request_id_ + QStringLiteral("\r\nPath: ") +
                                     path + QStringLiteral("\r\n\r\n") + body);
    }

    QWebSocketServer* server_ = nullptr;
    QWebSocket* client_ = nullptr;
    QString request_id_;
    int audio_messages_ = 0;
    std::mutex mutex_;
    std::optional<Clock::time_point> first_pcm_;
};

class Service {
public:
    Service() {
        endpoint_ = new Endpoint;
        endpoint_->moveToThread(&thread_);
        thread_.start();
        run([this] { endpoint_->listen(); });
    }
    ~Service() {
        run([this] { delete endpoint_; });
        thread_.quit();
        thread_.wait();
    }
    template <typename F> void run(F f) { QMetaObject::invokeMethod(endpoint_, f, Qt::BlockingQueuedConnection); }
    Endpoint& endpoint() { return *endpoint_; }
    std::string url() const {
        return "ws://127.0.0.1:" + std::to_string(endpoint_->port()) +
               "/speech/recognition/conversation/cognitiveservices/v1";
    }

private:
    QThread thread_;
    Endpoint* endpoint_ = nullptr;
};

// Silence into the pipe microphone at real-time pace, so the real device has something to deliver.
class SilenceWriter {
public:
    SilenceWriter() {
        const char* fifo = std::getenv("OZMI_TEST_MIC_FIFO");
        if (!fifo)
            return;
        fd_ = ::open(fifo, O_WRONLY);
        thread_ = std::thread([this] {
            const QByteArray block(640, '\0');
            auto next = Clock::now();
            while (!done_ && ::write(fd_, block.constData(), static_cast<size_t>(block.size())) > 0) {
                next += 20ms;
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~SilenceWriter() {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }

private:
    int fd_ = -1;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

ozmi::speech::AudioInputFactory input() {
    if (const char* device = std::getenv("OZMI_TEST_MIC_DEVICE"))
        return ozmi::speech::microphone_input(device);
    return ozmi::speech::memory_input(QByteArray(), 1.0);
}

ozmi::speech::SpeechConfig config(const Service& service) {
    ozmi::speech::SpeechConfig c;
    c.subscription_key = "bench-key";
    c.recognition_endpoint = service.url();
    return c;
}

void BM_StartToFirstAudioFrame(benchmark::State& state) {
    Service service;
    SilenceWriter silence;
    for (auto _ : state) {
        service.endpoint().reset();
        ozmi::speech::AzureRecognizer recognizer(config(service), input());
        const auto began = Clock::now();
        recognizer.start_continuous_recognition();
        while (!service.endpoint().first_pcm())
            std::this_thread::sleep_for(1ms);
        state.SetIterationTime(std::chrono::duration<double>(*service.endpoint().first_pcm() - began).count());
        recognizer.stop_continuous_recognition();
    }
}
BENCHMARK(BM_StartToFirstAudioFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_PhraseToRecognizedHandler(benchmark::State& state) {
    Service service;
    SilenceWriter silence;
    std::atomic<std::int64_t> handled{0};
    ozmi::speech::AzureRecognizer recognizer(config(service), input());
    recognizer.on_recognized(
        [&](const ozmi::speech::RecognitionResult&) { handled = Clock::now().time_since_epoch().count(); });
    recognizer.start_continuous_recognition();
    while (!service.endpoint().first_pcm())
        std::this_thread::sleep_for(1ms);
    for (auto _ : state) {
        handled = 0;
        Clock::time_point sent;
        service.run([&] { sent = service.endpoint().send_phrase(); });
        while (handled == 0)
            std::this_thread::yield();
        const auto latency = Clock::time_point(Clock::duration(handled.load())) - sent;
        state.SetIterationTime(std::chrono::duration<double>(latency).count());
    }
    recognizer.stop_continuous_recognition();
}
BENCHMARK(BM_PhraseToRecognizedHandler)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The whole process: the client's threads, the endpoint's thread and, with the real microphone, the sound
// server's client threads in this process. An upper bound for the client alone.
void BM_ListeningToSilenceCpu(benchmark::State& state) {
    Service service;
    SilenceWriter silence;
    for (auto _ : state) {
        ozmi::speech::AzureRecognizer recognizer(config(service), input());
        recognizer.start_continuous_recognition();
        std::this_thread::sleep_for(1s); // past the start-up
        const double cpu_before = process_cpu_seconds();
        const auto wall_before = Clock::now();
        std::this_thread::sleep_for(10s);
        const double cpu = process_cpu_seconds() - cpu_before;
        const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
        state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / wall;
        recognizer.stop_continuous_recognition();
    }
}
BENCHMARK(BM_ListeningToSilenceCpu)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
